// Kernel threads: every one is created by kthreadd, process 2, and can be
// asked to stop or to park; kthread workers run queued work items one
// after another in one thread.
#pragma once

#include <varno/compiler.h>
#include <varno/err.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/wait.h>

struct task_struct;

extern "C" {
extern struct task_struct *kthreadd_task;
int kthreadd(void *unused);

// Creates a thread running threadfn(data), named by the format; it sleeps
// until woken with wake_up_process. node is the memory node for its
// structures (-1: none). Returns the task or an error pointer (-ENOMEM,
// -EINTR, or the task creation's error).
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
							  int node, const char namefmt[], ...);
// Creates a thread bound to cpu and parked; the format gets the CPU number.
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
					  unsigned int cpu, const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
// Asks the thread to stop, wakes it and waits for its exit; returns its
// exit code (-EINTR when it was stopped before it ever ran).
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_data(struct task_struct *k);
void *probe_kthread_data(struct task_struct *k);
// 0, or -ENOSYS when the task is no live kernel thread.
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
// The memory node for the structures of a task being forked.
int tsk_fork_get_node(struct task_struct *tsk);
}

#define kthread_create(threadfn, data, namefmt, ...)                               \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Creates and starts a thread.
#define kthread_run(threadfn, data, namefmt, ...)                                  \
	({                                                                         \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                  \
			wake_up_process(__k);                                      \
		__k;                                                               \
	})

// A thread that runs queued items one after another.
struct kthread_work;
using kthread_work_func_t = void (*)(struct kthread_work *work);

struct kthread_worker {
	// Guards work_list and current_work; taken with interrupts off, so
	// items may be queued from interrupt context.
	spinlock_t lock;
	struct list_head work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	// Empty while the item is not queued.
	struct list_head node;
	kthread_work_func_t func;
	wait_queue_head_t done;
	// The worker it was last queued on.
	struct kthread_worker *worker;
};

extern "C" {
void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key);
// True when queued, false when the item was queued already.
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
// The thread function of a worker; its argument is the worker.
int kthread_worker_fn(void *worker_ptr);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);
}

#define init_kthread_worker(worker) __init_kthread_worker((worker), "(" #worker ")->lock", nullptr)

static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn)
{
	*work = {};
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	init_waitqueue_head(&work->done);
}
