// The scheduler's timer-facing services: where a new timer goes, the kick
// of a tickless processor, the high-resolution tick armed here or on
// another processor, its users in the fair class, and its cancel when a
// processor goes down.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

#include "sched.h"
#include "fair_internal.h"
#include "sync_ktest.h"

extern unsigned int sysctl_timer_migration;
extern unsigned int sysctl_sched_time_avg;

namespace {

// Sets one scheduler feature for a scope, through the routine the
// features file uses, and gives back its old state on every exit.
class FeatureSwitch {
public:
	FeatureSwitch(SchedFeature f, const char *name, bool on) : name_(name), saved_(sched_feat(f))
	{
		set(on);
	}
	~FeatureSwitch() { set(saved_); }
	FeatureSwitch(const FeatureSwitch &) = delete;
	FeatureSwitch &operator=(const FeatureSwitch &) = delete;

private:
	void set(bool on)
	{
		char word[32] = "NO_";
		strlcpy(word + 3, name_, sizeof(word) - 3);
		sched_feat_set(on ? word + 3 : word);
	}
	const char *name_;
	bool saved_;
};

int spin_until_stopped(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

// Spins until stopped, letting a reschedule take it off the processor:
// kernel code is not preempted otherwise.
int spin_yielding(void *)
{
	while (!kthread_should_stop())
		cond_resched();
	return 0;
}

struct target_probe {
	int pinned;
	bool was_idle; // the probing processor was idle when it asked
	int target;
};

// Asks, from an interrupt on an idle processor, where a timer should go.
void probe_timer_target(void *arg)
{
	auto *p = static_cast<struct target_probe *>(arg);
	p->was_idle = idle_cpu(smp_processor_id());
	p->target = get_nohz_timer_target(p->pinned);
}

} // namespace

KTEST(sched_tick, a_new_timer_goes_to_a_busy_processor_unless_pinned_or_kept)
{
	KtestStayOnProcessor stay;
	const int self = static_cast<int>(stay.cpu());
	const int other = ktest_other_online_cpu(self);
	if (other < 0)
		KT_SKIP("needs a second online processor");
	// Asked from this busy processor, the answer is always this one.
	KT_EXPECT_EQ(get_nohz_timer_target(0), self);
	KT_EXPECT_EQ(get_nohz_timer_target(1), self);

	struct {
		int pinned;
		unsigned int migration;
		bool to_busy; // the busy processor, else the idle one asking
	} const cases[] = {
		{0, 1, true},
		{1, 1, false},
		{0, 0, false},
	};
	const unsigned int saved = sysctl_timer_migration;
	for (const auto &c : cases) {
		WRITE_ONCE(sysctl_timer_migration, c.migration);
		struct target_probe probe = {c.pinned, false, -1};
		// The other processor is idle but for a moment now and then
		// (its daemons); ask until the question found it idle.
		const bool asked = ktest_wait_bounded([&] {
			smp_call_function_single(other, probe_timer_target, &probe, 1);
			return probe.was_idle;
		});
		KT_EXPECT(asked);
		if (!asked)
			continue;
		if (!c.to_busy) {
			KT_EXPECT_EQ(probe.target, other);
			continue;
		}
		// The first busy processor of the asking one's domains, lowest
		// level first: the walk ends in the lowest domain that holds a
		// busy processor, and a busy one in a lower domain would have
		// ended it there, so that domain is the lowest one holding the
		// target. It is no higher than the lowest one holding this busy
		// processor, and when it holds this one too, the span, walked in
		// processor order, gave the target no later than it. With two
		// processors that is this one; with more, another busy one may
		// come first, in a lower domain that does not hold this one.
		KT_EXPECT(probe.target != other);
		if (num_online_cpus() == 2)
			KT_EXPECT_EQ(probe.target, self);
		bool within = false;
		{
			PreemptDisableGuard domains_held;
			struct sched_domain *sd;
			for_each_domain(other, sd) {
				const struct cpumask *span = sched_domain_span(sd);
				const bool holds_target = cpumask_test_cpu(static_cast<unsigned>(probe.target), span);
				const bool holds_self = cpumask_test_cpu(static_cast<unsigned>(self), span);
				if (!holds_target && !holds_self)
					continue;
				// The first domain holding either: the target's, or
				// this processor's with the target higher up (a fault).
				within = holds_target && (!holds_self || probe.target <= self);
				break;
			}
		}
		KT_EXPECT(within);
	}
	WRITE_ONCE(sysctl_timer_migration, saved);
}

KTEST(sched_tick, the_kick_of_a_busy_processor_still_marks_its_idle_task)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	struct task_struct *t =
		ktest_start_bound_thread(spin_until_stopped, nullptr, "ktest-tick", static_cast<unsigned>(other));
	KT_ASSERT(!IS_ERR(t));
	struct rq *rq = cpu_rq(other);
	KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(rq->curr) == t; }));
	// A processor just leaving its busy task for idle would otherwise
	// miss the timer queued on it: the mark is what its idle loop sees.
	wake_up_nohz_cpu(other);
	KT_EXPECT(test_tsk_need_resched(rq->idle));
	kthread_stop(t);
	put_task_struct(t);
}

KTEST(sched_tick, the_high_resolution_tick_fires_on_this_processor)
{
	KtestStayOnProcessor stay;
	const int cpu = static_cast<int>(stay.cpu());
	struct rq *rq = cpu_rq(cpu);
	// Its tick ends the running fair task's slice at once: the reschedule
	// mark on this task, seen with preemption held off so that the mark
	// is not consumed. A mark already set (a wake-up) is let run first.
	KT_ASSERT(current->sched_class == &fair_sched_class);
	bool fired = false;
	KT_EXPECT(ktest_wait_bounded([&] {
		PreemptDisableGuard held;
		if (test_tsk_need_resched(current))
			return false;
		{
			RawSpinLockIrqSaveGuard guard(rq->lock);
			hrtick_start(rq, 1000000);
			KT_EXPECT(hrtimer_active(&rq->hrtick_timer));
			KT_EXPECT_EQ(rq->hrtick_csd_pending, 0);
			// In this processor's tree, so it runs here.
			KT_EXPECT(rq->hrtick_timer.base->cpu_base == &per_cpu(hrtimer_bases, cpu));
		}
		const ktime_t end = ktime_add_safe(ktime_get(), 5 * NSEC_PER_SEC);
		while (hrtimer_active(&rq->hrtick_timer) && ktime_get() < end)
			cpu_relax();
		fired = !hrtimer_active(&rq->hrtick_timer);
		return true;
	}));
	KT_EXPECT(fired);
	KT_EXPECT(test_tsk_need_resched(current));
}

KTEST(sched_tick, two_remote_requests_send_one_call_that_keeps_the_later_expiry)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	struct rq *rq = cpu_rq(other);
	// Queued first on its own processor, far out.
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		KT_ASSERT_EQ(rq->hrtick_csd_pending, 0);
		hrtick_start(rq, 30 * NSEC_PER_SEC);
	}
	KT_ASSERT(ktest_wait_bounded([&] { return READ_ONCE(rq->hrtick_csd_pending) == 0; }));
	ktime_t queued, first, second;
	{
		// The call cannot start the timer while its lock is held here;
		// the queued timer keeps its expiry until its own processor
		// starts it again, since its tree is not locked from here.
		RawSpinLockIrqSaveGuard guard(rq->lock);
		KT_EXPECT(hrtimer_active(&rq->hrtick_timer));
		queued = hrtimer_get_softexpires(&rq->hrtick_timer);
		hrtick_start(rq, 10 * NSEC_PER_SEC);
		KT_EXPECT_EQ(rq->hrtick_csd_pending, 1);
		first = rq->hrtick_expires;
		hrtick_start(rq, 2000000);
		KT_EXPECT_EQ(rq->hrtick_csd_pending, 1);
		second = rq->hrtick_expires;
		KT_EXPECT(second < first);
		KT_EXPECT_EQ(hrtimer_get_softexpires(&rq->hrtick_timer), queued);
	}
	KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(rq->hrtick_csd_pending) == 0; }));
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		if (hrtimer_active(&rq->hrtick_timer))
			KT_EXPECT_EQ(hrtimer_get_softexpires(&rq->hrtick_timer), second);
	}
	// It fires at the later request, well before the first one's expiry.
	KT_EXPECT(ktest_wait_bounded([&] { return !hrtimer_active(&rq->hrtick_timer); }));
	KT_EXPECT(ktime_get() < first);
}

namespace {

int sleep_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(sched_tick, run_time_counts_the_unaccounted_part_only_of_a_running_task)
{
	KtestStayOnProcessor stay;
	// Asleep: exactly what was accounted, and nothing pending.
	struct task_struct *sleeper =
		ktest_start_bound_thread(sleep_until_stopped, nullptr, "ktest-tick-sleep", stay.cpu());
	KT_ASSERT(!IS_ERR(sleeper));
	KT_EXPECT(ktest_wait_bounded([&] {
		return READ_ONCE(sleeper->state) == TASK_INTERRUPTIBLE && !READ_ONCE(sleeper->on_cpu);
	}));
	KT_EXPECT_EQ(task_sched_runtime(sleeper), sleeper->se.sum_exec_runtime);
	KT_EXPECT_EQ(task_delta_exec(sleeper), 0ULL);
	kthread_stop(sleeper);
	put_task_struct(sleeper);

	// Queued behind this task on the same processor: not running, so
	// nothing pending however long it waits.
	struct task_struct *queued =
		ktest_start_bound_thread(spin_until_stopped, nullptr, "ktest-tick-queued", stay.cpu());
	KT_ASSERT(!IS_ERR(queued));
	KT_EXPECT_EQ(task_delta_exec(queued), 0ULL);
	kthread_stop(queued);
	put_task_struct(queued);

	// Running on another processor: the accounted time plus what ran
	// since its last charge, bracketed by two looks at its stamps under
	// its run queue's lock that found no charge in between.
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		return;
	// It passes through the scheduler now and then, so that a clock
	// update skipped for one switch does not stay skipped.
	struct task_struct *t =
		ktest_start_bound_thread(spin_yielding, nullptr, "ktest-tick-run", static_cast<unsigned>(other));
	KT_ASSERT(!IS_ERR(t));
	struct rq *rq = cpu_rq(other);
	struct look {
		bool running;
		u64 sum, start, clock;
	};
	auto look_at = [&] {
		RawSpinLockIrqSaveGuard guard(rq->lock);
		update_rq_clock(rq);
		return look{rq->curr == t, t->se.sum_exec_runtime, t->se.exec_start, rq_clock_task(rq)};
	};
	u64 runtime = 0, delta = 0;
	look before{}, after{};
	const bool bracketed = ktest_wait_bounded([&] {
		before = look_at();
		runtime = task_sched_runtime(t);
		delta = task_delta_exec(t);
		after = look_at();
		return before.running && after.running && before.sum == after.sum && before.start == after.start &&
		       before.clock > before.start;
	});
	kthread_stop(t);
	put_task_struct(t);
	KT_ASSERT(bracketed);
	KT_EXPECT(runtime >= before.sum + (before.clock - before.start));
	KT_EXPECT(runtime <= after.sum + (after.clock - after.start));
	KT_EXPECT(delta >= before.clock - before.start);
	KT_EXPECT(delta <= after.clock - after.start);
}

namespace {

// Two fair tasks spinning on one processor: with the high-resolution
// tick on, each pick arms it for the rest of the picked task's slice.
struct spin_pair {
	struct task_struct *t[2] = {};
	~spin_pair()
	{
		for (auto *task : t) {
			if (task && !IS_ERR(task)) {
				kthread_stop(task);
				put_task_struct(task);
			}
		}
	}
	bool start(unsigned int cpu)
	{
		for (auto &task : t) {
			task = ktest_start_bound_thread(spin_yielding, nullptr, "ktest-hrtick", cpu);
			if (IS_ERR(task))
				return false;
		}
		return true;
	}
	bool is_one(const struct task_struct *p) const { return p == t[0] || p == t[1]; }
};

} // namespace

KTEST(sched_tick, the_high_resolution_tick_ends_a_fair_slice_on_time)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	struct rq *rq = cpu_rq(other);
	if (!READ_ONCE(per_cpu(hrtimer_bases, other).hres_active))
		KT_SKIP("timers not in high-resolution mode");
	FeatureSwitch hrtick_on(SchedFeature::HRTICK, "HRTICK", true);
	FeatureSwitch double_off(SchedFeature::DOUBLE_TICK, "DOUBLE_TICK", false);
	spin_pair pair;
	KT_ASSERT(pair.start(static_cast<unsigned>(other)));
	// Armed for no more than the rest of the running one's slice.
	bool armed = false;
	ktime_t left = 0;
	u64 slice = 0;
	KT_EXPECT(ktest_wait_bounded([&] {
		RawSpinLockIrqSaveGuard guard(rq->lock);
		struct task_struct *curr = rq->curr;
		if (!pair.is_one(curr) || !hrtimer_active(&rq->hrtick_timer) ||
		    cfs_rq_of(&curr->se)->nr_running < 2)
			return false;
		armed = true;
		left = rq->hrtick_expires - ktime_get();
		slice = sched_slice(cfs_rq_of(&curr->se), &curr->se);
		return true;
	}));
	KT_EXPECT(armed);
	KT_EXPECT(left <= static_cast<ktime_t>(slice));
	// With the periodic check off while it is armed, only that tick
	// ends the spinners' slices: they still take turns.
	const unsigned long switches[2] = {pair.t[0]->nivcsw, pair.t[1]->nivcsw};
	KT_EXPECT(ktest_wait_bounded([&] {
		return READ_ONCE(pair.t[0]->nivcsw) > switches[0] + 2 && READ_ONCE(pair.t[1]->nivcsw) > switches[1] + 2;
	}));
}

KTEST(sched_tick, without_double_tick_an_armed_high_resolution_tick_skips_the_slice_check)
{
	KtestStayOnProcessor stay;
	struct rq *rq = this_rq();
	// A second fair task queued behind this one, which keeps the
	// processor: kernel code is not preempted.
	struct task_struct *queued =
		ktest_start_bound_thread(spin_until_stopped, nullptr, "ktest-tick-2nd", stay.cpu());
	KT_ASSERT(!IS_ERR(queued));
	struct {
		bool hrtick, double_tick, armed;
		bool resched; // the tick ends the overrun slice
	} const cases[] = {
		{true, false, true, false},
		{true, true, true, true},
		{true, false, false, true},
		{false, false, false, true},
	};
	for (const auto &c : cases) {
		FeatureSwitch hrtick(SchedFeature::HRTICK, "HRTICK", c.hrtick);
		FeatureSwitch double_tick(SchedFeature::DOUBLE_TICK, "DOUBLE_TICK", c.double_tick);
		bool resched = false;
		bool two = false;
		{
			PreemptDisableGuard held;
			RawSpinLockIrqSaveGuard guard(rq->lock);
			struct sched_entity *se = &current->se;
			// A timer left armed by a pick here would change the case.
			two = cfs_rq_of(se)->nr_running >= 2 && (c.armed || !hrtimer_active(&rq->hrtick_timer));
			if (c.armed)
				hrtick_start(rq, 30 * NSEC_PER_SEC);
			// Ran well past its slice.
			const u64 saved_prev = se->prev_sum_exec_runtime;
			se->prev_sum_exec_runtime = se->sum_exec_runtime - 2 * sched_slice(cfs_rq_of(se), se);
			const bool was_marked = test_tsk_need_resched(current);
			clear_tsk_need_resched(current);
			update_rq_clock(rq);
			current->sched_class->task_tick(rq, current, 0);
			resched = test_tsk_need_resched(current);
			se->prev_sum_exec_runtime = saved_prev;
			if (was_marked)
				set_tsk_need_resched(current);
		}
		hrtimer_cancel(&rq->hrtick_timer);
		if (!two)
			continue;
		KT_EXPECT_EQ(resched, c.resched);
	}
	kthread_stop(queued);
	put_task_struct(queued);
}

KTEST(sched_tick, a_fair_enqueue_arms_the_high_resolution_tick_for_the_running_task)
{
	KtestStayOnProcessor stay;
	struct rq *rq = this_rq();
	if (!READ_ONCE(per_cpu(hrtimer_bases, stay.cpu()).hres_active))
		KT_SKIP("timers not in high-resolution mode");
	KT_ASSERT(current->sched_class == &fair_sched_class);
	constexpr bool cases[] = {true, false};
	for (const bool on : cases) {
		FeatureSwitch hrtick(SchedFeature::HRTICK, "HRTICK", on);
		struct task_struct *sleeper =
			ktest_start_bound_thread(sleep_until_stopped, nullptr, "ktest-tick-wake", stay.cpu());
		KT_ASSERT(!IS_ERR(sleeper));
		KT_EXPECT(ktest_wait_bounded([&] {
			return READ_ONCE(sleeper->state) == TASK_INTERRUPTIBLE && !READ_ONCE(sleeper->on_cpu) &&
			       !task_on_rq_queued(sleeper);
		}));
		bool armed = false, alone = false;
		ktime_t left = 0;
		u64 slice = 0;
		{
			// Nothing schedules here until the look below: the wake-up's
			// enqueue is what arms the tick, for this task's fresh slice.
			// Interrupts stay off until the look, so that a stalled
			// machine cannot let the armed tick expire (and so look
			// unarmed) in between.
			PreemptDisableGuard held;
			hrtimer_cancel(&rq->hrtick_timer);
			IrqSaveGuard irqs;
			{
				RawSpinLockIrqSaveGuard guard(rq->lock);
				current->se.prev_sum_exec_runtime = current->se.sum_exec_runtime;
				alone = cfs_rq_of(&current->se)->nr_running == 1;
			}
			wake_up_process(sleeper);
			RawSpinLockIrqSaveGuard guard(rq->lock);
			armed = hrtimer_active(&rq->hrtick_timer);
			left = rq->hrtick_expires - ktime_get();
			slice = sched_slice(cfs_rq_of(&current->se), &current->se);
		}
		hrtimer_cancel(&rq->hrtick_timer);
		kthread_stop(sleeper);
		put_task_struct(sleeper);
		if (!alone)
			continue; // a third task would change the count; not this case
		KT_EXPECT_EQ(armed, on);
		if (on)
			KT_EXPECT(left <= static_cast<ktime_t>(slice));
	}
}

namespace {

constexpr u64 dl_tick_runtime = 20 * NSEC_PER_MSEC;
constexpr u64 dl_tick_period = NSEC_PER_SEC;

struct dl_tick_probe {
	int set_result = -1;
	// Seen by the deadline task itself, running: its processor's tick
	// armed, and for how long from then.
	int armed_seen = 0;
	ktime_t armed_for = 0;
};

// A deadline task that runs a millisecond and sleeps a tick, so that each
// pick after the first finds part of its budget used.
int run_deadline_in_bursts(void *arg)
{
	auto *probe = static_cast<struct dl_tick_probe *>(arg);
	struct sched_attr attr = sync_ktest::deadline_attr(dl_tick_runtime, dl_tick_period);
	WRITE_ONCE(probe->set_result, sched_setattr(current, &attr));
	while (!kthread_should_stop()) {
		const ktime_t end = ktime_add_safe(ktime_get(), NSEC_PER_MSEC);
		while (ktime_get() < end) {
			PreemptDisableGuard held;
			struct rq *rq = this_rq();
			RawSpinLockIrqSaveGuard guard(rq->lock);
			if (!READ_ONCE(probe->armed_seen) && rq->curr == current && hrtimer_active(&rq->hrtick_timer)) {
				probe->armed_for = rq->hrtick_expires - ktime_get();
				WRITE_ONCE(probe->armed_seen, 1);
			}
		}
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

} // namespace

KTEST(sched_tick, a_deadline_pick_arms_the_high_resolution_tick_for_the_budget_left)
{
	if (!READ_ONCE(per_cpu(hrtimer_bases, raw_smp_processor_id()).hres_active))
		KT_SKIP("timers not in high-resolution mode");
	FeatureSwitch hrtick_on(SchedFeature::HRTICK, "HRTICK", true);
	struct dl_tick_probe probe;
	struct task_struct *t = kthread_create(run_deadline_in_bursts, &probe, "ktest-tick-dl");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);
	const bool seen = ktest_wait_bounded([&] { return READ_ONCE(probe.armed_seen) != 0; });
	kthread_stop(t);
	put_task_struct(t);
	KT_ASSERT_EQ(READ_ONCE(probe.set_result), 0);
	KT_EXPECT(seen);
	// For what is left of the budget, not the period.
	KT_EXPECT(probe.armed_for <= static_cast<ktime_t>(dl_tick_runtime));
}

namespace {

// Looks at a processor going down from inside its hot-plug steps: at
// down-prepare after the tick's own step (and before the processor stops
// being active), where a pick would arm the tick if it could and where a
// request made just before may still be in flight; and at dead before the
// dead processor's timers move, where an armed tick would go with them.
struct going_down_probe {
	struct notifier_block prepare_nb;
	struct notifier_block dead_nb;
	unsigned int cpu;
	int usable_seen; // -1 until down-prepare is seen
	int armed_at_dead; // -1 until dead is seen
};

int probe_down_prepare(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	auto *probe = container_of(nb, struct going_down_probe, prepare_nb);
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	if (cpu != probe->cpu || (action & ~CPU_EV_FROZEN) != CPU_EV_DOWN_PREPARE)
		return NOTIFY_DONE;
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	const bool usable = hrtick_usable(rq);
	probe->usable_seen = usable;
	// What a pick does here.
	if (usable)
		hrtick_start(rq, 60 * NSEC_PER_SEC);
	// A request from this processor, as if made before the mark: the
	// call reaches the processor at the latest at its last flush.
	rq->hrtick_expires = ktime_add_safe(ktime_get(), 60 * NSEC_PER_SEC);
	if (!rq->hrtick_csd_pending && smp_call_function_single_async(rq->cpu, &rq->hrtick_csd) == 0)
		rq->hrtick_csd_pending = 1;
	return NOTIFY_OK;
}

int probe_dead(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	auto *probe = container_of(nb, struct going_down_probe, dead_nb);
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	if (cpu != probe->cpu || (action & ~CPU_EV_FROZEN) != CPU_EV_DEAD)
		return NOTIFY_DONE;
	probe->armed_at_dead = hrtimer_active(&cpu_rq(cpu)->hrtick_timer);
	return NOTIFY_OK;
}

} // namespace

KTEST(sched_tick, a_processor_going_down_cancels_its_high_resolution_tick)
{
	cpuset_wait_for_hotplug();
	const int victim = sync_ktest::pick_victim(cpu_online_mask);
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	// The probe's request must be a remote one.
	KtestStayOnProcessor stay(0);
	KT_ASSERT(stay.pinned());
	struct rq *rq = cpu_rq(victim);
	// Between the tick's step (priority 0) and the one that ends the
	// processor's active state; before the timers' step at dead.
	struct going_down_probe probe = {
		{probe_down_prepare, nullptr, -1}, {probe_dead, nullptr, 1}, static_cast<unsigned>(victim), -1, -1};
	KT_ASSERT_EQ(register_cpu_notifier(&probe.prepare_nb), 0);
	KT_ASSERT_EQ(register_cpu_notifier(&probe.dead_nb), 0);
	struct ProbeRemoval {
		going_down_probe *p;
		~ProbeRemoval()
		{
			unregister_cpu_notifier(&p->prepare_nb);
			unregister_cpu_notifier(&p->dead_nb);
		}
	} removal{&probe};
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		hrtick_start(rq, 60 * NSEC_PER_SEC);
	}
	KT_ASSERT(ktest_wait_bounded([&] {
		return READ_ONCE(rq->hrtick_csd_pending) == 0 && hrtimer_active(&rq->hrtick_timer);
	}));
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned>(victim)), 0);
	// Cancelled, not moved to a live processor with the dead one's timers.
	const bool left_armed = hrtimer_active(&rq->hrtick_timer);
	hrtimer_cancel(&rq->hrtick_timer);
	KT_EXPECT(!left_armed);
	// Nothing armed it again once it was cancelled: it was not armed when
	// the timers moved.
	KT_EXPECT_EQ(probe.usable_seen, 0);
	KT_EXPECT_EQ(probe.armed_at_dead, 0);
	// An offline processor takes no call: none stays pending, so that
	// requests after its return still reach it.
	int pending;
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		hrtick_start(rq, 1000000);
		pending = rq->hrtick_csd_pending;
	}
	KT_EXPECT_EQ(pending, 0);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned>(victim)), 0);
	cpuset_wait_for_hotplug();
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		hrtick_start(rq, 1000000);
	}
	KT_EXPECT(ktest_wait_bounded([&] {
		return READ_ONCE(rq->hrtick_csd_pending) == 0 && !hrtimer_active(&rq->hrtick_timer);
	}));
}

KTEST(sched_tick, three_periods_without_an_update_halve_the_real_time_average_three_times)
{
	KtestStayOnProcessor stay;
	struct rq *rq = this_rq();
	const u64 period = static_cast<u64>(sysctl_sched_time_avg) * 1000000 / 2;
	RawSpinLockIrqSaveGuard guard(rq->lock);
	const u64 saved_avg = rq->rt_avg;
	const u64 saved_stamp = rq->age_stamp;
	rq->age_stamp = rq->clock - 3 * period - 1;
	rq->rt_avg = 800;
	sched_avg_update(rq);
	const u64 avg = rq->rt_avg;
	const u64 left = rq->clock - rq->age_stamp;
	rq->rt_avg = saved_avg;
	rq->age_stamp = saved_stamp;
	KT_EXPECT_EQ(avg, 100ULL);
	KT_EXPECT_EQ(left, 1ULL);
}
