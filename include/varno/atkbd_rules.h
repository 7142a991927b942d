// The AT keyboard's pure rules: its keymap tables and how the keymap is
// built for a scancode set, the keymap index of a code, the translation
// ambiguity of the controller's set-1 codes, the LED and typematic bytes,
// and the choice of scancode set through a keyboard's answers.
// drivers/input/keyboard/atkbd.cpp applies them; the host tests check them
// as tables.
#pragma once

#include <varno/libps2_rules.h>
#include <varno/types.h>

inline constexpr unsigned int ATKBD_KEYMAP_SIZE = 512;

// Special keymap values.
inline constexpr u16 ATKBD_KEY_UNKNOWN = 0;
inline constexpr u16 ATKBD_KEY_NULL = 255;
inline constexpr u16 ATKBD_SCR_1 = 0xfffe;
inline constexpr u16 ATKBD_SCR_2 = 0xfffd;
inline constexpr u16 ATKBD_SCR_4 = 0xfffc;
inline constexpr u16 ATKBD_SCR_8 = 0xfffb;
inline constexpr u16 ATKBD_SCR_CLICK = 0xfffa;
inline constexpr u16 ATKBD_SCR_LEFT = 0xfff9;
inline constexpr u16 ATKBD_SCR_RIGHT = 0xfff8;
inline constexpr u16 ATKBD_SPECIAL = ATKBD_SCR_RIGHT; // the lowest special value

// Keyboard commands.
inline constexpr int ATKBD_CMD_SETLEDS = 0x10ed;
inline constexpr int ATKBD_CMD_EX_SETLEDS = 0x20eb;
inline constexpr int ATKBD_CMD_GETID = PS2_CMD_GETID;
inline constexpr int ATKBD_CMD_OK_GETID = 0x02e8;
inline constexpr int ATKBD_CMD_SETREP = 0x10f3;
inline constexpr int ATKBD_CMD_ENABLE = 0x00f4;
inline constexpr int ATKBD_CMD_RESET_DIS = 0x00f5;
inline constexpr int ATKBD_CMD_RESET_DEF = 0x00f6;
inline constexpr int ATKBD_CMD_SETALL_MB = 0x00f8;
inline constexpr int ATKBD_CMD_SETALL_MBR = 0x00fa;
inline constexpr int ATKBD_CMD_RESET_BAT = PS2_CMD_RESET_BAT;
inline constexpr int ATKBD_CMD_EX_ENABLE = 0x10ea;
inline constexpr int ATKBD_CMD_SSCANSET = 0x10f0;
inline constexpr int ATKBD_CMD_GSCANSET = 0x11f0;

// Bytes of the scancode stream with a meaning of their own.
inline constexpr u8 ATKBD_RET_ACK = PS2_RET_ACK;
inline constexpr u8 ATKBD_RET_NAK = PS2_RET_NAK;
inline constexpr u8 ATKBD_RET_BAT = PS2_RET_BAT;
inline constexpr u8 ATKBD_RET_EMUL0 = 0xe0;
inline constexpr u8 ATKBD_RET_EMUL1 = 0xe1;
inline constexpr u8 ATKBD_RET_RELEASE = 0xf0;
inline constexpr u8 ATKBD_RET_HANJA = 0xf1;
inline constexpr u8 ATKBD_RET_HANGEUL = 0xf2;
inline constexpr u8 ATKBD_RET_ERR = 0xff;

// The two Korean language keys, which send no release.
inline constexpr u16 ATKBD_KEY_HANGEUL = 122;
inline constexpr u16 ATKBD_KEY_HANJA = 123;

namespace atkbd_rules {

struct Keymap {
	u16 v[ATKBD_KEYMAP_SIZE];
};

inline constexpr unsigned int mask_words = ATKBD_KEYMAP_SIZE / 64;

// Entry c: the set-2 code the controller's translation turns into set-1
// code c.
inline constexpr u16 unxlate_table[128] = {
	0,   118, 22,  30,  38,  37,  46,  54,  61,  62,  70,  69,  78,  85,  102, 13,
	21,  29,  36,  45,  44,  53,  60,  67,  68,  77,  84,  91,  90,  20,  28,  27,
	35,  43,  52,  51,  59,  66,  75,  76,  82,  14,  18,  93,  26,  34,  33,  42,
	50,  49,  58,  65,  73,  74,  89,  124, 17,  41,  88,  5,   6,   4,   12,  3,
	11,  2,   10,  1,   9,   119, 126, 108, 117, 125, 123, 107, 115, 116, 121, 105,
	114, 122, 112, 113, 127, 96,  97,  120, 7,   15,  23,  31,  39,  47,  55,  63,
	71,  79,  86,  94,  8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  87,  111,
	19,  25,  57,  81,  83,  92,  95,  98,  99,  100, 101, 103, 104, 106, 109, 110,
};

struct Entry {
	u16 index;
	u16 keycode;
};

inline constexpr Entry set2_extra[] = {
	{0x0f, 117},  {0x13, 93},   {0x27, 95},   {0x2f, 183},  {0x37, 184},  {0x3f, 185},  {0x51, 89},
	{0x5f, 85},   {0x62, 91},   {0x63, 90},   {0x64, 92},   {0x67, 94},   {0x6a, 124},  {0x6d, 121},
	{0x7f, 99},   {0x90, 217},  {0x91, 100},  {0x92, 255},  {0x94, 97},   {0x95, 165},  {0x98, 156},
	{0x9f, 125},  {0xa0, 173},  {0xa1, 114},  {0xa3, 113},  {0xa7, 126},  {0xa8, 128},  {0xab, 140},
	{0xaf, 127},  {0xb0, 159},  {0xb2, 115},  {0xb4, 164},  {0xb7, 116},  {0xb8, 158},  {0xba, 172},
	{0xbb, 166},  {0xbf, 142},  {0xc0, 157},  {0xc8, 155},  {0xca, 98},   {0xcd, 163},  {0xd0, 226},
	{0xd9, 255},  {0xda, 96},   {0xde, 143},  {0xe9, 107},  {0xeb, 105},  {0xec, 102},  {0xef, 112},
	{0xf0, 110},  {0xf1, 111},  {0xf2, 108},  {0xf3, 112},  {0xf4, 106},  {0xf5, 103},  {0xf7, 119},
	{0xf9, 118},  {0xfa, 109},  {0xfc, 99},   {0xfd, 104},  {0xfe, 119},  {0x103, 65},  {0x104, 99},
};

inline constexpr Entry set3_entries[] = {
	{0x07, 59},  {0x08, 1},   {0x09, 138}, {0x0a, 128}, {0x0b, 129}, {0x0c, 130}, {0x0d, 15},  {0x0e, 41},
	{0x0f, 60},  {0x10, 131}, {0x11, 29},  {0x12, 42},  {0x13, 86},  {0x14, 58},  {0x15, 16},  {0x16, 2},
	{0x17, 61},  {0x18, 133}, {0x19, 56},  {0x1a, 44},  {0x1b, 31},  {0x1c, 30},  {0x1d, 17},  {0x1e, 3},
	{0x1f, 62},  {0x20, 134}, {0x21, 46},  {0x22, 45},  {0x23, 32},  {0x24, 18},  {0x25, 5},   {0x26, 4},
	{0x27, 63},  {0x28, 135}, {0x29, 57},  {0x2a, 47},  {0x2b, 33},  {0x2c, 20},  {0x2d, 19},  {0x2e, 6},
	{0x2f, 64},  {0x30, 136}, {0x31, 49},  {0x32, 48},  {0x33, 35},  {0x34, 34},  {0x35, 21},  {0x36, 7},
	{0x37, 65},  {0x38, 137}, {0x39, 100}, {0x3a, 50},  {0x3b, 36},  {0x3c, 22},  {0x3d, 8},   {0x3e, 9},
	{0x3f, 66},  {0x40, 125}, {0x41, 51},  {0x42, 37},  {0x43, 23},  {0x44, 24},  {0x45, 11},  {0x46, 10},
	{0x47, 67},  {0x48, 126}, {0x49, 52},  {0x4a, 53},  {0x4b, 38},  {0x4c, 39},  {0x4d, 25},  {0x4e, 12},
	{0x4f, 68},  {0x50, 113}, {0x51, 114}, {0x52, 40},  {0x53, 43},  {0x54, 26},  {0x55, 13},  {0x56, 87},
	{0x57, 99},  {0x58, 97},  {0x59, 54},  {0x5a, 28},  {0x5b, 27},  {0x5c, 43},  {0x5d, 43},  {0x5e, 88},
	{0x5f, 70},  {0x60, 108}, {0x61, 105}, {0x62, 119}, {0x63, 103}, {0x64, 111}, {0x65, 107}, {0x66, 14},
	{0x67, 110}, {0x69, 79},  {0x6a, 106}, {0x6b, 75},  {0x6c, 71},  {0x6d, 109}, {0x6e, 102}, {0x6f, 104},
	{0x70, 82},  {0x71, 83},  {0x72, 80},  {0x73, 76},  {0x74, 77},  {0x75, 72},  {0x76, 69},  {0x77, 98},
	{0x79, 96},  {0x7a, 81},  {0x7c, 78},  {0x7d, 73},  {0x7e, 55},  {0x7f, 183}, {0x80, 184}, {0x81, 185},
	{0x82, 186}, {0x83, 187}, {0x84, 74},  {0x85, 94},  {0x86, 92},  {0x87, 93},  {0x8b, 125}, {0x8c, 126},
	{0x8d, 127}, {0x8e, 112}, {0x91, 139}, {0x92, 172}, {0x93, 163}, {0x94, 165}, {0x95, 115}, {0x96, 152},
	{0x97, 172}, {0x98, 166}, {0x99, 140}, {0x9a, 160}, {0x9b, 154}, {0x9c, 113}, {0x9d, 114}, {0x9e, 167},
	{0x9f, 168}, {0xa0, 148}, {0xa1, 149}, {0xa2, 147}, {0xa3, 140},
};

// Set 2: every set-1 key code k of 1 ... 83 and 86 ... 88 at the set-2 code
// that translates to k, and the keys translation does not reach.
inline constexpr Keymap set2_keycode = [] {
	Keymap t{};
	for (unsigned int k = 1; k <= 88; k++)
		if (k <= 83 || k >= 86)
			t.v[unxlate_table[k]] = static_cast<u16>(k);
	for (const Entry &e : set2_extra)
		t.v[e.index] = e.keycode;
	return t;
}();

inline constexpr Keymap set3_keycode = [] {
	Keymap t{};
	for (const Entry &e : set3_entries)
		t.v[e.index] = e.keycode;
	return t;
}();

// The scroll-wheel keys: their value and their set-2 code.
inline constexpr Entry scroll_keys[] = {
	{0xc5, ATKBD_SCR_1},     {0x9d, ATKBD_SCR_2},    {0xa4, ATKBD_SCR_4},     {0x9b, ATKBD_SCR_8},
	{0xe0, ATKBD_SCR_CLICK}, {0xcb, ATKBD_SCR_LEFT}, {0xd2, ATKBD_SCR_RIGHT},
};

constexpr void set_mask_bit(unsigned long *mask, unsigned int bit) { mask[bit / 64] |= 1ul << (bit % 64); }
constexpr bool mask_bit(const unsigned long *mask, unsigned int bit) { return (mask[bit / 64] >> (bit % 64)) & 1; }

// The keymap of a keyboard in `set` (2 or 3), translated or not, with or
// without scroll keys; the forced-release mask gets the Korean keys.
constexpr void build_keymap(Keymap &map, unsigned long (&force_release)[mask_words], unsigned int set,
			    bool translated, bool scroll)
{
	map = Keymap{};
	for (unsigned long &w : force_release)
		w = 0;
	if (translated) {
		for (unsigned int c = 0; c < 128; c++) {
			const unsigned int s = unxlate_table[c];
			map.v[c] = set2_keycode.v[s];
			map.v[c | 0x80] = set2_keycode.v[s | 0x80];
			if (scroll)
				for (const Entry &k : scroll_keys)
					if ((s | 0x80) == k.index)
						map.v[c | 0x80] = k.keycode;
		}
	} else if (set == 3) {
		map = set3_keycode;
	} else {
		map = set2_keycode;
		if (scroll)
			for (const Entry &k : scroll_keys)
				map.v[k.index] = k.keycode;
	}
	const unsigned int hangeul = set == 3 && !translated ? ATKBD_RET_HANGEUL : 0x100 | (ATKBD_RET_HANGEUL & 0x7f);
	const unsigned int hanja = set == 3 && !translated ? ATKBD_RET_HANJA : 0x100 | (ATKBD_RET_HANJA & 0x7f);
	map.v[hangeul] = ATKBD_KEY_HANGEUL;
	set_mask_bit(force_release, hangeul);
	map.v[hanja] = ATKBD_KEY_HANJA;
	set_mask_bit(force_release, hanja);
}

// The keymap index of a code; `after_e0` when it follows the 0xe0 prefix.
constexpr unsigned int keymap_index(unsigned int code, unsigned int set, bool after_e0)
{
	if (set == 3)
		return after_e0 ? code | 0x100 : code;
	code = (code & 0x7f) | ((code & 0x80) << 1);
	return after_e0 ? code | 0x80 : code;
}

// Bytes that in translated mode are both replies and release codes of keys.
inline constexpr u8 xl_table[] = {ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK,
				  ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL};

// Whether a translated code stands for a key (and not a reply): no prefix
// byte, and either no reply byte or one whose key was last seen pressed.
constexpr bool need_xlate(unsigned long xl_bit, u8 code)
{
	if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
		return false;
	for (unsigned int i = 0; i < sizeof(xl_table); i++)
		if (code == xl_table[i])
			return (xl_bit >> i) & 1;
	return true;
}

// Records whether the key behind a reply byte was pressed or released.
constexpr unsigned long update_xl_bit(unsigned long xl_bit, u8 code)
{
	for (unsigned int i = 0; i < sizeof(xl_table); i++) {
		if (!((code ^ xl_table[i]) & 0x7f)) {
			if (code & 0x80)
				xl_bit &= ~(1ul << i);
			else
				xl_bit |= 1ul << i;
			break;
		}
	}
	return xl_bit;
}

// A machine's keyboard that sends 0xe0 0x64 ... 0xe0 0x66 through a
// translating controller for keys that are 0xe4 ... 0xe6: the prefix is
// dropped and the code moved up.
struct Fixup {
	unsigned int code;
	unsigned char emul;
};

constexpr Fixup oqo_scancode_fixup(bool translated, unsigned char emul, unsigned int code)
{
	if (translated && emul == 1 && (code == 0x64 || code == 0x65 || code == 0x66))
		return {code | 0x80, 0};
	return {code, emul};
}

// The typematic byte and the period and delay it gives.
struct Repeat {
	int period_ms;
	int delay_ms;
	u8 param;
};

constexpr Repeat choose_repeat(int period_ms, int delay_ms)
{
	constexpr short periods[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
				       92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
				       232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
	constexpr short delays[4] = {250, 500, 750, 1000};
	unsigned int i = 0, j = 0;
	while (i < 31 && periods[i] < period_ms)
		i++;
	while (j < 3 && delays[j] < delay_ms)
		j++;
	return {periods[i], delays[j], static_cast<u8>(i | (j << 5))};
}

// The LED bytes of the set-LEDs and set-extended-LEDs commands.
constexpr u8 led_byte(bool scroll, bool num, bool caps)
{
	return static_cast<u8>((scroll ? 0x01 : 0) | (num ? 0x02 : 0) | (caps ? 0x04 : 0));
}

constexpr u8 extra_led_byte(bool compose, bool sleep, bool suspend, bool misc, bool mute)
{
	return static_cast<u8>((compose ? 0x01 : 0) | (sleep ? 0x02 : 0) | (suspend ? 0x04 : 0) |
			       (misc ? 0x10 : 0) | (mute ? 0x20 : 0));
}

// Where the set selection leaves the keyboard.
struct SetChoice {
	unsigned int set;
	bool extra;
	u16 id;
};

// Chooses the scancode set, talking to the keyboard through `command`
// (buffer, command → 0 on success). A keyboard that does not report set 3
// after being asked for it is put back in set 2, and set 2 is what it
// then gets.
template <typename Command>
SetChoice select_set(Command &&command, unsigned int target_set, bool allow_extra, bool translated, bool terminal,
		     u16 id)
{
	unsigned char param[2] = {};
	if (translated)
		return {2, false, id};
	if (id == 0xaca1) {
		param[0] = 3;
		command(param, ATKBD_CMD_SSCANSET);
		return {3, false, id};
	}
	if (allow_extra) {
		param[0] = 0x71;
		if (!command(param, ATKBD_CMD_EX_ENABLE))
			return {2, true, id};
	}
	if (terminal) {
		command(param, ATKBD_CMD_SETALL_MB);
		return {3, false, id};
	}
	if (target_set != 3)
		return {2, false, id};
	if (!command(param, ATKBD_CMD_OK_GETID))
		return {2, false, static_cast<u16>((param[0] << 8) | param[1])};
	param[0] = 3;
	if (command(param, ATKBD_CMD_SSCANSET))
		return {2, false, id};
	param[0] = 0;
	if (command(param, ATKBD_CMD_GSCANSET))
		return {2, false, id};
	if (param[0] != 3) {
		param[0] = 2;
		command(param, ATKBD_CMD_SSCANSET);
		return {2, false, id};
	}
	command(param, ATKBD_CMD_SETALL_MBR);
	return {3, false, id};
}

} // namespace atkbd_rules
