// The ACPI sysfs files' names and commands.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../drivers/acpi/sysfs_rules.h"

namespace {

using namespace acpi_sysfs_rules;

TEST(acpi_sysfs_rules, counters_of_32_gpes_are_named_in_order)
{
	std::vector<std::string> names;
	for (u32 i = 0; i < 32 + NUM_COUNTS_EXTRA; i++) {
		char name[16];
		counter_name(i, 32, name);
		names.push_back(name);
	}
	EXPECT_EQ(names.size(), 41u);
	EXPECT_EQ(names[0], "gpe00");
	EXPECT_EQ(names[10], "gpe0A");
	EXPECT_EQ(names[31], "gpe1F");
	EXPECT_EQ(names[32], "ff_pmtimer");
	EXPECT_EQ(names[33], "ff_gbl_lock");
	EXPECT_EQ(names[34], "ff_pwr_btn");
	EXPECT_EQ(names[35], "ff_slp_btn");
	EXPECT_EQ(names[36], "ff_rt_clk");
	EXPECT_EQ(names[37], "gpe_all");
	EXPECT_EQ(names[38], "sci");
	EXPECT_EQ(names[39], "sci_not");
	EXPECT_EQ(names[40], "error");
	EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 41u);
	char big[16];
	counter_name(0x1ab, 0x200, big);
	EXPECT_STREQ(big, "gpe1AB");
}

TEST(acpi_sysfs_rules, status_words)
{
	EXPECT_STREQ(event_status_word(0), "   invalid");
	EXPECT_STREQ(event_status_word(ACPI_EVENT_FLAG_ENABLED), "   invalid");
	EXPECT_STREQ(event_status_word(ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_ENABLED), "   enabled");
	EXPECT_STREQ(event_status_word(ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_WAKE_ENABLED),
		     "   wake_enabled");
	EXPECT_STREQ(event_status_word(ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_SET), "   disabled");
}

TEST(acpi_sysfs_rules, commands_need_their_newline)
{
	struct Case {
		const char *text;
		CounterCommand command;
	} cases[] = {
		{"enable\n", CounterCommand::enable}, {"disable\n", CounterCommand::disable},
		{"clear\n", CounterCommand::clear},   {"enable", CounterCommand::none},
		{"7\n", CounterCommand::none},	      {"enable\n\n", CounterCommand::none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(counter_command(c.text, strlen(c.text)), c.command) << c.text;
	const u32 on = ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_ENABLED;
	const u32 off = ACPI_EVENT_FLAG_HAS_HANDLER;
	EXPECT_EQ(counter_command_effect(CounterCommand::disable, on), CounterCommand::disable);
	EXPECT_EQ(counter_command_effect(CounterCommand::disable, off), CounterCommand::none);
	EXPECT_EQ(counter_command_effect(CounterCommand::enable, off), CounterCommand::enable);
	EXPECT_EQ(counter_command_effect(CounterCommand::enable, on), CounterCommand::none);
	EXPECT_EQ(counter_command_effect(CounterCommand::clear, off), CounterCommand::none);
	EXPECT_EQ(counter_command_effect(CounterCommand::clear, off | ACPI_EVENT_FLAG_SET), CounterCommand::clear);
}

TEST(acpi_sysfs_rules, table_file_names)
{
	struct Case {
		const char *sig;
		int instance;
		bool second;
		const char *name;
	} cases[] = {
		{"DSDT", 1, false, "DSDT"}, {"SSDT", 1, true, "SSDT1"}, {"SSDT", 2, true, "SSDT2"},
		{"FACP", 1, false, "FACP"}, {"SSDT", 3, false, "SSDT3"}, {"\0\0\0\0", 1, false, "NULL"},
		{"SSDT", 12, true, "SSDT12"},
	};
	for (const auto &c : cases) {
		char name[16];
		table_file_name(c.sig, c.instance, c.second, name);
		EXPECT_STREQ(name, c.name) << c.name;
	}
}

} // namespace
