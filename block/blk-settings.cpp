// Queue limits and queue settings: the defaults a queue starts with, the
// clamping setters drivers call while setting a queue up, and the stacking
// of a member device's limits onto a virtual device's.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/math64.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

#include "blk-settings-rules.h"

unsigned long blk_max_low_pfn, blk_max_pfn;

namespace {

// A limit the driver asked below what the block layer works with is raised
// to the minimum, and the setter says so in the log (a mask in hex).
template <typename T> T raised_to_minimum(const char *setter, T asked, T value)
{
	if (value != asked) {
		if constexpr (sizeof(T) == sizeof(unsigned long))
			printk(KERN_INFO "%s: set to minimum %lx\n", setter, static_cast<unsigned long>(value));
		else
			printk(KERN_INFO "%s: set to minimum %d\n", setter, static_cast<int>(value));
	}
	return value;
}

} // namespace

extern "C" {

void blk_set_default_limits(struct queue_limits *lim) { blk_rules::set_default_limits(*lim); }
EXPORT_SYMBOL(blk_set_default_limits);

void blk_set_stacking_limits(struct queue_limits *lim) { blk_rules::set_stacking_limits(*lim); }
EXPORT_SYMBOL(blk_set_stacking_limits);

void blk_queue_make_request(struct request_queue *q, make_request_proc mfn)
{
	q->nr_requests = 128;
	q->make_request_fn = mfn;
	blk_queue_dma_alignment(q, 511);
	blk_queue_congestion_threshold(q);
	q->nr_batching = 32;
	blk_set_default_limits(&q->limits);
	blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
}
EXPORT_SYMBOL(blk_queue_make_request);

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
	// A device that cannot reach the first 4 GiB gets its bounce pages
	// from the DMA zone's emergency pool; above that every page of this
	// system is directly addressable and no pool is needed.
	q->bounce_gfp = GFP_NOIO;
	if (blk_rules::bounce_from_dma_zone(max_addr)) {
		init_emergency_isa_pool();
		q->bounce_gfp = gfp_t{GFP_NOIO} | GFP_DMA;
	}
	q->limits.bounce_pfn = blk_rules::bounce_pfn_for(max_addr, blk_max_low_pfn);
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
	unsigned int n = blk_rules::raise_max_hw_sectors(max_hw_sectors);
	if (n != max_hw_sectors)
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, n);
	blk_rules::set_max_hw_sectors(*limits, n);
}
EXPORT_SYMBOL(blk_limits_max_hw_sectors);

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}
EXPORT_SYMBOL(blk_queue_max_hw_sectors);

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	BUG_ON(!chunk_sectors || (chunk_sectors & (chunk_sectors - 1)));
	q->limits.chunk_sectors = chunk_sectors;
}
EXPORT_SYMBOL(blk_queue_chunk_sectors);

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int n) { q->limits.max_discard_sectors = n; }
EXPORT_SYMBOL(blk_queue_max_discard_sectors);

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int n)
{
	q->limits.max_write_same_sectors = n;
}
EXPORT_SYMBOL(blk_queue_max_write_same_sectors);

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_segments = raised_to_minimum(__func__, max_segments, blk_rules::raise_max_segments(max_segments));
}
EXPORT_SYMBOL(blk_queue_max_segments);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	q->limits.max_segment_size = raised_to_minimum(__func__, max_size, blk_rules::raise_max_segment_size(max_size));
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.seg_boundary_mask = raised_to_minimum(__func__, mask, blk_rules::raise_seg_boundary_mask(mask));
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	blk_rules::set_logical_block_size(q->limits, size);
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	blk_rules::set_physical_block_size(q->limits, size);
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	blk_rules::set_alignment_offset(q->limits, offset);
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

void blk_limits_io_min(struct queue_limits *limits, unsigned int min) { blk_rules::set_io_min(*limits, min); }
EXPORT_SYMBOL(blk_limits_io_min);

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
EXPORT_SYMBOL(blk_queue_io_min);

void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }
EXPORT_SYMBOL(blk_limits_io_opt);

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }
EXPORT_SYMBOL(blk_queue_io_opt);

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = static_cast<unsigned int>(mask); }
EXPORT_SYMBOL(blk_queue_dma_alignment);

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > 4096);
	if (static_cast<unsigned int>(mask) > q->dma_alignment)
		q->dma_alignment = static_cast<unsigned int>(mask);
}
EXPORT_SYMBOL(blk_queue_update_dma_alignment);

void blk_queue_dma_pad(struct request_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }
EXPORT_SYMBOL(blk_queue_dma_pad);

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_pad);

int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn dma_drain_needed, void *buf,
			unsigned int size)
{
	if (queue_max_segments(q) < 2)
		return -EINVAL;
	// One segment is kept for the drain entry.
	blk_queue_max_segments(q, static_cast<unsigned short>(queue_max_segments(q) - 1));
	q->dma_drain_needed = dma_drain_needed;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}
EXPORT_SYMBOL(blk_queue_dma_drain);

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
EXPORT_SYMBOL(blk_queue_rq_timeout);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_proc pfn) { q->prep_rq_fn = pfn; }
EXPORT_SYMBOL(blk_queue_prep_rq);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_proc ufn) { q->unprep_rq_fn = ufn; }
EXPORT_SYMBOL(blk_queue_unprep_rq);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_proc fn) { q->softirq_done_fn = fn; }
EXPORT_SYMBOL(blk_queue_softirq_done);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_proc fn) { q->rq_timed_out_fn = fn; }
EXPORT_SYMBOL(blk_queue_rq_timed_out);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_proc mbfn) { q->merge_bvec_fn = mbfn; }
EXPORT_SYMBOL(blk_queue_merge_bvec);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_proc fn) { q->lld_busy_fn = fn; }
EXPORT_SYMBOL(blk_queue_lld_busy);

void blk_queue_flush(struct request_queue *q, unsigned int flush)
{
	const unsigned int allowed = static_cast<unsigned int>(REQ_FLUSH | REQ_FUA);
	WARN_ON_ONCE(flush & ~allowed);
	if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
		flush &= ~static_cast<unsigned int>(REQ_FUA);
	q->flush_flags = flush & allowed;
}
EXPORT_SYMBOL(blk_queue_flush);

void blk_queue_flush_queueable(struct request_queue *q, bool queueable) { q->flush_not_queueable = !queueable; }
EXPORT_SYMBOL(blk_queue_flush_queueable);

int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
	return blk_rules::stack_limits(*t, *b, start);
}
EXPORT_SYMBOL(blk_stack_limits);

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);

int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
	struct request_queue *bq = bdev_get_queue(bdev);
	start += bdev->bd_part ? bdev->bd_part->start_sect : 0;
	return blk_stack_limits(t, &bq->limits, start);
}
EXPORT_SYMBOL(bdev_stack_limits);

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
	struct request_queue *t = disk->queue;
	if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
		char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
		disk_name(disk, 0, top);
		bdevname(bdev, bottom);
		printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
	}
}
EXPORT_SYMBOL(disk_stack_limits);

} // extern "C"

static int __init blk_settings_init(void)
{
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);
