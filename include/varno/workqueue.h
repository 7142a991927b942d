// Work queues: code in any context hands a function to a kernel thread
// that runs it later in process context.
//
// A caller embeds a work_struct (or a delayed_work, which adds a timer) in
// its own object and queues it on a workqueue_struct. Work queues own no
// threads: their items run in shared worker pools (kernel/workqueue.cpp).
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/timer.h>
#include <varno/types.h>

struct work_struct;
struct workqueue_struct;
using work_func_t = void (*)(struct work_struct *work);

// Bits of work_struct.data. While WORK_STRUCT_PWQ is set the bits above the
// flag bits hold the pool workqueue's address; while it is clear the item
// is off queue and the bits from WORK_OFFQ_POOL_SHIFT hold the identifier
// of the pool that last ran it.
enum : unsigned long {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_DELAYED_BIT = 1,
	WORK_STRUCT_PWQ_BIT = 2,
	WORK_STRUCT_LINKED_BIT = 3,
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,

	WORK_STRUCT_PENDING = 1UL << WORK_STRUCT_PENDING_BIT,
	WORK_STRUCT_DELAYED = 1UL << WORK_STRUCT_DELAYED_BIT,
	WORK_STRUCT_PWQ = 1UL << WORK_STRUCT_PWQ_BIT,
	WORK_STRUCT_LINKED = 1UL << WORK_STRUCT_LINKED_BIT,
	WORK_STRUCT_STATIC = 0,

	WORK_NR_COLORS = (1UL << WORK_STRUCT_COLOR_BITS) - 1,
	WORK_NO_COLOR = WORK_NR_COLORS,

	WORK_CPU_UNBOUND = 512,

	WORK_STRUCT_FLAG_BITS = WORK_STRUCT_COLOR_SHIFT + WORK_STRUCT_COLOR_BITS,

	WORK_OFFQ_FLAG_BASE = WORK_STRUCT_COLOR_SHIFT,
	__WORK_OFFQ_CANCELING = WORK_OFFQ_FLAG_BASE,
	WORK_OFFQ_CANCELING = 1UL << __WORK_OFFQ_CANCELING,
	WORK_OFFQ_FLAG_BITS = 1,
	WORK_OFFQ_POOL_SHIFT = WORK_OFFQ_FLAG_BASE + WORK_OFFQ_FLAG_BITS,
	WORK_OFFQ_LEFT = 64 - WORK_OFFQ_POOL_SHIFT,
	WORK_OFFQ_POOL_BITS = WORK_OFFQ_LEFT <= 31 ? WORK_OFFQ_LEFT : 31,
	WORK_OFFQ_POOL_NONE = (1UL << WORK_OFFQ_POOL_BITS) - 1,

	WORK_STRUCT_FLAG_MASK = (1UL << WORK_STRUCT_FLAG_BITS) - 1,
	WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK,
	WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT,

	WORK_BUSY_PENDING = 1 << 0,
	WORK_BUSY_RUNNING = 1 << 1,

	// The description a running item may give its worker.
	WORKER_DESC_LEN = 24,
};

static_assert(WORK_STRUCT_FLAG_BITS == 8 && WORK_STRUCT_FLAG_MASK == 255);
static_assert(WORK_OFFQ_LEFT == 59 && WORK_OFFQ_POOL_BITS == 31);
static_assert(WORK_OFFQ_POOL_NONE == 0x7FFFFFFF && WORK_STRUCT_NO_POOL == 0xFFFFFFFE0UL);

struct work_struct {
	atomic_long_t data;
	// Empty while the item is on no list.
	struct list_head entry;
	work_func_t func;
};

struct delayed_work {
	struct work_struct work;
	// Interrupt-safe; runs delayed_work_timer_fn with this record.
	struct timer_list timer;
	// Where the timer queues the item.
	struct workqueue_struct *wq;
	int cpu;
};

struct execute_work {
	struct work_struct work;
};

// Work queue flags.
enum : unsigned int {
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,

	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,

	WQ_MAX_ACTIVE = 512,
	WQ_MAX_UNBOUND_PER_CPU = 4,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

// Attributes of unbound worker pools and queues.
struct workqueue_attrs;

static inline unsigned long *work_data_bits(struct work_struct *work)
{
	return reinterpret_cast<unsigned long *>(&work->data);
}

static inline bool work_pending(struct work_struct *work)
{
	return (atomic_long_read(&work->data) & WORK_STRUCT_PENDING) != 0;
}

static inline bool delayed_work_pending(struct delayed_work *dwork)
{
	return work_pending(&dwork->work);
}

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

extern "C" {
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

void delayed_work_timer_fn(unsigned long data);

// Creates a work queue named by the format (truncated to 23 characters);
// max_active 0 means the default. The key and lock name are ignored.
// NULL on failure. Sleeps.
__printf(1, 6) struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
							      int max_active, void *key,
							      const char *lock_name, ...);
// Drains the queue and frees it; a queue still busy after draining is left
// in place with a warning.
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

// True when queued, false when the item was pending already.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
// True when the item was pending before.
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);

void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);

int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

// True when it waited.
bool flush_work(struct work_struct *work);
// True when the item was pending.
bool cancel_work_sync(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, struct task_struct *task);

long work_on_cpu(int cpu, long (*fn)(void *arg), void *arg);

int workqueue_sysfs_register(struct workqueue_struct *wq);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);
}

static inline void init_work_item(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, static_cast<long>(WORK_STRUCT_NO_POOL));
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

#define INIT_WORK(_work, _func) init_work_item((_work), (_func))
#define INIT_WORK_ONSTACK(_work, _func) init_work_item((_work), (_func))

// A statically allocated item, idle with no pool.
#define __WORK_INITIALIZER(n, f)                                                   \
	{ATOMIC_LONG_INIT(static_cast<long>(WORK_STRUCT_NO_POOL)), LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

static inline void init_delayed_work_item(struct delayed_work *dwork, work_func_t func,
					  unsigned int timer_flags)
{
	init_work_item(&dwork->work, func);
	init_timer_key(&dwork->timer, TIMER_IRQSAFE | timer_flags, nullptr, nullptr);
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}

#define INIT_DELAYED_WORK(_work, _func) init_delayed_work_item((_work), (_func), 0)
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) init_delayed_work_item((_work), (_func), 0)
#define INIT_DEFERRABLE_WORK(_work, _func) init_delayed_work_item((_work), (_func), TIMER_DEFERRABLE)

#define alloc_workqueue(fmt, flags, max_active, args...)                           \
	__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##args)

// One item at a time, in queueing order.
#define alloc_ordered_workqueue(fmt, flags, args...)                               \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##args)

#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name)                                           \
	alloc_workqueue("%s", WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, (name))

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

static inline bool keventd_up(void)
{
	return system_wq != nullptr;
}
