// The multi-queue tag allocator: a bitmap of words spread over cache
// lines, searched from a per-software-queue hint, with waiters spread over
// eight wait queues and woken a batch of frees at a time, and a fair share
// for queues that use one tag space together.
#include "blk-mq-tag.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "blk-mq.h"

namespace {

using blk_mq_rules::bits_per_word;
using blk_mq_rules::claim_tag;
using blk_mq_rules::map_words;
using blk_mq_rules::next_hint;
using blk_mq_rules::over_fair_share;
using blk_mq_rules::tags_per_word;
using blk_mq_rules::wake_batch;
using blk_mq_rules::word_depth;

// The bitmap as the search in the rules header sees it.
struct BitmapView {
	struct blk_mq_bitmap_tags *bt;
	unsigned int depth(unsigned int w) const { return static_cast<unsigned int>(bt->map[w].depth); }
	bool test(unsigned int w, unsigned int bit) const { return test_bit(bit, &bt->map[w].word); }
	bool test_and_set(unsigned int w, unsigned int bit) { return test_and_set_bit(bit, &bt->map[w].word); }
};

void bt_update_count(struct blk_mq_bitmap_tags *bt, unsigned int depth)
{
	if (depth) {
		for (unsigned int i = 0; i < bt->map_nr; i++)
			bt->map[i].depth = word_depth(depth, bt->bits_per_word, i);
	}
	bt->wake_cnt = wake_batch(depth);
	bt->depth = depth;
}

int bt_alloc(struct blk_mq_bitmap_tags *bt, unsigned int depth, int node)
{
	bt->bits_per_word = bits_per_word(depth);
	if (depth) {
		bt->map_nr = map_words(depth, bt->bits_per_word);
		bt->map = static_cast<struct blk_align_bitmap *>(
			kzalloc_node(bt->map_nr * sizeof(struct blk_align_bitmap), GFP_KERNEL, node));
		if (!bt->map)
			return -ENOMEM;
	}
	bt->bs = static_cast<struct bt_wait_state *>(
		kzalloc_node(BT_WAIT_QUEUES * sizeof(struct bt_wait_state), GFP_KERNEL, node));
	if (!bt->bs) {
		kfree(bt->map);
		bt->map = nullptr;
		return -ENOMEM;
	}
	bt_update_count(bt, depth);
	for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
		init_waitqueue_head(&bt->bs[i].wait);
		atomic_set(&bt->bs[i].wait_cnt, static_cast<int>(bt->wake_cnt));
	}
	return 0;
}

void bt_free(struct blk_mq_bitmap_tags *bt)
{
	kfree(bt->map);
	kfree(bt->bs);
}

// A tag of this bitmap, or -1. The fair-share check applies to normal
// tags that several queues use.
int __bt_get(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt, unsigned int *tag_cache)
{
	if (hctx && (hctx->flags & BLK_MQ_F_TAG_SHARED) && test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) &&
	    over_fair_share(bt->depth, static_cast<unsigned int>(atomic_read(&hctx->tags->active_queues)),
			    static_cast<unsigned int>(atomic_read(&hctx->nr_active))))
		return -1;
	unsigned int last_tag = *tag_cache;
	BitmapView view{bt};
	int tag = claim_tag(view, bt->map_nr, bt->bits_per_word, last_tag);
	if (tag < 0) {
		*tag_cache = 0;
		return -1;
	}
	*tag_cache = next_hint(static_cast<unsigned int>(tag), last_tag, bt->depth);
	return tag;
}

struct bt_wait_state *bt_wait_ptr(struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx)
{
	if (!hctx)
		return &bt->bs[0];
	int wait_index = atomic_read(&hctx->wait_index);
	atomic_cmpxchg(&hctx->wait_index, wait_index, (wait_index + 1) % static_cast<int>(BT_WAIT_QUEUES));
	return &bt->bs[wait_index];
}

int bt_get(struct blk_mq_alloc_data *data, struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx,
	   unsigned int *last_tag)
{
	int tag = __bt_get(hctx, bt, last_tag);
	if (tag != -1)
		return tag;
	if (!(data->gfp & GFP_WAIT))
		return -1;
	struct bt_wait_state *bs = bt_wait_ptr(bt, hctx);
	for (;;) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
		tag = __bt_get(hctx, bt, last_tag);
		if (tag != -1) {
			finish_wait(&bs->wait, &wait);
			return tag;
		}
		io_schedule();
		finish_wait(&bs->wait, &wait);
		// The task may have moved: take the queues where it now runs.
		data->ctx = blk_mq_get_ctx(data->q);
		data->hctx = data->q->mq_ops->map_queue(data->q, static_cast<int>(data->ctx->cpu));
		if (data->reserved) {
			bt = &data->hctx->tags->breserved_tags;
		} else {
			last_tag = &data->ctx->last_tag;
			hctx = data->hctx;
			bt = &hctx->tags->bitmap_tags;
		}
		bs = bt_wait_ptr(bt, hctx);
	}
}

// The first wait state with waiters from wake_index on, made the next
// to wake; none when nobody waits.
struct bt_wait_state *bt_wake_ptr(struct blk_mq_bitmap_tags *bt)
{
	int wake_index = atomic_read(&bt->wake_index);
	for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
		struct bt_wait_state *bs = &bt->bs[wake_index];
		if (waitqueue_active(&bs->wait)) {
			int o = atomic_read(&bt->wake_index);
			if (wake_index != o)
				atomic_cmpxchg(&bt->wake_index, o, wake_index);
			return bs;
		}
		wake_index = (wake_index + 1) % static_cast<int>(BT_WAIT_QUEUES);
	}
	return nullptr;
}

void bt_index_atomic_inc(atomic_t *index)
{
	int old = atomic_read(index);
	atomic_cmpxchg(index, old, (old + 1) % static_cast<int>(BT_WAIT_QUEUES));
}

void bt_clear_tag(struct blk_mq_bitmap_tags *bt, unsigned int tag)
{
	unsigned int index = tag >> bt->bits_per_word;
	unsigned int bit = tag & (tags_per_word(bt->bits_per_word) - 1);
	clear_bit_unlock(bit, &bt->map[index].word);
	// The free must be visible before the waiters are looked at: a
	// sleeper re-checks after preparing to wait.
	smp_mb();
	struct bt_wait_state *bs = bt_wake_ptr(bt);
	if (!bs)
		return;
	int wait_cnt = atomic_dec_return(&bs->wait_cnt);
	if (wait_cnt < 0)
		wait_cnt = atomic_inc_return(&bs->wait_cnt);
	if (wait_cnt == 0) {
		atomic_add(static_cast<int>(bt->wake_cnt), &bs->wait_cnt);
		bt_index_atomic_inc(&bt->wake_index);
		wake_up(&bs->wait);
	}
}

unsigned int bt_free_count(const struct blk_mq_bitmap_tags *bt)
{
	unsigned int used = 0;
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		unsigned long mask = bt->map[i].depth >= 64 ? ~0UL : (1UL << bt->map[i].depth) - 1;
		used += static_cast<unsigned int>(hweight_long(bt->map[i].word & mask));
	}
	return bt->depth > used ? bt->depth - used : 0;
}

// Marks the free tags of a bitmap in free_map, from bit `off` on.
void bt_for_each_free(struct blk_mq_bitmap_tags *bt, unsigned long *free_map, unsigned int off)
{
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		for (unsigned int bit = 0; bit < bt->map[i].depth; bit++) {
			if (!test_bit(bit, &bt->map[i].word))
				__set_bit(off + i * tags_per_word(bt->bits_per_word) + bit, free_map);
		}
	}
}

} // namespace

extern "C" {

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node)
{
	if (total_tags > BLK_MQ_TAG_MAX) {
		printk(KERN_ERR "blk-mq: tag depth too large\n");
		return nullptr;
	}
	auto *tags = static_cast<struct blk_mq_tags *>(kzalloc_node(sizeof(struct blk_mq_tags), GFP_KERNEL, node));
	if (!tags)
		return nullptr;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	INIT_LIST_HEAD(&tags->page_list);
	if (bt_alloc(&tags->bitmap_tags, total_tags - reserved_tags, node)) {
		kfree(tags);
		return nullptr;
	}
	if (bt_alloc(&tags->breserved_tags, reserved_tags, node)) {
		bt_free(&tags->bitmap_tags);
		kfree(tags);
		return nullptr;
	}
	return tags;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	bt_free(&tags->bitmap_tags);
	bt_free(&tags->breserved_tags);
	kfree(tags);
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	if (!data->reserved) {
		int tag = bt_get(data, &data->hctx->tags->bitmap_tags, data->hctx, &data->ctx->last_tag);
		if (tag >= 0)
			return static_cast<unsigned int>(tag) + data->hctx->tags->nr_reserved_tags;
		return BLK_MQ_TAG_FAIL;
	}
	if (unlikely(!data->hctx->tags->nr_reserved_tags)) {
		WARN_ON_ONCE(1);
		return BLK_MQ_TAG_FAIL;
	}
	// Reserved searches always start at reserved tag 0.
	unsigned int zero = 0;
	int tag = bt_get(data, &data->hctx->tags->breserved_tags, nullptr, &zero);
	return tag < 0 ? BLK_MQ_TAG_FAIL : static_cast<unsigned int>(tag);
}

void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag)
{
	struct blk_mq_tags *tags = hctx->tags;
	if (tag >= tags->nr_reserved_tags) {
		unsigned int real_tag = tag - tags->nr_reserved_tags;
		BUG_ON(real_tag >= tags->nr_tags);
		bt_clear_tag(&tags->bitmap_tags, real_tag);
		*last_tag = real_tag;
	} else {
		bt_clear_tag(&tags->breserved_tags, tag);
	}
}

bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
	if (!tags)
		return true;
	return bt_free_count(&tags->bitmap_tags) != 0;
}

bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		atomic_inc(&hctx->tags->active_queues);
	return true;
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags)
{
	struct blk_mq_bitmap_tags *bt = &tags->bitmap_tags;
	int wake_index = atomic_read(&bt->wake_index);
	for (unsigned int i = 0; i < BT_WAIT_QUEUES; i++) {
		struct bt_wait_state *bs = &bt->bs[wake_index];
		if (waitqueue_active(&bs->wait))
			wake_up(&bs->wait);
		wake_index = (wake_index + 1) % static_cast<int>(BT_WAIT_QUEUES);
	}
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;
	if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return;
	atomic_dec(&tags->active_queues);
	// The others' share grew.
	blk_mq_tag_wakeup_all(tags);
}

void blk_mq_tag_busy_iter(struct blk_mq_tags *tags, void (*fn)(void *data, unsigned long *free_map), void *data)
{
	size_t words = (tags->nr_tags + BITS_PER_LONG - 1) / BITS_PER_LONG;
	auto *free_map = static_cast<unsigned long *>(kzalloc(max(words, static_cast<size_t>(1)) * sizeof(long),
							      GFP_ATOMIC));
	if (!free_map)
		return;
	bt_for_each_free(&tags->bitmap_tags, free_map, tags->nr_reserved_tags);
	if (tags->nr_reserved_tags)
		bt_for_each_free(&tags->breserved_tags, free_map, 0);
	fn(data, free_map);
	kfree(free_map);
}
EXPORT_SYMBOL(blk_mq_tag_busy_iter);

int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth)
{
	if (tdepth <= tags->nr_reserved_tags || tdepth > tags->nr_tags)
		return -EINVAL;
	bt_update_count(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
	blk_mq_tag_wakeup_all(tags);
	return 0;
}

void blk_mq_tag_init_last_tag(struct blk_mq_tags *tags, unsigned int *tag)
{
	unsigned int depth = tags->nr_tags - tags->nr_reserved_tags;
	*tag = depth ? get_random_int() % depth : 0;
}

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
	if (!tags)
		return 0;
	char *orig = page;
	page += sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
			tags->nr_reserved_tags, tags->bitmap_tags.bits_per_word);
	page += sprintf(page, "nr_free=%u, nr_reserved=%u\n", bt_free_count(&tags->bitmap_tags),
			bt_free_count(&tags->breserved_tags));
	page += sprintf(page, "active_queues=%u\n", static_cast<unsigned int>(atomic_read(&tags->active_queues)));
	return page - orig;
}

} // extern "C"
