// tmpfs page lookup on an internal file: holes read as no page and cost
// nothing, the largest index, reads beyond the size, zero-filled pages
// with their block charge, writeback that keeps pages in memory without a
// swap area, and truncation giving every charge back.
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/writeback.h>

namespace {

constexpr long PAGE = 4096;

} // namespace

KTEST(shmem, page_lookup_modes)
{
	struct file *file = shmem_kernel_file_setup("ktest", 4 * PAGE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	struct inode *inode = file_inode(file);
	struct page *page = reinterpret_cast<struct page *>(1);

	// A hole inside the size: no page, nothing charged.
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, 1, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
	KT_EXPECT(page == nullptr);
	KT_EXPECT_EQ(inode->i_blocks, 0ul);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);

	// Beyond the size only writers and preallocation get pages; beyond
	// the largest file nobody does.
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, 4, &page, SGP_CACHE, GFP_KERNEL, nullptr), -EINVAL);
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, SHMEM_MAX_INDEX + 1, &page, SGP_WRITE, GFP_KERNEL, nullptr), -EFBIG);

	// A cache request fills the hole with a zeroed, up-to-date page.
	KT_ASSERT(shmem_getpage_gfp(inode, 2, &page, SGP_CACHE, GFP_KERNEL, nullptr) == 0);
	KT_ASSERT(page != nullptr);
	KT_EXPECT(PageLocked(page) && PageUptodate(page) && PageSwapBacked(page));
	const unsigned char *bytes = static_cast<const unsigned char *>(page_address(page));
	KT_EXPECT(bytes[0] == 0 && bytes[PAGE - 1] == 0);
	KT_EXPECT_EQ(inode->i_blocks, 8ul);
	KT_EXPECT_EQ(SHMEM_I(inode)->alloced, 1ul);

	// Reclaim asking to write it: no swap area, so it stays dirty and
	// locked, and reclaim is told to keep it active.
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.for_reclaim = 1;
	KT_EXPECT_EQ(inode->i_mapping->a_ops->writepage(page, &wbc), 0x80000);
	KT_EXPECT(PageLocked(page) && PageDirty(page));
	KT_EXPECT(page->mapping == inode->i_mapping);
	unlock_page(page);
	put_page(page);

	// Truncation to nothing gives the page and its charges back.
	shmem_truncate_range(inode, 0, -1);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);
	KT_EXPECT_EQ(SHMEM_I(inode)->alloced, 0ul);
	KT_EXPECT_EQ(inode->i_blocks, 0ul);
	fput(file);
}

KTEST(shmem, new_inodes_refuse_seals)
{
	struct file *file = shmem_file_setup("ktest", 0, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(shmem_get_seals(file), static_cast<int>(F_SEAL_SEAL));
	KT_EXPECT_EQ(shmem_add_seals(file, F_SEAL_WRITE), -EPERM);
	KT_EXPECT_EQ(shmem_fcntl(file, 0, 0), -EINVAL);
	KT_EXPECT_EQ(shmem_fcntl(file, 1033, 1UL << 32), -EINVAL);
	KT_EXPECT(shmem_mapping(file->f_mapping));
	fput(file);
}
