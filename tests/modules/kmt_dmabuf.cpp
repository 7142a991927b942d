// Test stand-in, not part of the system: an exporter of shared DMA buffers
// behind the misc device "kmt_dmabuf", so that programs can get a buffer's
// descriptor, seek it and map it (kmt_dmabuf_abi.h has the commands). No
// device of QEMU's exports buffers.
//
// Each buffer is a set of separately allocated pages; the memory map
// inserts them, kmap gives their kernel addresses. A buffer holds a
// reference to this module until its release, so that the exporter's
// operations outlive every buffer.
#include <varno/dma-buf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

#include "kmt_dmabuf_abi.h"

static_assert(sizeof(struct kmt_dmabuf_request) == 16);
static_assert(__builtin_offsetof(struct kmt_dmabuf_request, fd) == 8);
static_assert(((KMT_DMABUF_EXPORT >> 16) & 0x3fff) == sizeof(struct kmt_dmabuf_request));

namespace {

struct test_buffer {
	unsigned int count;
	struct page *pages[KMT_DMABUF_MAX_PAGES];
};

void free_buffer(test_buffer *tb)
{
	for (unsigned int i = 0; i < tb->count; i++)
		__free_page(tb->pages[i]);
	kfree(tb);
}

test_buffer *buffer_of(struct dma_buf *dmabuf) { return static_cast<test_buffer *>(dmabuf->priv); }

// Programs map the buffer; no device of this stand-in maps it for DMA.
struct sg_table *test_map(struct dma_buf_attachment *, enum dma_data_direction)
{
	return ERR_PTR<struct sg_table>(-ENODEV);
}
void test_unmap(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction) {}

void test_release(struct dma_buf *dmabuf)
{
	free_buffer(buffer_of(dmabuf));
	module_put(THIS_MODULE);
}

void *test_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
	test_buffer *tb = buffer_of(dmabuf);
	return page_num < tb->count ? page_address(tb->pages[page_num]) : nullptr;
}

// The range was checked against the buffer's size before the call.
int test_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma)
{
	test_buffer *tb = buffer_of(dmabuf);
	for (unsigned long i = 0; i < vma_pages(vma); i++)
		if (int err = vm_insert_page(vma, vma->vm_start + i * PAGE_SIZE, tb->pages[vma->vm_pgoff + i]))
			return err;
	return 0;
}

constexpr struct dma_buf_ops test_ops = {
	.map_dma_buf = test_map,
	.unmap_dma_buf = test_unmap,
	.release = test_release,
	.kmap_atomic = test_kmap,
	.kmap = test_kmap,
	.mmap = test_mmap,
};

long export_buffer(struct kmt_dmabuf_request *req)
{
	if (req->pages < 1 || req->pages > KMT_DMABUF_MAX_PAGES || (req->flags & ~static_cast<uint32_t>(O_CLOEXEC)) ||
	    req->reserved)
		return -EINVAL;
	test_buffer *tb = static_cast<test_buffer *>(kzalloc(sizeof(*tb), GFP_KERNEL));
	if (!tb)
		return -ENOMEM;
	for (; tb->count < req->pages; tb->count++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			free_buffer(tb);
			return -ENOMEM;
		}
		memset(page_address(page), KMT_DMABUF_FILL + static_cast<int>(tb->count), PAGE_SIZE);
		tb->pages[tb->count] = page;
	}
	if (!try_module_get(THIS_MODULE)) {
		free_buffer(tb);
		return -ENODEV;
	}
	struct dma_buf *dmabuf = dma_buf_export_named(tb, &test_ops, req->pages * PAGE_SIZE, O_RDWR, "kmt_dmabuf");
	if (IS_ERR(dmabuf)) {
		module_put(THIS_MODULE);
		free_buffer(tb);
		return PTR_ERR(dmabuf);
	}
	// A request whose answer cannot be copied back leaves the descriptor
	// open: the program still owns it.
	const int fd = dma_buf_fd(dmabuf, static_cast<int>(req->flags));
	if (fd < 0) {
		// The export's reference is the only one: this releases the buffer.
		dma_buf_put(dmabuf);
		return fd;
	}
	req->fd = fd;
	return 0;
}

long lookup_buffer(struct kmt_dmabuf_request *req)
{
	struct dma_buf *dmabuf = dma_buf_get(req->fd);
	if (IS_ERR(dmabuf))
		return PTR_ERR(dmabuf);
	req->pages = static_cast<uint32_t>(dmabuf->size / PAGE_SIZE);
	dma_buf_put(dmabuf);
	return 0;
}

long kmt_dmabuf_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	struct kmt_dmabuf_request req;
	if (cmd != KMT_DMABUF_EXPORT && cmd != KMT_DMABUF_LOOKUP)
		return -ENOTTY;
	if (copy_from_user(&req, uarg, sizeof(req)))
		return -EFAULT;
	const long ret = cmd == KMT_DMABUF_EXPORT ? export_buffer(&req) : lookup_buffer(&req);
	if (ret)
		return ret;
	return copy_to_user(uarg, &req, sizeof(req)) ? -EFAULT : 0;
}

const struct file_operations kmt_dmabuf_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kmt_dmabuf_ioctl,
};

struct miscdevice kmt_dmabuf_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "kmt_dmabuf",
	.fops = &kmt_dmabuf_fops,
	.mode = 0600,
};

} // namespace

static int __init kmt_dmabuf_init(void) { return misc_register(&kmt_dmabuf_dev); }

static void kmt_dmabuf_exit(void) { misc_deregister(&kmt_dmabuf_dev); }

module_init(kmt_dmabuf_init);
module_exit(kmt_dmabuf_exit);
