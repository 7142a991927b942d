// Segment counting and merging: how many physical segments a bio or a
// request has under its queue's limits, the scatter list of those segments,
// and whether a bio or a request may join another request.
#include "blk-merge-rules.h"

#include <varno/bio_integrity.h>
#include <varno/bitops.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/ioprio.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "blk.h"

namespace {

blk_rules::segment_limits limits_of(struct request_queue *q)
{
	return {q->limits.cluster != 0, blk_queue_flag(q, QUEUE_FLAG_NO_SG_MERGE), q->limits.max_segment_size,
		q->limits.seg_boundary_mask, q->limits.bounce_pfn};
}

// The segments of a chain of bios starting at `bio` (one bio when `single`).
blk_rules::segment_count count_chain(struct request_queue *q, struct bio *bio, bool single)
{
	// Discard and write-same bios count as one segment whatever they hold.
	if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
		return {1, 0, 0};
	return blk_rules::count_segments(limits_of(q), [&](auto take) {
		for (struct bio *b = bio; b; b = single ? nullptr : b->bi_next) {
			struct bio_vec bv;
			struct bvec_iter iter;
			bio_for_each_segment(bv, b, iter) take(piece_of(bv));
		}
	});
}

// Whether the last segment of `bio` and the first of `nxt` merge. A
// last bio without data (a discard) has no piece to keep apart, so its
// single segment joins.
bool bio_segments_merge(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	if (!q->limits.cluster)
		return false;
	if (bio->bi_seg_back_size + nxt->bi_seg_front_size > q->limits.max_segment_size)
		return false;
	if (!bio_has_data(bio))
		return true;
	if (!bio_has_data(nxt))
		return false;
	// The last vector of bio and the first of nxt.
	struct bvec_iter it = bio->bi_iter;
	struct bio_vec last{};
	struct bio_vec bv;
	bio_for_each_segment(bv, bio, it) last = bv;
	struct bio_vec first = bio_iovec(nxt);
	blk_rules::phys_piece a = piece_of(last), b = piece_of(first);
	if (!blk_rules::pieces_contiguous(a, b))
		return false;
	return blk_rules::seg_boundary_ok(q->limits.seg_boundary_mask, a.phys + a.len - bio->bi_seg_back_size,
					  b.phys + nxt->bi_seg_front_size - 1);
}

// The most sectors rq may hold once it starts at `start`: a front merge
// moves the start back, and the chunk that bounds the request is then the
// one the new start lies in.
unsigned int max_sectors_from(struct request *rq, sector_t start)
{
	struct request_queue *q = rq->q;
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
		return q->limits.max_hw_sectors;
	return blk_max_sectors_at(q, blk_kind_max_sectors(q, rq->cmd_flags), start);
}

// Whether joining prev's last piece to next's first leaves a gap inside a
// command: either does not meet the other on a page boundary.
bool gap_at_join(const struct bio *prev, const struct bio *next)
{
	if (!prev->bi_vcnt || !next->bi_vcnt)
		return false;
	return bvec_gap_at_join(&prev->bi_io_vec[prev->bi_vcnt - 1], next->bi_io_vec->bv_offset);
}

unsigned int blk_rq_get_max_sectors(struct request *rq)
{
	return max_sectors_from(rq, blk_rq_pos(rq));
}

// Points the first entry of sglist at the bio's current piece: the single
// entry of a discard or write-same bio.
int map_single_entry(struct bio *bio, struct scatterlist *sglist, struct scatterlist **sg)
{
	struct bio_vec bv = bio_iovec(bio);
	*sg = sglist;
	sg_set_page(*sg, bv.bv_page, bv.bv_len, bv.bv_offset);
	return 1;
}

// Maps the pieces of the chain from `bio` into sglist; *sg is the current
// entry (null: none yet) and is left on the last one filled. The entries
// used. The merge test is the one segment counting uses (with no limit
// from high pages or QUEUE_FLAG_NO_SG_MERGE), so a list sized by the
// counted segments is never overrun.
int __blk_bios_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist,
		      struct scatterlist **sg)
{
	if (bio->bi_rw & REQ_DISCARD) {
		// A discard carries a payload only for devices that want one.
		if (!bio->bi_vcnt)
			return 0;
		return map_single_entry(bio, sglist, sg);
	}
	if (bio->bi_rw & REQ_WRITE_SAME)
		return map_single_entry(bio, sglist, sg);

	blk_rules::segment_limits lim = {q->limits.cluster != 0, false, q->limits.max_segment_size,
					 q->limits.seg_boundary_mask};
	int nsegs = 0;
	blk_rules::phys_piece prev{0, 0};
	for (; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter)
		{
			blk_rules::phys_piece piece = piece_of(bv);
			if (*sg && blk_rules::pieces_merge(lim, prev, piece, (*sg)->length)) {
				(*sg)->length += bv.bv_len;
			} else {
				if (!*sg) {
					*sg = sglist;
				} else {
					sg_unmark_end(*sg);
					*sg = sg_next(*sg);
				}
				sg_set_page(*sg, bv.bv_page, bv.bv_len, bv.bv_offset);
				nsegs++;
			}
			prev = piece;
		}
	}
	return nsegs;
}

void req_set_nomerge(struct request_queue *q, struct request *req)
{
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
}

int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
	unsigned int nr = bio_phys_segments(q, bio);
	if (req->nr_phys_segments + nr > queue_max_segments(q)) {
		req_set_nomerge(q, req);
		return 0;
	}
	if (bio_integrity(bio) && blk_integrity_merge_bio(q, req, bio)) {
		req_set_nomerge(q, req);
		return 0;
	}
	req->nr_phys_segments = static_cast<unsigned short>(req->nr_phys_segments + nr);
	return 1;
}

// On a single-queue queue `special` is driver data, and a request that
// carries it is never merged; on a multi-queue queue every request
// carries its driver payload there, which says nothing about merging.
bool has_driver_special(struct request *rq) { return rq->special && !rq->q->mq_ops; }

// Write-same requests repeat one block: they join only when it is the same.
bool same_write_same_block(struct bio *a, struct bio *b)
{
	return a->bi_io_vec->bv_page == b->bi_io_vec->bv_page && a->bi_io_vec->bv_offset == b->bi_io_vec->bv_offset;
}

int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next)
{
	if (has_driver_special(req) || has_driver_special(next))
		return 0;
	if (!blk_rules::fits_sectors(blk_rq_sectors(req), blk_rq_sectors(next), blk_rq_get_max_sectors(req)))
		return 0;
	// Two requests join under the same gap rule a bio does.
	if (blk_queue_flag(q, QUEUE_FLAG_SG_GAPS) && gap_at_join(req->biotail, next->bio))
		return 0;
	bool ends_merge = bio_segments_merge(q, req->biotail, next->bio);
	unsigned int total = blk_rules::joined_segments(req->nr_phys_segments, next->nr_phys_segments, ends_merge);
	if (ends_merge) {
		const unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;
		if (req->nr_phys_segments == 1)
			req->bio->bi_seg_front_size = seg_size;
		if (next->nr_phys_segments == 1)
			next->biotail->bi_seg_back_size = seg_size;
	}
	if (total > queue_max_segments(q))
		return 0;
	if (blk_integrity_merge_rq(q, req, next))
		return 0;
	req->nr_phys_segments = static_cast<unsigned short>(total);
	return 1;
}

// Moves next's bios behind rq's and frees next.
int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return 0;
	if ((req->cmd_flags & (REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME)) !=
	    (next->cmd_flags & (REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME)))
		return 0;
	if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
		return 0;
	if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || has_driver_special(next))
		return 0;
	if ((req->cmd_flags & REQ_WRITE_SAME) && !same_write_same_block(req->bio, next->bio))
		return 0;
	if (!ll_merge_requests_fn(q, req, next))
		return 0;
	if (((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE) ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	// The merged request keeps the earlier start time.
	if (time_after(req->start_time, next->start_time))
		req->start_time = next->start_time;
	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->__data_len += blk_rq_bytes(next);
	elv_merge_requests(q, req, next);
	// The request merged away leaves the statistics as if it had ended
	// without I/O of its own.
	if (blk_do_io_stat(next) && next->part) {
		struct hd_struct *part = next->part;
		part_round_stats(raw_smp_processor_id(), part);
		part_dec_in_flight(part, rq_data_dir(next));
		if (part->partno)
			hd_struct_put(part);
		next->part = nullptr;
	}
	req->ioprio = static_cast<unsigned short>(ioprio_best(req->ioprio, next->ioprio));
	if (next->cpu != -1)
		req->cpu = next->cpu;
	next->bio = nullptr;
	__blk_put_request(q, next);
	return 1;
}

} // namespace

extern "C" {

int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return static_cast<int>(bio->bi_phys_segments);
}

void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	blk_rules::segment_count c = count_chain(q, bio, true);
	bio->bi_phys_segments = c.segments;
	bio->bi_seg_front_size = c.front_size;
	bio->bi_seg_back_size = c.back_size;
	bio_set_flag(bio, BIO_SEG_VALID);
}
EXPORT_SYMBOL(blk_recount_segments);

void blk_recalc_rq_segments(struct request *rq)
{
	// The count below is the bios' alone: no drain segment stays counted.
	clear_bit(REQ_ATOM_DRAIN_COUNTED, &rq->atomic_flags);
	if (!rq->bio) {
		rq->nr_phys_segments = 0;
		return;
	}
	blk_rules::segment_count c = count_chain(rq->q, rq->bio, false);
	rq->nr_phys_segments = static_cast<unsigned short>(c.segments);
	if (rq->bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
		return;
	// A segment may run across bios: the request's first and last
	// segments are what a later join of two requests adds together, so
	// the end bios must know their full size, or the join could build a
	// segment above max_segment_size that the scatter list then splits
	// beyond the counted segments. Sizes only grow here: a larger one is
	// the safer guess.
	if (c.front_size > rq->bio->bi_seg_front_size)
		rq->bio->bi_seg_front_size = c.front_size;
	if (c.back_size > rq->biotail->bi_seg_back_size)
		rq->biotail->bi_seg_back_size = c.back_size;
}

int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	struct scatterlist *sg = nullptr;
	int nsegs = rq->bio ? __blk_bios_map_sg(q, rq->bio, sglist, &sg) : 0;

	// Round a user copy up to the device's padding; the driver transfers
	// the extra bytes from or into the bounce pages behind the data.
	unsigned int len = blk_rq_bytes(rq);
	if (sg && (rq->cmd_flags & REQ_COPY_USER) && (len & q->dma_pad_mask)) {
		unsigned int pad_len = (q->dma_pad_mask & ~len) + 1;
		sg->length += pad_len;
		rq->extra_len += pad_len;
	}

	// The drain entry is counted for requests with data only (see
	// blk_peek_request), so only those get it.
	if (sg && q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
		if (rq->cmd_flags & REQ_WRITE)
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg_unmark_end(sg);
		sg = sg_next(sg);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    static_cast<unsigned int>(offset_in_page(q->dma_drain_buffer)));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}

	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);

int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
	struct scatterlist *sg = nullptr;
	struct bio *next = bio->bi_next;
	bio->bi_next = nullptr;
	int nsegs = __blk_bios_map_sg(q, bio, sglist, &sg);
	bio->bi_next = next;
	if (sg)
		sg_mark_end(sg);
	BUG_ON(bio->bi_phys_segments && nsegs > static_cast<int>(bio->bi_phys_segments));
	return nsegs;
}
EXPORT_SYMBOL(blk_bio_map_sg);

int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	if (!blk_rules::fits_sectors(blk_rq_sectors(req), bio_sectors(bio), blk_rq_get_max_sectors(req))) {
		req_set_nomerge(q, req);
		return 0;
	}
	if (!bio_flagged(req->biotail, BIO_SEG_VALID))
		blk_recount_segments(q, req->biotail);
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return ll_new_hw_segment(q, req, bio);
}

int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
	// Bounded from the start the request would have, in that start's
	// chunk.
	if (!blk_rules::fits_sectors(blk_rq_sectors(req), bio_sectors(bio), max_sectors_from(req, bio->bi_iter.bi_sector))) {
		req_set_nomerge(q, req);
		return 0;
	}
	// The join of a front merge is the bio's end against the request's
	// start.
	if (blk_queue_flag(q, QUEUE_FLAG_SG_GAPS) && gap_at_join(bio, req->bio))
		return 0;
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	if (!bio_flagged(req->bio, BIO_SEG_VALID))
		blk_recount_segments(q, req->bio);
	return ll_new_hw_segment(q, req, bio);
}

int attempt_back_merge(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_latter_request(q, rq);
	return next ? attempt_merge(q, rq, next) : 0;
}

int attempt_front_merge(struct request_queue *q, struct request *rq)
{
	struct request *prev = elv_former_request(q, rq);
	return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	return attempt_merge(q, rq, next);
}

void blk_rq_set_mixed_merge(struct request *rq)
{
	if (rq->cmd_flags & REQ_MIXED_MERGE)
		return;
	u64 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		WARN_ON_ONCE((bio->bi_rw & REQ_FAILFAST_MASK) && (bio->bi_rw & REQ_FAILFAST_MASK) != ff);
		bio->bi_rw |= ff;
	}
	rq->cmd_flags |= REQ_MIXED_MERGE;
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
	// A discard carries no data but still joins a neighbouring discard;
	// the kind checks below keep it away from everything else.
	if (!rq_mergeable(rq) || (bio->bi_rw & REQ_NOMERGE_FLAGS))
		return false;
	if ((bio->bi_rw & (REQ_DISCARD | REQ_SECURE)) != (rq->cmd_flags & (REQ_DISCARD | REQ_SECURE)))
		return false;
	if (bio_data_dir(bio) != rq_data_dir(rq))
		return false;
	if (rq->rq_disk != bio->bi_bdev->bd_disk || has_driver_special(rq))
		return false;
	// Either both carry integrity data or neither.
	if ((bio_integrity(bio) != nullptr) != (rq->bio && bio_integrity(rq->bio)))
		return false;
	if ((rq->cmd_flags & REQ_WRITE_SAME) != (bio->bi_rw & REQ_WRITE_SAME))
		return false;
	if ((rq->cmd_flags & REQ_WRITE_SAME) && !same_write_same_block(rq->bio, bio))
		return false;
	// A device that cannot take gaps inside a command takes a bio only
	// when the join lands on a page boundary on both sides.
	if (blk_queue_flag(rq->q, QUEUE_FLAG_SG_GAPS) && gap_at_join(rq->biotail, bio))
		return false;
	return true;
}

int blk_try_merge(struct request *rq, struct bio *bio)
{
	if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
		return ELV_BACK_MERGE;
	if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
		return ELV_FRONT_MERGE;
	return ELV_NO_MERGE;
}

} // extern "C"
