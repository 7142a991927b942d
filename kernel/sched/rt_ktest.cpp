// Where a real-time task goes among the processors that run the lowest
// priorities: the nearest by the scheduling domains of the processor it
// last ran on. The domains are stand-ins, so that the live ones are left
// alone: a pair under a group of three, and above them a level of four
// that does not take wake-ups (no SD_WAKE_AFFINE). And a throttled queue
// whose processor leaves or rejoins its domain is counted again.
#include <asm/processor.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/smp.h>

#include "domain_ktest.h"
#include "sched.h"

using domain_ktest::mask_of;

KTEST(sched_smp, a_real_time_task_goes_to_the_nearest_lowest_processor_by_domain)
{
	if (nr_cpu_ids < 4)
		KT_SKIP("needs four processor numbers");
	domain_ktest::StandInDomains domains;
	KT_ASSERT(domains.lowest());
	struct row {
		const char *what;
		unsigned int lowest; // the candidates
		int this_cpu;        // the processor deciding
		int expected;
	};
	const row rows[] = {
		{"the pair's candidate before the deciding processor further up", 0x0a, 2, 1},
		{"the deciding processor when it is a candidate of the nearest domain", 0x0a, 1, 1},
		{"the deciding processor inside the group, over a later candidate", 0x0c, 2, 2},
		{"the group's candidate over a deciding candidate outside it", 0x0c, 3, 2},
		{"no affine domain holds one: the deciding processor", 0x08, 3, 3},
		{"no affine domain holds one, the decider no candidate: the first", 0x08, 1, 3},
		{"no candidate at all", 0x00, 1, -1},
	};
	for (const row &r : rows) {
		const struct cpumask lowest = mask_of(r.lowest);
		int got;
		{
			RcuReadGuard rcu;
			got = lowest_cpu_by_domain(domains.lowest(), r.this_cpu, &lowest);
		}
		domain_ktest::expect_placement(KT_CURRENT, r.what, got, r.expected);
	}
	// No domains at all (a processor alone): this one, else the first.
	const struct cpumask two_three = mask_of(0x0c);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 3, &two_three), 3);
	KT_EXPECT_EQ(lowest_cpu_by_domain(nullptr, 1, &two_three), 2);
}

namespace {

// A test's kernel thread, bound to its processor and started; stopped
// (kthread_stop waits until it is gone) at the latest at the end of the
// scope, so that no early exit of the test leaves it behind.
class BoundThread {
public:
	BoundThread(int (*fn)(void *), void *arg, const char *name, unsigned int cpu)
		: task_(ktest_start_bound_thread(fn, arg, name, cpu))
	{
	}
	~BoundThread() { stop(); }
	BoundThread(const BoundThread &) = delete;
	BoundThread &operator=(const BoundThread &) = delete;
	bool started() const { return !IS_ERR(task_); }
	struct task_struct *task() const { return task_; }
	void stop()
	{
		if (IS_ERR_OR_NULL(task_))
			return;
		kthread_stop(task_);
		put_task_struct(task_);
		task_ = nullptr;
	}

private:
	struct task_struct *task_;
};

// A real-time thread that runs until stopped, never offering the
// processor: only the budget stops it.
struct rt_hog {
	int rt_priority;
	struct completion started;
};

int hog(void *arg)
{
	auto *h = static_cast<struct rt_hog *>(arg);
	struct sched_param param = {h->rt_priority};
	sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	complete(&h->started);
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

struct queue_state {
	int throttled;
	int queued;
	unsigned int nr_running;    // the run queue's count
	unsigned int rt_nr_running; // the real-time queue's tasks
};

queue_state state_of(struct rq *rq)
{
	return {rq->rt.rt_throttled, rq->rt.rt_queued, rq->nr_running, rq->rt.rt_nr_running};
}

} // namespace

// A processor that goes down, or leaves its domain for a new one, while
// its real-time queue is throttled ends the throttle (its budget becomes
// unlimited, then the global one): the queue's tasks must be counted in
// the run queue again at once, or the tasks of a dying processor are left
// behind on it and those of a rebuilt domain wait for the period timer.
KTEST(sched_rt, a_throttled_queue_leaving_its_domain_is_counted_again)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int victim = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	if (victim < 0)
		KT_SKIP("needs a second online processor");
	// A budget of 2 ms a second: the hog is throttled nearly all the time.
	const int saved = sysctl_sched_rt_runtime;
	if (sched_rt_set_runtime(2000) != 0)
		KT_SKIP("admitted deadline bandwidth does not leave a 2 ms budget");
	ScopeExit restore([__kt, saved] { KT_EXPECT_EQ(sched_rt_set_runtime(saved), 0); });

	static struct rt_hog h;
	h.rt_priority = 10;
	init_completion(&h.started);
	BoundThread hog_thread(hog, &h, "rt_hog", static_cast<unsigned int>(victim));
	KT_ASSERT(hog_thread.started());
	wait_for_completion(&h.started);

	struct rq *rq = cpu_rq(static_cast<unsigned int>(victim));
	bool seen = false;
	queue_state throttled{}, offline{}, online{};
	// Throttled within a few ticks of running; the bound is for a host
	// that holds the hog's virtual processor still.
	const unsigned long end = jiffies + 30 * HZ;
	while (!seen && time_before(jiffies, end)) {
		{
			RawSpinLockIrqSaveGuard guard(rq->lock);
			if (rq->rt.rt_throttled && rq->rt.rt_nr_running && rq->online) {
				seen = true;
				throttled = state_of(rq);
				// What a domain rebuild does with the run queue.
				set_rq_offline(rq);
				offline = state_of(rq);
				set_rq_online(rq);
				online = state_of(rq);
			}
		}
		if (!seen) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_timeout(1);
		}
	}
	hog_thread.stop();
	KT_ASSERT(seen);
	KT_EXPECT_EQ(throttled.queued, 0);
	// Counted again: the run queue's count gains the queue's tasks once,
	// and the return to the domain does not count them twice.
	KT_EXPECT_EQ(offline.throttled, 0);
	KT_EXPECT_EQ(offline.queued, 1);
	KT_EXPECT_EQ(offline.nr_running, throttled.nr_running + throttled.rt_nr_running);
	KT_EXPECT_EQ(online.throttled, 0);
	KT_EXPECT_EQ(online.queued, 1);
	KT_EXPECT_EQ(online.nr_running, offline.nr_running);
}

// A queue whose budget has reached the whole period by borrowing gets no
// more, and says so: what the others could lend rounds to nothing past
// the period.
KTEST(sched_rt, a_budget_at_the_whole_period_borrows_nothing_more)
{
	if (!sched_feat(SchedFeature::RT_RUNTIME_SHARE))
		KT_SKIP("real-time budget sharing is switched off");
	if (def_rt_bandwidth.rt_runtime == RUNTIME_INF ||
	    def_rt_bandwidth.rt_runtime >= static_cast<u64>(def_rt_bandwidth.rt_period))
		KT_SKIP("the real-time budget is not limited below the period");
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	struct rq *rq = cpu_rq(here.cpu());
	if (cpumask_weight(&rq->rd->online) < 2)
		KT_SKIP("no other online processor shares this one's domain");
	// Writing the budget again hands every queue the global budget back.
	ScopeExit restore([__kt] { KT_EXPECT_EQ(sched_rt_set_runtime(sysctl_sched_rt_runtime), 0); });
	const u64 period = static_cast<u64>(def_rt_bandwidth.rt_period);
	auto budget = [rq] {
		RawSpinLockIrqSaveGuard guard(rq->lock);
		RawSpinLockGuard rt_guard(rq->rt.rt_runtime_lock);
		return rq->rt.rt_runtime;
	};
	for (int i = 0; i < 64 && budget() < period; i++) {
		if (!sched_rt_borrow_runtime(static_cast<int>(here.cpu())))
			break;
	}
	if (budget() < period)
		KT_SKIP("the other queues had too little spare budget to lend");
	KT_EXPECT(!sched_rt_borrow_runtime(static_cast<int>(here.cpu())));
	KT_EXPECT_EQ(budget(), period);
}

namespace {

// A real-time thread of priority 50 (user priority 49) that runs once on
// its first processor, sleeps until told to go, and notes where it ran
// after the wake-up. Stopped before it was told to go, it notes nothing.
struct rt_sleeper {
	volatile bool go;
	volatile int ran_on;
	struct completion started;
	struct completion done;
};

int sleep_then_note(void *arg)
{
	auto *s = static_cast<struct rt_sleeper *>(arg);
	struct sched_param param = {49};
	sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	complete(&s->started);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (s->go || kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	if (s->go) {
		s->ran_on = static_cast<int>(raw_smp_processor_id());
		complete(&s->done);
	}
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A real-time task waking on a processor held by a better real-time task
// is placed, when its mask allows, on the processor running the least
// important work instead of waiting behind it.
KTEST(sched_rt, a_waking_real_time_task_goes_where_the_least_important_work_runs)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int busy = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	if (busy < 0)
		KT_SKIP("needs a second online processor");
	// The hog must not be throttled while the sleeper wakes.
	const int saved = sysctl_sched_rt_runtime;
	KT_ASSERT_EQ(sched_rt_set_runtime(-1), 0);
	ScopeExit restore([__kt, saved] { KT_EXPECT_EQ(sched_rt_set_runtime(saved), 0); });

	static struct rt_sleeper s;
	s.go = false;
	s.ran_on = -1;
	init_completion(&s.started);
	init_completion(&s.done);
	BoundThread sleeper_thread(sleep_then_note, &s, "rt_sleeper", static_cast<unsigned int>(busy));
	KT_ASSERT(sleeper_thread.started());
	struct task_struct *sleeper = sleeper_thread.task();
	wait_for_completion(&s.started);
	const unsigned long end = jiffies + 30 * HZ;
	while (READ_ONCE(sleeper->on_rq) && time_before(jiffies, end)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}
	KT_ASSERT(!READ_ONCE(sleeper->on_rq));

	// Priority 10 (user priority 89) holds the sleeper's processor.
	static struct rt_hog h;
	h.rt_priority = 89;
	init_completion(&h.started);
	BoundThread hog_thread(hog, &h, "rt_hog", static_cast<unsigned int>(busy));
	KT_ASSERT(hog_thread.started());
	wait_for_completion(&h.started);
	const unsigned long hog_end = jiffies + 30 * HZ;
	while (READ_ONCE(cpu_rq(static_cast<unsigned int>(busy))->curr) != hog_thread.task() &&
	       time_before(jiffies, hog_end)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}
	const bool hog_ran = READ_ONCE(cpu_rq(static_cast<unsigned int>(busy))->curr) == hog_thread.task();

	struct cpumask both;
	cpumask_clear(&both);
	cpumask_set_cpu(static_cast<unsigned int>(busy), &both);
	cpumask_set_cpu(here.cpu(), &both);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(sleeper, &both), 0);
	KT_EXPECT_EQ(task_cpu(sleeper), static_cast<unsigned int>(busy));
	s.go = true;
	wake_up_process(sleeper);
	// The wake-up chose the processor (and a push would have run) by now.
	const unsigned int placed = task_cpu(sleeper);
	// Left behind the hog, it would run only once the hog stops.
	const bool beside_the_hog = placed != here.cpu();
	if (!beside_the_hog)
		wait_for_completion(&s.done);
	hog_thread.stop();
	if (beside_the_hog)
		wait_for_completion(&s.done);
	KT_ASSERT(hog_ran);
	KT_EXPECT_EQ(placed, here.cpu());
	KT_EXPECT_EQ(s.ran_on, static_cast<int>(here.cpu()));
}
