// The PM timer's start-up check over scripted counter readings (a counter
// that moves, wraps, jumps back or stands still) and the verified read over
// readings caught while an unlatched counter changes.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/clocksource/acpi_pm_rules.h"

namespace {

using acpi_pm_rules::CounterCheck;

// Plays the given readings, then keeps counting up from the last one.
struct ScriptedCounter {
	std::vector<unsigned long long> readings;
	size_t next = 0;
	unsigned long long last = 0;
	unsigned long long operator()()
	{
		if (next < readings.size())
			last = readings[next++];
		else
			last = (last + 1) & acpi_pm_rules::counter_mask;
		return last;
	}
};

TEST(acpi_pm_rules, counter_check_over_scripted_readings)
{
	struct Case {
		const char *name;
		std::vector<unsigned long long> readings;
		CounterCheck check;
		unsigned long long start, value;
	} cases[] = {
		{"counts up", {}, CounterCheck::moves, 0, 0},
		{"wraps past the top", {0xfffff0, 0x000010}, CounterCheck::moves, 0, 0},
		{"same value a while, then moves", {0x100, 0x100, 0x100, 0x101}, CounterCheck::moves, 0, 0},
		{"jumps backwards", {0x800000, 0x700000}, CounterCheck::went_backwards, 0x800000, 0x700000},
		{"smaller, but above the wrap limit", {0x5000, 0xfff}, CounterCheck::went_backwards, 0x5000, 0xfff},
		{"backwards in a later round", {0x10, 0x11, 0x900000, 0x800000}, CounterCheck::went_backwards,
		 0x900000, 0x800000},
	};
	for (const Case &c : cases) {
		ScriptedCounter counter{c.readings};
		std::vector<int> delays;
		auto r = acpi_pm_rules::check_counter(counter, [&](int us) { delays.push_back(us); });
		EXPECT_EQ(r.check, c.check) << c.name;
		if (c.check == CounterCheck::went_backwards) {
			EXPECT_EQ(r.start, c.start) << c.name;
			EXPECT_EQ(r.value, c.value) << c.name;
		} else {
			// Ten rounds, paused 0, 100, ... 900 microseconds.
			ASSERT_EQ(delays.size(), 10u) << c.name;
			for (int j = 0; j < 10; j++)
				EXPECT_EQ(delays[j], 100 * j) << c.name;
		}
	}
}

TEST(acpi_pm_rules, counter_that_stands_still_fails_the_check)
{
	int reads = 0;
	auto r = acpi_pm_rules::check_counter(
		[&] {
			reads++;
			return 0x1234ull;
		},
		[](int) {});
	EXPECT_EQ(r.check, CounterCheck::stood_still);
	EXPECT_EQ(r.start, 0x1234u);
	// The start value and ten thousand more, in the first round only.
	EXPECT_EQ(reads, 10001);
}

TEST(acpi_pm_rules, verified_read_skips_readings_out_of_order)
{
	struct Case {
		const char *name;
		std::vector<unsigned long long> readings;
		unsigned int value;
		size_t reads;
	} cases[] = {
		{"in order", {10, 11, 12}, 11, 3},
		{"all equal", {7, 7, 7}, 7, 3},
		{"wrapping between the second and third", {0xfffffe, 0xffffff, 0x000001}, 0xffffff, 3},
		{"first caught high", {20, 10, 30, 40, 41, 42}, 41, 6},
		{"middle caught low", {20, 30, 25, 50, 51, 52}, 51, 6},
		{"bits above the counter are dropped", {0x1000005, 0x1000006, 0x1000007}, 6, 3},
	};
	for (const Case &c : cases) {
		ScriptedCounter counter{c.readings};
		EXPECT_EQ(acpi_pm_rules::read_verified(counter), c.value) << c.name;
		EXPECT_EQ(counter.next, c.reads) << c.name;
	}
}

TEST(acpi_pm_rules, disagreeing_reads)
{
	EXPECT_FALSE(acpi_pm_rules::reads_disagree(1, 2, 3));
	EXPECT_FALSE(acpi_pm_rules::reads_disagree(3, 3, 3));
	EXPECT_TRUE(acpi_pm_rules::reads_disagree(2, 1, 3));
	EXPECT_TRUE(acpi_pm_rules::reads_disagree(1, 3, 2));
	EXPECT_TRUE(acpi_pm_rules::reads_disagree(3, 2, 1));
	// Rotations of an ascending run are the counter wrapping between two
	// reads: they agree.
	EXPECT_FALSE(acpi_pm_rules::reads_disagree(3, 1, 2));
	EXPECT_FALSE(acpi_pm_rules::reads_disagree(2, 3, 1));
}

} // namespace
