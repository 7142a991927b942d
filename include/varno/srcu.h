// Sleepable RCU: read-side sections that may sleep, with grace periods
// private to one domain (struct srcu_struct): a domain's grace period
// waits only for that domain's readers.
//
// A reader counts itself, on its processor, under the index (0 or 1) that
// the low bit of `completed` gives, and uncounts itself under the same
// index when it leaves (possibly on another processor). The grace period
// flips the index and waits until the sums over all processors of the old
// index's counts drain, checking twice so that a reader which fetched the
// index just before a flip is not missed. Callbacks move through four
// batches: queued, waiting for the first check and the flip, waiting for
// the second check, and done; a delayed work item on the power-efficient
// work queue drives them, or a synchronous caller that finds the domain
// idle drives its own grace period.
#pragma once

#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

// A list of callbacks. Empty when tail points at the batch's own head.
struct rcu_batch {
	struct callback_head *head;
	struct callback_head **tail;
};

// Per processor: readers in minus readers out (only the sum over all
// processors means anything), and entries per index (never decremented).
struct srcu_struct_array {
	unsigned long c[2];
	unsigned long seq[2];
};

struct srcu_struct {
	unsigned int completed; // flip counter; its low bit is the readers' index
	struct srcu_struct_array *per_cpu_ref;
	spinlock_t queue_lock; // guards batch_queue and running
	bool running;          // the work item or a synchronous caller owns the domain
	struct rcu_batch batch_queue;
	// Touched only by the domain's current owner.
	struct rcu_batch batch_check0;
	struct rcu_batch batch_check1;
	struct rcu_batch batch_done;
	struct delayed_work work;
};

extern "C" {
// 0, or -ENOMEM (the domain is then unusable).
int init_srcu_struct(struct srcu_struct *sp);
// Frees the per-CPU counts unless readers are still inside (then warns and
// keeps them). Callbacks still queued are the caller's to drain first.
void cleanup_srcu_struct(struct srcu_struct *sp);
// Returns the index to give back to __srcu_read_unlock.
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
// func(head) runs, in process context with bottom halves disabled, after
// every reader that might have been inside a section of sp has left.
void call_srcu(struct srcu_struct *sp, struct callback_head *head, rcu_callback_t func);
// May sleep: returns once every read-side section of sp begun before the
// call has ended. Never from inside a section of sp itself.
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
// Waits until the callbacks queued on sp before the call have run.
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
void process_srcu(struct work_struct *work);
}

static inline int srcu_read_lock(struct srcu_struct *sp)
{
	return __srcu_read_lock(sp);
}

static inline void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	__srcu_read_unlock(sp, idx);
}
