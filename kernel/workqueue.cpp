// Work queues: work items, worker pools and their workers, the rescuer,
// unbound pools with attributes and the system queues. Flushing,
// cancelling and draining are in workqueue_flush.cpp, the queues' devices
// in workqueue_sysfs.cpp.
//
// Every possible CPU has two pools (normal and high priority) whose
// workers are bound to it; unbound queues share unbound pools found by a
// hash of their attributes. A queue reaches a pool through a pool
// workqueue, whose 256-byte alignment lets an item's data word hold its
// address beside eight flag bits. The pending bit of that word is the
// ownership token of an item: only its setter may put the item on a list
// or a timer.
//
// Lock order: wq_pool_mutex, then a queue's mutex or a pool's
// attach_mutex, then a pool's lock; manager_arb before attach_mutex;
// wq_mayday_lock before a pool's lock. Pool locks are always taken with
// interrupts off, since items are queued from interrupt context.

#include "workqueue_internal.h"

#include <trace/events/workqueue.h>

#include <asm/numa.h>
#include <varno/scope_exit.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// Times in jiffies of the 250 Hz tick.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 75000;  // 300 s
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;          // 100 ms
constexpr long CREATE_COOLDOWN = 250;                  // 1 s
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;

constexpr int CPU_PRI_WORKQUEUE_UP = 5;
constexpr int CPU_PRI_WORKQUEUE_DOWN = -5;

} // namespace

// The boot parameters of the built-in module "workqueue".
static bool wq_power_efficient;
static bool wq_disable_numa;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

// Guards workqueues, workqueue_freezing, the unbound pool hash, pool
// identifiers and the pools' refcnt.
static DEFINE_MUTEX(wq_pool_mutex);
// Guards every queue's maydays list; taken before a pool's lock.
static DEFINE_SPINLOCK(wq_mayday_lock);
static LIST_HEAD(workqueues);
static bool workqueue_freezing;

static DEFINE_PER_CPU_SHARED_ALIGNED(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
// Pool identifiers; written under wq_pool_mutex, read under sched-RCU.
static DEFINE_IDR(worker_pool_idr);
static constinit struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
// An ordered queue must have a single pool workqueue: no per-node ones.
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
static struct kmem_cache *pwq_cache;

static bool wq_numa_enabled;
int wq_numa_tbl_len = 1;
// Per node, its possible CPUs.
static struct cpumask *wq_numa_possible_cpumask;
// Used by the hotplug path only, which CPU-hotplug exclusion serialises.
static struct workqueue_attrs *wq_update_unbound_numa_attrs_buf;

bool wq_fail_worker_creation;

struct workqueue_struct *system_wq;
EXPORT_SYMBOL(system_wq);
struct workqueue_struct *system_highpri_wq;
EXPORT_SYMBOL_GPL(system_highpri_wq);
struct workqueue_struct *system_long_wq;
EXPORT_SYMBOL_GPL(system_long_wq);
struct workqueue_struct *system_unbound_wq;
EXPORT_SYMBOL_GPL(system_unbound_wq);
struct workqueue_struct *system_freezable_wq;
EXPORT_SYMBOL_GPL(system_freezable_wq);
struct workqueue_struct *system_power_efficient_wq;
EXPORT_SYMBOL_GPL(system_power_efficient_wq);
struct workqueue_struct *system_freezable_power_efficient_wq;
EXPORT_SYMBOL_GPL(system_freezable_power_efficient_wq);

static void pwq_unbound_release_workfn(struct work_struct *work);

// ------------------------------------------------------------ helpers

#define for_each_cpu_worker_pool(pool, cpu)                                        \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                          \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pool_worker(worker, pool) list_for_each_entry((worker), &(pool)->workers, node)

int wq_cpu_to_node(int cpu)
{
	int node = per_cpu(numa_node, cpu);
	return node >= 0 && node < wq_numa_tbl_len ? node : 0;
}

// Publishes a node on an RCU-read list: its own pointers first.
static void list_add_rcu_head(struct list_head *entry, struct list_head *head)
{
	struct list_head *next = head->next;
	entry->next = next;
	entry->prev = head;
	rcu_assign_pointer(head->next, entry);
	next->prev = entry;
}

// Unlinks a node from an RCU-read list; readers on it still find their
// way on.
static void list_del_rcu_entry(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = nullptr;
}

int work_color_to_flags(int color)
{
	return color << WORK_STRUCT_COLOR_SHIFT;
}

static inline int get_work_color(struct work_struct *work)
{
	return static_cast<int>((atomic_long_read(&work->data) >> WORK_STRUCT_COLOR_SHIFT) &
				((1UL << WORK_STRUCT_COLOR_BITS) - 1));
}

int work_next_color(int color)
{
	return workqueue_rules::next_color(color, static_cast<int>(WORK_NR_COLORS));
}

// Every data change of an item that points it at a pool workqueue or back
// at a pool is made by the owner of its pending bit.
static inline void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, static_cast<long>(data | flags | WORK_STRUCT_STATIC));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra_flags)
{
	set_work_data(work, reinterpret_cast<unsigned long>(pwq),
		      WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	// Everything done with the item before this store must be seen by
	// whoever queues it next.
	smp_wmb();
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
}

void clear_work_data(struct work_struct *work)
{
	smp_wmb();
	set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
	return nullptr;
}

// The pool the item is queued on or last ran on. Callers hold interrupts
// or preemption off: pools are freed only after a sched-RCU grace period.
struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<struct worker_pool *>(idr_find(&worker_pool_idr, static_cast<int>(pool_id)));
}

int get_work_pool_id(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
	return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

void mark_work_canceling(struct work_struct *work)
{
	unsigned long pool_id = static_cast<unsigned long>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT;
	set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

bool work_is_canceling(struct work_struct *work)
{
	unsigned long data = static_cast<unsigned long>(atomic_long_read(&work->data));
	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// ------------------------------------------------------------ pool predicates (pool lock)

static bool __need_more_worker(struct worker_pool *pool)
{
	return !atomic_read(&pool->nr_running);
}

static bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(struct worker_pool *pool)
{
	return pool->nr_idle != 0;
}

static bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
	return workqueue_rules::too_many_workers(pool->nr_idle, pool->nr_workers,
						 mutex_is_locked(&pool->manager_arb),
						 list_empty(&pool->idle_list));
}

static struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (unlikely(list_empty(&pool->idle_list)))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

static void wake_up_worker(struct worker_pool *pool)
{
	if (struct worker *worker = first_idle_worker(pool))
		wake_up_process(worker->task);
}

// ------------------------------------------------------------ scheduler hooks

extern "C" void wq_worker_waking_up(struct task_struct *task, int cpu)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	if (!(worker->flags & WORKER_NOT_RUNNING)) {
		WARN_ON_ONCE(worker->pool->cpu != cpu);
		atomic_inc(&worker->pool->nr_running);
	}
}

extern "C" struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	// Rescuers always leave here: nothing else of the record is read
	// before this test.
	if (worker->flags & WORKER_NOT_RUNNING)
		return nullptr;
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(cpu != raw_smp_processor_id()))
		return nullptr;
	// The barrier in insert_work pairs with this decrement: a queued item
	// is either seen here or sees nr_running 0 there. The idle list is
	// read without the pool lock: the worker is bound here and the
	// run-queue lock is held.
	struct worker *to_wakeup = nullptr;
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
		to_wakeup = first_idle_worker(pool);
	return to_wakeup ? to_wakeup->task : nullptr;
}

extern "C" struct worker *current_wq_worker(void)
{
	if (current->flags & PF_WQ_WORKER)
		return static_cast<struct worker *>(kthread_data(current));
	return nullptr;
}

// Worker flags change only in the worker itself, under the pool lock.
static void worker_set_flags(struct worker *worker, unsigned int flags, bool wakeup)
{
	struct worker_pool *pool = worker->pool;
	WARN_ON_ONCE(worker->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING)) {
		if (wakeup) {
			if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
				wake_up_worker(pool);
		} else {
			atomic_dec(&pool->nr_running);
		}
	}
	worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	WARN_ON_ONCE(worker->task != current);
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&pool->nr_running);
}

// ------------------------------------------------------------ busy hash

static unsigned int busy_hash_index(const struct work_struct *work)
{
	return workqueue_rules::busy_hash_index(reinterpret_cast<unsigned long>(work), BUSY_WORKER_HASH_ORDER);
}

// The worker of the pool running this item, if any. The function must
// match too: an item freed and reused at the same address for something
// else is no collision.
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;
	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_index(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

// Moves the item, and the items linked behind it, to the tail of head.
// *nextp gets the item after the last one moved, for safe iteration.
static void move_linked_works(struct work_struct *work, struct list_head *head,
			      struct work_struct **nextp)
{
	struct work_struct *next;
	for (;;) {
		next = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(*work_data_bits(work) & WORK_STRUCT_LINKED))
			break;
		work = next;
	}
	if (nextp)
		*nextp = next;
}

// ------------------------------------------------------------ pool workqueue counts (pool lock)

static void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

static void put_pwq(struct pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	// Per-CPU pool workqueues keep the queue's base reference for good.
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	// Releasing takes mutexes: do it in process context.
	schedule_work(&pwq->unbound_release_work);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (pwq) {
		SpinLockIrqGuard guard(pwq->pool->lock);
		put_pwq(pwq);
	}
}

extern "C" {
constinit struct tracepoint __tracepoint_workqueue_queue_work = tracepoint_init("workqueue_queue_work");
constinit struct tracepoint __tracepoint_workqueue_activate_work = tracepoint_init("workqueue_activate_work");
constinit struct tracepoint __tracepoint_workqueue_execute_start = tracepoint_init("workqueue_execute_start");
constinit struct tracepoint __tracepoint_workqueue_execute_end = tracepoint_init("workqueue_execute_end");
}

static void pwq_activate_delayed_work(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	trace_workqueue_activate_work(work);
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	__clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
	pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
	pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, struct work_struct, entry));
}

// An item of this colour finished or was taken back.
static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color != static_cast<int>(WORK_NO_COLOR)) {
		pwq->nr_in_flight[color]--;
		pwq->nr_active--;
		if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
			pwq->flush_color = -1;
			if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
				complete(&pwq->wq->first_flusher->done);
		}
	}
	put_pwq(pwq);
}

// ------------------------------------------------------------ queueing

// Takes the pending bit of an item for cancelling or modifying it.
// 1: it was pending and is now off every list and timer, owned by the
// caller; 0: it was idle and the caller set the bit. Both leave
// interrupts off with their state in *flags. -EAGAIN: busy, try again;
// -ENOENT: another task is cancelling it.
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);
	if (is_dwork && likely(del_timer(&to_delayed_work(work)->timer)))
		return 1;
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return 0;

	if (struct worker_pool *pool = get_work_pool(work)) {
		SpinLockGuard guard(pool->lock);
		// Queued exactly when data still points at a pool workqueue of
		// the locked pool: changes of data to and from a pool workqueue
		// are made under that pool's lock.
		struct pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			if (*work_data_bits(work) & WORK_STRUCT_DELAYED)
				pwq_activate_delayed_work(work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, get_work_color(work));
			set_work_pool_and_keep_pending(work, pool->id);
			return 1;
		}
	}
	local_irq_restore(*flags);
	if (work_is_canceling(work))
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
			unsigned int extra_flags)
{
	struct worker_pool *pool = pwq->pool;
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	// Pairs with the decrement in wq_worker_sleeping.
	smp_mb();
	if (__need_more_worker(pool))
		wake_up_worker(pool);
}

// Whether the current task is a worker running an item of this queue.
static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node)
{
	return rcu_dereference_sched(wq->numa_pwq_tbl[node]);
}

// Queues an item on pwq, whose pool's lock the caller holds; false when
// pwq is being released and the caller must pick again.
static bool queue_work_on_pwq_locked(struct workqueue_struct *wq, struct pool_workqueue *pwq,
				     struct work_struct *work, int cpu, int req_cpu)
{
	lockdep_assert_held(&pwq->pool->lock);
	// A pool workqueue at 0 references is being released; an unbound
	// queue has a new one installed by now.
	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND)
			return false;
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry)))
		return true;

	trace_workqueue_queue_work(work, reinterpret_cast<void *>(work->func), wq, static_cast<unsigned int>(req_cpu),
				   static_cast<unsigned int>(pwq->pool->cpu));
	pwq->nr_in_flight[pwq->work_color]++;
	unsigned int work_flags = static_cast<unsigned int>(work_color_to_flags(pwq->work_color));
	struct list_head *worklist;
	if (likely(pwq->nr_active < pwq->max_active)) {
		trace_workqueue_activate_work(work);
		pwq->nr_active++;
		worklist = &pwq->pool->worklist;
	} else {
		work_flags |= WORK_STRUCT_DELAYED;
		worklist = &pwq->delayed_works;
	}
	insert_work(pwq, work, worklist, work_flags);
	return true;
}

// Queues an item whose pending bit the caller owns; interrupts are off.
void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	int req_cpu = cpu;
	WARN_ON_ONCE(!irqs_disabled());

	// A draining queue takes only items its own items queue.
	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;

	for (;; cpu_relax()) {
		if (req_cpu == static_cast<int>(WORK_CPU_UNBOUND))
			cpu = raw_smp_processor_id();
		struct pool_workqueue *pwq;
		if (!(wq->flags & WQ_UNBOUND))
			pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
		else
			pwq = unbound_pwq_by_node(wq, wq_cpu_to_node(cpu));

		// Non-reentrancy: an item still running on its last pool for
		// this queue goes back to that pool, where the busy hash hands
		// it to the running worker.
		struct worker_pool *last_pool = get_work_pool(work);
		if (last_pool && last_pool != pwq->pool) {
			SpinLockIrqsOffGuard guard(last_pool->lock);
			struct worker *worker = find_worker_executing_work(last_pool, work);
			if (worker && worker->current_pwq->wq == wq) {
				if (queue_work_on_pwq_locked(wq, worker->current_pwq, work, cpu, req_cpu))
					return;
				continue;
			}
		}
		SpinLockIrqsOffGuard guard(pwq->pool->lock);
		if (queue_work_on_pwq_locked(wq, pwq, work, cpu, req_cpu))
			return;
	}
}

extern "C" bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	IrqSaveGuard irq;
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return false;
	__queue_work(cpu, wq, work);
	return true;
}
EXPORT_SYMBOL(queue_work_on);

extern "C" void delayed_work_timer_fn(unsigned long data)
{
	auto *dwork = reinterpret_cast<struct delayed_work *>(data);
	// The timer is interrupt-safe: interrupts are off already.
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}
EXPORT_SYMBOL(delayed_work_timer_fn);

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(timer->function != delayed_work_timer_fn ||
		     timer->data != reinterpret_cast<unsigned long>(dwork));
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != static_cast<int>(WORK_CPU_UNBOUND)))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

extern "C" bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	IrqSaveGuard irq;
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work)))
		return false;
	__queue_delayed_work(cpu, wq, dwork, delay);
	return true;
}
EXPORT_SYMBOL(queue_delayed_work_on);

extern "C" bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (likely(ret >= 0)) {
		IrqSaveGuard irqs_off(adopt_lock, flags);
		__queue_delayed_work(cpu, wq, dwork, delay);
	}
	// -ENOENT: someone is cancelling it, which counts as pending.
	return ret != 0;
}
EXPORT_SYMBOL_GPL(mod_delayed_work_on);

// ------------------------------------------------------------ workers

static void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;

	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);

	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

	// An associated pool with every worker idle has none running.
	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

static void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

static struct worker *alloc_worker(void)
{
	auto *worker = static_cast<struct worker *>(kzalloc(sizeof(struct worker), GFP_KERNEL));
	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		// Not counted in nr_running until it starts running items.
		worker->flags = WORKER_PREP;
	}
	return worker;
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	MutexGuard guard(pool->attach_mutex);
	set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
	// The disassociated state is stable under attach_mutex.
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	list_add_tail(&worker->node, &pool->workers);
}

static void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool)
{
	struct completion *detach_completion = nullptr;
	{
		MutexGuard guard(pool->attach_mutex);
		list_del(&worker->node);
		if (list_empty(&pool->workers))
			detach_completion = pool->detach_completion;
	}
	if (detach_completion)
		complete(detach_completion);
}

static int worker_thread(void *data);

static struct worker *create_worker(struct worker_pool *pool)
{
	char id_buf[16];

	int id = wq_fail_worker_creation ? -ENOMEM
					 : ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		return nullptr;
	struct worker *worker = nullptr;
	ScopeExit undo([&] {
		ida_simple_remove(&pool->worker_ida, static_cast<unsigned int>(id));
		kfree(worker);
	});
	worker = alloc_worker();
	if (!worker)
		return nullptr;
	worker->pool = pool;
	worker->id = id;

	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

	worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		return nullptr;
	undo.release();

	set_user_nice(worker->task, pool->attrs->nice);
	// Only the pool moves its workers between CPUs.
	worker->task->flags |= PF_NO_SETAFFINITY;
	worker_attach_to_pool(worker, pool);
	return worker;
}

// Pool lock held.
static void start_worker(struct worker *worker)
{
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	wake_up_process(worker->task);
}

static int create_and_start_worker(struct worker_pool *pool)
{
	struct worker *worker = create_worker(pool);
	if (!worker)
		return -ENOMEM;
	SpinLockIrqGuard guard(pool->lock);
	start_worker(worker);
	return 0;
}

// Pool lock held; the worker finishes its exit in worker_thread.
static void destroy_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&worker->entry);
	worker->flags |= WORKER_DIE;
	wake_up_process(worker->task);
}

static void idle_worker_timeout(unsigned long data)
{
	auto *pool = reinterpret_cast<struct worker_pool *>(data);
	SpinLockIrqGuard guard(pool->lock);
	while (too_many_workers(pool)) {
		// The longest idle is at the tail.
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		destroy_worker(worker);
	}
}

// wq_mayday_lock and the pool lock held.
static void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		// The rescuer drops this reference when done with the pool.
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

static void pool_mayday_timeout(unsigned long data)
{
	auto *pool = reinterpret_cast<struct worker_pool *>(data);
	{
		SpinLockIrqGuard mayday_guard(wq_mayday_lock);
		SpinLockGuard pool_guard(pool->lock);
		if (need_to_create_worker(pool)) {
			struct work_struct *work;
			list_for_each_entry(work, &pool->worklist, entry)
				send_mayday(work);
		}
	}
	// Keeps firing until the manager stops it.
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Entered and left with the pool lock held (interrupts off); drops it to
// create. Returns whether the lock was dropped.
static bool maybe_create_worker(struct worker_pool *pool)
{
restart:
	spin_unlock_irq(&pool->lock);
	// Rescuers are called if creating takes too long.
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

	for (;;) {
		if (struct worker *worker = create_worker(pool)) {
			del_timer_sync(&pool->mayday_timer);
			spin_lock_irq(&pool->lock);
			start_worker(worker);
			if (WARN_ON_ONCE(need_to_create_worker(pool)))
				goto restart;
			return true;
		}
		if (!need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}

	del_timer_sync(&pool->mayday_timer);
	spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
	return true;
}

// At most one worker of a pool manages it; whoever loses the arbitration
// goes on running items. Pool lock held.
static bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	MutexGuard manager(pool->manager_arb, try_to_lock);
	if (!manager.owns_lock())
		return false;
	maybe_create_worker(pool);
	return true;
}

// Runs one item; entered and left with the pool lock held, dropped around
// the call.
static void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

	WARN_ON_ONCE(!(worker->flags & WORKER_UNBOUND) && raw_smp_processor_id() != pool->cpu);

	// An item runs on one worker of a pool at a time: queued again
	// while running, it waits for that worker.
	if (struct worker *collision = find_worker_executing_work(pool, work)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_index(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	int work_color = get_work_color(work);
	list_del_init(&work->entry);

	// A CPU-intensive item does not hold up the items behind it.
	if (unlikely(cpu_intensive))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE, true);

	// Unbound and disassociated pools are not concurrency managed: chain
	// the wake-ups.
	if ((worker->flags & WORKER_UNBOUND) && need_more_worker(pool))
		wake_up_worker(pool);

	// From here the item may be queued again.
	set_work_pool_and_clear_pending(work, pool->id);
	spin_unlock_irq(&pool->lock);

	trace_workqueue_execute_start(work, reinterpret_cast<void *>(worker->current_func));
	worker->current_func(work);
	// The item may be freed by now: only its address is used below.
	trace_workqueue_execute_end(work);

	int count = preempt_count() & ~PREEMPT_ACTIVE;
	if (unlikely(count)) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n",
		       current->comm, static_cast<unsigned int>(count), task_pid_nr(current),
		       reinterpret_cast<void *>(worker->current_func));
		dump_stack();
	}

	cond_resched();

	spin_lock_irq(&pool->lock);
	if (unlikely(cpu_intensive))
		worker_clr_flags(worker, WORKER_CPU_INTENSIVE);

	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->desc_valid = false;
	pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker *worker)
{
	while (!list_empty(&worker->scheduled))
		process_one_work(worker, list_first_entry(&worker->scheduled, struct work_struct, entry));
}

static int worker_thread(void *data)
{
	auto *worker = static_cast<struct worker *>(data);
	struct worker_pool *pool = worker->pool;

	// From now on the scheduler reports this task's sleeps and wake-ups.
	worker->task->flags |= PF_WQ_WORKER;
	for (;;) {
		{
			SpinLockIrqGuard guard(pool->lock);
			if (unlikely(worker->flags & WORKER_DIE))
				break;

			worker_leave_idle(worker);
			for (;;) {
				if (!need_more_worker(pool))
					break;
				// No idle worker left to take over: make one first.
				if (unlikely(!may_start_working(pool)) && manage_workers(worker))
					continue;

				WARN_ON_ONCE(!list_empty(&worker->scheduled));
				// Counting in nr_running starts here.
				worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
				do {
					auto *work = list_first_entry(&pool->worklist, struct work_struct, entry);
					if (likely(!(*work_data_bits(work) & WORK_STRUCT_LINKED))) {
						process_one_work(worker, work);
						if (unlikely(!list_empty(&worker->scheduled)))
							process_scheduled_works(worker);
					} else {
						move_linked_works(work, &worker->scheduled, nullptr);
						process_scheduled_works(worker);
					}
				} while (keep_working(pool));
				worker_set_flags(worker, WORKER_PREP, false);
				break;
			}

			worker_enter_idle(worker);
			__set_current_state(TASK_INTERRUPTIBLE);
		}
		schedule();
	}
	WARN_ON_ONCE(!list_empty(&worker->entry));
	worker->task->flags &= ~PF_WQ_WORKER;
	strlcpy(worker->task->comm, "kworker/dying", sizeof(worker->task->comm));
	ida_simple_remove(&pool->worker_ida, static_cast<unsigned int>(worker->id));
	worker_detach_from_pool(worker, pool);
	kfree(worker);
	return 0;
}

// The rescuer of a WQ_MEM_RECLAIM queue runs that queue's items on pools
// that cannot create workers. It keeps WORKER_PREP for good, so it never
// counts in nr_running.
static int rescuer_thread(void *data)
{
	auto *rescuer = static_cast<struct worker *>(data);
	struct workqueue_struct *wq = rescuer->rescue_wq;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	rescuer->task->flags |= PF_WQ_WORKER;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		// Checked before the maydays: they are always emptied before
		// stopping.
		bool should_stop = kthread_should_stop();

		SpinLockIrqGuard mayday(wq_mayday_lock);
		while (!list_empty(&wq->maydays)) {
			auto *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
			struct worker_pool *pool = pwq->pool;

			__set_current_state(TASK_RUNNING);
			list_del_init(&pwq->mayday_node);
			mayday.unlock();

			worker_attach_to_pool(rescuer, pool);

			{
				SpinLockIrqGuard guard(pool->lock);
				rescuer->pool = pool;
				WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
				struct work_struct *work, *n;
				list_for_each_entry_safe(work, n, &pool->worklist, entry)
					if (get_work_pwq(work) == pwq)
						move_linked_works(work, &rescuer->scheduled, &n);
				process_scheduled_works(rescuer);
			}

			worker_detach_from_pool(rescuer, pool);

			{
				SpinLockIrqGuard guard(pool->lock);
				// The reference the mayday took.
				put_pwq(pwq);
				// Leave the rest to the pool's own workers if it
				// has some.
				if (keep_working(pool))
					wake_up_worker(pool);
				rescuer->pool = nullptr;
			}
			mayday.relock();
		}
		mayday.unlock();

		if (should_stop) {
			__set_current_state(TASK_RUNNING);
			rescuer->task->flags &= ~PF_WQ_WORKER;
			return 0;
		}
		WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
		schedule();
	}
}

// ------------------------------------------------------------ pools and attributes

extern "C" struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
	auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), gfp_mask));
	if (attrs)
		cpumask_copy(&attrs->cpumask, cpu_possible_mask);
	return attrs;
}

extern "C" void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	kfree(attrs);
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(&to->cpumask, &from->cpumask);
	to->no_numa = from->no_numa;
}

extern "C" unsigned int wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 nice = static_cast<u32>(attrs->nice);
	u32 hash = jhash(&nice, sizeof(nice), 0);
	return jhash(cpumask_bits(&attrs->cpumask), sizeof(attrs->cpumask), hash);
}

static unsigned int unbound_pool_bucket(unsigned int hash)
{
	return (hash * 0x9E370001U) >> (32 - UNBOUND_POOL_HASH_ORDER);
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

static int init_worker_pool(struct worker_pool *pool)
{
	spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &head : pool->busy_hash)
		INIT_HLIST_HEAD(&head);

	init_timer_deferrable(&pool->idle_timer);
	pool->idle_timer.function = idle_worker_timeout;
	pool->idle_timer.data = reinterpret_cast<unsigned long>(pool);
	setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));

	mutex_init(&pool->manager_arb);
	mutex_init(&pool->attach_mutex);
	INIT_LIST_HEAD(&pool->workers);

	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);

	pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
	return pool->attrs ? 0 : -ENOMEM;
}

// wq_pool_mutex held.
static int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

static void rcu_free_pool(struct callback_head *rcu)
{
	auto *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

// wq_pool_mutex held.
static void put_unbound_pool(struct worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->flags & POOL_DISASSOCIATED)) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, pool->id);
	hlist_del_init(&pool->hash_node);

	// No worker may become manager from here on.
	struct completion detach_completion;
	init_completion(&detach_completion);
	{
		MutexGuard guard(pool->manager_arb);
		{
			SpinLockIrqGuard guard(pool->lock);
			while (struct worker *worker = first_idle_worker(pool))
				destroy_worker(worker);
			WARN_ON(pool->nr_workers || pool->nr_idle);
		}
		{
			MutexGuard guard(pool->attach_mutex);
			if (!list_empty(&pool->workers))
				pool->detach_completion = &detach_completion;
		}
		if (pool->detach_completion)
			wait_for_completion(pool->detach_completion);
	}

	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// wq_pool_mutex held.
static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	unsigned int hash = wqattrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_hash[unbound_pool_bucket(hash)];
	struct worker_pool *pool;
	hlist_for_each_entry(pool, bucket, hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	pool = static_cast<struct worker_pool *>(kzalloc(sizeof(struct worker_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	// The pool's put undoes whatever of its set-up was done.
	ScopeExit put_pool([&] { put_unbound_pool(pool); });
	if (init_worker_pool(pool) < 0)
		return nullptr;
	copy_workqueue_attrs(pool->attrs, attrs);
	pool->attrs->no_numa = false;

	if (wq_numa_enabled) {
		for (int node = 0; node < wq_numa_tbl_len; node++) {
			if (cpumask_subset(&pool->attrs->cpumask, &wq_numa_possible_cpumask[node])) {
				pool->node = node;
				break;
			}
		}
	}

	if (worker_pool_assign_id(pool) < 0 || create_and_start_worker(pool) < 0)
		return nullptr;
	put_pool.release();
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
}

static void rcu_free_pwq(struct callback_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// Runs on system_wq when an unbound pool workqueue loses its last
// reference.
static void pwq_unbound_release_workfn(struct work_struct *work)
{
	auto *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
		return;

	bool is_last;
	{
		MutexGuard guard(wq->mutex);
		list_del_rcu_entry(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
	}
	{
		MutexGuard guard(wq_pool_mutex);
		put_unbound_pool(pool);
	}
	call_rcu_sched(&pwq->rcu, rcu_free_pwq);

	// The queue was destroyed and this was its last pool workqueue.
	if (is_last) {
		free_workqueue_attrs(wq->unbound_attrs);
		kfree(wq);
	}
}

// The queue's mutex held. Applies the queue's limit, or 0 while a
// freezable queue is frozen.
static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;
	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;

	SpinLockIrqGuard guard(pwq->pool->lock);
	if (!freezable || !workqueue_freezing) {
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
	memset(static_cast<void *>(pwq), 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// The queue's mutex held.
static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	// New items of this pool workqueue take the queue's current colour.
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add_rcu_head(&pwq->pwqs_node, &wq->pwqs);
}

// wq_pool_mutex held.
static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = static_cast<struct pool_workqueue *>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

// For a pool workqueue that was never linked; wq_pool_mutex held.
static void free_unbound_pwq(struct pool_workqueue *pwq)
{
	if (pwq) {
		put_unbound_pool(pwq->pool);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// The CPU mask a node's pool workqueue should use; true when it differs
// from the queue's own. A node with no usable CPU left (or a queue that
// wants no per-node pool workqueues) takes the queue's own mask, served by
// the default pool workqueue.
static bool wq_calc_node_cpumask(const struct workqueue_attrs *attrs, int node, int cpu_going_down,
				 struct cpumask *cpumask)
{
	if (wq_numa_enabled && !attrs->no_numa) {
		cpumask_and(cpumask, cpumask_of_node(node), &attrs->cpumask);
		if (cpu_going_down >= 0)
			cpumask_clear_cpu(cpu_going_down, cpumask);
		if (!cpumask_empty(cpumask)) {
			// All the node's possible CPUs, so that the pool stays
			// the same as its CPUs come and go. Under node emulation
			// a CPU stands in the mask of every node carved from its
			// physical one but is possible for one of them only: a
			// node left with none takes the queue's own mask too,
			// never an empty one.
			cpumask_and(cpumask, &attrs->cpumask, &wq_numa_possible_cpumask[node]);
			if (!cpumask_empty(cpumask))
				return !cpumask_equal(cpumask, &attrs->cpumask);
		}
	}
	cpumask_copy(cpumask, &attrs->cpumask);
	return false;
}

// The queue's mutex held; returns the entry replaced.
static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, int node,
						   struct pool_workqueue *pwq)
{
	link_pwq(pwq);
	struct pool_workqueue *old = wq->numa_pwq_tbl[node];
	rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
	return old;
}

extern "C" int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	// Ordered queues must keep a single pool workqueue.
	if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
		return -EINVAL;

	auto **pwq_tbl = static_cast<struct pool_workqueue **>(
		kzalloc(static_cast<size_t>(wq_numa_tbl_len) * sizeof(struct pool_workqueue *), GFP_KERNEL));
	struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	struct workqueue_attrs *tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	const int ret = [&]() -> int {
		if (!pwq_tbl || !new_attrs || !tmp_attrs)
			return -ENOMEM;
		copy_workqueue_attrs(new_attrs, attrs);
		cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
		// A mask with no possible CPU would leave the pool's workers
		// running wherever they were made while the queue claims none.
		if (cpumask_empty(&new_attrs->cpumask))
			return -EINVAL;
		copy_workqueue_attrs(tmp_attrs, new_attrs);

		// CPU hotplug stays off while the node masks are computed and used.
		OnlineCpusGuard hotplug_off;
		struct pool_workqueue *dfl_pwq;
		{
			MutexGuard pools(wq_pool_mutex);
			dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
			bool allocated = dfl_pwq != nullptr;
			for (int node = 0; allocated && node < wq_numa_tbl_len; node++) {
				if (wq_calc_node_cpumask(attrs, node, -1, &tmp_attrs->cpumask)) {
					pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
					allocated = pwq_tbl[node] != nullptr;
				} else {
					dfl_pwq->refcnt++;
					pwq_tbl[node] = dfl_pwq;
				}
			}
			if (!allocated) {
				for (int node = 0; node < wq_numa_tbl_len; node++)
					if (pwq_tbl[node] != dfl_pwq)
						free_unbound_pwq(pwq_tbl[node]);
				free_unbound_pwq(dfl_pwq);
				return -ENOMEM;
			}
		}

		{
			MutexGuard guard(wq->mutex);
			copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
			for (int node = 0; node < wq_numa_tbl_len; node++)
				pwq_tbl[node] = numa_pwq_tbl_install(wq, node, pwq_tbl[node]);
			link_pwq(dfl_pwq);
			struct pool_workqueue *old_dfl = wq->dfl_pwq;
			wq->dfl_pwq = dfl_pwq;
			dfl_pwq = old_dfl;
		}

		// The old ones keep running their items and go with the last one.
		for (int node = 0; node < wq_numa_tbl_len; node++)
			put_pwq_unlocked(pwq_tbl[node]);
		put_pwq_unlocked(dfl_pwq);
		return 0;
	}();
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	kfree(pwq_tbl);
	return ret;
}

// Keeps a queue's node table current across CPU hotplug; wq_pool_mutex
// held.
static void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
{
	if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND))
		return;

	int node = wq_cpu_to_node(cpu);
	int cpu_off = online ? -1 : cpu;
	struct workqueue_attrs *target_attrs = wq_update_unbound_numa_attrs_buf;
	struct cpumask *cpumask = &target_attrs->cpumask;
	struct pool_workqueue *old_pwq;
	{
		MutexGuard guard(wq->mutex);
		old_pwq = [&]() -> struct pool_workqueue * {
			if (wq->unbound_attrs->no_numa)
				return nullptr;
			copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
			struct pool_workqueue *pwq = unbound_pwq_by_node(wq, node);
			if (wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, cpumask)) {
				if (cpumask_equal(cpumask, &pwq->pool->attrs->cpumask))
					return nullptr;
				// Allocating may sleep on work that takes the queue's mutex.
				pwq = guard.call_unlocked([&] { return alloc_unbound_pwq(wq, target_attrs); });
				if (pwq)
					return numa_pwq_tbl_install(wq, node, pwq);
				pr_warn("workqueue: allocation failed while updating NUMA affinity of \"%s\"\n", wq->name);
			}
			// The node falls back to the default pool workqueue.
			{
				SpinLockIrqGuard pool_guard(wq->dfl_pwq->pool->lock);
				get_pwq(wq->dfl_pwq);
			}
			return numa_pwq_tbl_install(wq, node, wq->dfl_pwq);
		}();
	}
	put_pwq_unlocked(old_pwq);
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	int highpri = (wq->flags & WQ_HIGHPRI) ? 1 : 0;
	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = static_cast<struct pool_workqueue *>(
			__alloc_percpu(sizeof(struct pool_workqueue), alignof(struct pool_workqueue)));
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		int cpu;
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
			init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
			MutexGuard guard(wq->mutex);
			link_pwq(pwq);
		}
		return 0;
	}
	if (wq->flags & __WQ_ORDERED) {
		int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
		// An ordered queue has exactly its default pool workqueue.
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
			      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
		return ret;
	}
	return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

// The limit of an unbound queue grows with the number of CPUs.
static int wq_unbound_max_active(void)
{
	return workqueue_rules::unbound_max_active(static_cast<int>(WQ_MAX_ACTIVE),
						   static_cast<int>(WQ_MAX_UNBOUND_PER_CPU),
						   static_cast<int>(num_possible_cpus()));
}

extern "C" int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = (flags & WQ_UNBOUND) ? wq_unbound_max_active() : static_cast<int>(WQ_MAX_ACTIVE);
	if (!workqueue_rules::max_active_in_range(max_active, lim))
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return workqueue_rules::clamp_max_active(max_active, lim);
}

// ------------------------------------------------------------ work queue lifetime

static int rescuer_thread(void *data);

extern "C" struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
							  int max_active, void *key, const char *lock_name, ...)
{
	// Lock validation of flushes is not part of this configuration.
	(void)key;
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	size_t tbl_size = (flags & WQ_UNBOUND)
				  ? static_cast<size_t>(wq_numa_tbl_len) * sizeof(struct pool_workqueue *)
				  : 0;
	auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct) + tbl_size,
								  GFP_KERNEL));
	if (!wq)
		return nullptr;
	// Until its pool workqueues are linked the queue is plain memory; after,
	// only destroy_workqueue() takes it apart.
	ScopeExit free_wq([&] {
		free_workqueue_attrs(wq->unbound_attrs);
		kfree(wq);
	});
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
		if (!wq->unbound_attrs)
			return nullptr;
	}

	va_list args;
	va_start(args, lock_name);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ? max_active : static_cast<int>(WQ_DFL_ACTIVE);
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		return nullptr;
	free_wq.release();
	ScopeExit destroy_wq([&] { destroy_workqueue(wq); });

	// A queue used during memory reclaim keeps a thread of its own for
	// when no worker can be created.
	if (flags & WQ_MEM_RECLAIM) {
		struct worker *rescuer = alloc_worker();
		if (!rescuer)
			return nullptr;
		rescuer->rescue_wq = wq;
		rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
		if (IS_ERR(rescuer->task)) {
			kfree(rescuer);
			return nullptr;
		}
		wq->rescuer = rescuer;
		rescuer->task->flags |= PF_NO_SETAFFINITY;
		wake_up_process(rescuer->task);
	}

	if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
		return nullptr;
	destroy_wq.release();

	{
		// A freeze in progress applies to the new queue too.
		MutexGuard pool_guard(wq_pool_mutex);
		{
			MutexGuard guard(wq->mutex);
			struct pool_workqueue *pwq;
			for_each_pwq(pwq, wq)
				pwq_adjust_max_active(pwq);
		}
		list_add(&wq->list, &workqueues);
	}
	return wq;
}
EXPORT_SYMBOL_GPL(__alloc_workqueue_key);

extern "C" void destroy_workqueue(struct workqueue_struct *wq)
{
	drain_workqueue(wq);

	// The rescuer goes first: a mayday it has not finished still holds a
	// reference to its pool workqueue after the drain, which the checks
	// below would take for a busy queue and leave the queue in place for
	// good. Stopping it empties its mayday list and drops those
	// references; no new mayday names a drained queue once rescuer is
	// cleared.
	if (struct worker *rescuer = wq->rescuer) {
		{
			SpinLockIrqGuard guard(wq_mayday_lock);
			wq->rescuer = nullptr;
		}
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	{
		MutexGuard guard(wq->mutex);
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq) {
			for (int i = 0; i < static_cast<int>(WORK_NR_COLORS); i++)
				if (WARN_ON(pwq->nr_in_flight[i]))
					return;
			if (WARN_ON(pwq != wq->dfl_pwq && pwq->refcnt > 1) || WARN_ON(pwq->nr_active) ||
			    WARN_ON(!list_empty(&pwq->delayed_works)))
				return;
		}
	}

	{
		MutexGuard guard(wq_pool_mutex);
		list_del_init(&wq->list);
	}
	workqueue_sysfs_unregister(wq);

	if (!(wq->flags & WQ_UNBOUND)) {
		free_percpu(wq->cpu_pwqs);
		kfree(wq);
		return;
	}
	// The queue goes with its last pool workqueue; not touched after.
	for (int node = 0; node < wq_numa_tbl_len; node++) {
		struct pool_workqueue *pwq = wq->numa_pwq_tbl[node];
		RCU_INIT_POINTER(wq->numa_pwq_tbl[node], nullptr);
		put_pwq_unlocked(pwq);
	}
	struct pool_workqueue *pwq = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(pwq);
}
EXPORT_SYMBOL_GPL(destroy_workqueue);

extern "C" void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	MutexGuard guard(wq->mutex);
	wq->saved_max_active = max_active;
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
}
EXPORT_SYMBOL_GPL(workqueue_set_max_active);

// ------------------------------------------------------------ CPU hotplug

// Runs in a worker of the dying CPU: its pools go on as unbound pools.
// The CPU is the one of the pool the item was queued on, not whichever CPU
// this happens to run on, so a misplaced run is reported rather than
// unbinding the pools of a CPU that stays up.
static void wq_unbind_fn(struct work_struct *)
{
	const int cpu = current_wq_worker()->pool->cpu;
	struct worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		WARN_ON_ONCE(cpu != smp_processor_id());
		{
			MutexGuard attach(pool->attach_mutex);
			SpinLockIrqGuard guard(pool->lock);
			struct worker *worker;
			for_each_pool_worker(worker, pool)
				worker->flags |= WORKER_UNBOUND;
			pool->flags |= POOL_DISASSOCIATED;
		}
		// The hooks may still run for workers that were running; reset
		// nr_running only after they have had their turn.
		schedule();
		atomic_set(&pool->nr_running, 0);
		SpinLockIrqGuard guard(pool->lock);
		wake_up_worker(pool);
	}
}

// attach_mutex held.
static void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;
	for_each_pool_worker(worker, pool)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);

	SpinLockIrqGuard guard(pool->lock);
	for_each_pool_worker(worker, pool) {
		unsigned int worker_flags = worker->flags;
		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		// One store: the worker rejoins nr_running at its next pass.
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
}

// attach_mutex held.
static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	static constinit struct cpumask cpumask;
	if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask))
		return;
	cpumask_and(&cpumask, &pool->attrs->cpumask, cpu_online_mask);
	if (cpumask_weight(&cpumask) != 1)
		return;
	struct worker *worker;
	for_each_pool_worker(worker, pool)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
}

static int workqueue_cpu_up_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	struct worker_pool *pool;

	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		for_each_cpu_worker_pool(pool, cpu) {
			if (pool->nr_workers)
				continue;
			if (create_and_start_worker(pool) < 0)
				return NOTIFY_BAD;
		}
		break;
	case CPU_EV_DOWN_FAILED:
	case CPU_EV_ONLINE: {
		MutexGuard guard(wq_pool_mutex);
		for (int id = 0; (pool = static_cast<struct worker_pool *>(idr_get_next(&worker_pool_idr, &id)));
		     id++) {
			MutexGuard attach(pool->attach_mutex);
			if (pool->cpu == cpu) {
				{
					SpinLockIrqGuard lock(pool->lock);
					pool->flags &= ~POOL_DISASSOCIATED;
				}
				rebind_workers(pool);
			} else if (pool->cpu < 0) {
				restore_unbound_workers_cpumask(pool, cpu);
			}
		}
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list)
			wq_update_unbound_numa(wq, cpu, true);
		break;
	}
	}
	return NOTIFY_OK;
}

static int workqueue_cpu_down_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DOWN_PREPARE) {
		struct work_struct unbind_work;
		INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
		queue_work_on(cpu, system_highpri_wq, &unbind_work);
		{
			MutexGuard guard(wq_pool_mutex);
			struct workqueue_struct *wq;
			list_for_each_entry(wq, &workqueues, list)
				wq_update_unbound_numa(wq, cpu, false);
		}
		flush_work(&unbind_work);
	}
	return NOTIFY_OK;
}

static struct notifier_block workqueue_cpu_up_nb = {workqueue_cpu_up_callback, nullptr, CPU_PRI_WORKQUEUE_UP};
static struct notifier_block workqueue_cpu_down_nb = {workqueue_cpu_down_callback, nullptr,
						      CPU_PRI_WORKQUEUE_DOWN};

// ------------------------------------------------------------ freezing

// Freezes or thaws the freezable workqueues: every pool workqueue takes
// the limit of active work that follows.
static void set_workqueue_freezing_locked(bool freezing)
{
	lockdep_assert_held(&wq_pool_mutex);
	workqueue_freezing = freezing;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		MutexGuard wq_guard(wq->mutex);
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
	}
}

extern "C" void freeze_workqueues_begin(void)
{
	MutexGuard guard(wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	set_workqueue_freezing_locked(true);
}

extern "C" bool freeze_workqueues_busy(void)
{
	MutexGuard guard(wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock_sched();
		struct pool_workqueue *pwq;
		bool busy = false;
		for_each_pwq(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock_sched();
		if (busy)
			return true;
	}
	return false;
}

extern "C" void thaw_workqueues(void)
{
	MutexGuard guard(wq_pool_mutex);
	if (workqueue_freezing)
		set_workqueue_freezing_locked(false);
}

// ------------------------------------------------------------ start-up

static void __init wq_numa_init(void)
{
	wq_numa_tbl_len = nr_node_ids > 0 ? nr_node_ids : 1;
	int nr_possible_nodes = 0, node;
	for_each_node(node)
		nr_possible_nodes++;
	if (nr_possible_nodes <= 1)
		return;
	if (wq_disable_numa) {
		pr_info("workqueue: NUMA affinity support disabled\n");
		return;
	}

	wq_update_unbound_numa_attrs_buf = alloc_workqueue_attrs(GFP_KERNEL);
	BUG_ON(!wq_update_unbound_numa_attrs_buf);
	auto *tbl = static_cast<struct cpumask *>(
		kzalloc(static_cast<size_t>(wq_numa_tbl_len) * sizeof(struct cpumask), GFP_KERNEL));
	BUG_ON(!tbl);

	int cpu;
	for_each_possible_cpu(cpu) {
		int node = per_cpu(numa_node, cpu);
		if (WARN_ON(node < 0 || node >= wq_numa_tbl_len)) {
			pr_warn("workqueue: NUMA node mapping not available for cpu%d, disabling NUMA support\n",
				cpu);
			kfree(tbl);
			return;
		}
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &tbl[node]);
	}
	wq_numa_possible_cpumask = tbl;
	wq_numa_enabled = true;
}

static int __init init_workqueues(void)
{
	const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      alignof(struct pool_workqueue), SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);

	register_cpu_notifier(&workqueue_cpu_up_nb);
	register_cpu_notifier(&workqueue_cpu_down_nb);
	wq_numa_init();

	int cpu;
	struct worker_pool *pool;
	for_each_possible_cpu(cpu) {
		int i = 0;
		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = cpu;
			cpumask_copy(&pool->attrs->cpumask, cpumask_of(static_cast<unsigned int>(cpu)));
			pool->attrs->nice = std_nice[i++];
			pool->node = per_cpu(numa_node, cpu);
			MutexGuard guard(wq_pool_mutex);
			BUG_ON(worker_pool_assign_id(pool));
		}
	}

	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(create_and_start_worker(pool) < 0);
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;

		attrs = alloc_workqueue_attrs(GFP_KERNEL);
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, wq_unbound_max_active());
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq);
	return 0;
}
early_initcall(init_workqueues);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_workqueue_queue_work,
	&__tracepoint_workqueue_activate_work,
	&__tracepoint_workqueue_execute_start,
	&__tracepoint_workqueue_execute_end,
};
