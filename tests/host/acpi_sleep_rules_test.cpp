// The sleep arithmetic: S-states of suspend states, NVS pieces, the reset
// register's target and the /proc/acpi/wakeup word.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "../../drivers/acpi/sleep_rules.h"

namespace {

using namespace acpi_sleep_rules;

TEST(acpi_sleep_rules, suspend_states_map_to_s_states)
{
	EXPECT_EQ(suspend_state_to_s(SUSPEND_ON), 0u);
	EXPECT_EQ(suspend_state_to_s(SUSPEND_FREEZE), 0u);
	EXPECT_EQ(suspend_state_to_s(SUSPEND_STANDBY), 1u);
	EXPECT_EQ(suspend_state_to_s(SUSPEND_MEM), 3u);
	EXPECT_EQ(suspend_state_to_s(SUSPEND_MAX), 5u);
	EXPECT_TRUE(suspend_state_considered(SUSPEND_MEM));
	EXPECT_TRUE(suspend_state_considered(SUSPEND_STANDBY));
	EXPECT_FALSE(suspend_state_considered(SUSPEND_FREEZE));
	EXPECT_FALSE(suspend_state_considered(SUSPEND_MAX));
}

TEST(acpi_sleep_rules, nvs_ranges_are_cut_at_page_boundaries)
{
	struct Case {
		const char *name;
		u64 start, size;
		std::vector<std::pair<u64, u64>> pieces;
	} cases[] = {
		{"6 KiB from 2 KiB before a boundary", 0x1800, 0x1800, {{0x1800, 0x800}, {0x2000, 0x1000}}},
		{"one whole page", 0x3000, 0x1000, {{0x3000, 0x1000}}},
		{"inside one page", 0x3010, 0x20, {{0x3010, 0x20}}},
		{"three pages, unaligned both ends",
		 0x0ff0,
		 0x2020,
		 {{0x0ff0, 0x10}, {0x1000, 0x1000}, {0x2000, 0x1000}, {0x3000, 0x10}}},
		{"empty", 0x1000, 0, {}},
	};
	for (const auto &c : cases) {
		std::vector<std::pair<u64, u64>> got;
		EXPECT_TRUE(for_each_nvs_piece(c.start, c.size, [&](u64 s, u64 n) {
			got.emplace_back(s, n);
			return true;
		})) << c.name;
		EXPECT_EQ(got, c.pieces) << c.name;
	}
	int calls = 0;
	EXPECT_FALSE(for_each_nvs_piece(0x1800, 0x1800, [&](u64, u64) { return ++calls < 1; }));
	EXPECT_EQ(calls, 1);
}

TEST(acpi_sleep_rules, reset_register_needs_revision_two_and_the_flag)
{
	EXPECT_FALSE(reset_register_usable(1, FADT_RESET_REGISTER_SUPPORTED));
	EXPECT_FALSE(reset_register_usable(3, 0));
	EXPECT_TRUE(reset_register_usable(2, FADT_RESET_REGISTER_SUPPORTED));
	EXPECT_TRUE(reset_register_usable(5, FADT_RESET_REGISTER_SUPPORTED | 1));
}

TEST(acpi_sleep_rules, pci_reset_register_points_at_device_function_offset)
{
	const auto t = pci_reset_target_of(0x0000001f000000acull);
	EXPECT_EQ(t.device, 31);
	EXPECT_EQ(t.function, 0);
	EXPECT_EQ(t.offset, 0xac);
	EXPECT_EQ(devfn_of(t.device, t.function), 0xf8u);
	// Only the low three bits of the function field count.
	const auto u = pci_reset_target_of(0x00000003000f0cf9ull);
	EXPECT_EQ(u.device, 3);
	EXPECT_EQ(u.function, 7);
	EXPECT_EQ(u.offset, 0xcf9);
}

TEST(acpi_sleep_rules, wakeup_write_uses_four_bytes_and_the_first_word)
{
	struct Case {
		const char *in;
		size_t used;
		const char *word;
	} cases[] = {
		{"PWRB", 4, "PWRB"},   {"PWRB\n", 4, "PWRB"}, {"PS2K extra", 4, "PS2K"},
		{" UAR", 4, "UAR"},    {"S3\n", 3, "S3"},     {"", 0, ""},
	};
	for (const auto &c : cases) {
		char word[5] = {'x', 'x', 'x', 'x', 'x'};
		EXPECT_EQ(wakeup_write_word(c.in, strlen(c.in), word), c.used) << c.in;
		EXPECT_STREQ(word, c.word) << c.in;
	}
	EXPECT_TRUE(wakeup_word_matches("PWRB", "PWRB"));
	EXPECT_TRUE(wakeup_word_matches("PWR", "PWR"));
	EXPECT_FALSE(wakeup_word_matches("PWR", "PWRB"));
	EXPECT_FALSE(wakeup_word_matches("SLPB", "PWRB"));
	EXPECT_FALSE(wakeup_word_matches("", "PWRB"));
}

} // namespace
