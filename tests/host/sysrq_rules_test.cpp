// SysRq rules: the slot of each key character, the enable-mask decision
// for a keyboard or console line, the help line's one entry per action,
// the bound on a reset-sequence keycode, the keyboard's character table,
// Alt+SysRq mode and the reset-sequence detector.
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

namespace {

// The fields of a keyboard's filter state that the rules read and write.
struct KeyboardState {
	unsigned long key_down[SYSRQ_KEY_WORDS];
	unsigned int alt;
	unsigned int alt_use;
	bool active;
	bool need_reinject;
	bool reset_canceled;
	unsigned long reset_keybit[SYSRQ_KEY_WORDS];
	unsigned int reset_seq_len;
	unsigned int reset_seq_cnt;
	unsigned int reset_seq_version;
};

constexpr unsigned int ALT = input_code::key_leftalt, RALT = input_code::key_rightalt,
		       SYSRQ = input_code::key_sysrq, KEY_S = 31, KEY_T = 20, KEY_CTRL = 29, KEY_DEL = 111,
		       KEY_Q = 16;

// One event as the filter runs it: the mode step, then outside the mode
// the key record (the detector is tested on its own).
SysrqKeyVerdict step(KeyboardState &s, unsigned int code, int value)
{
	SysrqKeyVerdict v = sysrq_key_step(s, code, value);
	if (v.idle)
		sysrq_record_key(s, code, value);
	return v;
}

} // namespace

TEST(SysrqRules, CharacterTableMapsTheKeysOfAPlainKeyboard)
{
	struct Case {
		unsigned int code;
		unsigned char c;
	};
	const Case cases[] = {
		{1, 0x1b}, {2, '1'}, {10, '9'}, {11, '0'}, {12, '-'}, {13, '='}, {14, 0x7f}, {15, 0x09},
		{16, 'q'}, {25, 'p'}, {26, '['}, {27, ']'}, {28, 0x0d}, {29, 0}, {30, 'a'}, {31, 's'},
		{38, 'l'}, {39, ';'}, {40, '\''}, {41, '`'}, {42, 0}, {43, '\\'}, {44, 'z'}, {50, 'm'},
		{51, ','}, {52, '.'}, {53, '/'}, {54, 0}, {55, '*'}, {56, 0}, {57, ' '}, {58, 0},
		{59, 0x81}, {68, 0x8a}, {69, 0}, {70, 0}, {71, '7'}, {72, '8'}, {73, '9'}, {74, '-'},
		{75, '4'}, {76, '5'}, {77, '6'}, {78, '+'}, {79, '1'}, {80, '2'}, {81, '3'}, {82, '0'},
		{83, 0x7f}, {84, 0}, {86, 0x8b}, {87, 0x8c}, {88, 0}, {98, 0x0d}, {99, 0}, {100, '/'},
		{101, 0}, {767, 0}, {768, 0}, {0xffff, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sysrq_xlate[c.code], c.c) << "keycode " << c.code;
	int mapped = 0;
	for (unsigned int code = 0; code <= SYSRQ_KEYCODE_MAX; code++)
		mapped += sysrq_xlate[code] != 0;
	// 1, 2..13, 14, 15, 16..27, 28, 30..41, 43..53, 55, 57, 59..68,
	// 71..83, 86, 87, 98, 100.
	EXPECT_EQ(mapped, 1 + 12 + 2 + 12 + 1 + 12 + 11 + 2 + 10 + 13 + 2 + 2);
}

TEST(SysrqRules, AltSysrqAndAKeyRunsTheKeysActionAndHidesTheCombination)
{
	KeyboardState s{};
	EXPECT_FALSE(step(s, ALT, 1).suppress);
	SysrqKeyVerdict v = step(s, SYSRQ, 1);
	EXPECT_TRUE(s.active);
	EXPECT_TRUE(v.suppress);
	EXPECT_TRUE(v.clear_sysrq);
	EXPECT_TRUE(s.need_reinject);
	EXPECT_EQ(s.alt_use, ALT);

	v = step(s, KEY_S, 1);
	EXPECT_TRUE(v.run_action);
	EXPECT_EQ(v.action_key, 's');
	EXPECT_TRUE(v.suppress);
	EXPECT_FALSE(s.need_reinject);
	// The action key's repeat and release run nothing and stay hidden.
	v = step(s, KEY_S, 2);
	EXPECT_FALSE(v.run_action);
	EXPECT_TRUE(v.suppress);
	v = step(s, KEY_S, 0);
	EXPECT_FALSE(v.run_action);
	EXPECT_TRUE(v.suppress);
	// A key with no character dispatches 0, which shows the help line.
	v = step(s, KEY_CTRL, 1);
	EXPECT_TRUE(v.run_action);
	EXPECT_EQ(v.action_key, 0);

	// Releasing the Alt that began the mode ends it; its release passes
	// and the replay is queued (it finds need_reinject clear).
	v = step(s, ALT, 0);
	EXPECT_FALSE(s.active);
	EXPECT_FALSE(v.suppress);
	EXPECT_TRUE(v.queue_replay);
	EXPECT_FALSE(s.need_reinject);
	EXPECT_FALSE(sysrq_key_bit(s.key_down, ALT));
}

TEST(SysrqRules, LoneAltSysrqAsksForTheReplay)
{
	KeyboardState s{};
	step(s, RALT, 1);
	step(s, SYSRQ, 1);
	EXPECT_TRUE(step(s, SYSRQ, 2).suppress);
	SysrqKeyVerdict v = step(s, RALT, 0);
	EXPECT_TRUE(v.queue_replay);
	EXPECT_TRUE(s.need_reinject);
	EXPECT_EQ(s.alt_use, RALT);
	// A new Alt press drops a replay not yet run.
	step(s, ALT, 1);
	EXPECT_FALSE(s.need_reinject);
}

TEST(SysrqRules, ModeNeedsAltAndEndsOnlyWithTheAltThatBeganIt)
{
	KeyboardState s{};
	// SysRq alone is an ordinary key.
	SysrqKeyVerdict v = step(s, SYSRQ, 1);
	EXPECT_FALSE(s.active);
	EXPECT_FALSE(v.suppress);
	EXPECT_FALSE(v.clear_sysrq);
	step(s, SYSRQ, 0);

	step(s, ALT, 1);
	step(s, SYSRQ, 1);
	ASSERT_TRUE(s.active);
	// The other Alt comes and goes: the mode stays, and a repeat of an
	// Alt changes nothing.
	step(s, RALT, 1);
	EXPECT_TRUE(step(s, RALT, 0).suppress);
	EXPECT_TRUE(s.active);
	step(s, ALT, 2);
	EXPECT_TRUE(s.active);
	EXPECT_FALSE(step(s, ALT, 0).suppress);
	EXPECT_FALSE(s.active);
}

TEST(SysrqRules, KeyHeldBeforeTheModeDeliversItsRelease)
{
	KeyboardState s{};
	step(s, KEY_T, 1);
	step(s, ALT, 1);
	step(s, SYSRQ, 1);
	ASSERT_TRUE(s.active);
	SysrqKeyVerdict v = step(s, KEY_T, 0);
	EXPECT_FALSE(v.suppress);
	EXPECT_FALSE(v.run_action);
	EXPECT_FALSE(sysrq_key_bit(s.key_down, KEY_T));
	// Pressed again inside the mode, the same key is an action key.
	v = step(s, KEY_T, 1);
	EXPECT_TRUE(v.run_action);
	EXPECT_TRUE(step(s, KEY_T, 0).suppress);
}

namespace {

struct ResetRun {
	KeyboardState s{};
	SysrqResetStep event(unsigned int code, int value)
	{
		sysrq_record_key(s, code, value);
		return sysrq_detect_reset_sequence(s, code, value);
	}
};

const unsigned short ctrl_alt_del[] = {KEY_CTRL, ALT, KEY_DEL};

} // namespace

TEST(SysrqRules, ResetSequenceCompletesWhenAllItsKeysAreHeld)
{
	ResetRun r;
	sysrq_parse_reset_sequence(r.s, ctrl_alt_del, 3, 7);
	EXPECT_EQ(r.s.reset_seq_len, 3U);
	EXPECT_EQ(r.s.reset_seq_version, 7U);
	EXPECT_FALSE(r.s.reset_canceled);
	EXPECT_EQ(r.event(KEY_CTRL, 1), SysrqResetStep::none);
	EXPECT_EQ(r.event(ALT, 1), SysrqResetStep::none);
	EXPECT_EQ(r.event(ALT, 2), SysrqResetStep::none);
	EXPECT_EQ(r.event(KEY_DEL, 1), SysrqResetStep::complete);
	// Letting go stops a delayed reset.
	EXPECT_EQ(r.event(KEY_DEL, 0), SysrqResetStep::stop_timer);
	EXPECT_EQ(r.s.reset_seq_cnt, 2U);
}

TEST(SysrqRules, OtherKeyCancelsTheSequenceUntilAllItsKeysAreReleased)
{
	ResetRun r;
	sysrq_parse_reset_sequence(r.s, ctrl_alt_del, 3, 1);
	r.event(KEY_CTRL, 1);
	EXPECT_EQ(r.event(KEY_Q, 1), SysrqResetStep::stop_timer);
	EXPECT_TRUE(r.s.reset_canceled);
	r.event(KEY_Q, 0);
	r.event(ALT, 1);
	EXPECT_EQ(r.event(KEY_DEL, 1), SysrqResetStep::none);
	r.event(KEY_DEL, 0);
	r.event(ALT, 0);
	EXPECT_TRUE(r.s.reset_canceled);
	r.event(KEY_CTRL, 0);
	EXPECT_FALSE(r.s.reset_canceled);
	r.event(KEY_CTRL, 1);
	r.event(ALT, 1);
	EXPECT_EQ(r.event(KEY_DEL, 1), SysrqResetStep::complete);

	// A key outside the sequence with nothing of it held is harmless.
	ResetRun quiet;
	sysrq_parse_reset_sequence(quiet.s, ctrl_alt_del, 3, 1);
	EXPECT_EQ(quiet.event(KEY_Q, 1), SysrqResetStep::none);
	EXPECT_FALSE(quiet.s.reset_canceled);
}

TEST(SysrqRules, SequenceHeldWhenTheViewChangesMustBeReleasedFirst)
{
	ResetRun r;
	r.event(KEY_CTRL, 1);
	r.event(ALT, 1);
	sysrq_parse_reset_sequence(r.s, ctrl_alt_del, 3, 2);
	EXPECT_EQ(r.s.reset_seq_cnt, 2U);
	EXPECT_TRUE(r.s.reset_canceled);
	EXPECT_EQ(r.event(KEY_DEL, 1), SysrqResetStep::none);
}

TEST(SysrqRules, RebuiltViewHoldsOnlyTheNewSequence)
{
	ResetRun r;
	sysrq_parse_reset_sequence(r.s, ctrl_alt_del, 3, 2);
	const unsigned short two[] = {KEY_CTRL, KEY_Q};
	sysrq_parse_reset_sequence(r.s, two, 2, 3);
	EXPECT_EQ(r.s.reset_seq_len, 2U);
	EXPECT_FALSE(sysrq_key_bit(r.s.reset_keybit, KEY_DEL));
	r.event(KEY_CTRL, 1);
	EXPECT_EQ(r.event(KEY_Q, 1), SysrqResetStep::complete);
}

TEST(SysrqRules, SequenceStopsAtAZeroAKeyPastTheLastOrItsLength)
{
	struct Case {
		const char *what;
		unsigned short seq[5];
		unsigned int len;
		unsigned int keys;
	};
	const Case cases[] = {
		{"whole", {29, 56, 111}, 3, 3},
		{"length bounds it", {29, 56, 111}, 2, 2},
		{"a zero ends it", {29, 0, 111}, 3, 1},
		{"a key past the last ends it", {29, 768, 111}, 3, 1},
		{"a key named twice counts once", {29, 29, 111}, 3, 2},
		{"empty", {}, 0, 0},
	};
	for (const auto &c : cases) {
		KeyboardState s{};
		sysrq_parse_reset_sequence(s, c.seq, c.len, 1);
		EXPECT_EQ(s.reset_seq_len, c.keys) << c.what;
	}
}

TEST(SysrqRules, EmptySequenceNeverCompletesAndStrayReleasesKeepTheCount)
{
	ResetRun r;
	sysrq_parse_reset_sequence(r.s, ctrl_alt_del, 0, 1);
	EXPECT_EQ(r.event(KEY_CTRL, 1), SysrqResetStep::none);

	ResetRun stray;
	sysrq_parse_reset_sequence(stray.s, ctrl_alt_del, 3, 1);
	// A sequence key pressed in SysRq mode was never counted: its
	// release outside the mode must not wrap the count.
	EXPECT_EQ(stray.event(KEY_DEL, 0), SysrqResetStep::stop_timer);
	EXPECT_EQ(stray.s.reset_seq_cnt, 0U);
	for (unsigned int key : ctrl_alt_del)
		stray.event(key, 1);
	EXPECT_EQ(stray.s.reset_seq_cnt, 3U);
}
