// Direct I/O: the user's pages are pinned and put straight into bios,
// bypassing the page cache. File blocks are mapped through the file
// system's block-mapping callback; holes read as zeroes and end direct
// writes (the caller writes the rest through the cache); partial blocks of
// freshly allocated blocks are zeroed. Requests are synchronous: this
// system has no asynchronous I/O contexts, so the submitter always waits
// for its bios and completes the request itself.
#include <varno/direct-io.h>

#include <varno/aio.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/workqueue.h>

#include "direct-io-rules.h"

namespace {

constexpr unsigned int DIO_PAGES = 64; // user pages pinned per batch

// One request. Only the fields before `pages` are cleared at allocation.
struct dio {
	int flags;
	int rw;
	struct inode *inode;
	loff_t i_size;
	dio_iodone_t end_io;
	void *private_;
	spinlock_t bio_lock; // refcount, bio_list, waiter
	int page_errors;
	int is_async;
	bool defer_completion;
	int io_error;
	unsigned long refcount; // the submitter plus the bios in flight
	struct bio *bio_list;	// completed bios, linked through bi_private
	struct task_struct *waiter;
	struct kiocb *iocb;
	ssize_t result;
	struct page *pages[DIO_PAGES];
};

// The submission state; lives only during the call.
struct dio_submit {
	struct bio *bio;
	unsigned int blkbits;
	unsigned int blkfactor;
	unsigned int start_zero_done;
	int pages_in_io;
	sector_t block_in_file;
	unsigned int blocks_available;
	int reap_counter;
	sector_t final_block_in_request;
	int boundary;
	get_block_t get_block;
	dio_submit_t submit_io;
	loff_t logical_offset_in_bio;
	sector_t final_block_in_bio;
	sector_t next_block_for_io;
	struct page *cur_page;
	unsigned int cur_page_offset;
	unsigned int cur_page_len;
	sector_t cur_page_block;
	loff_t cur_page_fs_offset;
	struct iov_iter *iter;
	unsigned int head;
	unsigned int tail;
	size_t from;
	size_t to;
};

struct kmem_cache *dio_cache;

bool page_compound(struct page *page) { return PageHead(page) || PageTail(page); }

unsigned int dio_pages_present(const struct dio_submit *sdio) { return sdio->tail - sdio->head; }

// Pins the next batch of user pages. A fault while a write still has
// mapped blocks to fill is remembered and the zero page stands in, so that
// blocks already allocated get zeroes rather than stale data.
int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
	ssize_t ret = iov_iter_get_pages(sdio->iter, dio->pages, ~0UL >> 1, DIO_PAGES, &sdio->from);
	if (ret == 0)
		ret = -EFAULT; // the buffer ran out before the blocks did
	if (ret < 0 && sdio->blocks_available && (dio->rw & WRITE)) {
		if (dio->page_errors == 0)
			dio->page_errors = static_cast<int>(ret);
		struct page *page = zero_page();
		page_cache_get(page);
		dio->pages[0] = page;
		sdio->head = 0;
		sdio->tail = 1;
		sdio->from = 0;
		sdio->to = PAGE_SIZE;
		return 0;
	}
	if (ret < 0)
		return static_cast<int>(ret);
	iov_iter_advance(sdio->iter, static_cast<size_t>(ret));
	const auto span = dio_rules::batch_of(sdio->from, static_cast<unsigned long>(ret), PAGE_SIZE);
	sdio->head = 0;
	sdio->tail = span.pages;
	sdio->to = span.to;
	return 0;
}

// The next user page, referenced; an error pointer when pinning failed.
struct page *dio_get_page(struct dio *dio, struct dio_submit *sdio, int *err)
{
	if (dio_pages_present(sdio) == 0) {
		*err = dio_refill_pages(dio, sdio);
		if (*err)
			return nullptr;
		BUG_ON(dio_pages_present(sdio) == 0);
	}
	return dio->pages[sdio->head++];
}

// Releases the pinned pages not used.
void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
	while (sdio->head < sdio->tail)
		page_cache_release(dio->pages[sdio->head++]);
}

// The common step of a finished bio: its status, and its pages released
// (read pages marked dirty first, since the device wrote into them).
int dio_bio_complete(struct dio *dio, struct bio *bio)
{
	const bool uptodate = bio_flagged(bio, BIO_UPTODATE);
	if (!uptodate)
		dio->io_error = -EIO;
	struct bio_vec *bvec;
	unsigned int i;
	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;
		if (dio->rw == READ && !page_compound(page))
			set_page_dirty_lock(page);
		page_cache_release(page);
	}
	bio_put(bio);
	return uptodate ? 0 : -EIO;
}

// A synchronous request's bio ended: queue it for the submitter.
void dio_bio_end_io(struct bio *bio, int)
{
	auto *dio = static_cast<struct dio *>(bio->bi_private);
	SpinLockIrqSaveGuard guard(dio->bio_lock);
	bio->bi_private = dio->bio_list;
	dio->bio_list = bio;
	if (--dio->refcount == 1 && dio->waiter)
		wake_up_process(dio->waiter);
}

// A finished bio taken from the list, waiting for one when bios are in
// flight; nullptr when none is left.
struct bio *dio_await_one(struct dio *dio)
{
	SpinLockIrqSaveGuard guard(dio->bio_lock);
	while (dio->refcount > 1 && dio->bio_list == nullptr) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		dio->waiter = current;
		guard.call_unlocked([] { io_schedule(); });
		dio->waiter = nullptr;
	}
	struct bio *bio = dio->bio_list;
	if (bio)
		dio->bio_list = static_cast<struct bio *>(bio->bi_private);
	return bio;
}

void dio_await_completion(struct dio *dio)
{
	while (struct bio *bio = dio_await_one(dio))
		dio_bio_complete(dio, bio);
}

// Every 64th new bio completes the finished ones, so that pinned pages do
// not pile up.
int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
	int ret = 0;
	if (sdio->reap_counter++ >= 64) {
		for (;;) {
			struct bio *bio;
			{
				SpinLockIrqSaveGuard guard(dio->bio_lock);
				bio = dio->bio_list;
				if (!bio)
					break;
				dio->bio_list = static_cast<struct bio *>(bio->bi_private);
			}
			int err = dio_bio_complete(dio, bio);
			if (ret == 0)
				ret = err;
		}
		sdio->reap_counter = 0;
	}
	return ret;
}

void dio_bio_alloc(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev, sector_t first_sector,
		   int nr_vecs)
{
	struct bio *bio = bio_alloc_bioset(GFP_KERNEL, nr_vecs, fs_bio_set);
	BUG_ON(!bio);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = first_sector;
	bio->bi_end_io = dio_bio_end_io;
	(void)dio;
	sdio->bio = bio;
	sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
	struct bio *bio = sdio->bio;
	bio->bi_private = dio;
	{
		SpinLockIrqSaveGuard guard(dio->bio_lock);
		dio->refcount++;
	}
	if (sdio->submit_io)
		sdio->submit_io(dio->rw, bio, dio->inode, sdio->logical_offset_in_bio);
	else
		submit_bio(dio->rw, bio);
	sdio->bio = nullptr;
	sdio->boundary = 0;
	sdio->logical_offset_in_bio = 0;
}

int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_sector, struct buffer_head *map_bh)
{
	int ret = dio_bio_reap(dio, sdio);
	if (ret)
		return ret;
	const sector_t sector = start_sector << (sdio->blkbits - 9);
	int nr_pages = sdio->pages_in_io;
	const int max_vecs = bio_get_nr_vecs(map_bh->b_bdev);
	if (nr_pages > max_vecs)
		nr_pages = max_vecs;
	BUG_ON(nr_pages <= 0);
	dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
	sdio->boundary = 0;
	return 0;
}

// Adds the pending chunk to the bio: 0, or 1 when the bio is full.
int dio_bio_add_page(struct dio_submit *sdio)
{
	int ret = bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
	if (ret == static_cast<int>(sdio->cur_page_len)) {
		if ((sdio->cur_page_len + sdio->cur_page_offset) == PAGE_SIZE)
			sdio->pages_in_io--;
		page_cache_get(sdio->cur_page);
		sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
		return 0;
	}
	return 1;
}

// Puts the pending chunk into a bio, submitting the current bio first when
// the chunk does not continue it on disk and in the file.
int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	if (sdio->bio) {
		const loff_t cur_offset = sdio->cur_page_fs_offset;
		const loff_t bio_next_offset =
			sdio->logical_offset_in_bio + static_cast<loff_t>(sdio->bio->bi_iter.bi_size);
		if (sdio->final_block_in_bio != sdio->cur_page_block || cur_offset != bio_next_offset)
			dio_bio_submit(dio, sdio);
	}
	if (!sdio->bio) {
		int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			return ret;
	}
	if (dio_bio_add_page(sdio) != 0) {
		dio_bio_submit(dio, sdio);
		int ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
		if (ret)
			return ret;
		BUG_ON(dio_bio_add_page(sdio) != 0);
	}
	return 0;
}

// A section of a page for the disk unit `blocknr`: joined to the pending
// chunk when it continues it, else it becomes the pending chunk.
int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page, unsigned int offset,
			unsigned int len, sector_t blocknr, struct buffer_head *map_bh)
{
	int ret = 0;
	if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
	    sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
		sdio->cur_page_len += len;
		goto out;
	}
	if (sdio->cur_page) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		page_cache_release(sdio->cur_page);
		sdio->cur_page = nullptr;
		if (ret)
			return ret;
	}
	page_cache_get(page);
	sdio->cur_page = page;
	sdio->cur_page_offset = offset;
	sdio->cur_page_len = len;
	sdio->cur_page_block = blocknr;
	sdio->cur_page_fs_offset = static_cast<loff_t>(sdio->block_in_file) << sdio->blkbits;
out:
	if (sdio->boundary) {
		ret = dio_send_cur_page(dio, sdio, map_bh);
		if (sdio->bio)
			dio_bio_submit(dio, sdio);
		page_cache_release(sdio->cur_page);
		sdio->cur_page = nullptr;
	}
	return ret;
}

// Writes zeroes over the part of a freshly allocated file-system block
// that the request does not cover: before its start, or (`end`) after its
// end.
void dio_zero_block(struct dio *dio, struct dio_submit *sdio, bool end, struct buffer_head *map_bh)
{
	sdio->start_zero_done = 1;
	if (!sdio->blkfactor || !buffer_new(map_bh))
		return;
	const unsigned int per_fs_block = 1U << sdio->blkfactor;
	unsigned int chunk_blocks = static_cast<unsigned int>(sdio->block_in_file) & (per_fs_block - 1);
	if (!chunk_blocks)
		return;
	if (end)
		chunk_blocks = per_fs_block - chunk_blocks;
	const unsigned int chunk_bytes = chunk_blocks << sdio->blkbits;
	if (submit_page_section(dio, sdio, zero_page(), 0, chunk_bytes, sdio->next_block_for_io, map_bh))
		return;
	sdio->next_block_for_io += chunk_blocks;
}

// Maps the next extent of the file through the file system.
int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	int ret = dio->page_errors;
	if (ret)
		return ret;
	const sector_t fs_startblk = sdio->block_in_file >> sdio->blkfactor;
	const sector_t fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
	const unsigned long fs_count = static_cast<unsigned long>(fs_endblk - fs_startblk + 1);
	map_bh->b_state = 0;
	map_bh->b_size = fs_count << dio->inode->i_blkbits;
	int create = dio->rw & WRITE;
	if ((dio->flags & DIO_SKIP_HOLES) &&
	    sdio->block_in_file < static_cast<sector_t>(i_size_read(dio->inode) >> sdio->blkbits))
		create = 0;
	ret = sdio->get_block(dio->inode, fs_startblk, map_bh, create);
	dio->private_ = map_bh->b_private;
	if (ret == 0 && test_bit(BH_Defer_Completion, &map_bh->b_state))
		dio->defer_completion = true;
	return ret;
}

// The main loop: walks the user pages and the file's blocks side by side
// and submits the sections.
int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
	const unsigned int blkbits = sdio->blkbits;
	int ret = 0;
	while (sdio->block_in_file < sdio->final_block_in_request) {
		struct page *page = dio_get_page(dio, sdio, &ret);
		if (!page)
			return ret;
		// dio_get_page moved head past this page: the first page of a
		// batch starts at `from`, the last ends at `to`.
		size_t from = sdio->head == 1 ? sdio->from : 0;
		const size_t to = sdio->head == sdio->tail ? sdio->to : PAGE_SIZE;
		while (from < to) {
			if (sdio->blocks_available == 0) {
				ret = get_more_blocks(dio, sdio, map_bh);
				if (ret) {
					page_cache_release(page);
					return ret;
				}
				if (!buffer_mapped(map_bh))
					goto do_holes;
				sdio->blocks_available = static_cast<unsigned int>(map_bh->b_size >> blkbits);
				sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
				if (buffer_new(map_bh)) {
					const unsigned long fs_blocks = map_bh->b_size >> dio->inode->i_blkbits;
					for (unsigned long i = 0; i < fs_blocks; i++)
						unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
				}
				if (!sdio->blkfactor)
					goto do_holes;
				{
					const unsigned int remainder = static_cast<unsigned int>(sdio->block_in_file) &
								       ((1U << sdio->blkfactor) - 1);
					if (!buffer_new(map_bh))
						sdio->next_block_for_io += remainder;
					sdio->blocks_available -= remainder;
				}
			}
		do_holes:
			if (!buffer_mapped(map_bh)) {
				// A hole: writes go on through the cache; reads see
				// zeroes up to the end of the file.
				if (dio->rw & WRITE) {
					page_cache_release(page);
					return -ENOTBLK;
				}
				const loff_t unit = 1LL << blkbits;
				const loff_t i_size_aligned = (i_size_read(dio->inode) + unit - 1) & ~(unit - 1);
				if (sdio->block_in_file >= static_cast<sector_t>(i_size_aligned >> blkbits)) {
					page_cache_release(page);
					return 0; // end of file
				}
				memset(static_cast<char *>(page_address(page)) + from, 0, 1U << blkbits);
				sdio->block_in_file++;
				from += 1U << blkbits;
				dio->result += 1L << blkbits;
				continue;
			}
			if (sdio->blkfactor && !sdio->start_zero_done)
				dio_zero_block(dio, sdio, false, map_bh);

			{
				unsigned int this_chunk_blocks = sdio->blocks_available;
				const unsigned int u = static_cast<unsigned int>((to - from) >> blkbits);
				if (this_chunk_blocks > u)
					this_chunk_blocks = u;
				const sector_t left = sdio->final_block_in_request - sdio->block_in_file;
				if (this_chunk_blocks > left)
					this_chunk_blocks = static_cast<unsigned int>(left);
				BUG_ON(this_chunk_blocks == 0);
				const unsigned int this_chunk_bytes = this_chunk_blocks << blkbits;
				if (this_chunk_blocks == sdio->blocks_available)
					sdio->boundary = buffer_boundary(map_bh);
				ret = submit_page_section(dio, sdio, page, static_cast<unsigned int>(from),
							  this_chunk_bytes, sdio->next_block_for_io, map_bh);
				if (ret) {
					page_cache_release(page);
					return ret;
				}
				sdio->next_block_for_io += this_chunk_blocks;
				sdio->block_in_file += this_chunk_blocks;
				from += this_chunk_bytes;
				dio->result += this_chunk_bytes;
				sdio->blocks_available -= this_chunk_blocks;
				BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
				if (sdio->block_in_file == sdio->final_block_in_request)
					break;
			}
		}
		page_cache_release(page);
	}
	return ret;
}

// The end of a request: the bytes moved, the outcome, the file system's
// callback, and the record freed.
ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret)
{
	if (ret == -EIOCBQUEUED)
		ret = 0;
	const ssize_t transferred = static_cast<ssize_t>(
		dio_rules::transferred(dio->result, offset, dio->i_size, !(dio->rw & WRITE)));
	if (ret == 0)
		ret = dio->page_errors;
	if (ret == 0)
		ret = dio->io_error;
	if (ret == 0)
		ret = transferred;
	if (dio->end_io && dio->result)
		dio->end_io(dio->iocb, offset, transferred, dio->private_);
	inode_dio_done(dio->inode);
	kmem_cache_free(dio_cache, dio);
	return ret;
}

// The record's reference count and its waiter, under bio_lock.
bool drop_submitter_ref(struct dio *dio)
{
	SpinLockIrqSaveGuard guard(dio->bio_lock);
	return --dio->refcount == 0;
}

} // namespace

extern "C" {

ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, loff_t offset, get_block_t get_block, dio_iodone_t end_io,
			     dio_submit_t submit_io, int flags)
{
	if (rw & WRITE)
		rw = WRITE_SYNC;

	const unsigned int i_blkbits = inode->i_blkbits;
	const unsigned long align = static_cast<unsigned long>(offset) | iov_iter_alignment(iter);
	const int unit_bits = dio_rules::io_unit_bits(align, i_blkbits, bdev != nullptr,
						      bdev ? bdev_logical_block_size(bdev) : 0);
	if (unit_bits < 0)
		return unit_bits;
	const unsigned int blkbits = static_cast<unsigned int>(unit_bits);

	const size_t count = iov_iter_count(iter);
	if (rw == READ && !count)
		return 0;

	auto *dio = static_cast<struct dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
	if (!dio)
		return -ENOMEM;
	memset(dio, 0, offsetof(struct dio, pages));
	dio->flags = flags;
	spin_lock_init(&dio->bio_lock);

	MutexGuard read_guard(DeferLock{});
	if ((flags & DIO_LOCKING) && rw == READ) {
		read_guard.lock(inode->i_mutex);
		int ret = filemap_write_and_wait_range(inode->i_mapping, offset,
						       offset + static_cast<loff_t>(count) - 1);
		if (ret) {
			read_guard.unlock();
			kmem_cache_free(dio_cache, dio);
			return ret;
		}
	}

	// No asynchronous I/O context exists here: every request is waited for.
	dio->is_async = 0;
	inode_dio_begin(inode);

	struct dio_submit sdio = {};
	struct buffer_head map_bh = {};
	dio->inode = inode;
	dio->rw = rw;
	dio->i_size = i_size_read(inode);
	dio->end_io = end_io;
	dio->iocb = iocb;
	dio->refcount = 1;

	sdio.blkbits = blkbits;
	sdio.blkfactor = i_blkbits - blkbits;
	sdio.block_in_file = static_cast<sector_t>(offset) >> blkbits;
	sdio.get_block = get_block;
	sdio.submit_io = submit_io;
	sdio.final_block_in_bio = ~static_cast<sector_t>(0);
	sdio.next_block_for_io = ~static_cast<sector_t>(0);
	sdio.iter = iter;
	sdio.final_block_in_request = static_cast<sector_t>(offset + static_cast<loff_t>(count)) >> blkbits;
	sdio.pages_in_io = (sdio.blkfactor ? 2 : 0) + iov_iter_npages(iter, INT_MAX);

	struct blk_plug plug;
	blk_start_plug(&plug);

	ssize_t retval = do_direct_IO(dio, &sdio, &map_bh);
	if (retval)
		dio_cleanup(dio, &sdio);
	if (retval == -ENOTBLK)
		retval = 0; // the caller writes the rest through the cache

	// The tail of a freshly allocated block past the request's end.
	dio_zero_block(dio, &sdio, true, &map_bh);

	if (sdio.cur_page) {
		ssize_t ret2 = dio_send_cur_page(dio, &sdio, &map_bh);
		if (retval == 0)
			retval = ret2;
		page_cache_release(sdio.cur_page);
		sdio.cur_page = nullptr;
	}
	if (sdio.bio)
		dio_bio_submit(dio, &sdio);

	blk_finish_plug(&plug);
	dio_cleanup(dio, &sdio);
	if ((flags & DIO_LOCKING) && rw == READ)
		read_guard.unlock();

	dio_await_completion(dio);

	if (drop_submitter_ref(dio))
		return dio_complete(dio, offset, retval);
	BUG(); // every bio was waited for
	return retval;
}
EXPORT_SYMBOL(__blockdev_direct_IO);

// For file systems that submit the engine's bios themselves.
void dio_end_io(struct bio *bio, int error)
{
	dio_bio_end_io(bio, error);
}
EXPORT_SYMBOL_GPL(dio_end_io);

int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
	if (!wq)
		return -ENOMEM;
	struct workqueue_struct *old = nullptr;
	if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		destroy_workqueue(wq);
	return 0;
}
EXPORT_SYMBOL_GPL(sb_init_dio_done_wq);

} // extern "C"

static int __init dio_init(void)
{
	dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(dio_init);
