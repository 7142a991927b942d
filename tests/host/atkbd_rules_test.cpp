// The AT keyboard's rules: the keymap tables and how the keymap is built,
// keymap indices, the translation ambiguity of reply bytes, the typematic
// and LED bytes, and the scancode-set choice against scripted keyboards.
#include <gtest/gtest.h>

#include <vector>

#include <varno/atkbd_rules.h>

namespace {

using namespace atkbd_rules;

constexpr u16 KEY_ESC = 1, KEY_A = 30, KEY_LEFTSHIFT = 42, KEY_UP = 103, KEY_F1 = 59;

TEST(atkbd_rules, set2_table_holds_the_translated_keys_and_the_extended_ones)
{
	EXPECT_EQ(set2_keycode.v[0x1c], KEY_A);
	EXPECT_EQ(set2_keycode.v[0x76], KEY_ESC);
	EXPECT_EQ(set2_keycode.v[0x12], KEY_LEFTSHIFT);
	EXPECT_EQ(set2_keycode.v[0x05], KEY_F1);
	EXPECT_EQ(set2_keycode.v[0xf5], KEY_UP);
	EXPECT_EQ(set2_keycode.v[0x92], ATKBD_KEY_NULL);
	EXPECT_EQ(set2_keycode.v[0x104], 99);
	EXPECT_EQ(set2_keycode.v[0x7f], 99); // set-1 code 84 is not taken from the translation
	EXPECT_EQ(set2_keycode.v[0x1ff], 0);
	EXPECT_EQ(set3_keycode.v[0x1c], KEY_A);
	EXPECT_EQ(set3_keycode.v[0x08], KEY_ESC);
	EXPECT_EQ(set3_keycode.v[0xa3], 140);
	EXPECT_EQ(set3_keycode.v[0x68], 0);
}

TEST(atkbd_rules, translated_keymap_is_indexed_by_set1_codes)
{
	Keymap map;
	unsigned long mask[mask_words];
	build_keymap(map, mask, 2, true, false);
	EXPECT_EQ(map.v[0x1e], KEY_A);
	EXPECT_EQ(map.v[0x01], KEY_ESC);
	EXPECT_EQ(map.v[0x2a], KEY_LEFTSHIFT);
	EXPECT_EQ(map.v[0xc8], KEY_UP); // 0xe0 0x48
	// The Korean keys, at the index of their untranslated codes, always
	// released at once.
	EXPECT_EQ(map.v[0x172], ATKBD_KEY_HANGEUL);
	EXPECT_EQ(map.v[0x171], ATKBD_KEY_HANJA);
	for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
		EXPECT_EQ(mask_bit(mask, i), i == 0x171 || i == 0x172) << i;
}

TEST(atkbd_rules, set3_and_scroll_keymaps)
{
	Keymap map;
	unsigned long mask[mask_words];
	build_keymap(map, mask, 3, false, false);
	EXPECT_EQ(map.v[0x1c], KEY_A);
	EXPECT_EQ(map.v[0xf2], ATKBD_KEY_HANGEUL);
	EXPECT_EQ(map.v[0xf1], ATKBD_KEY_HANJA);
	EXPECT_TRUE(mask_bit(mask, 0xf2));

	build_keymap(map, mask, 2, false, true);
	EXPECT_EQ(map.v[0xc5], ATKBD_SCR_1);
	EXPECT_EQ(map.v[0xe0], ATKBD_SCR_CLICK);
	EXPECT_EQ(map.v[0xd2], ATKBD_SCR_RIGHT);

	// Translated: set-2 code 0x45 is set-1 code 11, so 0xe0 11 scrolls.
	build_keymap(map, mask, 2, true, true);
	EXPECT_EQ(map.v[0x80 | 11], ATKBD_SCR_1);
	build_keymap(map, mask, 2, true, false);
	EXPECT_NE(map.v[0x80 | 11], ATKBD_SCR_1);
}

TEST(atkbd_rules, keymap_index_of_codes)
{
	struct Case {
		unsigned int code, set;
		bool e0;
		unsigned int expected;
	};
	const Case cases[] = {
		{0x1c, 2, false, 0x1c}, {0x1c, 2, true, 0x9c},  {0xf2, 2, false, 0x172},
		{0x83, 2, false, 0x103}, {0x1c, 3, false, 0x1c}, {0x1c, 3, true, 0x11c},
		{0xf2, 3, false, 0xf2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(keymap_index(c.code, c.set, c.e0), c.expected) << c.code;
}

TEST(atkbd_rules, reply_bytes_are_releases_only_after_their_key_was_pressed)
{
	unsigned long xl = 0;
	EXPECT_FALSE(need_xlate(xl, 0xaa)); // the self-test result
	EXPECT_FALSE(need_xlate(xl, 0xe0));
	EXPECT_TRUE(need_xlate(xl, 0x9e));  // a plain release
	xl = update_xl_bit(xl, 0x2a);	    // left shift pressed
	EXPECT_TRUE(need_xlate(xl, 0xaa));  // now its release
	xl = update_xl_bit(xl, 0xaa);
	EXPECT_FALSE(need_xlate(xl, 0xaa));
	xl = update_xl_bit(xl, 0x7a); // the key behind 0xfa
	EXPECT_TRUE(need_xlate(xl, 0xfa));
	EXPECT_FALSE(need_xlate(xl, 0xfe));
	EXPECT_EQ(update_xl_bit(xl, 0x1e), xl); // no reply byte: unchanged
}

TEST(atkbd_rules, oqo_fixup_moves_three_prefixed_codes_up)
{
	struct Case {
		bool translated;
		unsigned char emul;
		unsigned int code;
		unsigned int expected_code;
		unsigned char expected_emul;
	};
	const Case cases[] = {
		{true, 1, 0x64, 0xe4, 0}, {true, 1, 0x65, 0xe5, 0}, {true, 1, 0x66, 0xe6, 0},
		{true, 1, 0x67, 0x67, 1}, // other codes keep their prefix
		{true, 0, 0x64, 0x64, 0}, // only right after 0xe0
		{true, 2, 0x64, 0x64, 2},
		{false, 1, 0x64, 0x64, 1}, // only through a translating controller
	};
	for (const Case &c : cases) {
		Fixup f = oqo_scancode_fixup(c.translated, c.emul, c.code);
		EXPECT_EQ(f.code, c.expected_code) << c.code;
		EXPECT_EQ(f.emul, c.expected_emul) << c.code;
	}
}

TEST(atkbd_rules, repeat_requests_round_up_to_what_the_keyboard_offers)
{
	struct Case {
		int period, delay;
		int got_period, got_delay;
		u8 param;
	};
	const Case cases[] = {
		{33, 250, 33, 250, 0x00},   {40, 250, 42, 250, 0x02},  {33, 600, 33, 750, 0x40},
		{33, 2000, 33, 1000, 0x60}, {900, 250, 500, 250, 0x1f}, {500, 1000, 500, 1000, 0x7f},
		{0, 0, 33, 250, 0x00},
	};
	for (const Case &c : cases) {
		Repeat r = choose_repeat(c.period, c.delay);
		EXPECT_EQ(r.period_ms, c.got_period) << c.period;
		EXPECT_EQ(r.delay_ms, c.got_delay) << c.delay;
		EXPECT_EQ(r.param, c.param) << c.period << " " << c.delay;
	}
}

TEST(atkbd_rules, led_bytes)
{
	EXPECT_EQ(led_byte(true, false, false), 0x01);
	EXPECT_EQ(led_byte(false, true, false), 0x02);
	EXPECT_EQ(led_byte(false, false, true), 0x04);
	EXPECT_EQ(led_byte(true, true, true), 0x07);
	EXPECT_EQ(extra_led_byte(true, true, true, true, true), 0x37);
	EXPECT_EQ(extra_led_byte(false, false, false, true, false), 0x10);
}

// A keyboard that answers from a script: the commands it accepts, and the
// scancode set it reports.
struct ScriptedKeyboard {
	std::vector<int> accepts;
	unsigned char reported_set = 3;
	unsigned char ok_id[2] = {0, 0};
	std::vector<int> sent;

	int operator()(unsigned char *param, int command)
	{
		sent.push_back(command);
		bool ok = false;
		for (int c : accepts)
			ok |= c == command;
		if (!ok)
			return -1;
		if (command == ATKBD_CMD_GSCANSET)
			param[0] = reported_set;
		if (command == ATKBD_CMD_OK_GETID) {
			param[0] = ok_id[0];
			param[1] = ok_id[1];
		}
		return 0;
	}
};

TEST(atkbd_rules, set_selection)
{
	{
		ScriptedKeyboard kbd;
		SetChoice c = select_set(kbd, 3, false, true, false, 0xab83);
		EXPECT_EQ(c.set, 2u); // translated: always set 2, nothing sent
		EXPECT_TRUE(kbd.sent.empty());
	}
	{
		ScriptedKeyboard kbd;
		EXPECT_EQ(select_set(kbd, 2, false, false, false, 0xab83).set, 2u);
		EXPECT_TRUE(kbd.sent.empty());
	}
	{
		ScriptedKeyboard kbd{{ATKBD_CMD_EX_ENABLE}};
		SetChoice c = select_set(kbd, 2, true, false, false, 0xab83);
		EXPECT_EQ(c.set, 2u);
		EXPECT_TRUE(c.extra);
	}
	{
		ScriptedKeyboard kbd{{ATKBD_CMD_SSCANSET}};
		EXPECT_EQ(select_set(kbd, 2, false, false, false, 0xaca1).set, 3u);
	}
	{
		ScriptedKeyboard kbd{{ATKBD_CMD_SETALL_MB}};
		EXPECT_EQ(select_set(kbd, 2, false, false, true, 0xab83).set, 3u);
	}
	{
		// Keyboards that answer the alternative identifier stay in set 2.
		ScriptedKeyboard kbd{{ATKBD_CMD_OK_GETID}};
		kbd.ok_id[0] = 0x12;
		kbd.ok_id[1] = 0x34;
		SetChoice c = select_set(kbd, 3, false, false, false, 0xab83);
		EXPECT_EQ(c.set, 2u);
		EXPECT_EQ(c.id, 0x1234);
	}
	{
		ScriptedKeyboard kbd{{ATKBD_CMD_SSCANSET, ATKBD_CMD_GSCANSET, ATKBD_CMD_SETALL_MBR}};
		EXPECT_EQ(select_set(kbd, 3, false, false, false, 0xab83).set, 3u);
		EXPECT_EQ(kbd.sent.back(), ATKBD_CMD_SETALL_MBR);
	}
	{
		// One that does not report set 3 is put back in set 2 and
		// handled as such.
		ScriptedKeyboard kbd{{ATKBD_CMD_SSCANSET, ATKBD_CMD_GSCANSET, ATKBD_CMD_SETALL_MBR}};
		kbd.reported_set = 2;
		EXPECT_EQ(select_set(kbd, 3, false, false, false, 0xab83).set, 2u);
		EXPECT_EQ(kbd.sent.back(), ATKBD_CMD_SSCANSET);
	}
	{
		ScriptedKeyboard kbd{{}};
		EXPECT_EQ(select_set(kbd, 3, false, false, false, 0xab83).set, 2u);
	}
}

} // namespace
