// Mouse-button emulation rules: which emulated button a key stands for,
// with the middle button winning a shared code, and the button state a
// key event gives.
#include <gtest/gtest.h>

#include <varno/mac_hid_rules.h>

TEST(MacHidRules, ChosenKeysStandForTheMiddleAndRightButtons)
{
	struct Case {
		const char *what;
		unsigned int code;
		int button2, button3;
		unsigned int button;
	};
	const Case cases[] = {
		{"default middle key", 97, 97, 100, input_code::btn_middle},
		{"default right key", 100, 97, 100, input_code::btn_right},
		{"another key", 30, 97, 100, 0},
		{"a code chosen for both is the middle button", 100, 100, 100, input_code::btn_middle},
		{"a negative choice matches nothing", 97, -1, -97, 0},
		{"key 0 can be chosen", 0, 0, 100, input_code::btn_middle},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mac_hid_button_for(c.code, c.button2, c.button3), c.button) << c.what;
}

TEST(MacHidRules, PressAndRepeatHoldTheButtonReleaseLetsGo)
{
	EXPECT_EQ(mac_hid_button_value(0), 0);
	EXPECT_EQ(mac_hid_button_value(1), 1);
	EXPECT_EQ(mac_hid_button_value(2), 1);
	EXPECT_EQ(mac_hid_button_value(-5), 1);
}
