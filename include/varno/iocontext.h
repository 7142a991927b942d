// I/O contexts: a task's block I/O state that outlives single requests:
// its I/O priority, its request-batching state, and one link (io_cq) to
// each queue whose I/O scheduler keeps state per task.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct task_struct;
struct request_queue;
struct kmem_cache;

// Bits of io_cq::flags.
enum : unsigned int {
	ICQ_EXITED = 1U << 2, // the scheduler's exit callback has run
};

// The link of one context to one queue. The scheduler allocates it from
// its elevator type's icq cache with its own record around it.
struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	union {
		struct list_head q_node;	    // in the queue's icq_list, while alive
		struct kmem_cache *__rcu_icq_cache; // where it goes once freed
	};
	union {
		struct hlist_node ioc_node; // in the context's icq_list, while alive
		struct callback_head __rcu_head;
	};
	unsigned int flags;
};

struct io_context {
	atomic_long_t refcount; // tasks, bios charged to it and other holders
	atomic_t active_ref;	// users that do I/O through it (tasks, bios)
	atomic_t nr_tasks;
	spinlock_t lock; // icq_tree, icq_list, icq flags
	unsigned short ioprio;
	// Request batching of the single-queue allocator: requests this
	// task may still take past a full list, and when it last waited for
	// one. Changed under the queue lock of the queue it allocates from.
	int nr_batch_requests;
	unsigned long last_waited;
	struct radix_tree_root icq_tree; // by queue id
	struct io_cq *icq_hint;	 // the icq found last; read under RCU
	struct hlist_head icq_list;
	struct work_struct release_work; // frees a context that still has icqs
};

// An active reference (a task's or a bio's), with a reference.
static inline void get_io_context_active(struct io_context *ioc)
{
	WARN_ON_ONCE(atomic_long_read(&ioc->refcount) <= 0);
	WARN_ON_ONCE(atomic_read(&ioc->active_ref) <= 0);
	atomic_long_inc(&ioc->refcount);
	atomic_inc(&ioc->active_ref);
}

// One more task shares the context (CLONE_IO).
static inline void ioc_task_link(struct io_context *ioc)
{
	get_io_context_active(ioc);
	WARN_ON_ONCE(atomic_read(&ioc->nr_tasks) <= 0);
	atomic_inc(&ioc->nr_tasks);
}

extern "C" {
// The task's context with a reference, made when it has none; none when
// memory is short.
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
// 0 when the task has a context afterwards; -ENOMEM, or -EBUSY for an
// exiting task other than the caller.
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
void get_io_context(struct io_context *ioc);
// Drops a reference; the last one frees the context, through a work item
// when icqs remain (their queue locks are only taken after the context's).
void put_io_context(struct io_context *ioc);
// Drops an active reference and a reference; the last active one runs the
// schedulers' exit step on every icq.
void put_io_context_active(struct io_context *ioc);
// At task exit: the task lets go of its context.
void exit_io_context(struct task_struct *task);
// The current task's context, made if it has none (none on failure); no
// reference is taken: the task holds one while it lives.
struct io_context *create_io_context(gfp_t gfp_mask, int node);
// The icq of ioc for q, or none; queue lock held.
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
// Makes and links the icq of ioc for q from q's scheduler's icq cache, or
// answers the one a racing caller linked first; none on failure.
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
// Destroys every icq of q; queue lock held.
void ioc_clear_queue(struct request_queue *q);
}
