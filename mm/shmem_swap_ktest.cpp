// tmpfs pages and swap, on a swap area of the tests' own (a tblk disk
// with a swap header written straight to it): reclaim's write moves a page
// to a slot and leaves the slot's entry in the file, a lookup reads it
// back from the device, truncation frees the slots, and try_to_unuse puts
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
