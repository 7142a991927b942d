// The hung-task detector at work with a one-second period: a thread in
// uninterruptible sleep is reported (at every walk once it is hung), a
// killable sleeper never; and the timeout's sysctl refuses what it cannot
// take instead of skipping it.
#include <varno/errno.h>
#include <varno/hung_task.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syslog.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

namespace {

struct ctl_table timeout_entry()
{
	return {"hung_task_timeout_secs", &sysctl_hung_task_timeout_secs, sizeof(unsigned long), 0644, nullptr,
		proc_dohung_task_timeout_secs, nullptr, nullptr, const_cast<unsigned long *>(&hung_task_timeout_max)};
}

int write_timeout(const char *text)
{
	struct ctl_table t = timeout_entry();
	size_t len = strlen(text);
	loff_t pos = 0;
	KernelAddrLimitGuard ds;
	return proc_dohung_task_timeout_secs(&t, 1, const_cast<char *>(text), &len, &pos);
}

// Sleeps in the given state until stopped.
int sleeper(void *data)
{
	long state = reinterpret_cast<long>(data);
	while (!kthread_should_stop()) {
		set_current_state(state);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

// Waits until t is off its processor and off its run queue in
// uninterruptible sleep, within a ceiling far beyond any load. Its state
// alone is set before it calls schedule(), where a busy host can preempt
// it: its switch counts then still move. Off its queue, nothing but a
// wake-up moves them.
bool wait_until_asleep(struct task_struct *t)
{
	return ktest_wait_bounded([t] { return wait_task_inactive(t, TASK_UNINTERRUPTIBLE) != 0; }, 120 * HZ);
}

} // namespace

KTEST(hung_task, timeout_writes_out_of_range_are_refused)
{
	unsigned long saved = sysctl_hung_task_timeout_secs;
	const char *refused[] = {"36893488147419104", "18446744073709551615", "-1", "-120", "abc"};
	for (const char *text : refused) {
		KT_EXPECT_STREQ(write_timeout(text) == -EINVAL ? text : "accepted", text);
		KT_EXPECT_EQ(sysctl_hung_task_timeout_secs, saved);
	}
	KT_EXPECT_EQ(write_timeout("36893488147419103"), 0);
	KT_EXPECT_EQ(sysctl_hung_task_timeout_secs, HUNG_TASK_TIMEOUT_MAX);
	KT_EXPECT_EQ(write_timeout("0"), 0);
	KT_EXPECT_EQ(sysctl_hung_task_timeout_secs, 0UL);
	char text[24];
	snprintf(text, sizeof(text), "%lu", saved);
	KT_EXPECT_EQ(write_timeout(text), 0);
	KT_EXPECT_EQ(sysctl_hung_task_timeout_secs, saved);
}

KTEST(hung_task, uninterruptible_sleeper_is_reported_killable_one_never)
{
	int saved_warnings = sysctl_hung_task_warnings;
	unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	struct task_struct *d = kthread_run(sleeper, reinterpret_cast<void *>(long{TASK_UNINTERRUPTIBLE}), "kt_hung_d");
	KT_ASSERT(!IS_ERR(d));
	struct task_struct *k = kthread_run(sleeper, reinterpret_cast<void *>(long{TASK_KILLABLE}), "kt_hung_k");
	if (IS_ERR(k)) {
		kthread_stop(d);
		KT_ASSERT(!IS_ERR(k));
	}
	sysctl_hung_task_warnings = -1;
	KT_EXPECT_EQ(write_timeout("1"), 0);

	char d_line[96];
	snprintf(d_line, sizeof(d_line), "INFO: task kt_hung_d:%d blocked for more than 1 seconds.", d->pid);
	// Two reports: by the second the killable sleeper has been asleep
	// through at least two walks as well.
	bool reported = false;
	for (unsigned long end = jiffies + 120 * HZ; time_before(jiffies, end);) {
		if (ktest_log_count(d_line) >= 2) {
			reported = true;
			break;
		}
		schedule_timeout_uninterruptible(HZ / 10);
	}
	KT_EXPECT(reported);
	KT_EXPECT_EQ(ktest_log_count("INFO: task kt_hung_k:"), 0);
	// The allowance was unlimited: it stays so.
	KT_EXPECT_EQ(sysctl_hung_task_warnings, -1);

	char text[24];
	snprintf(text, sizeof(text), "%lu", saved_timeout);
	KT_EXPECT_EQ(write_timeout(text), 0);
	sysctl_hung_task_warnings = saved_warnings;
	kthread_stop(d);
	kthread_stop(k);
}

// One report per hung task, driven through the check itself (no real
// period passes): the first look at a sleeper only notes its switch
// count, the second reports it, with its stack once.
KTEST(hung_task, report_shows_the_stack_once)
{
	KT_ASSERT_EQ(sysctl_hung_task_panic, 0);
	struct task_struct *d = kthread_run(sleeper, reinterpret_cast<void *>(long{TASK_UNINTERRUPTIBLE}), "kt_hung_s");
	KT_ASSERT(!IS_ERR(d));
	bool asleep = wait_until_asleep(d);
	int saved_warnings = sysctl_hung_task_warnings;
	sysctl_hung_task_warnings = -1;
	d->last_switch_count = 0;

	char d_line[96];
	snprintf(d_line, sizeof(d_line), "INFO: task kt_hung_s:%d blocked for more than 7 seconds.", d->pid);
	unsigned long long before = ktest_log_seq();
	check_hung_task(d, 7);
	int reports_after_first = ktest_log_records_since(before, d_line);
	check_hung_task(d, 7);
	int reports = ktest_log_records_since(before, d_line);
	int traces = ktest_log_records_since(before, "Call Trace:");

	sysctl_hung_task_warnings = saved_warnings;
	kthread_stop(d);
	KT_ASSERT(asleep);
	KT_EXPECT_EQ(reports_after_first, 0);
	KT_EXPECT_EQ(reports, 1);
	KT_EXPECT_EQ(traces, 1);
}

// A walk looks at no more threads than "hung_task_check_count" allows:
// with 0, a hung thread is not even looked at; with the count put back,
// the same walk reports it.
KTEST(hung_task, walk_with_a_check_count_of_zero_examines_no_thread)
{
	KT_ASSERT_EQ(sysctl_hung_task_panic, 0);
	struct task_struct *d = kthread_run(sleeper, reinterpret_cast<void *>(long{TASK_UNINTERRUPTIBLE}), "kt_hung_c");
	KT_ASSERT(!IS_ERR(d));
	bool asleep = wait_until_asleep(d);
	int saved_warnings = sysctl_hung_task_warnings;
	int saved_count = sysctl_hung_task_check_count;
	sysctl_hung_task_warnings = -1;
	// As if the previous walk had found it asleep already.
	d->last_switch_count = d->nvcsw + d->nivcsw;

	char d_line[96];
	snprintf(d_line, sizeof(d_line), "INFO: task kt_hung_c:%d blocked for more than 5 seconds.", d->pid);
	unsigned long long before = ktest_log_seq();
	sysctl_hung_task_check_count = 0;
	check_hung_uninterruptible_tasks(5);
	int reports_with_zero = ktest_log_records_since(before, d_line);
	sysctl_hung_task_check_count = saved_count;
	check_hung_uninterruptible_tasks(5);
	int reports = ktest_log_records_since(before, d_line);

	sysctl_hung_task_warnings = saved_warnings;
	kthread_stop(d);
	KT_ASSERT(asleep);
	KT_EXPECT_EQ(reports_with_zero, 0);
	KT_EXPECT_EQ(reports, 1);
}
