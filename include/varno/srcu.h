// Sleepable RCU: read-side sections that may sleep, and a writer that
// waits for every section that could still see what it removed.
//
// Smallest form: two reader counters, one per phase. A reader counts
// itself in the current phase; the writer flips the phase and waits until
// the old phase has no readers left. Nothing here needs per-CPU memory yet.
#pragma once

#include <varno/atomic.h>
#include <varno/mutex.h>
#include <varno/wait.h>

struct srcu_struct {
	// The phase counter; its low bit picks the readers' counter.
	unsigned long completed;
	atomic_t readers[2];
	// Woken when the last reader of a phase leaves.
	wait_queue_head_t wq;
	// Serialises writers.
	struct mutex mutex;
};

extern "C" {
// 0 (this form never fails).
int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
// Returns the index to give back to srcu_read_unlock.
int srcu_read_lock(struct srcu_struct *sp);
void srcu_read_unlock(struct srcu_struct *sp, int idx);
// May sleep: returns once every read-side section begun before the call
// has ended.
void synchronize_srcu(struct srcu_struct *sp);
}
