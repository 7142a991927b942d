// Multi-queue starts and their undoing: the drain buffer's extra segment
// is added by a start and taken back by the undo only while it is still
// counted, so a request partly completed and sent again keeps the count
// of what it carries.
#include <varno/bio.h>
#include <varno/bitops.h>
#include <varno/blkdev.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/tblk.h>
#include <varno/timer.h>

#include "blk-mq.h"
#include "blk.h"
#include "tblk_test_disk.h"

namespace {

// A one-page write bio at `sector`.
struct bio *page_bio(struct page *page, sector_t sector)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	if (!bio)
		return nullptr;
	bio->bi_io_vec[0].bv_page = page;
	bio->bi_io_vec[0].bv_offset = 0;
	bio->bi_io_vec[0].bv_len = PAGE_SIZE;
	bio->bi_vcnt = 1;
	bio->bi_iter.bi_size = PAGE_SIZE;
	bio->bi_iter.bi_sector = sector;
	bio->bi_rw = REQ_WRITE;
	return bio;
}

} // namespace

KTEST(blk_mq, a_requeue_after_a_partial_completion_keeps_the_segment_count)
{
	TblkTestDisk disk(tblk_single_hw_queue_config());
	KT_ASSERT(disk.ok());
	struct request_queue *q = disk.q();
	KT_ASSERT(q->mq_ops != nullptr);
	// Pages 0 and 2 of four: never contiguous, so two segments.
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	KT_ASSERT(pages);
	struct bio *first = page_bio(pages, 0);
	struct bio *second = page_bio(pfn_to_page(page_to_pfn(pages) + 2), PAGE_SIZE >> 9);
	struct request *rq = blk_mq_alloc_request(q, WRITE, GFP_KERNEL, false);
	const unsigned int saved_drain = q->dma_drain_size;
	if (first && second && rq) {
		rq->cmd_flags &= ~REQ_IO_STAT;
		rq->bio = first;
		first->bi_next = second;
		rq->biotail = second;
		rq->__data_len = 2 * PAGE_SIZE;
		rq->__sector = 0;
		blk_recalc_rq_segments(rq);
		KT_EXPECT_EQ(rq->nr_phys_segments, 2);
		q->dma_drain_size = 512;

		blk_mq_start_request(rq, true);
		KT_EXPECT_EQ(rq->nr_phys_segments, 3);
		// The first page is done: the recount leaves the drain out.
		KT_EXPECT(blk_update_request(rq, 0, PAGE_SIZE));
		KT_EXPECT_EQ(rq->nr_phys_segments, 1);
		__blk_mq_requeue_request(rq);
		KT_EXPECT_EQ(rq->nr_phys_segments, 1);

		// Sent again and undone again, the count comes back to the data's.
		blk_mq_start_request(rq, true);
		KT_EXPECT_EQ(rq->nr_phys_segments, 2);
		__blk_mq_requeue_request(rq);
		KT_EXPECT_EQ(rq->nr_phys_segments, 1);

		q->dma_drain_size = saved_drain;
		del_timer_sync(&q->timeout);
		rq->bio = rq->biotail = nullptr;
		rq->__data_len = 0;
	}
	q->dma_drain_size = saved_drain;
	if (rq)
		blk_mq_free_request(rq);
	if (second)
		bio_put(second);
	if (first)
		bio_put(first);
	__free_pages(pages, 2);
	KT_ASSERT(first && second && rq);
}
