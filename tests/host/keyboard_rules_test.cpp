// The console keyboard's rules and default tables: entry decoding, UTF-8,
// raw and medium-raw codes, the modifier counts, typed character codes,
// dead keys, the keypad, console steps, ioctl checks and the packed
// function-string buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../drivers/tty/vt/keyboard_rules.h"

namespace kr = keyboard_rules;

extern "C" {
extern uint16_t plain_map[256], shift_map[256], altgr_map[256], ctrl_map[256], shift_ctrl_map[256], alt_map[256],
	ctrl_alt_map[256];
extern uint16_t *key_maps[256];
extern unsigned int keymap_count;
extern char func_buf[];
extern char *funcbufptr;
extern unsigned int funcbufsize, funcbufleft;
extern char *func_table[256];
struct Accent {
	uint32_t diacr, base, result;
};
extern Accent accent_table[256];
extern unsigned int accent_table_size;
extern const uint16_t x86_keycodes[256];
}

namespace {

std::vector<uint8_t> bytes(const kr::Bytes &b) { return std::vector<uint8_t>(b.b, b.b + b.n); }

TEST(KeyboardRules, EntriesDecodeIntoTypeAndValue)
{
	struct Case {
		uint16_t entry;
		bool typed;
		unsigned int type, value;
	} cases[] = {
		{0xFB61, true, 11, 0x61}, {0xF07F, true, 0, 0x7F}, {0xF20C, true, 2, 0x0C}, {0xF700, true, 7, 0},
		{0xF30E, true, 3, 0x0E},  {0xFE05, true, 14, 5},   {0x20AC, false, 0, 0},  {0xEFFF, false, 0, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(kr::is_typed(c.entry), c.typed) << std::hex << c.entry;
		if (c.typed) {
			EXPECT_EQ(kr::entry_type(c.entry), c.type) << std::hex << c.entry;
			EXPECT_EQ(kr::entry_value(c.entry), c.value) << std::hex << c.entry;
		}
	}
	EXPECT_EQ(kr::ioctl_form(0xFB61), 0x0B61);
	EXPECT_EQ(kr::stored_form(0x0200), 0xF200);
	EXPECT_EQ(kr::ioctl_form(0x20AC), 0xD0AC);
}

TEST(KeyboardRules, SetEntryChecksEachTypesLimit)
{
	struct Case {
		uint16_t value;
		bool unicode, valid;
	} cases[] = {
		{0x0314, false, false}, {0x0313, false, true}, {0x0405, false, true}, {0x0406, false, false},
		{0x0603, false, true},	{0x0604, false, false}, {0x0919, false, true}, {0x091A, false, false},
		{0x0E0A, false, true},	{0x0E0B, false, false}, {0x0214, false, false}, {0x0213, false, true},
		{0x0F00, false, false}, {0x0F00, true, true},	{0xD0AC, false, false}, {0xD0AC, true, true},
		{0x0BFF, false, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kr::entry_value_valid(c.value, c.unicode), c.valid) << std::hex << c.value;
}

TEST(KeyboardRules, GetEntryAnswersForMissingMapsAndUnicode)
{
	EXPECT_EQ(kr::get_entry_value(false, 0, 0, false), 0x027F);
	EXPECT_EQ(kr::get_entry_value(false, 0, 5, false), 0x0200);
	EXPECT_EQ(kr::get_entry_value(true, 0xFB61, 30, false), 0x0B61);
	EXPECT_EQ(kr::get_entry_value(true, 0x20AC, 30, false), 0x0200);
	EXPECT_EQ(kr::get_entry_value(true, 0x20AC, 30, true), 0xD0AC);
}

TEST(KeyboardRules, Utf8OfCodePoints)
{
	struct Case {
		uint32_t c;
		std::vector<uint8_t> want;
	} cases[] = {
		{0x41, {0x41}},
		{0x7F, {0x7F}},
		{0xE9, {0xC3, 0xA9}},
		{0x7FF, {0xDF, 0xBF}},
		{0x800, {0xE0, 0xA0, 0x80}},
		{0x20AC, {0xE2, 0x82, 0xAC}},
		{0xD800, {}},
		{0xDFFF, {}},
		{0xFFFF, {}},
		{0xFFFE, {0xEF, 0xBF, 0xBE}},
		{0x10000, {0xF0, 0x90, 0x80, 0x80}},
		{0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
		{0x110000, {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(bytes(kr::to_utf8(c.c)), c.want) << std::hex << c.c;
}

TEST(KeyboardRules, RawModeEmulatesPcScancodes)
{
	struct Case {
		unsigned int keycode;
		bool up, alt;
		std::vector<uint8_t> want;
		bool none;
	} cases[] = {
		{30, false, false, {0x1E}, false},
		{30, true, false, {0x9E}, false},
		{96, false, false, {0xE0, 0x1C}, false},
		{96, true, false, {0xE0, 0x9C}, false},
		{119, false, false, {0xE1, 0x1D, 0x45}, false},
		{119, true, false, {0xE1, 0x9D, 0xC5}, false},
		{122, false, false, {0xF2}, false},
		{122, true, false, {}, false},
		{123, false, false, {0xF1}, false},
		{99, false, true, {0x54}, false},
		{99, true, true, {0xD4}, false},
		{99, false, false, {0xE0, 0x2A, 0xE0, 0x37}, false},
		{99, true, false, {0xE0, 0xAA, 0xE0, 0xB7}, false},
		{85, false, false, {0x76}, false},
		{240, false, false, {}, true},
		{300, false, false, {}, false},
	};
	for (const Case &c : cases) {
		kr::RawCode r = kr::emulate_raw(c.keycode, c.up, c.alt, x86_keycodes);
		EXPECT_EQ(bytes(r.bytes), c.want) << c.keycode;
		EXPECT_EQ(r.no_scancode, c.none) << c.keycode;
	}
}

TEST(KeyboardRules, MediumRawSendsKeycodes)
{
	EXPECT_EQ(bytes(kr::medium_raw(30, false)), (std::vector<uint8_t>{0x1E}));
	EXPECT_EQ(bytes(kr::medium_raw(127, true)), (std::vector<uint8_t>{0xFF}));
	EXPECT_EQ(bytes(kr::medium_raw(200, false)), (std::vector<uint8_t>{0x00, 0x81, 0xC8}));
	EXPECT_EQ(bytes(kr::medium_raw(200, true)), (std::vector<uint8_t>{0x80, 0x81, 0xC8}));
	EXPECT_EQ(bytes(kr::medium_raw(0x1F1, false)), (std::vector<uint8_t>{0x00, 0x83, 0xF1}));
}

TEST(KeyboardRules, ModifierCountsFollowPressesAndReleases)
{
	kr::ShiftCounts s{};
	EXPECT_TRUE(kr::shift_key(s, 0, false));
	EXPECT_EQ(s.state, 1u);
	EXPECT_FALSE(kr::shift_key(s, 0, false)); // the second shift key
	EXPECT_EQ(s.down[0], 2);
	EXPECT_FALSE(kr::shift_key(s, 0, true));
	EXPECT_EQ(s.state, 1u);
	EXPECT_TRUE(kr::shift_key(s, 0, true));
	EXPECT_EQ(s.state, 0u);
	EXPECT_FALSE(kr::shift_key(s, 0, true)); // never below 0
	EXPECT_EQ(s.down[0], 0);
	EXPECT_TRUE(kr::shift_key(s, 8, false)); // caps shift is shift
	EXPECT_EQ(s.state, 1u);
	EXPECT_TRUE(kr::shift_key(s, 3, false));
	EXPECT_EQ(s.state, 9u);

	// Recomputed from the held keys and the plain map.
	unsigned long down[12] = {};
	auto hold = [&](unsigned int k) { down[k / 64] |= 1UL << (k % 64); };
	hold(42);
	hold(54);
	hold(56);
	hold(30);
	kr::ShiftCounts r{};
	kr::compute_shift(r, down, plain_map);
	EXPECT_EQ(r.state, 9u);
	EXPECT_EQ(r.down[0], 2);
	EXPECT_EQ(r.down[3], 1);
	EXPECT_EQ(kr::effective_shift(1, 0, 0), 1u);
	EXPECT_EQ(kr::effective_shift(1, 4, 1), 4u);
	EXPECT_EQ(kr::effective_shift(0, 0, 8), 8u);
}

TEST(KeyboardRules, TypedDigitsBuildACharacterCode)
{
	struct Case {
		std::vector<unsigned int> digits;
		int want;
	} cases[] = {
		{{1, 2, 3}, 123},
		{{0}, 0},
		{{10 + 4, 10 + 1}, 0x41},
		{{10 + 15, 10 + 15}, 0xFF},
		{{9, 9, 9}, 999},
	};
	for (const Case &c : cases) {
		int n = -1;
		for (unsigned int d : c.digits)
			n = kr::ascii_digit(n, d);
		EXPECT_EQ(n, c.want);
	}
}

TEST(KeyboardRules, DeadKeysCombineThroughTheAccentTable)
{
	struct Case {
		uint32_t d, ch, want;
		bool emit;
	} cases[] = {
		{'\'', 'e', 0xE9, false}, {'\'', ' ', '\'', false}, {'\'', 'x', 'x', true},    {'\'', '\'', '\'', false},
		{'`', 'A', 0xC0, false},  {'"', 'y', 0xFF, false},  {'s', 's', 0xDF, false},   {'i', 'j', 0xFF, false},
		{'^', 0x2800, '^', false}, {0x2801, 0x2802, 0x2803, false}, {0x2801, 'a', 'a', true},
		{0x2801, ' ', 0x2801, false},
	};
	for (const Case &c : cases) {
		kr::Composed r = kr::combine_diacr(c.d, c.ch, accent_table, accent_table_size);
		EXPECT_EQ(r.ch, c.want) << std::hex << c.d << " " << c.ch;
		EXPECT_EQ(r.emit_pending, c.emit) << std::hex << c.d << " " << c.ch;
	}
	// An empty table composes nothing.
	kr::Composed r = kr::combine_diacr('\'', 'e', accent_table, 0);
	EXPECT_EQ(r.ch, static_cast<uint32_t>('e'));
	EXPECT_TRUE(r.emit_pending);
}

TEST(KeyboardRules, KeypadEditsWithNumLockOff)
{
	struct Case {
		unsigned int value;
		kr::PadEdit kind;
		unsigned int to;
	} cases[] = {
		{0, kr::PadEdit::fn, 21},  {1, kr::PadEdit::fn, 23},  {3, kr::PadEdit::fn, 25},
		{7, kr::PadEdit::fn, 20},  {9, kr::PadEdit::fn, 24},  {15, kr::PadEdit::fn, 22},
		{16, kr::PadEdit::fn, 22}, {2, kr::PadEdit::cur, 0},  {4, kr::PadEdit::cur, 1},
		{6, kr::PadEdit::cur, 2},  {8, kr::PadEdit::cur, 3},  {5, kr::PadEdit::centre, 0},
		{10, kr::PadEdit::none, 0}, {14, kr::PadEdit::none, 0},
	};
	for (const Case &c : cases) {
		kr::PadKey k = kr::pad_edit(c.value);
		EXPECT_EQ(k.kind, c.kind) << c.value;
		EXPECT_EQ(k.value, c.to) << c.value;
	}
	EXPECT_EQ(kr::pad_chars[14], '\r');
	EXPECT_EQ(kr::app_map[8], 'x');
}

TEST(KeyboardRules, ConsoleStepsWrapToAllocatedConsoles)
{
	auto only = [](std::vector<int> v) { return [v](int i) { return std::find(v.begin(), v.end(), i) != v.end(); }; };
	EXPECT_EQ(kr::step_console(62, 1, 63, only({0, 62})), 0);
	EXPECT_EQ(kr::step_console(0, -1, 63, only({0, 62})), 62);
	EXPECT_EQ(kr::step_console(5, 1, 63, only({5})), 5);
	EXPECT_EQ(kr::step_console(3, 1, 63, only({0, 3, 7})), 7);
	EXPECT_EQ(kr::step_console(3, -1, 63, only({0, 3, 7})), 0);
}

TEST(KeyboardRules, ModeCodesAndLedChecks)
{
	const int codes[] = {1, 2, 0, 3, 4};
	for (unsigned int mode = 0; mode < 5; mode++) {
		EXPECT_EQ(kr::mode_code(mode), codes[mode]);
		EXPECT_EQ(kr::mode_of_code(static_cast<unsigned long>(codes[mode])), static_cast<int>(mode));
	}
	EXPECT_EQ(kr::mode_of_code(5), -1);
	EXPECT_TRUE(kr::led_flags_valid(0x75));
	EXPECT_FALSE(kr::led_flags_valid(0x08));
	EXPECT_FALSE(kr::led_flags_valid(0x80));
	EXPECT_TRUE(kr::led_byte_shown(7));
	EXPECT_FALSE(kr::led_byte_shown(8));
}

// The requests take an unsigned long: values past 32 bits are refused or
// read as large, never cut to their low half.
TEST(KeyboardRules, WideArgumentsKeepTheirHighBits)
{
	const struct {
		unsigned long code;
		int mode;
	} modes[] = {
		{0x100000001ul, -1},
		{0x100000000ul, -1},
		{0xFFFFFFFF00000003ul, -1},
		{1ul, 0},
		{0x80000000ul, -1},
	};
	for (const auto &c : modes)
		EXPECT_EQ(kr::mode_of_code(c.code), c.mode) << std::hex << c.code;
	const struct {
		unsigned long arg;
		bool valid;
	} flags[] = {
		{0x100000075ul, false},
		{0x8000000000000000ul, false},
		{0x77ul, true},
		{0x00ul, true},
	};
	for (const auto &c : flags)
		EXPECT_EQ(kr::led_flags_valid(c.arg), c.valid) << std::hex << c.arg;
	const struct {
		unsigned long led;
		bool shown;
	} leds[] = {
		{0x100000003ul, false},
		{0x100000000ul, false},
		{3ul, true},
		{0ul, true},
	};
	for (const auto &c : leds)
		EXPECT_EQ(kr::led_byte_shown(c.led), c.shown) << std::hex << c.led;
}

// KDSETSOUND and KDSETTONE at 250 jiffies a second and the PIT's
// 1193182 Hz.
TEST(KeyboardRules, SoundAndToneArithmetic)
{
	const struct {
		unsigned long divisor;
		unsigned int hz;
	} sounds[] = {
		{0, 0}, {1, 1193182}, {2711, 440}, {1193, 1000}, {1193183, 0}, {0x100000000ul, 0},
	};
	for (const auto &c : sounds) {
		kr::Tone t = kr::sound_of(c.divisor, 1193182);
		EXPECT_EQ(t.hz, c.hz) << c.divisor;
		EXPECT_EQ(t.ticks, 0u) << c.divisor;
	}
	const struct {
		unsigned long arg;
		unsigned int hz, ticks;
	} tones[] = {
		{3ul << 16 | 1193, 0, 0}, // below 4 ms: no jiffy, silence
		{4ul << 16 | 1193, 1000, 1},
		{7ul << 16 | 1193, 1000, 1},
		{8ul << 16 | 1193, 1000, 2},
		{1000ul << 16 | 2711, 440, 250},
		{0xFFFFul << 16 | 1, 1193182, 16383},
		{100ul << 16, 0, 25}, // no divisor: silence, ticks as computed
		{0x1234ul << 32 | 4ul << 16 | 1193, 1000, 1}, // bits past 32 are not the duration
	};
	for (const auto &c : tones) {
		kr::Tone t = kr::tone_of(c.arg, 250, 1193182);
		EXPECT_EQ(t.hz, c.hz) << std::hex << c.arg;
		EXPECT_EQ(t.ticks, c.ticks) << std::hex << c.arg;
	}
}

// A copy of the default string table to edit, in its own buffer.
struct Strings {
	char *table[256] = {};
	std::vector<char *> buffers;
	kr::FuncStrings f{};
	Strings()
	{
		char *buf = new char[funcbufsize];
		memcpy(buf, funcbufptr, funcbufsize);
		buffers.push_back(buf);
		for (int i = 0; i < 256; i++)
			table[i] = func_table[i] ? buf + (func_table[i] - funcbufptr) : nullptr;
		f = {table, buf, funcbufsize, funcbufleft};
	}
	~Strings()
	{
		for (char *b : buffers)
			delete[] b;
	}
	void set(unsigned int slot, const std::string &s)
	{
		kr::FuncPlan p = kr::func_plan(f, slot, s.size());
		if (p.fits) {
			kr::func_store_in_place(f, slot, s.c_str(), s.size(), p);
			return;
		}
		char *buf = new char[p.new_size];
		buffers.push_back(buf);
		kr::func_store_rebased(f, slot, s.c_str(), s.size(), p, buf);
	}
	std::string get(unsigned int slot)
	{
		char out[512];
		kr::func_get(f, slot, out);
		return out;
	}
	// The strings lie back to back in slot order, then the free bytes.
	void expect_packed()
	{
		char *at = f.buf;
		for (int i = 0; i < 256; i++) {
			if (!table[i])
				continue;
			EXPECT_EQ(table[i], at) << i;
			at += strlen(table[i]) + 1;
		}
		EXPECT_EQ(static_cast<size_t>(at - f.buf), f.size - f.left);
	}
};

TEST(KeyboardRules, FunctionStringEdits)
{
	Strings s;
	EXPECT_EQ(s.f.size, 153u);
	EXPECT_EQ(s.f.left, 0u);
	// Longer: the buffer grows to 256 and the later strings move up.
	s.set(0, "hello, world");
	EXPECT_EQ(s.f.size, 256u);
	EXPECT_EQ(s.f.left, 256u - 153u - 8u);
	EXPECT_EQ(s.get(0), "hello, world");
	EXPECT_EQ(s.get(1), "\033[[B");
	EXPECT_EQ(s.get(29), "\033[P");
	s.expect_packed();
	// Shorter, in place.
	size_t left = s.f.left;
	s.set(0, "x");
	EXPECT_EQ(s.f.left, left + 11);
	EXPECT_EQ(s.get(0), "x");
	s.expect_packed();
	// An unset slot between two set ones: length and its NUL.
	left = s.f.left;
	s.set(27, "new");
	EXPECT_EQ(s.f.left, left - 4);
	EXPECT_EQ(s.get(27), "new");
	EXPECT_EQ(s.get(29), "\033[P");
	s.expect_packed();
	// A slot after every string.
	s.set(200, "last");
	EXPECT_EQ(s.get(200), "last");
	s.expect_packed();
	// 511 characters read back whole; the buffer doubles to fit.
	std::string big(511, 'z');
	s.set(5, big);
	EXPECT_EQ(s.f.size, 1024u);
	EXPECT_EQ(s.get(5), big);
	EXPECT_EQ(s.get(200), "last");
	s.expect_packed();
	char out[512];
	EXPECT_FALSE(kr::func_get(s.f, 5, out));
	EXPECT_FALSE(kr::func_get(s.f, 28, out));
	EXPECT_STREQ(out, "");
	// A longer string (left by an old kernel buffer) reads cut, with overflow.
	std::string longer(600, 'q');
	char *saved = s.table[6];
	s.table[6] = longer.data();
	EXPECT_TRUE(kr::func_get(s.f, 6, out));
	EXPECT_EQ(strlen(out), 511u);
	s.table[6] = saved;
}

TEST(DefaultKeyboardTables, KeyMapEntries)
{
	EXPECT_EQ(keymap_count, 7u);
	const int present[] = {0, 1, 2, 4, 5, 8, 12};
	for (int i = 0; i < 256; i++) {
		bool want = std::find(std::begin(present), std::end(present), i) != std::end(present);
		EXPECT_EQ(key_maps[i] != nullptr, want) << i;
	}
	EXPECT_EQ(plain_map[30], 0xFB61);
	EXPECT_EQ(shift_map[30], 0xFB41);
	EXPECT_EQ(plain_map[14], 0xF07F);
	EXPECT_EQ(ctrl_map[14], 0xF008);
	EXPECT_EQ(ctrl_alt_map[111], 0xF20C);
	EXPECT_EQ(plain_map[111], 0xF116);
	EXPECT_EQ(plain_map[42], 0xF700);
	EXPECT_EQ(plain_map[54], 0xF700);
	EXPECT_EQ(plain_map[29], 0xF702);
	EXPECT_EQ(plain_map[97], 0xF702);
	EXPECT_EQ(plain_map[56], 0xF703);
	EXPECT_EQ(plain_map[100], 0xF701);
	EXPECT_EQ(plain_map[59], 0xF100);
	EXPECT_EQ(plain_map[68], 0xF109);
	EXPECT_EQ(plain_map[87], 0xF10A);
	EXPECT_EQ(plain_map[88], 0xF10B);
	EXPECT_EQ(alt_map[79], 0xF901);
	EXPECT_EQ(alt_map[80], 0xF902);
	EXPECT_EQ(alt_map[81], 0xF903);
	EXPECT_EQ(alt_map[30], 0xF861);
	EXPECT_EQ(alt_map[59], 0xF500);
	EXPECT_EQ(altgr_map[18], 0xF918);
	EXPECT_EQ(shift_ctrl_map[12], 0xF01F);
	EXPECT_EQ(shift_map[104], 0xF20B);
	for (uint16_t *map : {plain_map, shift_map, altgr_map, ctrl_map, shift_ctrl_map, alt_map, ctrl_alt_map}) {
		for (int k = 128; k < 256; k++)
			EXPECT_EQ(map[k], 0) << k;
	}
}

TEST(DefaultKeyboardTables, FunctionStringsAccentsAndScancodes)
{
	EXPECT_EQ(funcbufsize, 153u);
	EXPECT_EQ(funcbufleft, 0u);
	EXPECT_EQ(funcbufptr, func_buf);
	EXPECT_STREQ(func_table[0], "\033[[A");
	EXPECT_STREQ(func_table[4], "\033[[E");
	EXPECT_STREQ(func_table[10], "\033[23~");
	EXPECT_STREQ(func_table[20], "\033[1~");
	EXPECT_STREQ(func_table[26], "\033[M");
	EXPECT_EQ(func_table[27], nullptr);
	EXPECT_EQ(func_table[28], nullptr);
	EXPECT_STREQ(func_table[29], "\033[P");
	EXPECT_EQ(func_table[30], nullptr);
	EXPECT_EQ(func_table[29] + 4, func_buf + 153);

	EXPECT_EQ(accent_table_size, 68u);
	EXPECT_EQ(accent_table[0].diacr, static_cast<uint32_t>('`'));
	EXPECT_EQ(accent_table[0].base, static_cast<uint32_t>('A'));
	EXPECT_EQ(accent_table[0].result, 0xC0u);
	EXPECT_EQ(accent_table[23].diacr, static_cast<uint32_t>('\''));
	EXPECT_EQ(accent_table[23].base, static_cast<uint32_t>('e'));
	EXPECT_EQ(accent_table[23].result, 0xE9u);
	EXPECT_EQ(accent_table[67].diacr, static_cast<uint32_t>('i'));
	EXPECT_EQ(accent_table[67].result, 0xFFu);
	EXPECT_EQ(accent_table[68].diacr, 0u);

	EXPECT_EQ(x86_keycodes[30], 0x01E);
	EXPECT_EQ(x86_keycodes[96], 0x11C);
	EXPECT_EQ(x86_keycodes[99], 0);
	EXPECT_EQ(x86_keycodes[85], 0x076);
	EXPECT_EQ(x86_keycodes[128], 0x168);
	EXPECT_EQ(x86_keycodes[239], 0x174);
	EXPECT_EQ(x86_keycodes[240], 0);
}

} // namespace
