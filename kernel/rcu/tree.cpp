// Tree RCU: grace periods of the rcu_sched and rcu_bh flavours.
//
// One thread per flavour ("rcu_sched", "rcu_bh") starts each grace period
// by copying every node's qsmaskinit into qsmask, forces quiescent states
// from processors that are idle or offline, and ends the grace period once
// the root's qsmask is empty. Processors notice new grace periods from
// their leaf, record quiescent states (context switches, ticks in user
// mode or idle, and for bh any point outside softirq processing) and
// report them upwards from the RCU softirq, which also invokes the
// callbacks whose grace period ended.
//
// Lock order: onoff_mutex, then the orphan lock, then node locks one at a
// time (root downwards in grace-period set-up and clean-up, leaf upwards in
// reports and hotplug; the root's lock may be taken under a leaf's for the
// future-grace-period bookkeeping). No wake-up is issued under a node lock.
#include <trace/events/rcu.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/oom.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/suspend.h>
#include <varno/timer.h>

#include <asm/apic.h>
#include <asm/irqflags.h>

#include "../trace/trace_iterator.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

extern "C" {
DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {
	.dynticks_nesting = DYNTICK_TASK_EXIT_IDLE,
	.dynticks_nmi_nesting = 0,
	.dynticks = ATOMIC_INIT(1),
};
// Requests from the grace-period threads that this processor report a
// quiescent state at its next context switch, one bit per flavour. Written
// by other processors without atomics: a lost request is renewed.
DEFINE_PER_CPU(int, rcu_sched_qs_mask);

// Both start 300 short of wrapping, so that the wrap is met early.
constinit struct rcu_state rcu_sched_state = {
	.rda = &rcu_sched_data,
	.call = call_rcu_sched,
	.gpnum = 0UL - 300UL,
	.completed = 0UL - 300UL,
	.name = "rcu_sched",
	.abbr = 's',
};
constinit struct rcu_state rcu_bh_state = {
	.rda = &rcu_bh_data,
	.call = call_rcu_bh,
	.gpnum = 0UL - 300UL,
	.completed = 0UL - 300UL,
	.name = "rcu_bh",
	.abbr = 'b',
};
constinit struct list_head rcu_struct_flavors = LIST_HEAD_INIT(rcu_struct_flavors);

// Set when the scheduler runs its first switch; from then on a grace
// period needs real quiescent states.
int rcu_scheduler_active;
EXPORT_SYMBOL_GPL(rcu_scheduler_active);
// Set by the early initcall below; callbacks are invoked from then on.
int rcu_scheduler_fully_active;

// The tickless-idle switch, kept by the tick code.
extern int tick_nohz_enabled;
}

// Boot parameters (rcutree.*): processors per leaf node; the waits before
// the first and between later forcing passes (jiffies, at most 250); the
// grace-period age after which lagging processors are asked to report from
// a context switch; callbacks per softirq pass, and the queue lengths that
// lift and restore that limit; idle wake-up intervals with non-lazy and
// with only lazy callbacks.
static constinit int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
// All ones until rcu_init computes them from the processor count.
extern "C" {
constinit unsigned long jiffies_till_first_fqs = ~0UL;
constinit unsigned long jiffies_till_next_fqs = ~0UL;
}
module_param(jiffies_till_first_fqs, ulong, 0644);
module_param(jiffies_till_next_fqs, ulong, 0644);
static constinit unsigned long jiffies_till_sched_qs = 12;
module_param(jiffies_till_sched_qs, ulong, 0644);
static constinit long blimit = 10;
static constinit long qhimark = 10000;
static constinit long qlowmark = 100;
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
static constinit int rcu_idle_gp_delay = 4;
static constinit int rcu_idle_lazy_gp_delay = 1500;
module_param(rcu_idle_gp_delay, int, 0644);
module_param(rcu_idle_lazy_gp_delay, int, 0644);

// Counters for a test module outside the kernel.
static constinit unsigned long rcutorture_testseq;
static constinit unsigned long rcutorture_vernum;

#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)

static void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
			      RawSpinLockIrqSaveGuard &held);
static void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);

static bool is_kfree_offset(rcu_callback_t func)
{
	return reinterpret_cast<unsigned long>(func) < RCU_KFREE_OFFSET_LIMIT;
}

// ---------------------------------------------------------------------
// Waking the grace-period thread.

// For requests: nothing to do from the thread itself, without a request,
// or before the thread exists.
static void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
	if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread)
		return;
	wake_up(&rsp->gp_wq);
}

// For the end of a grace period, which carries no flag: the thread waits
// for the root's mask to empty.
static void rcu_gp_kthread_wake_for_end(struct rcu_state *rsp)
{
	struct task_struct *t = READ_ONCE(rsp->gp_kthread);
	if (!t || current == t)
		return;
	wake_up(&rsp->gp_wq);
}

// Root locked, interrupts off: advances this processor's callbacks and
// asks the thread for a grace period when one is needed. The caller wakes
// the thread after unlocking.
static bool rcu_start_gp(struct rcu_state *rsp)
{
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	struct rcu_node *rnp = rcu_get_root(rsp);
	bool ret = rcu_advance_cbs(rsp, rnp, rdp);
	if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
		return ret;
	WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	return true;
}

// ---------------------------------------------------------------------
// Noticing grace-period changes and reporting quiescent states.

// rnp is the processor's leaf, locked.
static bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret;
	if (rdp->completed == rnp->completed) {
		ret = rcu_accelerate_cbs(rsp, rnp, rdp);
	} else {
		ret = rcu_advance_cbs(rsp, rnp, rdp);
		rdp->completed = rnp->completed;
	}
	if (rdp->gpnum != rnp->gpnum) {
		rdp->gpnum = rnp->gpnum;
		rdp->passed_quiesce = false;
		rdp->qs_pending = (rnp->qsmask & rdp->grpmask) != 0;
	}
	return ret;
}

static void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
	bool needwake;
	{
		IrqSaveGuard irqs_off;
		struct rcu_node *rnp = rdp->mynode;
		if (rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed))
			return;
		RawSpinLockIrqsOffGuard guard(rnp->lock, try_to_lock);
		if (!guard.owns_lock())
			return;
		needwake = __note_gp_changes(rsp, rnp, rdp);
	}
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

static void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	bool needwake;
	{
		RawSpinLockIrqSaveGuard guard(rnp->lock);
		if (!rdp->passed_quiesce || rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum) {
			// The quiescent state belongs to an earlier grace period.
			rdp->passed_quiesce = false;
			return;
		}
		unsigned long mask = rdp->grpmask;
		if (!(rnp->qsmask & mask))
			return;
		rdp->qs_pending = false;
		// Everything queued so far can wait for the next grace period.
		needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
		rcu_report_qs_rnp(mask, rsp, rnp, guard);
	}
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

// Called with rnp locked through `held`, which it lets go. Clears mask in
// rnp and carries the report upwards while a node empties, one level at a
// time (so the recursion is as deep as the tree); the report that empties
// the root ends the grace period.
static void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
			      RawSpinLockIrqSaveGuard &held)
{
	lockdep_assert_held(&rnp->lock);
	if (!(rnp->qsmask & mask)) {
		held.unlock();
		return;
	}
	rnp->qsmask &= ~mask;
	if (rnp->qsmask != 0) {
		held.unlock();
		return;
	}
	if (!rnp->parent) {
		WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
		held.unlock();
		rcu_gp_kthread_wake_for_end(rsp);
		return;
	}
	mask = rnp->grpmask;
	held.unlock();
	struct rcu_node *child = rnp;
	rnp = rnp->parent;
	RawSpinLockIrqSaveGuard parent(rnp->lock);
	WARN_ON_ONCE(child->qsmask);
	rcu_report_qs_rnp(mask, rsp, rnp, parent);
}

// ---------------------------------------------------------------------
// The grace-period thread.

static void record_gp_stall_check_time(struct rcu_state *rsp)
{
	unsigned long j = jiffies;
	unsigned long j1 = rcu_jiffies_till_stall_check();
	rsp->gp_start = j;
	smp_wmb();
	rsp->jiffies_stall = j + j1;
	rsp->jiffies_resched = j + j1 / 2;
}

// Returns false when there is nothing to do.
static bool rcu_gp_init(struct rcu_state *rsp)
{
	struct rcu_node *root = rcu_get_root(rsp);
	{
		RawSpinLockIrqGuard guard(root->lock);
		if (!READ_ONCE(rsp->gp_flags))
			return false; // spurious wake-up
		WRITE_ONCE(rsp->gp_flags, 0);
		if (WARN_ON_ONCE(rcu_gp_in_progress(rsp)))
			return false;
		record_gp_stall_check_time(rsp);
		__atomic_store_n(&rsp->gpnum, rsp->gpnum + 1, __ATOMIC_RELEASE);
	}

	MutexGuard guard(rsp->onoff_mutex);
	for (int i = 0; i < rcu_num_nodes; i++) {
		struct rcu_node *rnp = &rsp->node[i];
		{
			RawSpinLockIrqGuard guard(rnp->lock);
			struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
			WARN_ON_ONCE(rnp->qsmask);
			rnp->qsmask = rnp->qsmaskinit;
			WRITE_ONCE(rnp->gpnum, rsp->gpnum);
			WARN_ON_ONCE(rnp->completed != rsp->completed);
			WRITE_ONCE(rnp->completed, rsp->completed);
			if (rnp == rdp->mynode)
				(void)__note_gp_changes(rsp, rnp, rdp);
		}
		cond_resched();
	}
	return true;
}

// Snapshot test: an even counter means the processor is idle now.
static bool dyntick_save_progress_counter(struct rcu_data *rdp)
{
	rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
	return (rdp->dynticks_snap & 0x1) == 0;
}

// Idle-or-offline test: idle now or idle since the snapshot, or offline;
// otherwise, once the grace period is old, ask the processor to report
// from its next context switch.
static bool rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
	unsigned int curr = static_cast<unsigned int>(atomic_add_return(0, &rdp->dynticks->dynticks));
	unsigned int snap = static_cast<unsigned int>(rdp->dynticks_snap);
	if ((curr & 0x1) == 0 || static_cast<int>(curr - snap) >= 2) {
		rdp->dynticks_fqs++;
		return true;
	}

	struct rcu_state *rsp = rdp->rsp;
	unsigned long now = jiffies;
	if (ULONG_CMP_GE(rsp->gp_start + 2, now))
		return false;
	if (!cpu_online(static_cast<unsigned int>(rdp->cpu))) {
		rdp->offline_fqs++;
		return true;
	}

	if (ULONG_CMP_GE(now, rsp->gp_start + jiffies_till_sched_qs) ||
	    ULONG_CMP_GE(now, rsp->jiffies_resched)) {
		int *rcrmp = &per_cpu(rcu_sched_qs_mask, rdp->cpu);
		if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
			WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
			smp_mb();
			WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		} else if (ULONG_CMP_GE(now, rsp->jiffies_resched)) {
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		}
	}
	return false;
}

static void force_qs_rnp(struct rcu_state *rsp, bool (*f)(struct rcu_data *))
{
	struct rcu_node *leaves = rsp->level[rcu_num_lvls - 1];
	struct rcu_node *end = &rsp->node[rcu_num_nodes];
	for (struct rcu_node *rnp = leaves; rnp < end; rnp++) {
		cond_resched();
		RawSpinLockIrqSaveGuard guard(rnp->lock);
		if (!rcu_gp_in_progress(rsp))
			return;
		if (rnp->qsmask == 0)
			continue;
		unsigned long mask = 0, bit = 1;
		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, bit <<= 1)
			if ((rnp->qsmask & bit) && f(per_cpu_ptr(rsp->rda, cpu)))
				mask |= bit;
		if (mask)
			rcu_report_qs_rnp(mask, rsp, rnp, guard);
	}
}

static u8 rcu_gp_fqs(struct rcu_state *rsp, u8 fqs_state)
{
	rsp->n_force_qs++;
	if (fqs_state == RCU_SAVE_DYNTICK) {
		force_qs_rnp(rsp, dyntick_save_progress_counter);
		fqs_state = RCU_FORCE_QS;
	} else {
		force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
	}
	if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		struct rcu_node *root = rcu_get_root(rsp);
		RawSpinLockIrqGuard guard(root->lock);
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS));
	}
	return fqs_state;
}

// The longest wait between forcing passes, in jiffies.
constexpr unsigned long RCU_JIFFIES_FQS_MAX = 250;

// The bounds the thread puts on the forcing intervals; the parameter reads
// back what is used.
static unsigned long clamp_fqs_interval(unsigned long *param, bool allow_zero)
{
	unsigned long j = READ_ONCE(*param);
	if (j > RCU_JIFFIES_FQS_MAX) {
		j = RCU_JIFFIES_FQS_MAX;
		WRITE_ONCE(*param, j);
	} else if (j < 1 && !allow_zero) {
		j = 1;
		WRITE_ONCE(*param, j);
	}
	return j;
}

static void rcu_gp_cleanup(struct rcu_state *rsp)
{
	struct rcu_node *root = rcu_get_root(rsp);
	bool needgp = false;

	{
		RawSpinLockIrqGuard guard(root->lock);
		unsigned long duration = jiffies - rsp->gp_start;
		if (duration > rsp->gp_max)
			rsp->gp_max = duration;
	}

	for (int i = 0; i < rcu_num_nodes; i++) {
		struct rcu_node *rnp = &rsp->node[i];
		{
			RawSpinLockIrqGuard guard(rnp->lock);
			WRITE_ONCE(rnp->completed, rsp->gpnum);
			struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
			if (rnp == rdp->mynode)
				needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
			rnp->need_future_gp[rnp->completed & 1] = 0;
		}
		cond_resched();
	}

	RawSpinLockIrqGuard guard(root->lock);
	WRITE_ONCE(rsp->completed, rsp->gpnum);
	rsp->fqs_state = RCU_GP_IDLE;
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	needgp = rcu_advance_cbs(rsp, root, rdp) || needgp;
	if (needgp || cpu_needs_another_gp(rsp, rdp))
		WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
}

static int rcu_gp_kthread(void *arg)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(arg);
	struct rcu_node *root = rcu_get_root(rsp);

	for (;;) {
		// Wait for a start request.
		for (;;) {
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_INIT);
			(void)wait_event_interruptible(rsp->gp_wq, READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT);
			if (rcu_gp_init(rsp))
				break;
			cond_resched();
			// A signal would end every later wait at once.
			flush_signals(current);
		}

		// Force quiescent states until the root's mask is empty.
		u8 fqs_state = RCU_SAVE_DYNTICK;
		unsigned long j = clamp_fqs_interval(&jiffies_till_first_fqs, true);
		long ret = 0;
		for (;;) {
			if (!ret)
				rsp->jiffies_force_qs = jiffies + j;
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
			short gf = 0;
			ret = wait_event_interruptible_timeout(
				rsp->gp_wq,
				((gf = READ_ONCE(rsp->gp_flags)) & RCU_GP_FLAG_FQS) || !READ_ONCE(root->qsmask),
				static_cast<long>(j));
			if (!READ_ONCE(root->qsmask))
				break;
			if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
				fqs_state = rcu_gp_fqs(rsp, fqs_state);
				cond_resched();
			} else {
				// Woken by a signal: the deadline stands.
				cond_resched();
				flush_signals(current);
			}
			j = clamp_fqs_interval(&jiffies_till_next_fqs, false);
		}

		rcu_gp_cleanup(rsp);
	}
}

// Asks the thread for a forcing pass, through a funnel of trylocks from
// this processor's leaf to the root so that concurrent requests collapse.
static void force_quiescent_state(struct rcu_state *rsp)
{
	struct rcu_node *rnp_old = nullptr;
	struct rcu_node *rnp = READ_ONCE(raw_cpu_ptr(rsp->rda)->mynode);
	for (; rnp; rnp = rnp->parent) {
		bool busy = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqslock);
		if (busy) {
			rsp->n_force_qs_lh++;
			return;
		}
		rnp_old = rnp;
	}
	// rnp_old is the root, its fqslock held.
	{
		RawSpinLockIrqSaveGuard guard(rnp_old->lock);
		raw_spin_unlock(&rnp_old->fqslock);
		if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
			rsp->n_force_qs_lh++;
			return;
		}
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS));
	}
	rcu_gp_kthread_wake(rsp);
}

// ---------------------------------------------------------------------
// Queueing callbacks.

extern "C" void invoke_rcu_core(void)
{
	if (cpu_online(static_cast<unsigned int>(smp_processor_id())))
		raise_softirq(RCU_SOFTIRQ);
}

static bool rcu_is_watching_here()
{
	return atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 0x1;
}

static void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct callback_head *head,
			    unsigned long flags)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	// An idle processor must look at its callbacks again.
	if (!rcu_is_watching_here() && cpu_online(cpu))
		invoke_rcu_core();
	if (irqs_disabled_flags(flags) || !cpu_online(cpu))
		return;

	// A very long queue: push the grace periods along.
	if (rdp->qlen > rdp->qlen_last_fqs_check + qhimark) {
		note_gp_changes(rsp, rdp);
		if (!rcu_gp_in_progress(rsp)) {
			struct rcu_node *root = rcu_get_root(rsp);
			bool needwake;
			{
				RawSpinLockGuard guard(root->lock);
				needwake = rcu_start_gp(rsp);
			}
			if (needwake)
				rcu_gp_kthread_wake(rsp);
		} else {
			rdp->blimit = LONG_MAX;
			if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
				force_quiescent_state(rsp);
			rdp->n_force_qs_snap = rsp->n_force_qs;
			rdp->qlen_last_fqs_check = rdp->qlen;
		}
	}
}

static void __call_rcu(struct callback_head *head, rcu_callback_t func, struct rcu_state *rsp, bool lazy)
{
	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 0x3);
	head->func = func;
	head->next = nullptr;

	// The caller's interrupt state: a call with them off cannot start
	// grace-period work from here.
	const unsigned long flags = arch_local_save_flags();
	IrqSaveGuard irqs_off;
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	if (unlikely(!rcu_cblist_enabled(rdp))) {
		// This processor is offline for RCU: the callback cannot run.
		WARN_ON_ONCE(1);
		return;
	}
	WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
	if (lazy)
		rdp->qlen_lazy++;
	else
		this_cpu_ptr(&rcu_dynticks)->nonlazy_posted++;
	smp_mb(); // a barrier that sees qlen 0 sees no callback
	*rdp->nxttail[RCU_NEXT_TAIL] = head;
	rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
	__call_rcu_core(rsp, rdp, head, flags);
}

extern "C" void call_rcu_sched(struct callback_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_sched_state, false);
}
EXPORT_SYMBOL_GPL(call_rcu_sched);

extern "C" void call_rcu_bh(struct callback_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_bh_state, false);
}
EXPORT_SYMBOL_GPL(call_rcu_bh);

extern "C" void kfree_call_rcu(struct callback_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_sched_state, true);
}
EXPORT_SYMBOL_GPL(kfree_call_rcu);

// ---------------------------------------------------------------------
// Quiescent states.

extern "C" void rcu_sched_qs(int cpu)
{
	per_cpu(rcu_sched_data, cpu).passed_quiesce = true;
}

extern "C" void rcu_bh_qs(int cpu)
{
	per_cpu(rcu_bh_data, cpu).passed_quiesce = true;
}

// Serves the requests of the grace-period threads: a momentary idle period
// that their next scan credits.
static void rcu_momentary_dyntick_idle()
{
	IrqSaveGuard irqs_off;
	int mask = this_cpu_read(rcu_sched_qs_mask);
	this_cpu_write(rcu_sched_qs_mask, 0);
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		if (!(mask & rsp->flavor_mask))
			continue;
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
		smp_mb();
		if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed))
			continue; // the request was for an earlier grace period
		struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
		smp_mb();
		atomic_add(2, &rdtp->dynticks);
		smp_mb();
		break;
	}
}

extern "C" {
constinit struct tracepoint __tracepoint_rcu_utilization = tracepoint_init("rcu_utilization");
}

extern "C" void rcu_note_context_switch(int cpu)
{
	trace_rcu_utilization("Start context switch");
	rcu_sched_qs(cpu);
	if (unlikely(this_cpu_read(rcu_sched_qs_mask)))
		rcu_momentary_dyntick_idle();
	trace_rcu_utilization("End context switch");
}
EXPORT_SYMBOL_GPL(rcu_note_context_switch);

static bool __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	rdp->n_rcu_pending++;
	check_cpu_stall(rsp, rdp);

	if (rcu_scheduler_fully_active && rdp->qs_pending && !rdp->passed_quiesce) {
		rdp->n_rp_qs_pending++;
	} else if (rdp->qs_pending && rdp->passed_quiesce) {
		rdp->n_rp_report_qs++;
		return true;
	}
	if (rcu_cbs_ready(rdp)) {
		rdp->n_rp_cb_ready++;
		return true;
	}
	if (cpu_needs_another_gp(rsp, rdp)) {
		rdp->n_rp_cpu_needs_gp++;
		return true;
	}
	if (READ_ONCE(rnp->completed) != rdp->completed) {
		rdp->n_rp_gp_completed++;
		return true;
	}
	if (READ_ONCE(rnp->gpnum) != rdp->gpnum) {
		rdp->n_rp_gp_started++;
		return true;
	}
	rdp->n_rp_need_nothing++;
	return false;
}

static bool rcu_pending()
{
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp)
		if (__rcu_pending(rsp, this_cpu_ptr(rsp->rda)))
			return true;
	return false;
}

// The tick interrupted the idle loop, not nested in another interrupt.
static bool rcu_is_cpu_rrupt_from_idle()
{
	return this_cpu_ptr(&rcu_dynticks)->dynticks_nesting <= 1;
}

extern "C" void rcu_check_callbacks(int cpu, int user)
{
	trace_rcu_utilization("Start scheduler-tick");
	if (user || rcu_is_cpu_rrupt_from_idle()) {
		rcu_sched_qs(cpu);
		rcu_bh_qs(cpu);
	} else if (!in_softirq()) {
		rcu_bh_qs(cpu);
	}
	if (rcu_pending())
		invoke_rcu_core();
	trace_rcu_utilization("End scheduler-tick");
}

// ---------------------------------------------------------------------
// The RCU softirq.

static void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct callback_head *list, **tail;
	long bl;

	{
		IrqSaveGuard irqs_off;
		WARN_ON_ONCE(!cpu_online(static_cast<unsigned int>(smp_processor_id())));
		bl = rdp->blimit;
		list = rdp->nxtlist;
		rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = nullptr;
		tail = rdp->nxttail[RCU_DONE_TAIL];
		for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
			if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
				rdp->nxttail[i] = &rdp->nxtlist;
	}

	long count = 0, count_lazy = 0;
	while (list) {
		struct callback_head *next = list->next;
		if (is_kfree_offset(list->func)) {
			kfree(reinterpret_cast<char *>(list) - reinterpret_cast<unsigned long>(list->func));
			count_lazy++;
		} else {
			list->func(list);
		}
		list = next;
		if (++count >= bl && (need_resched() || !is_idle_task(current)))
			break;
	}

	{
		IrqSaveGuard irqs_off;
		if (list) {
			// Put the rest back at the head of the done segment.
			*tail = rdp->nxtlist;
			rdp->nxtlist = list;
			for (int i = 0; i < RCU_NEXT_SIZE; i++) {
				if (&rdp->nxtlist == rdp->nxttail[i])
					rdp->nxttail[i] = tail;
				else
					break;
			}
		}
		smp_mb(); // the list change before the counts
		rdp->qlen_lazy -= count_lazy;
		WRITE_ONCE(rdp->qlen, rdp->qlen - count);
		rdp->n_cbs_invoked += static_cast<unsigned long>(count);

		if (rdp->blimit == LONG_MAX && rdp->qlen <= qlowmark)
			rdp->blimit = blimit;
		if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
			rdp->qlen_last_fqs_check = 0;
			rdp->n_force_qs_snap = rsp->n_force_qs;
		} else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
			rdp->qlen_last_fqs_check = rdp->qlen;
		}
		WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
	}
	// Interrupts are on again: what is left is run by a later pass.
	if (rcu_cbs_ready(rdp))
		invoke_rcu_core();
}

static void __rcu_process_callbacks(struct rcu_state *rsp)
{
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	WARN_ON_ONCE(!rdp->beenonline);

	note_gp_changes(rsp, rdp);
	if (rdp->qs_pending && rdp->passed_quiesce)
		rcu_report_qs_rdp(rsp, rdp);

	bool needwake = false;
	{
		IrqSaveGuard irqs_off;
		if (cpu_needs_another_gp(rsp, rdp)) {
			RawSpinLockGuard guard(rcu_get_root(rsp)->lock);
			needwake = rcu_start_gp(rsp);
		}
	}
	if (needwake)
		rcu_gp_kthread_wake(rsp);

	if (rcu_cbs_ready(rdp) && READ_ONCE(rcu_scheduler_fully_active)) {
		if (WARN_ON_ONCE(rsp->boost))
			return; // no callback thread exists to run them
		rcu_do_batch(rsp, rdp);
	}
}

extern "C" void rcu_process_callbacks(struct softirq_action *unused)
{
	(void)unused;
	if (!cpu_online(static_cast<unsigned int>(smp_processor_id())))
		return;
	trace_rcu_utilization("Start RCU core");
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp)
		__rcu_process_callbacks(rsp);
	trace_rcu_utilization("End RCU core");
}

extern "C" bool rcu_cpu_has_callbacks(int cpu, bool *all_lazy)
{
	bool al = true, hc = false;
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		if (!READ_ONCE(rdp->qlen))
			continue;
		hc = true;
		if (rdp->qlen != rdp->qlen_lazy || !all_lazy) {
			al = false;
			break;
		}
	}
	if (all_lazy)
		*all_lazy = al;
	return hc;
}

extern "C" void exit_rcu(void)
{
}

// ---------------------------------------------------------------------
// Idle, interrupt and NMI tracking.

// Tickless-idle acceleration on the way into idle.
static void rcu_prepare_for_idle()
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int tne = READ_ONCE(tick_nohz_enabled);
	int cpu = smp_processor_id();
	if (tne != rdtp->tick_nohz_enabled_snap) {
		if (rcu_cpu_has_callbacks(cpu, nullptr))
			invoke_rcu_core();
		rdtp->tick_nohz_enabled_snap = tne;
		return;
	}
	if (!tne)
		return;
	if (rdtp->all_lazy && rdtp->nonlazy_posted != rdtp->nonlazy_posted_snap) {
		rdtp->all_lazy = false;
		rdtp->nonlazy_posted_snap = rdtp->nonlazy_posted;
		invoke_rcu_core();
		return;
	}
	if (rdtp->last_accelerate == jiffies)
		return;
	rdtp->last_accelerate = jiffies;
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
		if (!rcu_cblist_enabled(rdp) || !*rdp->nxttail[RCU_DONE_TAIL])
			continue;
		bool needwake;
		{
			RawSpinLockGuard guard(rdp->mynode->lock);
			needwake = rcu_accelerate_cbs(rsp, rdp->mynode, rdp);
		}
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	}
}

// Catches up with ended grace periods, at most once a jiffy; true when
// some flavour has callbacks ready.
static bool rcu_try_advance_all_cbs()
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (rdtp->last_advance_all == jiffies)
		return false;
	rdtp->last_advance_all = jiffies;
	bool cbs_ready = false;
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
		if (rdp->completed != READ_ONCE(rdp->mynode->completed) && rcu_cblist_enabled(rdp) &&
		    *rdp->nxttail[RCU_DONE_TAIL])
			note_gp_changes(rsp, rdp);
		if (rcu_cbs_ready(rdp))
			cbs_ready = true;
	}
	return cbs_ready;
}

static void rcu_cleanup_after_idle()
{
	if (rcu_try_advance_all_cbs())
		invoke_rcu_core();
}

static void rcu_idle_task_check()
{
	if (is_idle_task(current))
		return;
	struct task_struct *idle = idle_task(smp_processor_id());
	// What this processor traced just before the unbalanced call is the
	// best clue to who made it. Before the trace buffer is set up there is
	// nothing to dump, and the dump would touch a buffer not yet there.
	if (!tracing_is_disabled())
		ftrace_dump(DUMP_ORIG);
	WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid, current->comm,
		  idle->pid, idle->comm);
}

static void rcu_eqs_enter_common(bool user)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (!user)
		rcu_idle_task_check();
	rcu_prepare_for_idle();
	smp_mb();
	atomic_inc(&rdtp->dynticks);
	smp_mb();
	WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

static void rcu_eqs_exit_common(bool user)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	smp_mb();
	atomic_inc(&rdtp->dynticks);
	smp_mb();
	WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
	rcu_cleanup_after_idle();
	if (!user)
		rcu_idle_task_check();
}

extern "C" void rcu_idle_enter(void)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;
	WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
	if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
		rdtp->dynticks_nesting = 0;
		rcu_eqs_enter_common(false);
	} else {
		rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
	}
}
EXPORT_SYMBOL_GPL(rcu_idle_enter);

extern "C" void rcu_idle_exit(void)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;
	WARN_ON_ONCE(oldval < 0);
	if (oldval & DYNTICK_TASK_NEST_MASK) {
		rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
	} else {
		rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
		rcu_eqs_exit_common(false);
	}
}
EXPORT_SYMBOL_GPL(rcu_idle_exit);

extern "C" void rcu_irq_enter(void)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;
	rdtp->dynticks_nesting++;
	WARN_ON_ONCE(rdtp->dynticks_nesting == 0);
	if (oldval == 0)
		rcu_eqs_exit_common(true);
}

extern "C" void rcu_irq_exit(void)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	rdtp->dynticks_nesting--;
	WARN_ON_ONCE(rdtp->dynticks_nesting < 0);
	if (rdtp->dynticks_nesting == 0)
		rcu_eqs_enter_common(true);
}

extern "C" void rcu_nmi_enter(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (rdtp->dynticks_nmi_nesting == 0 && (atomic_read(&rdtp->dynticks) & 0x1))
		return;
	rdtp->dynticks_nmi_nesting++;
	smp_mb();
	atomic_inc(&rdtp->dynticks);
	smp_mb();
	WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
}

extern "C" void rcu_nmi_exit(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (rdtp->dynticks_nmi_nesting == 0 || --rdtp->dynticks_nmi_nesting != 0)
		return;
	smp_mb();
	atomic_inc(&rdtp->dynticks);
	smp_mb();
	WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

extern "C" bool __rcu_is_watching(void)
{
	return rcu_is_watching_here();
}

extern "C" bool rcu_is_watching(void)
{
	preempt_disable();
	bool ret = __rcu_is_watching();
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(rcu_is_watching);

extern "C" int rcu_needs_cpu(int cpu, unsigned long *delta)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	rdtp->nonlazy_posted_snap = rdtp->nonlazy_posted;
	if (!rcu_cpu_has_callbacks(cpu, &rdtp->all_lazy)) {
		*delta = ~0UL;
		return 0;
	}
	if (rcu_try_advance_all_cbs()) {
		invoke_rcu_core();
		return 1;
	}
	unsigned long now = jiffies;
	rdtp->last_accelerate = now;
	unsigned long wake;
	if (!rdtp->all_lazy) {
		unsigned long d = static_cast<unsigned long>(rcu_idle_gp_delay);
		wake = ((now + d - 1) | (d - 1)) + 1;
	} else {
		wake = round_jiffies(now + static_cast<unsigned long>(rcu_idle_lazy_gp_delay));
	}
	// Every interrupt taken in idle asks again, and this call also keeps
	// the idle entry from accelerating the callbacks in the same jiffy:
	// a wake-up counted anew from each asking would stay ahead while
	// interrupts other than the tick keep coming, and the tick that
	// starts the callbacks' grace period would never arrive. So a
	// wake-up already chosen and not yet passed stands, unless a sooner
	// one is needed now (a non-lazy callback behind lazy ones).
	if (ULONG_CMP_LT(now, rdtp->idle_wake_jiffies) && ULONG_CMP_LT(rdtp->idle_wake_jiffies, wake))
		wake = rdtp->idle_wake_jiffies;
	rdtp->idle_wake_jiffies = wake;
	*delta = wake - now;
	return 0;
}

// ---------------------------------------------------------------------
// CPU hotplug.

static void rcu_init_percpu_data(int cpu, struct rcu_state *rsp)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *root = rcu_get_root(rsp);

	MutexGuard guard(rsp->onoff_mutex);
	// Interrupts stay off from the root's update to the leaf-to-root walk.
	IrqSaveGuard irqs_off;
	{
		RawSpinLockGuard root_guard(root->lock);
		rdp->beenonline = true;
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
		rdp->blimit = blimit;
		rcu_init_cblist(rdp);
		rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
		atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~0x1) + 1);
	}

	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;
	do {
		{
			RawSpinLockGuard guard(rnp->lock);
			rnp->qsmaskinit |= mask;
			mask = rnp->grpmask;
			if (rnp == rdp->mynode) {
				// It takes part from the next grace period on.
				rdp->gpnum = rnp->completed;
				rdp->completed = rnp->completed;
				rdp->passed_quiesce = false;
				rdp->qs_pending = false;
			}
		}
		rnp = rnp->parent;
	} while (rnp && !(rnp->qsmaskinit & mask));
}

// Moves the callbacks of dead processor cpu to the running one: ready ones
// onto its done segment, the others to be given a grace period anew.
static void rcu_send_and_adopt_cbs_locked(struct rcu_state *rsp, struct rcu_data *dead)
{
	lockdep_assert_held(&rsp->orphan_lock);
	// Orphan.
	if (dead->nxtlist) {
		rsp->qlen_lazy += dead->qlen_lazy;
		rsp->qlen += dead->qlen;
		dead->n_cbs_orphaned += static_cast<unsigned long>(dead->qlen);
		dead->qlen_lazy = 0;
		WRITE_ONCE(dead->qlen, 0);
	}
	if (*dead->nxttail[RCU_DONE_TAIL]) {
		*rsp->orphan_nxttail = *dead->nxttail[RCU_DONE_TAIL];
		rsp->orphan_nxttail = dead->nxttail[RCU_NEXT_TAIL];
		*dead->nxttail[RCU_DONE_TAIL] = nullptr;
	}
	if (dead->nxtlist) {
		*rsp->orphan_donetail = dead->nxtlist;
		rsp->orphan_donetail = dead->nxttail[RCU_DONE_TAIL];
	}
	rcu_init_cblist(dead);

	// Adopt.
	struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);
	rdp->qlen_lazy += rsp->qlen_lazy;
	WRITE_ONCE(rdp->qlen, rdp->qlen + rsp->qlen);
	rdp->n_cbs_adopted += static_cast<unsigned long>(rsp->qlen);
	if (rsp->qlen_lazy != rsp->qlen)
		this_cpu_ptr(&rcu_dynticks)->nonlazy_posted++;
	rsp->qlen_lazy = 0;
	rsp->qlen = 0;
	if (rsp->orphan_donelist) {
		*rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
		for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
			if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
				rdp->nxttail[i] = rsp->orphan_donetail;
		rsp->orphan_donelist = nullptr;
		rsp->orphan_donetail = &rsp->orphan_donelist;
	}
	if (rsp->orphan_nxtlist) {
		*rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
		rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
		rsp->orphan_nxtlist = nullptr;
		rsp->orphan_nxttail = &rsp->orphan_nxtlist;
	}
}

static void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	MutexGuard onoff(rsp->onoff_mutex);
	{
		RawSpinLockIrqSaveGuard orphans(rsp->orphan_lock);
		if (rcu_cblist_enabled(rdp))
			rcu_send_and_adopt_cbs_locked(rsp, rdp);

		// Drop its bit, and a node's bit while the node empties.
		struct rcu_node *rnp = rdp->mynode;
		unsigned long mask = rdp->grpmask;
		do {
			RawSpinLockGuard guard(rnp->lock);
			rnp->qsmaskinit &= ~mask;
			if (rnp->qsmaskinit != 0)
				break;
			mask = rnp->grpmask;
			rnp = rnp->parent;
		} while (rnp);
	}
	WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
		  static_cast<unsigned long>(rdp->qlen), static_cast<void *>(rdp->nxtlist));
	rcu_init_cblist(rdp);
	rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
}

extern "C" int rcu_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	struct rcu_state *rsp;
	trace_rcu_utilization("Start CPU hotplug");
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		for_each_rcu_flavor(rsp)
			rcu_init_percpu_data(cpu, rsp);
		break;
	case CPU_EV_DEAD:
	case CPU_EV_UP_CANCELED:
		for_each_rcu_flavor(rsp)
			rcu_cleanup_dead_cpu(cpu, rsp);
		break;
	default:
		break;
	}
	trace_rcu_utilization("End CPU hotplug");
	return NOTIFY_OK;
}

// ---------------------------------------------------------------------
// Barriers.

static void rcu_barrier_callback(struct callback_head *rhp)
{
	struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
	struct rcu_state *rsp = rdp->rsp;
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
}

// Runs on the processor whose callbacks are waited for.
static void rcu_barrier_func(void *arg)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(arg);
	struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);
	atomic_inc(&rsp->barrier_cpu_count);
	rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

static void _rcu_barrier(struct rcu_state *rsp)
{
	unsigned long s = (READ_ONCE(rsp->n_barrier_done) + 3) & ~0x1UL;
	might_sleep();
	MutexGuard barrier(rsp->barrier_mutex);
	smp_mb();
	// A whole barrier began and ended after this call began: it covers
	// every callback queued before the call.
	if (ULONG_CMP_GE(READ_ONCE(rsp->n_barrier_done), s)) {
		smp_mb();
		return;
	}
	WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
	WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 1);
	smp_mb();
	reinit_completion(&rsp->barrier_completion);
	atomic_set(&rsp->barrier_cpu_count, 1);
	{
		OnlineCpusGuard hotplug_held;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			if (!cpu_online(cpu))
				continue;
			if (READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen))
				smp_call_function_single(static_cast<int>(cpu), rcu_barrier_func, rsp, 1);
		}
	}
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
	smp_mb();
	WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
	WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 0);
	smp_mb();
	wait_for_completion(&rsp->barrier_completion);
}

extern "C" void rcu_barrier_sched(void)
{
	_rcu_barrier(&rcu_sched_state);
}
EXPORT_SYMBOL_GPL(rcu_barrier_sched);

extern "C" void rcu_barrier(void)
{
	rcu_barrier_sched();
}
EXPORT_SYMBOL_GPL(rcu_barrier);

extern "C" void rcu_barrier_bh(void)
{
	_rcu_barrier(&rcu_bh_state);
}
EXPORT_SYMBOL_GPL(rcu_barrier_bh);

// ---------------------------------------------------------------------
// Memory pressure and power management.

static constinit atomic_t oom_callback_count;
static constinit wait_queue_head_t oom_callback_wq = __WAIT_QUEUE_HEAD_INITIALIZER(oom_callback_wq);

static void rcu_oom_callback(struct callback_head *)
{
	if (atomic_dec_and_test(&oom_callback_count))
		wake_up(&oom_callback_wq);
}

static void rcu_oom_notify_cpu(void *)
{
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);
		if (rdp->qlen_lazy != 0) {
			atomic_inc(&oom_callback_count);
			rsp->call(&rdp->oom_head, rcu_oom_callback);
		}
	}
}

extern "C" int rcu_oom_notify(struct notifier_block *, unsigned long, void *)
{
	wait_event(oom_callback_wq, atomic_read(&oom_callback_count) == 0);
	smp_mb();
	atomic_set(&oom_callback_count, 1);
	{
		OnlineCpusGuard hotplug_held;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			smp_call_function_single(static_cast<int>(cpu), rcu_oom_notify_cpu, nullptr, 1);
			cond_resched();
		}
	}
	atomic_dec(&oom_callback_count);
	return NOTIFY_OK;
}

static constinit struct notifier_block rcu_oom_nb = {.notifier_call = rcu_oom_notify, .priority = 0};

static int __init rcu_register_oom_notifier(void)
{
	register_oom_notifier(&rcu_oom_nb);
	return 0;
}
early_initcall(rcu_register_oom_notifier);

extern "C" int rcu_pm_notify(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
		if (nr_cpu_ids <= 256)
			rcu_expedited = 1;
		break;
	case PM_POST_HIBERNATION:
	case PM_POST_SUSPEND:
		rcu_expedited = 0;
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// ---------------------------------------------------------------------
// Stall warnings.

static unsigned long rcu_total_qlen(struct rcu_state *rsp)
{
	unsigned long total = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		total += static_cast<unsigned long>(READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen));
	return total;
}

static void print_cpu_stall(struct rcu_state *rsp)
{
	unsigned long now = jiffies;
	printk(KERN_ERR "INFO: %s self-detected stall on CPU", rsp->name);
	printk(" {");
	printk(" %d", smp_processor_id());
	printk("} ");
	printk(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", now - rsp->gp_start, static_cast<long>(rsp->gpnum),
	       static_cast<long>(rsp->completed), rcu_total_qlen(rsp));
	arch_trigger_all_cpu_backtrace(true);

	{
		RawSpinLockIrqSaveGuard guard(rcu_get_root(rsp)->lock);
		if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
			WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	}
	resched_cpu(smp_processor_id());
}

static void print_other_cpu_stall(struct rcu_state *rsp)
{
	struct rcu_node *root = rcu_get_root(rsp);
	{
		RawSpinLockIrqSaveGuard guard(root->lock);
		long delta = static_cast<long>(jiffies - READ_ONCE(rsp->jiffies_stall));
		if (delta < 2 || !rcu_gp_in_progress(rsp))
			return; // someone else reports, or the grace period ended
		WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	}

	printk(KERN_ERR "INFO: %s detected stalls on CPUs/tasks:", rsp->name);
	printk(" {");
	int ndetected = 0;
	struct rcu_node *leaves = rsp->level[rcu_num_lvls - 1];
	for (struct rcu_node *rnp = leaves; rnp < &rsp->node[rcu_num_nodes]; rnp++) {
		RawSpinLockIrqSaveGuard guard(rnp->lock);
		for (int cpu = 0; cpu <= rnp->grphi - rnp->grplo; cpu++) {
			if (rnp->qsmask & (1UL << cpu)) {
				printk(" %d", rnp->grplo + cpu);
				ndetected++;
			}
		}
	}
	printk("} ");
	printk("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
	       static_cast<long>(jiffies - rsp->gp_start), static_cast<long>(rsp->gpnum),
	       static_cast<long>(rsp->completed), rcu_total_qlen(rsp));
	if (ndetected == 0)
		printk(KERN_ERR "INFO: Stall ended before state dump start\n");
	else
		arch_trigger_all_cpu_backtrace(true);
	force_quiescent_state(rsp);
}

static void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (READ_ONCE(rcu_cpu_stall_suppress) || !rcu_gp_in_progress(rsp))
		return;
	unsigned long now = jiffies;
	unsigned long gpnum = READ_ONCE(rsp->gpnum);
	smp_rmb();
	unsigned long js = READ_ONCE(rsp->jiffies_stall);
	smp_rmb();
	unsigned long gps = READ_ONCE(rsp->gp_start);
	smp_rmb();
	unsigned long completed = READ_ONCE(rsp->completed);
	if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(now, js) || ULONG_CMP_GE(gps, js))
		return;

	struct rcu_node *rnp = rdp->mynode;
	if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask))
		print_cpu_stall(rsp);
	else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(now, js + 2))
		print_other_cpu_stall(rsp);
}

extern "C" int rcu_panic(struct notifier_block *, unsigned long, void *)
{
	WRITE_ONCE(rcu_cpu_stall_suppress, 1);
	return NOTIFY_DONE;
}

extern "C" void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

extern "C" void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

extern "C" void rcu_cpu_stall_reset(void)
{
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp)
		WRITE_ONCE(rsp->jiffies_stall, jiffies + static_cast<unsigned long>(LONG_MAX));
}

// ---------------------------------------------------------------------
// Queries and controls.

extern "C" void rcu_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_sched_state);
}
EXPORT_SYMBOL_GPL(rcu_force_quiescent_state);

extern "C" void rcu_sched_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_sched_state);
}
EXPORT_SYMBOL_GPL(rcu_sched_force_quiescent_state);

extern "C" void rcu_bh_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_bh_state);
}
EXPORT_SYMBOL_GPL(rcu_bh_force_quiescent_state);

extern "C" long rcu_batches_completed_sched(void)
{
	return static_cast<long>(READ_ONCE(rcu_sched_state.completed));
}
EXPORT_SYMBOL_GPL(rcu_batches_completed_sched);

extern "C" long rcu_batches_completed(void)
{
	return rcu_batches_completed_sched();
}
EXPORT_SYMBOL_GPL(rcu_batches_completed);

extern "C" long rcu_batches_completed_bh(void)
{
	return static_cast<long>(READ_ONCE(rcu_bh_state.completed));
}
EXPORT_SYMBOL_GPL(rcu_batches_completed_bh);

extern "C" void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum,
				       unsigned long *completed)
{
	struct rcu_state *rsp = nullptr;
	switch (test_type) {
	case RCU_FLAVOR:
	case RCU_SCHED_FLAVOR:
		rsp = &rcu_sched_state;
		break;
	case RCU_BH_FLAVOR:
		rsp = &rcu_bh_state;
		break;
	default:
		break;
	}
	if (rsp) {
		*flags = READ_ONCE(rsp->gp_flags);
		*gpnum = READ_ONCE(rsp->gpnum);
		*completed = READ_ONCE(rsp->completed);
	} else {
		*flags = 0;
		*gpnum = 0;
		*completed = 0;
	}
}
EXPORT_SYMBOL_GPL(rcutorture_get_gp_data);

extern "C" void rcutorture_record_test_transition(void)
{
	rcutorture_testseq++;
	rcutorture_vernum = 0;
}
EXPORT_SYMBOL_GPL(rcutorture_record_test_transition);

extern "C" void rcutorture_record_progress(unsigned long)
{
	rcutorture_vernum++;
}
EXPORT_SYMBOL_GPL(rcutorture_record_progress);

extern "C" void show_rcu_gp_kthreads(void)
{
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct task_struct *t = READ_ONCE(rsp->gp_kthread);
		pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
			t ? static_cast<unsigned long>(t->state) : 0UL);
	}
}
EXPORT_SYMBOL_GPL(show_rcu_gp_kthreads);

// ---------------------------------------------------------------------
// Start-up.

static void __init rcu_init_one(struct rcu_state *rsp, struct rcu_data *rda)
{
	static constinit u8 fl_mask = 0x1;

	rcu_init_levels(rsp, nr_cpu_ids);
	rsp->flavor_mask = fl_mask;
	fl_mask = static_cast<u8>(fl_mask << 1);
	rsp->rda = rda;
	init_waitqueue_head(&rsp->gp_wq);
	raw_spin_lock_init(&rsp->orphan_lock);
	rsp->orphan_nxtlist = nullptr;
	rsp->orphan_nxttail = &rsp->orphan_nxtlist;
	rsp->orphan_donelist = nullptr;
	rsp->orphan_donetail = &rsp->orphan_donelist;
	mutex_init(&rsp->onoff_mutex);
	mutex_init(&rsp->barrier_mutex);
	init_completion(&rsp->barrier_completion);

	struct rcu_node *rnp = rsp->level[rcu_num_lvls - 1];
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		while (static_cast<int>(cpu) > rnp->grphi)
			rnp++;
		struct rcu_data *rdp = per_cpu_ptr(rda, cpu);
		struct rcu_dynticks *rdtp = &per_cpu(rcu_dynticks, cpu);
		rdp->mynode = rnp;
		RawSpinLockIrqSaveGuard guard(rcu_get_root(rsp)->lock);
		rdp->grpmask = 1UL << (static_cast<int>(cpu) - rnp->grplo);
		rcu_init_cblist(rdp);
		rdp->qlen_lazy = 0;
		WRITE_ONCE(rdp->qlen, 0);
		rdp->dynticks = rdtp;
		WARN_ON_ONCE(rdtp->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
		WARN_ON_ONCE(atomic_read(&rdtp->dynticks) != 1);
		rdp->cpu = static_cast<int>(cpu);
		rdp->rsp = rsp;
	}
	list_add(&rsp->flavors, &rcu_struct_flavors);
}

static void __init rcu_init_geometry()
{
	unsigned long d = rcu_default_fqs_jiffies(nr_cpu_ids);
	if (jiffies_till_first_fqs == ~0UL)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ~0UL)
		jiffies_till_next_fqs = d;

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == RCU_NR_CPUS)
		return;
	pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
		nr_cpu_ids);
	struct rcu_geometry g;
	if (!rcu_geometry_for(nr_cpu_ids, rcu_fanout_leaf, &g)) {
		WARN_ON(1);
		return;
	}
	for (int i = 0; i <= RCU_MAX_LVLS; i++)
		num_rcu_lvl[i] = g.num_rcu_lvl[i];
	rcu_num_lvls = g.num_lvls;
	rcu_num_nodes = g.num_nodes;
}

static constinit struct notifier_block rcu_cpu_nb = {.notifier_call = rcu_cpu_notify, .priority = 0};
static constinit struct notifier_block rcu_pm_nb = {.notifier_call = rcu_pm_notify, .priority = 0};

extern "C" void __init rcu_init(void)
{
	pr_info("Hierarchical RCU implementation.\n");
	pr_info("\tRCU dyntick-idle grace-period acceleration is enabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != RCU_NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", RCU_NR_CPUS, nr_cpu_ids);

	rcu_init_geometry();
	rcu_init_one(&rcu_bh_state, &rcu_bh_data);
	rcu_init_one(&rcu_sched_state, &rcu_sched_data);
	open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);

	register_cpu_notifier(&rcu_cpu_nb);
	register_pm_notifier(&rcu_pm_nb);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		rcu_cpu_notify(nullptr, CPU_EV_UP_PREPARE, reinterpret_cast<void *>(static_cast<long>(cpu)));
}

extern "C" void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_scheduler_active = 1;
}

static int __init rcu_scheduler_really_started(void)
{
	rcu_scheduler_fully_active = 1;
	return 0;
}
early_initcall(rcu_scheduler_really_started);

static int __init rcu_spawn_gp_kthread(void)
{
	struct rcu_state *rsp;
	for_each_rcu_flavor(rsp) {
		struct task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
		BUG_ON(IS_ERR(t));
		wake_up_process(t);
		RawSpinLockIrqSaveGuard guard(rcu_get_root(rsp)->lock);
		rsp->gp_kthread = t;
	}
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

static constinit struct notifier_block rcu_panic_block = {.notifier_call = rcu_panic, .priority = 0};

static int __init check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_rcu_utilization,
};
