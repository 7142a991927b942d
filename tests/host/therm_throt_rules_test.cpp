// Thermal monitoring decisions: who owns a CPU's thermal interrupt, which
// monitor is in use, the interrupt-control values, and the rate limit of
// throttling reports and threshold notifications over jiffies.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/mcheck/therm_throt_rules.h"

using namespace therm_throt_rules;

namespace {

TEST(ThermalSetup, FirmwareOwnershipAndInstalledVectors)
{
	struct row {
		const char *name;
		u64 misc_enable;
		u32 lvt;
		ThermalSetup setup;
		bool restore;
	};
	const row rows[] = {
		{"SMI delivery with TM1 on", MISC_ENABLE_TM1, 0x10200, ThermalSetup::firmware_smi, true},
		{"SMI delivery with TM1 off and no vector", 0, 0x10200, ThermalSetup::program, true},
		{"vector installed, fixed delivery", 0, 0x100fa, ThermalSetup::vector_installed, false},
		{"vector installed with TM1 on", MISC_ENABLE_TM1, 0xfa, ThermalSetup::vector_installed, false},
		{"masked, no vector", MISC_ENABLE_TM1, 0x10000, ThermalSetup::program, false},
		{"NMI delivery, no vector", 0, 0x400, ThermalSetup::program, true},
		{"reset LVT", 0, 0, ThermalSetup::program, false},
	};
	for (const row &r : rows) {
		EXPECT_EQ(thermal_setup(r.misc_enable, r.lvt), r.setup) << r.name;
		EXPECT_EQ(restore_firmware_lvt(r.lvt), r.restore) << r.name;
	}
}

TEST(ThermalSetup, Tm2SelectRegisterByModel)
{
	EXPECT_TRUE(tm2_in_use(6, 9, THERM2_CTL_TM_SELECT, 0));
	EXPECT_FALSE(tm2_in_use(6, 9, 0, MISC_ENABLE_TM2));
	EXPECT_TRUE(tm2_in_use(6, 13, THERM2_CTL_TM_SELECT, 0));
	EXPECT_FALSE(tm2_in_use(6, 13, 0, MISC_ENABLE_TM2));
	EXPECT_TRUE(tm2_in_use(6, 15, 0, MISC_ENABLE_TM2));
	EXPECT_FALSE(tm2_in_use(6, 15, THERM2_CTL_TM_SELECT, 0));
	EXPECT_TRUE(tm2_in_use(15, 9, 0, MISC_ENABLE_TM2));
}

TEST(ThermalSetup, InterruptControlAndPowerLimitOption)
{
	const u64 other = 1ull << 4;
	// Without power-limit notification bit 24 is left as it was.
	EXPECT_EQ(interrupt_control(other | THERM_INT_PLN_ENABLE, false, false), other | THERM_INT_PLN_ENABLE | 3);
	EXPECT_EQ(interrupt_control(other, false, true), other | 3);
	// With it, the option decides.
	EXPECT_EQ(interrupt_control(other | THERM_INT_PLN_ENABLE, true, false), other | 3);
	EXPECT_EQ(interrupt_control(other, true, true), other | THERM_INT_PLN_ENABLE | 3);
}

TEST(ThrottleStep, ActiveThroughManyInterruptsReportsOncePerQuietPeriod)
{
	_thermal_state s{};
	unsigned long now = 1000;
	s.next_check = now;
	EXPECT_EQ(throttle_step(s, true, now), ThrottleReport::active);
	EXPECT_EQ(s.count, 1u);
	int reports = 0;
	// Two interrupts a second for 299 seconds: counted, not reported.
	for (int i = 0; i < 2 * 299; i++) {
		now += 125;
		reports += throttle_step(s, true, now) != ThrottleReport::none;
	}
	EXPECT_EQ(reports, 0);
	EXPECT_EQ(s.count, 599u);
	now = 1000 + CHECK_INTERVAL;
	EXPECT_EQ(throttle_step(s, true, now), ThrottleReport::active);
	EXPECT_EQ(s.count, 600u);
	EXPECT_EQ(s.last_count, 600u);
	EXPECT_EQ(s.next_check, now + CHECK_INTERVAL);
}

TEST(ThrottleStep, NormalAtOnceWhenNothingNewWasCounted)
{
	_thermal_state s{};
	const unsigned long now = 5000;
	s.next_check = now;
	EXPECT_EQ(throttle_step(s, true, now), ThrottleReport::active);
	// Inside the quiet period, but nothing counted since the report.
	EXPECT_EQ(throttle_step(s, false, now + 10), ThrottleReport::normal);
	// Still inactive: nothing to say.
	EXPECT_EQ(throttle_step(s, false, now + 20), ThrottleReport::none);
}

TEST(ThrottleStep, NormalWaitsWhenEventsWereCountedSinceTheReport)
{
	_thermal_state s{};
	const unsigned long now = 5000;
	s.next_check = now;
	EXPECT_EQ(throttle_step(s, true, now), ThrottleReport::active);
	EXPECT_EQ(throttle_step(s, true, now + 1), ThrottleReport::none);
	EXPECT_EQ(throttle_step(s, false, now + 2), ThrottleReport::none);
	EXPECT_EQ(throttle_step(s, false, now + CHECK_INTERVAL), ThrottleReport::none);
	EXPECT_EQ(s.count, 2u);
	EXPECT_EQ(s.last_count, 2u);
}

TEST(ThrottleStep, QuietPeriodAcrossJiffiesWrap)
{
	_thermal_state s{};
	const unsigned long now = ~0ul - 10;
	s.next_check = now;
	EXPECT_EQ(throttle_step(s, true, now), ThrottleReport::active);
	EXPECT_EQ(s.next_check, now + CHECK_INTERVAL);
	EXPECT_EQ(throttle_step(s, true, now + 100), ThrottleReport::none);
	EXPECT_EQ(throttle_step(s, true, now + CHECK_INTERVAL), ThrottleReport::active);
}

TEST(ThresholdEvent, OncePerQuietPeriod)
{
	_thermal_state s{};
	const unsigned long now = 100;
	s.next_check = now;
	EXPECT_TRUE(thresh_event_valid(s, now));
	EXPECT_FALSE(thresh_event_valid(s, now + 1));
	EXPECT_FALSE(thresh_event_valid(s, now + CHECK_INTERVAL - 1));
	EXPECT_TRUE(thresh_event_valid(s, now + CHECK_INTERVAL));
}

} // namespace
