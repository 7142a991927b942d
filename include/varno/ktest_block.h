// Block I/O of the in-kernel tests: a page to read into or write from, one
// synchronous request through a bio, and a bare request-based queue.
#pragma once

#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>

// A page that frees itself (get() is null when none could be had).
class KtestPage {
public:
	explicit KtestPage(gfp_t gfp = GFP_KERNEL) : page_(alloc_page(gfp)) {}
	~KtestPage()
	{
		if (page_)
			__free_page(page_);
	}
	KtestPage(const KtestPage &) = delete;
	KtestPage &operator=(const KtestPage &) = delete;
	struct page *get() const { return page_; }
	unsigned char *data() const { return static_cast<unsigned char *>(page_address(page_)); }
	// Fills the page with a pattern that differs with seed.
	void fill(unsigned int seed) const
	{
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			data()[i] = static_cast<unsigned char>(i * 13 + seed);
	}

private:
	struct page *page_;
};

// Submits one bio of `bytes` of page (from its start; none when bytes is 0,
// as for a flush) at `sector` of bdev and waits for it: submit_bio_wait's
// result.
inline int ktest_page_io(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned int bytes)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	if (!bio)
		return -ENOMEM;
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	if (bytes)
		bio_add_page(bio, page, bytes, 0);
	int err = submit_bio_wait(rw, bio);
	bio_put(bio);
	return err;
}

// A request-based queue whose driver takes nothing, so the test decides
// what happens to every request; torn down at the end of the scope. With
// an elevator named the queue is switched to it, and q() is null when
// that fails.
class KtestRequestQueue {
public:
	explicit KtestRequestQueue(const char *elevator = nullptr) : q_(blk_init_queue(idle_request_fn, nullptr))
	{
		if (q_ && elevator && elevator_change(q_, elevator)) {
			blk_cleanup_queue(q_);
			q_ = nullptr;
		}
	}
	~KtestRequestQueue()
	{
		if (q_)
			blk_cleanup_queue(q_);
	}
	KtestRequestQueue(const KtestRequestQueue &) = delete;
	KtestRequestQueue &operator=(const KtestRequestQueue &) = delete;
	struct request_queue *q() const { return q_; }

private:
	static void idle_request_fn(struct request_queue *) {}
	struct request_queue *q_;
};
