// The braille console, driven as a user drives it: text written to
// console lines of the test's own, keys typed on a test keyboard, the
// display a console that records every frame. The second suite attaches a
// real serial console through the "console=brl" choice that its boot
// gives, on the second serial line, whose far end sends every byte back.
#include "braille_console_internal.h"

#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/termbits.h>
#include <varno/bitops.h>
#include <varno/braille.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_console.h>
#include <varno/ktest_files.h>
#include <varno/ktest_wait.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <initializer_list>

#include "../../input/input_ktest.h"
#include "../../tty/serial/8250/8250.h"

namespace {

namespace br = braille_console_rules;
using braille_console::braille_co;

constexpr unsigned int KEY_A = 30, KEY_CAPSLOCK = 58, KEY_HOME = 102, KEY_UP = 103, KEY_PAGEUP = 104,
		       KEY_LEFT = 105, KEY_RIGHT = 106, KEY_DOWN = 108, KEY_PAGEDOWN = 109, KEY_INSERT = 110;

// ---- The recording display ------------------------------------------

// Every frame the driver wrote, one write each, and the line settings its
// setup was given.
struct Recording {
	spinlock_t lock;
	u8 frames[16][br::FRAME_MAX];
	size_t lengths[16];
	unsigned int count; // frames written; the last 16 are kept
	char options[16];
	bool options_null;
	int setup_result;
};
constinit Recording recording;

void recording_write(struct console *, const char *s, unsigned int n)
{
	SpinLockIrqSaveGuard guard(recording.lock);
	const unsigned int slot = recording.count++ % 16;
	recording.lengths[slot] = n < br::FRAME_MAX ? n : br::FRAME_MAX;
	memcpy(recording.frames[slot], s, recording.lengths[slot]);
}

// Notes its options, then edits them as a setup may: a later attach must
// still be given the display's own settings.
int recording_setup(struct console *, char *options)
{
	recording.options_null = options == nullptr;
	if (options) {
		strlcpy(recording.options, options, sizeof(recording.options));
		options[0] = 'X';
	}
	return recording.setup_result;
}

unsigned int frames_written()
{
	SpinLockIrqSaveGuard guard(recording.lock);
	return recording.count;
}

// Whether the last frame written shows text (blank-padded).
bool shows(const char *text)
{
	br::ConsoleLine line = {{}, 0, 0};
	for (int i = 0; text[i] && i < br::WIDTH; i++)
		line.console_buf[i] = static_cast<unsigned char>(text[i]);
	u8 want[br::FRAME_MAX];
	const size_t n = br::encode_frame(line.console_buf, want);
	SpinLockIrqSaveGuard guard(recording.lock);
	if (!recording.count)
		return false;
	const unsigned int slot = (recording.count - 1) % 16;
	return recording.lengths[slot] == n && memcmp(recording.frames[slot], want, n) == 0;
}

struct console recording_console(short flags = CON_BRL)
{
	struct console c = {};
	strlcpy(c.name, "kbrl", sizeof(c.name));
	c.write = recording_write;
	c.setup = recording_setup;
	c.flags = flags;
	c.index = -1;
	return c;
}

// The recording display attached for the case, detached at its end.
class Display {
public:
	explicit Display(int setup_result = 0)
	{
		recording = {};
		spin_lock_init(&recording.lock);
		recording.setup_result = setup_result;
		con_ = recording_console();
		result_ = braille_register_console(&con_, 3, nullptr, nullptr);
	}
	~Display()
	{
		if (result_ == 1)
			braille_unregister_console(&con_);
	}
	Display(const Display &) = delete;
	Display &operator=(const Display &) = delete;
	int result() const { return result_; }
	struct console con_;

private:
	int result_;
};

// ---- The test keyboard ----------------------------------------------

// The tones the keyboard was asked for that were not 0, in order. They
// come from the sound work, on any processor: each frequency is written
// before the count that publishes it.
struct Tones {
	int hz[16];
	unsigned int count;
};
constinit Tones tones;

int keyboard_tone(struct input_dev *, unsigned int type, unsigned int code, int value)
{
	const unsigned int n = tones.count;
	if (type == input_ev::snd && code == 2 && value && n < 16) {
		WRITE_ONCE(tones.hz[n], value);
		__atomic_store_n(&tones.count, n + 1, __ATOMIC_RELEASE);
	}
	return 0;
}

unsigned int tones_sent() { return __atomic_load_n(&tones.count, __ATOMIC_ACQUIRE); }

struct input_dev *make_keyboard()
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "ktest braille keyboard";
	for (unsigned int code = 1; code < 128; code++)
		input_set_capability(dev, input_ev::key, code);
	input_set_capability(dev, input_ev::snd, 2);
	dev->event = keyboard_tone;
	return dev;
}

// A keyboard whose keys reach the console keyboard; every key released at
// the end.
class Keyboard {
public:
	Keyboard() : scope_(make_keyboard()) { tones = {}; }
	bool ok() const { return scope_.dev && !scope_.error; }
	void tap(unsigned int code) { input_ktest::tap(scope_.dev, code); }

private:
	input_ktest::DeviceScope scope_;
};

// Sound on or off for the case, as it was at its end; the tones sent
// meanwhile are all delivered.
class Sound {
public:
	explicit Sound(bool on) : was_(braille_console::sound) { WRITE_ONCE(braille_console::sound, on); }
	~Sound()
	{
		flush_scheduled_work();
		WRITE_ONCE(braille_console::sound, was_);
	}

private:
	bool was_;
};

// ---- Console lines --------------------------------------------------

constexpr unsigned int line_num = 52, other_num = 53;

// The display attached, the case's console line shown after it (so that
// the console view starts on it, cleared), a keyboard.
struct Fixture {
	KtestPrivateFiles files;
	Display display;
	KtestConsoleLine line{"kbrl", line_num, ICANON | ECHO | ISIG, ICRNL | IXON};
	KtestForeground fg{static_cast<int>(line_num)};
	Keyboard kbd;
	Fixture()
	{
		// The switch clears the console view: its blank frame comes from
		// the console work.
		shown_blank_ = ktest_wait_bounded([] { return shows(""); });
	}
	bool ok() const { return display.result() == 1 && line.ok() && fg.ok() && kbd.ok() && shown_blank_; }
	// What the keys typed so far sent to the line.
	long typed(char *buf, size_t size) { return line.read(buf, size); }

private:
	bool shown_blank_;
};

// The frame of "hello", written out: start, header, the five letters, 35
// blanks, the checksum 0x3E ^ "hello" ^ 35 spaces, end.
struct HelloFrame {
	u8 bytes[44] = {0x02, 0x3E, 'h', 'e', 'l', 'l', 'o'};
	HelloFrame()
	{
		memset(bytes + 7, ' ', 35);
		bytes[42] = 0x7C;
		bytes[43] = 0x02;
	}
};

bool window_at(int x, int y)
{
	SpinLockIrqSaveGuard guard(braille_console::braille_lock);
	return braille_console::window.vc_x == x && braille_console::window.vc_y == y;
}

bool screen_view()
{
	SpinLockIrqSaveGuard guard(braille_console::braille_lock);
	return braille_console::console_show == 0;
}

// Text of n copies of c.
struct Run {
	char text[br::WIDTH + 1];
	Run(char c, int n = br::WIDTH)
	{
		memset(text, c, static_cast<size_t>(n));
		text[n] = 0;
	}
};

} // namespace

KTEST(braille_console, a_written_word_is_one_frame_of_forty_cells)
{
	Fixture f;
	KT_ASSERT(f.ok());
	const unsigned int before = frames_written();
	KT_ASSERT_EQ(f.line.write("hello"), 5);
	// A frame per letter; the redraw that ends the write would repeat the
	// last one and sends nothing.
	KT_EXPECT_EQ(frames_written() - before, 5u);
	const HelloFrame want;
	SpinLockIrqSaveGuard guard(recording.lock);
	const unsigned int last = (recording.count - 1) % 16;
	KT_EXPECT_EQ(recording.lengths[last], sizeof(want.bytes));
	KT_EXPECT(memcmp(recording.frames[last], want.bytes, sizeof(want.bytes)) == 0);
}

KTEST(braille_console, the_console_view_follows_the_foreground_console_only)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct Case {
		const char *write;
		const char *shown;
	} cases[] = {
		{"one\ntwo", "two"},
		{"\b", "tw"},
		{"\tx", "tw x"},
		{"\r", "tw x"}, // until the next printable character
		{"\a", "tw x"},
		{"new", "new"},
	};
	for (const Case &c : cases) {
		KT_EXPECT(f.line.write(c.write) > 0);
		KT_EXPECT(shows(c.shown));
	}

	KtestConsoleLine other("kbrl2", other_num);
	KT_ASSERT(other.ok());
	const unsigned int before = frames_written();
	KT_EXPECT_EQ(other.write("elsewhere\r\n"), 11);
	KT_EXPECT_EQ(frames_written(), before);
	KT_EXPECT(shows("new"));
}

KTEST(braille_console, a_console_switch_starts_the_console_view_afresh)
{
	Fixture f;
	KT_ASSERT(f.ok());
	KT_EXPECT_EQ(f.line.write("first"), 5);
	KT_EXPECT(shows("first"));
	KtestConsoleLine other("kbrl2", other_num);
	KT_ASSERT(other.ok());
	KT_ASSERT(KtestForeground::show(static_cast<int>(other_num)));
	KT_EXPECT(ktest_wait_bounded([] { return shows(""); }));
	KT_EXPECT_EQ(other.write("second"), 6);
	KT_EXPECT(shows("second"));
	KT_ASSERT(KtestForeground::show(static_cast<int>(line_num)));
	KT_EXPECT(ktest_wait_bounded([] { return shows(""); }));
	KT_EXPECT_EQ(f.line.write("back"), 4);
	KT_EXPECT(shows("back"));
}

KTEST(braille_console, the_screen_view_shows_a_window_the_keys_move)
{
	Fixture f;
	KT_ASSERT(f.ok());
	const int cols = static_cast<int>(f.line.vc->vc_cols), rows = static_cast<int>(f.line.vc->vc_rows);
	if (cols != 80 || rows < 3)
		KT_SKIP("the console is not 80 columns wide");
	// Row 0: 40 "a" then 40 "b"; row 1: 40 "c"; the cursor home.
	KT_EXPECT(f.line.write("\033[H\033[2J") > 0);
	KT_EXPECT_EQ(f.line.write(Run('a').text), 40);
	KT_EXPECT_EQ(f.line.write(Run('b').text), 40);
	KT_EXPECT(f.line.write("\033[2;1H") > 0);
	KT_EXPECT_EQ(f.line.write(Run('c').text), 40);
	KT_EXPECT(f.line.write("\033[1;1H") > 0);

	f.kbd.tap(KEY_INSERT);
	KT_EXPECT(screen_view());
	KT_EXPECT(shows(Run('a').text));

	struct Step {
		unsigned int key;
		int x, y;
		char shown; // 0: blank
		bool sent;  // a new frame; a window that shows the same is not sent again
	} steps[] = {
		{KEY_RIGHT, 40, 0, 'b', true},
		{KEY_RIGHT, 0, 1, 'c', true},
		{KEY_LEFT, 40, 0, 'b', true},
		{KEY_LEFT, 0, 0, 'a', true},
		{KEY_LEFT, 0, 0, 'a', false}, // the top-left corner: the window stays
		{KEY_UP, 0, 0, 'a', false},
		{KEY_DOWN, 0, 1, 'c', true},
		{KEY_PAGEDOWN, 0, rows - 1, 0, true},
		{KEY_DOWN, 0, rows - 1, 0, false},
		{KEY_PAGEUP, 0, 0, 'a', true},
		{KEY_RIGHT, 40, 0, 'b', true},
		{KEY_HOME, 0, 0, 'a', true}, // back on the cursor
	};
	for (const Step &s : steps) {
		const unsigned int before = frames_written();
		f.kbd.tap(s.key);
		KT_EXPECT(window_at(s.x, s.y));
		KT_EXPECT(shows(s.shown ? Run(s.shown).text : ""));
		KT_EXPECT_EQ(frames_written() - before, s.sent ? 1u : 0u);
	}
	// Writing follows the cursor and shows the window again.
	KT_EXPECT(f.line.write("\033[2;41H") > 0);
	KT_EXPECT_EQ(f.line.write("z"), 1);
	KT_EXPECT(window_at(40, 1));
	KT_EXPECT(shows("z"));
	KT_EXPECT(f.line.write("\033[2;1H") > 0);
	KT_EXPECT_EQ(f.line.write("Y"), 1);
	KT_EXPECT(window_at(0, 1));
	KT_EXPECT(shows("Y" "ccccccccccccccccccccccccccccccccccccccc"));

	// Back to the console view: its line, the last 40 characters written.
	f.kbd.tap(KEY_INSERT);
	KT_EXPECT(!screen_view());
	Run line('c', br::WIDTH);
	line.text[br::WIDTH - 2] = 'z';
	line.text[br::WIDTH - 1] = 'Y';
	KT_EXPECT(shows(line.text));
	char buf[32];
	KT_EXPECT_EQ(f.typed(buf, sizeof(buf)), 0);
}

KTEST(braille_console, the_view_keys_are_swallowed_and_the_others_pass)
{
	Fixture f;
	KT_ASSERT(f.ok());
	struct Case {
		bool screen_view;
		unsigned int key;
		const char *typed;
	} cases[] = {
		{false, KEY_INSERT, ""},      {false, KEY_LEFT, "\033[D"}, {false, KEY_A, "a"},
		{false, KEY_HOME, "\033[1~"}, {true, KEY_LEFT, ""},       {true, KEY_RIGHT, ""},
		{true, KEY_UP, ""},           {true, KEY_DOWN, ""},        {true, KEY_HOME, ""},
		{true, KEY_PAGEUP, ""},       {true, KEY_PAGEDOWN, ""},    {true, KEY_A, "a"},
		{true, KEY_INSERT, ""},
	};
	char buf[32];
	for (const Case &c : cases) {
		if (screen_view() != c.screen_view)
			f.kbd.tap(KEY_INSERT);
		KT_ASSERT_EQ(screen_view(), c.screen_view);
		f.typed(buf, sizeof(buf));
		f.kbd.tap(c.key);
		f.typed(buf, sizeof(buf));
		KT_EXPECT_STREQ(buf, c.typed);
	}
}

KTEST(braille_console, the_sound_option_makes_the_keys_beep)
{
	// Each key and the tone it sounds with the option on; a lock key beeps
	// high when its LED comes on, low when it goes off.
	struct Press {
		unsigned int key;
		int hz;
	} presses[] = {
		{KEY_INSERT, 880},   // into the screen view
		{KEY_LEFT, 220},     // at the top-left corner
		{KEY_INSERT, 440},   // back to the console view
		{KEY_CAPSLOCK, 880}, // caps lock on
		{KEY_CAPSLOCK, 440}, // and off
	};
	for (bool on : {true, false}) {
		Fixture f;
		KT_ASSERT(f.ok());
		{
			Sound sound(on);
			for (const Press &p : presses) {
				const unsigned int before = tones_sent();
				f.kbd.tap(p.key);
				if (on) {
					KT_EXPECT(ktest_wait_bounded([before] { return tones_sent() > before; }));
					KT_EXPECT_EQ(READ_ONCE(tones.hz[before]), p.hz);
				}
			}
		}
		// Every tone was sent by now.
		KT_EXPECT_EQ(tones_sent(), on ? 5u : 0u);
		KT_EXPECT_EQ(vt_get_leds(static_cast<int>(line_num), kbd_led::caps_lock), 0);
	}
}

KTEST(braille_console, one_display_and_only_a_braille_console)
{
	{
		Display d;
		KT_ASSERT_EQ(d.result(), 1);
		KT_EXPECT_EQ(READ_ONCE(braille_co), &d.con_);
		KT_EXPECT(d.con_.flags & CON_ENABLED);
		KT_EXPECT_EQ(d.con_.index, 3);
		// No line settings given: the display's own.
		KT_EXPECT(!recording.options_null);
		KT_EXPECT_STREQ(recording.options, "57600o8");

		struct console second = recording_console();
		KT_EXPECT_EQ(braille_register_console(&second, 0, nullptr, nullptr), -ENODEV);
		KT_EXPECT(!(second.flags & CON_ENABLED));
		struct console plain = recording_console(0);
		KT_EXPECT_EQ(braille_register_console(&plain, 0, nullptr, nullptr), 0);
		KT_EXPECT_EQ(braille_unregister_console(&second), -EINVAL);
		KT_EXPECT_EQ(braille_unregister_console(&plain), -EINVAL);
		KT_EXPECT_EQ(READ_ONCE(braille_co), &d.con_);

		// The attached console without its flag is not detached.
		d.con_.flags = static_cast<short>(d.con_.flags & ~CON_BRL);
		KT_EXPECT_EQ(braille_unregister_console(&d.con_), 0);
		d.con_.flags |= CON_BRL;
	}
	KT_EXPECT_EQ(READ_ONCE(braille_co), nullptr);

	// A line that cannot be set up attaches nothing.
	{
		Display d(-EIO);
		KT_EXPECT_EQ(d.result(), -EIO);
		// The settings the last setup edited are not the next one's.
		KT_EXPECT_STREQ(recording.options, "57600o8");
		KT_EXPECT_EQ(READ_ONCE(braille_co), nullptr);
		KT_EXPECT(!(d.con_.flags & CON_ENABLED));
	}

	// Settings given are passed on.
	struct console c = recording_console();
	char options[] = "9600n8";
	recording.setup_result = 0;
	KT_EXPECT_EQ(braille_register_console(&c, 1, options, nullptr), 1);
	KT_EXPECT_STREQ(recording.options, "9600n8");
	KT_EXPECT_EQ(braille_unregister_console(&c), 1);
	KT_EXPECT_EQ(READ_ONCE(braille_co), nullptr);
}

// ---- The display on the second serial line --------------------------

namespace {

// The 8250 console's own setup, which the line's console calls after
// noting the settings it was given.
int (*serial_setup)(struct console *, char *);
char serial_options[16];

int serial_setup_noting(struct console *co, char *options)
{
	strlcpy(serial_options, options ? options : "(none)", sizeof(serial_options));
	return serial_setup(co, options);
}

// Sent after what the case looks at: its echo ends what came back.
constexpr u8 MARKER = 0xFF;

// The second serial line opened raw and non-blocking at the display's
// settings; closed at the end.
class SerialLine {
public:
	SerialLine() : node_("kbrl-ttyS1", MKDEV(TTY_MAJOR, 65))
	{
		if (!node_.ok())
			return;
		fd_ = sys_open(node_.path(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		if (fd_ < 0)
			return;
		struct termios t;
		if (sys_ioctl(fd(), TCGETS, reinterpret_cast<unsigned long>(&t)) != 0)
			return;
		t.c_iflag = 0;
		t.c_oflag = 0;
		t.c_lflag = 0;
		t.c_cflag = B57600 | CS8 | PARENB | PARODD | CREAD | CLOCAL;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 0;
		ok_ = sys_ioctl(fd(), TCSETSF, reinterpret_cast<unsigned long>(&t)) == 0;
	}
	~SerialLine()
	{
		if (fd_ >= 0)
			sys_close(fd());
	}
	SerialLine(const SerialLine &) = delete;
	SerialLine &operator=(const SerialLine &) = delete;
	bool ok() const { return ok_; }

	// Everything sent on the line until now, as its far end sends it back:
	// the bytes that came before the marker's echo; -1 when the marker
	// did not come back.
	long sent(u8 *buf, size_t size)
	{
		if (sys_write(fd(), reinterpret_cast<const char *>(&MARKER), 1) != 1)
			return -1;
		size_t got = 0;
		const bool back = ktest_wait_bounded([&] {
			long n = sys_read(fd(), reinterpret_cast<char *>(buf + got), size - got);
			if (n > 0)
				got += static_cast<size_t>(n);
			return (got && buf[got - 1] == MARKER) || got == size;
		});
		if (!back || !got || buf[got - 1] != MARKER)
			return -1;
		return static_cast<long>(got - 1);
	}

private:
	unsigned int fd() const { return static_cast<unsigned int>(fd_); }
	KtestDeviceNode node_;
	long fd_ = -1;
	bool ok_ = false;
};

// The frames a new line of text sends, one per character: for "hello",
// those of "h", "he", ... "hello", one after the other.
size_t frames_of(const char *text, u8 *out)
{
	br::ConsoleLine line = {{}, 0, 0};
	size_t at = 0;
	for (const char *p = text; *p; p++) {
		br::console_line_write(line, static_cast<unsigned char>(*p));
		u8 frame[br::FRAME_MAX];
		const size_t n = br::encode_frame(line.console_buf, frame);
		memcpy(out + at, frame, n);
		at += n;
	}
	return at;
}

} // namespace

KTEST(braille_console_line, the_brl_choice_hands_a_serial_console_to_the_display)
{
	struct uart_8250_port *up = serial8250_port(1);
	if (!up || up->port.type == PORT_UNKNOWN)
		KT_SKIP("no second serial line");
	KtestPrivateFiles files;
	SerialLine serial;
	KT_ASSERT(serial.ok());

	// A console of the 8250 driver's for ttyS1, registered as the driver
	// registers its own: a "console=brl,ttyS1" choice hands it over.
	static struct console display;
	display = serial8250_console;
	display.flags = CON_ANYTIME;
	display.index = 1;
	display.early_setup = nullptr;
	display.next = nullptr;
	serial_setup = serial8250_console.setup;
	display.setup = serial_setup_noting;
	serial_options[0] = 0;
	register_console(&display);
	// However the case ends, the display lets the console go.
	struct Detach {
		~Detach()
		{
			if (READ_ONCE(braille_co) == &display)
				unregister_console(&display);
		}
	} detach;
	if (READ_ONCE(braille_co) != &display) {
		if (display.flags & CON_ENABLED)
			unregister_console(&display);
		KT_SKIP("no braille choice for ttyS1 on the command line");
	}
	KT_EXPECT((display.flags & (CON_BRL | CON_ENABLED)) == (CON_BRL | CON_ENABLED));
	KT_EXPECT_EQ(display.index, 1);
	KT_EXPECT_STREQ(serial_options, "57600o8");
	// The boot that gives the choice also turns the sound on.
	KT_EXPECT(READ_ONCE(braille_console::sound));
	// The display's console is not one the log prints to.
	{
		ConsoleLockGuard guard;
		for (struct console *c = console_drivers; c; c = c->next)
			KT_EXPECT(c != &display);
	}

	static u8 got[1024], want[1024];
	{
		KtestConsoleLine line("kbrl", line_num);
		KT_ASSERT(line.ok());
		KtestForeground fg(static_cast<int>(line_num));
		KT_ASSERT(fg.ok());
		flush_scheduled_work();
		// The switch's blank line, at least.
		KT_EXPECT(serial.sent(got, sizeof(got)) > 0);

		// Every byte of every frame, in order.
		KT_EXPECT_EQ(line.write("hello"), 5);
		size_t n = frames_of("hello", want);
		KT_EXPECT_EQ(serial.sent(got, sizeof(got)), static_cast<long>(n));
		KT_EXPECT(memcmp(got, want, n) == 0);
		const HelloFrame hello;
		KT_EXPECT(memcmp(got + n - sizeof(hello.bytes), hello.bytes, sizeof(hello.bytes)) == 0);

		// A frame is bytes, not text: the checksum of "aU" is 0x0A, a line
		// feed, and arrives as it is, with no carriage return before it.
		KT_EXPECT_EQ(line.write("\naU"), 3);
		n = frames_of("aU", want);
		KT_EXPECT_EQ(static_cast<int>(want[n - 2]), 0x0A);
		KT_EXPECT_EQ(serial.sent(got, sizeof(got)), static_cast<long>(n));
		KT_EXPECT(memcmp(got, want, n) == 0);

		// Unregistered, the console is the display's no more.
		KT_EXPECT_EQ(unregister_console(&display), 1);
		KT_EXPECT_EQ(READ_ONCE(braille_co), nullptr);
		KT_EXPECT_EQ(line.write("more"), 4);
		KT_EXPECT_EQ(serial.sent(got, sizeof(got)), 0);
	}
}
