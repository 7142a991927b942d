// Queue limits and queue settings: the defaults a queue starts with, the
// clamping setters drivers call while setting a queue up, and the stacking
// of a member device's limits onto a virtual device's.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/math64.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

namespace {

// The smaller of two limits, where zero means "no limit" on that side.
template <typename T> T min_not_zero(T a, T b)
{
	if (a == 0)
		return b;
	if (b == 0)
		return a;
	return a < b ? a : b;
}

unsigned long lcm_or_other(unsigned long a, unsigned long b)
{
	if (a == 0)
		return b;
	if (b == 0)
		return a;
	return (a / gcd(a, b)) * b;
}

} // namespace

unsigned long blk_max_low_pfn, blk_max_pfn;

extern "C" {

void blk_set_default_limits(struct queue_limits *lim)
{
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_integrity_segments = 0;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->chunk_sectors = 0;
	lim->max_write_same_sectors = 0;
	lim->max_discard_sectors = 0;
	lim->discard_granularity = 0;
	lim->discard_alignment = 0;
	lim->discard_misaligned = 0;
	lim->discard_zeroes_data = 0;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->bounce_pfn = BLK_BOUNCE_ANY >> 12;
	lim->alignment_offset = 0;
	lim->io_opt = 0;
	lim->misaligned = 0;
	lim->cluster = 1;
}
EXPORT_SYMBOL(blk_set_default_limits);

void blk_set_stacking_limits(struct queue_limits *lim)
{
	blk_set_default_limits(lim);
	lim->discard_zeroes_data = 1;
	lim->max_segments = 0xFFFF;
	lim->max_hw_sectors = 0xFFFFFFFFU;
	lim->max_sectors = 0xFFFFFFFFU;
	lim->max_segment_size = 0xFFFFFFFFU;
	lim->max_write_same_sectors = 0xFFFFFFFFU;
}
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
	// Every page of this system is reachable by the devices it has, so
	// no bounce pool is set up; the limit is recorded for the stacking
	// rules and the sysfs view.
	q->bounce_gfp = GFP_NOIO;
	u64 p = max_addr >> 12;
	q->limits.bounce_pfn = p < 1048575 ? p : max(static_cast<u64>(blk_max_low_pfn), p);
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
	if ((max_hw_sectors << 9) < 4096) {
		max_hw_sectors = 4096 >> 9;
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_hw_sectors);
	}
	limits->max_hw_sectors = max_hw_sectors;
	limits->max_sectors = min(max_hw_sectors, static_cast<unsigned int>(BLK_DEF_MAX_SECTORS));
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
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_segments);
	}
	q->limits.max_segments = max_segments;
}
EXPORT_SYMBOL(blk_queue_max_segments);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < 4096) {
		max_size = 4096;
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_size);
	}
	q->limits.max_segment_size = max_size;
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	if (mask < 4095) {
		mask = 4095;
		printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
	}
	q->limits.seg_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
	limits->io_min = min;
	if (limits->io_min < limits->logical_block_size)
		limits->io_min = limits->logical_block_size;
	if (limits->io_min < limits->physical_block_size)
		limits->io_min = limits->physical_block_size;
}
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
	int ret = 0;
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
	t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
	t->max_segments = min_not_zero(t->max_segments, b->max_segments);
	t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
	t->misaligned |= b->misaligned;

	unsigned int g = max(b->physical_block_size, b->io_min);
	unsigned int r = static_cast<unsigned int>(start % (g >> 9)) << 9;
	unsigned int alignment = (g + b->alignment_offset - r) % g;

	if (t->alignment_offset != alignment) {
		unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		unsigned int bottom = g + alignment;
		if (max(top, bottom) % min(top, bottom)) {
			t->misaligned = 1;
			ret = -1;
		}
	}

	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	t->io_opt = static_cast<unsigned int>(lcm_or_other(t->io_opt, b->io_opt));
	t->cluster &= b->cluster;
	t->discard_zeroes_data &= b->discard_zeroes_data;

	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->misaligned = 1;
		ret = -1;
	}
	t->raid_partial_stripes_expensive =
		max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

	t->alignment_offset = static_cast<unsigned int>(lcm_or_other(t->alignment_offset, alignment) %
							max(t->physical_block_size, t->io_min));
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = -1;
	}

	if (b->discard_granularity) {
		unsigned int balign = 0;
		if (b->max_discard_sectors && b->discard_granularity >= 512) {
			unsigned int gs = b->discard_granularity >> 9;
			unsigned int as = b->discard_alignment >> 9;
			balign = static_cast<unsigned int>((gs + as - (start % gs)) % gs) << 9;
		}
		if (t->discard_granularity != 0 && t->discard_alignment != balign) {
			unsigned int top = t->discard_granularity + t->discard_alignment;
			unsigned int bottom = b->discard_granularity + balign;
			if (max(top, bottom) % min(top, bottom))
				t->discard_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		t->discard_alignment = static_cast<unsigned int>(
			lcm_or_other(t->discard_alignment, balign) % t->discard_granularity);
	}
	return ret;
}
EXPORT_SYMBOL(blk_stack_limits);

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);

} // extern "C"

static int __init blk_settings_init(void)
{
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);
