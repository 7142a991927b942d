// Bios over user and kernel memory for command pass-through, and requests
// carrying them (block/bio-map.cpp, block/blk-map.cpp).
#pragma once

#include <uapi/varno/sg.h>
#include <varno/types.h>

struct bio;
struct block_device;
struct page;
struct request;
struct request_queue;

// Kept in bi_private of a bio that copies user memory.
struct bio_map_data {
	int nr_sgvecs;
	int is_our_pages; // 1: the pages were allocated here and are freed here
	struct sg_iovec sgvecs[];
};

// Pages a caller supplies for the copies instead of fresh ones.
struct rq_map_data {
	struct page **pages; // groups of 2^page_order pages
	int page_order;
	int nr_entries;
	unsigned long offset; // its page index picks the first page, its in-page part the first offset
	int null_mapped;      // no user data to copy in or out
	int from_user;	      // copy user data in even for a read
};

extern "C" {
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct sg_iovec *iov,
			      int iov_count, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data, unsigned long uaddr,
			  unsigned int len, int write_to_vm, gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
			     int iov_count, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr, unsigned int len,
			 int write_to_vm, gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void __user *ubuf,
		    unsigned long len, gfp_t gfp_mask);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct sg_iovec *iov, int iov_count, unsigned int len, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
// Replaces *bio_orig by a bounce copy when the queue cannot reach its pages.
void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig);
}
