// SysRq rules: the slot of each key character, the enable-mask decision
// for a keyboard or console line, the help line's one entry per action,
// and the bound on a reset-sequence keycode.
#include <gtest/gtest.h>

#include <varno/sysrq_rules.h>

namespace {

struct SlotCase {
	int key;
	int slot;
};

struct AllowCase {
	const char *what;
	int enabled;
	bool always;
	int enable_mask;
	bool allowed;
};

} // namespace

TEST(SysrqRules, OnlyDigitsAndLowerCaseLettersHaveSlots)
{
	const SlotCase cases[] = {
		{'0', 0}, {'9', 9}, {'a', 10}, {'b', 11}, {'s', 28}, {'z', 35},
		{'Q', -1}, {'A', -1}, {'/', -1}, {':', -1}, {'`', -1}, {'{', -1},
		{0, -1}, {'\n', -1}, {0x81, -1}, {-1, -1}, {256 + 'a', -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sysrq_key_slot(c.key), c.slot) << "key " << c.key;
	EXPECT_EQ(sysrq_key_slot('z'), SYSRQ_KEY_TABLE_SIZE - 1);
}

TEST(SysrqRules, EnableMaskDecidesWhatAKeyboardMayRun)
{
	namespace en = sysrq_enable;
	const AllowCase cases[] = {
		{"default allows sync", en::initial, false, en::sync, true},
		{"default allows reboot", en::initial, false, en::reboot, true},
		{"default allows log level", en::initial, false, en::loglevel, true},
		{"default forbids dumps", en::initial, false, en::debug_dump, false},
		{"default forbids signals", en::initial, false, en::signal, false},
		{"0 forbids everything", 0, false, en::sync, false},
		{"1 allows everything", 1, false, en::signal, true},
		{"1 allows a class-0 action", 1, false, 0, true},
		{"a class-0 action is not in any mask", 0x1fe, false, 0, false},
		{"a mask allows only its bits", en::debug_dump, false, en::sync, false},
		{"a mask allows its bits", en::debug_dump | en::signal, false, en::signal, true},
		{"always enabled overrides 0", 0, true, en::signal, true},
		{"always enabled allows a class-0 action", en::initial, true, 0, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sysrq_action_allowed(c.enabled, c.always, c.enable_mask), c.allowed) << c.what;
}

TEST(SysrqRules, SysrqIsOnWhileTheMaskIsNonzeroOrForced)
{
	EXPECT_FALSE(sysrq_is_on(0, false));
	EXPECT_TRUE(sysrq_is_on(0, true));
	EXPECT_TRUE(sysrq_is_on(1, false));
	EXPECT_TRUE(sysrq_is_on(sysrq_enable::initial, false));
	EXPECT_EQ(sysrq_enable::initial, 0x1b6);
}

TEST(SysrqRules, HelpLineListsAnActionOnceAtItsFirstSlot)
{
	struct Op {
		int id;
	};
	Op loglevel{0}, sync{1}, other{2};
	Op *table[SYSRQ_KEY_TABLE_SIZE] = {};
	for (int i = 0; i < 10; i++)
		table[i] = &loglevel;
	table[sysrq_key_slot('s')] = &sync;
	table[sysrq_key_slot('x')] = &other;
	table[sysrq_key_slot('z')] = &sync; // a record filling a second slot

	int listed = 0;
	for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++)
		listed += sysrq_help_lists_slot(table, i);
	EXPECT_EQ(listed, 3);
	EXPECT_TRUE(sysrq_help_lists_slot(table, 0));
	EXPECT_FALSE(sysrq_help_lists_slot(table, 5));
	EXPECT_TRUE(sysrq_help_lists_slot(table, sysrq_key_slot('s')));
	EXPECT_FALSE(sysrq_help_lists_slot(table, sysrq_key_slot('z')));
	EXPECT_FALSE(sysrq_help_lists_slot(table, sysrq_key_slot('a')));
}

TEST(SysrqRules, ResetSequenceKeycodesStopAtTheLastKey)
{
	EXPECT_TRUE(sysrq_reset_seq_key_valid(0));
	EXPECT_TRUE(sysrq_reset_seq_key_valid(29));
	EXPECT_TRUE(sysrq_reset_seq_key_valid(767));
	EXPECT_FALSE(sysrq_reset_seq_key_valid(768));
	EXPECT_FALSE(sysrq_reset_seq_key_valid(0xffff));
	EXPECT_EQ(SYSRQ_RESET_SEQ_MAX, 20U);
}
