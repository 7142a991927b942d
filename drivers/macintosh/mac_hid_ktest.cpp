// Mouse-button emulation over a test-only keyboard: the chosen keys
// become buttons of the emulated mouse and reach no other handler, the
// middle-button code wins when both codes are the same, a refused value
// keeps the old one, and switching on twice attaches once.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/input.h>
#include <varno/ktest.h>
#include <varno/ktest_proc.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <initializer_list>

#include "../input/input_ktest.h"

namespace {

constexpr unsigned int KEY_A = 30, KEY_RIGHTCTRL = 97, KEY_RIGHTALT = 100;
constexpr const char *KEYBOARD_NAME = "ktest mac_hid keyboard";
constexpr const char *MOUSE_NAME = "Macintosh mouse button emulation";

constinit input_ktest::Recorder keyboard_recorder, mouse_recorder;

bool keyboard_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strcmp(dev->name, KEYBOARD_NAME);
}

bool mouse_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strcmp(dev->name, MOUSE_NAME);
}

// The key events a recorder saw: the reports between them are left out.
bool recorded(input_ktest::Recorder &r, unsigned int code, int value)
{
	return input_ktest::recorder_has(&r, input_ev::key, code, value);
}

unsigned int recorded_count(input_ktest::Recorder &r) { return input_ktest::recorder_count(&r, input_ev::key); }

// Writes or reads one of the emulation's files as a user would.
long write_file(const char *name, const char *text)
{
	char path[96] = "sys/dev/mac_hid/";
	strcat(path, name);
	struct file *file = ktest_open_in_proc(path, O_WRONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	loff_t pos = 0;
	long ret = __kernel_write(file, text, strlen(text), &pos);
	fput(file);
	return ret;
}

int read_number(const char *name)
{
	char path[96] = "sys/dev/mac_hid/";
	strcat(path, name);
	struct file *file = ktest_open_in_proc(path);
	if (IS_ERR(file))
		return -1000;
	char buf[24] = {};
	loff_t pos = 0;
	long got;
	{
		KernelAddrLimitGuard kernel_buffers;
		got = file->f_op->read(file, buf, sizeof(buf) - 1, &pos);
	}
	fput(file);
	if (got <= 0)
		return -1000;
	int value = 0;
	bool negative = buf[0] == '-';
	for (const char *p = buf + negative; *p >= '0' && *p <= '9'; p++)
		value = value * 10 + (*p - '0');
	return negative ? -value : value;
}

unsigned int emulation_handles(struct input_dev *dev) { return input_ktest::handles_named(dev, "mac-button-emul"); }

// The emulation on, a keyboard with the two default keys and another, and
// a recorder on the keyboard and one on the emulated mouse; everything is
// put back at the end, the emulation off and the key codes at their
// defaults.
struct Setup {
	int error;
	struct input_dev *dev = nullptr;
	bool keyboard_recording = false, mouse_recording = false;

	Setup() : error(static_cast<int>(write_file("mouse_button_emulation", "1\n")))
	{
		if (error < 0)
			return;
		error = input_ktest::recorder_register(&mouse_recorder, "ktest-mac-hid-mouse", mouse_match);
		if (error)
			return;
		mouse_recording = true;
		error = input_ktest::recorder_register(&keyboard_recorder, "ktest-mac-hid-keyboard", keyboard_match);
		if (error)
			return;
		keyboard_recording = true;
		dev = input_allocate_device();
		if (!dev) {
			error = -ENOMEM;
			return;
		}
		dev->name = KEYBOARD_NAME;
		for (unsigned int code : {KEY_A, KEY_RIGHTCTRL, KEY_RIGHTALT})
			input_set_capability(dev, input_ev::key, code);
		error = input_register_device(dev);
		if (error) {
			input_free_device(dev);
			dev = nullptr;
		}
	}
	~Setup()
	{
		if (dev)
			input_unregister_device(dev);
		if (keyboard_recording)
			input_unregister_handler(&keyboard_recorder.handler);
		if (mouse_recording)
			input_unregister_handler(&mouse_recorder.handler);
		write_file("mouse_button_emulation", "0\n");
		write_file("mouse_button2_keycode", "97\n");
		write_file("mouse_button3_keycode", "100\n");
	}
	bool ready() const { return !error && dev && keyboard_recorder.connected && mouse_recorder.connected; }
	void key(unsigned int code, int value) { input_ktest::key_packet(dev, code, value); }
};

} // namespace

KTEST(mac_hid, chosen_keys_become_buttons_and_reach_no_other_handler)
{
	Setup s;
	KT_ASSERT(s.ready());
	KT_EXPECT_EQ(read_number("mouse_button2_keycode"), 97);
	KT_EXPECT_EQ(read_number("mouse_button3_keycode"), 100);
	s.key(KEY_RIGHTCTRL, 1);
	KT_EXPECT(recorded(mouse_recorder, input_code::btn_middle, 1));
	s.key(KEY_RIGHTCTRL, 2);
	s.key(KEY_RIGHTCTRL, 0);
	KT_EXPECT(recorded(mouse_recorder, input_code::btn_middle, 0));
	s.key(KEY_RIGHTALT, 1);
	s.key(KEY_RIGHTALT, 0);
	KT_EXPECT(recorded(mouse_recorder, input_code::btn_right, 1));
	KT_EXPECT(recorded(mouse_recorder, input_code::btn_right, 0));
	KT_EXPECT_EQ(recorded_count(mouse_recorder), 4u);
	s.key(KEY_A, 1);
	s.key(KEY_A, 0);
	// Only the other key reached the keyboard's handlers.
	KT_EXPECT_EQ(recorded_count(keyboard_recorder), 2u);
	KT_EXPECT(recorded(keyboard_recorder, KEY_A, 1));
	KT_EXPECT(recorded(keyboard_recorder, KEY_A, 0));
}

KTEST(mac_hid, same_code_for_both_buttons_is_the_middle_button_and_changes_apply_at_once)
{
	Setup s;
	KT_ASSERT(s.ready());
	KT_ASSERT_EQ(write_file("mouse_button2_keycode", "100\n"), 4L);
	s.key(KEY_RIGHTALT, 1);
	s.key(KEY_RIGHTALT, 0);
	KT_EXPECT(recorded(mouse_recorder, input_code::btn_middle, 1));
	KT_EXPECT(!recorded(mouse_recorder, input_code::btn_right, 1));
	// The old middle-button key is an ordinary key again.
	s.key(KEY_RIGHTCTRL, 1);
	s.key(KEY_RIGHTCTRL, 0);
	KT_EXPECT(recorded(keyboard_recorder, KEY_RIGHTCTRL, 1));
}

KTEST(mac_hid, refused_value_keeps_the_old_one_and_switching_on_twice_attaches_once)
{
	Setup s;
	KT_ASSERT(s.ready());
	KT_EXPECT_EQ(write_file("mouse_button_emulation", "2\n"), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(read_number("mouse_button_emulation"), 1);
	KT_EXPECT_EQ(write_file("mouse_button_emulation", "1\n"), 2L);
	KT_EXPECT_EQ(emulation_handles(s.dev), 1u);
	KT_EXPECT_EQ(write_file("mouse_button_emulation", "0\n"), 2L);
	KT_EXPECT_EQ(emulation_handles(s.dev), 0u);
	// Off, the keys pass; the mouse is gone with its recorder's handle.
	KT_EXPECT(!mouse_recorder.connected);
	s.key(KEY_RIGHTCTRL, 1);
	s.key(KEY_RIGHTCTRL, 0);
	KT_EXPECT(recorded(keyboard_recorder, KEY_RIGHTCTRL, 1));
	KT_EXPECT_EQ(write_file("mouse_button_emulation", "2\n"), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(read_number("mouse_button_emulation"), 0);
}
