// The system-suspend sequence with a platform of the test's own: the
// callbacks run in their order, the state is entered on the boot processor
// alone with interrupts off, each test level stops the sequence at its
// point, suspend to idle waits for a wake-up event, and a refused state or
// a failing step comes back as the error and is counted. These freeze
// every task and suspend every device of the machine, so they run only
// when named (power_states.py). The suite suspend_mem enters the
// machine's real S3 through /sys/power/state and checks what came back.
// The suite sys_power reads and writes the /sys/power files without
// sleeping.
#include <asm/acpi_sleep.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/timer.h>

namespace {

struct Record {
	char steps[32];
	unsigned int len;
	unsigned int cpus_at_enter;
	bool irqs_off_at_enter;
	int prepare_late_error;
	int again; // suspend_again answers true this many times
};
constinit Record rec;

void step(char c)
{
	if (rec.len + 1 < sizeof(rec.steps))
		rec.steps[rec.len++] = c;
}

int fake_valid(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}
int fake_begin(suspend_state_t)
{
	step('b');
	return 0;
}
int fake_prepare_late()
{
	step('p');
	return rec.prepare_late_error;
}
int fake_enter(suspend_state_t)
{
	step('e');
	rec.cpus_at_enter = num_online_cpus();
	rec.irqs_off_at_enter = irqs_disabled();
	return 0;
}
void fake_wake()
{
	step('w');
}
void fake_end()
{
	step('n');
}
void fake_recover()
{
	step('r');
}
bool fake_suspend_again()
{
	step('a');
	if (rec.again <= 0)
		return false;
	rec.again--;
	return true;
}

constinit const struct platform_suspend_ops fake_ops = {
	.valid = fake_valid,
	.begin = fake_begin,
	.prepare = nullptr,
	.prepare_late = fake_prepare_late,
	.enter = fake_enter,
	.wake = fake_wake,
	.finish = nullptr,
	.suspend_again = nullptr,
	.end = fake_end,
	.recover = nullptr,
};

// The same with recover and suspend_again.
constinit const struct platform_suspend_ops full_ops = {
	.valid = fake_valid,
	.begin = fake_begin,
	.prepare = nullptr,
	.prepare_late = fake_prepare_late,
	.enter = fake_enter,
	.wake = fake_wake,
	.finish = nullptr,
	.suspend_again = fake_suspend_again,
	.end = fake_end,
	.recover = fake_recover,
};

// Valid but with no way in.
constinit const struct platform_suspend_ops no_enter_ops = {
	.valid = suspend_valid_only_mem,
};

// Installs the test's platform and gives the previous one back.
class FakePlatform {
public:
	explicit FakePlatform(const struct platform_suspend_ops *ops = &fake_ops) : saved_(suspend_get_ops())
	{
		suspend_set_ops(ops);
	}
	~FakePlatform() { suspend_set_ops(saved_); }
	FakePlatform(const FakePlatform &) = delete;
	FakePlatform &operator=(const FakePlatform &) = delete;

private:
	const struct platform_suspend_ops *saved_;
};

// A test level for a scope.
class TestLevel {
public:
	explicit TestLevel(int level) : saved_(pm_test_level) { pm_test_level = level; }
	~TestLevel() { pm_test_level = saved_; }
	TestLevel(const TestLevel &) = delete;
	TestLevel &operator=(const TestLevel &) = delete;

private:
	int saved_;
};

// A wake-up event a little after the machine went to idle.
struct timer_list wake_timer;
void wake_timer_fn(unsigned long)
{
	freeze_wake();
}

int veto_notifier(struct notifier_block *, unsigned long event, void *)
{
	return event == PM_SUSPEND_PREPARE ? notifier_from_errno(-EDOM) : NOTIFY_OK;
}

} // namespace

// Each level stops the sequence at its point and resumes as if woken:
// the platform's steps up to there ran, and none after.
KTEST_MANUAL(suspend, each_test_level_stops_at_its_point)
{
	const struct {
		int level;
		const char *steps;
	} cases[] = {
		{TEST_FREEZER, ""},	  // tasks frozen and thawed only
		{TEST_DEVICES, "brn"},	  // devices suspended, then recover
		{TEST_PLATFORM, "bpwan"}, // late phases and prepare_late
		{TEST_CPUS, "bpwan"},	  // processors down and back
		{TEST_CORE, "bpwan"},	  // everything but the entry
		{TEST_NONE, "bpewan"},
	};
	FakePlatform platform(&full_ops);
	for (const auto &c : cases) {
		rec = {};
		TestLevel level(c.level);
		const int success = suspend_stats.success;
		KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), 0);
		KT_EXPECT_EQ(strcmp(rec.steps, c.steps), 0);
		KT_EXPECT_EQ(suspend_stats.success, success + 1);
	}
	// Suspend to idle has no level that stops inside the processors.
	TestLevel core(TEST_CORE);
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), -EAGAIN);
}

// suspend_again enters once more at once, as often as it says so.
KTEST_MANUAL(suspend, suspend_again_enters_again)
{
	FakePlatform platform(&full_ops);
	rec = {};
	rec.again = 1;
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), 0);
	KT_EXPECT_EQ(strcmp(rec.steps, "bpewapewan"), 0);
}

// Suspend to idle stays until a wake-up event comes, then resumes.
KTEST_MANUAL(suspend, suspend_to_idle_waits_for_a_wake_up_event)
{
	setup_timer(&wake_timer, wake_timer_fn, 0);
	const unsigned long before = jiffies;
	mod_timer(&wake_timer, jiffies + msecs_to_jiffies(200));
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), 0);
	del_timer_sync(&wake_timer);
	KT_EXPECT(time_after_eq(jiffies, before + msecs_to_jiffies(200)));
}

// A refusal before anything is frozen, a platform without an entry and a
// transition already under way come back as their errors, counted.
KTEST_MANUAL(suspend, refusals_are_counted_with_their_error)
{
	struct notifier_block veto = {};
	veto.notifier_call = veto_notifier;
	KT_ASSERT_EQ(register_pm_notifier(&veto), 0);
	const int fail = suspend_stats.fail;
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), -EDOM);
	unregister_pm_notifier(&veto);
	KT_EXPECT_EQ(suspend_stats.fail, fail + 1);
	KT_EXPECT_EQ(suspend_stats.errno[(suspend_stats.last_failed_errno + 1) % 2], -EDOM);

	FakePlatform platform(&no_enter_ops);
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EPERM);
	KT_EXPECT_EQ(suspend_stats.fail, fail + 2);
}

KTEST(sys_power, a_transition_under_way_makes_another_busy)
{
	SystemSleepGuard busy;
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), -EBUSY);
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_ON), -EINVAL);
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_MAX), -EINVAL);
}

// The files of /sys/power: their formats, and the errors of bad words.
KTEST(sys_power, files_show_and_take_their_values)
{
	KtestSysfsMount sys("/ktest_power_sys");
	KT_ASSERT(sys.mounted());
	char buf[128];
	KT_ASSERT(ktest_sysfs_read("/ktest_power_sys/power/state", buf, sizeof(buf)) > 0);
	KT_EXPECT(strncmp(buf, "freeze", 6) == 0);
	KT_EXPECT_EQ(buf[strlen(buf) - 1], '\n');
	KT_EXPECT_EQ(strstr(buf, "mem") != nullptr, valid_state(PM_SUSPEND_MEM));
	// No label matches part or more of one; nothing is entered.
	const char *const refused[] = {"me", "memory", "mem mem", "freeze2", "standby"};
	for (const char *word : refused) {
		if (!strcmp(word, "standby") && valid_state(PM_SUSPEND_STANDBY))
			continue;
		KT_EXPECT_EQ(ktest_sysfs_write("/ktest_power_sys/power/state", word), -EINVAL);
	}

	KT_ASSERT(ktest_sysfs_read("/ktest_power_sys/power/pm_test", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "[none] core processors platform devices freezer\n");
	KT_EXPECT_EQ(ktest_sysfs_write("/ktest_power_sys/power/pm_test", "device"), -EINVAL);
	KT_EXPECT_EQ(ktest_sysfs_write("/ktest_power_sys/power/pm_test", "devices\n"), 8);
	KT_ASSERT(ktest_sysfs_read("/ktest_power_sys/power/pm_test", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "none core processors platform [devices] freezer\n");
	KT_EXPECT_EQ(pm_test_level, TEST_DEVICES);
	KT_EXPECT_EQ(ktest_sysfs_write("/ktest_power_sys/power/pm_test", "none"), 4);

	const struct {
		const char *file;
		const char *good;
		const char *shown;
		const char *bad;
	} files[] = {
		{"pm_async", "0", "0\n", "2"},
		{"pm_async", "1\n", "1\n", "x"},
		{"pm_print_times", "1", "1\n", "-1"},
		{"pm_print_times", "0", "0\n", "on"},
		{"pm_freeze_timeout", "4294967295", "4294967295\n", "ten"},
		{"pm_freeze_timeout", "20000", "20000\n", "20 s"},
	};
	for (const auto &f : files) {
		char path[64];
		strcpy(path, "/ktest_power_sys/power/");
		strcat(path, f.file);
		KT_EXPECT_EQ(ktest_sysfs_write(path, f.good), static_cast<long>(strlen(f.good)));
		KT_ASSERT(ktest_sysfs_read(path, buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, f.shown);
		KT_EXPECT_EQ(ktest_sysfs_write(path, f.bad), -EINVAL);
	}

	// The count of wake-up events, and a write of another number refused.
	KT_ASSERT(ktest_sysfs_read("/ktest_power_sys/power/wakeup_count", buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(buf[strlen(buf) - 1], '\n');
	KT_EXPECT_EQ(ktest_sysfs_write("/ktest_power_sys/power/wakeup_count", "nothing"), -EINVAL);
}

namespace {

// Runs after the machine came back.
int after_resume_fn(void *data)
{
	complete(static_cast<struct completion *>(data));
	return 0;
}

} // namespace

// The machine's own suspend to RAM through the state file: the runner
// wakes QEMU through its monitor once it reports the suspended state.
KTEST_MANUAL(suspend_mem, the_machine_sleeps_in_s3_and_comes_back)
{
	if (!valid_state(PM_SUSPEND_MEM))
		KT_SKIP("the platform offers no suspend to RAM");
	// Placed and reserved so that the wake-up reset leaves the kernel be.
	KT_ASSERT(acpi_wakeup_keeps_kernel());
	KtestSysfsMount sys("/ktest_s3_sys");
	KT_ASSERT(sys.mounted());
	const int success = suspend_stats.success;
	const unsigned long before = jiffies;
	pr_info("ktest: entering suspend to RAM\n");
	KT_ASSERT_EQ(ktest_sysfs_write("/ktest_s3_sys/power/state", "mem\n"), 4);
	pr_info("ktest: back from suspend to RAM\n");
	KT_EXPECT_EQ(suspend_stats.success, success + 1);
	// The timers run: a sleep ends, and time went on.
	msleep(20);
	KT_EXPECT(time_after(jiffies, before));
	// A new task runs.
	struct completion ran;
	init_completion(&ran);
	struct task_struct *t = kthread_run(after_resume_fn, &ran, "ktest-s3");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&ran);
}

KTEST_MANUAL(suspend, the_platform_enters_on_the_boot_processor_alone_with_interrupts_off)
{
	const unsigned int cpus = num_online_cpus();
	FakePlatform platform;
	rec = {};
	KT_EXPECT(valid_state(PM_SUSPEND_MEM));
	KT_EXPECT(!valid_state(PM_SUSPEND_STANDBY));
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_STANDBY), -EINVAL);
	KT_EXPECT_EQ(rec.len, 0u);

	KT_ASSERT_EQ(pm_suspend(PM_SUSPEND_MEM), 0);
	KT_EXPECT_EQ(strcmp(rec.steps, "bpewn"), 0);
	KT_EXPECT_EQ(rec.cpus_at_enter, 1u);
	KT_EXPECT(rec.irqs_off_at_enter);
	// Every processor is back, interrupts too.
	KT_EXPECT_EQ(num_online_cpus(), cpus);
	KT_EXPECT(!irqs_disabled());

	// A failing late platform step is the result; nothing is entered.
	rec = {};
	rec.prepare_late_error = -EFAULT;
	KT_EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EFAULT);
	KT_EXPECT_EQ(strcmp(rec.steps, "bpwn"), 0);
	KT_EXPECT_EQ(num_online_cpus(), cpus);
}
