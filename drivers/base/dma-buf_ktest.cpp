// Shared DMA buffers through a test-only exporter that counts the calls it
// gets: export and its refusals, descriptors and their resolution, the seek
// and memory-map range rules, attachments, the counted kernel mapping, the
// release with the last file reference, and the debugfs listing.
#include <varno/device.h>
#include <varno/dma-buf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

namespace {

constexpr size_t exporter_pages = 4;
constexpr size_t exporter_size = exporter_pages * PAGE_SIZE;

// What the exporter was asked to do, and how it is to answer.
struct exporter_state {
	int attached, detached, mapped, unmapped, released;
	int cpu_begun, cpu_ended, kmapped, kunmapped, mmapped, vmapped, vunmapped;
	bool attach_ran_locked; // the buffer's lock was held in attach and detach
	int attach_error;	// attach's answer
	int mmap_error;		// mmap's answer
	bool map_gives_null;	// map_dma_buf answers with no table
	void *vmap_answer;	// what vmap gives
	struct sg_table table;
	char pages[exporter_pages][64]; // the kernel mapping's stand-in
};

exporter_state *state_of(struct dma_buf *dmabuf) { return static_cast<exporter_state *>(dmabuf->priv); }

int test_attach(struct dma_buf *dmabuf, struct device *, struct dma_buf_attachment *)
{
	exporter_state *st = state_of(dmabuf);
	st->attach_ran_locked = mutex_is_locked(&dmabuf->lock);
	if (st->attach_error)
		return st->attach_error;
	st->attached++;
	return 0;
}
void test_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *)
{
	exporter_state *st = state_of(dmabuf);
	st->attach_ran_locked = st->attach_ran_locked && mutex_is_locked(&dmabuf->lock);
	st->detached++;
}
struct sg_table *test_map(struct dma_buf_attachment *attach, enum dma_data_direction)
{
	exporter_state *st = state_of(attach->dmabuf);
	st->mapped++;
	return st->map_gives_null ? nullptr : &st->table;
}
void test_unmap(struct dma_buf_attachment *attach, struct sg_table *table, enum dma_data_direction)
{
	exporter_state *st = state_of(attach->dmabuf);
	if (table == &st->table)
		st->unmapped++;
}
void test_release(struct dma_buf *dmabuf) { state_of(dmabuf)->released++; }
int test_begin_cpu(struct dma_buf *dmabuf, size_t, size_t, enum dma_data_direction)
{
	state_of(dmabuf)->cpu_begun++;
	return -EBUSY;
}
void test_end_cpu(struct dma_buf *dmabuf, size_t, size_t, enum dma_data_direction) { state_of(dmabuf)->cpu_ended++; }
void *test_kmap(struct dma_buf *dmabuf, unsigned long page)
{
	exporter_state *st = state_of(dmabuf);
	st->kmapped++;
	return page < exporter_pages ? st->pages[page] : nullptr;
}
void test_kunmap(struct dma_buf *dmabuf, unsigned long, void *) { state_of(dmabuf)->kunmapped++; }
int test_mmap(struct dma_buf *dmabuf, struct vm_area_struct *)
{
	exporter_state *st = state_of(dmabuf);
	st->mmapped++;
	return st->mmap_error;
}
void *test_vmap(struct dma_buf *dmabuf)
{
	exporter_state *st = state_of(dmabuf);
	st->vmapped++;
	return st->vmap_answer;
}
void test_vunmap(struct dma_buf *dmabuf, void *) { state_of(dmabuf)->vunmapped++; }

constexpr struct dma_buf_ops full_ops = {
	.attach = test_attach,
	.detach = test_detach,
	.map_dma_buf = test_map,
	.unmap_dma_buf = test_unmap,
	.release = test_release,
	.begin_cpu_access = test_begin_cpu,
	.end_cpu_access = test_end_cpu,
	.kmap_atomic = test_kmap,
	.kunmap_atomic = test_kunmap,
	.kmap = test_kmap,
	.kunmap = test_kunmap,
	.mmap = test_mmap,
	.vmap = test_vmap,
	.vunmap = test_vunmap,
};

// Only what an exporter must give.
constexpr struct dma_buf_ops required_ops = {
	.map_dma_buf = test_map,
	.unmap_dma_buf = test_unmap,
	.release = test_release,
	.kmap_atomic = test_kmap,
	.kmap = test_kmap,
	.mmap = test_mmap,
};

// Releases what fput queued for this task or the worker.
void settle_fputs()
{
	task_work_run();
	flush_delayed_fput();
}

// A buffer of the test exporter, with its own state; the export's file
// reference is dropped at the end unless handed on with give_away().
class TestBuffer {
public:
	explicit TestBuffer(const struct dma_buf_ops *ops = &full_ops, const char *name = "ktest-exporter")
	{
		st_ = static_cast<exporter_state *>(kzalloc(sizeof(*st_), GFP_KERNEL));
		if (!st_)
			return;
		st_->vmap_answer = st_->pages;
		buf_ = dma_buf_export_named(st_, ops, exporter_size, O_RDWR, name);
		if (IS_ERR(buf_))
			buf_ = nullptr;
	}
	~TestBuffer()
	{
		if (buf_ && owned_)
			dma_buf_put(buf_);
		settle_fputs();
		kfree(st_);
	}
	TestBuffer(const TestBuffer &) = delete;
	TestBuffer &operator=(const TestBuffer &) = delete;

	struct dma_buf *get() const { return buf_; }
	exporter_state &state() const { return *st_; }
	// The export's reference now belongs to a descriptor.
	void give_away() { owned_ = false; }

private:
	exporter_state *st_ = nullptr;
	struct dma_buf *buf_ = nullptr;
	bool owned_ = true;
};

unsigned long attachment_count(struct dma_buf *dmabuf)
{
	unsigned long n = 0;
	struct dma_buf_attachment *attach;
	list_for_each_entry(attach, &dmabuf->attachments, node)
		n++;
	return n;
}

// An area of pages pages at page offset pgoff, as a memory map hands it.
struct vm_area_struct area_of(unsigned long pgoff, unsigned long pages)
{
	struct vm_area_struct vma;
	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x40000000UL;
	vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
	vma.vm_pgoff = pgoff;
	return vma;
}

} // namespace

// Export refuses null private data, null operations and every set that
// lacks one required operation; it takes the set that has exactly those.
KTEST(dma_buf, export_refuses_missing_required_operations)
{
	static exporter_state st;
	KT_EXPECT_EQ(PTR_ERR(dma_buf_export_named(nullptr, &full_ops, exporter_size, O_RDWR, "x")), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(dma_buf_export_named(&st, nullptr, exporter_size, O_RDWR, "x")), -EINVAL);

	struct dma_buf_ops missing[6];
	for (auto &ops : missing)
		ops = required_ops;
	missing[0].map_dma_buf = nullptr;
	missing[1].unmap_dma_buf = nullptr;
	missing[2].release = nullptr;
	missing[3].kmap_atomic = nullptr;
	missing[4].kmap = nullptr;
	missing[5].mmap = nullptr;
	for (const auto &ops : missing)
		KT_EXPECT_EQ(PTR_ERR(dma_buf_export_named(&st, &ops, exporter_size, O_RDWR, "x")), -EINVAL);

	TestBuffer buf(&required_ops);
	KT_ASSERT(buf.get());
	struct file *file = buf.get()->file;
	KT_EXPECT_EQ(buf.get()->size, exporter_size);
	KT_EXPECT(file->private_data == buf.get());
	KT_EXPECT(file->f_mode & FMODE_LSEEK);
	KT_EXPECT_EQ(file_count(file), 1L);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(file->f_path.dentry->d_name.name), "dmabuf");
}

// A descriptor carries the export's reference; dma_buf_get from it finds
// the same buffer with a reference of its own, and the exporter's release
// runs only when the last of them goes.
KTEST(dma_buf, descriptor_shares_the_buffer_until_the_last_reference)
{
	KtestPrivateFiles files;
	TestBuffer buf;
	KT_ASSERT(buf.get());
	struct file *file = buf.get()->file;

	const int fd = dma_buf_fd(buf.get(), O_CLOEXEC);
	KT_ASSERT(fd >= 0);
	buf.give_away();
	KT_EXPECT(get_close_on_exec(static_cast<unsigned int>(fd)));
	KT_EXPECT_EQ(file_count(file), 1L);

	struct dma_buf *got = dma_buf_get(fd);
	KT_ASSERT(got == buf.get());
	KT_EXPECT_EQ(file_count(file), 2L);

	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
	settle_fputs();
	KT_EXPECT_EQ(buf.state().released, 0);
	dma_buf_put(got);
	settle_fputs();
	KT_EXPECT_EQ(buf.state().released, 1);

	KT_EXPECT_EQ(dma_buf_fd(nullptr, 0), -EINVAL);
}

// A descriptor that is not open is -EBADF; one of another kind of file is
// -EINVAL and keeps its reference count, and the buffer file's operations
// refuse such a file.
KTEST(dma_buf, get_refuses_closed_and_foreign_descriptors)
{
	KtestPrivateFiles files;
	KT_EXPECT_EQ(PTR_ERR(dma_buf_get(900)), -EBADF);
	KT_EXPECT_EQ(PTR_ERR(dma_buf_get(-1)), -EBADF);

	int fds[2];
	KT_ASSERT_EQ(sys_pipe2(fds, 0), 0L);
	struct file *pipe = fget(static_cast<unsigned int>(fds[0]));
	KT_ASSERT(pipe);
	const long before = file_count(pipe);
	KT_EXPECT_EQ(PTR_ERR(dma_buf_get(fds[0])), -EINVAL);
	KT_EXPECT_EQ(file_count(pipe), before);

	// The buffer file's own operations refuse a file of another kind.
	TestBuffer buf;
	KT_ASSERT(buf.get());
	const struct file_operations *fops = buf.get()->file->f_op;
	struct vm_area_struct vma = area_of(0, 1);
	KT_EXPECT_EQ(fops->llseek(pipe, 0, SEEK_END), -EBADF);
	KT_EXPECT_EQ(fops->mmap(pipe, &vma), -EINVAL);
	KT_EXPECT_EQ(fops->release(nullptr, pipe), -EINVAL);
	KT_EXPECT_EQ(buf.state().mmapped + buf.state().released, 0);
	fput(pipe);
	sys_close(static_cast<unsigned int>(fds[0]));
	sys_close(static_cast<unsigned int>(fds[1]));
}

// A seek only tells the size: 0 from the end gives it, 0 from the start
// gives 0, and neither moves the position; anything else is -EINVAL.
KTEST(dma_buf, seek_tells_the_size_and_refuses_the_rest)
{
	KtestPrivateFiles files;
	TestBuffer buf;
	KT_ASSERT(buf.get());
	const int fd = dma_buf_fd(buf.get(), 0);
	KT_ASSERT(fd >= 0);
	buf.give_away();
	const unsigned int ufd = static_cast<unsigned int>(fd);

	struct Case {
		long offset;
		unsigned int whence;
		long result;
	};
	const Case cases[] = {
		{0, SEEK_END, static_cast<long>(exporter_size)},
		{0, SEEK_SET, 0},
		{1, SEEK_END, -EINVAL},
		{-1, SEEK_END, -EINVAL},
		{4096, SEEK_SET, -EINVAL},
		{0, SEEK_CUR, -EINVAL},
		{0, 7, -EINVAL},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(sys_lseek(ufd, c.offset, c.whence), c.result);
		// No answer moves the position.
		KT_EXPECT_EQ(buf.get()->file->f_pos, 0LL);
	}
	sys_close(ufd);
	settle_fputs();
	KT_EXPECT_EQ(buf.state().released, 1);
}

// Attach and detach run the exporter's calls under the buffer's lock and
// keep the list newest first; a refused attach leaves nothing behind.
// Mapping passes the exporter's table through, and no table is -ENOMEM.
KTEST(dma_buf, attach_map_unmap_detach)
{
	TestBuffer buf;
	KT_ASSERT(buf.get());
	exporter_state &st = buf.state();
	// Importers that are never registered: only their names are read.
	static struct device dev_a, dev_b;
	memset(&dev_a, 0, sizeof(dev_a));
	memset(&dev_b, 0, sizeof(dev_b));
	dev_a.init_name = "ktest-importer-a";
	dev_b.init_name = "ktest-importer-b";

	struct dma_buf_attachment *a = dma_buf_attach(buf.get(), &dev_a);
	KT_ASSERT(!IS_ERR(a));
	KT_EXPECT(st.attach_ran_locked);
	struct dma_buf_attachment *b = dma_buf_attach(buf.get(), &dev_b);
	KT_ASSERT(!IS_ERR(b));
	KT_EXPECT(a->dmabuf == buf.get() && a->dev == &dev_a);
	KT_EXPECT(list_first_entry(&buf.get()->attachments, struct dma_buf_attachment, node) == b);

	st.attach_error = -ENODEV;
	KT_EXPECT_EQ(PTR_ERR(dma_buf_attach(buf.get(), &dev_a)), -ENODEV);
	KT_EXPECT_EQ(attachment_count(buf.get()), 2UL);
	st.attach_error = 0;
	KT_EXPECT_EQ(PTR_ERR(dma_buf_attach(nullptr, &dev_a)), -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(dma_buf_attach(buf.get(), nullptr)), -EINVAL);

	struct sg_table *table = dma_buf_map_attachment(a, DMA_TO_DEVICE);
	KT_EXPECT(table == &st.table);
	dma_buf_unmap_attachment(a, table, DMA_TO_DEVICE);
	KT_EXPECT_EQ(st.unmapped, 1);
	st.map_gives_null = true;
	KT_EXPECT_EQ(PTR_ERR(dma_buf_map_attachment(b, DMA_FROM_DEVICE)), -ENOMEM);
	KT_EXPECT_EQ(PTR_ERR(dma_buf_map_attachment(nullptr, DMA_FROM_DEVICE)), -EINVAL);
	KT_EXPECT_EQ(st.mapped, 2);

	dma_buf_detach(buf.get(), a);
	dma_buf_detach(buf.get(), b);
	KT_EXPECT_EQ(st.detached, 2);
	KT_EXPECT(st.attach_ran_locked);
	KT_EXPECT(list_empty(&buf.get()->attachments));
}

// The CPU-access and kmap calls reach the exporter's operations and give
// their answers; without begin_cpu_access the answer is 0.
KTEST(dma_buf, cpu_access_and_kmap_reach_the_exporter)
{
	TestBuffer buf;
	KT_ASSERT(buf.get());
	exporter_state &st = buf.state();
	KT_EXPECT_EQ(dma_buf_begin_cpu_access(buf.get(), 0, PAGE_SIZE, DMA_FROM_DEVICE), -EBUSY);
	dma_buf_end_cpu_access(buf.get(), 0, PAGE_SIZE, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(st.cpu_begun, 1);
	KT_EXPECT_EQ(st.cpu_ended, 1);
	KT_EXPECT_EQ(dma_buf_begin_cpu_access(nullptr, 0, PAGE_SIZE, DMA_FROM_DEVICE), -EINVAL);

	void *p = dma_buf_kmap(buf.get(), 2);
	KT_EXPECT(p == st.pages[2]);
	dma_buf_kunmap(buf.get(), 2, p);
	p = dma_buf_kmap_atomic(buf.get(), 1);
	KT_EXPECT(p == st.pages[1]);
	dma_buf_kunmap_atomic(buf.get(), 1, p);
	KT_EXPECT_EQ(st.kmapped, 2);
	KT_EXPECT_EQ(st.kunmapped, 2);

	TestBuffer bare(&required_ops);
	KT_ASSERT(bare.get());
	KT_EXPECT_EQ(dma_buf_begin_cpu_access(bare.get(), 0, PAGE_SIZE, DMA_TO_DEVICE), 0);
	dma_buf_end_cpu_access(bare.get(), 0, PAGE_SIZE, DMA_TO_DEVICE);
	dma_buf_kunmap(bare.get(), 0, nullptr);
	dma_buf_kunmap_atomic(bare.get(), 0, nullptr);
}

// Two kernel mappings share one exporter mapping and address; the
// exporter's vunmap runs with the second vunmap. An exporter without vmap,
// or whose vmap fails, gives null and counts nothing.
KTEST(dma_buf, vmap_is_counted_and_shared)
{
	TestBuffer buf;
	KT_ASSERT(buf.get());
	exporter_state &st = buf.state();
	void *first = dma_buf_vmap(buf.get());
	void *second = dma_buf_vmap(buf.get());
	KT_ASSERT(first == st.pages);
	KT_EXPECT(second == first);
	KT_EXPECT_EQ(st.vmapped, 1);
	KT_EXPECT_EQ(buf.get()->vmapping_counter, 2U);
	dma_buf_vunmap(buf.get(), first);
	KT_EXPECT_EQ(st.vunmapped, 0);
	dma_buf_vunmap(buf.get(), second);
	KT_EXPECT_EQ(st.vunmapped, 1);
	KT_EXPECT(buf.get()->vmap_ptr == nullptr);
	KT_EXPECT_EQ(buf.get()->vmapping_counter, 0U);

	st.vmap_answer = ERR_PTR(-ENOMEM);
	KT_EXPECT(dma_buf_vmap(buf.get()) == nullptr);
	st.vmap_answer = nullptr;
	KT_EXPECT(dma_buf_vmap(buf.get()) == nullptr);
	KT_EXPECT_EQ(buf.get()->vmapping_counter, 0U);
	KT_EXPECT(buf.get()->vmap_ptr == nullptr);

	TestBuffer bare(&required_ops);
	KT_ASSERT(bare.get());
	KT_EXPECT(dma_buf_vmap(bare.get()) == nullptr);
	KT_EXPECT(dma_buf_vmap(nullptr) == nullptr);
}

// A program's memory map must lie inside the buffer (3 pages at page 2 of
// 4 do not, nor does an offset that wraps the sum); one that fits reaches
// the exporter.
KTEST(dma_buf, user_map_must_lie_inside_the_buffer)
{
	TestBuffer buf;
	KT_ASSERT(buf.get());
	struct file *file = buf.get()->file;
	struct Case {
		unsigned long pgoff, pages;
		int result;
	};
	const Case cases[] = {
		{0, 4, 0},
		{2, 2, 0},
		{3, 1, 0},
		{2, 3, -EINVAL},
		{4, 1, -EINVAL},
		{0, 5, -EINVAL},
		{~0UL, 2, -EINVAL},
		{~0UL - 2, 4, -EINVAL},
	};
	for (const Case &c : cases) {
		struct vm_area_struct vma = area_of(c.pgoff, c.pages);
		KT_EXPECT_EQ(file->f_op->mmap(file, &vma), c.result);
	}
	KT_EXPECT_EQ(buf.state().mmapped, 3);
}

// A driver's memory map: a wrapping range is -EOVERFLOW, one past the end
// -EINVAL. Success leaves the area holding the buffer's file in place of
// its own; the exporter's refusal gives the area its file back and drops
// the reference taken.
KTEST(dma_buf, driver_map_swaps_the_area_file)
{
	KtestPrivateFiles files;
	TestBuffer buf;
	KT_ASSERT(buf.get());
	struct file *file = buf.get()->file;

	struct vm_area_struct vma = area_of(0, 2);
	KT_EXPECT_EQ(dma_buf_mmap(buf.get(), &vma, ~0UL), -EOVERFLOW);
	KT_EXPECT_EQ(dma_buf_mmap(buf.get(), &vma, 3), -EINVAL);
	KT_EXPECT_EQ(dma_buf_mmap(nullptr, &vma, 0), -EINVAL);
	KT_EXPECT_EQ(dma_buf_mmap(buf.get(), nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(buf.state().mmapped, 0);

	int fds[2];
	KT_ASSERT_EQ(sys_pipe2(fds, 0), 0L);
	struct file *old = fget(static_cast<unsigned int>(fds[0]));
	KT_ASSERT(old);
	const long old_count = file_count(old);
	get_file(old);
	vma.vm_file = old;

	buf.state().mmap_error = -EIO;
	KT_EXPECT_EQ(dma_buf_mmap(buf.get(), &vma, 1), -EIO);
	KT_EXPECT(vma.vm_file == old);
	KT_EXPECT_EQ(file_count(old), old_count + 1);
	KT_EXPECT_EQ(file_count(file), 1L);

	buf.state().mmap_error = 0;
	KT_EXPECT_EQ(dma_buf_mmap(buf.get(), &vma, 2), 0);
	KT_EXPECT(vma.vm_file == file);
	KT_EXPECT_EQ(vma.vm_pgoff, 2UL);
	KT_EXPECT_EQ(file_count(file), 2L);
	KT_EXPECT_EQ(file_count(old), old_count);
	fput(vma.vm_file);

	fput(old);
	sys_close(static_cast<unsigned int>(fds[0]));
	sys_close(static_cast<unsigned int>(fds[1]));
}

// "bufinfo" lists a buffer with both attached devices (the initial name,
// else the kobject's) and the count line, and the totals.
KTEST(dma_buf, bufinfo_lists_buffers_and_attached_devices)
{
	KernelAddrLimitGuard ds;
	TestBuffer buf(&full_ops, "ktest-listed-exporter");
	KT_ASSERT(buf.get());
	// Importers that are never registered: only their names are read.
	static struct device dev_a, dev_b;
	memset(&dev_a, 0, sizeof(dev_a));
	memset(&dev_b, 0, sizeof(dev_b));
	dev_a.init_name = "ktest-listed-a";
	dev_b.kobj.name = "ktest-listed-b";
	struct dma_buf_attachment *a = dma_buf_attach(buf.get(), &dev_a);
	KT_ASSERT(!IS_ERR(a));
	struct dma_buf_attachment *b = dma_buf_attach(buf.get(), &dev_b);
	KT_ASSERT(!IS_ERR(b));

	KT_ASSERT(sys_mkdir("/ktest-dmabuf", 0755) == 0);
	const bool mounted = sys_mount(const_cast<char *>("debugfs"), const_cast<char *>("/ktest-dmabuf"),
				       const_cast<char *>("debugfs"), 0, nullptr) == 0;
	KT_EXPECT(mounted);
	static char text[4096];
	text[0] = '\0';
	if (mounted)
		ktest_read_text("/ktest-dmabuf/dma_buf/bufinfo", text, sizeof(text));
	dma_buf_detach(buf.get(), a);
	dma_buf_detach(buf.get(), b);
	if (mounted) {
		flush_delayed_fput();
		KT_EXPECT_EQ(sys_umount(const_cast<char *>("/ktest-dmabuf"), 0), 0L);
	}
	KT_EXPECT_EQ(sys_rmdir("/ktest-dmabuf"), 0L);

	const char header[] = "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n";
	KT_EXPECT(strncmp(text, header, strlen(header)) == 0);
	char line[128];
	snprintf(line, sizeof(line), "%08zu\t%08x\t%08x\t%08ld\tktest-listed-exporter\n", exporter_size,
		 buf.get()->file->f_flags, static_cast<unsigned int>(buf.get()->file->f_mode), 1L);
	const char *entry = strstr(text, line);
	KT_ASSERT(entry);
	const char devices[] = "\tAttached Devices:\n\tktest-listed-b\n\tktest-listed-a\nTotal 2 devices attached\n\n";
	KT_EXPECT(strncmp(entry + strlen(line), devices, strlen(devices)) == 0);
	KT_EXPECT(strstr(text, "\nTotal ") && strstr(text, " objects, ") && text[strlen(text) - 1] == '\n');
}
