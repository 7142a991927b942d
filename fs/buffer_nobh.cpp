// The nobh family of buffered writes: a page's buffers are made for the
// write and taken off again, so that in the usual case no buffers stay
// on the page.
#include <varno/bio.h>
#include <varno/buffer_head.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mpage.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/writeback.h>

#include "buffer_internal.h"

static void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
	apply_state_change(bh, bh_read_done(uptodate));
	unlock_buffer(bh);
}

// Attaches a chain from nobh_write_begin as the page's ring.
static void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
	BUG_ON(!PageLocked(page));
	struct address_space *mapping = page->mapping;
	SpinLockGuard guard(mapping->private_lock);
	struct buffer_head *bh = head;
	for (;;) {
		if (PageDirty(page))
			set_buffer_dirty(bh);
		if (!bh->b_this_page) {
			bh->b_this_page = head;
			break;
		}
		bh = bh->b_this_page;
	}
	attach_page_buffers(page, head);
}

extern "C" {

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     struct page **pagep, void **fsdata, get_block_t get_block)
{
	struct inode *inode = mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocksize = 1U << blkbits;
	pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
	unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	unsigned int to = from + len;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	*fsdata = nullptr;
	if (page_has_buffers(page)) {
		int ret = __block_write_begin(page, pos, len, get_block);
		if (unlikely(ret)) {
			unlock_page(page);
			page_cache_release(page);
			*pagep = nullptr;
		}
		return ret;
	}
	if (PageMappedToDisk(page))
		return 0;
	// A chain, not attached and not a ring, for the blocks' mapping.
	struct buffer_head *head = alloc_page_buffers(page, blocksize);
	if (!head) {
		unlock_page(page);
		page_cache_release(page);
		*pagep = nullptr;
		return -ENOMEM;
	}
	sector_t block_in_file = static_cast<sector_t>(page->index) << (PAGE_SHIFT - blkbits);
	bool is_mapped_to_disk = true;
	int nr_reads = 0, ret = 0;
	unsigned int block_start = 0;
	for (struct buffer_head *bh = head; bh; bh = bh->b_this_page, block_start += blocksize, block_in_file++) {
		unsigned int block_end = block_start + blocksize;
		bh->b_state = 0;
		ret = get_block(inode, block_in_file, bh, block_start < to ? 1 : 0);
		if (ret)
			goto failed;
		if (!buffer_mapped(bh))
			is_mapped_to_disk = false;
		if (buffer_new(bh))
			unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
		if (PageUptodate(page)) {
			set_buffer_uptodate(bh);
			continue;
		}
		if (buffer_new(bh) || !buffer_mapped(bh)) {
			char *kaddr = static_cast<char *>(page_address(page));
			if (block_start < from)
				memset(kaddr + block_start, 0, from - block_start);
			if (block_end > to)
				memset(kaddr + to, 0, block_end - to);
			continue;
		}
		if (buffer_uptodate(bh))
			continue;
		if (block_start < from || block_end > to) {
			lock_buffer(bh);
			bh->b_end_io = end_buffer_read_nobh;
			submit_bh(READ, bh);
			nr_reads++;
		}
	}
	if (nr_reads) {
		for (struct buffer_head *bh = head; bh; bh = bh->b_this_page) {
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				ret = -EIO;
		}
		if (ret)
			goto failed;
	}
	if (is_mapped_to_disk)
		SetPageMappedToDisk(page);
	*fsdata = head; // to nobh_write_end
	return 0;

failed:
	// The blocks may be allocated now: hand the buffers to the page so
	// that its new blocks are zeroed and written, never left stale.
	attach_nobh_buffers(page, head);
	page_zero_new_buffers(page, from, to);
	unlock_page(page);
	page_cache_release(page);
	*pagep = nullptr;
	return ret;
}
EXPORT_SYMBOL(nobh_write_begin);

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		   unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	auto *head = static_cast<struct buffer_head *>(fsdata);
	BUG_ON(fsdata != nullptr && page_has_buffers(page));
	if (unlikely(copied < len) && head)
		attach_nobh_buffers(page, head);
	if (page_has_buffers(page))
		return generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	SetPageUptodate(page);
	set_page_dirty(page);
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		mark_inode_dirty(inode);
	}
	unlock_page(page);
	page_cache_release(page);
	free_buffer_chain(head);
	return static_cast<int>(copied);
}
EXPORT_SYMBOL(nobh_write_end);

int nobh_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		unsigned int offset = static_cast<unsigned int>(i_size & (PAGE_SIZE - 1));
		// Wholly past the end: being truncated.
		if (page->index >= end_index + 1 || !offset) {
			unlock_page(page);
			return 0;
		}
		memset(static_cast<char *>(page_address(page)) + offset, 0, PAGE_SIZE - offset);
	}
	int ret = mpage_writepage(page, get_block, wbc);
	if (ret == -EAGAIN)
		ret = __block_write_full_page(inode, page, get_block, wbc);
	return ret;
}
EXPORT_SYMBOL(nobh_writepage);

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t get_block)
{
	struct inode *inode = mapping->host;
	const struct partial_block part = partial_block_at(inode, from);
	if (!part.length)
		return 0; // block-aligned
	const sector_t iblock = static_cast<sector_t>(from >> inode->i_blkbits);
	struct page *page = grab_cache_page(mapping, part.index);
	if (!page)
		return -ENOMEM;
	LockedPageRef held(page);
	// A page with buffers is truncated through them.
	auto through_buffers = [&] {
		held.reset(nullptr);
		return block_truncate_page(mapping, from, get_block);
	};
	if (page_has_buffers(page))
		return through_buffers();
	{
		struct buffer_head map_bh = {};
		INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
		map_bh.b_size = part.blocksize;
		const int err = get_block(inode, iblock, &map_bh, 0);
		if (err || !buffer_mapped(&map_bh))
			return err; // a hole stays a hole
	}
	if (!PageUptodate(page)) {
		// readpage unlocks the page.
		page = held.release();
		if (const int err = mapping->a_ops->readpage(nullptr, page)) {
			page_cache_release(page);
			return err;
		}
		lock_page(page);
		held.reset(page);
		if (!PageUptodate(page))
			return -EIO;
		if (page_has_buffers(page))
			return through_buffers();
	}
	memset(static_cast<char *>(page_address(page)) + part.offset, 0, part.length);
	set_page_dirty(page);
	return 0;
}
EXPORT_SYMBOL(nobh_truncate_page);

} // extern "C"
