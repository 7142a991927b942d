// The optimistic spin queue: a lock-free queue of per-processor nodes in
// which tasks that spin on a sleeping lock's owner wait their turn, so
// that only the head of the queue polls the lock.
#pragma once

#include <varno/atomic.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	// Set to 1 by the predecessor when this node becomes the head.
	int locked;
	// This processor's number plus 1, so that 0 means no node.
	int cpu;
};

struct optimistic_spin_queue {
	// 0 when nobody spins, else the number plus 1 of the processor whose
	// node is last.
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED {ATOMIC_INIT(OSQ_UNLOCKED_VAL)}

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	atomic_set(&lock->tail, OSQ_UNLOCKED_VAL);
}

extern "C" {
// True when this processor became head of the queue, false when it left
// the queue without getting there (it should reschedule).
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
}
