// The soft lock-up detector with a one-second threshold (two seconds of
// not scheduling make a lock-up): spinning with preemption off is reported
// once however long it lasts, spinning that touches the watchdog never;
// and the threshold's sysctl limits.
//
// A host may leave the virtual processor unrun for seconds while the guest
// clock moves on, and to the detector that is a lock-up like any other. So
// the lock-up cases watch the guest clock between their own looks at it:
// a run that went wrong after a gap long enough to fake a lock-up is run
// again (a few times, then skipped), and a run without such a gap is
// judged as it stands.
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/nmi.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syslog.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include "watchdog_internal.h"

namespace {

int zero_value = 0, sixty_value = 60;

int write_thresh(const char *text)
{
	struct ctl_table t = {"watchdog_thresh", &watchdog_thresh, sizeof(int), 0644, nullptr, proc_dowatchdog,
			      nullptr, &zero_value, &sixty_value};
	size_t len = strlen(text);
	loff_t pos = 0;
	KernelAddrLimitGuard ds;
	return proc_dowatchdog(&t, 1, const_cast<char *>(text), &len, &pos);
}

// The threshold the lock-up cases run with, in seconds.
constexpr int TEST_THRESH = 1;

// Runs of a lock-up case before it gives up on a host that keeps stalling.
constexpr int ATTEMPTS = 5;

// The longest gap in the guest clock between two looks of the test, and
// whether it is long enough to fake a lock-up. While the test looks at
// least every stall_gap(), the watchdog thread (which outranks it) is never
// kept from stamping for that long and a sample never comes that late, so
// a sample reads a stamp at most one period and two such gaps old (1.6 s):
// short of the lock-up (more than twice the threshold, 2.1 s). A longer
// gap is the host, or something else, keeping this processor from running.
u64 stall_gap()
{
	return watchdog_sample_period(TEST_THRESH) * 3 / 2;
}

class StallWatch {
public:
	void look()
	{
		u64 now = local_clock();
		if (now - last_ > longest_)
			longest_ = now - last_;
		last_ = now;
	}
	bool stalled() const { return longest_ > stall_gap(); }
	u64 longest_gap() const { return longest_; }

private:
	u64 last_ = local_clock();
	u64 longest_ = 0;
};

unsigned long samples()
{
	return __atomic_load_n(this_cpu_ptr(&hrtimer_interrupts), __ATOMIC_RELAXED);
}

bool warned()
{
	return __atomic_load_n(this_cpu_ptr(&soft_watchdog_warn), __ATOMIC_RELAXED);
}

// Sleeps until the timer has sampled n more times (so that the watchdog
// thread has stamped the time since), within a ceiling far beyond any load.
bool let_samples_pass(unsigned long n, StallWatch *watch = nullptr)
{
	unsigned long start = samples();
	for (unsigned long end = jiffies + 60 * HZ; time_before(jiffies, end);) {
		if (watch)
			watch->look();
		if (samples() - start >= n)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// Lets samples pass while a report is still pending on this processor
// (one an earlier case or a host stall left): the watchdog thread's next
// stamp ends it. True once none is pending, or after the ceiling passes.
bool let_calm_come(StallWatch *watch)
{
	for (int i = 0; i < 20 && warned(); i++)
		if (!let_samples_pass(1, watch))
			return false;
	return true;
}

// Spins with preemption off until done() holds or the ceiling passes;
// touch: touches the watchdog at every turn.
template <typename Done> bool spin_unpreempted(Done done, bool touch, StallWatch &watch)
{
	bool reached = false;
	preempt_disable();
	for (unsigned long end = jiffies + 60 * HZ; time_before(READ_ONCE(jiffies), end);) {
		watch.look();
		if (touch)
			touch_softlockup_watchdog();
		if (done()) {
			reached = true;
			break;
		}
		cpu_relax();
	}
	preempt_enable();
	return reached;
}

// This processor's reports in the log: the other processor's virtual
// processor may be stalled by the host on its own.
int reports_here()
{
	char report[48];
	snprintf(report, sizeof(report), "BUG: soft lockup - CPU#%d stuck", raw_smp_processor_id());
	return ktest_log_count(report);
}

// What one run of a lock-up case saw; the case judges the last run.
struct LockupRun {
	bool ready = false;	    // samples came before the spin
	bool calm_start = false;    // no lock-up pending when the spin began
	bool spun = false;	    // the spin reached its end
	int reports = 0;	    // reports of this processor during the spin
	bool warned = false;	    // the warn state where the case reads it
	bool ended = true;	    // samples came after the spin
	bool host_stalled = false;  // two looks were more than stall_gap() apart
	u64 longest_gap = 0;	    // ns between the two looks furthest apart
};

LockupRun stuck_without_preemption()
{
	LockupRun run;
	StallWatch watch;
	run.ready = let_samples_pass(2, &watch) && let_calm_come(&watch);
	run.calm_start = !warned();
	int before = reports_here();

	// Stuck until the detector has noticed, then three samples more: the
	// lock-up is still reported only once.
	unsigned long at_report = 0;
	run.spun = spin_unpreempted(
		[&] {
			if (!at_report && warned())
				at_report = samples();
			return at_report && samples() - at_report >= 3;
		},
		false, watch);
	run.reports = reports_here() - before;

	// Scheduling again ends the lock-up.
	run.ended = let_samples_pass(3, &watch);
	run.warned = warned();
	run.host_stalled = watch.stalled();
	run.longest_gap = watch.longest_gap();
	return run;
}

LockupRun spinning_and_touching()
{
	LockupRun run;
	StallWatch watch;
	run.ready = let_samples_pass(2, &watch) && let_calm_come(&watch);
	// A touch does not end a pending report: the spin starts without one.
	run.calm_start = !warned();
	int before = reports_here();

	// Twelve samples: more than twice the two-second lock-up threshold.
	unsigned long start = samples();
	run.spun = spin_unpreempted(
		[&] {
			run.warned |= warned();
			return samples() - start >= 12;
		},
		true, watch);
	run.reports = reports_here() - before;
	run.host_stalled = watch.stalled();
	run.longest_gap = watch.longest_gap();
	return run;
}

// Runs the case until a run went as it should, or went wrong from a calm
// start with no host stall.
template <typename Run, typename AsExpected> bool judge(Run one_run, AsExpected as_expected, LockupRun &run)
{
	for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
		run = one_run();
		if (as_expected(run) || (!run.host_stalled && run.calm_start))
			return true;
		pr_info("watchdog test: run %d went wrong after a %llu ms gap in the guest clock; again\n",
			attempt + 1, static_cast<unsigned long long>(run.longest_gap / 1000000));
	}
	return false;
}

// A lock-up case pinned to this processor with a threshold of one second,
// run until judged, and the default threshold put back. A run as expected
// spun, was reported `reports` times, never warned and, where `ends` says
// so, ended.
template <typename Run> void expect_lockup_case(struct ktest *__kt, Run one_run, int reports, bool ends)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	KT_ASSERT_EQ(write_thresh("1"), 0);
	LockupRun run;
	const bool judged = judge(one_run,
				  [reports, ends](const LockupRun &r) {
					  return r.ready && r.calm_start && r.spun && r.reports == reports &&
						 (r.ended || !ends) && !r.warned;
				  },
				  run);
	KT_EXPECT_EQ(write_thresh("10"), 0);
	if (!judged)
		KT_SKIP("the host stopped this processor long enough to fake a lock-up in every run");
	KT_ASSERT(run.ready);
	KT_ASSERT(run.calm_start);
	KT_EXPECT(run.spun);
	KT_EXPECT_EQ(run.reports, reports);
	if (ends)
		KT_EXPECT(run.ended);
	KT_EXPECT(!run.warned);
}

} // namespace

KTEST(watchdog, spinning_without_preemption_is_reported_once)
{
	expect_lockup_case(KT_CURRENT, stuck_without_preemption, 1, true);
}

KTEST(watchdog, spinning_that_touches_the_watchdog_is_not_reported)
{
	expect_lockup_case(KT_CURRENT, spinning_and_touching, 0, false);
}

KTEST(watchdog, threshold_limits)
{
	const char *refused[] = {"61", "-1", "1000000", "x"};
	for (const char *text : refused) {
		KT_EXPECT_STREQ(write_thresh(text) == -EINVAL ? text : "accepted", text);
		KT_EXPECT_EQ(watchdog_thresh, 10);
	}
	// 0 stops the detector, a threshold starts it again.
	KT_EXPECT_EQ(write_thresh("0"), 0);
	KT_EXPECT_EQ(write_thresh("5"), 0);
	KT_EXPECT(let_samples_pass(1));
	KT_EXPECT_EQ(write_thresh("10"), 0);
	KT_EXPECT_EQ(watchdog_thresh, 10);
}
