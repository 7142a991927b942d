// Work queue records shared by kernel/workqueue.cpp, the scheduler's
// concurrency hooks and the work queue tests.
#pragma once

#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include <varno/workqueue_rules.h>

struct task_struct;
struct worker_pool;
struct pool_workqueue;

// Worker flags; only the worker itself changes them, except WORKER_DIE and
// idle-list removal (by the destroyer) and rebinding (one store), all under
// the pool lock.
enum : unsigned int {
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	// A worker with any of these does not count in nr_running.
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};
static_assert(WORKER_NOT_RUNNING == 456);

// Pool flags.
enum : unsigned int {
	// The workers are not bound to the pool's CPU.
	POOL_DISASSOCIATED = 1 << 2,
};

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;
constexpr int WQ_NAME_LEN = 24;

struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	// For a queue: build no per-node pool workqueues. Never set in a
	// pool's copy, and no part of pool matching.
	bool no_numa;
};

// A kernel thread that runs work items; a rescuer is one too.
struct worker {
	// entry while idle, hentry while running an item.
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	bool desc_valid;
	// Items to run next: linked items, barriers and collisions.
	struct list_head scheduled;
	struct task_struct *task;
	// For a rescuer: the pool it is helping, else none.
	struct worker_pool *pool;
	// In pool->workers; pool->attach_mutex.
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
};

struct worker_pool {
	// Taken with interrupts off; guards everything below unless noted,
	// and the counters of the pool workqueues using this pool.
	spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;

	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	// Most recently idle first.
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct timer_list mayday_timer;

	// Workers running an item, by the item's address.
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];

	// Its holder is the pool's manager.
	struct mutex manager_arb;
	// Guards workers and, with lock, the POOL_DISASSOCIATED transition.
	struct mutex attach_mutex;
	struct list_head workers;
	struct completion *detach_completion;

	struct ida worker_ida;

	struct workqueue_attrs *attrs;
	// In unbound_pool_hash; wq_pool_mutex.
	struct hlist_node hash_node;
	// References of an unbound pool; wq_pool_mutex.
	int refcnt;

	// Runnable workers that count for concurrency management. Changed by
	// the workers and the scheduler hooks without the lock.
	alignas(64) atomic_t nr_running;

	struct callback_head rcu;
} __aligned(64);

// Joins one work queue to one pool. Aligned so that its address and the
// item flag bits share work_struct.data.
struct alignas(1UL << WORK_STRUCT_FLAG_BITS) pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	// pool->lock; starts at 1, the queue's base reference.
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head delayed_works;
	// In wq->pwqs; wq->mutex.
	struct list_head pwqs_node;
	// In wq->maydays; wq_mayday_lock.
	struct list_head mayday_node;
	struct work_struct unbound_release_work;
	struct callback_head rcu;
};
static_assert(alignof(struct pool_workqueue) == 256);

// One flusher of a whole queue, on its stack.
struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

// The device of a queue created with WQ_SYSFS, on the "workqueue" bus
// under /sys/devices/virtual/workqueue.
struct wq_device {
	struct workqueue_struct *wq;
	struct device dev;
};

struct workqueue_struct {
	// Read under sched-RCU or mutex, written under mutex.
	struct list_head pwqs;
	// In workqueues; wq_pool_mutex.
	struct list_head list;

	// Guards the flush state, pwqs and the installed pool workqueues.
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;

	// wq_mayday_lock.
	struct list_head maydays;
	struct worker *rescuer;

	int nr_drainers;
	int saved_max_active;

	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;

	struct wq_device *wq_dev;

	char name[WQ_NAME_LEN];

	unsigned int flags;
	struct pool_workqueue *cpu_pwqs;
	// wq_numa_tbl_len entries of an unbound queue; read under sched-RCU.
	struct pool_workqueue *numa_pwq_tbl[];
};

extern "C" {
// Scheduler hooks, called with the run-queue lock held on the local CPU
// for tasks with PF_WQ_WORKER. The first returns a task to wake on this
// CPU, or none.
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu);
void wq_worker_waking_up(struct task_struct *task, int cpu);

// The worker record of the current task when it is a worker.
struct worker *current_wq_worker(void);

// Test hook: while set, creating a worker fails as if memory ran out.
extern bool wq_fail_worker_creation;

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name);
unsigned int wqattrs_hash(const struct workqueue_attrs *attrs);
}

// Shared by workqueue.cpp, where they are defined, and workqueue_flush.cpp:
// the item data word and the queueing steps a flush or a cancel takes.
#define for_each_pwq(pwq, wq) list_for_each_entry((pwq), &(wq)->pwqs, pwqs_node)
int work_next_color(int color);
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags);
struct worker_pool *get_work_pool(struct work_struct *work);
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work);
int wq_cpu_to_node(int cpu);
bool work_is_canceling(struct work_struct *work);
int work_color_to_flags(int color);
void mark_work_canceling(struct work_struct *work);
void clear_work_data(struct work_struct *work);
struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node);
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id);
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		 unsigned int extra_flags);
struct pool_workqueue *get_work_pwq(struct work_struct *work);
int get_work_pool_id(struct work_struct *work);
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);

// Shared by workqueue.cpp, where they are defined unless said, and
// workqueue_sysfs.cpp.
extern int wq_numa_tbl_len; // the node count the per-node tables hold
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
// workqueue_sysfs.cpp: a queue's device goes with the queue.
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
