// Block I/O of the in-kernel tests: one synchronous request through a bio.
#pragma once

#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>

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
