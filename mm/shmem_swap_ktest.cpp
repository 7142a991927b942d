// tmpfs pages and swap, on a swap area of the tests' own (a tblk disk
// with a swap header written straight to it): reclaim's write moves a page
// to a slot and leaves the slot's entry in the file, a lookup reads it
// back from the device, truncation frees the slots (also of a page that
// leaves for swap while a hole punch waits for it), and try_to_unuse puts
// every page back into its file.
#include <initializer_list>

#include <uapi/varno/stat.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/tblk.h>
#include <varno/writeback.h>

#include "ktest_swap_area.h"

namespace {

constexpr unsigned long FILE_PAGES = 8;

void fill(struct page *page, unsigned long index)
{
	auto *words = static_cast<unsigned long *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
		words[i] = (index << 32) ^ i ^ 0x5a5a5a5aUL;
}

bool intact(struct page *page, unsigned long index)
{
	const auto *words = static_cast<const unsigned long *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
		if (words[i] != ((index << 32) ^ i ^ 0x5a5a5a5aUL))
			return false;
	return true;
}

// A tmpfs file of FILE_PAGES pages of a pattern, every page written to
// swap as reclaim would, and left only on the device (the swap cache lets
// each page go once its write is done).
struct SwappedFile {
	struct file *file = nullptr;
	struct inode *inode = nullptr;
	int written = 0;

	SwappedFile()
	{
		file = shmem_kernel_file_setup("ktest_swap", FILE_PAGES * PAGE_SIZE, 0);
		if (IS_ERR(file)) {
			file = nullptr;
			return;
		}
		inode = file_inode(file);
		for (unsigned long index = 0; index < FILE_PAGES; index++) {
			struct page *page = nullptr;
			if (shmem_getpage_gfp(inode, index, &page, SGP_CACHE, GFP_KERNEL, nullptr))
				return;
			fill(page, index);
			set_page_dirty(page);
			// Reclaim's write: the page lock held, the dirty bit taken.
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			wbc.for_reclaim = 1;
			ClearPageDirty(page);
			const int ret = inode->i_mapping->a_ops->writepage(page, &wbc);
			if (ret == 0)
				written++;
			else
				unlock_page(page);
			// Let the swap cache go once the write is done.
			wait_on_page_writeback(page);
			lock_page(page);
			if (PageSwapCache(page) && !PageWriteback(page))
				delete_from_swap_cache(page);
			unlock_page(page);
			put_page(page);
		}
	}
	~SwappedFile()
	{
		if (file)
			fput(file);
	}
};

} // namespace

KTEST(shmem_swap, pages_leave_for_swap_and_come_back_on_lookup)
{
	KtestPrivateFiles files;
	TestSwapArea area;
	KT_ASSERT_EQ(area.result(), 0l);
	const long free_before = get_nr_swap_pages();

	SwappedFile f;
	KT_ASSERT(f.file != nullptr);
	KT_ASSERT_EQ(f.written, static_cast<int>(FILE_PAGES));
	struct shmem_inode_info *info = SHMEM_I(f.inode);
	KT_EXPECT_EQ(info->swapped, FILE_PAGES);
	KT_EXPECT_EQ(f.inode->i_mapping->nrpages, 0ul);
	KT_EXPECT_EQ(get_nr_swap_pages(), free_before - static_cast<long>(FILE_PAGES));
	// Every index holds a swap entry now, and the pages still count.
	void *entry = find_get_entry(f.inode->i_mapping, 3);
	KT_EXPECT(radix_tree_exceptional_entry(entry));
	KT_EXPECT_EQ(f.inode->i_blocks, FILE_PAGES * 8);

	// A read-type lookup brings a page back from the device, intact.
	for (unsigned long index : {3ul, 0ul}) {
		struct page *page = nullptr;
		unsigned int fault = 0;
		KT_ASSERT_EQ(shmem_getpage_gfp(f.inode, index, &page, SGP_READ, GFP_KERNEL, &fault), 0);
		KT_ASSERT(page != nullptr);
		KT_EXPECT(intact(page, index));
		KT_EXPECT(PageDirty(page) && !PageSwapCache(page));
		KT_EXPECT(fault & FR_MAJOR);
		unlock_page(page);
		put_page(page);
	}
	KT_EXPECT_EQ(info->swapped, FILE_PAGES - 2);
	KT_EXPECT_EQ(f.inode->i_mapping->nrpages, 2ul);

	// Truncation frees the remaining slots and every charge.
	shmem_truncate_range(f.inode, 0, -1);
	KT_EXPECT_EQ(info->swapped, 0ul);
	KT_EXPECT_EQ(info->alloced, 0ul);
	KT_EXPECT_EQ(f.inode->i_blocks, 0ul);
	KT_EXPECT_EQ(get_nr_swap_pages(), free_before);
}

KTEST(shmem_swap, try_to_unuse_puts_pages_back_into_the_file)
{
	KtestPrivateFiles files;
	TestSwapArea area;
	KT_ASSERT_EQ(area.result(), 0l);

	SwappedFile f;
	KT_ASSERT(f.file != nullptr);
	KT_ASSERT_EQ(f.written, static_cast<int>(FILE_PAGES));
	KT_EXPECT_EQ(SHMEM_I(f.inode)->swapped, FILE_PAGES);

	// Switching the area off brings every page back into the file.
	KT_ASSERT_EQ(area.swapoff(), 0l);
	KT_EXPECT_EQ(SHMEM_I(f.inode)->swapped, 0ul);
	KT_EXPECT_EQ(f.inode->i_mapping->nrpages, FILE_PAGES);
	for (unsigned long index = 0; index < FILE_PAGES; index++) {
		struct page *page = nullptr;
		KT_ASSERT_EQ(shmem_getpage_gfp(f.inode, index, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
		KT_ASSERT(page != nullptr);
		KT_EXPECT(intact(page, index));
		unlock_page(page);
		put_page(page);
	}
}

KTEST(shmem_swap, hole_punch_over_pages_and_swap_entries)
{
	KtestPrivateFiles files;
	TestSwapArea area;
	KT_ASSERT_EQ(area.result(), 0l);
	const long free_before = get_nr_swap_pages();

	SwappedFile f;
	KT_ASSERT(f.file != nullptr);
	KT_ASSERT_EQ(f.written, static_cast<int>(FILE_PAGES));
	struct shmem_inode_info *info = SHMEM_I(f.inode);
	// Pages 2 and 3 back in memory, the other six on swap.
	for (unsigned long index : {2ul, 3ul}) {
		struct page *page = nullptr;
		KT_ASSERT_EQ(shmem_getpage_gfp(f.inode, index, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
		KT_ASSERT(page != nullptr);
		unlock_page(page);
		put_page(page);
	}
	KT_ASSERT_EQ(info->swapped, FILE_PAGES - 2);

	// Bytes 100 of page 1 to 99 of page 6: pages 2 to 5 go whole (two
	// pages, two swap entries); pages 1 and 6 come back from swap with
	// their covered bytes zeroed; pages 0 and 7 stay on swap.
	shmem_truncate_range(f.inode, PAGE_SIZE + 100, 6 * PAGE_SIZE + 99);
	KT_EXPECT_EQ(info->swapped, 2ul);
	KT_EXPECT_EQ(f.inode->i_mapping->nrpages, 2ul);
	KT_EXPECT_EQ(info->alloced, 4ul);
	KT_EXPECT_EQ(f.inode->i_blocks, 4ul * 8);
	KT_EXPECT_EQ(get_nr_swap_pages(), free_before - 2);
	for (unsigned long index : {0ul, 7ul})
		KT_EXPECT(radix_tree_exceptional_entry(find_get_entry(f.inode->i_mapping, index)));
	for (unsigned long index = 2; index < 6; index++)
		KT_EXPECT(find_get_entry(f.inode->i_mapping, index) == nullptr);

	struct page *page = nullptr;
	KT_ASSERT_EQ(shmem_getpage_gfp(f.inode, 1, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
	KT_ASSERT(page != nullptr);
	const auto *bytes = static_cast<const unsigned char *>(page_address(page));
	const auto *words = static_cast<const unsigned long *>(page_address(page));
	KT_EXPECT_EQ(words[0], (1ul << 32) ^ 0x5a5a5a5aUL);
	KT_EXPECT(bytes[100] == 0 && bytes[PAGE_SIZE - 1] == 0);
	unlock_page(page);
	put_page(page);
	page = nullptr;
	KT_ASSERT_EQ(shmem_getpage_gfp(f.inode, 6, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
	KT_ASSERT(page != nullptr);
	bytes = static_cast<const unsigned char *>(page_address(page));
	words = static_cast<const unsigned long *>(page_address(page));
	KT_EXPECT(bytes[0] == 0 && bytes[99] == 0);
	KT_EXPECT_EQ(words[PAGE_SIZE / sizeof(long) - 1],
		     (6ul << 32) ^ (PAGE_SIZE / sizeof(long) - 1) ^ 0x5a5a5a5aUL);
	unlock_page(page);
	put_page(page);

	// The rest goes with a truncation to nothing, charges and slots too.
	shmem_truncate_range(f.inode, 0, -1);
	KT_EXPECT_EQ(info->swapped, 0ul);
	KT_EXPECT_EQ(info->alloced, 0ul);
	KT_EXPECT_EQ(f.inode->i_blocks, 0ul);
	KT_EXPECT_EQ(get_nr_swap_pages(), free_before);
}

namespace {

struct PunchArg {
	struct inode *inode;
	bool started;
	bool done;
};

int punch_thread(void *data)
{
	auto *arg = static_cast<PunchArg *>(data);
	WRITE_ONCE(arg->started, true);
	shmem_truncate_range(arg->inode, 0, 2 * PAGE_SIZE - 1);
	WRITE_ONCE(arg->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(shmem_swap, hole_punch_frees_a_page_that_left_for_swap_while_it_waited)
{
	KtestPrivateFiles files;
	TestSwapArea area;
	KT_ASSERT_EQ(area.result(), 0l);
	struct file *file = shmem_kernel_file_setup("ktest_punch", 2 * PAGE_SIZE, 0);
	KT_ASSERT(!IS_ERR(file));
	struct inode *inode = file_inode(file);
	struct page *held = nullptr;
	for (unsigned long index : {1ul, 0ul}) {
		struct page *page = nullptr;
		KT_ASSERT_EQ(shmem_getpage_gfp(inode, index, &page, SGP_CACHE, GFP_KERNEL, nullptr), 0);
		fill(page, index);
		set_page_dirty(page);
		if (index == 0) {
			held = page; // stays locked: the punch has to wait for it
			break;
		}
		unlock_page(page);
		put_page(page);
	}

	PunchArg arg{inode, false, false};
	struct task_struct *t = kthread_run(punch_thread, &arg, "ktest-punch");
	if (IS_ERR(t)) {
		unlock_page(held);
		put_page(held);
		fput(file);
		KT_ASSERT(!IS_ERR(t));
	}
	// The page nobody holds goes at once; the punch then sleeps on the
	// lock of the one held here.
	ktest_wait_until([&] {
		return READ_ONCE(arg.done) || (READ_ONCE(arg.started) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE);
	});
	KT_EXPECT(!READ_ONCE(arg.done));
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 1ul);

	// Reclaim's write moves the held page to swap meanwhile; the page
	// lock goes when the write is done.
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.for_reclaim = 1;
	ClearPageDirty(held);
	const int written = inode->i_mapping->a_ops->writepage(held, &wbc);
	if (written)
		unlock_page(held); // kept in memory: let the punch have it
	KT_EXPECT_EQ(written, 0);
	ktest_wait_until([&] { return READ_ONCE(arg.done); });
	kthread_stop(t);
	put_page(held);

	// The punch found the swap entry in the page's place and freed it.
	KT_EXPECT(find_get_entry(inode->i_mapping, 0) == nullptr);
	KT_EXPECT_EQ(SHMEM_I(inode)->swapped, 0ul);
	KT_EXPECT_EQ(SHMEM_I(inode)->alloced, 0ul);
	KT_EXPECT_EQ(inode->i_blocks, 0ul);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);
	fput(file);
}
