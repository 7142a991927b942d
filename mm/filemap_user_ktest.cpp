// File mappings of a ramfs file: reads through faults with fault-around,
// shared and private mappings after writes through each, the end of the
// file and truncation seen through mappings (from the kernel side, on the
// user task's address space), and a user-mode store past the end of the
// file, which gets SIGBUS.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/signal.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

extern "C" {
extern const char blob_filemap_sigbus[], blob_filemap_sigbus_end[];
}

namespace {

constexpr unsigned long SHARED = 0x100000000000UL;
constexpr unsigned long PRIVATE = 0x180000000000UL;
constexpr const char *PATH = "/pagecache_map_test";
constexpr size_t FILE_SIZE = 5 * PAGE_SIZE + 100;

inline char file_byte(size_t i) { return static_cast<char>(i * 7 + 3); }

// What the kernel side saw on the user task's address space.
struct map_results {
	long setup;
	bool read_ok;
	bool cross_ok;
	long filepages_after_touch;
	char file_after_shared_write;
	char private_before_own_write;
	char file_after_private_write;
	char shared_after_private_write;
	char private_after_own_write;
	char private_sees_shared_write;
	unsigned long past_eof_left;
	char tail_of_last_page;
	char truncated_tail;
	unsigned long past_truncation_left;
	char private_copy_after_truncate;
};
struct map_results results;

char file_at(long fd, long pos)
{
	KernelAddrLimitGuard ds;
	char c = 0x7f;
	sys_lseek(static_cast<unsigned>(fd), pos, 0);
	sys_read(static_cast<unsigned>(fd), &c, 1);
	return c;
}

char user_at(unsigned long addr)
{
	char c = 0x7f;
	if (copy_from_user(&c, reinterpret_cast<const void __user *>(addr), 1))
		return 0x7e;
	return c;
}

long map_file_and_look(struct user_run *)
{
	struct map_results *r = &results;
	long fd;
	{
		KernelAddrLimitGuard ds;
		fd = sys_open(PATH, O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (fd < 0)
			return fd;
		char *buf = static_cast<char *>(kmalloc(FILE_SIZE, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		for (size_t i = 0; i < FILE_SIZE; i++)
			buf[i] = file_byte(i);
		const long n = sys_write(static_cast<unsigned>(fd), buf, FILE_SIZE);
		kfree(buf);
		if (n != static_cast<long>(FILE_SIZE))
			return n < 0 ? n : -EIO;
	}
	struct file *file = fget(static_cast<unsigned>(fd));
	if (!file)
		return -EBADF;
	const unsigned long s = vm_mmap(file, SHARED, 8 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_SHARED | MAPF_FIXED, 0);
	const unsigned long p = vm_mmap(file, PRIVATE, 8 * PAGE_SIZE, PROTF_READ | PROTF_WRITE,
					MAPF_PRIVATE | MAPF_FIXED, 0);
	fput(file);
	if (s != SHARED || p != PRIVATE)
		return -ENOMEM;

	// Reads through faults; fault-around maps the cached neighbours.
	char got[8];
	r->read_ok = !copy_from_user(got, reinterpret_cast<const void __user *>(SHARED + 100), 8) &&
		     got[0] == file_byte(100) && got[7] == file_byte(107);
	// (The fault counted per task; fold it into the address space.)
	sync_mm_rss(current->mm);
	r->filepages_after_touch = get_mm_counter(current->mm, MM_FILEPAGES);
	r->cross_ok = !copy_from_user(got, reinterpret_cast<const void __user *>(SHARED + 2 * PAGE_SIZE - 4), 8) &&
		      got[3] == file_byte(2 * PAGE_SIZE - 1) && got[4] == file_byte(2 * PAGE_SIZE);

	// A write through the shared mapping reaches the file; the private
	// mapping, not yet written, still shows the file.
	const char S = 'S', P = 'P';
	if (copy_to_user(reinterpret_cast<void __user *>(SHARED + 10), &S, 1))
		return -EFAULT;
	r->file_after_shared_write = file_at(fd, 10);
	r->private_before_own_write = user_at(PRIVATE + 10);

	// A write through the private mapping stays in its copy.
	if (copy_to_user(reinterpret_cast<void __user *>(PRIVATE + 20), &P, 1))
		return -EFAULT;
	r->file_after_private_write = file_at(fd, 20);
	r->shared_after_private_write = user_at(SHARED + 20);
	r->private_after_own_write = user_at(PRIVATE + 20);
	r->private_sees_shared_write = user_at(PRIVATE + 10);

	// Past the last page of the file: no page (SIGBUS for user mode).
	r->past_eof_left = copy_from_user(got, reinterpret_cast<const void __user *>(SHARED + 6 * PAGE_SIZE), 1);
	r->tail_of_last_page = user_at(SHARED + 5 * PAGE_SIZE + 200);

	// Truncation: the partial page's tail reads zero, pages past it are
	// gone from the shared mapping; the private copy below stays.
	{
		KernelAddrLimitGuard ds;
		if (long err = sys_ftruncate(static_cast<unsigned>(fd), PAGE_SIZE + 50))
			return err;
	}
	r->truncated_tail = user_at(SHARED + PAGE_SIZE + 60);
	r->past_truncation_left = copy_from_user(got, reinterpret_cast<const void __user *>(SHARED + 3 * PAGE_SIZE), 1);
	r->private_copy_after_truncate = user_at(PRIVATE + 20);
	sys_close(static_cast<unsigned>(fd));

	// For user mode: an address inside the file and one past its end.
	const unsigned long params[] = {SHARED + 8, SHARED + 3 * PAGE_SIZE};
	if (copy_to_user(reinterpret_cast<void __user *>(USER_RUN_DATA), params, sizeof(params)))
		return -EFAULT;
	return 0;
}

} // namespace

KTEST(filemap_user, shared_private_truncate_and_sigbus)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	memset(&results, 0, sizeof(results));
	struct user_run run = user_run_blob(blob_filemap_sigbus, blob_filemap_sigbus_end, data);
	run.before_user = map_file_and_look;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 0L);

	KT_EXPECT(results.read_ok);
	KT_EXPECT(results.cross_ok);
	// The whole file (6 pages) came in with the first fault.
	KT_EXPECT_EQ(results.filepages_after_touch, 6L);
	KT_EXPECT_EQ(results.file_after_shared_write, 'S');
	KT_EXPECT_EQ(results.private_before_own_write, 'S');
	KT_EXPECT_EQ(results.file_after_private_write, file_byte(20));
	KT_EXPECT_EQ(results.shared_after_private_write, file_byte(20));
	KT_EXPECT_EQ(results.private_after_own_write, 'P');
	KT_EXPECT_EQ(results.private_sees_shared_write, 'S');
	KT_EXPECT_EQ(results.past_eof_left, 1UL);
	KT_EXPECT_EQ(results.tail_of_last_page, 0);
	KT_EXPECT_EQ(results.truncated_tail, 0);
	KT_EXPECT_EQ(results.past_truncation_left, 1UL);
	KT_EXPECT_EQ(results.private_copy_after_truncate, 'P');

	// User mode: the read inside the file works, the store past its end
	// ends the task with SIGBUS.
	KT_EXPECT_EQ(static_cast<char>(data[8]), file_byte(8));
	KT_EXPECT_EQ(data[9], 1UL);
	KT_EXPECT_EQ(data[10], 0UL);
	KT_EXPECT_EQ(run.exit_code & 0x7f, static_cast<long>(SIGBUS));

	{
		const unsigned long old = get_fs();
		set_fs(KERNEL_ADDR_LIMIT);
		sys_unlink(PATH);
		set_fs(old);
	}
	kfree(data);
}

KTEST(filemap_user, readahead_call_on_ramfs)
{
	const unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	// On a ramfs of its own: the start-up root may be tmpfs, which has no
	// page reading for readahead to start.
	KT_ASSERT(sys_mkdir("/pagecache_ra", 0755) == 0);
	KT_ASSERT(sys_mount(const_cast<char *>("none"), const_cast<char *>("/pagecache_ra"),
			    const_cast<char *>("ramfs"), 0, nullptr) == 0);
	const long fd = sys_open("/pagecache_ra/test", O_CREAT | O_RDWR | O_TRUNC, 0644);
	KT_ASSERT(fd >= 0);
	char buf[300];
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = file_byte(i);
	// Written at the end of one page and into the next, read back whole.
	sys_lseek(static_cast<unsigned>(fd), PAGE_SIZE - 150, 0);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), 300L);
	char back[400] = {};
	sys_lseek(static_cast<unsigned>(fd), PAGE_SIZE - 200, 0);
	KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), back, sizeof(back)), 350L);
	KT_EXPECT_EQ(back[0], 0);
	KT_EXPECT_EQ(back[50], file_byte(0));
	KT_EXPECT_EQ(back[349], file_byte(299));

	KT_EXPECT_EQ(sys_readahead(static_cast<int>(fd), 0, 2 * PAGE_SIZE), 0L);
	KT_EXPECT_EQ(sys_readahead(-1, 0, PAGE_SIZE), static_cast<long>(-EBADF));
	const long wfd = sys_open("/pagecache_ra/test", O_WRONLY, 0);
	KT_ASSERT(wfd >= 0);
	// Not open for reading.
	KT_EXPECT_EQ(sys_readahead(static_cast<int>(wfd), 0, PAGE_SIZE), static_cast<long>(-EBADF));
	sys_close(static_cast<unsigned>(wfd));
	sys_close(static_cast<unsigned>(fd));
	sys_unlink("/pagecache_ra/test");
	flush_delayed_fput();
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/pagecache_ra"), 0), 0L);
	sys_rmdir("/pagecache_ra");
	set_fs(old);
}

namespace {

struct pin_results {
	ssize_t bytes;
	size_t start;
	bool pages_ok;
	int npages;
};
struct pin_results pins;

// In the user task: pins the pages behind a user buffer that starts 100
// bytes into a page.
long pin_user_buffer(struct user_run *)
{
	constexpr unsigned long BUF = 0x100000000000UL;
	if (vm_mmap(nullptr, BUF, 2 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED,
		    0) != BUF)
		return -ENOMEM;
	struct iovec iov = {reinterpret_cast<void *>(BUF + 100), 8000};
	struct iov_iter it;
	iov_iter_init(&it, READ, &iov, 1, 8000);
	pins.npages = iov_iter_npages(&it, 16);
	struct page *pages[4] = {};
	pins.bytes = iov_iter_get_pages(&it, pages, PAGE_SIZE, 4, &pins.start);
	pins.pages_ok = pages[0] && pages[1] && !pages[2];
	for (struct page *p : pages)
		if (p)
			put_page(p);
	return 0;
}

} // namespace

KTEST(filemap_user, iov_iter_pins_user_pages)
{
	memset(&pins, 0, sizeof(pins));
	struct user_run run = user_run_blob(blob_filemap_sigbus, blob_filemap_sigbus_end, nullptr);
	// The checks are all kernel-side: user mode is skipped.
	auto skip = [](struct user_run *r) -> long {
		const long err = pin_user_buffer(r);
		return err ? err : 1;
	};
	run.before_user = skip;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 1L);
	KT_EXPECT_EQ(pins.npages, 2);
	KT_EXPECT_EQ(pins.start, 100UL);
	KT_EXPECT_EQ(pins.bytes, static_cast<ssize_t>(PAGE_SIZE));
	KT_EXPECT(pins.pages_ok);
}

namespace {

// A write to a present, read-only entry of a shared file mapping: the
// owner's page_mkwrite is asked first; the page is then dirtied and the
// entry made writable, or the write fails with what page_mkwrite said.
struct mkwrite_results {
	int calls;
	int mkwrite_ret;
	bool read_ok;
	unsigned long write_left;
	bool dirty;
	char file_after_write;
};
struct mkwrite_results mkw;
struct vm_operations_struct mkwrite_ops;

int counting_mkwrite(struct vm_area_struct *, struct vm_fault *)
{
	mkw.calls++;
	return mkw.mkwrite_ret;
}

long write_through_mkwrite(struct user_run *)
{
	constexpr const char *MKW_PATH = "/pagecache_mkwrite_test";
	long fd;
	{
		KernelAddrLimitGuard ds;
		fd = sys_open(MKW_PATH, O_CREAT | O_RDWR | O_TRUNC, 0644);
		if (fd < 0)
			return fd;
		char buf[64];
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = file_byte(i);
		if (sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)) != sizeof(buf))
			return -EIO;
	}
	struct file *file = fget(static_cast<unsigned>(fd));
	if (!file)
		return -EBADF;
	const unsigned long s = vm_mmap(file, SHARED, PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_SHARED | MAPF_FIXED, 0);
	fput(file);
	if (s != SHARED)
		return -ENOMEM;
	// The owner wants to hear of writes: its entries start read-only.
	struct vm_area_struct *vma = find_vma(current->mm, SHARED);
	mkwrite_ops = *vma->vm_ops;
	mkwrite_ops.page_mkwrite = counting_mkwrite;
	vma->vm_ops = &mkwrite_ops;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags & ~VMA_WRITE);

	char c;
	mkw.read_ok = !copy_from_user(&c, reinterpret_cast<const void __user *>(SHARED + 5), 1) && c == file_byte(5);
	struct page *page = find_get_page(file_inode(file)->i_mapping, 0);
	if (page)
		TestClearPageDirty(page);
	const char W = 'W';
	mkw.write_left = copy_to_user(reinterpret_cast<void __user *>(SHARED + 5), &W, 1);
	if (page) {
		mkw.dirty = PageDirty(page);
		put_page(page);
	}
	mkw.file_after_write = file_at(fd, 5);
	sys_close(static_cast<unsigned>(fd));
	{
		KernelAddrLimitGuard ds;
		sys_unlink(MKW_PATH);
	}
	return 1;
}

} // namespace

KTEST(filemap_user, shared_write_to_a_clean_page_asks_page_mkwrite)
{
	static const struct {
		int mkwrite_ret;
		bool written;
	} cases[] = {
		{0, true},		// not locked: the fault locks the page itself
		{FR_SIGBUS, false},	// refused: the write fails, nothing changes
	};
	for (const auto &tc : cases) {
		memset(&mkw, 0, sizeof(mkw));
		mkw.mkwrite_ret = tc.mkwrite_ret;
		struct user_run run = user_run_blob(blob_filemap_sigbus, blob_filemap_sigbus_end, nullptr);
		run.before_user = write_through_mkwrite;
		KT_EXPECT_EQ(run_user_blob(&run), 0);
		KT_EXPECT_EQ(run.before_user_result, 1L);
		KT_EXPECT(mkw.read_ok);
		KT_EXPECT_EQ(mkw.calls, 1);
		KT_EXPECT_EQ(mkw.write_left, tc.written ? 0UL : 1UL);
		KT_EXPECT_EQ(mkw.dirty, tc.written);
		KT_EXPECT_EQ(mkw.file_after_write, tc.written ? 'W' : file_byte(5));
	}
}

namespace {

constexpr const char *STACK_LOWER = "/pagecache_stack_lower";
constexpr const char *STACK_UPPER = "/pagecache_stack_upper";

// A new one-byte file at path, open for reading and writing; null when it
// could not be made.
struct file *open_one_byte_file(const char *path)
{
	KernelAddrLimitGuard ds;
	const long fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0)
		return nullptr;
	struct file *file = sys_write(static_cast<unsigned>(fd), "x", 1) == 1 ? fget(static_cast<unsigned>(fd)) : nullptr;
	sys_close(static_cast<unsigned>(fd));
	return file;
}

void drop_one_byte_file(struct file *file, const char *path)
{
	if (file)
		fput(file);
	KernelAddrLimitGuard ds;
	sys_unlink(path);
}

// Times no update leaves in place.
constexpr struct timespec OLD_TIME = {1, 1};

bool times_updated(struct file *file)
{
	const struct inode *inode = file_inode(file);
	return !timespec_equal(&inode->i_mtime, &OLD_TIME) && !timespec_equal(&inode->i_ctime, &OLD_TIME);
}

void age_times(struct file *file)
{
	file_inode(file)->i_mtime = OLD_TIME;
	file_inode(file)->i_ctime = OLD_TIME;
}

} // namespace

// A mapping of a stacked file carries the file the user opened besides
// the one that supplies the pages: users are shown the first, references
// are taken and dropped on both, and a shared write through the mapping
// updates the times of both. A page truncated before the write is
// reported as gone, unlocked.
KTEST(filemap_user, stacked_mapping_acts_on_both_files)
{
	struct file *lower = open_one_byte_file(STACK_LOWER);
	struct file *upper = open_one_byte_file(STACK_UPPER);
	struct page *page = lower ? find_get_page(file_inode(lower)->i_mapping, 0) : nullptr;
	if (lower && upper && page) {
		struct vm_area_struct vma = {};
		vma.vm_file = lower;
		KT_EXPECT(vma_do_pr_or_file(&vma, __func__, __LINE__) == lower);
		vma.vm_prfile = upper;
		KT_EXPECT(vma_do_pr_or_file(&vma, __func__, __LINE__) == upper);

		const long lower_refs = file_count(lower), upper_refs = file_count(upper);
		vma_do_get_file(&vma, __func__, __LINE__);
		KT_EXPECT_EQ(file_count(lower), lower_refs + 1);
		KT_EXPECT_EQ(file_count(upper), upper_refs + 1);
		vma_do_fput(&vma, __func__, __LINE__);
		KT_EXPECT_EQ(file_count(lower), lower_refs);
		KT_EXPECT_EQ(file_count(upper), upper_refs);

		age_times(lower);
		age_times(upper);
		struct vm_fault vmf = {};
		vmf.pgoff = 0;
		vmf.flags = FLT_WRITE | FLT_MKWRITE;
		vmf.page = page;
		KT_EXPECT_EQ(filemap_page_mkwrite(&vma, &vmf), static_cast<int>(FR_LOCKED));
		KT_EXPECT(PageLocked(page));
		KT_EXPECT(PageDirty(page));
		unlock_page(page);
		KT_EXPECT(times_updated(lower));
		KT_EXPECT(times_updated(upper));

		struct page *gone = alloc_page(GFP_KERNEL);
		KT_ASSERT(gone);
		vmf.page = gone;
		KT_EXPECT_EQ(filemap_page_mkwrite(&vma, &vmf), static_cast<int>(FR_NOPAGE));
		KT_EXPECT(!PageLocked(gone));
		put_page(gone);
	}
	if (page)
		put_page(page);
	drop_one_byte_file(lower, STACK_LOWER);
	drop_one_byte_file(upper, STACK_UPPER);
	KT_ASSERT(lower && upper && page);
}
