// Mouse-button emulation on plain values: which emulated button a key
// stands for, and the button's state for a key event. drivers/macintosh/
// mac_hid.cpp applies them; the host tests check them as tables.
#pragma once

#include <varno/input_rules.h>

// The emulated mouse's button for a key code, or 0 for a key that is not
// one of the two chosen: the middle-button key is compared first, so a
// code chosen for both buttons is the middle button.
constexpr unsigned int mac_hid_button_for(unsigned int code, int button2_keycode, int button3_keycode)
{
	if (static_cast<long>(code) == button2_keycode)
		return input_code::btn_middle;
	if (static_cast<long>(code) == button3_keycode)
		return input_code::btn_right;
	return 0;
}

// A press and a repeat both hold the button down.
constexpr int mac_hid_button_value(int value) { return value ? 1 : 0; }
