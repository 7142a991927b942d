// The batch commands: discard, write-same and zero-out of a sector range,
// each issued as a stream of bios that are waited for together.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/memory.h>
#include <varno/printk.h>
#include <varno/sched.h>

#include "blk-lib-rules.h"

namespace {

// The bios of one command in flight. `done` is 1 for the issuer plus one
// per bio; bit 0 of `flags` stays set while no bio failed.
struct bio_batch {
	atomic_t done;
	unsigned long flags;
	struct completion *wait;
};

constexpr unsigned int BIO_BATCH_OK = 0;

void bio_batch_end_io(struct bio *bio, int err)
{
	auto *bb = static_cast<struct bio_batch *>(bio->bi_private);
	if (err && err != -EOPNOTSUPP)
		clear_bit(BIO_BATCH_OK, &bb->flags);
	if (atomic_dec_and_test(&bb->done))
		complete(bb->wait);
	bio_put(bio);
}

// A batch on the issuer's stack; finish() drops the issuer's count and
// waits for the bios still in flight.
struct Batch {
	struct completion wait;
	struct bio_batch bb;
	Batch()
	{
		init_completion(&wait);
		atomic_set(&bb.done, 1);
		bb.flags = 1UL << BIO_BATCH_OK;
		bb.wait = &wait;
	}
	void add(struct bio *bio)
	{
		bio->bi_end_io = bio_batch_end_io;
		bio->bi_private = &bb;
		atomic_inc(&bb.done);
	}
	// True when every bio succeeded (or only lacked support).
	bool finish()
	{
		if (!atomic_dec_and_test(&bb.done))
			wait_for_completion_io(&wait);
		return test_bit(BIO_BATCH_OK, &bb.flags);
	}
	Batch(const Batch &) = delete;
	Batch &operator=(const Batch &) = delete;
};

unsigned int discard_alignment_bytes(struct block_device *bdev, struct request_queue *q)
{
	if (bdev->bd_part && bdev->bd_part->partno)
		return bdev->bd_part->discard_alignment;
	return q->limits.discard_alignment;
}

} // namespace

extern "C" {

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned long flags)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	if (!blk_queue_flag(q, QUEUE_FLAG_DISCARD))
		return -EOPNOTSUPP;
	const auto geo = blk_lib_rules::discard_geometry_of(q->limits.discard_granularity,
							    discard_alignment_bytes(bdev, q),
							    q->limits.max_discard_sectors);
	if (!geo.max)
		return -EOPNOTSUPP;
	int type = REQ_WRITE | REQ_DISCARD;
	if (flags & BLKDEV_DISCARD_SECURE) {
		if (!blk_queue_flag(q, QUEUE_FLAG_SECDISCARD))
			return -EOPNOTSUPP;
		type |= REQ_SECURE;
	}

	int ret = 0;
	Batch batch;
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (nr_sects) {
		struct bio *bio = bio_alloc_bioset(gfp_mask, 1, fs_bio_set);
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		const u64 req = blk_lib_rules::discard_chunk(geo, sector, nr_sects);
		bio->bi_iter.bi_sector = sector;
		bio->bi_iter.bi_size = static_cast<unsigned int>(req << 9);
		bio->bi_bdev = bdev;
		batch.add(bio);
		sector += req;
		nr_sects -= req;
		submit_bio(type, bio);
		// A whole-device discard may take a while.
		cond_resched();
	}
	blk_finish_plug(&plug);
	if (!batch.finish())
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_discard);

int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			    struct page *page)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	const unsigned int max_sectors = q->limits.max_write_same_sectors;
	if (!max_sectors)
		return -EOPNOTSUPP;
	const unsigned int lbs = bdev_logical_block_size(bdev);

	int ret = 0;
	Batch batch;
	while (nr_sects) {
		struct bio *bio = bio_alloc_bioset(gfp_mask, 1, fs_bio_set);
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		const u64 n = blk_lib_rules::write_same_chunk(max_sectors, nr_sects, lbs);
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		bio->bi_vcnt = 1;
		bio->bi_io_vec[0].bv_page = page;
		bio->bi_io_vec[0].bv_offset = 0;
		bio->bi_io_vec[0].bv_len = lbs;
		bio->bi_iter.bi_size = static_cast<unsigned int>(n << 9);
		batch.add(bio);
		sector += n;
		nr_sects -= n;
		submit_bio(REQ_WRITE | REQ_WRITE_SAME, bio);
	}
	if (!batch.finish())
		ret = -ENOTSUPP;
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_write_same);

// Zeroes by plain writes of the zero page, up to 256 pages a bio.
static int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
	int ret = 0;
	Batch batch;
	while (nr_sects) {
		const unsigned int vecs = nr_sects < BIO_MAX_PAGES ? static_cast<unsigned int>(nr_sects) : BIO_MAX_PAGES;
		struct bio *bio = bio_alloc_bioset(gfp_mask, static_cast<int>(vecs), fs_bio_set);
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		bio->bi_iter.bi_sector = sector;
		bio->bi_bdev = bdev;
		batch.add(bio);
		while (nr_sects) {
			const unsigned int sz = nr_sects < (PAGE_SIZE >> 9) ? static_cast<unsigned int>(nr_sects)
									    : static_cast<unsigned int>(PAGE_SIZE >> 9);
			const int added = bio_add_page(bio, zero_page(), sz << 9, 0);
			nr_sects -= static_cast<unsigned int>(added) >> 9;
			sector += static_cast<unsigned int>(added) >> 9;
			if (static_cast<unsigned int>(added) < (sz << 9))
				break;
		}
		submit_bio(WRITE, bio);
	}
	if (!batch.finish())
		ret = -EIO;
	return ret;
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (q && q->limits.max_write_same_sectors) {
		if (!blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page()))
			return 0;
		char name[BDEVNAME_SIZE];
		printk(KERN_ERR "%s: WRITE SAME failed. Manually zeroing.\n", bdevname(bdev, name));
	}
	return __blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask);
}
EXPORT_SYMBOL(blkdev_issue_zeroout);

} // extern "C"
