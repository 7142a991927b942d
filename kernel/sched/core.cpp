// Scheduler core: run queues, the class chain, schedule() and the switch,
// wake-ups, fork, the tick and start-up; priorities, policies and the
// affinity calls are in core_prio.cpp.
//
// The core never looks inside a class: it calls the class table and walks
// the classes from stop down to idle. Lock order: a task's pi_lock before
// any run-queue lock; two run queues in address order. A run-queue lock is
// taken with interrupts off and never held across a sleep; the one taken in
// __schedule is released by the task switched to.
#include <trace/events/sched.h>
#include <varno/ftrace.h>
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <varno/delayacct.h>
#include <varno/blkdev.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/smp.h>
#include <asm/numa.h>
#include <varno/topology.h>
#include <varno/interrupt.h>
#include <asm/switch_to.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/dump_stack.h>
#include <varno/lockdep.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/smpboot.h>
#include <varno/sprintf.h>
#include <varno/stop_machine.h>
#include <varno/ratelimit.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/cpu.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/kprobes.h>
#include <varno/perf_event.h>

#include "../workqueue_internal.h"
#include <varno/sched/numa_balancing.h>
#include "sched.h"
#include "topology.h"

DEFINE_PER_CPU(struct rq, runqueues);

int scheduler_running;

// Priority-inheritance queries answered by the rt-mutex code; these
// defaults stand for a task that holds no such lock.
extern "C" __weak struct task_struct *rt_mutex_get_top_task(struct task_struct *)
{
	return nullptr;
}
extern "C" __weak int rt_mutex_check_prio(struct task_struct *, int)
{
	return 0;
}
extern "C" __weak void rt_mutex_adjust_pi(struct task_struct *)
{
}

// Locking a task's run queue.

// The task's run queue locked; interrupts must be off. The task cannot
// move while its current queue's lock is held.
struct rq *__task_rq_lock(struct task_struct *p)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
	}
}

void __task_rq_unlock(struct rq *rq)
{
	raw_spin_unlock(&rq->lock);
}

// pi_lock (interrupts saved in *flags), then the task's run queue.
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, *flags);
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
	}
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}


// Weights and queueing.

void set_load_weight(struct task_struct *p)
{
	struct load_weight *load = &p->se.load;
	if (p->policy == SCHED_IDLE) {
		load->weight = WEIGHT_IDLEPRIO;
		load->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	int prio = p->static_prio - MAX_RT_PRIO;
	load->weight = static_cast<unsigned long>(prio_to_weight[prio]);
	load->inv_weight = prio_to_wmult[prio];
}

static bool task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

// The bodies of activate_task and deactivate_task, inline where every
// wake-up and every sleep passes: the wake-up's activation and the
// sleeper's leaving the queue in __schedule.
static __always_inline void do_activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	enqueue_task(rq, p, flags);
}

static __always_inline void do_deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	do_activate_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	do_deactivate_task(rq, p, flags);
}

// Rescheduling.

// Sets TIF_NEED_RESCHED; true when the task was not polling for it, so
// that an interrupt is needed for it to notice.
static bool set_nr_and_not_polling(struct task_struct *p)
{
	u32 *flags = &task_thread_info(p)->flags;
	u32 old = __atomic_load_n(flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(flags, &old, old | _TIF_NEED_RESCHED, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
	return !(old & _TIF_POLLING);
}

// Marks a running task for rescheduling; its run queue's lock is held.
void resched_task(struct task_struct *p)
{
	if (test_tsk_need_resched(p))
		return;
	int cpu = static_cast<int>(task_cpu(p));
	if (cpu == smp_processor_id()) {
		set_tsk_need_resched(p);
		set_preempt_need_resched();
		return;
	}
	// Another processor: a polling idle task sees the flag by itself.
	if (set_nr_and_not_polling(p))
		smp_send_reschedule(cpu);
	else
		trace_sched_wake_idle_without_ipi(cpu);
}

extern "C" void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock, try_to_lock);
	if (guard.owns_lock())
		resched_task(cpu_curr(cpu));
}

// The body of check_preempt_curr, inline in the wake-up, which every
// wake-up runs.
static __always_inline void do_check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		const struct sched_class *sc;
		for_each_class(sc) {
			if (sc == rq->curr->sched_class)
				break;
			if (sc == p->sched_class) {
				resched_task(rq->curr);
				break;
			}
		}
	}
	// The schedule that follows would read the clock twice in a row.
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq->skip_clock_update = 1;
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	do_check_preempt_curr(rq, p, flags);
}

// A task running on another processor goes through the kernel entry and
// exit path, where it sees what was just set for it (a signal).
extern "C" void kick_process(struct task_struct *p)
{
	PreemptDisableGuard pinned;
	int cpu = static_cast<int>(task_cpu(p));
	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
}

extern "C" int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

extern "C" int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	return llist_empty(&rq->wake_list);
}

extern "C" struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

extern "C" int task_prio(const struct task_struct *p)
{
	return p->prio - MAX_RT_PRIO;
}

extern "C" int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

// Processor binding.

void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	set_task_rq(p, cpu);
	task_thread_info(p)->cpu = cpu;
	p->wake_cpu = static_cast<int>(cpu);
}

static ATOMIC_NOTIFIER_HEAD(task_migration_notifier);

extern "C" void register_task_migration_notifier(struct notifier_block *n)
{
	atomic_notifier_chain_register(&task_migration_notifier, n);
}

extern "C" void unregister_task_migration_notifier(struct notifier_block *n)
{
	atomic_notifier_chain_unregister(&task_migration_notifier, n);
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	// A sleeping task is never moved: its wake-up chooses the processor.
	// One that set a sleep state but was preempted is still queued and may.
	WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING &&
		     !(task_thread_info(p)->saved_preempt_count & PREEMPT_ACTIVE));
	const unsigned int old_cpu = task_cpu(p);
	if (old_cpu != new_cpu) {
		// Only a real move is an event: fork and wake-up place a task
		// on the processor it is on as often as not.
		trace_sched_migrate_task(p, static_cast<int>(new_cpu));
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, static_cast<int>(new_cpu));
		p->se.nr_migrations++;
		perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, nullptr, 0);
		struct task_migration_notifier tmn = {p, static_cast<int>(old_cpu), static_cast<int>(new_cpu)};
		atomic_notifier_call_chain(&task_migration_notifier, 0, &tmn);
	}
	__set_task_cpu(p, new_cpu);
}

extern "C" void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, new_mask);
	cpumask_copy(&p->cpus_allowed, new_mask);
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(new_mask));
}

// A processor p may run on: first one of cpu's memory node, so that p
// stays near its memory; else one of its allowed mask that is online and
// active; with none left the mask widens first to its cpuset's processors,
// then to every possible processor.
extern "C" int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest;
	if (const int nid = cpu_to_node(cpu); nid != NUMA_NO_NODE) {
		for_each_cpu(dest, cpumask_of_node(nid)) {
			if (cpu_online(dest) && cpu_active(dest) && cpumask_test_cpu(dest, &p->cpus_allowed))
				return static_cast<int>(dest);
		}
	}
	enum class Widened { no, to_cpuset, to_possible } widened = Widened::no;
	for (;;) {
		for_each_cpu(dest, &p->cpus_allowed) {
			if (!cpu_online(dest) || !cpu_active(dest))
				continue;
			if (widened != Widened::no && p->mm && __printk_ratelimit(__func__))
				printk_deferred("process %d (%s) no longer affine to cpu%d\n",
						task_pid_nr(p), p->comm, cpu);
			return static_cast<int>(dest);
		}
		switch (widened) {
		case Widened::no:
			cpuset_cpus_allowed_fallback(p);
			widened = Widened::to_cpuset;
			break;
		case Widened::to_cpuset:
			do_set_cpus_allowed(p, cpu_possible_mask);
			widened = Widened::to_possible;
			break;
		case Widened::to_possible:
			// Widening further cannot help: nothing is online at all.
			BUG();
		}
	}
}

namespace {

// Moves p from src_cpu to dest_cpu if it is still there and may go; 1 when
// done or moved meanwhile, 0 when not possible. Interrupts off.
int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
	if (unlikely(!cpu_active(dest_cpu)))
		return 0;
	struct rq *rq_src = cpu_rq(src_cpu);
	struct rq *rq_dest = cpu_rq(dest_cpu);
	RawSpinLockGuard pi_guard(p->pi_lock);
	double_rq_lock(rq_src, rq_dest);
	int ret = 0;
	if (task_cpu(p) != static_cast<unsigned>(src_cpu)) {
		ret = 1;
	} else if (cpumask_test_cpu(static_cast<unsigned>(dest_cpu), &p->cpus_allowed)) {
		// A sleeping task is placed by its wake-up.
		if (task_on_rq_queued(p)) {
			dequeue_task(rq_src, p, 0);
			set_task_cpu(p, static_cast<unsigned>(dest_cpu));
			enqueue_task(rq_dest, p, 0);
			check_preempt_curr(rq_dest, p, 0);
		}
		ret = 1;
	}
	double_rq_unlock(rq_src, rq_dest);
	return ret;
}

} // namespace

// In the stopper of the processor the task was on: the task is not
// running there now, so it can be moved. A wake-up handed to this
// processor's list may not have been done yet (the stopper can be picked
// before the interrupt that brings it): do it first, so that a task woken
// by its old mask is queued here, and so moved, rather than left to be
// queued here once the stopper is gone.
int migration_cpu_stop(void *data)
{
	auto *arg = static_cast<struct migration_arg *>(data);
	IrqSaveGuard irqs_off;
	sched_ttwu_pending();
	__migrate_task(arg->task, smp_processor_id(), arg->dest_cpu);
	return 0;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct migration_arg arg;
	unsigned int src_cpu;
	{
		TaskRqGuard guard(p);
		if (cpumask_equal(&p->cpus_allowed, new_mask))
			return 0;
		if (!cpumask_intersects(new_mask, cpu_active_mask))
			return -EINVAL;
		do_set_cpus_allowed(p, new_mask);
		if (cpumask_test_cpu(task_cpu(p), new_mask))
			return 0;
		// Not queued: its next wake-up places it. A task in the middle of
		// a wake-up (TASK_WAKING under pi_lock) is not: its processor was
		// chosen by the old mask and it waits on that processor's wake
		// list, to be queued and run there after this returns. The
		// stopper there does the wake-up and moves it, so that no caller
		// (a work-queue pool rebinding its workers) sees it run outside
		// the new mask afterwards.
		if (!task_on_rq_queued(p) && !task_running(guard.rq(), p) && p->state != TASK_WAKING)
			return 0;
		arg = {p, static_cast<int>(cpumask_first_and(cpu_active_mask, new_mask))};
		src_cpu = static_cast<unsigned>(guard.rq()->cpu);
	}
	stop_one_cpu(src_cpu, migration_cpu_stop, &arg);
	return 0;
}
EXPORT_SYMBOL_GPL(set_cpus_allowed_ptr);

// Wake-up.

static __always_inline void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	do_check_preempt_curr(rq, p, wake_flags);
	trace_sched_wakeup(p, 1);
	p->state = TASK_RUNNING;
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	if (rq->idle_stamp) {
		// The idle period that a failed new-idle balance began.
		rq->avg_idle = sched_balance::next_avg_idle(rq->avg_idle, rq_clock(rq) - rq->idle_stamp,
							    rq->max_idle_balance_cost);
		rq->idle_stamp = 0;
	}
}

static __always_inline void ttwu_activate(struct rq *rq, struct task_struct *p, int en_flags)
{
	do_activate_task(rq, p, en_flags);
	p->on_rq = 1;
	// A work-queue worker counts as running again for its pool.
	if (p->flags & PF_WQ_WORKER)
		wq_worker_waking_up(p, rq->cpu);
}

static __always_inline void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	ttwu_activate(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
	ttwu_do_wakeup(rq, p, wake_flags);
}

// Wakes a task of this processor's run queue, whose lock the caller
// holds; used by __schedule for the worker a sleeping worker hands over
// to. The task's pi_lock is taken inside the run-queue lock here, against
// the usual order, so it is only tried first.
static void try_to_wake_up_local(struct task_struct *p)
{
	struct rq *rq = task_rq(p);
	if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current))
		return;
	if (!raw_spin_trylock(&p->pi_lock)) {
		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&p->pi_lock);
		raw_spin_lock(&rq->lock);
	}
	if (p->state & TASK_NORMAL) {
		if (!task_on_rq_queued(p))
			ttwu_activate(rq, p, ENQUEUE_WAKEUP);
		ttwu_do_wakeup(rq, p, 0);
	}
	raw_spin_unlock(&p->pi_lock);
}

// p set a sleep state but is still queued: make it running where it is.
static int ttwu_remote(struct task_struct *p, int wake_flags)
{
	struct rq *rq = __task_rq_lock(p);
	int ret = 0;
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags);
		ret = 1;
	}
	__task_rq_unlock(rq);
	return ret;
}

extern "C" void sched_ttwu_pending(void)
{
	struct rq *rq = this_rq();
	struct llist_node *llist = llist_del_all(&rq->wake_list);
	if (!llist)
		return;
	RawSpinLockIrqSaveGuard guard(rq->lock);
	while (llist) {
		auto *p = container_of(llist, struct task_struct, wake_entry);
		llist = llist_next(llist);
		ttwu_do_activate(rq, p, 0);
	}
}

extern "C" void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	struct rq *rq = this_rq();
	if (llist_empty(&rq->wake_list) && !nohz_kick_pending(rq))
		return;
	irq_enter();
	sched_ttwu_pending();
	// A no-tick balancing kick: balance for the idle processors from the
	// softirq on the way out, unless work arrived meanwhile.
	if (unlikely(nohz_kick_pending(rq))) {
		if (idle_cpu(rq->cpu) && !test_tsk_need_resched(current)) {
			rq->idle_balance = 1;
			raise_softirq_irqoff(SCHED_SOFTIRQ);
		} else {
			nohz_kick_drop(rq);
		}
	}
	irq_exit();
}

// Under p's pi_lock.
static __always_inline int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	if (p->nr_cpus_allowed > 1)
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
	// The choice must be an allowed, online processor: the class may have
	// read a mask that changed, or the processor may be going down.
	if (unlikely(!cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed) ||
		     !cpu_online(static_cast<unsigned>(cpu))))
		cpu = select_fallback_rq(static_cast<int>(task_cpu(p)), p);
	return cpu;
}

// Sets TIF_NEED_RESCHED on a polling idle task; false when it does not
// poll and so needs an interrupt.
static bool set_nr_if_polling(struct task_struct *p)
{
	u32 *flags = &task_thread_info(p)->flags;
	u32 old = __atomic_load_n(flags, __ATOMIC_RELAXED);
	for (;;) {
		if (!(old & _TIF_POLLING))
			return false;
		if (old & _TIF_NEED_RESCHED)
			return true;
		if (__atomic_compare_exchange_n(flags, &old, old | _TIF_NEED_RESCHED, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	}
}

// Hands p to cpu, which activates it itself: the waker does not pull the
// target's run-queue lock across caches. Only the first task on an empty
// list needs an interrupt; later ones find it on its way.
static void ttwu_queue_remote(struct task_struct *p, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (llist_add(&p->wake_entry, &rq->wake_list)) {
		if (!set_nr_if_polling(rq->idle))
			smp_send_reschedule(cpu);
		else
			trace_sched_wake_idle_without_ipi(cpu);
	}
}

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

static __always_inline void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	if (sched_feat(SchedFeature::TTWU_QUEUE) && !cpus_share_cache(smp_processor_id(), cpu)) {
		// Keeps the processors' clocks in step.
		sched_clock_cpu(cpu);
		ttwu_queue_remote(p, cpu);
		return;
	}
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockGuard rq_guard(rq->lock);
	ttwu_do_activate(rq, p, wake_flags);
}

extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	RawSpinLockIrqSaveGuard pi_guard(p->pi_lock);
	if (!(p->state & state))
		return 0;
	if (p->on_rq && ttwu_remote(p, wake_flags))
		return 1;

	// Still being switched out on another processor.
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;
	if (p->sched_class->task_waking)
		p->sched_class->task_waking(p);

	int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
	if (static_cast<unsigned>(cpu) != task_cpu(p))
		set_task_cpu(p, static_cast<unsigned>(cpu));

	ttwu_queue(p, cpu, wake_flags);
	return 1;
}

extern "C" int wake_up_process(struct task_struct *p)
{
	WARN_ON(p->state & (__TASK_STOPPED | __TASK_TRACED));
	return try_to_wake_up(p, TASK_NORMAL, 0);
}
EXPORT_SYMBOL(wake_up_process);

extern "C" int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}
EXPORT_SYMBOL(wake_up_state);

extern "C" int default_wake_function(wait_queue_t *curr, unsigned mode, int wake_flags, void *)
{
	return try_to_wake_up(static_cast<struct task_struct *>(curr->private_), mode, wake_flags);
}
EXPORT_SYMBOL(default_wake_function);

// Fork.

// A task that never had deadline parameters, or lost them.
static void __dl_clear_params(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_new = 1;
	dl_se->dl_yielded = 0;
	dl_se->dl_boosted = 0;
}

void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	init_numa_balancing(clone_flags, p);
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	RB_CLEAR_NODE(&p->se.run_node);
	INIT_LIST_HEAD(&p->rt.run_list);
	INIT_HLIST_HEAD(&p->preempt_notifiers);
	RB_CLEAR_NODE(&p->dl.rb_node);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	hrtimer_init(&p->dl.dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	__dl_clear_params(p);
}

extern "C" int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	__sched_fork(clone_flags, p);
	// Nobody can wake or queue it before wake_up_new_task.
	p->state = TASK_RUNNING;
	// Inherited boosting is not passed on.
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (dl_policy(static_cast<int>(p->policy)) || rt_policy(static_cast<int>(p->policy))) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p);
		p->sched_reset_on_fork = 0;
	}

	if (dl_prio(p->prio))
		return -EAGAIN;
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);

	{
		RawSpinLockIrqSaveGuard guard(p->pi_lock);
		set_task_cpu(p, static_cast<unsigned>(smp_processor_id()));
	}
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	task_thread_info(p)->saved_preempt_count = PREEMPT_ENABLED;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	return 0;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
	RawSpinLockIrqSaveGuard pi_guard(p->pi_lock);
	set_task_cpu(p, static_cast<unsigned>(
				select_task_rq(p, static_cast<int>(task_cpu(p)), SD_BALANCE_FORK, 0)));
	init_task_runnable_average(p);

	struct rq *rq = __task_rq_lock(p);
	RawSpinLockIrqsOffGuard rq_guard(rq->lock, adopt_lock);
	activate_task(rq, p, 0);
	p->on_rq = 1;
	trace_sched_wakeup_new(p, 1);
	check_preempt_curr(rq, p, WF_FORK);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
}

// An exec is about to build its new image: the class may place the task
// on a better processor first, where the image's memory is then faulted
// in. The move is made by the stopper of the task's processor, as for a
// change of its allowed mask.
extern "C" void sched_exec(void)
{
	struct task_struct *p = current;
	int dest_cpu;
	{
		RawSpinLockIrqSaveGuard pi_guard(p->pi_lock);
		dest_cpu = select_task_rq(p, static_cast<int>(task_cpu(p)), SD_BALANCE_EXEC, 0);
		if (dest_cpu == smp_processor_id() || !cpu_active(static_cast<unsigned>(dest_cpu)))
			return;
	}
	struct migration_arg arg = {p, dest_cpu};
	stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

// Preemption notifiers.

extern "C" void preempt_notifier_register(struct preempt_notifier *notifier)
{
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}
EXPORT_SYMBOL_GPL(preempt_notifier_register);

extern "C" void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}
EXPORT_SYMBOL_GPL(preempt_notifier_unregister);

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	struct preempt_notifier *notifier;
	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_in(notifier, smp_processor_id());
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	struct preempt_notifier *notifier;
	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_out(notifier, next);
}

// The switch.

// The second half of a switch, run by the task switched to with the run
// queue still locked from __schedule. prev's on_cpu is cleared before the
// lock goes, so a waker that sees 0 may run prev at once.
static __always_inline void finish_task_switch(struct rq *rq, struct task_struct *prev)
{
	// The address space prev borrowed (a kernel thread) or ran on after
	// its exit let go of it: its reference goes now that no processor
	// runs on it for prev any more.
	struct mm_struct *mm = rq->prev_mm;
	rq->prev_mm = nullptr;
	long prev_state = prev->state;
	perf_event_task_sched_in(prev, current);
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
	raw_spin_unlock_irq(&rq->lock);
	fire_sched_in_preempt_notifiers(current);
	if (mm)
		mmdrop(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		kprobe_flush_task(prev);
		// The reference a task holds for being current, dropped by the
		// next task after the last switch away from it.
		put_task_struct(prev);
	}
}

static void post_schedule(struct rq *rq)
{
	if (!rq->post_schedule)
		return;
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		if (rq->curr->sched_class->post_schedule)
			rq->curr->sched_class->post_schedule(rq);
	}
	rq->post_schedule = 0;
}

extern "C" void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	finish_task_switch(rq, prev);
	post_schedule(rq);
	// The child's own thread id, as its namespace numbers it, where the
	// clone call asked for it; a fault is the program's to notice.
	if (current->set_child_tid)
		(void)put_user(task_pid_vnr(current), current->set_child_tid);
}

static struct task_struct *context_switch(struct rq *rq, struct task_struct *prev,
					  struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	perf_event_task_sched_out(prev, next);
	fire_sched_out_preempt_notifiers(prev, next);
	next->on_cpu = 1;

	// A kernel thread borrows the address space that was running, with a
	// reference, and leaves the processor's tables as they are.
	struct mm_struct *mm = next->mm;
	struct mm_struct *oldmm = prev->active_mm;
	if (!mm) {
		if (unlikely(!oldmm))
			oldmm = &init_mm;
		next->active_mm = oldmm;
		mmgrab(oldmm);
		enter_lazy_tlb(oldmm, next);
	} else {
		switch_mm(oldmm, mm, next);
	}
	// A task without its own (a kernel thread, or a task past its exit)
	// hands its borrowed reference to finish_task_switch.
	if (!prev->mm && oldmm == prev->active_mm) {
		prev->active_mm = nullptr;
		rq->prev_mm = oldmm;
	}
	return switch_to(prev, next);
}

static __always_inline struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
	// Every runnable task is a fair task: no need to ask the others.
	if (likely(prev->sched_class == &fair_sched_class &&
		   rq->nr_running == rq->cfs.h_nr_running)) {
		struct task_struct *p = fair_sched_class.pick_next_task(rq, prev);
		if (likely(p && p != RETRY_TASK))
			return p;
		if (!p)
			return idle_sched_class.pick_next_task(rq, prev);
	}
again:
	const struct sched_class *sc;
	for_each_class(sc) {
		struct task_struct *p = sc->pick_next_task(rq, prev);
		if (p) {
			if (unlikely(p == RETRY_TASK))
				goto again;
			return p;
		}
	}
	BUG(); // the idle class always has a task
}

extern "C" void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       static_cast<unsigned>(preempt_count()) & 0x7fffffffU);
	print_modules();
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// The preemption count without the reschedule bit and PREEMPT_ACTIVE.
static inline int schedule_atomic_count()
{
	return preempt_count() & 0x7fdfffff;
}

static void __sched __schedule()
{
	for (;;) {
		int cpu = smp_processor_id();
		struct rq *rq = cpu_rq(cpu);
		rcu_note_context_switch(cpu);
		struct task_struct *prev = rq->curr;

		if (unlikely(schedule_atomic_count() && prev->state != TASK_DEAD))
			__schedule_bug(prev);
		if (sched_feat(SchedFeature::HRTICK) && hrtimer_active(&rq->hrtick_timer))
			hrtimer_cancel(&rq->hrtick_timer);

		raw_spin_lock_irq(&rq->lock);
		unsigned long *switch_count = &prev->nivcsw;
		if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
			if (unlikely(signal_pending_state(prev->state, prev))) {
				prev->state = TASK_RUNNING;
			} else {
				do_deactivate_task(rq, prev, DEQUEUE_SLEEP);
				prev->on_rq = 0;
				// A blocking worker may leave its pool with work and
				// no runnable worker: wake the one the pool names.
				if (prev->flags & PF_WQ_WORKER) {
					if (struct task_struct *to_wakeup = wq_worker_sleeping(prev, cpu))
						try_to_wake_up_local(to_wakeup);
				}
			}
			switch_count = &prev->nvcsw;
		}
		if (task_on_rq_queued(prev) || rq->skip_clock_update < 0)
			update_rq_clock(rq);

		struct task_struct *next = pick_next_task(rq, prev);
		clear_tsk_need_resched(prev);
		clear_preempt_need_resched();
		rq->skip_clock_update = 0;

		if (likely(prev != next)) {
			rq->nr_switches++;
			rq->curr = next;
			++*switch_count;
			trace_sched_switch(switch_count == &prev->nivcsw, prev, next);
			struct task_struct *last = context_switch(rq, prev, next);
			// Possibly much later, and the lock of the queue this task
			// was switched to from is still held.
			rq = this_rq();
			finish_task_switch(rq, last);
		} else {
			raw_spin_unlock_irq(&rq->lock);
		}
		post_schedule(this_rq());
		if (!need_resched())
			break;
	}
}

// A task about to sleep hands its plugged block requests over first, so
// that the I/O it may be waiting for is issued.
static inline void sched_submit_work(struct task_struct *tsk)
{
	// A task blocked on a priority-inheritance lock keeps its plug: the
	// flush could need that lock.
	if (!tsk->state || tsk->pi_blocked_on || !tsk->plug)
		return;
	blk_schedule_flush_plug(tsk);
}

extern "C" void __sched schedule(void)
{
	profile_hit(SCHED_PROFILING, __builtin_return_address(0));
	sched_submit_work(current);
	__schedule();
}
EXPORT_SYMBOL(schedule);

extern "C" void __sched schedule_preempt_disabled(void)
{
	sched_preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

// A reschedule is due and nothing is nested.
static inline bool should_resched()
{
	return preempt_count() == 0 && test_preempt_need_resched();
}

static void __sched __cond_resched()
{
	__preempt_count_add(PREEMPT_ACTIVE);
	__schedule();
	__preempt_count_sub(PREEMPT_ACTIVE);
}

extern "C" int __sched _cond_resched(void)
{
	if (should_resched()) {
		__cond_resched();
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(_cond_resched);

extern "C" int __sched __cond_resched_lock(spinlock_t *lock)
{
	if (!should_resched())
		return 0;
	spin_unlock(lock);
	__cond_resched();
	spin_lock(lock);
	return 1;
}
EXPORT_SYMBOL(__cond_resched_lock);

extern "C" int __sched __cond_resched_softirq(void)
{
	BUG_ON(!in_softirq());
	if (preempt_count() != SOFTIRQ_DISABLE_OFFSET)
		return 0;
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			     SOFTIRQ_DISABLE_OFFSET);
	__cond_resched();
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	return 1;
}
EXPORT_SYMBOL(__cond_resched_softirq);

extern "C" void __might_sleep(const char *file, int line, int preempt_offset)
{
	static unsigned long prev_jiffy;

	// The boot task runs start-up with interrupts off at first and is
	// the idle task after it: only other tasks, and it once the system
	// runs, are checked.
	if ((preempt_count_nesting() == preempt_offset && !irqs_disabled()) || oops_in_progress ||
	    (is_idle_task(current) && system_state != SYSTEM_RUNNING))
		return;
	// One report per tick at most.
	if (time_before(jiffies, prev_jiffy + HZ) && prev_jiffy)
		return;
	prev_jiffy = jiffies;

	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file,
	       line);
	printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n",
	       in_atomic(), irqs_disabled() ? 1 : 0, current->pid, current->comm);
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}
EXPORT_SYMBOL(__might_sleep);

// The caller gives up the processor to the other runnable tasks of its
// class; it stays runnable.
extern "C" long sys_sched_yield(void)
{
	local_irq_disable();
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	// schedule takes the lock with interrupts off and enables them.
	raw_spin_unlock(&rq->lock);
	schedule();
	// Back here: the caller spins on work another processor must do. The
	// spin-wait hint lets a hypervisor, or an emulator that runs its
	// processors in turns, run that processor now; without it a machine
	// whose processors take turns until the next timer event runs the
	// yielding one alone, and the one it waits for never gets its turn.
	cpu_relax();
	return 0;
}

extern "C" void __sched yield(void)
{
	set_current_state(TASK_RUNNING);
	sys_sched_yield();
}
EXPORT_SYMBOL(yield);

// Both p's run queue and this one are locked: p may run on another
// processor, and its class's next choice there is what changes.
static int yield_to_locked(struct rq *rq, struct rq *p_rq, struct task_struct *p, bool preempt)
{
	lockdep_assert_held(&rq->lock);
	lockdep_assert_held(&p_rq->lock);
	struct task_struct *curr = rq->curr;
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class ||
	    task_running(p_rq, p) || p->state)
		return 0;
	const int yielded = curr->sched_class->yield_to_task(rq, p, preempt);
	if (yielded && preempt && p_rq != rq)
		resched_task(p_rq->curr);
	return yielded;
}

extern "C" int __sched yield_to(struct task_struct *p, bool preempt)
{
	int yielded;
	{
		IrqSaveGuard irqs_off;
		struct rq *rq = this_rq();
		for (;;) {
			struct rq *p_rq = task_rq(p);
			if (rq->nr_running == 1 && p_rq->nr_running == 1)
				return -ESRCH;
			DoubleRqLockGuard locked(rq, p_rq);
			// p moved before its queue was locked: lock the new one.
			if (task_rq(p) != p_rq)
				continue;
			yielded = yield_to_locked(rq, p_rq, p, preempt);
			break;
		}
	}
	if (yielded)
		schedule();
	return yielded;
}
EXPORT_SYMBOL_GPL(yield_to);

// A sleep counted as I/O wait, on the queue it began on: the task may
// wake on another processor, and that queue's count is the one put back.
template <typename Sleep>
static __always_inline long io_sleep(Sleep sleep)
{
	struct rq *rq = this_rq();
	delayacct_blkio_start();
	atomic_inc(&rq->nr_iowait);
	blk_flush_plug(current);
	current->in_iowait = 1;
	const long ret = sleep();
	current->in_iowait = 0;
	atomic_dec(&rq->nr_iowait);
	delayacct_blkio_end();
	return ret;
}

extern "C" void __sched io_schedule(void)
{
	io_sleep([] {
		schedule();
		return 0L;
	});
}
EXPORT_SYMBOL(io_schedule);

extern "C" long __sched io_schedule_timeout(long timeout)
{
	return io_sleep([timeout] { return schedule_timeout(timeout); });
}

// The tick.

extern "C" void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;

	sched_clock_tick();
	{
		RawSpinLockGuard guard(rq->lock);
		update_rq_clock(rq);
		curr->sched_class->task_tick(rq, curr, 0);
		update_cpu_load_active(rq);
	}
	perf_event_task_tick();
	rq->idle_balance = static_cast<unsigned char>(idle_cpu(cpu));
	trigger_load_balance(rq);
}

// The high-resolution tick: a class that wants a preemption finer than
// the tick arms it; it gives the current task's class a tick of its own.
// Only its own processor starts the timer, at the expiry stored in the
// run queue. The hot-plug step below cancels it at down-prepare and marks
// the run queue going down, so that no pick and no request still in
// flight arms it again: none is armed when the dead processor's timers
// move to another one, and the tick stays pinned.

static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	WARN_ON_ONCE(rq->cpu != smp_processor_id());
	{
		RawSpinLockGuard guard(rq->lock);
		update_rq_clock(rq);
		rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	}
	return HRTIMER_NORESTART;
}

// On rq's processor, rq's lock held: the timer's tree is this processor's,
// and the start changes the expiry under that tree's lock.
static void __hrtick_restart(struct rq *rq)
{
	__hrtimer_start_range_ns(&rq->hrtick_timer, rq->hrtick_expires, 0, HRTIMER_MODE_ABS_PINNED, 0);
}

// On rq's processor, for a request made by another one.
static void __hrtick_start(void *arg)
{
	struct rq *rq = static_cast<struct rq *>(arg);
	RawSpinLockGuard guard(rq->lock);
	// A request made before the processor started going down may run at
	// the last flush of its calls: the tick is not armed again then.
	if (!rq->hrtick_going_down)
		__hrtick_restart(rq);
	rq->hrtick_csd_pending = 0;
}

void hrtick_start(struct rq *rq, u64 delay)
{
	rq->hrtick_expires = ktime_add_safe(ktime_get(), static_cast<ktime_t>(delay));
	if (rq == this_rq()) {
		__hrtick_restart(rq);
	} else if (!rq->hrtick_csd_pending) {
		// A call in flight starts the timer at the expiry stored last.
		// A processor that is not online takes no call: nothing is in
		// flight then, and a later request must be able to send one.
		if (smp_call_function_single_async(rq->cpu, &rq->hrtick_csd) == 0)
			rq->hrtick_csd_pending = 1;
	}
}

void init_rq_hrtick(struct rq *rq)
{
	rq->hrtick_csd_pending = 0;
	rq->hrtick_csd.flags = 0;
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rq->hrtick_timer.function = hrtick;
	rq->hrtick_expires = 0;
	rq->hrtick_going_down = false;
}

extern "C" unsigned long nr_running(void)
{
	unsigned long sum = 0;
	for (unsigned cpu = 0; cpu < static_cast<unsigned>(nr_cpu_ids); cpu++)
		if (cpu_online(cpu))
			sum += cpu_rq(cpu)->nr_running;
	return sum;
}

extern "C" unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	for (unsigned cpu = 0; cpu < static_cast<unsigned>(nr_cpu_ids); cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			sum += cpu_rq(cpu)->nr_switches;
	return sum;
}

extern "C" unsigned long nr_iowait_cpu(int cpu)
{
	return static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait));
}

extern "C" unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	for (unsigned cpu = 0; cpu < static_cast<unsigned>(nr_cpu_ids); cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			sum += nr_iowait_cpu(static_cast<int>(cpu));
	return sum;
}

extern "C" unsigned long long task_sched_runtime(struct task_struct *p)
{
	if (!__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		return p->se.sum_exec_runtime;
	TaskRqGuard guard(p);
	struct rq *rq = guard.rq();
	u64 ns = p->se.sum_exec_runtime;
	if (task_current(rq, p)) {
		update_rq_clock(rq);
		s64 delta = static_cast<s64>(rq_clock_task(rq) - p->se.exec_start);
		if (delta > 0)
			ns += static_cast<u64>(delta);
	}
	return ns;
}

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	for (;;) {
		// Without a lock first: wait until it is off its processor.
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
			if (match_state && unlikely(p->state != match_state))
				return 0;
			cpu_relax();
		}
		bool running, queued;
		unsigned long ncsw = 0;
		{
			TaskRqGuard guard(p);
			trace_sched_wait_task(p);
			running = task_running(guard.rq(), p);
			queued = task_on_rq_queued(p);
			if (!match_state || p->state == match_state)
				ncsw = p->nvcsw | LONG_MIN;
		}
		if (!ncsw)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			// Preempted with its sleeping state set, not yet asleep: it
			// is still on its run queue, where a wake-up would leave it
			// (on its old processor, whatever mask it is given now).
			// Let it run on to its sleep.
			ktime_t to = ktime_set(0, NSEC_PER_SEC / 250);	// 4 ms
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			continue;
		}
		return ncsw;
	}
}

void switched_to_never(struct rq *, struct task_struct *)
{
	BUG();
}

void prio_changed_never(struct rq *, struct task_struct *, int)
{
	BUG();
}

void task_tick_none(struct rq *, struct task_struct *, int)
{
}

unsigned int get_rr_interval_none(struct rq *, struct task_struct *)
{
	return 0;
}

// The placeholder class of a task that stands in while hot-unplug empties
// a run queue: only putting it back is ever asked of it.
static void put_prev_task_fake(struct rq *, struct task_struct *)
{
}

extern "C" const struct sched_class fake_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = nullptr,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = nullptr,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_fake,
	.select_task_rq = nullptr,
	.migrate_task_rq = nullptr,
	.post_schedule = nullptr,
	.task_waking = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = nullptr,
	.task_tick = nullptr,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = nullptr,
	.prio_changed = nullptr,
	.get_rr_interval = nullptr,
	.task_move_group = nullptr,
};

// Stop and idle tasks.

extern "C" void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *old_stop = rq->stop;
	if (stop) {
		// A policy user space recognises; the class is what counts.
		struct sched_param param = {MAX_RT_PRIO - 1};
		sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
		stop->sched_class = &stop_sched_class;
	}
	rq->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

extern "C" void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		// A processor that runs another task keeps its state: resetting
		// its current task under it would corrupt the queue.
		if (WARN_ON_ONCE(rq->curr && rq->curr != idle))
			return;
		__sched_fork(0, idle);
		idle->state = TASK_RUNNING;
		idle->se.exec_start = sched_clock();
		do_set_cpus_allowed(idle, cpumask_of(static_cast<unsigned>(cpu)));
		// Whoever forked it may be in a group that goes away.
		idle->sched_task_group = &root_task_group;
		__set_task_cpu(idle, static_cast<unsigned>(cpu));
		rq->curr = rq->idle = idle;
		idle->on_rq = 1;
		idle->on_cpu = 1;
	}
	task_thread_info(idle)->saved_preempt_count = PREEMPT_ENABLED;
	// A processor brought back starts from the count it died with.
	if (cpu != smp_processor_id())
		per_cpu(__preempt_count, cpu) = PREEMPT_ENABLED;
	if (cpu == smp_processor_id() && idle == current)
		preempt_count_set(PREEMPT_ENABLED | (preempt_count() & ~PREEMPT_NEED_RESCHED));
	idle->sched_class = &idle_sched_class;
	ftrace_graph_init_idle_task(idle, cpu);
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

extern "C" void __init init_idle_bootup_task(struct task_struct *idle)
{
	idle->sched_class = &idle_sched_class;
}

// Start-up.

extern "C" void __init sched_init(void)
{
	// The boot task runs on the stack the entry code started on.
	task_thread_info(&init_task)->task = &init_task;

	calc_load_update = jiffies + 5 * HZ + 1;
	init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
	init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
	init_defrootdomain();
	// Every task starts in the root group, which init_task passes on.
	init_task.sched_task_group = &root_task_group;
	for (unsigned i = 0; i < static_cast<unsigned>(nr_cpu_ids); i++) {
		if (!cpumask_test_cpu(i, cpu_possible_mask))
			continue;
		struct rq *rq = cpu_rq(i);
		raw_spin_lock_init(&rq->lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + 5 * HZ + 1;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		INIT_LIST_HEAD(&rq->cfs.leaf_cfs_rq_list);
		init_rt_rq(&rq->rt, rq);
		init_dl_rq(&rq->dl, rq);
		INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		for (auto &load : rq->cpu_load)
			load = 0;
		rq->last_load_update_tick = jiffies;
		rq->cpu_capacity = NICE_0_LOAD;
		rq->post_schedule = 0;
		rq->next_balance = jiffies;
		rq->cpu = static_cast<int>(i);
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * static_cast<u64>(sysctl_sched_migration_cost);
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		init_llist_head(&rq->wake_list);
		rq_attach_root(rq, &def_root_domain);
		rq->nohz_flags = 0;
		init_rq_hrtick(rq);
		atomic_set(&rq->nr_iowait, 0);
	}
	init_root_task_group();
	autogroup_init(&init_task);

	struct task_struct *boot = &init_task;
	boot->sched_class = &fair_sched_class;
	boot->policy = SCHED_NORMAL;
	boot->static_prio = boot->normal_prio = boot->prio = DEFAULT_PRIO;
	boot->rt.time_slice = static_cast<unsigned int>(sched_rr_timeslice);
	raw_spin_lock_init(&boot->pi_lock);
	plist_node_init(&boot->pushable_tasks, MAX_PRIO);
	set_load_weight(boot);
	INIT_HLIST_HEAD(&boot->preempt_notifiers);

	init_idle(boot, smp_processor_id());
	// An ordinary fair task until start-up ends (init_idle_bootup_task),
	// but bound to this processor as every idle task is: balancing must
	// not move it, and the threads it starts widen their own sets.
	boot->sched_class = &fair_sched_class;
	idle_thread_set_boot_cpu();
	this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());
	init_sched_fair_class();
	scheduler_running = 1;
}

// Re-homes tsk in the group of its CPU control group, or of its autogroup;
// a running task keeps running and a queued one its place.
void sched_move_task(struct task_struct *tsk)
{
	TaskRqGuard guard(tsk);
	struct rq *rq = guard.rq();
	change_task_dequeued_locked(rq, tsk, [tsk](bool queued) {
		struct task_group *tg;
		{
			RcuReadGuard rcu;
			tg = css_tg(task_css(tsk, cpu_cgrp_id));
		}
		tsk->sched_task_group = autogroup_task_group(tsk, tg);
		if (tsk->sched_class->task_move_group)
			tsk->sched_class->task_move_group(tsk, queued);
		else
			set_task_rq(tsk, task_cpu(tsk));
		return 0;
	});
}

// Stands for the task being switched out while a dying processor's queue
// is emptied: putting it back does nothing.
static constinit struct task_struct fake_task;

// On the dying processor in its stopper, interrupts off, everything else
// held still: every task queued here but the stopper moves to a processor
// it may run on, widening its mask if it has none left.
static void migrate_tasks(unsigned int dead_cpu)
{
	struct rq *rq = cpu_rq(dead_cpu);
	struct task_struct *stop = rq->stop;
	RawSpinLockIrqsOffGuard guard(rq->lock);
	// Not picked below; the stopper is current and stays.
	rq->stop = nullptr;
	fake_task.sched_class = &fake_sched_class;
	update_rq_clock(rq);
	while (rq->nr_running > 1) {
		struct task_struct *next = pick_next_task(rq, &fake_task);
		BUG_ON(!next || next == RETRY_TASK || next == rq->idle);
		next->sched_class->put_prev_task(rq, next);
		int dest_cpu = select_fallback_rq(static_cast<int>(dead_cpu), next);
		guard.call_unlocked([&] { return __migrate_task(next, static_cast<int>(dead_cpu), dest_cpu); });
	}
	rq->stop = stop;
}

static void set_rq_online_locked_cpu(unsigned int cpu, bool online)
{
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	// The classes would publish this processor in maps of processors
	// that never look at it.
	BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
	if (online)
		set_rq_online(rq);
	else
		set_rq_offline(rq);
}

extern "C" void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;
	BUG_ON(cpu_online(smp_processor_id()));
	if (mm != &init_mm) {
		switch_mm(mm, &init_mm, current);
		current->active_mm = &init_mm;
	}
	// The processor's start-up takes a new reference when it comes back.
	mmdrop(mm);
}

// The scheduler's part of processor hotplug: the active mask, the run
// queue's online state, the domains, and the tasks of a dying processor.
static int migration_call(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_STARTING:
		cpu_rq(cpu)->calc_load_update = calc_load_update;
		// A push requested just before the processor went down was
		// dropped with its stopper's queue; the request is over.
		cpu_rq(cpu)->active_balance = 0;
		break;
	case CPU_EV_ONLINE:
		set_rq_online_locked_cpu(cpu, true);
		break;
	case CPU_EV_DYING:
		// Wake-ups queued here before the processor left the online
		// mask are activated, then moved with the rest.
		sched_ttwu_pending();
		set_rq_online_locked_cpu(cpu, false);
		migrate_tasks(cpu);
		BUG_ON(cpu_rq(cpu)->nr_running != 1);
		break;
	default:
		break;
	}
	// Every event may have changed the online count the cap follows.
	update_max_interval();
	return NOTIFY_OK;
}

// First on the way up: the processor is active and in the domains before
// anything else places work on it.
static int sched_cpu_active(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
	case CPU_EV_DOWN_FAILED:
		set_cpu_active(cpu, true);
		cpuset_update_active_cpus(true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

// Last on the way down: the others (work queues unbinding their workers)
// may still queue work there; from here on nothing new is placed on it.
static int sched_cpu_inactive(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_DOWN_PREPARE)
		return NOTIFY_DONE;
	set_cpu_active(cpu, false);
	// The deadline tasks admitted in its root domain must still fit on
	// the processors left; system sleep takes them all down regardless.
	// A refusal brings down-failed, which makes it active again.
	if (!(action & CPU_EV_FROZEN)) {
		RcuReadGuard rcu;
		struct dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
		bool overflow;
		{
			RawSpinLockIrqSaveGuard guard(dl_b->lock);
			overflow = __dl_overflow(dl_b->bw, dl_b->total_bw, dl_bw_cpus(static_cast<int>(cpu)), 0, 0);
		}
		if (overflow)
			return notifier_from_errno(-EBUSY);
	}
	cpuset_update_active_cpus(false);
	return NOTIFY_OK;
}

// The high-resolution tick of a processor whose start failed or that goes
// down. At down-prepare the run queue is marked going down, under its
// lock, and the tick cancelled: a pick or a request then finds the tick
// unusable, so that none is armed when the dead processor's timers move to
// another one (that step runs before this one at dead). The mark goes when
// the processor fails to go or is brought up again. The cancel at dead and
// at a failed start only makes sure of it.
static void set_hrtick_going_down(struct rq *rq, bool going)
{
	RawSpinLockIrqSaveGuard guard(rq->lock);
	rq->hrtick_going_down = going;
}

static int hotplug_hrtick(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct rq *rq = cpu_rq(cpu);
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_DOWN_PREPARE:
		set_hrtick_going_down(rq, true);
		hrtimer_cancel(&rq->hrtick_timer);
		return NOTIFY_OK;
	case CPU_EV_DOWN_FAILED:
	case CPU_EV_UP_PREPARE:
		set_hrtick_going_down(rq, false);
		return NOTIFY_OK;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		hrtimer_cancel(&rq->hrtick_timer);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

// With every processor known, the tunables scale with their number and
// the domains are built.
extern "C" void __init sched_init_smp(void)
{
	sched_init_granularity();
	init_sched_rt_class();
	init_sched_dl_class();
	sched_init_numa();
	for (unsigned i = 0; i < static_cast<unsigned>(nr_cpu_ids); i++) {
		if (cpu_online(i))
			set_rq_online_locked_cpu(i, true);
	}
	{
		OnlineCpusGuard hotplug_held;
		rebuild_sched_domains_all();
	}
	// The first task and what it starts keep off the isolated
	// processors; with all of them isolated it stays here.
	struct cpumask non_isolated;
	cpumask_andnot(&non_isolated, cpu_possible_mask, &cpu_isolated_map);
	if (cpumask_empty(&non_isolated))
		cpumask_copy(&non_isolated, cpumask_of(static_cast<unsigned>(smp_processor_id())));
	if (set_cpus_allowed_ptr(current, &non_isolated) < 0)
		BUG();
	// Tasks leave a dying processor before the timers and the rest do.
	// The NUMA levels' masks follow a processor before the domains are
	// rebuilt for it.
	static struct notifier_block numa_notifier = {sched_domains_numa_masks_update, nullptr, INT_MAX};
	register_cpu_notifier(&numa_notifier);
	static struct notifier_block migration_notifier = {migration_call, nullptr, 10};
	static struct notifier_block active_notifier = {sched_cpu_active, nullptr, INT_MAX};
	static struct notifier_block inactive_notifier = {sched_cpu_inactive, nullptr, INT_MIN + 1};
	register_cpu_notifier(&migration_notifier);
	register_cpu_notifier(&active_notifier);
	register_cpu_notifier(&inactive_notifier);
	static struct notifier_block hrtick_notifier = {hotplug_hrtick, nullptr, 0};
	register_cpu_notifier(&hrtick_notifier);
}

extern "C" bool in_sched_functions(unsigned long addr)
{
	extern char __lock_text_start[], __lock_text_end[];
	extern char __sched_text_start[], __sched_text_end[];
	auto in = [addr](const char *start, const char *end) {
		return addr >= reinterpret_cast<unsigned long>(start) &&
		       addr < reinterpret_cast<unsigned long>(end);
	};
	return in(__lock_text_start, __lock_text_end) || in(__sched_text_start, __sched_text_end);
}

// The address, unless it lies in the lock functions.
extern "C" unsigned long get_parent_ip(unsigned long addr)
{
	extern char __lock_text_start[], __lock_text_end[];
	if (addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	    addr < reinterpret_cast<unsigned long>(__lock_text_end))
		return 0;
	return addr;
}

// Barriers for callers that need a function; atomic operations order
// memory on this architecture already.
extern "C" void __smp_mb__before_atomic(void)
{
}
EXPORT_SYMBOL(__smp_mb__before_atomic);

extern "C" void __smp_mb__after_atomic(void)
{
}
EXPORT_SYMBOL(__smp_mb__after_atomic);

// Locks two run queues in address order; interrupts must be off.
void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
		return;
	}
	if (rq1 > rq2) {
		struct rq *tmp = rq1;
		rq1 = rq2;
		rq2 = tmp;
	}
	raw_spin_lock(&rq1->lock);
	raw_spin_lock(&rq2->lock);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

// For an interrupt-return path with interrupts off. Nothing calls it: the
// kernel does not preempt on returns to kernel mode.
extern "C" void __sched preempt_schedule_irq(void)
{
	BUG_ON(preempt_count_nesting() || !irqs_disabled());
	do {
		__preempt_count_add(PREEMPT_ACTIVE);
		local_irq_enable();
		__schedule();
		local_irq_disable();
		__preempt_count_sub(PREEMPT_ACTIVE);
	} while (need_resched());
}

// Only the part of a running task's time not yet charged.
extern "C" unsigned long long task_delta_exec(struct task_struct *p)
{
	TaskRqGuard guard(p);
	struct rq *rq = guard.rq();
	if (!task_current(rq, p))
		return 0;
	update_rq_clock(rq);
	s64 delta = static_cast<s64>(rq_clock_task(rq) - p->se.exec_start);
	return delta > 0 ? static_cast<u64>(delta) : 0;
}

// Averaging period of the real-time time average, ms.
unsigned int sysctl_sched_time_avg = 1000;
// Whether timers may be queued on another processor.
unsigned int sysctl_timer_migration = 1;

void sched_avg_update(struct rq *rq)
{
	s64 period = static_cast<s64>(sysctl_sched_time_avg) * 1000000 / 2;
	while (static_cast<s64>(rq_clock(rq) - rq->age_stamp) > period) {
		rq->age_stamp += static_cast<u64>(period);
		rq->rt_avg /= 2;
	}
}

// The processor a new timer goes to: this one, unless it is idle, the
// timer may move and a processor near it is busy; then the nearest busy
// one, lowest domain first and lowest number within a domain.
extern "C" int get_nohz_timer_target(int pinned)
{
	const int cpu = smp_processor_id();
	if (pinned || !READ_ONCE(sysctl_timer_migration) || !idle_cpu(cpu))
		return cpu;
	PreemptDisableGuard domains_held;
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		unsigned int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if (!idle_cpu(static_cast<int>(i)))
				return static_cast<int>(i);
		}
	}
	return cpu;
}

// Makes an idle processor look at its next timer event again: its tick
// may be stopped, so a timer queued there would otherwise wait for some
// other interrupt. A polling idle loop sees the flag without one.
extern "C" void wake_up_nohz_cpu(int cpu)
{
	if (cpu == smp_processor_id())
		return;
	// Marked whether it is idle or not: a look at its current task would
	// race with its own switches, and a busy processor pays at most one
	// extra pass through its idle loop.
	struct rq *rq = cpu_rq(cpu);
	if (set_nr_and_not_polling(rq->idle))
		smp_send_reschedule(cpu);
	else
		trace_sched_wake_idle_without_ipi(cpu);
}

extern "C" void sched_show_task(struct task_struct *p)
{
	unsigned state = p->state ? static_cast<unsigned>(__builtin_ffsl(p->state)) : 0;
	static const char letters[] = TASK_STATE_TO_CHAR_STR;
	char c = state < sizeof(letters) - 1 ? letters[state] : '?';
	char where[24];
	if (!p->state)
		snprintf(where, sizeof(where), "  running task    ");
	else
		// The switch leaves no return address below the saved stack
		// pointer; the saved pointer itself says where the task sleeps.
		snprintf(where, sizeof(where), " %016lx ", p->thread.sp);
	pid_t parent_pid;
	{
		RcuReadGuard rcu;
		parent_pid = pid_alive(p) ? task_pid_nr(rcu_dereference(p->real_parent)) : 0;
	}
	printk(KERN_INFO "%-15.15s %c%s%5lu %5d %6d 0x%08lx\n", p->comm, c, where, 0UL, p->pid, parent_pid,
	       static_cast<unsigned long>(task_thread_info(p)->flags));
	print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr);
}

// Every task whose state has a bit of state_filter (every task for 0),
// one line each, for a console dump.
extern "C" void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task                        PC stack   pid father\n");
	{
		RcuReadGuard rcu;
		struct task_struct *g, *p;
		for_each_process(g) {
			p = g;
			do {
				// A long dump must not look like a locked-up processor.
				touch_nmi_watchdog();
				if (!state_filter || (p->state & static_cast<long>(state_filter)))
					sched_show_task(p);
			} while_each_thread(g, p);
		}
	}
	touch_all_softlockup_watchdogs();
	// A dump of every task ends with the run queues as they stand.
	if (!state_filter)
		sysrq_sched_debug_show();
}

extern "C" void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}
EXPORT_SYMBOL_GPL(dump_cpu_task);
