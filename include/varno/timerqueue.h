// Timer queues: expiry times in a red-black tree that remembers its
// earliest node. Changes are serialised by the user's lock.
#pragma once

#include <varno/ktime.h>
#include <varno/rbtree.h>
#include <varno/types.h>

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root head;
	struct timerqueue_node *next; // the earliest node, NULL when empty
};

extern "C" {
// `node` must not be queued; equal times keep their order of addition.
void timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
// `node` must be queued; it is cleared (made empty) afterwards.
void timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
}

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	return head->next;
}

static inline void timerqueue_init(struct timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->head = RB_ROOT;
	head->next = nullptr;
}
