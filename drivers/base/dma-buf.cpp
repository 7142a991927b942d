// Shared DMA buffers: the buffer object and its "dmabuf" file, descriptors
// and their resolution, attachments, the counted kernel virtual mapping,
// memory-map range checks and the debugfs listing "dma_buf/bufinfo".
//
// A buffer lives exactly as long as its file. db_list.lock orders the
// global list and comes before any buffer's lock; only the listing takes
// both.
#include <varno/anon_inodes.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/dma-buf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>

#include "dma-buf-rules.h"

namespace {

struct dma_buf_list {
	struct list_head head; // every buffer, newest first
	struct mutex lock;     // guards head
};

constinit dma_buf_list db_list = {LIST_HEAD_INIT(db_list.head), __MUTEX_INITIALIZER(db_list.lock)};

loff_t dma_buf_llseek(struct file *file, loff_t offset, int origin);
int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma);
int dma_buf_release(struct inode *inode, struct file *file);

constinit const struct file_operations dma_buf_fops = {
	.llseek = dma_buf_llseek,
	.mmap = dma_buf_mmap_internal,
	.release = dma_buf_release,
};

bool is_dma_buf_file(const struct file *file) { return file->f_op == &dma_buf_fops; }

// The seek tells the buffer's size and leaves the position alone.
loff_t dma_buf_llseek(struct file *file, loff_t offset, int origin)
{
	if (!is_dma_buf_file(file))
		return -EBADF;
	const struct dma_buf *dmabuf = static_cast<const struct dma_buf *>(file->private_data);
	return dma_buf_rules::seek_result(dmabuf->size, offset, origin);
}

int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma)
{
	if (!is_dma_buf_file(file))
		return -EINVAL;
	struct dma_buf *dmabuf = static_cast<struct dma_buf *>(file->private_data);
	if (int err = dma_buf_rules::user_map_error(vma->vm_pgoff, vma_pages(vma), dmabuf->size))
		return err;
	return dmabuf->ops->mmap(dmabuf, vma);
}

// The buffer leaves db_list before the exporter's release runs, so that
// the listing never reads an exporter name that release has freed.
int dma_buf_release(struct inode *, struct file *file)
{
	if (!is_dma_buf_file(file))
		return -EINVAL;
	struct dma_buf *dmabuf = static_cast<struct dma_buf *>(file->private_data);
	// Every kernel virtual mapping holds a file reference through its
	// holder's dma_buf_get or export; one left here is a lost vunmap.
	BUG_ON(dmabuf->vmapping_counter);
	{
		MutexGuard guard(db_list.lock);
		list_del(&dmabuf->list_node);
	}
	dmabuf->ops->release(dmabuf);
	kfree(dmabuf);
	return 0;
}

bool has_required_ops(const struct dma_buf_ops *ops)
{
	return ops->map_dma_buf && ops->unmap_dma_buf && ops->release && ops->kmap_atomic && ops->kmap &&
	       ops->mmap;
}

} // namespace

extern "C" struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size,
						int flags, const char *exp_name)
{
	if (WARN_ON(!priv || !ops || !has_required_ops(ops)))
		return ERR_PTR<struct dma_buf>(-EINVAL);

	struct dma_buf *dmabuf = static_cast<struct dma_buf *>(kzalloc(sizeof(*dmabuf), GFP_KERNEL));
	if (!dmabuf)
		return ERR_PTR<struct dma_buf>(-ENOMEM);
	dmabuf->priv = priv;
	dmabuf->ops = ops;
	dmabuf->size = size;
	dmabuf->exp_name = exp_name;

	struct file *file = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, flags);
	if (IS_ERR(file)) {
		kfree(dmabuf);
		return ERR_CAST<struct dma_buf>(file);
	}
	file->f_mode |= FMODE_LSEEK;
	dmabuf->file = file;
	mutex_init(&dmabuf->lock);
	INIT_LIST_HEAD(&dmabuf->attachments);

	MutexGuard guard(db_list.lock);
	list_add(&dmabuf->list_node, &db_list.head);
	return dmabuf;
}
EXPORT_SYMBOL_GPL(dma_buf_export_named);

extern "C" int dma_buf_fd(struct dma_buf *dmabuf, int flags)
{
	if (!dmabuf || !dmabuf->file)
		return -EINVAL;
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd < 0)
		return fd;
	fd_install(static_cast<unsigned int>(fd), dmabuf->file);
	return fd;
}
EXPORT_SYMBOL_GPL(dma_buf_fd);

extern "C" struct dma_buf *dma_buf_get(int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<struct dma_buf>(-EBADF);
	if (!is_dma_buf_file(file)) {
		fput(file);
		return ERR_PTR<struct dma_buf>(-EINVAL);
	}
	return static_cast<struct dma_buf *>(file->private_data);
}
EXPORT_SYMBOL_GPL(dma_buf_get);

extern "C" void dma_buf_put(struct dma_buf *dmabuf)
{
	if (WARN_ON(!dmabuf || !dmabuf->file))
		return;
	fput(dmabuf->file);
}
EXPORT_SYMBOL_GPL(dma_buf_put);

extern "C" struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
	if (WARN_ON(!dmabuf || !dev))
		return ERR_PTR<struct dma_buf_attachment>(-EINVAL);
	struct dma_buf_attachment *attach =
		static_cast<struct dma_buf_attachment *>(kzalloc(sizeof(*attach), GFP_KERNEL));
	if (!attach)
		return ERR_PTR<struct dma_buf_attachment>(-ENOMEM);
	attach->dev = dev;
	attach->dmabuf = dmabuf;

	MutexGuard guard(dmabuf->lock);
	if (dmabuf->ops->attach) {
		if (int err = dmabuf->ops->attach(dmabuf, dev, attach)) {
			kfree(attach);
			return ERR_PTR<struct dma_buf_attachment>(err);
		}
	}
	list_add(&attach->node, &dmabuf->attachments);
	return attach;
}
EXPORT_SYMBOL_GPL(dma_buf_attach);

extern "C" void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
	if (WARN_ON(!dmabuf || !attach))
		return;
	{
		MutexGuard guard(dmabuf->lock);
		list_del(&attach->node);
		if (dmabuf->ops->detach)
			dmabuf->ops->detach(dmabuf, attach);
	}
	kfree(attach);
}
EXPORT_SYMBOL_GPL(dma_buf_detach);

extern "C" struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach,
						   enum dma_data_direction direction)
{
	might_sleep();
	if (WARN_ON(!attach || !attach->dmabuf))
		return ERR_PTR<struct sg_table>(-EINVAL);
	struct sg_table *sg_table = attach->dmabuf->ops->map_dma_buf(attach, direction);
	if (!sg_table)
		return ERR_PTR<struct sg_table>(-ENOMEM);
	return sg_table;
}
EXPORT_SYMBOL_GPL(dma_buf_map_attachment);

extern "C" void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
					 enum dma_data_direction direction)
{
	might_sleep();
	if (WARN_ON(!attach || !attach->dmabuf || !sg_table))
		return;
	attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_unmap_attachment);

extern "C" int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
					enum dma_data_direction direction)
{
	if (WARN_ON(!dmabuf))
		return -EINVAL;
	if (!dmabuf->ops->begin_cpu_access)
		return 0;
	return dmabuf->ops->begin_cpu_access(dmabuf, start, len, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_begin_cpu_access);

// The calls below have no result to give a null buffer: they warn and do
// nothing (a null address for the kmap pair).
extern "C" void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
				       enum dma_data_direction direction)
{
	if (WARN_ON(!dmabuf))
		return;
	if (dmabuf->ops->end_cpu_access)
		dmabuf->ops->end_cpu_access(dmabuf, start, len, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_end_cpu_access);

extern "C" void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap_atomic);

extern "C" void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;
	if (dmabuf->ops->kunmap_atomic)
		dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap_atomic);

extern "C" void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	return dmabuf->ops->kmap(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap);

extern "C" void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;
	if (dmabuf->ops->kunmap)
		dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap);

extern "C" int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff)
{
	if (WARN_ON(!dmabuf || !vma))
		return -EINVAL;
	if (int err = dma_buf_rules::kernel_map_error(pgoff, vma_pages(vma), dmabuf->size))
		return err;

	// The area takes its own reference to the buffer's file; the one it had
	// goes only once the exporter has accepted the mapping.
	struct file *oldfile = vma->vm_file;
	vma->vm_file = get_file(dmabuf->file);
	vma->vm_pgoff = pgoff;
	if (int err = dmabuf->ops->mmap(dmabuf, vma)) {
		vma->vm_file = oldfile;
		fput(dmabuf->file);
		return err;
	}
	if (oldfile)
		fput(oldfile);
	return 0;
}
EXPORT_SYMBOL_GPL(dma_buf_mmap);

extern "C" void *dma_buf_vmap(struct dma_buf *dmabuf)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	if (!dmabuf->ops->vmap)
		return nullptr;

	MutexGuard guard(dmabuf->lock);
	if (dmabuf->vmapping_counter) {
		dmabuf->vmapping_counter++;
		return dmabuf->vmap_ptr;
	}
	void *ptr = dmabuf->ops->vmap(dmabuf);
	if (WARN_ON_ONCE(IS_ERR(ptr)))
		ptr = nullptr;
	if (!ptr)
		return nullptr;
	dmabuf->vmap_ptr = ptr;
	dmabuf->vmapping_counter = 1;
	return ptr;
}
EXPORT_SYMBOL_GPL(dma_buf_vmap);

extern "C" void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;

	MutexGuard guard(dmabuf->lock);
	BUG_ON(dmabuf->vmapping_counter == 0);
	BUG_ON(dmabuf->vmap_ptr != vaddr);
	if (--dmabuf->vmapping_counter == 0) {
		if (dmabuf->ops->vunmap)
			dmabuf->ops->vunmap(dmabuf, vaddr);
		dmabuf->vmap_ptr = nullptr;
	}
}
EXPORT_SYMBOL_GPL(dma_buf_vunmap);

namespace {

// "bufinfo": every buffer, newest first, with its attached devices.
int dma_buf_describe(struct seq_file *s, void *)
{
	InterruptibleMutexGuard list_guard(db_list.lock);
	if (int err = list_guard.error())
		return err;

	seq_puts(s, "\nDma-buf Objects:\n");
	seq_puts(s, "size\tflags\tmode\tcount\texp_name\n");
	int count = 0;
	size_t size = 0;
	struct dma_buf *buf_obj;
	list_for_each_entry(buf_obj, &db_list.head, list_node) {
		InterruptibleMutexGuard buf_guard(buf_obj->lock);
		if (buf_guard.error()) {
			seq_puts(s, "\tERROR locking buffer object: skipping\n");
			continue;
		}
		seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf_obj->size, buf_obj->file->f_flags,
			   static_cast<unsigned int>(buf_obj->file->f_mode), file_count(buf_obj->file),
			   buf_obj->exp_name);
		seq_puts(s, "\tAttached Devices:\n");
		int attach_count = 0;
		struct dma_buf_attachment *attach_obj;
		list_for_each_entry(attach_obj, &buf_obj->attachments, node) {
			seq_printf(s, "\t%s\n", dev_name(attach_obj->dev));
			attach_count++;
		}
		seq_printf(s, "Total %d devices attached\n\n", attach_count);
		count++;
		size += buf_obj->size;
	}
	seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
	return 0;
}


} // namespace

// debugfs is up from the core level on; a missing listing is only a loss
// of debugging output, never a reason to refuse buffers.
static int __init dma_buf_init(void)
{
	struct dentry *dir = debugfs_create_dir("dma_buf", nullptr);
	if (IS_ERR_OR_NULL(dir))
		return 0;
	struct dentry *d = debugfs_create_file("bufinfo", 0444, dir, nullptr, &single_show_file_fops<dma_buf_describe>);
	if (IS_ERR_OR_NULL(d))
		pr_debug("dma_buf: debugfs: failed to create node bufinfo\n");
	return 0;
}
subsys_initcall(dma_buf_init);
