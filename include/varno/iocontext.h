// I/O contexts: a task's block I/O state that outlives single requests,
// here its I/O priority and its request-batching state.
#pragma once

#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct task_struct;

struct io_context {
	atomic_long_t refcount; // tasks and other holders
	atomic_t active_ref;	// tasks using it
	atomic_t nr_tasks;
	spinlock_t lock;
	unsigned short ioprio;
	// Request batching of the single-queue allocator: requests this
	// task may still take past a full list, and when it last waited for
	// one. Changed under the queue lock of the queue it allocates from.
	int nr_batch_requests;
	unsigned long last_waited;
};

extern "C" {
// The task's context with a reference, made when it has none; none when
// memory is short.
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
// 0 when the task has a context afterwards; -ENOMEM, or -EBUSY for an
// exiting task other than the caller.
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
// At task exit: the task lets go of its context.
void exit_io_context(struct task_struct *task);
// The current task's context, made if it has none (none on failure); no
// reference is taken: the task holds one while it lives.
struct io_context *create_io_context(gfp_t gfp_mask, int node);
}
