// Deferred I/O with a test framebuffer in system memory: a shared mapping
// of it written from a borrowed address space, the driver handed exactly
// the pages written (each once, by index) after the delay or at once on
// fsync, a new cycle after the pages are write-protected again, a fault
// past the frame memory, the mapping's flags; and the system-memory read
// and write with their cuts and errors.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>

namespace {

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned long FB_PAGES = 12;
constexpr const char *FILE_PATH = "/ktest_fb_defio";

// What the test driver was handed.
struct DefioSeen {
	int first_io;
	int cycles;
	int npages;
	unsigned long pages[FB_PAGES]; // of the last cycle
	unsigned long handed;	       // bit n: page n was handed over in some cycle
} seen;

void record_first_io(struct fb_info *) { seen.first_io++; }

void record_deferred_io(struct fb_info *, struct list_head *pagelist)
{
	seen.npages = 0;
	struct page *page;
	list_for_each_entry(page, pagelist, lru) {
		if (seen.npages < static_cast<int>(FB_PAGES))
			seen.pages[seen.npages] = page->index;
		seen.npages++;
		WRITE_ONCE(seen.handed, seen.handed | 1UL << page->index);
	}
	WRITE_ONCE(seen.cycles, seen.cycles + 1);
}

int cycles_seen() { return READ_ONCE(seen.cycles); }

// A framebuffer whose frame memory is FB_PAGES pages of vmalloc memory,
// with deferred I/O set up; torn down in the order a driver does it,
// without a second cleanup when the test has already run it.
class TestDefioFb {
public:
	explicit TestDefioFb(unsigned long delay)
		: info_(static_cast<struct fb_info *>(kzalloc(sizeof(struct fb_info), GFP_KERNEL))),
		  memory_(vzalloc(FB_PAGES * PG))
	{
		if (!info_ || !memory_)
			return;
		ops_ = {};
		defio_ = {};
		defio_.delay = delay;
		defio_.first_io = record_first_io;
		defio_.deferred_io = record_deferred_io;
		info_->fbops = &ops_;
		info_->fbdefio = &defio_;
		info_->flags = FB_FLAG_VIRTUAL;
		info_->screen_base = static_cast<char *>(memory_);
		info_->fix.smem_len = FB_PAGES * PG;
		fb_deferred_io_init(info_);
		ready_ = true;
	}
	~TestDefioFb()
	{
		if (ready_ && !cleaned_up_)
			fb_deferred_io_cleanup(info_);
		vfree(memory_);
		kfree(info_);
	}
	TestDefioFb(const TestDefioFb &) = delete;
	TestDefioFb &operator=(const TestDefioFb &) = delete;
	bool ready() const { return ready_; }
	void cleanup()
	{
		fb_deferred_io_cleanup(info_);
		cleaned_up_ = true;
	}
	struct fb_info *info() const { return info_; }
	struct fb_deferred_io *defio() { return &defio_; }
	const char *memory() const { return static_cast<const char *>(memory_); }

private:
	struct fb_info *info_;
	void *memory_;
	struct fb_ops ops_;
	struct fb_deferred_io defio_;
	bool ready_ = false;
	bool cleaned_up_ = false;
};

int test_fb_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *info = static_cast<struct fb_info *>(file->private_data);
	return info->fbops->fb_mmap(info, vma);
}

const struct file_operations test_fb_fops = {
	.mmap = test_fb_mmap,
	.fsync = fb_deferred_io_fsync,
};

// A file standing in for /dev/fbN: a new file of the root file system
// given the framebuffer's operations and attached to it as the core's
// open does; mapped shared for reading and writing in a borrowed address
// space.
class MappedFb {
public:
	explicit MappedFb(struct fb_info *info, unsigned long pages = FB_PAGES)
	{
		{
			KernelAddrLimitGuard kernel;
			const long fd = sys_open(FILE_PATH, O_CREAT | O_RDWR | O_TRUNC, 0600);
			if (fd < 0)
				return;
			file_ = fget(static_cast<unsigned>(fd));
			sys_close(static_cast<unsigned>(fd));
		}
		if (!file_)
			return;
		file_->f_op = &test_fb_fops;
		file_->private_data = info;
		fb_deferred_io_open(info, file_inode(file_), file_);
		len_ = pages * PG;
		addr_ = vm_mmap(file_, 0, len_, PROTF_READ | PROTF_WRITE, MAPF_SHARED, 0);
		if (IS_ERR_VALUE(addr_))
			addr_ = 0;
	}
	~MappedFb()
	{
		if (addr_)
			vm_munmap(addr_, len_);
		if (file_)
			fput(file_);
		KernelAddrLimitGuard kernel;
		flush_delayed_fput();
		sys_unlink(FILE_PATH);
	}
	MappedFb(const MappedFb &) = delete;
	MappedFb &operator=(const MappedFb &) = delete;
	bool ready() const { return addr_ != 0; }
	struct file *file() const { return file_; }
	struct vm_area_struct *vma() const { return find_vma(current->mm, addr_); }

	// Writes one byte to the page through the user mapping: true when the
	// write went through.
	bool write_page(unsigned long page, char byte) const
	{
		return copy_to_user(reinterpret_cast<void __user *>(addr_ + page * PG + 7), &byte, 1) == 0;
	}

	// Reads that byte back through the mapping, faulting the page in
	// read-only when it was not yet: true when the read went through.
	bool read_page(unsigned long page, char *byte) const
	{
		return copy_from_user(byte, reinterpret_cast<const void __user *>(addr_ + page * PG + 7), 1) == 0;
	}

private:
	BorrowedMm mm_;
	struct file *file_ = nullptr;
	unsigned long addr_ = 0;
	unsigned long len_ = 0;
};

// A delay no test waits for: only fsync runs the cycle in time.
constexpr unsigned long LONG_DELAY = 3600 * HZ;

bool fsync_and_wait_for_cycle(struct file *file, int cycles)
{
	if (vfs_fsync(file, 0) != 0)
		return false;
	return ktest_wait_bounded([&] { return cycles_seen() == cycles; });
}

} // namespace

KTEST(fb_defio, init_defaults_the_delay_and_installs_mmap)
{
	TestDefioFb fb(0);
	KT_ASSERT(fb.ready());
	KT_EXPECT_EQ(fb.defio()->delay, static_cast<unsigned long>(HZ));
	KT_EXPECT(fb.info()->fbops->fb_mmap == fb_deferred_io_mmap);
	KT_EXPECT(list_empty(&fb.defio()->pagelist));

	// The mapping's flags: device I/O only for memory that is not plain.
	const bool memory_kinds[] = {true, false};
	for (bool virtual_memory : memory_kinds) {
		fb.info()->flags = virtual_memory ? FB_FLAG_VIRTUAL : 0;
		struct vm_area_struct vma = {};
		KT_EXPECT_EQ(fb_deferred_io_mmap(fb.info(), &vma), 0);
		KT_EXPECT(vma.vm_private_data == fb.info());
		KT_EXPECT(vma.vm_ops && vma.vm_ops->fault && vma.vm_ops->page_mkwrite);
		KT_EXPECT((vma.vm_flags & VMA_DONT_EXPAND) && (vma.vm_flags & VMA_DONT_DUMP));
		KT_EXPECT_EQ((vma.vm_flags & VMA_IO) != 0, !virtual_memory);
	}
	fb.info()->flags = FB_FLAG_VIRTUAL;
}

KTEST(fb_defio, fsync_hands_over_exactly_the_written_pages_in_order)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	MappedFb map(fb.info());
	KT_ASSERT(map.ready());
	seen = {};

	// Pages 5, 2 and 9, page 5 twice: one first write, the list 2, 5, 9.
	KT_ASSERT(map.write_page(5, 'a'));
	KT_ASSERT(map.write_page(2, 'b'));
	KT_ASSERT(map.write_page(9, 'c'));
	KT_ASSERT(map.write_page(5, 'd'));
	KT_EXPECT_EQ(seen.first_io, 1);
	KT_EXPECT_EQ(cycles_seen(), 0);
	KT_ASSERT(fsync_and_wait_for_cycle(map.file(), 1));
	KT_ASSERT_EQ(seen.npages, 3);
	KT_EXPECT_EQ(seen.pages[0], 2UL);
	KT_EXPECT_EQ(seen.pages[1], 5UL);
	KT_EXPECT_EQ(seen.pages[2], 9UL);
	KT_EXPECT(list_empty(&fb.defio()->pagelist));
	// The writes reached the frame memory.
	KT_EXPECT_EQ(fb.memory()[5 * PG + 7], 'd');
	KT_EXPECT_EQ(fb.memory()[2 * PG + 7], 'b');
	KT_EXPECT_EQ(fb.memory()[9 * PG + 7], 'c');

	// The pages are write-protected again: the next write to one of them
	// starts a new cycle, with first_io once more.
	KT_ASSERT(map.write_page(9, 'e'));
	KT_EXPECT_EQ(seen.first_io, 2);
	KT_ASSERT(fsync_and_wait_for_cycle(map.file(), 2));
	KT_ASSERT_EQ(seen.npages, 1);
	KT_EXPECT_EQ(seen.pages[0], 9UL);

	// fsync with nothing written still runs a cycle, with an empty list.
	KT_ASSERT(fsync_and_wait_for_cycle(map.file(), 3));
	KT_EXPECT_EQ(seen.npages, 0);
	KT_EXPECT_EQ(seen.first_io, 2);
}

KTEST(fb_defio, the_cycle_runs_after_the_delay)
{
	TestDefioFb fb(2);
	KT_ASSERT(fb.ready());
	MappedFb map(fb.info());
	KT_ASSERT(map.ready());
	seen = {};
	KT_ASSERT(map.write_page(3, 'x'));
	KT_ASSERT(map.write_page(0, 'y'));
	// Both writes may fall into one cycle or the second into the next:
	// the two pages are handed over, and nothing else.
	constexpr unsigned long written = 1UL << 0 | 1UL << 3;
	KT_ASSERT(ktest_wait_bounded([] { return READ_ONCE(seen.handed) == written; }));
	KT_EXPECT(cycles_seen() >= 1 && cycles_seen() <= 2);
	KT_EXPECT_EQ(seen.first_io, cycles_seen());
}

KTEST(fb_defio, a_fault_past_the_frame_memory_fails)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	// One page more than the frame memory holds.
	MappedFb map(fb.info(), FB_PAGES + 1);
	KT_ASSERT(map.ready());
	seen = {};
	KT_EXPECT(map.write_page(FB_PAGES - 1, 'z'));
	KT_EXPECT(!map.write_page(FB_PAGES, 'z'));
	KT_ASSERT(fsync_and_wait_for_cycle(map.file(), 1));
	KT_ASSERT_EQ(seen.npages, 1);
	KT_EXPECT_EQ(seen.pages[0], FB_PAGES - 1);
}

KTEST(fb_defio, system_memory_read_and_write_cut_at_the_end)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	struct fb_info *info = fb.info();
	const unsigned long size = FB_PAGES * PG;
	KernelAddrLimitGuard kernel;
	// Twice the frame memory, from vmalloc: a static buffer this size
	// would stay in the image's memory for good.
	struct Buffer {
		char *bytes = static_cast<char *>(vmalloc(2 * FB_PAGES * PG));
		~Buffer() { vfree(bytes); }
	} buffer;
	KT_ASSERT(buffer.bytes != nullptr);
	char *const buf = buffer.bytes;
	const size_t buf_size = 2 * FB_PAGES * PG;
	for (unsigned long i = 0; i < buf_size; i++)
		buf[i] = static_cast<char>(i * 7);

	struct Case {
		const char *what;
		loff_t pos;
		size_t count;
		long result;
		loff_t pos_after;
		unsigned long written; // bytes at pos that hold buf afterwards
	};
	const Case writes[] = {
		{"inside", 100, 200, 200, 300, 200},
		{"running past the end: cut, written, refused", static_cast<loff_t>(size - 50), 100, -ENOSPC,
		 static_cast<loff_t>(size - 50), 50},
		{"larger than the memory", 0, size + 1, -EFBIG, 0, size},
		{"at the end", static_cast<loff_t>(size), 1, -ENOSPC, static_cast<loff_t>(size), 0},
		{"past the end", static_cast<loff_t>(size + 1), 1, -EFBIG, static_cast<loff_t>(size + 1), 0},
	};
	for (const Case &c : writes) {
		memset(info->screen_base, 0, size);
		loff_t pos = c.pos;
		KT_EXPECT_EQ(fb_sys_write(info, buf, c.count, &pos), c.result);
		KT_EXPECT_EQ(pos, c.pos_after);
		if (c.written)
			KT_EXPECT(memcmp(info->screen_base + c.pos, buf, c.written) == 0);
	}

	// Screen size, when set, bounds both ways instead of the memory length.
	for (unsigned long i = 0; i < size; i++)
		info->screen_base[i] = static_cast<char>(i * 3);
	const Case reads[] = {
		{"inside", 10, 20, 20, 30, 0},
		{"cut at the end", static_cast<loff_t>(size - 5), 20, 5, static_cast<loff_t>(size), 0},
		{"at the end", static_cast<loff_t>(size), 20, 0, static_cast<loff_t>(size), 0},
	};
	for (const Case &c : reads) {
		loff_t pos = c.pos;
		memset(buf, 0, buf_size);
		KT_EXPECT_EQ(fb_sys_read(info, buf, c.count, &pos), c.result);
		KT_EXPECT_EQ(pos, c.pos_after);
		if (c.result > 0)
			KT_EXPECT(memcmp(buf, info->screen_base + c.pos, static_cast<size_t>(c.result)) == 0);
	}
	info->screen_size = PG;
	loff_t pos = PG - 1;
	KT_EXPECT_EQ(fb_sys_read(info, buf, 100, &pos), 1L);
	pos = PG - 1;
	KT_EXPECT_EQ(fb_sys_write(info, buf, 100, &pos), static_cast<long>(-ENOSPC));
	info->screen_size = 0;

	// A bad user address faults without moving the position.
	BorrowedMm mm;
	pos = 0;
	set_fs(USER_ADDR_LIMIT);
	KT_EXPECT_EQ(fb_sys_read(info, reinterpret_cast<char __user *>(16), 8, &pos), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(fb_sys_write(info, reinterpret_cast<const char __user *>(16), 8, &pos),
		     static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(pos, 0);
	set_fs(KERNEL_ADDR_LIMIT);

	// A suspended framebuffer refuses both.
	info->state = fb_state::suspended;
	KT_EXPECT_EQ(fb_sys_read(info, buf, 1, &pos), static_cast<long>(-EPERM));
	KT_EXPECT_EQ(fb_sys_write(info, buf, 1, &pos), static_cast<long>(-EPERM));
	info->state = fb_state::running;
}

KTEST(fb_defio, cleanup_gives_the_pages_back_unlisted_and_without_a_mapping)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	seen = {};
	{
		MappedFb map(fb.info());
		KT_ASSERT(map.ready());
		KT_ASSERT(map.write_page(4, 'q'));
		KT_ASSERT(map.write_page(7, 'q'));
	}
	struct page *page = vmalloc_to_page(fb.memory() + 4 * PG);
	KT_EXPECT(page->mapping != nullptr);
	KT_EXPECT(!list_empty(&fb.defio()->pagelist));

	// The cycle never ran: cleanup cancels it and unlists its pages.
	fb.cleanup();
	KT_EXPECT_EQ(cycles_seen(), 0);
	KT_EXPECT(list_empty(&fb.defio()->pagelist));
	for (unsigned long i = 0; i < FB_PAGES; i++)
		KT_EXPECT(vmalloc_to_page(fb.memory() + i * PG)->mapping == nullptr);
	KT_EXPECT(fb.info()->fbops->fb_mmap == nullptr);
}

KTEST(fb_defio, a_write_through_a_mapping_that_outlives_cleanup_queues_nothing)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	MappedFb map(fb.info());
	KT_ASSERT(map.ready());
	seen = {};
	// Page 6 is mapped read-only before cleanup, so that the write after
	// it only asks the first-write handler.
	char byte = 0;
	KT_ASSERT(map.read_page(6, &byte));
	fb.cleanup();

	KT_ASSERT(map.write_page(6, 'w'));
	KT_EXPECT_EQ(fb.memory()[6 * PG + 7], 'w');
	KT_EXPECT(!delayed_work_pending(&fb.info()->deferred_work));
	KT_EXPECT(list_empty(&fb.defio()->pagelist));
	KT_EXPECT_EQ(seen.first_io, 0);
	KT_EXPECT_EQ(cycles_seen(), 0);
}

// A page first touched after cleanup is served, but keeps no mapping of
// ours: the driver frees its memory with the mapping cleanup cleared.
KTEST(fb_defio, a_page_first_faulted_after_cleanup_keeps_no_mapping)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	MappedFb map(fb.info());
	KT_ASSERT(map.ready());
	seen = {};
	fb.cleanup();

	KT_ASSERT(map.write_page(9, 'v'));
	KT_EXPECT_EQ(fb.memory()[9 * PG + 7], 'v');
	KT_EXPECT(vmalloc_to_page(fb.memory() + 9 * PG)->mapping == nullptr);
	char byte = 0;
	KT_ASSERT(map.read_page(10, &byte));
	KT_EXPECT(vmalloc_to_page(fb.memory() + 10 * PG)->mapping == nullptr);
	KT_EXPECT(!delayed_work_pending(&fb.info()->deferred_work));
	KT_EXPECT_EQ(seen.first_io, 0);
}

KTEST(fb_defio, fsync_after_cleanup_fails_without_queueing_a_cycle)
{
	TestDefioFb fb(LONG_DELAY);
	KT_ASSERT(fb.ready());
	MappedFb map(fb.info());
	KT_ASSERT(map.ready());
	seen = {};
	fb.cleanup();
	KT_EXPECT_EQ(vfs_fsync(map.file(), 0), -ENODEV);
	KT_EXPECT(!delayed_work_pending(&fb.info()->deferred_work));
	KT_EXPECT_EQ(cycles_seen(), 0);
}
