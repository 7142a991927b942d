// Wait queues: lists of sleeping tasks, each with the function that wakes
// it.
#pragma once

#include <varno/list.h>
#include <varno/spinlock.h>

struct wait_queue_t;
using wait_queue_func_t = int (*)(struct wait_queue_t *wait, unsigned mode, int flags, void *key);

// Entry flag: only a given number of exclusive waiters wake per wake-up.
#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_t {
	unsigned int flags;
	// The sleeping task.
	void *private_;
	wait_queue_func_t func;
	struct list_head task_list;
};

struct wait_queue_head_t {
	// Guards task_list; taken with interrupts off, since interrupt
	// handlers wake.
	spinlock_t lock;
	struct list_head task_list;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.task_list)}

static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

extern "C" {
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (all with 0). The caller holds q->lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
}

static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *entry)
{
	list_add_tail(&entry->task_list, &head->task_list);
}

static inline void __remove_wait_queue(wait_queue_head_t *, wait_queue_t *old)
{
	list_del(&old->task_list);
}
