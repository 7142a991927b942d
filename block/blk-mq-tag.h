// Multi-queue tags: one map per hardware queue of a tag set, with the
// reserved tags 0 .. nr_reserved_tags - 1 apart from the normal ones.
#pragma once

#include <varno/blk-mq.h>
#include <varno/wait.h>

#include "blk-mq-rules.h"

constexpr unsigned int BT_WAIT_QUEUES = blk_mq_rules::BT_WAIT_QUEUES;
constexpr unsigned int BT_WAIT_BATCH = blk_mq_rules::BT_WAIT_BATCH;
constexpr unsigned int BLK_MQ_TAG_FAIL = 0xffffffffU;
constexpr unsigned int BLK_MQ_TAG_MIN = 1;
constexpr unsigned int BLK_MQ_TAG_MAX = 0xfffffffeU;
constexpr unsigned int BLK_MQ_TAG_CACHE_MIN = 1;
constexpr unsigned int BLK_MQ_TAG_CACHE_MAX = 64;

struct alignas(BLK_MQ_CACHE_LINE) bt_wait_state {
	atomic_t wait_cnt; // frees left before the next wake-up
	wait_queue_head_t wait;
};

struct blk_mq_bitmap_tags {
	unsigned int depth; // tags usable now
	unsigned int wake_cnt;
	unsigned int bits_per_word;
	unsigned int map_nr;
	struct blk_align_bitmap *map; // set bit: tag in use
	atomic_t wake_index;
	struct bt_wait_state *bs; // BT_WAIT_QUEUES of them
};

struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	atomic_t active_queues; // contexts active on shared tags
	struct blk_mq_bitmap_tags bitmap_tags;
	struct blk_mq_bitmap_tags breserved_tags;
	struct request **rqs;
	struct list_head page_list; // page runs holding the requests
};

extern "C" {
struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_busy_iter(struct blk_mq_tags *tags, void (*fn)(void *data, unsigned long *free_map),
			  void *data);
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags);
void blk_mq_tag_init_last_tag(struct blk_mq_tags *tags, unsigned int *tag);
// The "tags" attribute of a hardware-queue directory.
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);
}

static inline bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return false;
	return __blk_mq_tag_busy(hctx);
}

static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & BLK_MQ_F_TAG_SHARED)
		__blk_mq_tag_idle(hctx);
}
