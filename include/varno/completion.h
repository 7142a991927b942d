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
#define COMPLETION_INITIALIZER_ONSTACK(work) (*({ init_completion(&work); &work; }))
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

// Makes a completed completion usable again; its owner knows nobody waits.
static inline void reinit_completion(struct completion *x)
{
	x->done = 0;
}

extern "C" {
// Records one completion and wakes one waiter; any context.
void complete(struct completion *x);
// Releases every present and future waiter until reinitialised.
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// The timed forms return 0 on time-out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// 0 when completed, -ERESTARTSYS when a signal arrived first.
[[nodiscard]] int wait_for_completion_interruptible(struct completion *x);
// The jiffies left (at least 1) when completed, 0 on time-out,
// -ERESTARTSYS when a signal arrived.
[[nodiscard]] long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
// As the interruptible forms, for a kill signal only.
[[nodiscard]] int wait_for_completion_killable(struct completion *x);
[[nodiscard]] long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
// Consumes a completion if one is available; never sleeps.
bool try_wait_for_completion(struct completion *x);
// True when a wait would not sleep; consumes nothing.
bool completion_done(struct completion *x);
}
