// Attaching user and kernel buffers to pass-through requests: the pages
// are mapped directly when the queue can take them as they lie, copied
// otherwise, and undone after the request completed.
#include <varno/bio.h>
#include <varno/bio_map.h>
#include <varno/blkdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/sched.h>

namespace {

constexpr unsigned long kChunk = 1UL << 20; // bytes mapped per bio at most

unsigned long map_alignment(const struct request_queue *q) { return q->dma_alignment | q->dma_pad_mask; }

// Undoes a bio that never reached the device: nothing is copied back
// or dirtied, as for data that went out.
void undo_unused(struct bio *bio)
{
	bio->bi_rw |= REQ_WRITE;
	if (bio_flagged(bio, BIO_USER_MAPPED))
		bio_unmap_user(bio);
	else
		bio_uncopy_user(bio);
}

// Undoes one bio's user mapping or copy: 0 or -EFAULT.
int __blk_rq_unmap_user(struct bio *bio)
{
	if (!bio)
		return 0;
	if (bio_flagged(bio, BIO_USER_MAPPED)) {
		bio_unmap_user(bio);
		return 0;
	}
	return bio_uncopy_user(bio);
}

int __blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
		      unsigned long ubuf, unsigned int len, gfp_t gfp_mask)
{
	int reading = rq_data_dir(rq) == READ;
	struct bio *bio;
	if (!((ubuf | len) & map_alignment(q)) && !map_data)
		bio = bio_map_user(q, nullptr, ubuf, len, reading, gfp_mask);
	else
		bio = bio_copy_user(q, map_data, ubuf, len, reading, gfp_mask);
	if (IS_ERR(bio))
		return static_cast<int>(PTR_ERR(bio));
	if (map_data && map_data->null_mapped)
		bio_set_flag(bio, BIO_NULL_MAPPED);

	struct bio *orig_bio = bio;
	blk_queue_bounce(q, &bio);
	// The request's completion drops a reference; the unmapping needs
	// the bio after that.
	bio_get(bio);
	int ret = blk_rq_append_bio(q, rq, bio);
	if (ret) {
		// Releases a bounce copy, then undoes the mapping.
		bio_endio(bio, 0);
		undo_unused(orig_bio);
		bio_put(bio);
		return ret;
	}
	return static_cast<int>(bio->bi_iter.bi_size);
}

} // namespace

extern "C" {

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (!rq->bio) {
		blk_rq_bio_prep(q, rq, bio);
		return 0;
	}
	if (!ll_back_merge_fn(q, rq, bio))
		return -EINVAL;
	rq->biotail->bi_next = bio;
	rq->biotail = bio;
	rq->__data_len += bio->bi_iter.bi_size;
	return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void __user *ubuf,
		    unsigned long len, gfp_t gfp_mask)
{
	if (len > (static_cast<unsigned long>(queue_max_hw_sectors(q)) << 9))
		return -EINVAL;
	if (!len)
		return -EINVAL;
	if (!ubuf && (!map_data || !map_data->null_mapped))
		return -EINVAL;

	unsigned long uaddr = reinterpret_cast<unsigned long>(ubuf);
	unsigned long bytes_read = 0;
	struct bio *bio = nullptr;
	while (bytes_read != len) {
		unsigned long map_len = min(len - bytes_read, kChunk);
		unsigned long end = (uaddr + map_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long start = uaddr >> PAGE_SHIFT;
		// A misaligned buffer may need one more page than a chunk.
		if (end - start > BIO_MAX_PAGES)
			map_len -= PAGE_SIZE;
		int ret = __blk_rq_map_user(q, rq, map_data, uaddr, static_cast<unsigned int>(map_len), gfp_mask);
		if (!bio)
			bio = rq->bio;
		if (ret <= 0) {
			// An empty bio would never advance: undone like a failure.
			if (bio)
				blk_rq_unmap_user(bio);
			rq->bio = nullptr;
			return ret < 0 ? ret : -EINVAL;
		}
		bytes_read += static_cast<unsigned long>(ret);
		uaddr += static_cast<unsigned long>(ret);
		if (map_data)
			map_data->offset += static_cast<unsigned long>(ret);
	}
	if (!bio_flagged(bio, BIO_USER_MAPPED))
		rq->cmd_flags |= REQ_COPY_USER;
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_user);

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct sg_iovec *iov, int iov_count, unsigned int len, gfp_t gfp_mask)
{
	if (!iov || iov_count <= 0)
		return -EINVAL;
	bool unaligned = false;
	for (int i = 0; i < iov_count; i++) {
		if (!iov[i].iov_len)
			return -EINVAL;
		if (iov[i].iov_base & q->dma_alignment)
			unaligned = true;
	}
	struct bio *bio;
	int reading = rq_data_dir(rq) == READ;
	if (unaligned || (q->dma_pad_mask & len) || map_data)
		bio = bio_copy_user_iov(q, map_data, iov, iov_count, reading, gfp_mask);
	else
		bio = bio_map_user_iov(q, nullptr, iov, iov_count, reading, gfp_mask);
	if (IS_ERR(bio))
		return static_cast<int>(PTR_ERR(bio));
	if (bio->bi_iter.bi_size != len) {
		// The queue took less than the whole vector. The unmapping
		// drops every reference the bio has, so none is added first.
		bio_endio(bio, 0);
		undo_unused(bio);
		return -EINVAL;
	}
	if (!bio_flagged(bio, BIO_USER_MAPPED))
		rq->cmd_flags |= REQ_COPY_USER;
	blk_queue_bounce(q, &bio);
	bio_get(bio);
	blk_rq_bio_prep(q, rq, bio);
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_user_iov);

int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;
	while (bio) {
		struct bio *mapped_bio = bio;
		if (bio_flagged(bio, BIO_BOUNCED))
			mapped_bio = static_cast<struct bio *>(bio->bi_private);
		int ret2 = __blk_rq_unmap_user(mapped_bio);
		if (ret2 && !ret)
			ret = ret2;
		mapped_bio = bio;
		bio = bio->bi_next;
		bio_put(mapped_bio);
	}
	return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	if (len > (queue_max_hw_sectors(q) << 9))
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	int reading = rq_data_dir(rq) == READ;
	unsigned long addr = reinterpret_cast<unsigned long>(kbuf);
	unsigned long stack = reinterpret_cast<unsigned long>(current->stack);
	bool on_stack = addr >= stack && addr < stack + THREAD_SIZE;
	bool do_copy = ((addr | len) & map_alignment(q)) || on_stack;
	struct bio *bio = do_copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return static_cast<int>(PTR_ERR(bio));
	if (!reading)
		bio->bi_rw |= REQ_WRITE;
	if (do_copy)
		rq->cmd_flags |= REQ_COPY_USER;
	int ret = blk_rq_append_bio(q, rq, bio);
	if (ret) {
		// The copy's pages and map data go with it.
		bio_endio(bio, 0);
		return ret;
	}
	blk_queue_bounce(q, &rq->bio);
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_kern);

} // extern "C"
