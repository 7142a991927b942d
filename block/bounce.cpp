// Bounce buffers: a bio some of whose pages lie above what its device can
// reach goes to the device as a copy whose out-of-range pages are pool
// pages below the limit; writes copy the data in before submission, reads
// copy it back when the copy completes, and the pool pages go back.
#include <trace/events/block.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/vmstat.h>

extern unsigned long blk_max_pfn;

namespace {

constexpr int ISA_POOL_SIZE = 16;

// Pages from the DMA zone for devices that cannot reach the first 4 GiB.
mempool_t *isa_page_pool;
constinit DEFINE_MUTEX(isa_pool_lock); // isa_page_pool's creation

// Every page of this system is directly addressable, so no pool for
// devices limited above the DMA zone is ever made: their bios go as they
// are.
mempool_t *const page_pool = nullptr;

void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}

// Walks the source bio's segments from its iterator in step with the
// copy's vectors from the first, which were made from them one for one.
template <typename Pair>
void for_each_bounce_pair(struct bio *copy, struct bio *orig, Pair pair)
{
	struct bvec_iter it = orig->bi_iter;
	struct bio_vec *to;
	int i;
	bio_for_each_segment_all(to, copy, i) {
		struct bio_vec from = bvec_iter_bvec(orig->bi_io_vec, it);
		if (to->bv_page != from.bv_page)
			pair(to, from);
		bio_advance_iter(orig, &it, from.bv_len);
	}
}

void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
	for_each_bounce_pair(from, to, [](struct bio_vec *bounce, struct bio_vec orig) {
		memcpy(static_cast<char *>(page_address(orig.bv_page)) + orig.bv_offset,
		       static_cast<char *>(page_address(bounce->bv_page)) + bounce->bv_offset, orig.bv_len);
	});
}

void bounce_end_io(struct bio *bio, mempool_t *pool, int err)
{
	struct bio *bio_orig = static_cast<struct bio *>(bio->bi_private);
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		bio_set_flag(bio_orig, BIO_EOPNOTSUPP);
	for_each_bounce_pair(bio, bio_orig, [pool](struct bio_vec *bounce, struct bio_vec) {
		dec_zone_page_state(bounce->bv_page, NR_BOUNCE);
		mempool_free(bounce->bv_page, pool);
	});
	bio_endio(bio_orig, err);
	bio_put(bio);
}

void bounce_end_io_write(struct bio *bio, int err) { bounce_end_io(bio, page_pool, err); }
void bounce_end_io_write_isa(struct bio *bio, int err) { bounce_end_io(bio, isa_page_pool, err); }

void __bounce_end_io_read(struct bio *bio, mempool_t *pool, int err)
{
	if (bio_flagged(bio, BIO_UPTODATE))
		copy_to_high_bio_irq(static_cast<struct bio *>(bio->bi_private), bio);
	bounce_end_io(bio, pool, err);
}

void bounce_end_io_read(struct bio *bio, int err) { __bounce_end_io_read(bio, page_pool, err); }
void bounce_end_io_read_isa(struct bio *bio, int err) { __bounce_end_io_read(bio, isa_page_pool, err); }

void __blk_queue_bounce(struct request_queue *q, struct bio **bio_orig, mempool_t *pool)
{
	const u64 limit = q->limits.bounce_pfn;
	struct bio_vec from;
	struct bvec_iter iter;
	bool needed = false;
	bio_for_each_segment(from, *bio_orig, iter) {
		if (page_to_pfn(from.bv_page) > limit) {
			needed = true;
			break;
		}
	}
	if (!needed)
		return;
	trace_block_bio_bounce(q, *bio_orig);

	const int rw = bio_data_dir(*bio_orig);
	// A deep copy from the shared set waits rather than fail; only a
	// bio of more segments than one copy holds finds none.
	struct bio *bio = bio_clone_bioset(*bio_orig, GFP_NOIO, fs_bio_set);
	if (!bio)
		return;
	struct bio_vec *to;
	int i;
	bio_for_each_segment_all(to, bio, i) {
		struct page *page = to->bv_page;
		if (page_to_pfn(page) <= limit)
			continue;
		to->bv_page = static_cast<struct page *>(mempool_alloc(pool, q->bounce_gfp));
		// Counted on the pool page, so that its zone's count falls
		// back when the page returns.
		inc_zone_page_state(to->bv_page, NR_BOUNCE);
		if (rw == WRITE)
			memcpy(static_cast<char *>(page_address(to->bv_page)) + to->bv_offset,
			       static_cast<char *>(page_address(page)) + to->bv_offset, to->bv_len);
	}
	bio_set_flag(bio, BIO_BOUNCED);
	if (pool == page_pool)
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
	else
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	bio->bi_private = *bio_orig;
	*bio_orig = bio;
}

} // namespace

extern "C" {

int init_emergency_isa_pool(void)
{
	MutexGuard guard(isa_pool_lock);
	if (isa_page_pool)
		return 0;
	isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, nullptr);
	BUG_ON(!isa_page_pool);
	printk(KERN_INFO "bounce: isa pool size: %d pages\n", ISA_POOL_SIZE);
	return 0;
}

void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
	if (!bio_has_data(*bio_orig))
		return;
	mempool_t *pool;
	if (!(q->bounce_gfp & GFP_DMA)) {
		// The common case: the queue reaches every page.
		if (q->limits.bounce_pfn >= blk_max_pfn)
			return;
		pool = page_pool;
		if (!pool)
			return;
	} else {
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	}
	__blk_queue_bounce(q, bio_orig, pool);
}
EXPORT_SYMBOL(blk_queue_bounce);

} // extern "C"
