// The generic callbacks pass each phase to the bound driver's own, and the
// subsystem data of a device is counted.
#include "pm_device_ktest.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

using pm_callback_t = int (*)(struct device *);

// Which driver callback ran last (its number), and how often.
int last_phase;
int phase_calls;
atomic_t idles;
atomic_t completes;

template <int N>
int phase_cb(struct device *)
{
	last_phase = N;
	phase_calls++;
	return -100 - N;
}

void complete_cb(struct device *) { atomic_inc(&completes); }
int idle_cb(struct device *)
{
	atomic_inc(&idles);
	// Stay active: the test only asks whether the check ran.
	return -EBUSY;
}

constexpr struct dev_pm_ops full_ops = {
	.prepare = phase_cb<1>,
	.complete = complete_cb,
	.suspend = phase_cb<2>,
	.resume = phase_cb<3>,
	.freeze = phase_cb<4>,
	.thaw = phase_cb<5>,
	.poweroff = phase_cb<6>,
	.restore = phase_cb<7>,
	.suspend_late = phase_cb<8>,
	.resume_early = phase_cb<9>,
	.freeze_late = phase_cb<10>,
	.thaw_early = phase_cb<11>,
	.poweroff_late = phase_cb<12>,
	.restore_early = phase_cb<13>,
	.suspend_noirq = phase_cb<14>,
	.resume_noirq = phase_cb<15>,
	.freeze_noirq = phase_cb<16>,
	.thaw_noirq = phase_cb<17>,
	.poweroff_noirq = phase_cb<18>,
	.restore_noirq = phase_cb<19>,
	.runtime_suspend = phase_cb<20>,
	.runtime_resume = phase_cb<21>,
	.runtime_idle = idle_cb,
};

// Only the runtime idle check: every other phase has nothing to run.
constexpr struct dev_pm_ops idle_only_ops = {
	.runtime_idle = idle_cb,
};

struct Generic {
	pm_callback_t generic;
	int phase;
};

constexpr Generic generics[] = {
	{pm_generic_prepare, 1},	{pm_generic_suspend, 2},	 {pm_generic_resume, 3},
	{pm_generic_freeze, 4},		{pm_generic_thaw, 5},		 {pm_generic_poweroff, 6},
	{pm_generic_restore, 7},	{pm_generic_suspend_late, 8},	 {pm_generic_resume_early, 9},
	{pm_generic_freeze_late, 10},	{pm_generic_thaw_early, 11},	 {pm_generic_poweroff_late, 12},
	{pm_generic_restore_early, 13}, {pm_generic_suspend_noirq, 14},	 {pm_generic_resume_noirq, 15},
	{pm_generic_freeze_noirq, 16},	{pm_generic_thaw_noirq, 17},	 {pm_generic_poweroff_noirq, 18},
	{pm_generic_restore_noirq, 19}, {pm_generic_runtime_suspend, 20}, {pm_generic_runtime_resume, 21},
};

struct TestDev {
	struct device dev;
	struct device_driver drv;
	explicit TestDev(const char *name)
	{
		memset(&drv, 0, sizeof(drv));
		drv.name = "pm-generic-test";
		pm_ktest::init_device(&dev, name);
	}
	~TestDev()
	{
		flush_workqueue(pm_wq);
		pm_runtime_remove(&dev);
		put_device(&dev);
	}
};

} // namespace

KTEST(pm_generic, each_phase_runs_the_drivers_callback_of_that_phase)
{
	TestDev t("pm-generic-0");
	for (const Generic &g : generics) {
		// No driver, a driver without a table, a table without the
		// callback: nothing runs and the phase passes.
		t.dev.driver = nullptr;
		phase_calls = 0;
		KT_EXPECT_EQ(g.generic(&t.dev), 0);
		t.dev.driver = &t.drv;
		t.drv.pm = nullptr;
		KT_EXPECT_EQ(g.generic(&t.dev), 0);
		t.drv.pm = &idle_only_ops;
		KT_EXPECT_EQ(g.generic(&t.dev), 0);
		KT_EXPECT_EQ(phase_calls, 0);

		t.drv.pm = &full_ops;
		last_phase = 0;
		KT_EXPECT_EQ(g.generic(&t.dev), -100 - g.phase);
		KT_EXPECT_EQ(last_phase, g.phase);
		KT_EXPECT_EQ(phase_calls, 1);
	}
	t.dev.driver = nullptr;
}

KTEST(pm_generic, complete_asks_for_an_idle_check_with_or_without_a_callback)
{
	TestDev t("pm-generic-1");
	t.dev.driver = &t.drv;
	pm_runtime_set_active(&t.dev);
	pm_runtime_enable(&t.dev);
	atomic_set(&idles, 0);
	atomic_set(&completes, 0);

	t.drv.pm = &full_ops;
	pm_generic_complete(&t.dev);
	KT_EXPECT_EQ(atomic_read(&completes), 1);
	ktest_wait_until([] { return atomic_read(&idles) >= 1; });

	// A table without complete still gets the idle check.
	flush_workqueue(pm_wq);
	t.drv.pm = &idle_only_ops;
	const int before = atomic_read(&idles);
	pm_generic_complete(&t.dev);
	ktest_wait_until([&] { return atomic_read(&idles) > before; });
	KT_EXPECT_EQ(atomic_read(&completes), 1);

	flush_workqueue(pm_wq);
	pm_runtime_disable(&t.dev);
	t.dev.driver = nullptr;
}

KTEST(pm_subsys_data, a_second_get_only_counts_and_the_last_put_detaches)
{
	TestDev t("pm-subsys-0");
	KT_EXPECT(t.dev.power.subsys_data == nullptr);
	// Without a record a put has nothing to drop.
	KT_EXPECT_EQ(dev_pm_put_subsys_data(&t.dev), 1);

	KT_ASSERT_EQ(dev_pm_get_subsys_data(&t.dev), 0);
	struct pm_subsys_data *psd = t.dev.power.subsys_data;
	KT_ASSERT(psd != nullptr);
	KT_EXPECT_EQ(psd->refcount, 1u);
	KT_EXPECT(list_empty(&psd->clock_list));

	KT_ASSERT_EQ(dev_pm_get_subsys_data(&t.dev), 0);
	KT_EXPECT(t.dev.power.subsys_data == psd);
	KT_EXPECT_EQ(psd->refcount, 2u);

	KT_EXPECT_EQ(dev_pm_put_subsys_data(&t.dev), 0);
	KT_EXPECT(t.dev.power.subsys_data == psd);
	KT_EXPECT_EQ(psd->refcount, 1u);
	KT_EXPECT_EQ(dev_pm_put_subsys_data(&t.dev), 1);
	KT_EXPECT(t.dev.power.subsys_data == nullptr);
	KT_EXPECT_EQ(dev_pm_put_subsys_data(&t.dev), 1);
}
