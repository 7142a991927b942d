// Bios and bio sets: allocation with forward progress, vector size
// classes, reference counts, completion with chaining, advancing, cloning,
// splitting, trimming and adding pages under a queue's limits.
#include <varno/bio.h>
#include <varno/bio_integrity.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/iocontext.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "blk.h"

namespace {

struct biovec_slab {
	unsigned int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

// Vector size classes: a request for n vectors takes the smallest class
// holding n.
constinit biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	{1, "biovec-1", nullptr},   {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr}, {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-256", nullptr},
};
constexpr unsigned int BIOVEC_MAX_IDX = BIOVEC_NR_POOLS - 1;

// Bio caches are shared by every set of the same object size. The array
// grows by doubling; an entry whose cache went is reused by the next set
// that needs a new one, so an entry's index, and its cache's name, stays.
struct bio_slab {
	struct kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	char name[8];
};
constinit struct bio_slab *bio_slabs;	  // under bio_slab_lock
constinit unsigned int bio_slab_nr, bio_slab_max; // under bio_slab_lock
constinit DEFINE_MUTEX(bio_slab_lock);

// The index of the smallest class holding nr vectors; -1 past the largest.
int bvec_index(unsigned int nr)
{
	for (unsigned int i = 0; i < BIOVEC_NR_POOLS; i++)
		if (nr <= bvec_slabs[i].nr_vecs)
			return static_cast<int>(i);
	return -1;
}

struct kmem_cache *bio_find_or_create_slab(unsigned int size)
{
	MutexGuard guard(bio_slab_lock);
	struct bio_slab *entry = nullptr;
	for (unsigned int i = 0; i < bio_slab_nr; i++) {
		struct bio_slab *bslab = &bio_slabs[i];
		if (!bslab->slab) {
			if (!entry)
				entry = bslab;
		} else if (bslab->slab_size == size) {
			bslab->slab_ref++;
			return bslab->slab;
		}
	}
	if (!entry) {
		if (bio_slab_nr == bio_slab_max) {
			unsigned int new_max = bio_slab_max * 2;
			auto *grown = static_cast<struct bio_slab *>(
				krealloc(bio_slabs, new_max * sizeof(struct bio_slab), GFP_KERNEL));
			if (!grown)
				return nullptr;
			bio_slab_max = new_max;
			bio_slabs = grown;
		}
		entry = &bio_slabs[bio_slab_nr++];
		*entry = {};
	}
	snprintf(entry->name, sizeof(entry->name), "bio-%d", static_cast<int>(entry - bio_slabs));
	struct kmem_cache *slab = kmem_cache_create(entry->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!slab)
		return nullptr;
	entry->slab = slab;
	entry->slab_ref = 1;
	entry->slab_size = size;
	return slab;
}

void bio_put_slab(struct bio_set *bs)
{
	MutexGuard guard(bio_slab_lock);
	struct bio_slab *bslab = nullptr;
	for (unsigned int i = 0; i < bio_slab_nr; i++) {
		if (bs->bio_slab == bio_slabs[i].slab) {
			bslab = &bio_slabs[i];
			break;
		}
	}
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		return;
	WARN_ON(!bslab->slab_ref);
	if (--bslab->slab_ref)
		return;
	kmem_cache_destroy(bslab->slab);
	bslab->slab = nullptr;
}

void bio_free(struct bio *bio)
{
	bio_disassociate_task(bio);
	if (bio_integrity(bio))
		bio_integrity_free(bio);
	struct bio_set *bs = bio->bi_pool;
	if (!bs) {
		kfree(bio);
		return;
	}
	if (bio_flagged(bio, BIO_OWNS_VEC))
		bvec_free(bs->bvec_pool, bio->bi_io_vec, bio_pool_index(bio));
	mempool_free(reinterpret_cast<char *>(bio) - bs->front_pad, bs->bio_pool);
}

// The rescuer: submits bios that a task inside a make-request function
// left pending while it waited for the pool.
void bio_alloc_rescue(struct work_struct *work)
{
	struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
	for (;;) {
		struct bio *bio;
		{
			SpinLockIrqSaveGuard guard(bs->rescue_lock);
			bio = bio_list_pop(&bs->rescue_list);
		}
		if (!bio)
			break;
		generic_make_request(bio);
	}
}

// Moves the current task's pending bios that came from this set to the
// rescuer; the others stay queued in order.
void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, nopunt;
	bio_list_init(&punt);
	bio_list_init(&nopunt);
	while (struct bio *bio = bio_list_pop(current->bio_list))
		bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
	*current->bio_list = nopunt;
	if (bio_list_empty(&punt))
		return;
	{
		SpinLockIrqSaveGuard guard(bs->rescue_lock);
		while (struct bio *bio = bio_list_pop(&punt))
			bio_list_add(&bs->rescue_list, bio);
	}
	queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

void bio_chain_endio(struct bio *bio, int error)
{
	bio_endio(static_cast<struct bio *>(bio->bi_private), error);
	bio_put(bio);
}

void submit_bio_wait_endio(struct bio *bio, int error)
{
	struct submit_bio_ret {
		struct completion event;
		int error;
	};
	auto *ret = static_cast<submit_bio_ret *>(bio->bi_private);
	ret->error = error;
	complete(&ret->event);
}

// Whether `next` may share a physical segment with `prev` before it.
bool bvecs_contiguous(const struct bio_vec &prev, const struct bio_vec &next)
{
	return blk_rules::pieces_contiguous(piece_of(prev), piece_of(next));
}

// Adds a page fragment within `max_sectors`, the queue's segment limits
// and its driver's veto: `len` when added, 0 when not.
//
// bi_phys_segments is kept without walking the bio: it never falls below
// the segments the vectors make (the scatter-list mapping stops the
// system when it finds more), and it is exact, with the front and back
// sizes, while BIO_SEG_VALID is set. Each vector is one piece, so a new
// vector adds at most one segment.
int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		   unsigned int offset, unsigned int max_sectors)
{
	if (bio_flagged(bio, BIO_CLONED))
		return 0;
	if (((bio->bi_iter.bi_size + len) >> 9) > max_sectors)
		return 0;
	struct bio_vec *prev = bio->bi_vcnt ? &bio->bi_io_vec[bio->bi_vcnt - 1] : nullptr;
	// A fragment that continues the last vector in the same page extends it.
	if (prev && page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
		unsigned int prev_bv_len = prev->bv_len;
		prev->bv_len += len;
		if (q && q->merge_bvec_fn) {
			struct bvec_merge_data bvm = {bio->bi_bdev, bio->bi_iter.bi_sector,
						      bio->bi_iter.bi_size - prev_bv_len, bio->bi_rw};
			if (q->merge_bvec_fn(q, &bvm, prev) < static_cast<int>(prev->bv_len)) {
				prev->bv_len -= len;
				return 0;
			}
		}
		bio->bi_iter.bi_size += len;
		if (!bio_flagged(bio, BIO_SEG_VALID))
			return static_cast<int>(len);
		if (bio->bi_vcnt > 1 && bvecs_contiguous(prev[-1], *prev)) {
			// Grown, it may no longer share a segment with the vector
			// before it: an exact count that merged the two is one short.
			bio->bi_phys_segments++;
			bio_clear_flag(bio, BIO_SEG_VALID);
		} else {
			// Still a segment of its own, the last one.
			if (bio->bi_phys_segments == 1)
				bio->bi_seg_front_size = prev->bv_len;
			bio->bi_seg_back_size = prev->bv_len;
		}
		return static_cast<int>(len);
	}
	// A queue that cannot take gaps between its scatter-gather elements
	// takes only fragments that start a page after one that ends a page.
	if (prev && q && blk_queue_flag(q, QUEUE_FLAG_SG_GAPS) && bvec_gap_at_join(prev, offset))
		return 0;
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	// Only a count at the limit is worth a walk that may find it lower.
	if (q && bio->bi_phys_segments >= queue_max_segments(q) &&
	    static_cast<unsigned int>(bio_phys_segments(q, bio)) >= queue_max_segments(q))
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	if (q && q->merge_bvec_fn) {
		struct bvec_merge_data bvm = {bio->bi_bdev, bio->bi_iter.bi_sector, bio->bi_iter.bi_size,
					      bio->bi_rw};
		if (q->merge_bvec_fn(q, &bvm, bv) < static_cast<int>(len)) {
			*bv = {};
			return 0;
		}
	}
	if (prev && bvecs_contiguous(*prev, *bv)) {
		// It may join the last segment: the count becomes a bound.
		bio_clear_flag(bio, BIO_SEG_VALID);
	} else if (bio_flagged(bio, BIO_SEG_VALID)) {
		// A segment of its own, now the last one.
		if (!bio->bi_phys_segments)
			bio->bi_seg_front_size = len;
		bio->bi_seg_back_size = len;
	}
	bio->bi_vcnt++;
	bio->bi_phys_segments++;
	bio->bi_iter.bi_size += len;
	return static_cast<int>(len);
}

} // namespace

void bvec_free(struct mempool_s *pool, struct bio_vec *bv, unsigned int idx)
{
	BUG_ON(idx >= BIOVEC_NR_POOLS);
	if (idx == BIOVEC_MAX_IDX)
		mempool_free(bv, pool);
	else
		kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// A vector array of at least nr entries; *idx receives its class. The
// largest class comes from the set's pool, so a sleeping allocation of it
// cannot fail.
struct bio_vec *bvec_alloc(gfp_t gfp, unsigned int nr, unsigned long *idx, struct mempool_s *pool)
{
	int i = bvec_index(nr);
	if (i < 0)
		return nullptr;
	*idx = static_cast<unsigned long>(i);
	if (i == static_cast<int>(BIOVEC_MAX_IDX))
		return static_cast<struct bio_vec *>(mempool_alloc(pool, gfp));
	auto *bv = static_cast<struct bio_vec *>(
		kmem_cache_alloc(bvec_slabs[i].slab,
				 (gfp & ~(GFP_WAIT | GFP_IO)) | GFP_NORETRY | GFP_NOMEMALLOC | GFP_NOWARN));
	if (!bv && (gfp & GFP_WAIT)) {
		*idx = BIOVEC_MAX_IDX;
		bv = static_cast<struct bio_vec *>(mempool_alloc(pool, gfp));
	}
	return bv;
}

struct mempool_s *biovec_create_pool(int pool_size)
{
	return mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab, bvec_slabs[BIOVEC_MAX_IDX].slab);
}

struct bio_set *fs_bio_set;

extern "C" {

unsigned int bvec_nr_vecs(unsigned short idx)
{
	return bvec_slabs[idx].nr_vecs;
}

void bio_init(struct bio *bio)
{
	memset(bio, 0, sizeof(*bio));
	bio->bi_flags = 1UL << BIO_UPTODATE;
	atomic_set(&bio->bi_remaining, 1);
	atomic_set(&bio->bi_cnt, 1);
}
EXPORT_SYMBOL(bio_init);

void bio_reset(struct bio *bio)
{
	unsigned long flags = bio->bi_flags & (~0UL << BIO_RESET_BITS);
	bio_disassociate_task(bio);
	if (bio_integrity(bio))
		bio_integrity_free(bio);
	memset(bio, 0, offsetof(struct bio, bi_vcnt));
	bio->bi_flags = flags | (1UL << BIO_UPTODATE);
	atomic_set(&bio->bi_remaining, 1);
}
EXPORT_SYMBOL(bio_reset);

struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
	if (nr_iovecs < 0)
		return nullptr;
	// A bio of its own allocation may hold up to 1024 vectors; one of a
	// set at most its largest size class.
	if (!bs)
		return bio_kmalloc(gfp_mask, static_cast<unsigned int>(nr_iovecs));
	if (static_cast<unsigned int>(nr_iovecs) > BIO_MAX_PAGES)
		return nullptr;

	// Inside a make-request function, bios this task queued may be the
	// ones whose completion refills the pool: try without waiting first,
	// then hand them to the rescuer before waiting.
	gfp_t saved_gfp = gfp_mask;
	if (current->bio_list && !bio_list_empty(current->bio_list))
		gfp_mask &= ~GFP_WAIT;
	void *p = mempool_alloc(bs->bio_pool, gfp_mask);
	if (!p && gfp_mask != saved_gfp) {
		punt_bios_to_rescuer(bs);
		gfp_mask = saved_gfp;
		p = mempool_alloc(bs->bio_pool, gfp_mask);
	}
	if (!p)
		return nullptr;

	auto *bio = reinterpret_cast<struct bio *>(static_cast<char *>(p) + bs->front_pad);
	bio_init(bio);
	unsigned long idx = BIO_POOL_NONE;
	struct bio_vec *bvl = nullptr;
	if (static_cast<unsigned int>(nr_iovecs) > BIO_INLINE_VECS) {
		bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
		if (!bvl && gfp_mask != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp_mask = saved_gfp;
			bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
		}
		if (!bvl) {
			mempool_free(p, bs->bio_pool);
			return nullptr;
		}
		bio_set_flag(bio, BIO_OWNS_VEC);
	} else if (nr_iovecs) {
		bvl = bio->bi_inline_vecs;
	}
	bio->bi_pool = bs;
	bio->bi_flags |= idx << BIO_POOL_OFFSET;
	bio->bi_max_vecs = static_cast<unsigned short>(nr_iovecs);
	bio->bi_io_vec = bvl;
	return bio;
}
EXPORT_SYMBOL(bio_alloc_bioset);

struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	if (nr_iovecs > 1024)
		return nullptr;
	auto *bio = static_cast<struct bio *>(
		kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask));
	if (!bio)
		return nullptr;
	bio_init(bio);
	bio->bi_flags |= BIO_POOL_NONE << BIO_POOL_OFFSET;
	bio->bi_max_vecs = static_cast<unsigned short>(nr_iovecs);
	bio->bi_io_vec = bio->bi_inline_vecs;
	return bio;
}
EXPORT_SYMBOL(bio_kmalloc);

// The bio holds a plain reference on the I/O context, not an active one:
// it is freed from completion context, where the last active reference
// would have to run the schedulers' exit work under their queue locks.
int bio_associate_current(struct bio *bio)
{
	if (bio->bi_ioc)
		return -EBUSY;
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return -ENOENT;
	get_io_context(ioc);
	bio->bi_ioc = ioc;
	rcu_read_lock();
	struct cgroup_subsys_state *css = task_css(current, blkio_cgrp_id);
	if (css && css_tryget_online(css))
		bio->bi_css = css;
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL_GPL(bio_associate_current);

void bio_disassociate_task(struct bio *bio)
{
	if (bio->bi_ioc) {
		put_io_context(bio->bi_ioc);
		bio->bi_ioc = nullptr;
	}
	if (bio->bi_css) {
		css_put(static_cast<struct cgroup_subsys_state *>(bio->bi_css));
		bio->bi_css = nullptr;
	}
}
EXPORT_SYMBOL_GPL(bio_disassociate_task);

void bio_put(struct bio *bio)
{
	BUG_ON(!atomic_read(&bio->bi_cnt));
	if (atomic_dec_and_test(&bio->bi_cnt))
		bio_free(bio);
}
EXPORT_SYMBOL(bio_put);

void bio_endio(struct bio *bio, int error)
{
	// A chain completes from the child up; each level runs its end
	// routine only when its last awaited completion arrives.
	while (bio) {
		BUG_ON(atomic_read(&bio->bi_remaining) <= 0);
		if (error)
			bio_clear_flag(bio, BIO_UPTODATE);
		else if (!bio_flagged(bio, BIO_UPTODATE))
			error = -EIO;
		if (!atomic_dec_and_test(&bio->bi_remaining))
			return;
		if (bio->bi_end_io == bio_chain_endio) {
			struct bio *parent = static_cast<struct bio *>(bio->bi_private);
			bio_put(bio);
			bio = parent;
		} else {
			if (bio->bi_end_io)
				bio->bi_end_io(bio, error);
			bio = nullptr;
		}
	}
}
EXPORT_SYMBOL(bio_endio);

void bio_endio_nodec(struct bio *bio, int error)
{
	atomic_inc(&bio->bi_remaining);
	bio_endio(bio, error);
}
EXPORT_SYMBOL(bio_endio_nodec);

void bio_chain(struct bio *bio, struct bio *parent)
{
	BUG_ON(bio->bi_private || bio->bi_end_io);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	atomic_inc(&parent->bi_remaining);
}
EXPORT_SYMBOL(bio_chain);

void bio_advance(struct bio *bio, unsigned int bytes)
{
	if (bio_integrity(bio))
		bio_integrity_advance(bio, bytes);
	bio_advance_iter(bio, &bio->bi_iter, bytes);
}
EXPORT_SYMBOL(bio_advance);

void bio_trim(struct bio *bio, int offset, int size)
{
	if (bvec_iter_trim_keeps_all(offset, size, bio->bi_iter.bi_size))
		return;
	bio_clear_flag(bio, BIO_SEG_VALID);
	bvec_iter_trim(bio->bi_io_vec, &bio->bi_iter, offset, size, !bio_no_advance_iter(bio));
}
EXPORT_SYMBOL(bio_trim);

void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
	BUG_ON(bio->bi_pool && bio_pool_index(bio) != BIO_POOL_NONE);
	bio->bi_bdev = bio_src->bi_bdev;
	bio_set_flag(bio, BIO_CLONED);
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_iter = bio_src->bi_iter;
	bio->bi_io_vec = bio_src->bi_io_vec;
}
EXPORT_SYMBOL(__bio_clone_fast);

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
	struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);
	if (!b)
		return nullptr;
	__bio_clone_fast(b, bio);
	if (bio_integrity(bio) && bio_integrity_clone(b, bio, gfp_mask) < 0) {
		bio_put(b);
		return nullptr;
	}
	return b;
}
EXPORT_SYMBOL(bio_clone_fast);

struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs)
{
	unsigned int nr = 0;
	struct bvec_iter iter;
	struct bio_vec bv;
	if (!bio_no_advance_iter(bio_src))
		bio_for_each_segment(bv, bio_src, iter) nr++;
	else if (bio_src->bi_rw & REQ_WRITE_SAME)
		nr = 1;
	struct bio *bio = bio_alloc_bioset(gfp_mask, static_cast<int>(nr), bs);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
	bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;
	// A discard has no vectors to copy.
	if (bio_src->bi_rw & REQ_WRITE_SAME)
		bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
	else if (!(bio_src->bi_rw & REQ_DISCARD))
		bio_for_each_segment(bv, bio_src, iter) bio->bi_io_vec[bio->bi_vcnt++] = bv;
	// The bound bio_add_page keeps: no vector makes more than one segment.
	bio->bi_phys_segments = bio->bi_vcnt;
	if (bio_integrity(bio_src) && bio_integrity_clone(bio, bio_src, gfp_mask) < 0) {
		bio_put(bio);
		return nullptr;
	}
	return bio;
}
EXPORT_SYMBOL(bio_clone_bioset);

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON(static_cast<unsigned int>(sectors) >= bio_sectors(bio));
	struct bio *split = (bio->bi_rw & REQ_DISCARD) ? bio_clone_bioset(bio, gfp, bs)
						       : bio_clone_fast(bio, gfp, bs);
	if (!split)
		return nullptr;
	if (bio_integrity(split))
		bio_integrity_trim(split, 0, static_cast<unsigned int>(sectors));
	if (bio_integrity(bio))
		bio_integrity_advance(bio, static_cast<unsigned int>(sectors) << 9);
	bvec_iter_split(bio->bi_io_vec, &split->bi_iter, &bio->bi_iter, static_cast<unsigned int>(sectors),
			!bio_no_advance_iter(bio));
	return split;
}
EXPORT_SYMBOL(bio_split);

int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset)
{
	return __bio_add_page(q, bio, page, len, offset, q ? queue_max_hw_sectors(q) : BIO_MAX_SECTORS);
}
EXPORT_SYMBOL(bio_add_pc_page);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct request_queue *q = bio->bi_bdev ? bdev_get_queue(bio->bi_bdev) : nullptr;
	if (!q)
		return __bio_add_page(q, bio, page, len, offset, BIO_MAX_SECTORS);
	// Nothing beyond the largest transfer or across a chunk boundary; a
	// first fragment is always let in, whatever the limit.
	unsigned int max_sectors = blk_max_sectors_at(q, queue_max_sectors(q), bio->bi_iter.bi_sector);
	if (max_sectors < (len >> 9) && !bio->bi_iter.bi_size)
		max_sectors = len >> 9;
	return __bio_add_page(q, bio, page, len, offset, max_sectors);
}
EXPORT_SYMBOL(bio_add_page);

int bio_get_nr_vecs(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	// One page more than the sectors fill: a buffer not aligned to a
	// page spans one more.
	unsigned int nr = min(queue_max_sectors(q) / (PAGE_SIZE >> 9) + 1, queue_max_segments(q));
	return static_cast<int>(min(nr, BIO_MAX_PAGES));
}
EXPORT_SYMBOL(bio_get_nr_vecs);

int submit_bio_wait(int rw, struct bio *bio)
{
	struct {
		struct completion event;
		int error;
	} ret;
	init_completion(&ret.event);
	ret.error = 0;
	bio->bi_private = &ret;
	bio->bi_end_io = submit_bio_wait_endio;
	submit_bio(rw | REQ_SYNC, bio);
	wait_for_completion(&ret.event);
	return ret.error;
}
EXPORT_SYMBOL(submit_bio_wait);

void zero_fill_bio(struct bio *bio)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter)
		memset(static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, 0, bv.bv_len);
}
EXPORT_SYMBOL(zero_fill_bio);

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
	auto *bs = static_cast<struct bio_set *>(kzalloc(sizeof(struct bio_set), GFP_KERNEL));
	if (!bs)
		return nullptr;
	bs->front_pad = front_pad;
	spin_lock_init(&bs->rescue_lock);
	bio_list_init(&bs->rescue_list);
	INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
	bs->bio_slab = bio_find_or_create_slab(front_pad + sizeof(struct bio) +
					       BIO_INLINE_VECS * sizeof(struct bio_vec));
	if (!bs->bio_slab) {
		kfree(bs);
		return nullptr;
	}
	bs->bio_pool = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab);
	bs->bvec_pool = biovec_create_pool(static_cast<int>(pool_size));
	bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
	if (!bs->bio_pool || !bs->bvec_pool || !bs->rescue_workqueue) {
		bioset_free(bs);
		return nullptr;
	}
	return bs;
}
EXPORT_SYMBOL(bioset_create);

void bioset_free(struct bio_set *bs)
{
	if (bs->rescue_workqueue)
		destroy_workqueue(bs->rescue_workqueue);
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	if (bs->bvec_pool)
		mempool_destroy(bs->bvec_pool);
	bioset_integrity_free(bs);
	bio_put_slab(bs);
	kfree(bs);
}
EXPORT_SYMBOL(bioset_free);

} // extern "C"

static int __init init_bio(void)
{
	bio_slab_max = 2;
	bio_slab_nr = 0;
	bio_slabs = static_cast<struct bio_slab *>(kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL));
	if (!bio_slabs)
		panic("bio: can't allocate bios\n");
	for (auto &b : bvec_slabs) {
		b.slab = kmem_cache_create(b.name, b.nr_vecs * sizeof(struct bio_vec), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	}
	bio_integrity_init();
	fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	if (bioset_integrity_create(fs_bio_set, BIO_POOL_SIZE))
		panic("bio: can't create integrity pool\n");
	return 0;
}
subsys_initcall(init_bio);
