// In-kernel test helpers for input devices of the tests' own: key events
// sent as a keyboard driver sends them.
#pragma once

#include <varno/input.h>

// A key event from dev, followed by the report that ends its packet.
inline void ktest_input_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, input_ev::key, code, value);
	input_event(dev, input_ev::syn, input_code::syn_report, 0);
}

// A press and a release of code, each its own packet.
inline void ktest_input_tap(struct input_dev *dev, unsigned int code)
{
	ktest_input_key(dev, code, 1);
	ktest_input_key(dev, code, 0);
}
