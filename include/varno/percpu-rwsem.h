// Per-CPU reader-writer semaphores: readers enter and leave by changing a
// counter of their own processor while no writer is around; a writer makes
// every processor see its arrival, then waits for the readers to drain.
#pragma once

#include <varno/atomic.h>
#include <varno/rwsem.h>
#include <varno/wait.h>

struct percpu_rw_semaphore {
	// Fast-path entries minus exits, per processor; only the sum over
	// all processors means anything (a reader may leave elsewhere).
	unsigned int *fast_read_ctr;
	// Writers that announced themselves; while non-zero, readers take
	// the slow path.
	atomic_t write_ctr;
	// Excludes writers from each other and from slow-path readers.
	struct rw_semaphore rw_sem;
	// Slow-path readers inside, plus the fast counts a writer moved here.
	atomic_t slow_read_ctr;
	// The writer waits here for slow_read_ctr to reach 0.
	wait_queue_head_t write_waitq;
};

extern "C" {
// 0, or -ENOMEM; the semaphore must not be used after a failure.
int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, void *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *brw);
void percpu_down_read(struct percpu_rw_semaphore *brw);
void percpu_up_read(struct percpu_rw_semaphore *brw);
void percpu_down_write(struct percpu_rw_semaphore *brw);
void percpu_up_write(struct percpu_rw_semaphore *brw);
}

#define percpu_init_rwsem(brw) __percpu_init_rwsem((brw), #brw, nullptr)
