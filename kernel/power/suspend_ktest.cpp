// The system-suspend sequence with a platform of the test's own: the
// callbacks run in their order, the state is entered on the boot processor
// alone with interrupts off, and a refused state or a failing platform
// step comes back as the error. It freezes every task and suspends every
// device of the machine, so it runs only when named (boot.ktest_suspend_sequence).
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/suspend.h>

namespace {

struct Record {
	char steps[16];
	unsigned int len;
	unsigned int cpus_at_enter;
	bool irqs_off_at_enter;
	int prepare_late_error;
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

// Installs the test's platform and gives the previous one back.
class FakePlatform {
public:
	FakePlatform() : saved_(suspend_get_ops()) { suspend_set_ops(&fake_ops); }
	~FakePlatform() { suspend_set_ops(saved_); }
	FakePlatform(const FakePlatform &) = delete;
	FakePlatform &operator=(const FakePlatform &) = delete;

private:
	const struct platform_suspend_ops *saved_;
};

} // namespace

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
