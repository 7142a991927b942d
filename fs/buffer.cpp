// Buffer heads and the buffer cache: the blocks of page-cache pages, each
// mapped to a device block, read and written one by one or a page at a
// time; and the block devices' buffer cache (getblk, bread, brelse).
//
// A page's buffers hang off page->private while PG_private is set; the
// page holds one reference for them. Async completions of one page are
// serialised by async_lock so that the last one ends the page's I/O.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/writeback.h>

namespace {

struct kmem_cache *bh_cachep;
constinit DEFINE_SPINLOCK(async_lock); // async read/write bits across a page's buffers

// Sets, then clears, each bit of the change atomically: other bits of the
// word (the lock among them) change under other processors meanwhile.
void apply_state_change(struct buffer_head *bh, bh_state_change change)
{
	for (unsigned long bits = change.set; bits; bits &= bits - 1)
		set_bit(static_cast<unsigned int>(__builtin_ctzl(bits)), &bh->b_state);
	for (unsigned long bits = change.clear; bits; bits &= bits - 1)
		clear_bit(static_cast<unsigned int>(__builtin_ctzl(bits)), &bh->b_state);
}

int sleep_on_buffer(void *)
{
	io_schedule();
	return 0;
}

void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	get_page(page);
	SetPagePrivate(page);
	page->private_ = reinterpret_cast<unsigned long>(head);
}

void detach_page_buffers(struct page *page)
{
	page->private_ = 0;
	ClearPagePrivate(page);
	put_page(page);
}

// A ring of buffers of `size` bytes covering the page; none on failure.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size)
{
	struct buffer_head *head = nullptr;
	for (long offset = static_cast<long>(PAGE_SIZE) - static_cast<long>(size); offset >= 0;
	     offset -= static_cast<long>(size)) {
		struct buffer_head *bh = alloc_buffer_head(GFP_NOFS);
		if (!bh) {
			while (head) {
				struct buffer_head *next = head->b_this_page;
				free_buffer_head(head);
				head = next;
			}
			return nullptr;
		}
		bh->b_this_page = head;
		bh->b_blocknr = static_cast<sector_t>(-1);
		bh->b_page = page;
		bh->b_size = size;
		bh->b_data = static_cast<char *>(page_address(page)) + offset;
		head = bh;
	}
	return head;
}

void end_bio_bh_io_sync(struct bio *bio, int err)
{
	auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
	bh->b_end_io(bh, !err && bio_flagged(bio, BIO_UPTODATE));
	bio_put(bio);
}

// The last async read of a page ends it: uptodate when every buffer is.
void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->b_page;
	apply_state_change(bh, bh_read_done(uptodate));
	if (!uptodate)
		SetPageError(page);
	bool page_uptodate = true;
	{
		SpinLockIrqSaveGuard guard(async_lock);
		clear_buffer_async_read(bh);
		unlock_buffer(bh);
		struct buffer_head *tmp = bh;
		do {
			if (!buffer_uptodate(tmp))
				page_uptodate = false;
			if (buffer_async_read(tmp))
				return; // another is still in flight
			tmp = tmp->b_this_page;
		} while (tmp != bh);
	}
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->b_page;
	apply_state_change(bh, bh_write_done(uptodate));
	if (!uptodate) {
		SetPageError(page);
		if (page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
	}
	{
		SpinLockIrqSaveGuard guard(async_lock);
		clear_buffer_async_write(bh);
		unlock_buffer(bh);
		for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page)
			if (buffer_async_write(tmp))
				return;
	}
	end_page_writeback(page);
}

struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1UL << inode->i_blkbits, b_state);
	return page_buffers(page);
}

// Whether a buffer may be dropped: nobody holds it and it has nothing to
// write.
bool buffer_busy(struct buffer_head *bh)
{
	return atomic_read(&bh->b_count) || (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

} // namespace

extern "C" {

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	auto *bh = static_cast<struct buffer_head *>(kmem_cache_zalloc(bh_cachep, gfp_flags));
	if (bh)
		INIT_LIST_HEAD(&bh->b_assoc_buffers);
	return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
}
EXPORT_SYMBOL(free_buffer_head);

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	struct buffer_head *head;
	// Buffers are small; a page-cache page with none to spare waits.
	while (!(head = alloc_page_buffers(page, blocksize)))
		io_schedule_timeout(1);
	struct buffer_head *bh = head, *tail = head;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	attach_page_buffers(page, head);
}
EXPORT_SYMBOL(create_empty_buffers);

int try_to_free_buffers(struct page *page)
{
	if (!page_has_buffers(page))
		return 1;
	if (PageWriteback(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_busy(bh))
			return 0;
		bh = bh->b_this_page;
	} while (bh != head);
	detach_page_buffers(page);
	bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		free_buffer_head(bh);
		bh = next;
	} while (bh != head);
	return 1;
}
EXPORT_SYMBOL(try_to_free_buffers);

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	unsigned int stop = length + offset, curr_off = 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		unsigned int next_off = curr_off + static_cast<unsigned int>(bh->b_size);
		if (next_off > stop)
			break;
		// Buffers wholly inside the range lose their data.
		if (offset <= curr_off) {
			lock_buffer(bh);
			apply_state_change(bh, bh_invalidated);
			bh->b_bdev = nullptr;
			unlock_buffer(bh);
		}
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (offset == 0 && length == PAGE_SIZE)
		try_to_free_buffers(page);
}
EXPORT_SYMBOL(block_invalidatepage);

int __set_page_dirty_buffers(struct page *page)
{
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		do {
			set_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// ---- Locking and single-buffer I/O ----

void lock_buffer(struct buffer_head *bh)
{
	might_sleep();
	while (test_set_buffer_locked(bh))
		wait_on_bit(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(lock_buffer);

void unlock_buffer(struct buffer_head *bh)
{
	clear_bit_unlock(BH_Lock, &bh->b_state);
	smp_mb__after_atomic();
	wake_up_bit(&bh->b_state, BH_Lock);
}
EXPORT_SYMBOL(unlock_buffer);

void __wait_on_buffer(struct buffer_head *bh)
{
	wait_on_bit(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__wait_on_buffer);

int submit_bh(int rw, struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	if (test_set_buffer_req(bh) && (rw & WRITE))
		clear_buffer_write_io_error(bh);
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = static_cast<unsigned int>(bh->b_size);
	bio->bi_io_vec[0].bv_offset = static_cast<unsigned int>(bh->b_data - static_cast<char *>(page_address(bh->b_page)));
	bio->bi_vcnt = 1;
	bio->bi_iter.bi_size = static_cast<unsigned int>(bh->b_size);
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	bio_get(bio);
	submit_bio(rw, bio);
	int ret = bio_flagged(bio, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(submit_bh);

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	apply_state_change(bh, bh_read_done(uptodate));
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	apply_state_change(bh, bh_write_done(uptodate));
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		if (test_set_buffer_locked(bh))
			continue;
		if (rw & WRITE) {
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				submit_bh(rw, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_end_io = end_buffer_read_sync;
			get_bh(bh);
			submit_bh(rw, bh);
			continue;
		}
		unlock_buffer(bh);
	}
}
EXPORT_SYMBOL(ll_rw_block);

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	if (buffer_dirty(bh))
		return;
	if (!test_set_buffer_dirty(bh)) {
		struct page *page = bh->b_page;
		if (page->mapping)
			__set_page_dirty_nobuffers(page);
	}
}
EXPORT_SYMBOL(mark_buffer_dirty);

int sync_dirty_buffer(struct buffer_head *bh)
{
	BUG_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	int ret = submit_bh(WRITE_SYNC, bh);
	wait_on_buffer(bh);
	if (!ret && !buffer_uptodate(bh))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(sync_dirty_buffer);

// ---- The buffer cache of block devices ----

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned int size)
{
	struct inode *bd_inode = bdev->bd_inode;
	unsigned int bits = static_cast<unsigned int>(__builtin_ctz(size));
	pgoff_t index = static_cast<pgoff_t>(block >> (PAGE_SHIFT - bits));
	struct page *page = find_get_page(bd_inode->i_mapping, index);
	if (!page)
		return nullptr;
	struct buffer_head *ret = nullptr;
	lock_page(page);
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		do {
			if (bh->b_size == size && buffer_mapped(bh) && bh->b_blocknr == block) {
				get_bh(bh);
				ret = bh;
				break;
			}
			bh = bh->b_this_page;
		} while (bh != head);
	}
	unlock_page(page);
	page_cache_release(page);
	return ret;
}
EXPORT_SYMBOL(__find_get_block);

// Makes sure the page holding `block` has buffers of `size` mapped to the
// device's blocks; -EIO past the device's end.
static int grow_buffers(struct block_device *bdev, sector_t block, unsigned int size)
{
	unsigned int bits = static_cast<unsigned int>(__builtin_ctz(size));
	unsigned int per_page = PAGE_SIZE >> bits;
	pgoff_t index = static_cast<pgoff_t>(block >> (PAGE_SHIFT - bits));
	if ((static_cast<u64>(index) << (PAGE_SHIFT - 9)) >= static_cast<u64>(i_size_read(bdev->bd_inode) >> 9))
		return -EIO;
	struct page *page = find_or_create_page(bdev->bd_inode->i_mapping, index, GFP_NOFS);
	if (!page)
		return -ENOMEM;
	if (page_has_buffers(page) && page_buffers(page)->b_size != size && !try_to_free_buffers(page)) {
		unlock_page(page);
		page_cache_release(page);
		return -EBUSY;
	}
	if (!page_has_buffers(page))
		create_empty_buffers(page, size, 0);
	sector_t first = static_cast<sector_t>(index) << (PAGE_SHIFT - bits);
	sector_t end = static_cast<sector_t>(i_size_read(bdev->bd_inode) >> bits);
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned int i = 0;
	do {
		if (!buffer_mapped(bh) && first + i < end) {
			bh->b_bdev = bdev;
			bh->b_blocknr = first + i;
			set_buffer_mapped(bh);
		}
		i++;
		bh = bh->b_this_page;
	} while (bh != head && i < per_page);
	unlock_page(page);
	page_cache_release(page);
	return 0;
}

struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned int size)
{
	// The size must be the device's soft block size or a multiple of its
	// logical block, a power of two no larger than a page.
	if ((size & (bdev_logical_block_size(bdev) - 1)) || size < 512 || size > PAGE_SIZE ||
	    (size & (size - 1)))
		return nullptr;
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		int err = grow_buffers(bdev, block, size);
		if (err == -EIO || err == -EBUSY)
			return nullptr;
		if (err == -ENOMEM)
			io_schedule_timeout(1);
	}
}
EXPORT_SYMBOL(__getblk);

struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned int size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}
EXPORT_SYMBOL(__bread);

void __brelse(struct buffer_head *buf)
{
	if (atomic_read(&buf->b_count)) {
		put_bh(buf);
		return;
	}
	WARN(1, "VFS: brelse: Trying to free free buffer\n");
}
EXPORT_SYMBOL(__brelse);

// A device block a file system has just allocated may still sit in the
// device's buffer cache, dirty from its earlier life: that copy must not
// be written over the new data.
void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
	struct buffer_head *old = __find_get_block(bdev, block, bdev->bd_block_size);
	if (!old)
		return;
	clear_buffer_dirty(old);
	wait_on_buffer(old);
	clear_buffer_req(old);
	__brelse(old);
}
EXPORT_SYMBOL(unmap_underlying_metadata);

// Starts the write of the device block after a boundary block, if it is
// cached and dirty, so that it goes out with the data before it.
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned int blocksize)
{
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
	if (!bh)
		return;
	if (buffer_dirty(bh))
		ll_rw_block(WRITE, 1, &bh);
	put_bh(bh);
}
EXPORT_SYMBOL(write_boundary_block);

// ---- Page I/O through buffers ----

int block_read_full_page(struct page *page, get_block_t get_block)
{
	struct inode *inode = page->mapping->host;
	struct buffer_head *head = create_page_buffers(page, inode, 0);
	unsigned int blocksize = static_cast<unsigned int>(head->b_size), bbits = inode->i_blkbits;
	sector_t iblock = static_cast<sector_t>(page->index) << (PAGE_SHIFT - bbits);
	sector_t lblock = static_cast<sector_t>((i_size_read(inode) + blocksize - 1) >> bbits);
	struct buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0;
	bool fully_mapped = true;
	struct buffer_head *bh = head;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = false;
			if (iblock < lblock) {
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			if (!buffer_mapped(bh)) {
				// A hole or past the end: zeroes.
				memset(bh->b_data, 0, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (iblock++, (bh = bh->b_this_page) != head);
	(void)fully_mapped;

	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	for (int i = 0; i < nr; i++) {
		lock_buffer(arr[i]);
		arr[i]->b_end_io = end_buffer_async_read;
		set_buffer_async_read(arr[i]);
	}
	for (int i = 0; i < nr; i++) {
		if (buffer_uptodate(arr[i]))
			end_buffer_async_read(arr[i], 1);
		else
			submit_bh(READ, arr[i]);
	}
	return 0;
}
EXPORT_SYMBOL(block_read_full_page);

int block_write_full_page(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
	// A page wholly past the end has nothing to write.
	if (page->index > end_index || (page->index == end_index && !(i_size & (PAGE_SIZE - 1)))) {
		block_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return 0;
	}
	struct buffer_head *head = create_page_buffers(page, inode, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	unsigned int bbits = inode->i_blkbits;
	sector_t block = static_cast<sector_t>(page->index) << (PAGE_SHIFT - bbits);
	sector_t last_block = static_cast<sector_t>((i_size - 1) >> bbits);
	struct buffer_head *bh = head;
	int err = 0;
	do {
		if (block > last_block) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if (!buffer_mapped(bh) && buffer_dirty(bh)) {
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	bh = head;
	do {
		if (!buffer_mapped(bh))
			continue;
		lock_buffer(bh);
		if (test_clear_buffer_dirty(bh)) {
			bh->b_end_io = end_buffer_async_write;
			set_buffer_async_write(bh);
		} else {
			unlock_buffer(bh);
		}
	} while ((bh = bh->b_this_page) != head);

	BUG_ON(PageWriteback(page));
	test_set_page_writeback(page);
	int nr_underway = 0;
	bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			submit_bh(wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	if (!nr_underway)
		end_page_writeback(page);
	if (err) {
		SetPageError(page);
		mapping_set_error(page->mapping, err);
	}
	return err;
}
EXPORT_SYMBOL(block_write_full_page);

int __block_write_begin(struct page *page, loff_t pos, unsigned int len, get_block_t get_block)
{
	unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	unsigned int to = from + len;
	struct inode *inode = page->mapping->host;
	BUG_ON(!PageLocked(page));
	struct buffer_head *head = create_page_buffers(page, inode, 0);
	unsigned int blocksize = static_cast<unsigned int>(head->b_size), bbits = inode->i_blkbits;
	sector_t block = static_cast<sector_t>(page->index) << (PAGE_SHIFT - bbits);
	struct buffer_head *wait[PAGE_SIZE / 512];
	int nr_wait = 0, err = 0;
	unsigned int block_start = 0;
	struct buffer_head *bh = head;
	do {
		unsigned int block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (PageUptodate(page) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			goto next;
		}
		clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				// A new block: what the write does not cover is zero.
				if (PageUptodate(page)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					goto next;
				}
				if (block_end > to)
					memset(bh->b_data + (to - block_start), 0, block_end - to);
				if (block_start < from)
					memset(bh->b_data, 0, from - block_start);
				goto next;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			goto next;
		}
		// A partly written block needs its old contents.
		if (!buffer_uptodate(bh) && (block_start < from || block_end > to)) {
			ll_rw_block(READ, 1, &bh);
			wait[nr_wait++] = bh;
		}
	next:
		block++;
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	for (int i = 0; i < nr_wait; i++) {
		wait_on_buffer(wait[i]);
		if (!buffer_uptodate(wait[i]))
			err = -EIO;
	}
	return err;
}
EXPORT_SYMBOL(__block_write_begin);

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		      struct page **pagep, get_block_t get_block)
{
	pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	int status = __block_write_begin(page, pos, len, get_block);
	if (unlikely(status)) {
		unlock_page(page);
		page_cache_release(page);
		page = nullptr;
	}
	*pagep = page;
	return status;
}
EXPORT_SYMBOL(block_write_begin);

int block_write_end(struct file *, struct address_space *, loff_t pos, unsigned int len, unsigned int copied,
		    struct page *page, void *)
{
	unsigned int start = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	if (unlikely(copied < len) && !PageUptodate(page))
		copied = 0; // the read-in parts may be stale; redo the whole write
	unsigned int from = start, to = start + copied;
	bool partial = false;
	unsigned int block_start = 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		unsigned int block_end = block_start + static_cast<unsigned int>(bh->b_size);
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	if (!partial)
		SetPageUptodate(page);
	unlock_page(page);
	page_cache_release(page);
	return static_cast<int>(copied);
}
EXPORT_SYMBOL(block_write_end);

} // extern "C"

void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
}
