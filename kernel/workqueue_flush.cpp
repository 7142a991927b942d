// Flushing and cancelling work items, and flushing and draining whole
// queues: the barrier items that mark a point in a pool's list and the
// flush colours that let one flush wait for every item queued before it.
//
// Lock order: a queue's mutex, then a pool's lock (interrupts off).
#include "workqueue_internal.h"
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
#include <varno/uaccess.h>
#include <varno/wait.h>

// ------------------------------------------------------------ flushing and cancelling items

struct wq_barrier {
	struct work_struct work;
	struct completion done;
};

static void wq_barrier_func(struct work_struct *work)
{
	complete(&container_of(work, struct wq_barrier, work)->done);
}

// Pool lock held. A barrier for a running item goes at the head of its
// worker's scheduled list; for a queued item right behind it, linked so
// that the two move together.
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr,
			      struct work_struct *target, struct worker *worker)
{
	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
	init_completion(&barr->done);

	struct list_head *head;
	unsigned int linked = 0;
	if (worker) {
		head = worker->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);
		head = target->entry.next;
		linked = *bits & WORK_STRUCT_LINKED;
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}
	insert_work(pwq, &barr->work, head, static_cast<unsigned int>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
	IrqSaveGuard irqs_off;
	struct worker_pool *pool = get_work_pool(work);
	if (!pool)
		return false;
	SpinLockGuard guard(pool->lock);
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker *worker = nullptr;
	if (pwq) {
		// Requeued on another pool since: what was to wait for is gone.
		if (unlikely(pwq->pool != pool))
			return false;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			return false;
		pwq = worker->current_pwq;
	}
	insert_wq_barrier(pwq, barr, work, worker);
	return true;
}

extern "C" bool flush_work(struct work_struct *work)
{
	might_sleep();
	cond_resched();
	struct wq_barrier barr;
	if (!start_flush_work(work, &barr))
		return false;
	wait_for_completion(&barr.done);
	return true;
}
EXPORT_SYMBOL_GPL(flush_work);

// Cancellers of one item that find another one at work sleep here until
// it is done, woken with the item as key.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

struct cwt_wait {
	wait_queue_t wait;
	struct work_struct *work;
};

static int cwt_wakefn(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	auto *cwait = container_of(wait, struct cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;
			cwait.wait = {0, current, cwt_wakefn, LIST_HEAD_INIT(cwait.wait.task_list)};
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	{
		IrqSaveGuard irqs_off(adopt_lock, flags);
		// Queueing fails from here while the pending bit is kept.
		mark_work_canceling(work);
	}

	flush_work(work);
	clear_work_data(work);

	// Pairs with prepare_to_wait_exclusive's barrier.
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
	return ret != 0;
}

extern "C" bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_timer(work, false);
}
EXPORT_SYMBOL_GPL(cancel_work_sync);

extern "C" bool flush_delayed_work(struct delayed_work *dwork)
{
	{
		IrqSaveGuard irqs_off;
		if (del_timer_sync(&dwork->timer))
			__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	}
	return flush_work(&dwork->work);
}
EXPORT_SYMBOL(flush_delayed_work);

extern "C" bool cancel_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (unlikely(ret < 0))
		return false;
	IrqSaveGuard irqs_off(adopt_lock, flags);
	set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
	return ret != 0;
}
EXPORT_SYMBOL(cancel_delayed_work);

extern "C" bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}
EXPORT_SYMBOL(cancel_delayed_work_sync);

extern "C" int schedule_on_each_cpu(work_func_t func)
{
	auto *works = alloc_percpu(struct work_struct);
	if (!works)
		return -ENOMEM;
	{
		OnlineCpusGuard hotplug;
		int cpu;
		for_each_online_cpu(cpu) {
			struct work_struct *work = per_cpu_ptr(works, cpu);
			INIT_WORK(work, func);
			schedule_work_on(cpu, work);
		}
		for_each_online_cpu(cpu)
			flush_work(per_cpu_ptr(works, cpu));
	}
	free_percpu(works);
	return 0;
}

extern "C" void flush_scheduled_work(void)
{
	flush_workqueue(system_wq);
}
EXPORT_SYMBOL(flush_scheduled_work);

extern "C" int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}
EXPORT_SYMBOL_GPL(execute_in_process_context);

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	auto *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

extern "C" long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc;
	wfc.fn = fn;
	wfc.arg = arg;
	wfc.ret = 0;
	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}
EXPORT_SYMBOL_GPL(work_on_cpu);

extern "C" bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

extern "C" bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	preempt_disable();
	if (cpu == static_cast<int>(WORK_CPU_UNBOUND))
		cpu = smp_processor_id();
	struct pool_workqueue *pwq = !(wq->flags & WQ_UNBOUND)
					     ? per_cpu_ptr(wq->cpu_pwqs, cpu)
					     : unbound_pwq_by_node(wq, wq_cpu_to_node(cpu));
	bool ret = !list_empty(&pwq->delayed_works);
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(workqueue_congested);

extern "C" unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	IrqSaveGuard irq;
	if (struct worker_pool *pool = get_work_pool(work)) {
		SpinLockGuard guard(pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(work_busy);

extern "C" void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
	worker->desc_valid = true;
}

extern "C" void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	// The task may be in any state: every read may fault.
	work_func_t fn = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = nullptr;
	struct workqueue_struct *wq = nullptr;
	bool desc_valid = false;

	auto *worker = static_cast<struct worker *>(probe_kthread_data(task));
	if (!worker)
		return;
	probe_kernel_read(&fn, &worker->current_func, sizeof(fn));
	probe_kernel_read(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		probe_kernel_read(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		probe_kernel_read(name, wq->name, sizeof(name) - 1);
	probe_kernel_read(&desc_valid, &worker->desc_valid, sizeof(desc_valid));
	if (desc_valid)
		probe_kernel_read(desc, worker->desc, sizeof(desc) - 1);

	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void *>(fn));
		if (desc[0])
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

// ------------------------------------------------------------ flushing and draining queues

// Prepares the pool workqueues for a flush of flush_color and/or moves
// them on to work_color (-1: leave). The queue's mutex held. Returns
// whether any has items of flush_color to wait for.
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		// The extra count keeps the flush from completing while the
		// pool workqueues are walked.
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}

	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		SpinLockIrqGuard guard(pwq->pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
	}

	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

extern "C" void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	might_sleep();
	{
		MutexGuard guard(wq->mutex);

		int next_color = work_next_color(wq->work_color);
		if (next_color != wq->flush_color) {
			// A colour is free: this flusher takes the current one.
			WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
			this_flusher.flush_color = wq->work_color;
			wq->work_color = next_color;

			if (!wq->first_flusher) {
				WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
				wq->first_flusher = &this_flusher;
				if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
					// Nothing to flush.
					wq->flush_color = next_color;
					wq->first_flusher = nullptr;
					return;
				}
			} else {
				WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
				list_add_tail(&this_flusher.list, &wq->flusher_queue);
				flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
			}
		} else {
			// Every colour is in flight: wait for one to come free.
			list_add_tail(&this_flusher.list, &wq->flusher_overflow);
		}
	}

	wait_for_completion(&this_flusher.done);

	// Only the first flusher goes on; the others were completed by it.
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;

	MutexGuard guard(wq->mutex);
	if (wq->first_flusher != &this_flusher)
		return;
	wq->first_flusher = nullptr;
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		// Complete every flusher of the colour just finished.
		struct wq_flusher *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}

		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
			     wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		// A colour came free: give it to the overflow flushers.
		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}

		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}

		// Hand the role on to the next flusher and arm its colour.
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		// Nothing in flight for it: it is done at once.
		wq->first_flusher = nullptr;
	}
}
EXPORT_SYMBOL_GPL(flush_workqueue);

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;

	// Only the queue's own items may queue further items from now on.
	{
		MutexGuard guard(wq->mutex);
		if (!wq->nr_drainers++)
			wq->flags |= __WQ_DRAINING;
	}

	for (;;) {
		flush_workqueue(wq);

		MutexGuard guard(wq->mutex);
		bool all_drained = true;
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq) {
			bool drained;
			{
				SpinLockIrqGuard pool_guard(pwq->pool->lock);
				drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
			}
			if (drained)
				continue;
			if (workqueue_rules::drain_report_due(++flush_cnt))
				pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name,
					flush_cnt);
			all_drained = false;
			break;
		}
		if (!all_drained)
			continue;
		if (!--wq->nr_drainers)
			wq->flags &= ~__WQ_DRAINING;
		return;
	}
}
EXPORT_SYMBOL_GPL(drain_workqueue);
