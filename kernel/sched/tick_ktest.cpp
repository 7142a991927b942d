// The scheduler's timer-facing services: where a new timer goes, the kick
// of a tickless processor, and the high-resolution tick armed here or on
// another processor.
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

#include "sched.h"

extern unsigned int sysctl_timer_migration;
extern unsigned int sysctl_sched_time_avg;

namespace {

// A bound on every wait below, so that a fault fails the case instead of
// hanging the boot; the waits end on the state, not on the bound.
constexpr unsigned long WAIT_LIMIT = 20 * HZ;

template <typename Cond>
bool wait_bounded(Cond cond)
{
	const unsigned long limit = jiffies + WAIT_LIMIT;
	while (!cond()) {
		if (time_after(jiffies, limit))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

int spin_until_stopped(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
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
		const bool asked = wait_bounded([&] {
			smp_call_function_single(other, probe_timer_target, &probe, 1);
			return probe.was_idle;
		});
		KT_EXPECT(asked);
		if (asked)
			KT_EXPECT_EQ(probe.target, c.to_busy ? self : other);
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
	KT_EXPECT(wait_bounded([&] { return READ_ONCE(rq->curr) == t; }));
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
	struct rq *rq = this_rq();
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		hrtick_start(rq, 1000000);
		KT_EXPECT(hrtimer_active(&rq->hrtick_timer));
		KT_EXPECT_EQ(rq->hrtick_csd_pending, 0);
	}
	KT_EXPECT(wait_bounded([&] { return !hrtimer_active(&rq->hrtick_timer); }));
}

KTEST(sched_tick, two_remote_requests_send_one_call_that_keeps_the_later_expiry)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	struct rq *rq = cpu_rq(other);
	ktime_t first, second;
	{
		// The call cannot start the timer while its lock is held here.
		RawSpinLockIrqSaveGuard guard(rq->lock);
		KT_ASSERT_EQ(rq->hrtick_csd_pending, 0);
		hrtick_start(rq, 10 * NSEC_PER_SEC);
		KT_EXPECT_EQ(rq->hrtick_csd_pending, 1);
		first = hrtimer_get_softexpires(&rq->hrtick_timer);
		hrtick_start(rq, 2000000);
		KT_EXPECT_EQ(rq->hrtick_csd_pending, 1);
		second = hrtimer_get_softexpires(&rq->hrtick_timer);
	}
	KT_EXPECT(wait_bounded([&] { return READ_ONCE(rq->hrtick_csd_pending) == 0; }));
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		if (hrtimer_active(&rq->hrtick_timer))
			KT_EXPECT_EQ(hrtimer_get_softexpires(&rq->hrtick_timer), second);
	}
	// It fires at the later request, well before the first one's expiry.
	KT_EXPECT(wait_bounded([&] { return !hrtimer_active(&rq->hrtick_timer); }));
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
	KT_EXPECT(wait_bounded([&] {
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

	// Running: the accounted time plus what ran since.
	const u64 accounted = current->se.sum_exec_runtime;
	KT_EXPECT(task_sched_runtime(current) >= accounted);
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
