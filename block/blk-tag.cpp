// Legacy tagged queuing: request-based drivers whose hardware needs a
// small number per command take one from the queue's tag map when they
// start a request and give it back at completion or requeue. A map may
// be shared by several queues; the bitmap is claimed and released with
// atomic bit operations since their locks differ.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr size_t map_words(int depth) { return BITS_TO_LONGS(static_cast<size_t>(depth)); }

// Builds the arrays of a map of `depth` tags; a queue caps the depth at
// twice its request count.
int init_tag_map(struct request_queue *q, struct blk_queue_tag *tags, int depth)
{
	if (q && depth > static_cast<int>(q->nr_requests * 2)) {
		depth = static_cast<int>(q->nr_requests * 2);
		printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	auto *tag_index = static_cast<struct request **>(kzalloc(static_cast<size_t>(depth) * sizeof(struct request *), GFP_ATOMIC));
	if (!tag_index)
		return -ENOMEM;
	auto *tag_map = static_cast<unsigned long *>(kzalloc(map_words(depth) * sizeof(unsigned long), GFP_ATOMIC));
	if (!tag_map) {
		kfree(tag_index);
		return -ENOMEM;
	}
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	tags->tag_index = tag_index;
	tags->tag_map = tag_map;
	return 0;
}

struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth)
{
	auto *tags = static_cast<struct blk_queue_tag *>(kmalloc(sizeof(struct blk_queue_tag), GFP_ATOMIC));
	if (!tags)
		return nullptr;
	if (init_tag_map(q, tags, depth)) {
		kfree(tags);
		return nullptr;
	}
	atomic_set(&tags->refcnt, 1);
	tags->busy = 0;
	return tags;
}

// Drops a reference; the last one frees the map, whose tags must all be
// free by then.
bool __blk_free_tags(struct blk_queue_tag *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return false;
	BUG_ON(find_first_bit(bqt->tag_map, static_cast<unsigned long>(bqt->max_depth)) <
	       static_cast<unsigned long>(bqt->max_depth));
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
	return true;
}

} // namespace

extern "C" {

void __blk_queue_free_tags(struct request_queue *q)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return;
	__blk_free_tags(bqt);
	q->queue_tags = nullptr;
	queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}

void blk_free_tags(struct blk_queue_tag *bqt) { __blk_free_tags(bqt); }
EXPORT_SYMBOL(blk_free_tags);

// The map itself goes with the queue.
void blk_queue_free_tags(struct request_queue *q) { queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q); }
EXPORT_SYMBOL(blk_queue_free_tags);

struct blk_queue_tag *blk_init_tags(int depth) { return __blk_queue_init_tags(nullptr, depth); }
EXPORT_SYMBOL(blk_init_tags);

int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags)
{
	BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
	if (!tags && !q->queue_tags) {
		tags = __blk_queue_init_tags(q, depth);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		int rc = blk_queue_resize_tags(q, depth);
		if (rc)
			return rc;
		queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
		return 0;
	} else {
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_init_tags);

int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return -ENXIO;
	// Shrinking only lowers the depth handed out: tags above it may
	// still be busy, and the arrays stay.
	if (new_depth <= bqt->real_max_depth) {
		bqt->max_depth = new_depth;
		return 0;
	}
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	struct blk_queue_tag grown = {};
	if (init_tag_map(q, &grown, new_depth))
		return -ENOMEM;
	// The queue may cap the depth below the arrays it has (its request
	// count lowered since): the old entries would not fit the new arrays,
	// so the old ones stay and only the depth handed out changes.
	if (grown.real_max_depth <= bqt->real_max_depth) {
		kfree(grown.tag_index);
		kfree(grown.tag_map);
		bqt->max_depth = grown.real_max_depth;
		return 0;
	}
	memcpy(grown.tag_index, bqt->tag_index, static_cast<size_t>(bqt->real_max_depth) * sizeof(struct request *));
	memcpy(grown.tag_map, bqt->tag_map, map_words(bqt->real_max_depth) * sizeof(unsigned long));
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	bqt->tag_index = grown.tag_index;
	bqt->tag_map = grown.tag_map;
	bqt->real_max_depth = bqt->max_depth = grown.real_max_depth;
	return 0;
}
EXPORT_SYMBOL(blk_queue_resize_tags);

struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	if (!bqt || tag < 0 || tag >= bqt->real_max_depth)
		return nullptr;
	return bqt->tag_index[tag];
}
EXPORT_SYMBOL(blk_queue_find_tag);

void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	int tag = rq->tag;
	lockdep_assert_held(q->queue_lock);
	BUG_ON(tag < 0 || tag >= bqt->real_max_depth);
	list_del_init(&rq->queuelist);
	rq->cmd_flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (unlikely(!bqt->tag_index[tag]))
		printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	bqt->tag_index[tag] = nullptr;
	if (unlikely(!test_bit(tag, bqt->tag_map))) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
	// The bit guards the index entry: release ordering.
	clear_bit_unlock(tag, bqt->tag_map);
}
EXPORT_SYMBOL(blk_queue_end_tag);

int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
	struct blk_queue_tag *bqt = q->queue_tags;
	lockdep_assert_held(q->queue_lock);
	if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag",
		       static_cast<void *>(rq), rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		BUG();
	}
	// Asynchronous requests leave tags to synchronous ones.
	int max_depth = bqt->max_depth;
	if (!rq_is_sync(rq) && max_depth > 1) {
		switch (max_depth) {
		case 2:
			max_depth = 1;
			break;
		case 3:
			max_depth = 2;
			break;
		default:
			max_depth -= 2;
		}
		if (q->in_flight[0] > static_cast<unsigned int>(max_depth))
			return 1;
	}
	unsigned long tag;
	do {
		tag = find_first_zero_bit(bqt->tag_map, static_cast<unsigned long>(max_depth));
		if (tag >= static_cast<unsigned long>(max_depth))
			return 1;
	} while (test_and_set_bit_lock(static_cast<long>(tag), bqt->tag_map));

	rq->cmd_flags |= REQ_QUEUED;
	rq->tag = static_cast<int>(tag);
	bqt->tag_index[tag] = rq;
	blk_start_request(rq);
	list_add(&rq->queuelist, &q->tag_busy_list);
	return 0;
}
EXPORT_SYMBOL(blk_queue_start_tag);

void blk_queue_invalidate_tags(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	struct request *rq, *tmp;
	list_for_each_entry_safe(rq, tmp, &q->tag_busy_list, queuelist) blk_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_queue_invalidate_tags);

} // extern "C"
