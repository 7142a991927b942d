// Buffer heads and the buffer cache: the blocks of page-cache pages, each
// mapped to a device block, read and written one by one or a page at a
// time; and the block devices' buffer cache (getblk, bread, brelse).
//
// A page's buffers hang off page->private while PG_private is set; the
// page holds one reference for them. Async completions of one page are
// serialised by async_lock so that the last one ends the page's I/O.
#include <trace/events/block.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/bug.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/dump_stack.h>
#include <varno/irqflags.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/genhd.h>
#include <varno/memory.h>
#include <varno/mpage.h>
#include <varno/mmzone.h>
#include <varno/blk_types.h>
#include <varno/smp.h>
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
#include <varno/swap.h>
#include <varno/wait.h>
#include <varno/writeback.h>

#include "buffer_internal.h"

namespace {

struct kmem_cache *bh_cachep;

// The limit on buffer heads: past it, reclaim strips buffers from the
// pages it scans.
unsigned long max_buffer_heads;

// Per processor: the last few buffers looked up, most recent first, each
// holding a reference; and the buffer heads allocated minus freed here.
constexpr int BH_LRU_SIZE = 8;
struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};
DEFINE_PER_CPU(struct bh_lru, bh_lrus);

struct bh_accounting {
	int nr;
	int ratelimit;
};
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

// Every 4096 allocations or frees on a processor, the total is summed
// again against the limit.
// Called with preemption off.
void recalc_bh_state()
{
	struct bh_accounting *acct = this_cpu_ptr(&bh_accounting);
	if (acct->ratelimit++ < 4096)
		return;
	acct->ratelimit = 0;
	long tot = 0;
	int i;
	for_each_online_cpu(i) tot += per_cpu(bh_accounting, i).nr;
	buffer_heads_over_limit = tot > static_cast<long>(max_buffer_heads);
}

bool bh_matches(const struct buffer_head *bh, struct block_device *bdev, sector_t block, unsigned int size)
{
	return bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size;
}

// Puts bh first in this processor's cache; the one pushed out (if any)
// loses its reference once interrupts are on again.
void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee = nullptr;
	{
		IrqSaveGuard irq;
		struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
		if (lru->bhs[0] == bh)
			return;
		struct buffer_head *bhs[BH_LRU_SIZE] = {};
		int out = 0;
		get_bh(bh);
		bhs[out++] = bh;
		for (int in = 0; in < BH_LRU_SIZE; in++) {
			struct buffer_head *bh2 = lru->bhs[in];
			if (bh2 == bh) {
				put_bh(bh2); // it keeps the one new reference
			} else if (bh2) {
				if (out >= BH_LRU_SIZE) {
					BUG_ON(evictee);
					evictee = bh2;
				} else {
					bhs[out++] = bh2;
				}
			}
		}
		memcpy(lru->bhs, bhs, sizeof(bhs));
	}
	if (evictee)
		__brelse(evictee);
}

// A hit moves to the front and gains a reference for the caller.
struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned int size)
{
	IrqSaveGuard irq;
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = lru->bhs[i];
		if (!bh_matches(bh, bdev, block, size))
			continue;
		for (; i > 0; i--)
			lru->bhs[i] = lru->bhs[i - 1];
		lru->bhs[0] = bh;
		get_bh(bh);
		return bh;
	}
	return nullptr;
}

void invalidate_bh_lru(void *)
{
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(lru->bhs[i]);
		lru->bhs[i] = nullptr;
	}
}

bool has_bh_in_lru(int cpu, void *)
{
	struct bh_lru *lru = per_cpu_ptr(&bh_lrus, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++)
		if (lru->bhs[i])
			return true;
	return false;
}

// A dead processor's cache and count pass to this one.
int buffer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action != CPU_EV_DEAD && action != (CPU_EV_DEAD | CPU_EV_FROZEN))
		return NOTIFY_OK;
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	struct bh_lru *lru = per_cpu_ptr(&bh_lrus, cpu);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(lru->bhs[i]);
		lru->bhs[i] = nullptr;
	}
	{
		PreemptDisableGuard guard;
		this_cpu_ptr(&bh_accounting)->nr += per_cpu(bh_accounting, cpu).nr;
		per_cpu(bh_accounting, cpu).nr = 0;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block buffer_cpu_nb = {.notifier_call = buffer_cpu_notify};
constinit DEFINE_SPINLOCK(async_lock); // async read/write bits across a page's buffers

int sleep_on_buffer(void *)
{
	io_schedule();
	return 0;
}

void detach_page_buffers(struct page *page)
{
	page->private_ = 0;
	ClearPagePrivate(page);
	put_page(page);
}

// Error messages share one rate limit; a quiet buffer has none.
bool quiet_error(struct buffer_head *bh)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	return buffer_quiet(bh) || !___ratelimit(&rs, "quiet_error");
}

void buffer_io_error(struct buffer_head *bh)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, b),
	       static_cast<unsigned long long>(bh->b_blocknr));
}

void lost_page_write(struct buffer_head *bh)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, b));
}

void end_bio_bh_io_sync(struct bio *bio, int err)
{
	auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
	if (err == -EOPNOTSUPP)
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
	if (unlikely(bio_flagged(bio, BIO_QUIET)))
		set_bit(BH_Quiet, &bh->b_state);
	bh->b_end_io(bh, !err && bio_flagged(bio, BIO_UPTODATE));
	bio_put(bio);
}

// The last async read of a page ends it: uptodate when every buffer is.
void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->b_page;
	BUG_ON(!buffer_async_read(bh));
	apply_state_change(bh, bh_read_done(uptodate));
	if (!uptodate) {
		if (!quiet_error(bh))
			buffer_io_error(bh);
		SetPageError(page);
	}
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
	BUG_ON(!buffer_async_write(bh));
	if (!uptodate && !quiet_error(bh)) {
		buffer_io_error(bh);
		lost_page_write(bh);
	}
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

// A buffer that runs past the end of the device (the last, partial block
// of a device whose size is no multiple of the block) is cut to the whole
// sectors left; a read zeroes the part cut off. One that starts past the
// end goes unchanged and fails in the driver.
void guard_bh_eod(int rw, struct bio *bio, struct buffer_head *bh)
{
	sector_t maxsector = static_cast<sector_t>(i_size_read(bio->bi_bdev->bd_inode) >> 9);
	if (!maxsector || maxsector <= bio->bi_iter.bi_sector)
		return;
	maxsector -= bio->bi_iter.bi_sector;
	unsigned int bytes = bio->bi_iter.bi_size;
	if (likely((bytes >> 9) <= maxsector))
		return;
	unsigned int truncated_bytes = bytes - static_cast<unsigned int>(maxsector << 9);
	bio->bi_iter.bi_size -= truncated_bytes;
	bio->bi_io_vec[0].bv_len -= truncated_bytes;
	if (!(rw & WRITE))
		memset(bh->b_data + bh->b_size - truncated_bytes, 0, truncated_bytes);
}

// Takes a buffer off its inode's list of associated buffers (under the
// owning mapping's private_lock); a write error it carried reaches that
// mapping.
void __remove_assoc_queue(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON(!bh->b_assoc_map);
	if (buffer_write_io_error(bh))
		set_bit(AS_EIO, &bh->b_assoc_map->flags);
	bh->b_assoc_map = nullptr;
}

// Buffers or a page could not be had: get writeback going, let others
// run, then reclaim a little on every node that has low memory.
void free_more_memory()
{
	wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
	yield();
	int nid;
	for_each_online_node(nid) {
		struct zonelist *zonelist = &NODE_DATA(nid)->node_zonelists[0];
		struct zone *zone;
		first_zones_zonelist(zonelist, gfp_zone(GFP_NOFS), nullptr, &zone);
		if (zone)
			try_to_free_pages(zonelist, 0, GFP_NOFS, nullptr);
	}
}

// Whether a buffer may be dropped: nobody holds it and it has nothing to
// write.
bool buffer_busy(struct buffer_head *bh)
{
	return atomic_read(&bh->b_count) || (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

} // namespace

void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	get_page(page);
	SetPagePrivate(page);
	page->private_ = reinterpret_cast<unsigned long>(head);
}

void free_buffer_chain(struct buffer_head *head)
{
	while (head) {
		struct buffer_head *bh = head;
		head = head->b_this_page;
		free_buffer_head(bh);
	}
}

// A ring of buffers of `size` bytes covering the page; none on failure.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size)
{
	struct buffer_head *head = nullptr;
	for (long offset = static_cast<long>(PAGE_SIZE) - static_cast<long>(size); offset >= 0;
	     offset -= static_cast<long>(size)) {
		struct buffer_head *bh = alloc_buffer_head(GFP_NOFS);
		if (!bh) {
			free_buffer_chain(head);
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

// Sets, then clears, each bit of the change atomically: other bits of the
// word (the lock among them) change under other processors meanwhile.
void apply_state_change(struct buffer_head *bh, bh_state_change change)
{
	for (unsigned long bits = change.set; bits; bits &= bits - 1)
		set_bit(static_cast<unsigned int>(__builtin_ctzl(bits)), &bh->b_state);
	for (unsigned long bits = change.clear; bits; bits &= bits - 1)
		clear_bit(static_cast<unsigned int>(__builtin_ctzl(bits)), &bh->b_state);
}

extern "C" {

int buffer_heads_over_limit;

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	auto *bh = static_cast<struct buffer_head *>(kmem_cache_zalloc(bh_cachep, gfp_flags));
	if (!bh)
		return nullptr;
	INIT_LIST_HEAD(&bh->b_assoc_buffers);
	PreemptDisableGuard guard;
	this_cpu_ptr(&bh_accounting)->nr++;
	recalc_bh_state();
	return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	PreemptDisableGuard guard;
	this_cpu_ptr(&bh_accounting)->nr--;
	recalc_bh_state();
}
EXPORT_SYMBOL(free_buffer_head);

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	struct buffer_head *head;
	while (!(head = alloc_page_buffers(page, blocksize)))
		free_more_memory();
	struct buffer_head *bh = head, *tail = head;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;
	// The page's state and the ring appear together to lookups and to
	// __set_page_dirty_buffers.
	struct address_space *mapping = page->mapping;
	auto attach = [&] {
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
	};
	if (mapping) {
		SpinLockGuard guard(mapping->private_lock);
		attach();
	} else {
		attach();
	}
}
EXPORT_SYMBOL(create_empty_buffers);

// Detaches the page's ring unless a buffer is held, dirty or locked;
// the ring, or none.
static struct buffer_head *drop_buffers(struct page *page)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_write_io_error(bh) && page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		if (buffer_busy(bh))
			return nullptr;
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (bh->b_assoc_map)
			__remove_assoc_queue(bh);
		bh = next;
	} while (bh != head);
	detach_page_buffers(page);
	return head;
}

int try_to_free_buffers(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return 1;
	if (PageWriteback(page))
		return 0;
	struct address_space *mapping = page->mapping;
	struct buffer_head *head;
	if (!mapping) {
		head = drop_buffers(page);
	} else {
		SpinLockGuard guard(mapping->private_lock);
		head = drop_buffers(page);
		// Buffers written by hand can leave clean buffers on a
		// dirty page. Cancelled under the lock, so that a dirtying
		// that comes after the drop stands.
		if (head)
			cancel_dirty_page(page, PAGE_SIZE);
	}
	if (!head)
		return 0;
	struct buffer_head *bh = head;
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
	BUG_ON(stop > PAGE_SIZE || stop < length);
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
	// The whole page goes: its owner may want a say in freeing the
	// buffers (a file system mounted on a device, say).
	if (offset == 0 && length == PAGE_SIZE)
		try_to_release_page(page, 0);
}
EXPORT_SYMBOL(block_invalidatepage);

int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (!mapping)
		return !test_and_set_bit(PG_dirty, &page->flags);
	bool newly_dirty;
	{
		// The buffers and the page flag change together against
		// try_to_free_buffers, which drops a clean ring and cancels
		// the page's dirty state under this lock: a page flag set
		// outside it could be cancelled with the dirtying lost.
		SpinLockGuard guard(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != head);
		}
		newly_dirty = !test_and_set_bit(PG_dirty, &page->flags);
	}
	if (newly_dirty)
		dirty_page_in_mapping(page, mapping, true);
	return newly_dirty;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// ---- Locking and single-buffer I/O ----

void __lock_buffer(struct buffer_head *bh)
{
	while (test_set_buffer_locked(bh))
		wait_on_bit(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_buffer);

void lock_buffer(struct buffer_head *bh)
{
	might_sleep();
	if (test_set_buffer_locked(bh))
		__lock_buffer(bh);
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

int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));
	// A rewrite clears an old write error.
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
	bio->bi_flags |= bio_flags;
	guard_bh_eod(rw, bio, bh);
	if (buffer_meta(bh))
		rw |= REQ_META;
	if (buffer_prio(bh))
		rw |= REQ_PRIO;
	bio_get(bio);
	submit_bio(rw, bio);
	int ret = bio_flagged(bio, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL_GPL(_submit_bh);

int submit_bh(int rw, struct buffer_head *bh)
{
	return _submit_bh(rw, bh, 0);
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
	if (!uptodate && !quiet_error(bh)) {
		buffer_io_error(bh);
		lost_page_write(bh);
	}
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
	trace_block_dirty_buffer(bh);
	// Already dirty is the common case; the barrier orders the test
	// against the caller's change to the data.
	if (buffer_dirty(bh)) {
		smp_mb();
		if (buffer_dirty(bh))
			return;
	}
	if (!test_set_buffer_dirty(bh)) {
		struct page *page = bh->b_page;
		if (!test_and_set_bit(PG_dirty, &page->flags)) {
			struct address_space *mapping = page_mapping(page);
			if (mapping)
				dirty_page_in_mapping(page, mapping, false);
		}
	}
}
EXPORT_SYMBOL(mark_buffer_dirty);

int __sync_dirty_buffer(struct buffer_head *bh, int rw)
{
	WARN_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	int ret = submit_bh(rw, bh);
	wait_on_buffer(bh);
	if (!ret && !buffer_uptodate(bh))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(__sync_dirty_buffer);

int sync_dirty_buffer(struct buffer_head *bh)
{
	return __sync_dirty_buffer(bh, WRITE_SYNC);
}
EXPORT_SYMBOL(sync_dirty_buffer);

// ---- The buffer cache of block devices ----

// The device cache's copy of the block, from its page.
static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block, unsigned int size)
{
	struct inode *bd_inode = bdev->bd_inode;
	unsigned int bits = static_cast<unsigned int>(__builtin_ctz(size));
	pgoff_t index = static_cast<pgoff_t>(block >> (PAGE_SHIFT - bits));
	struct address_space *mapping = bd_inode->i_mapping;
	struct page *page = find_get_page(mapping, index);
	if (!page)
		return nullptr;
	struct buffer_head *ret = nullptr;
	{
		// The page is not locked: callers may hold its lock, or a spin
		// lock. private_lock keeps the ring from being attached or
		// dropped under the walk.
		SpinLockGuard guard(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			bool all_mapped = true;
			do {
				if (!buffer_mapped(bh))
					all_mapped = false;
				else if (bh->b_size == size && bh->b_blocknr == block) {
					get_bh(bh);
					ret = bh;
					break;
				}
				bh = bh->b_this_page;
			} while (bh != head);
			// Every block of a ring of this size mapped, and the block
			// not among them: the ring does not describe its page.
			if (!ret && all_mapped && head->b_size == size) {
				char b[BDEVNAME_SIZE];
				printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
				       static_cast<unsigned long long>(block),
				       static_cast<unsigned long long>(head->b_blocknr));
				printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
				printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
			}
		}
	}
	if (ret)
		mark_page_accessed(page);
	page_cache_release(page);
	return ret;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned int size)
{
	BUG_ON(irqs_disabled());
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
	if (bh) {
		touch_buffer(bh);
		return bh;
	}
	bh = __find_get_block_slow(bdev, block, size);
	if (bh)
		bh_lru_install(bh);
	return bh;
}
EXPORT_SYMBOL(__find_get_block);

// Makes sure the page holding `block` has buffers of `size` mapped to the
// device's blocks; -EIO past the device's end.
static int grow_buffers(struct block_device *bdev, sector_t block, unsigned int size)
{
	unsigned int bits = static_cast<unsigned int>(__builtin_ctz(size));
	unsigned int per_page = PAGE_SIZE >> bits;
	pgoff_t index = static_cast<pgoff_t>(block >> (PAGE_SHIFT - bits));
	// A device whose size is not known yet (0) has no end to check.
	const loff_t dev_size = i_size_read(bdev->bd_inode);
	if (dev_size && (static_cast<u64>(index) << (PAGE_SHIFT - 9)) >= static_cast<u64>(dev_size >> 9))
		return -EIO;
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	// No file-system recursion: the caller may be inside one.
	struct page *page =
		find_or_create_page(mapping, index, (mapping_gfp_mask(mapping) & ~GFP_FS) | GFP_MOVABLE | GFP_NOFAIL);
	if (!page)
		return -ENOMEM;
	if (page_has_buffers(page) && page_buffers(page)->b_size != size && !try_to_free_buffers(page)) {
		unlock_page(page);
		page_cache_release(page);
		return -EBUSY;
	}
	sector_t first = static_cast<sector_t>(index) << (PAGE_SHIFT - bits);
	sector_t end = dev_size ? static_cast<sector_t>(dev_size >> bits) : ~static_cast<sector_t>(0);
	// A lookup walks the ring under private_lock without the page lock,
	// testing the mapped bit and then the block number: a buffer's device
	// and block are set, and the ring attached, only under that lock.
	auto init_page_buffers = [&](struct buffer_head *head) {
		const bool uptodate = PageUptodate(page);
		struct buffer_head *bh = head;
		unsigned int i = 0;
		do {
			if (!buffer_mapped(bh)) {
				bh->b_end_io = nullptr;
				bh->b_private = nullptr;
				bh->b_bdev = bdev;
				bh->b_blocknr = first + i;
				if (uptodate)
					set_buffer_uptodate(bh);
				if (first + i < end)
					set_buffer_mapped(bh);
			}
			i++;
			bh = bh->b_this_page;
		} while (bh != head && i < per_page);
	};
	if (page_has_buffers(page)) {
		SpinLockGuard guard(mapping->private_lock);
		init_page_buffers(page_buffers(page));
	} else {
		struct buffer_head *head = alloc_page_buffers(page, size);
		if (!head) {
			unlock_page(page);
			page_cache_release(page);
			return -ENOMEM;
		}
		struct buffer_head *tail = head;
		while (tail->b_this_page)
			tail = tail->b_this_page;
		SpinLockGuard guard(mapping->private_lock);
		tail->b_this_page = head;
		attach_page_buffers(page, head);
		init_page_buffers(head);
	}
	unlock_page(page);
	page_cache_release(page);
	// A block the device only partly covers is never mapped: past the end.
	return block < end ? 0 : -EIO;
}

struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned int size)
{
	// The size must be a multiple of the device's logical block, a power
	// of two from 512 to a page.
	if ((size & (bdev_logical_block_size(bdev) - 1)) || size < 512 || size > PAGE_SIZE ||
	    (size & (size - 1))) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", static_cast<int>(size));
		printk(KERN_ERR "logical block size: %d\n", static_cast<int>(bdev_logical_block_size(bdev)));
		dump_stack();
		return nullptr;
	}
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		int err = grow_buffers(bdev, block, size);
		if (err == -EIO || err == -EBUSY)
			return nullptr;
		if (err == -ENOMEM)
			free_more_memory();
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
	// Looked up in the page cache only: the copy is about to be
	// forgotten and has no place in the processor's recent buffers.
	struct buffer_head *old = __find_get_block_slow(bdev, block, bdev->bd_block_size);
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

int __block_write_full_page(struct inode *inode, struct page *page, get_block_t get_block,
			    struct writeback_control *wbc)
{
	struct buffer_head *head = create_page_buffers(page, inode, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	int write_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
	unsigned int bbits = inode->i_blkbits;
	sector_t block = static_cast<sector_t>(page->index) << (PAGE_SHIFT - bbits);
	sector_t last_block = static_cast<sector_t>((i_size_read(inode) - 1) >> bbits);
	struct buffer_head *bh = head;
	int err = 0;
	do {
		if (block > last_block) {
			// Truncation under way: the bytes past the size were
			// zeroed and need no write.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	if (!err) {
		bool redirtied = false;
		do {
			if (!buffer_mapped(bh))
				continue;
			// Background writeback never sleeps on a buffer: the
			// page stays dirty for the next pass. It is given back
			// once: a second redirtying would undo a dirtying count
			// that the first one already left standing.
			if (wbc->sync_mode != WB_SYNC_NONE) {
				lock_buffer(bh);
			} else if (test_set_buffer_locked(bh)) {
				if (redirtied)
					wbc->pages_skipped++;
				else
					redirty_page_for_writepage(wbc, page);
				redirtied = true;
				continue;
			}
			if (test_clear_buffer_dirty(bh))
				mark_buffer_async_write(bh);
			else
				unlock_buffer(bh);
		} while ((bh = bh->b_this_page) != head);
	} else {
		// A block could not be had (-ENOSPC, say): write the blocks
		// that are mapped, so that nothing stale shows, and forget
		// the rest.
		bh = head;
		do {
			if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
				lock_buffer(bh);
				mark_buffer_async_write(bh);
			} else {
				clear_buffer_dirty(bh);
			}
		} while ((bh = bh->b_this_page) != head);
		SetPageError(page);
		mapping_set_error(page->mapping, err);
	}

	BUG_ON(PageWriteback(page));
	test_set_page_writeback(page);
	int nr_underway = 0;
	bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	if (!nr_underway)
		end_page_writeback(page);
	return err;
}

int block_write_full_page(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
	if (page->index < end_index)
		return __block_write_full_page(inode, page, get_block, wbc);
	unsigned int offset = static_cast<unsigned int>(i_size & (PAGE_SIZE - 1));
	// A page wholly past the end is being truncated.
	if (page->index >= end_index + 1 || !offset) {
		if (page->mapping->a_ops->invalidatepage)
			page->mapping->a_ops->invalidatepage(page, 0, PAGE_SIZE);
		else
			block_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return 0;
	}
	// The page straddling the size: what lies past it may have been
	// written through a mapping, and must reach the disk as zeroes.
	memset(static_cast<char *>(page_address(page)) + offset, 0, PAGE_SIZE - offset);
	return __block_write_full_page(inode, page, get_block, wbc);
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

// Marks the buffers of [from, to) up to date and dirty; the page becomes
// up to date when no buffer outside the range is stale.
static void __block_commit_write(struct page *page, unsigned int from, unsigned int to)
{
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
}

int block_write_end(struct file *, struct address_space *, loff_t pos, unsigned int len, unsigned int copied,
		    struct page *page, void *)
{
	unsigned int start = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	if (unlikely(copied < len)) {
		// The read-in parts may be stale; the caller redoes the whole
		// write. New blocks the copy did not reach hold zeroes.
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, start + copied, start + len);
	}
	__block_commit_write(page, start, start + copied);
	return static_cast<int>(copied);
}
EXPORT_SYMBOL(block_write_end);

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	loff_t old_size = inode->i_size;
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	bool i_size_changed = false;
	// The page lock keeps truncation away, so the size can grow here
	// without the inode's mutex.
	if (pos + ret > inode->i_size) {
		i_size_write(inode, pos + ret);
		i_size_changed = true;
	}
	unlock_page(page);
	page_cache_release(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	if (i_size_changed)
		mark_inode_dirty(inode);
	return ret;
}
EXPORT_SYMBOL(generic_write_end);

int block_commit_write(struct page *page, unsigned int from, unsigned int to)
{
	__block_commit_write(page, from, to);
	return 0;
}
EXPORT_SYMBOL(block_commit_write);

void page_zero_new_buffers(struct page *page, unsigned int from, unsigned int to)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	unsigned int block_start = 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		unsigned int block_end = block_start + static_cast<unsigned int>(bh->b_size);
		if (buffer_new(bh) && block_end > from && block_start < to) {
			if (!PageUptodate(page)) {
				unsigned int start = max(from, block_start);
				unsigned int size = min(to, block_end) - start;
				memset(static_cast<char *>(page_address(page)) + start, 0, size);
				set_buffer_uptodate(bh);
			}
			clear_buffer_new(bh);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(page_zero_new_buffers);

void mark_buffer_async_write(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_write;
	set_buffer_async_write(bh);
}
EXPORT_SYMBOL(mark_buffer_async_write);

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
	if (!page_has_buffers(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned long blocksize = head->b_size;
	unsigned long to = from + min(PAGE_SIZE - from, count);
	// A range from the first block to the last is the whole page's read.
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	unsigned long block_start = 0;
	do {
		unsigned long block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh))
				return 0;
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return 1;
}
EXPORT_SYMBOL(block_is_partially_uptodate);

// ---- Small buffer services ----

void touch_buffer(struct buffer_head *bh)
{
	trace_block_touch_buffer(bh);
	mark_page_accessed(bh->b_page);
}
EXPORT_SYMBOL(touch_buffer);

void invalidate_bh_lrus(void)
{
	on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL);
}
EXPORT_SYMBOL_GPL(invalidate_bh_lrus);

int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(bh_uptodate_or_lock);

int bh_submit_read(struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(READ, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}
EXPORT_SYMBOL(bh_submit_read);

void __breadahead(struct block_device *bdev, sector_t block, unsigned int size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (likely(bh)) {
		ll_rw_block(READ | REQ_RAHEAD, 1, &bh);
		brelse(bh);
	}
}
EXPORT_SYMBOL(__breadahead);

void __bforget(struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->b_assoc_map) {
		struct address_space *buffer_mapping = bh->b_page->mapping;
		SpinLockGuard guard(buffer_mapping->private_lock);
		list_del_init(&bh->b_assoc_buffers);
		bh->b_assoc_map = nullptr;
	}
	__brelse(bh);
}
EXPORT_SYMBOL(__bforget);

void write_dirty_buffer(struct buffer_head *bh, int rw)
{
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(rw, bh);
}
EXPORT_SYMBOL(write_dirty_buffer);

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	BUG_ON(!PageLocked(page));
	*dirty = false;
	*writeback = false;
	if (!page_has_buffers(page))
		return;
	if (PageWriteback(page))
		*writeback = true;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(buffer_check_dirty_writeback);

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t get_block)
{
	struct inode *inode = mapping->host;
	struct buffer_head tmp = {};
	INIT_LIST_HEAD(&tmp.b_assoc_buffers);
	tmp.b_size = 1UL << inode->i_blkbits;
	get_block(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}
EXPORT_SYMBOL(generic_block_bmap);

// The old call that once started the flushing daemon: the flushing runs
// by itself now. It only says so, a few times, and a caller asking to
// become the daemon (func 1) simply ends.
static atomic_t bdflush_msg_count = ATOMIC_INIT(0);

extern "C" long sys_bdflush(int func, long data)
{
	(void)data;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (atomic_read(&bdflush_msg_count) < 5 && atomic_inc_return(&bdflush_msg_count) <= 5) {
		pr_info("warning: process `%s' used the obsolete bdflush system call\n", current->comm);
		pr_info("Fix your initscripts?\n");
	}
	if (func == 1)
		do_exit(0);
	return 0;
}

// ---- An inode's associated buffers ----
//
// Metadata buffers an inode must write when it is synced, in the order
// they were first dirtied for it, on its mapping's private_list; the
// mapping holding their pages (private_data) guards the list with its
// private_lock.

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_page->mapping;
	mark_buffer_dirty(bh);
	if (!mapping->private_data)
		mapping->private_data = buffer_mapping;
	else
		BUG_ON(mapping->private_data != buffer_mapping);
	if (!bh->b_assoc_map) {
		SpinLockGuard guard(buffer_mapping->private_lock);
		list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
		bh->b_assoc_map = mapping;
	}
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

int inode_has_buffers(struct inode *inode)
{
	return !list_empty(&inode->i_data.private_list);
}
EXPORT_SYMBOL(inode_has_buffers);

int sync_mapping_buffers(struct address_space *mapping)
{
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->private_data);
	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	spinlock_t *lock = &buffer_mapping->private_lock;
	struct list_head *list = &mapping->private_list;
	LIST_HEAD(tmp);
	int err = 0;
	struct blk_plug plug;
	blk_start_plug(&plug);
	{
		SpinLockGuard guard(*lock);
		while (!list_empty(list)) {
			struct buffer_head *bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
			struct address_space *assoc = bh->b_assoc_map;
			__remove_assoc_queue(bh);
			// mark_buffer_dirty_inode tests b_assoc_map unlocked.
			smp_mb();
			if (buffer_dirty(bh) || buffer_locked(bh)) {
				list_add(&bh->b_assoc_buffers, &tmp);
				bh->b_assoc_map = assoc;
				if (buffer_dirty(bh)) {
					get_bh(bh);
					SpinUnlockScope unlocked(*lock);
					write_dirty_buffer(bh, WRITE_SYNC);
					brelse(bh);
				}
			}
		}
	}
	blk_finish_plug(&plug);
	{
		SpinLockGuard guard(*lock);
		while (!list_empty(&tmp)) {
			struct buffer_head *bh = list_entry(tmp.prev, struct buffer_head, b_assoc_buffers);
			get_bh(bh);
			struct address_space *assoc = bh->b_assoc_map;
			__remove_assoc_queue(bh);
			// Dirtied again meanwhile: back on the inode's list.
			if (buffer_dirty(bh)) {
				list_add(&bh->b_assoc_buffers, &assoc->private_list);
				bh->b_assoc_map = assoc;
			}
			SpinUnlockScope unlocked(*lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err = -EIO;
			brelse(bh);
		}
	}
	int err2 = 0;
	{
		SpinLockGuard guard(*lock);
	restart:
		for (struct list_head *p = list->prev; p != list; p = p->prev) {
			struct buffer_head *bh = list_entry(p, struct buffer_head, b_assoc_buffers);
			if (!buffer_locked(bh))
				continue;
			get_bh(bh);
			{
				SpinUnlockScope unlocked(*lock);
				wait_on_buffer(bh);
				if (!buffer_uptodate(bh))
					err2 = -EIO;
				brelse(bh);
			}
			goto restart;
		}
	}
	return err ? err : err2;
}
EXPORT_SYMBOL(sync_mapping_buffers);

void invalidate_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_data;
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->private_data);
	SpinLockGuard guard(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list))
		__remove_assoc_queue(list_entry(mapping->private_list.next, struct buffer_head, b_assoc_buffers));
}
EXPORT_SYMBOL(invalidate_inode_buffers);

int remove_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return 1;
	struct address_space *mapping = &inode->i_data;
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->private_data);
	SpinLockGuard guard(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list)) {
		struct buffer_head *bh = list_entry(mapping->private_list.next, struct buffer_head, b_assoc_buffers);
		if (buffer_dirty(bh))
			return 0;
		__remove_assoc_queue(bh);
	}
	return 1;
}
EXPORT_SYMBOL(remove_inode_buffers);

// ---- Truncating, extending and faulting file pages ----

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t get_block)
{
	struct inode *inode = mapping->host;
	const struct partial_block part = partial_block_at(inode, from);
	if (!part.length)
		return 0; // block-aligned
	sector_t iblock = static_cast<sector_t>(part.index) << (PAGE_SHIFT - inode->i_blkbits);
	struct page *page = grab_cache_page(mapping, part.index);
	if (!page)
		return -ENOMEM;
	LockedPageRef held(page);
	struct buffer_head *bh = create_page_buffers(page, inode, 0);
	for (unsigned int pos = part.blocksize; part.offset >= pos; pos += part.blocksize) {
		bh = bh->b_this_page;
		iblock++;
	}
	if (!buffer_mapped(bh)) {
		const int err = get_block(inode, iblock, bh, 0);
		if (err || !buffer_mapped(bh))
			return err; // a hole stays a hole
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			return -EIO;
	}
	memset(static_cast<char *>(page_address(page)) + part.offset, 0, part.length);
	mark_buffer_dirty(bh);
	return 0;
}
EXPORT_SYMBOL(block_truncate_page);

// Writes len zeroes at `at` (inside one page) through the mapping's own
// write-begin and write-end, and raises *bytes past them if the file
// system has not already.
static int cont_zero_part(struct file *file, struct address_space *mapping, loff_t at, unsigned int len,
			  loff_t *bytes)
{
	struct page *page;
	void *fsdata;
	int err = pagecache_write_begin(file, mapping, at, len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
	if (err)
		return err;
	memset(static_cast<char *>(page_address(page)) + (at & (PAGE_SIZE - 1)), 0, len);
	err = pagecache_write_end(file, mapping, at, len, len, page, fsdata);
	if (err < 0)
		return err;
	BUG_ON(static_cast<unsigned int>(err) != len);
	// The zeroes just written count, or the caller's loop would never end.
	if (*bytes < at + len)
		*bytes = at + len;
	return 0;
}

// Writes zeroes from *bytes up to pos, a page at a time.
static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned int blocksize = 1U << inode->i_blkbits;
	pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
	unsigned int offset = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
	pgoff_t curidx;
	unsigned int zerofrom;
	while (index > (curidx = static_cast<pgoff_t>(*bytes >> PAGE_SHIFT))) {
		zerofrom = static_cast<unsigned int>(*bytes & (PAGE_SIZE - 1));
		if (zerofrom & (blocksize - 1))
			*bytes = (*bytes | (blocksize - 1)) + 1;
		const loff_t at = (static_cast<loff_t>(curidx) << PAGE_SHIFT) + zerofrom;
		if (const int err = cont_zero_part(file, mapping, at, static_cast<unsigned int>(PAGE_SIZE) - zerofrom, bytes))
			return err;
		balance_dirty_pages_ratelimited(mapping);
		if (unlikely(fatal_signal_pending(current)))
			return -EINTR;
	}
	// pos lies in the page of *bytes: zero up to it.
	if (index == curidx) {
		zerofrom = static_cast<unsigned int>(*bytes & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1))
			*bytes = (*bytes | (blocksize - 1)) + 1;
		const loff_t at = (static_cast<loff_t>(curidx) << PAGE_SHIFT) + zerofrom;
		return cont_zero_part(file, mapping, at, offset - zerofrom, bytes);
	}
	return 0;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int flags, struct page **pagep, void **fsdata, get_block_t get_block, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned int blocksize = 1U << inode->i_blkbits;
	int err = cont_expand_zero(file, mapping, pos, bytes);
	if (err)
		return err;
	unsigned int zerofrom = static_cast<unsigned int>(*bytes & (PAGE_SIZE - 1));
	if (pos + len > *bytes && zerofrom & (blocksize - 1))
		*bytes = (*bytes | (blocksize - 1)) + 1;
	(void)fsdata;
	return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}
EXPORT_SYMBOL(cont_write_begin);

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_mapping;
	int err = inode_newsize_ok(inode, size);
	if (err)
		return err;
	struct page *page;
	void *fsdata;
	err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &page,
				    &fsdata);
	if (err)
		return err;
	err = pagecache_write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err;
}
EXPORT_SYMBOL(generic_cont_expand_simple);

int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	lock_page(page);
	loff_t size = i_size_read(inode);
	// Truncated under the fault.
	if (page->mapping != inode->i_mapping || page_offset(page) > size) {
		unlock_page(page);
		return -EFAULT;
	}
	unsigned int end = static_cast<pgoff_t>(size >> PAGE_SHIFT) == page->index
				   ? static_cast<unsigned int>(size & (PAGE_SIZE - 1))
				   : static_cast<unsigned int>(PAGE_SIZE);
	int ret = __block_write_begin(page, 0, end, get_block);
	if (!ret)
		ret = block_commit_write(page, 0, end);
	if (unlikely(ret < 0)) {
		unlock_page(page);
		return ret;
	}
	set_page_dirty(page);
	wait_for_stable_page(page);
	return 0;
}
EXPORT_SYMBOL(__block_page_mkwrite);

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct super_block *sb = file_inode(vma->vm_file)->i_sb;
	sb_start_pagefault(sb);
	file_update_time(vma->vm_file);
	int ret = __block_page_mkwrite(vma, vmf, get_block);
	sb_end_pagefault(sb);
	switch (ret) {
	case 0:
		return static_cast<int>(FR_LOCKED);
	case -EFAULT:
		return static_cast<int>(FR_NOPAGE);
	case -ENOMEM:
		return static_cast<int>(FR_OOM);
	case -EAGAIN:
		return static_cast<int>(FR_RETRY);
	default:
		return static_cast<int>(FR_SIGBUS);
	}
}
EXPORT_SYMBOL(block_page_mkwrite);

} // extern "C"

void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, nullptr);
	// A tenth of the buffer-usable pages' worth of buffer heads.
	unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
	max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
	register_cpu_notifier(&buffer_cpu_nb);
}
