// The console keyboard, driven through a test keyboard into a console
// line of the test's own, shown in the foreground: plain and shifted keys,
// caps lock, dead keys, raw and medium-raw codes, characters typed as
// digits, LEDs, function-key strings, cursor and keypad keys, meta keys,
// auto repeat, console switching keys, the notifier chain and the bell.
#include <varno/capability.h>
#include <varno/console.h>
#include <varno/cred.h>
#include <varno/console_struct.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/input.h>
#include <varno/kbd_kern.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/keyboard.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/ktest_wait.h>
#include <varno/notifier.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/kd.h>
#include <uapi/varno/termbits.h>
#include <uapi/varno/vt.h>

#include <initializer_list>

#include "../../input/input_ktest.h"

namespace {

constexpr unsigned int KEY_1 = 2, KEY_E = 18, KEY_ENTER = 28, KEY_LEFTCTRL = 29, KEY_A = 30, KEY_APOSTROPHE = 40,
		       KEY_LEFTSHIFT = 42, KEY_X = 45, KEY_B = 48, KEY_LEFTALT = 56, KEY_SPACE = 57, KEY_CAPSLOCK = 58,
		       KEY_F1 = 59, KEY_KP8 = 72, KEY_KP1 = 79, KEY_KP2 = 80, KEY_KP3 = 81, KEY_KPENTER = 96,
		       KEY_UP = 103, KEY_LEFT = 105, KEY_RIGHT = 106, KEY_FAR = 200;

// The tones the keyboard sent to the test device: the latest, the latest
// that was not 0, and how many.
struct DeviceLog {
	int tone;
	int sounding;
	int tones;
};
constinit DeviceLog device_log;

int test_device_event(struct input_dev *, unsigned int type, unsigned int code, int value)
{
	if (type == input_ev::snd && code == 2) {
		WRITE_ONCE(device_log.tone, value);
		if (value)
			WRITE_ONCE(device_log.sounding, value);
		WRITE_ONCE(device_log.tones, device_log.tones + 1);
	}
	return 0;
}

// The test keyboard's scancode table: wider than the AT keyboard's 512
// entries, so a scancode past those reaches this keyboard alone.
inline constexpr unsigned int test_keycodes = 1024;
inline constexpr unsigned int test_scancode = 0x300;
constinit u16 test_keycode_table[test_keycodes];

// A console line opened raw (no canonical input, no echo, no signals, no
// input translation or flow control), freed at the end with its console;
// its keyboard state is put back to the defaults.
class Line : public KtestConsoleLine {
public:
	Line(const char *name, unsigned int num)
		: KtestConsoleLine(name, num, ICANON | ECHO | ISIG, ICRNL | IXON)
	{
		if (ok())
			ioctl(KDGKBLED, reinterpret_cast<unsigned long>(&saved_leds_));
	}
	~Line()
	{
		if (!ok())
			return;
		// The flags and the defaults a reset restores, as they were
		// (the kana flag cannot be set by request).
		ioctl(KDSKBLED, saved_leds_ & 0x77);
		vt_reset_keyboard(static_cast<int>(num()));
		vt_reset_unicode(static_cast<int>(num()));
	}
	Line(const Line &) = delete;
	Line &operator=(const Line &) = delete;

	void drain()
	{
		char buf[64];
		while (read(buf, sizeof(buf)) > 0) {
		}
	}

private:
	unsigned char saved_leds_ = 0;
};

using Foreground = KtestForeground;

// A keyboard with every key below 128, a far key, the three LEDs, a tone
// and a scancode table; registered for the test's life, every key
// released at the end. A hardware-raw one claims to sit behind the PC
// keyboard controller and reports its scancodes.
class TestKeyboard {
public:
	explicit TestKeyboard(bool hw_raw = false)
	{
		device_log = {0, 0, 0};
		dev_ = input_allocate_device();
		if (!dev_)
			return;
		dev_->name = "ktest console keyboard";
		for (unsigned int i = 0; i < test_keycodes; i++)
			test_keycode_table[i] = 0;
		test_keycode_table[test_scancode] = 30;
		dev_->keycode = test_keycode_table;
		dev_->keycodesize = sizeof(test_keycode_table[0]);
		dev_->keycodemax = test_keycodes;
		if (hw_raw) {
			input_set_capability(dev_, input_ev::msc, input_code::msc_raw);
			dev_->id.bustype = input_code::bus_i8042;
			dev_->id.vendor = 0x0001;
			dev_->id.product = 0x0001;
		}
		for (unsigned int code = 1; code < 128; code++)
			input_set_capability(dev_, input_ev::key, code);
		input_set_capability(dev_, input_ev::key, KEY_FAR);
		for (unsigned int led : {0u, 1u, 2u})
			input_set_capability(dev_, input_ev::led, led);
		input_set_capability(dev_, input_ev::snd, 2);
		dev_->event = test_device_event;
		error_ = input_register_device(dev_);
		if (error_) {
			input_free_device(dev_);
			dev_ = nullptr;
		}
	}
	~TestKeyboard()
	{
		if (!dev_)
			return;
		for (unsigned int code = 1; code <= KEY_FAR; code++) {
			if (test_bit(code, dev_->key))
				key(code, 0);
		}
		input_unregister_device(dev_);
	}
	TestKeyboard(const TestKeyboard &) = delete;
	TestKeyboard &operator=(const TestKeyboard &) = delete;
	bool ok() const { return dev_ && !error_; }
	void key(unsigned int code, int value) { input_ktest::key_packet(dev_, code, value); }
	void tap(unsigned int code) { input_ktest::tap(dev_, code); }
	// Taps code while mod is held.
	void chord(unsigned int mod, unsigned int code)
	{
		key(mod, 1);
		tap(code);
		key(mod, 0);
	}
	struct input_dev *dev() const { return dev_; }

private:
	struct input_dev *dev_ = nullptr;
	int error_ = -ENOMEM;
};

// Everything a keyboard test needs: its line shown, the test keyboard.
struct Fixture {
	KtestPrivateFiles files;
	Line line;
	Foreground fg;
	TestKeyboard kbd;
	explicit Fixture(unsigned int num = 44, bool hw_raw = false)
		: line("kkbd", num), fg(static_cast<int>(num)), kbd(hw_raw)
	{
		if (line.vc)
			line.drain();
	}
	bool ok() const { return line.vc && fg.ok() && kbd.ok(); }
	// What the keys typed so far produced.
	long got(char *buf, size_t size) { return line.read(buf, size); }
};

long set_entry(Line &line, unsigned int table, unsigned int index, unsigned int value)
{
	struct kbentry e = {static_cast<u8>(table), static_cast<u8>(index), static_cast<u16>(value)};
	return line.ioctl(KDSKBENT, reinterpret_cast<unsigned long>(&e));
}

} // namespace

KTEST(keyboard, plain_keys_reach_the_console_input)
{
	Fixture f;
	KT_ASSERT(f.ok());
	for (unsigned int k : {KEY_A, KEY_B, KEY_1, KEY_SPACE, KEY_ENTER})
		f.kbd.tap(k);
	char buf[32];
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 5);
	KT_EXPECT_STREQ(buf, "ab1 \r");
	// Control with a letter is its control character.
	f.kbd.chord(KEY_LEFTCTRL, KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], '\001');
}

KTEST(keyboard, shift_and_caps_lock_choose_the_shifted_map)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[32];
	f.kbd.chord(KEY_LEFTSHIFT, KEY_A);
	f.kbd.chord(KEY_LEFTSHIFT, KEY_1);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "A!");
	KT_EXPECT_EQ(vt_get_shift_state(), 0);

	f.kbd.tap(KEY_CAPSLOCK);
	KT_EXPECT_EQ(vt_get_leds(f.line.vc->vc_num, kbd_led::caps_lock), 1);
	// Caps lock shifts letters only; with shift held a letter is small.
	f.kbd.tap(KEY_A);
	f.kbd.tap(KEY_1);
	f.kbd.chord(KEY_LEFTSHIFT, KEY_B);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "A1b");
	f.kbd.tap(KEY_CAPSLOCK);
	KT_EXPECT_EQ(vt_get_leds(f.line.vc->vc_num, kbd_led::caps_lock), 0);
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "a");

	// Held modifiers show in the shift state.
	f.kbd.key(KEY_LEFTSHIFT, 1);
	KT_EXPECT_EQ(vt_get_shift_state(), 1);
	f.kbd.key(KEY_LEFTALT, 1);
	KT_EXPECT_EQ(vt_get_shift_state(), 9);
	f.kbd.key(KEY_LEFTALT, 0);
	f.kbd.key(KEY_LEFTSHIFT, 0);
	KT_EXPECT_EQ(vt_get_shift_state(), 0);
}

KTEST(keyboard, dead_key_composes_with_the_next_character)
{
	Fixture f;
	KT_ASSERT(f.ok());
	// The apostrophe key as the acute dead key, and back to itself
	// however the case ends.
	struct PlainApostrophe {
		Line &line;
		~PlainApostrophe() { set_entry(line, 0, KEY_APOSTROPHE, 0x0027); }
	} restore{f.line};
	KT_ASSERT_EQ(set_entry(f.line, 0, KEY_APOSTROPHE, kbd_entry(kbd_key_type::dead, 1)), 0);
	char buf[32];
	f.kbd.tap(KEY_APOSTROPHE);
	f.kbd.tap(KEY_E);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]), 0xC3);
	KT_EXPECT_EQ(static_cast<u8>(buf[1]), 0xA9);
	f.kbd.tap(KEY_APOSTROPHE);
	f.kbd.tap(KEY_SPACE);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "'");
	f.kbd.tap(KEY_APOSTROPHE);
	f.kbd.tap(KEY_X);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "'x");
	// Enter sends a pending dead key first.
	f.kbd.tap(KEY_APOSTROPHE);
	f.kbd.tap(KEY_ENTER);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "'\r");
	// Translate mode sends the composed character's 8-bit form.
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::translate), 0);
	f.kbd.tap(KEY_APOSTROPHE);
	f.kbd.tap(KEY_E);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]), 0xE9);
	KT_EXPECT_EQ(set_entry(f.line, 0, KEY_APOSTROPHE, 0x0027), 0);
	f.kbd.tap(KEY_APOSTROPHE);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "'");
}

KTEST(keyboard, raw_mode_sends_pc_scancodes)
{
	Fixture f;
	KT_ASSERT(f.ok());
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::raw), 0);
	int mode = -1;
	KT_EXPECT_EQ(f.line.ioctl(KDGKBMODE, reinterpret_cast<unsigned long>(&mode)), 0);
	KT_EXPECT_EQ(mode, kb_mode_code::raw);
	char buf[32];
	f.kbd.tap(KEY_A);
	f.kbd.tap(KEY_KPENTER);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 6);
	const u8 want[] = {0x1E, 0x9E, 0xE0, 0x1C, 0xE0, 0x9C};
	for (unsigned int i = 0; i < sizeof(want); i++)
		KT_EXPECT_EQ(static_cast<u8>(buf[i]), want[i]);
	// Enter in raw mode runs no special function: no CR either.
	KT_EXPECT_EQ(f.line.ioctl(KDSKBMODE, 9), -EINVAL);
}

KTEST(keyboard, medium_raw_mode_sends_keycodes)
{
	Fixture f;
	KT_ASSERT(f.ok());
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::medium_raw), 0);
	char buf[32];
	f.kbd.tap(KEY_A);
	f.kbd.key(KEY_FAR, 1);
	f.kbd.key(KEY_FAR, 0);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 8);
	const u8 want[] = {0x1E, 0x9E, 0x00, 0x81, 0xC8, 0x80, 0x81, 0xC8};
	for (unsigned int i = 0; i < sizeof(want); i++)
		KT_EXPECT_EQ(static_cast<u8>(buf[i]), want[i]);
	// Modifiers still count in medium-raw mode.
	f.kbd.key(KEY_LEFTSHIFT, 1);
	KT_EXPECT_EQ(vt_get_shift_state(), 1);
	f.kbd.key(KEY_LEFTSHIFT, 0);
	KT_EXPECT_EQ(vt_get_shift_state(), 0);
}

KTEST(keyboard, alt_and_keypad_digits_type_a_character_code)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[32];
	f.kbd.key(KEY_LEFTALT, 1);
	for (unsigned int k : {KEY_KP1, KEY_KP2, KEY_KP3})
		f.kbd.tap(k);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 0);
	f.kbd.key(KEY_LEFTALT, 0);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 123);
	// Alt with a letter is the letter after ESC.
	f.kbd.chord(KEY_LEFTALT, KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "\033a");
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMETA, kb_meta_code::meta_bit), 0);
	int meta = 0;
	KT_EXPECT_EQ(f.line.ioctl(KDGKBMETA, reinterpret_cast<unsigned long>(&meta)), 0);
	KT_EXPECT_EQ(meta, kb_meta_code::meta_bit);
	f.kbd.chord(KEY_LEFTALT, KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]), 0xE1);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBMETA, 5), -EINVAL);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBMETA, kb_meta_code::esc_prefix), 0);
}

KTEST(keyboard, leds_follow_the_lock_flags_and_the_set_leds_request)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct input_dev *dev = f.kbd.dev();
	// The device's LED state, as the input core keeps it: num, caps, scroll.
	auto leds = [dev] {
		SpinLockIrqSaveGuard guard(dev->event_lock);
		return static_cast<int>(test_bit(0, dev->led) | test_bit(1, dev->led) << 1 | test_bit(2, dev->led) << 2);
	};
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, 0), 0);
	KT_ASSERT(ktest_wait_bounded([&] { return leds() == 0 && getledstate() == 0; }));
	f.kbd.tap(KEY_CAPSLOCK);
	KT_EXPECT(ktest_wait_bounded([&] { return leds() == 2; }));
	KT_EXPECT(ktest_wait_bounded([] { return getledstate() == 4; }));
	unsigned char byte = 0;
	KT_EXPECT_EQ(f.line.ioctl(KDGETLED, reinterpret_cast<unsigned long>(&byte)), 0);
	KT_EXPECT_EQ(byte, 4);
	KT_EXPECT_EQ(f.line.ioctl(KDGKBLED, reinterpret_cast<unsigned long>(&byte)), 0);
	KT_EXPECT_EQ(byte, 4);
	// A byte set by request is shown instead of the flags, until 8.
	KT_EXPECT_EQ(f.line.ioctl(KDSETLED, 1), 0);
	KT_EXPECT(ktest_wait_bounded([&] { return leds() == 4; }));
	KT_EXPECT_EQ(f.line.ioctl(KDSETLED, 8), 0);
	KT_EXPECT(ktest_wait_bounded([&] { return leds() == 2; }));
	// Flags 5 (scroll and caps) with defaults 7; bits outside 0x77 refused.
	KT_EXPECT_EQ(f.line.ioctl(KDSKBLED, 0x08), -EINVAL);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBLED, 0x75), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDGKBLED, reinterpret_cast<unsigned long>(&byte)), 0);
	KT_EXPECT_EQ(byte, 0x75);
	KT_EXPECT(ktest_wait_bounded([&] { return getledstate() == 5 && leds() == 6; }));
	// A stopped line shows on scroll lock.
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, 0), 0);
	struct tty_struct *tty = f.line.vc->port.tty;
	stop_tty(tty);
	KT_EXPECT_EQ(vt_get_leds(f.line.vc->vc_num, kbd_led::scroll_lock), 1);
	start_tty(tty);
	KT_EXPECT_EQ(vt_get_leds(f.line.vc->vc_num, kbd_led::scroll_lock), 0);
	KT_EXPECT(ktest_wait_bounded([] { return getledstate() == 0; }));
}

KTEST(keyboard, function_keys_send_their_strings)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[64];
	f.kbd.tap(KEY_F1);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 4);
	KT_EXPECT_STREQ(buf, "\033[[A");

	struct kbsentry *s = static_cast<struct kbsentry *>(kzalloc(sizeof(*s), GFP_KERNEL));
	KT_ASSERT(s != nullptr);
	s->kb_func = 0;
	strcpy(reinterpret_cast<char *>(s->kb_string), "hello, world");
	KT_EXPECT_EQ(f.line.ioctl(KDSKBSENT, reinterpret_cast<unsigned long>(s)), 0);
	f.kbd.tap(KEY_F1);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 12);
	KT_EXPECT_STREQ(buf, "hello, world");
	// The later strings moved up and still read back.
	s->kb_func = 1;
	KT_EXPECT_EQ(f.line.ioctl(KDGKBSENT, reinterpret_cast<unsigned long>(s)), 0);
	KT_EXPECT_STREQ(reinterpret_cast<char *>(s->kb_string), "\033[[B");
	s->kb_func = 0;
	strcpy(reinterpret_cast<char *>(s->kb_string), "\033[[A");
	KT_EXPECT_EQ(f.line.ioctl(KDSKBSENT, reinterpret_cast<unsigned long>(s)), 0);
	kfree(s);
	f.kbd.tap(KEY_F1);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 4);
	KT_EXPECT_STREQ(buf, "\033[[A");
}

KTEST(keyboard, cursor_and_keypad_keys_follow_the_console_modes)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[32];
	f.kbd.tap(KEY_UP);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "\033[A");
	f.line.write("\033[?1h");
	f.kbd.tap(KEY_UP);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "\033OA");
	f.line.write("\033[?1l");

	// Num lock off: the keypad edits; on: it types digits.
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, 0), 0);
	f.kbd.tap(KEY_KP8);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "\033[A");
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, LED_NUM), 0);
	f.kbd.tap(KEY_KP8);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "8");
	// Application keypad ("ESC =") sends application sequences.
	f.line.write("\033=");
	f.kbd.tap(KEY_KP8);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "\033Ox");
	f.line.write("\033>");
	// CR LF mode: Enter sends both.
	f.line.write("\033[20h");
	f.kbd.tap(KEY_ENTER);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "\r\n");
	f.line.write("\033[20l");
}

KTEST(keyboard, repeats_need_auto_repeat)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[32];
	f.kbd.key(KEY_A, 1);
	f.kbd.key(KEY_A, 2);
	f.kbd.key(KEY_A, 0);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "aa");
	f.line.write("\033[?8l");
	f.kbd.key(KEY_A, 1);
	f.kbd.key(KEY_A, 2);
	f.kbd.key(KEY_A, 0);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "a");
	f.line.write("\033[?8h");
}

KTEST(keyboard, off_mode_and_missing_maps_send_nothing)
{
	Fixture f;
	KT_ASSERT(f.ok());
	char buf[32];
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::off), 0);
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 0);
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::unicode), 0);
	// Shift with AltGr selects map 3, which does not exist.
	f.kbd.key(KEY_LEFTSHIFT, 1);
	f.kbd.key(100, 1);
	f.kbd.tap(KEY_A);
	f.kbd.key(100, 0);
	f.kbd.key(KEY_LEFTSHIFT, 0);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(vt_get_shift_state(), 0);
}

namespace {

struct NotifierLog {
	struct notifier_block nb;
	unsigned int keycodes, unicodes, keysyms, posts;
	bool stop_keysym;
};
constinit NotifierLog notifier_log;

int log_keyboard_event(struct notifier_block *, unsigned long code, void *data)
{
	auto *param = static_cast<struct keyboard_notifier_param *>(data);
	if (param->vc != vc_cons[fg_console].d)
		return NOTIFY_DONE;
	switch (code) {
	case keyboard_event::keycode:
		notifier_log.keycodes++;
		return NOTIFY_DONE;
	case keyboard_event::keysym:
		notifier_log.keysyms++;
		return notifier_log.stop_keysym ? NOTIFY_STOP : NOTIFY_DONE;
	case keyboard_event::post_keysym:
		notifier_log.posts++;
		return NOTIFY_DONE;
	default:
		return NOTIFY_DONE;
	}
}

} // namespace

KTEST(keyboard, notifier_sees_every_key_and_can_stop_it)
{
	Fixture f;
	KT_ASSERT(f.ok());
	notifier_log = {};
	notifier_log.nb.notifier_call = log_keyboard_event;
	KT_ASSERT_EQ(register_keyboard_notifier(&notifier_log.nb), 0);
	char buf[32];
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(notifier_log.keycodes, 2u);
	KT_EXPECT_EQ(notifier_log.keysyms, 2u);
	KT_EXPECT_EQ(notifier_log.posts, 2u);
	notifier_log.stop_keysym = true;
	f.kbd.tap(KEY_B);
	KT_EXPECT_EQ(notifier_log.posts, 2u);
	unregister_keyboard_notifier(&notifier_log.nb);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "a");
}

KTEST(keyboard, console_keys_switch_consoles)
{
	Fixture f(43);
	KT_ASSERT(f.ok());
	Line other("kkbd2", 44);
	KT_ASSERT(other.vc != nullptr);
	// Alt with the right arrow goes to the next console, left comes back.
	f.kbd.chord(KEY_LEFTALT, KEY_RIGHT);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(fg_console) == 44; }));
	f.kbd.chord(KEY_LEFTALT, KEY_LEFT);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(fg_console) == 43; }));
	// Alt with F1 shows console 0.
	f.kbd.chord(KEY_LEFTALT, KEY_F1);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(fg_console) == 0; }));
	KT_EXPECT(Foreground::show(43));
}

KTEST(keyboard, key_map_entries_through_the_ioctls)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct kbentry e = {0, KEY_A, 0};
	KT_EXPECT_EQ(f.line.ioctl(KDGKBENT, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT_EQ(e.kb_value, 0x0B61);
	// Map 3 does not exist.
	e = {3, 0, 0};
	KT_EXPECT_EQ(f.line.ioctl(KDGKBENT, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT_EQ(e.kb_value, 0x027F);
	e = {3, 5, 0};
	KT_EXPECT_EQ(f.line.ioctl(KDGKBENT, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT_EQ(e.kb_value, 0x0200);
	// A keypad value past 19 and a Unicode entry outside Unicode mode.
	KT_EXPECT_EQ(set_entry(f.line, 0, KEY_A, 0x0314), -EINVAL);
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::translate), 0);
	KT_EXPECT_EQ(set_entry(f.line, 0, KEY_A, 0x20AC), -EINVAL);
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::unicode), 0);
	// A Unicode entry is sent as UTF-8.
	KT_EXPECT_EQ(set_entry(f.line, 0, KEY_A, 0x20AC ^ 0xF000), 0);
	char buf[32];
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_STREQ(buf, "\xE2\x82\xAC");
	KT_EXPECT_EQ(set_entry(f.line, 0, KEY_A, 0x0B61), 0);
	// Map 3 made and removed at run time.
	unsigned int maps = keymap_count;
	KT_EXPECT_EQ(set_entry(f.line, 3, KEY_A, 0x0B41), 0);
	KT_EXPECT_EQ(keymap_count, maps + 1);
	e = {3, KEY_B, 0};
	KT_EXPECT_EQ(f.line.ioctl(KDGKBENT, reinterpret_cast<unsigned long>(&e)), 0);
	KT_EXPECT_EQ(e.kb_value, 0x0200);
	KT_EXPECT_EQ(set_entry(f.line, 3, 0, 0x027F), 0);
	KT_EXPECT_EQ(keymap_count, maps);
	KT_EXPECT(key_maps[3] == nullptr);
	// Map 0 is never removed.
	KT_EXPECT_EQ(set_entry(f.line, 0, 0, 0x027F), 0);
	KT_EXPECT(key_maps[0] != nullptr);
}

KTEST(keyboard, bell_sends_a_tone_and_stops_it)
{
	Fixture f;
	KT_ASSERT(f.ok());
	kd_mksound(440, 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 440);
	kd_mksound(0, 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 0);
	// A timed tone is sent, then stops by itself.
	int sent = READ_ONCE(device_log.tones);
	kd_mksound(750, 1);
	KT_EXPECT(READ_ONCE(device_log.tones) > sent);
	KT_EXPECT_EQ(READ_ONCE(device_log.sounding), 750);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(device_log.tone) == 0; }));
	// The console's bell character sounds it.
	int before = READ_ONCE(device_log.tones);
	f.line.write("\007");
	KT_EXPECT(READ_ONCE(device_log.tones) > before);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(device_log.tone) == 0; }));
}

namespace {

// The caller's effective capabilities without one, for a scope.
class WithoutCapability {
public:
	explicit WithoutCapability(int cap) : creds_(prepare_creds())
	{
		if (!creds_)
			return;
		cap_lower(creds_->cap_effective, cap);
		saved_ = override_creds(creds_);
	}
	~WithoutCapability()
	{
		if (!creds_)
			return;
		revert_creds(saved_);
		put_cred(creds_);
	}
	WithoutCapability(const WithoutCapability &) = delete;
	WithoutCapability &operator=(const WithoutCapability &) = delete;
	bool ok() const { return creds_ != nullptr; }

private:
	struct cred *creds_;
	const struct cred *saved_ = nullptr;
};

long get_keycode(Line &line, unsigned int scancode, unsigned int *keycode)
{
	struct kbkeycode k = {scancode, 0};
	long r = line.ioctl(KDGETKEYCODE, reinterpret_cast<unsigned long>(&k));
	*keycode = k.keycode;
	return r;
}

long set_keycode(Line &line, unsigned int scancode, unsigned int keycode)
{
	struct kbkeycode k = {scancode, keycode};
	return line.ioctl(KDSETKEYCODE, reinterpret_cast<unsigned long>(&k));
}

} // namespace

KTEST(keyboard, keycodes_are_read_and_set_in_the_keyboards_table)
{
	Fixture f;
	KT_ASSERT(f.ok());
	unsigned int keycode = 0;
	KT_EXPECT_EQ(get_keycode(f.line, test_scancode, &keycode), 0);
	KT_EXPECT_EQ(keycode, 30u);
	KT_EXPECT_EQ(set_keycode(f.line, test_scancode, KEY_B), 0);
	KT_EXPECT_EQ(test_keycode_table[test_scancode], KEY_B);
	KT_EXPECT_EQ(get_keycode(f.line, test_scancode, &keycode), 0);
	KT_EXPECT_EQ(keycode, static_cast<unsigned int>(KEY_B));
	// A scancode no attached keyboard has, and a keycode past the last.
	KT_EXPECT_EQ(get_keycode(f.line, test_keycodes, &keycode), -EINVAL);
	KT_EXPECT_EQ(set_keycode(f.line, test_keycodes, KEY_A), -EINVAL);
	KT_EXPECT_EQ(set_keycode(f.line, test_scancode, input_max::key + 1), -EINVAL);
	KT_EXPECT_EQ(test_keycode_table[test_scancode], KEY_B);
	{
		WithoutCapability unprivileged(CAP_SYS_TTY_CONFIG);
		KT_ASSERT(unprivileged.ok());
		KT_EXPECT_EQ(set_keycode(f.line, test_scancode, KEY_A), -EPERM);
		KT_EXPECT_EQ(get_keycode(f.line, test_scancode, &keycode), 0);
	}
	KT_EXPECT_EQ(test_keycode_table[test_scancode], KEY_B);
}

namespace {

// A keyboard with one key and auto repeat, for the rate request; it
// presses nothing, so it never repeats.
class RepeatingKeyboard {
public:
	RepeatingKeyboard()
	{
		dev_ = input_allocate_device();
		if (!dev_)
			return;
		dev_->name = "ktest repeating keyboard";
		input_set_capability(dev_, input_ev::key, KEY_A);
		__set_bit(input_ev::rep, dev_->evbit);
		error_ = input_register_device(dev_);
		if (error_) {
			input_free_device(dev_);
			dev_ = nullptr;
		}
	}
	~RepeatingKeyboard()
	{
		if (dev_)
			input_unregister_device(dev_);
	}
	RepeatingKeyboard(const RepeatingKeyboard &) = delete;
	RepeatingKeyboard &operator=(const RepeatingKeyboard &) = delete;
	bool ok() const { return dev_ && !error_; }
	struct input_dev *dev() const { return dev_; }

private:
	struct input_dev *dev_ = nullptr;
	int error_ = -ENOMEM;
};

long rate(Line &line, int delay, int period, struct kbd_repeat *out)
{
	*out = {delay, period};
	return line.ioctl(KDKBDRATE, reinterpret_cast<unsigned long>(out));
}

} // namespace

KTEST(keyboard, repeat_rate_reaches_every_repeating_keyboard)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct kbd_repeat r;
	// Nothing applied: the values of the last repeating keyboard, which
	// the other keyboards get back at the end.
	KT_ASSERT_EQ(rate(f.line, 0, 0, &r), 0);
	struct kbd_repeat saved = r;
	{
		RepeatingKeyboard rk;
		KT_ASSERT(rk.ok());
		KT_EXPECT_EQ(rate(f.line, 500, 40, &r), 0);
		KT_EXPECT_EQ(r.delay, 500);
		KT_EXPECT_EQ(r.period, 40);
		KT_EXPECT_EQ(rk.dev()->rep[input_code::rep_delay], 500);
		KT_EXPECT_EQ(rk.dev()->rep[input_code::rep_period], 40);
		// Only values above 0 are applied.
		KT_EXPECT_EQ(rate(f.line, -1, 0, &r), 0);
		KT_EXPECT_EQ(r.delay, 500);
		KT_EXPECT_EQ(r.period, 40);
		KT_EXPECT_EQ(rate(f.line, 0, 100, &r), 0);
		KT_EXPECT_EQ(r.delay, 500);
		KT_EXPECT_EQ(r.period, 100);
		{
			WithoutCapability unprivileged(CAP_SYS_TTY_CONFIG);
			KT_ASSERT(unprivileged.ok());
			KT_EXPECT_EQ(rate(f.line, 250, 33, &r), -EPERM);
		}
		KT_EXPECT_EQ(rk.dev()->rep[input_code::rep_delay], 500);
		KT_EXPECT_EQ(f.line.ioctl(KDKBDRATE, 8), -EFAULT);
	}
	if (saved.delay > 0 || saved.period > 0)
		KT_EXPECT_EQ(rate(f.line, saved.delay, saved.period, &r), 0);
}

KTEST(keyboard, sound_and_tone_requests_divide_the_pit_clock)
{
	Fixture f;
	KT_ASSERT(f.ok());
	// 1193182 Hz / 2711 = 440 Hz, until changed.
	KT_EXPECT_EQ(f.line.ioctl(KDSETSOUND, 2711), 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 440);
	KT_EXPECT_EQ(f.line.ioctl(KDSETSOUND, 0), 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 0);
	// 1193182 / 1193 = 1000 Hz for 4 ms, one jiffy: it stops by itself.
	KT_EXPECT_EQ(f.line.ioctl(KDSETTONE, 4ul << 16 | 1193), 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.sounding), 1000);
	KT_EXPECT(ktest_wait_bounded([] { return READ_ONCE(device_log.tone) == 0; }));
	// Below 4 ms is no jiffy at all, and no divisor is no tone: silence.
	KT_EXPECT_EQ(f.line.ioctl(KDSETSOUND, 2711), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDSETTONE, 3ul << 16 | 1193), 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDSETSOUND, 2711), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDSETTONE, 100ul << 16), 0);
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 0);
	{
		WithoutCapability unprivileged(CAP_SYS_TTY_CONFIG);
		KT_ASSERT(unprivileged.ok());
		// Not the caller's controlling terminal either.
		KT_EXPECT_EQ(f.line.ioctl(KDSETSOUND, 2711), -EPERM);
		KT_EXPECT_EQ(f.line.ioctl(KDSETTONE, 100ul << 16 | 1193), -EPERM);
	}
	KT_EXPECT_EQ(READ_ONCE(device_log.tone), 0);
}

KTEST(keyboard, wide_arguments_are_not_cut_to_32_bits)
{
	Fixture f;
	KT_ASSERT(f.ok());
	int mode = -1;
	KT_ASSERT_EQ(f.line.ioctl(KDGKBMODE, reinterpret_cast<unsigned long>(&mode)), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBMODE, 0x100000000ul | kb_mode_code::translate), -EINVAL);
	int now = -1;
	KT_EXPECT_EQ(f.line.ioctl(KDGKBMODE, reinterpret_cast<unsigned long>(&now)), 0);
	KT_EXPECT_EQ(now, mode);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBMETA, 0x100000000ul | kb_meta_code::meta_bit), -EINVAL);
	KT_EXPECT_EQ(f.line.ioctl(KDGKBMETA, reinterpret_cast<unsigned long>(&now)), 0);
	KT_EXPECT_EQ(now, kb_meta_code::esc_prefix);
	KT_EXPECT_EQ(f.line.ioctl(KDSKBLED, 0x100000000ul | LED_NUM), -EINVAL);
	// Set-LEDs with more than 7 gives the flags back, whatever the width.
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, LED_NUM), 0);
	KT_EXPECT_EQ(f.line.ioctl(KDSETLED, LED_SCR | LED_CAP), 0);
	KT_EXPECT(ktest_wait_bounded([] { return getledstate() == (LED_SCR | LED_CAP); }));
	KT_EXPECT_EQ(f.line.ioctl(KDSETLED, 0x100000000ul | LED_SCR | LED_NUM), 0);
	KT_EXPECT(ktest_wait_bounded([] { return getledstate() == LED_NUM; }));
}

KTEST(keyboard, a_map_past_the_limit_needs_sys_resource)
{
	Fixture f;
	KT_ASSERT(f.ok());
	unsigned int count_before = keymap_count;
	u16 *const ctrl_alt = key_maps[12];
	KT_ASSERT(ctrl_alt != nullptr);
	// Unhooking a default map keeps it counted, so filling every other
	// slot reaches the limit with slot 12 still empty.
	struct Maps {
		Line &line;
		u16 *ctrl_alt;
		unsigned int count;
		~Maps()
		{
			for (unsigned int m = 1; m < MAX_NR_KEYMAPS; m++) {
				if (key_maps[m] && key_maps[m][0] == 0xF27E)
					set_entry(line, m, 0, 0x027F);
			}
			key_maps[12] = ctrl_alt;
			keymap_count = count;
		}
	} restore{f.line, ctrl_alt, count_before};
	KT_ASSERT_EQ(set_entry(f.line, 12, 0, 0x027F), 0);
	KT_ASSERT(key_maps[12] == nullptr);
	KT_EXPECT_EQ(keymap_count, count_before);
	for (unsigned int m = 1; m < MAX_NR_KEYMAPS && keymap_count < MAX_NR_KEYMAPS; m++) {
		if (m != 12 && !key_maps[m])
			KT_ASSERT_EQ(set_entry(f.line, m, KEY_A, 0x0B61), 0);
	}
	KT_ASSERT_EQ(keymap_count, MAX_NR_KEYMAPS);
	KT_ASSERT(key_maps[12] == nullptr);
	{
		WithoutCapability no_resource(CAP_SYS_RESOURCE);
		KT_ASSERT(no_resource.ok());
		KT_EXPECT_EQ(set_entry(f.line, 12, KEY_A, 0x0B61), -EPERM);
		KT_EXPECT(key_maps[12] == nullptr);
		// A map that exists is still written.
		KT_EXPECT_EQ(set_entry(f.line, 1, KEY_A, 0x0B41), 0);
	}
	KT_EXPECT_EQ(set_entry(f.line, 12, KEY_A, 0x0B61), 0);
	KT_EXPECT_EQ(keymap_count, MAX_NR_KEYMAPS + 1);
	KT_EXPECT(key_maps[12] != nullptr && key_maps[12] != ctrl_alt);
}

KTEST(keyboard, a_hardware_raw_keyboard_sends_its_own_scancodes)
{
	Fixture f(44, true);
	KT_ASSERT(f.ok());
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::raw), 0);
	char buf[32];
	// Its key events emulate nothing; its scancodes go out as they are.
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 0);
	for (int code : {0x1E, 0x9E, 0xE0}) {
		input_event(f.kbd.dev(), input_ev::msc, input_code::msc_raw, code);
		input_event(f.kbd.dev(), input_ev::syn, input_code::syn_report, 0);
	}
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 3);
	KT_EXPECT_EQ(static_cast<u8>(buf[0]), 0x1E);
	KT_EXPECT_EQ(static_cast<u8>(buf[1]), 0x9E);
	KT_EXPECT_EQ(static_cast<u8>(buf[2]), 0xE0);
	// Outside raw mode the scancodes are dropped and the keys translate.
	KT_ASSERT_EQ(f.line.ioctl(KDSKBMODE, kb_mode_code::unicode), 0);
	input_event(f.kbd.dev(), input_ev::msc, input_code::msc_raw, 0x1E);
	input_event(f.kbd.dev(), input_ev::syn, input_code::syn_report, 0);
	f.kbd.tap(KEY_A);
	KT_EXPECT_EQ(f.got(buf, sizeof(buf)), 1);
	KT_EXPECT_STREQ(buf, "a");
}

KTEST(keyboard, a_line_without_a_console_answers_no_request)
{
	auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
	KT_ASSERT(tty != nullptr);
	unsigned char subcode = TIOCL_GETFGCONSOLE;
	unsigned long arg = reinterpret_cast<unsigned long>(&subcode);
	KT_EXPECT_EQ(vt_ioctl(tty, TIOCVARNO, arg), -ENOIOCTLCMD);
	KT_EXPECT_EQ(vt_compat_ioctl(tty, TIOCVARNO, arg), -ENOIOCTLCMD);
	KT_EXPECT_EQ(vt_ioctl(tty, KDSKBMETA, kb_meta_code::meta_bit), -ENOIOCTLCMD);
	KT_EXPECT_EQ(vt_compat_ioctl(tty, KDSKBMETA, kb_meta_code::meta_bit), -ENOIOCTLCMD);
	kfree(tty);
}

namespace {

// Rewrites of the LED byte on another processor while the key path
// toggles caps lock here.
struct LedWriter {
	unsigned int console;
	int rounds;
	bool done;
};

int write_leds(void *data)
{
	auto *w = static_cast<LedWriter *>(data);
	for (int i = 0; i < w->rounds; i++) {
		vt_kbd_con_stop(static_cast<int>(w->console));
		vt_kbd_con_start(static_cast<int>(w->console));
		setledstate(&kbd_table[w->console], 8);
	}
	WRITE_ONCE(w->done, true);
	return 0;
}

} // namespace

KTEST(keyboard, lock_toggles_and_led_requests_lose_no_update)
{
	Fixture f;
	KT_ASSERT(f.ok());
	KT_ASSERT_EQ(f.line.ioctl(KDSKBLED, 0), 0);
	unsigned int num = f.line.vc->vc_num;
	LedWriter w = {num, 2000, false};
	struct task_struct *t = kthread_run(write_leds, &w, "ktest-leds");
	KT_ASSERT(!IS_ERR(t));
	// An even number of caps-lock taps while the other side rewrites the
	// byte: caps lock must end off, the scroll-lock flag clear.
	int taps = 0;
	while (!READ_ONCE(w.done) || taps % 2) {
		f.kbd.tap(KEY_CAPSLOCK);
		taps++;
		// On one processor the writer runs only when this side yields.
		cond_resched();
	}
	f.line.drain();
	KT_EXPECT(taps > 0);
	KT_EXPECT_EQ(vt_get_leds(static_cast<int>(num), kbd_led::caps_lock), 0);
	KT_EXPECT_EQ(vt_get_leds(static_cast<int>(num), kbd_led::scroll_lock), 0);
	unsigned char byte = 0xFF;
	KT_EXPECT_EQ(f.line.ioctl(KDGKBLED, reinterpret_cast<unsigned long>(&byte)), 0);
	KT_EXPECT_EQ(byte, 0);
}
