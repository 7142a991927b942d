// Completions: a counted event that one context waits for and another
// signals. A complete() before the wait is not lost.
#pragma once

#include <varno/wait.h>

struct completion {
	// Completions available to waiters; guarded by wait.lock.
	unsigned int done;
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

static inline void reinit_completion(struct completion *x)
{
	x->done = 0;
}

extern "C" {
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
// 0 when completed, -ERESTARTSYS when a signal arrived.
int wait_for_completion_interruptible(struct completion *x);
// The jiffies left (at least 1) when completed, 0 on time-out,
// -ERESTARTSYS when a signal arrived.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
}
