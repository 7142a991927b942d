// The soft lock-up detector with a one-second threshold (two seconds of
// not scheduling make a lock-up): spinning with preemption off is reported
// once however long it lasts, spinning that touches the watchdog never;
// and the threshold's sysctl limits.
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/nmi.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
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
bool let_samples_pass(unsigned long n)
{
	unsigned long start = samples();
	for (unsigned long end = jiffies + 60 * HZ; time_before(jiffies, end);) {
		if (samples() - start >= n)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// Spins with preemption off until done() holds or the ceiling passes;
// touch: touches the watchdog at every turn.
template <typename Done> bool spin_unpreempted(Done done, bool touch)
{
	bool reached = false;
	preempt_disable();
	for (unsigned long end = jiffies + 60 * HZ; time_before(READ_ONCE(jiffies), end);) {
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

constexpr const char *REPORT = "BUG: soft lockup - CPU#";

} // namespace

KTEST(watchdog, spinning_without_preemption_is_reported_once)
{
	KT_ASSERT_EQ(write_thresh("1"), 0);
	KT_ASSERT(let_samples_pass(2));
	KT_ASSERT(!warned());
	int before = ktest_log_count(REPORT);

	// Stuck until the detector has noticed, then three samples more: the
	// lock-up is still reported only once.
	unsigned long at_report = 0;
	bool reported = spin_unpreempted(
		[&] {
			if (!at_report && warned())
				at_report = samples();
			return at_report && samples() - at_report >= 3;
		},
		false);
	KT_EXPECT(reported);
	KT_EXPECT_EQ(ktest_log_count(REPORT), before + 1);

	// Scheduling again ends the lock-up.
	KT_EXPECT(let_samples_pass(3));
	KT_EXPECT(!warned());
	KT_EXPECT_EQ(write_thresh("10"), 0);
}

KTEST(watchdog, spinning_that_touches_the_watchdog_is_not_reported)
{
	KT_ASSERT_EQ(write_thresh("1"), 0);
	KT_ASSERT(let_samples_pass(2));
	int before = ktest_log_count(REPORT);

	// Twelve samples: more than twice the two-second lock-up threshold.
	unsigned long start = samples();
	bool ever_warned = false;
	bool done = spin_unpreempted(
		[&] {
			ever_warned |= warned();
			return samples() - start >= 12;
		},
		true);
	KT_EXPECT(done);
	KT_EXPECT(!ever_warned);
	KT_EXPECT_EQ(ktest_log_count(REPORT), before);
	KT_EXPECT_EQ(write_thresh("10"), 0);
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
