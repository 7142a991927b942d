// The ladder and menu governors on the test driver (exit latencies 2, 20
// and 100 µs), driven step by step on one processor: the test stays on
// processor 0 with the framework paused, so that processor's idle loop
// never touches the governor's record meanwhile.
#include "governors.h"

#include "../cpuidle_ktest.h"

#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/pm_qos.h>
#include <varno/uaccess.h>

using namespace cpuidle_ktest;

namespace {

// The test driver, ladder or menu current, the framework paused and the
// test on processor 0.
struct GovernorBench {
	TestIdleDriver fixture;
	GovernorScope scope;
	KtestStayOnProcessor stay{0};
	PausedScope paused;
	explicit GovernorBench(struct cpuidle_governor *gov) : scope(gov) {}
	// Whether the bench is set; otherwise the case is marked skipped or
	// failed and the caller returns.
	bool ready(struct ktest *t)
	{
		if (!fixture_ready(t, fixture))
			return false;
		if (scope.result() != 0 || !stay.pinned()) {
			ktest_fail_values(t, __FILE__, __LINE__, "governor switched, test on processor 0", scope.result(),
					  stay.pinned());
			return false;
		}
		return true;
	}
	struct cpuidle_driver *drv() { return fixture.drv(); }
	struct cpuidle_device *dev() { return fixture.dev(0); }
};

struct ladder_device *ladder_of(struct cpuidle_device *dev) { return per_cpu_ptr(&ladder_devices, dev->cpu); }

// One idle period of `us` in the state last chosen, then the next choice.
int ladder_after(GovernorBench &b, int us)
{
	b.dev()->last_residency = us;
	return ladder_governor.select(b.drv(), b.dev());
}

} // namespace

KTEST(cpuidle_ladder, enabling_starts_at_state_1_with_thresholds_from_exit_latencies)
{
	GovernorBench b(&ladder_governor);
	if (!b.ready(KT_CURRENT))
		return;
	struct ladder_device *ldev = ladder_of(b.dev());
	ldev->states[3].threshold.promotion_time = 12345; // the last state keeps its own
	ldev->states[0].threshold.demotion_time = 54321;  // and so does polling
	KT_ASSERT_EQ(ladder_governor.enable(b.drv(), b.dev()), 0);
	KT_EXPECT_EQ(ldev->last_state_idx, 1);
	const u32 lat[test_state_count] = {0, 2, 20, 100};
	for (int i = 0; i < test_state_count; i++) {
		KT_EXPECT_EQ(ldev->states[i].threshold.promotion_count, 4u);
		KT_EXPECT_EQ(ldev->states[i].threshold.demotion_count, 1u);
		KT_EXPECT_EQ(ldev->states[i].stats.promotion_count, 0u);
		KT_EXPECT_EQ(ldev->states[i].stats.demotion_count, 0u);
		if (i < test_state_count - 1)
			KT_EXPECT_EQ(ldev->states[i].threshold.promotion_time, lat[i]);
		if (i > 0)
			KT_EXPECT_EQ(ldev->states[i].threshold.demotion_time, lat[i]);
	}
	KT_EXPECT_EQ(ldev->states[3].threshold.promotion_time, 12345u);
	KT_EXPECT_EQ(ldev->states[0].threshold.demotion_time, 54321u);
}

KTEST(cpuidle_ladder, four_long_periods_climb_one_step_and_one_short_one_steps_down)
{
	GovernorBench b(&ladder_governor);
	if (!b.ready(KT_CURRENT))
		return;
	KT_ASSERT_EQ(ladder_governor.enable(b.drv(), b.dev()), 0);
	struct ladder_device *ldev = ladder_of(b.dev());
	// Periods of 12 µs in state 1: 10 µs beyond its exit latency of 2.
	KT_EXPECT_EQ(ladder_after(b, 12), 1);
	KT_EXPECT_EQ(ladder_after(b, 12), 1);
	KT_EXPECT_EQ(ladder_after(b, 12), 1);
	KT_EXPECT_EQ(ldev->states[1].stats.promotion_count, 3u);
	KT_EXPECT_EQ(ladder_after(b, 12), 2);
	KT_EXPECT_EQ(ldev->states[1].stats.promotion_count, 0u);
	KT_EXPECT_EQ(ldev->last_state_idx, 2);
	// In state 2 a period of 25 µs leaves 5 beyond its exit latency of
	// 20, below the demotion time of 20: one step down at once.
	KT_EXPECT_EQ(ladder_after(b, 25), 1);
	// A period not long enough neither counts nor breaks the run (only a
	// demotion step clears it).
	KT_EXPECT_EQ(ladder_after(b, 12), 1);
	KT_EXPECT_EQ(ladder_after(b, 12), 1);
	KT_EXPECT_EQ(ladder_after(b, 3), 1); // 1 µs beyond: not longer than 2
	KT_EXPECT_EQ(ldev->states[1].stats.promotion_count, 2u);
	// A period shorter than the exit latency itself is a negative
	// difference, which counts as longer than every threshold.
	KT_EXPECT_EQ(ladder_after(b, 1), 1);
	KT_EXPECT_EQ(ldev->states[1].stats.promotion_count, 3u);
}

KTEST(cpuidle_ladder, state_1_is_the_floor_without_a_zero_latency_requirement)
{
	GovernorBench b(&ladder_governor);
	if (!b.ready(KT_CURRENT))
		return;
	KT_ASSERT_EQ(ladder_governor.enable(b.drv(), b.dev()), 0);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(ladder_after(b, 2), 1); // 0 µs beyond: short, but no lower step
	{
		LatencyRequirement none(0);
		KT_EXPECT_EQ(ladder_after(b, 2), 0);
		KT_EXPECT_EQ(ladder_of(b.dev())->last_state_idx, 0);
	}
	// The polling state and a failed entry do not move the step; a real
	// state does.
	ladder_governor.reflect(b.dev(), 0);
	KT_EXPECT_EQ(ladder_of(b.dev())->last_state_idx, 0);
	ladder_governor.reflect(b.dev(), -EIO);
	KT_EXPECT_EQ(ladder_of(b.dev())->last_state_idx, 0);
	ladder_governor.reflect(b.dev(), 2);
	KT_EXPECT_EQ(ladder_of(b.dev())->last_state_idx, 2);
}

KTEST(cpuidle_ladder, a_state_disabled_through_its_file_demotes_within_the_latency_limit)
{
	GovernorBench b(&ladder_governor);
	if (!b.ready(KT_CURRENT))
		return;
	KtestSysfsMount sysfs("/kladder_sys");
	KT_ASSERT(sysfs.mounted());
	KtestPrivateFiles files;
	auto write_disable = [](int state, const char *text) {
		char path[96];
		snprintf(path, sizeof(path), "/kladder_sys/devices/system/cpu/cpu0/cpuidle/state%d/disable", state);
		KernelAddrLimitGuard kds;
		return ktest_write_text(path, text);
	};
	KT_ASSERT_EQ(ladder_governor.enable(b.drv(), b.dev()), 0);
	ladder_governor.reflect(b.dev(), 3);
	KT_ASSERT_EQ(write_disable(3, "1"), 1);
	KT_EXPECT_EQ(ladder_after(b, 1000), 2); // the nearest lower state fits
	ladder_governor.reflect(b.dev(), 3);
	{
		// Neither state 2 (20 µs) fits a limit of 10 µs: down to 1.
		LatencyRequirement tight(10);
		KT_EXPECT_EQ(ladder_after(b, 1000), 1);
	}
	KT_ASSERT_EQ(write_disable(3, "0"), 1);
	// A disabled next state is never climbed to.
	KT_ASSERT_EQ(write_disable(2, "1"), 1);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(ladder_after(b, 1000), 1);
	KT_ASSERT_EQ(write_disable(2, "0"), 1);
	// Nor one whose exit latency exceeds the limit.
	LatencyRequirement tight(10);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(ladder_after(b, 1000), 1);
}

namespace {

struct menu_device *menu_of(struct cpuidle_device *dev) { return per_cpu_ptr(&menu_devices, dev->cpu); }

} // namespace

KTEST(cpuidle_menu, enabling_resets_the_record_with_unit_factors)
{
	GovernorBench b(&menu_governor);
	if (!b.ready(KT_CURRENT))
		return;
	struct menu_device *data = menu_of(b.dev());
	data->intervals[3] = 77;
	data->needs_update = 1;
	KT_ASSERT_EQ(menu_governor.enable(b.drv(), b.dev()), 0);
	KT_EXPECT_EQ(data->needs_update, 0);
	KT_EXPECT_EQ(data->intervals[3], 0u);
	KT_EXPECT_EQ(data->interval_ptr, 0);
	for (unsigned int factor : data->correction_factor)
		KT_EXPECT_EQ(factor, 8192u);
	KT_EXPECT(menu_governor.disable == nullptr);
	KT_EXPECT_EQ(menu_governor.rating, 20u);
}

KTEST(cpuidle_menu, a_zero_latency_requirement_selects_polling_without_predicting)
{
	GovernorBench b(&menu_governor);
	if (!b.ready(KT_CURRENT))
		return;
	KT_ASSERT_EQ(menu_governor.enable(b.drv(), b.dev()), 0);
	struct menu_device *data = menu_of(b.dev());
	data->predicted_us = 4242;
	data->next_timer_us = 4343;
	LatencyRequirement none(0);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(menu_governor.select(b.drv(), b.dev()), 0);
	KT_EXPECT_EQ(data->predicted_us, 4242u);
	KT_EXPECT_EQ(data->next_timer_us, 4343u);
	KT_EXPECT_EQ(data->last_state_idx, 0);
}

KTEST(cpuidle_menu, reflection_is_learned_at_the_next_selection)
{
	GovernorBench b(&menu_governor);
	if (!b.ready(KT_CURRENT))
		return;
	KT_ASSERT_EQ(menu_governor.enable(b.drv(), b.dev()), 0);
	struct menu_device *data = menu_of(b.dev());
	// As if the last selection had seen a timer 10,000 µs away (bucket 3).
	data->next_timer_us = 10000;
	data->bucket = 3;
	menu_governor.reflect(b.dev(), 1);
	KT_EXPECT_EQ(data->needs_update, 1);
	KT_EXPECT_EQ(data->last_state_idx, 1);
	b.dev()->last_residency = 500;
	// The learning comes first even when the requirement then asks for
	// polling.
	LatencyRequirement none(0);
	KT_EXPECT_EQ(menu_governor.select(b.drv(), b.dev()), 0);
	KT_EXPECT_EQ(data->needs_update, 0);
	// 500 less state 1's exit latency of 2 µs; factor 8192 − 1024 +
	// 1024 × 498 / 10000 = 7218.
	KT_EXPECT_EQ(data->intervals[0], 498u);
	KT_EXPECT_EQ(data->interval_ptr, 1);
	KT_EXPECT_EQ(data->correction_factor[3], 7218u);
	// A failed entry teaches nothing.
	menu_governor.reflect(b.dev(), -EIO);
	KT_EXPECT_EQ(data->needs_update, 0);
	KT_EXPECT_EQ(menu_governor.select(b.drv(), b.dev()), 0);
	KT_EXPECT_EQ(data->interval_ptr, 1);
}

KTEST(cpuidle_menu, disabled_states_and_the_latency_limit_bound_the_choice)
{
	GovernorBench b(&menu_governor);
	if (!b.ready(KT_CURRENT))
		return;
	struct cpuidle_device *dev = b.dev();
	KT_ASSERT_EQ(menu_governor.enable(b.drv(), dev), 0);
	auto select = [&] {
		IrqSaveGuard irqs;
		return menu_governor.select(b.drv(), dev);
	};
	for (int i = 0; i < 10; i++) {
		const int choice = select();
		KT_EXPECT(choice >= 0 && choice < test_state_count);
	}
	{
		LatencyRequirement tight(10);
		for (int i = 0; i < 10; i++)
			KT_EXPECT(select() <= 1); // states 2 and 3 exit too slowly
	}
	dev->states_usage[2].disable = 1;
	dev->states_usage[3].disable = 1;
	for (int i = 0; i < 10; i++)
		KT_EXPECT(select() <= 1);
	dev->states_usage[1].disable = 1;
	for (int i = 0; i < 10; i++)
		KT_EXPECT_EQ(select(), 0);
	for (int i = 1; i < test_state_count; i++)
		dev->states_usage[i].disable = 0;
}
