// The tree RCU at work: readers hold back the callbacks queued during
// them, callbacks run in order and only after a grace period that began
// after they were queued, barriers and waits of both flavours return, the
// expedited path counts its tickets, and the idle-tracking counters stay
// balanced through interrupts and NMIs.
#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include <asm/processor.h>

#include "tree.h"

extern "C" {
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
}

namespace {

struct tracked {
	struct callback_head head;
	int id;
	unsigned long gpnum_at_queue; // the flavour's gpnum when queued
	struct rcu_state *rsp;
};

constexpr int kTracked = 24;
struct tracked records[kTracked];
int order[kTracked];
int nr_ran;
int nr_early; // ran before a full grace period followed their queueing

void note_run(struct callback_head *head)
{
	struct tracked *t = container_of(head, struct tracked, head);
	if (nr_ran < kTracked)
		order[nr_ran] = t->id;
	nr_ran++;
	if (!ULONG_CMP_GE(READ_ONCE(t->rsp->completed), t->gpnum_at_queue + 1))
		nr_early++;
}

void reset_tracking()
{
	nr_ran = 0;
	nr_early = 0;
}

void queue_tracked(struct tracked *t, int id, struct rcu_state *rsp)
{
	t->id = id;
	t->rsp = rsp;
	t->gpnum_at_queue = READ_ONCE(rsp->gpnum);
	rsp->call(&t->head, note_run);
}

// Busy-waits for n ticks with interrupts on, so that ticks and the RCU
// softirq run meanwhile.
void spin_ticks(unsigned long n)
{
	unsigned long start = jiffies;
	while (time_before(jiffies, start + n))
		cpu_relax();
}

} // namespace

// Ticks and softirqs run during the reader, but none is a quiescent state
// of this processor: the callback must wait for the reader to end.
KTEST(rcu, callback_waits_for_a_reader_that_started_before_it)
{
	reset_tracking();
	rcu_read_lock();
	queue_tracked(&records[0], 0, &rcu_sched_state);
	spin_ticks(12);
	int ran_inside = nr_ran;
	rcu_read_unlock();
	KT_EXPECT_EQ(ran_inside, 0);
	rcu_barrier();
	KT_EXPECT_EQ(nr_ran, 1);
	KT_EXPECT_EQ(nr_early, 0);
}

// The same for the bh flavour with bottom halves disabled.
KTEST(rcu, bh_callback_waits_for_a_bh_reader)
{
	reset_tracking();
	rcu_read_lock_bh();
	queue_tracked(&records[0], 0, &rcu_bh_state);
	spin_ticks(8);
	int ran_inside = nr_ran;
	rcu_read_unlock_bh();
	KT_EXPECT_EQ(ran_inside, 0);
	rcu_barrier_bh();
	KT_EXPECT_EQ(nr_ran, 1);
	KT_EXPECT_EQ(nr_early, 0);
}

// Callbacks queued from every kind of caller, some with interrupts off and
// some while a grace period is under way, run in queue order, each only
// after a grace period that began after it was queued.
KTEST(rcu, callbacks_run_in_order_after_their_grace_period)
{
	reset_tracking();
	for (int i = 0; i < kTracked; i++) {
		if (i % 3 == 1) {
			IrqSaveGuard irqs_off;
			queue_tracked(&records[i], i, &rcu_sched_state);
		} else {
			queue_tracked(&records[i], i, &rcu_sched_state);
		}
		if (i % 5 == 0)
			spin_ticks(1);
	}
	rcu_barrier();
	KT_ASSERT_EQ(nr_ran, kTracked);
	KT_EXPECT_EQ(nr_early, 0);
	for (int i = 0; i < kTracked; i++)
		KT_EXPECT_EQ(order[i], i);
}

// A barrier with nothing queued anywhere returns; one after callbacks
// returns only once they ran.
KTEST(rcu, barrier_waits_for_queued_callbacks)
{
	rcu_barrier();
	rcu_barrier_bh();
	reset_tracking();
	queue_tracked(&records[0], 0, &rcu_sched_state);
	queue_tracked(&records[1], 1, &rcu_bh_state);
	queue_tracked(&records[2], 2, &rcu_sched_state);
	rcu_barrier_sched();
	rcu_barrier_bh();
	KT_EXPECT_EQ(nr_ran, 3);
	KT_EXPECT_EQ(nr_early, 0);
}

// A wait through the grace-period machinery ends at least one grace period
// of its flavour.
KTEST(rcu, wait_for_a_grace_period_of_each_flavour)
{
	struct {
		struct rcu_state *rsp;
		call_rcu_func_t call;
	} flavours[] = {{&rcu_sched_state, call_rcu_sched}, {&rcu_bh_state, call_rcu_bh}};
	for (auto &f : flavours) {
		unsigned long gp = READ_ONCE(f.rsp->gpnum);
		wait_rcu_gp(f.call);
		KT_EXPECT(ULONG_CMP_GE(READ_ONCE(f.rsp->completed), gp + 1));
		KT_EXPECT(!rcu_gp_in_progress(f.rsp) || READ_ONCE(f.rsp->gpnum) != gp);
	}
}

// On the only online processor the caller of a wait is itself quiescent:
// nothing is queued and no grace period is needed.
KTEST(rcu, synchronize_on_one_processor_queues_nothing)
{
	if (num_online_cpus() != 1) {
		KT_SKIP("more than one processor online");
	}
	int cpu = raw_smp_processor_id();
	long n_before = READ_ONCE(per_cpu(rcu_sched_data, cpu).n_cbs_invoked);
	long q_before = READ_ONCE(per_cpu(rcu_sched_data, cpu).qlen);
	synchronize_sched();
	synchronize_rcu();
	synchronize_rcu_bh();
	KT_EXPECT_EQ(READ_ONCE(per_cpu(rcu_sched_data, cpu).qlen), q_before);
	KT_EXPECT_EQ(static_cast<long>(READ_ONCE(per_cpu(rcu_sched_data, cpu).n_cbs_invoked)), n_before);
}

// The expedited wait takes a ticket and publishes it as done.
KTEST(rcu, expedited_wait_returns_and_publishes_its_ticket)
{
	struct rcu_state *rsp = &rcu_sched_state;
	long start = atomic_long_read(&rsp->expedited_start);
	long exits = atomic_long_read(&rsp->expedited_done_exit);
	long normal = atomic_long_read(&rsp->expedited_normal);
	synchronize_sched_expedited();
	synchronize_rcu_expedited();
	KT_EXPECT_EQ(atomic_long_read(&rsp->expedited_start), start + 2);
	// Each call either stopped the processors and published its ticket, or
	// fell back to a normal grace period.
	long stopped = atomic_long_read(&rsp->expedited_done_exit) - exits;
	long fell_back = atomic_long_read(&rsp->expedited_normal) - normal;
	KT_EXPECT_EQ(stopped + fell_back, 2);
	if (stopped == 2)
		KT_EXPECT(ULONG_CMP_GE(static_cast<unsigned long>(atomic_long_read(&rsp->expedited_done)),
				       static_cast<unsigned long>(start + 2)));
}

// A cookie taken before a full grace period no longer needs a wait.
KTEST(rcu, cookie_older_than_a_full_grace_period_needs_no_wait)
{
	unsigned long cookie = get_state_synchronize_rcu();
	KT_EXPECT_EQ(cookie, READ_ONCE(rcu_sched_state.gpnum));
	wait_rcu_gp(call_rcu_sched);
	wait_rcu_gp(call_rcu_sched);
	KT_EXPECT(!ULONG_CMP_GE(cookie, READ_ONCE(rcu_sched_state.completed)));
	cond_synchronize_rcu(cookie);
}

struct freed_object {
	long payload[2];
	struct callback_head rcu;
};

// The free-after-grace-period form frees the whole object and counts as
// lazy while it waits.
KTEST(rcu, kfree_rcu_frees_the_object_and_counts_lazy)
{
	int cpu = raw_smp_processor_id();
	struct rcu_data *rdp = &per_cpu(rcu_sched_data, cpu);
	auto *obj = static_cast<freed_object *>(kmalloc(sizeof(freed_object), GFP_KERNEL));
	KT_ASSERT(obj != nullptr);
	unsigned long invoked = READ_ONCE(rdp->n_cbs_invoked);
	long lazy;
	{
		IrqSaveGuard irqs_off;
		kfree_rcu(obj, rcu);
		lazy = rdp->qlen_lazy;
	}
	KT_EXPECT(lazy >= 1);
	KT_EXPECT(rcu_cpu_has_callbacks(cpu, nullptr));
	rcu_barrier();
	KT_EXPECT(READ_ONCE(rdp->n_cbs_invoked) >= invoked + 1);
}

// A read-side section is a section without preemption.
KTEST(rcu, reader_holds_off_preemption)
{
	int before = preempt_count_nesting();
	rcu_read_lock();
	rcu_read_lock();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 2);
	rcu_read_unlock();
	rcu_read_unlock();
	KT_EXPECT_EQ(preempt_count_nesting(), before);
}

// Outside idle, interrupts only nest the count; an NMI on a busy processor
// touches neither NMI counter.
KTEST(rcu, interrupts_and_nmis_keep_a_busy_processor_watched)
{
	IrqSaveGuard irqs_off;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int dynticks = atomic_read(&rdtp->dynticks);
	long long nesting = rdtp->dynticks_nesting;
	KT_EXPECT(rcu_is_watching());
	KT_EXPECT_EQ(nesting, DYNTICK_TASK_EXIT_IDLE);

	rcu_irq_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting + 1);
	rcu_irq_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting + 2);
	rcu_irq_exit();
	rcu_irq_exit();
	KT_EXPECT_EQ(rdtp->dynticks_nesting, nesting);

	rcu_nmi_enter();
	KT_EXPECT_EQ(rdtp->dynticks_nmi_nesting, 0);
	rcu_nmi_exit();
	KT_EXPECT_EQ(rdtp->dynticks_nmi_nesting, 0);
	KT_EXPECT_EQ(atomic_read(&rdtp->dynticks), dynticks);
}

// Out-of-range stall timeouts are clamped and read back clamped.
KTEST(rcu, stall_timeout_is_clamped)
{
	int saved = rcu_cpu_stall_timeout;
	struct {
		int set;
		int jiffies;
		int reads_back;
	} cases[] = {{0, 3 * HZ, 3}, {1, 3 * HZ, 3}, {21, 21 * HZ, 21}, {1000, 300 * HZ, 300}};
	for (auto &c : cases) {
		rcu_cpu_stall_timeout = c.set;
		KT_EXPECT_EQ(rcu_jiffies_till_stall_check(), c.jiffies);
		KT_EXPECT_EQ(rcu_cpu_stall_timeout, c.reads_back);
	}
	rcu_cpu_stall_timeout = saved;
}

// A forcing request while one is pending is only counted.
KTEST(rcu, forcing_request_while_one_is_pending_is_counted)
{
	struct rcu_state *rsp = &rcu_bh_state;
	struct rcu_node *root = rcu_get_root(rsp);
	unsigned long lh;
	{
		RawSpinLockIrqGuard guard(root->lock);
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(rsp->gp_flags | RCU_GP_FLAG_FQS));
		lh = rsp->n_force_qs_lh;
	}
	rcu_bh_force_quiescent_state();
	KT_EXPECT_EQ(READ_ONCE(rsp->n_force_qs_lh), lh + 1);
	{
		RawSpinLockIrqGuard guard(root->lock);
		WRITE_ONCE(rsp->gp_flags, static_cast<short>(rsp->gp_flags & ~RCU_GP_FLAG_FQS));
	}
}

// Spins with bottom halves and preemption off through a grace period that
// waits for this processor: the tick reports the stall (boot with a short
// rcupdate.rcu_cpu_stall_timeout).
KTEST_MANUAL(rcu, stall_warning_names_the_spinning_processor)
{
	struct rcu_state *rsp = &rcu_sched_state;
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	reset_tracking();
	queue_tracked(&records[0], 0, rsp);

	// Let the grace-period thread start a grace period, and stop this
	// processor's report before it is made.
	bool armed = false;
	unsigned long deadline = jiffies + 10 * HZ;
	while (time_before(jiffies, deadline)) {
		local_bh_disable();
		if (rcu_gp_in_progress(rsp) && (READ_ONCE(rdp->mynode->qsmask) & rdp->grpmask)) {
			armed = true;
			break;
		}
		local_bh_enable();
		yield();
	}
	KT_ASSERT(armed);
	unsigned long started = READ_ONCE(rsp->gp_start);
	preempt_disable();
	spin_ticks(static_cast<unsigned long>(rcu_jiffies_till_stall_check()) + HZ);
	preempt_enable();
	local_bh_enable();
	// The warning moved the next one three timeouts on.
	KT_EXPECT(ULONG_CMP_GE(READ_ONCE(rsp->jiffies_stall), started + 2 * rcu_jiffies_till_stall_check()));
	rcu_barrier();
	KT_EXPECT_EQ(nr_ran, 1);
}

extern "C" int rcu_oom_notify(struct notifier_block *, unsigned long, void *);

// Under memory pressure a processor holding only lazy callbacks gets a
// non-lazy one, so that it stops sleeping for the long lazy interval.
KTEST(rcu, memory_pressure_queues_a_non_lazy_callback_behind_lazy_ones)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	auto *obj = static_cast<freed_object *>(kmalloc(sizeof(freed_object), GFP_KERNEL));
	KT_ASSERT(obj != nullptr);
	unsigned long nonlazy;
	{
		IrqSaveGuard irqs_off;
		kfree_rcu(obj, rcu);
		nonlazy = rdtp->nonlazy_posted;
	}
	unsigned long freed = 0;
	KT_EXPECT_EQ(rcu_oom_notify(nullptr, 0, &freed), NOTIFY_OK);
	KT_EXPECT(READ_ONCE(rdtp->nonlazy_posted) >= nonlazy + 1);
	rcu_barrier();
	// The round is over once its callbacks ran: a second one starts at once.
	KT_EXPECT_EQ(rcu_oom_notify(nullptr, 0, &freed), NOTIFY_OK);
	rcu_barrier();
}

// A wait inside a read-side section is a caller's bug: it is reported as
// sleeping in atomic context, and it neither hangs nor unbalances the
// reader.
KTEST(rcu, synchronize_inside_a_reader_is_reported_and_returns)
{
	int before = preempt_count_nesting();
	rcu_read_lock();
	synchronize_rcu();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 1);
	rcu_read_unlock();
	KT_EXPECT_EQ(preempt_count_nesting(), before);
}
