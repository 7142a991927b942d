// The AT keyboard on the machine's own keyboard controller: the controller
// exposes its keyboard port, the keyboard driver binds it and registers the
// translated set-2 keyboard, and scancodes fed through the port's interrupt
// path come out as key events (translation ambiguities, prefixes, the
// Korean keys, overruns and the self-test byte's reconnect included), and
// bytes the controller itself hands back come through its keyboard
// interrupt and its filter. The port's keyboard attributes are read and
// written through sysfs.
#include <varno/errno.h>
#include <varno/i8042.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/serio.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/wait.h>

#include "../../base/sysfs_mount_ktest.h"
#include "../input_ktest.h"

#include <initializer_list>

namespace {

constexpr unsigned int KEY_ESC = 1;
constexpr unsigned int KEY_A = 30;
constexpr unsigned int KEY_LEFTSHIFT = 42;
constexpr unsigned int KEY_UP = 103;

int match_phys(struct device *dev, void *data)
{
	return !strcmp(to_serio_port(dev)->phys, static_cast<const char *>(data));
}

// The controller's port of that path, referenced, or null.
struct serio *find_port(const char *phys)
{
	struct device *dev = bus_find_device(&serio_bus, nullptr, const_cast<char *>(phys), match_phys);
	return dev ? to_serio_port(dev) : nullptr;
}

class PortRef {
public:
	explicit PortRef(const char *phys) : serio_(find_port(phys)) {}
	~PortRef()
	{
		if (serio_)
			put_device(&serio_->dev);
	}
	struct serio *get() const { return serio_; }

private:
	struct serio *serio_;
};

int match_parent(struct device *dev, const void *parent) { return dev->parent == parent; }

// The input device the keyboard registered under its port, referenced.
struct input_dev *find_keyboard(struct serio *serio)
{
	struct device *dev = class_find_device(&input_class, nullptr, &serio->dev, match_parent);
	return dev ? to_input_dev(dev) : nullptr;
}

class InputRef {
public:
	explicit InputRef(struct serio *serio) : dev_(serio ? find_keyboard(serio) : nullptr) {}
	~InputRef()
	{
		if (dev_)
			put_device(&dev_->dev);
	}
	struct input_dev *get() const { return dev_; }

private:
	struct input_dev *dev_;
};

// A handler that attaches to the keyboard alone and records what it sends.
constinit input_ktest::Recorder recorder;
constinit struct input_dev *recorder_target;
DECLARE_WAIT_QUEUE_HEAD(recorder_wait);

bool recorder_match(struct input_handler *, struct input_dev *dev) { return dev == recorder_target; }

class RecorderScope {
public:
	explicit RecorderScope(struct input_dev *dev)
	{
		recorder_target = dev;
		error_ = input_ktest::recorder_register(&recorder, "atkbd-ktest", recorder_match, &recorder_wait);
	}
	~RecorderScope()
	{
		if (!error_)
			input_unregister_handler(&recorder.handler);
	}
	bool ready() const { return !error_ && recorder.connected; }

private:
	int error_;
};

void feed(struct serio *serio, std::initializer_list<unsigned char> bytes)
{
	recorder.count = 0;
	for (unsigned char b : bytes)
		serio_interrupt(serio, b, 0);
}

bool has(unsigned int type, unsigned int code, int value)
{
	return input_ktest::recorder_has(&recorder, type, code, value);
}

unsigned int key_events() { return input_ktest::recorder_count(&recorder, input_ev::key); }

bool bit(const unsigned long *map, unsigned int n) { return (map[n / 64] >> (n % 64)) & 1; }

KTEST(atkbd, controller_exposes_its_keyboard_port_and_the_keyboard_is_bound)
{
	PortRef kbd("isa0060/serio0");
	if (!kbd.get())
		KT_SKIP("no keyboard controller port on this machine");
	struct serio *serio = kbd.get();
	KT_EXPECT_STREQ(serio->name, "i8042 KBD port");
	KT_EXPECT_EQ(serio->id.type, SERIO_8042_XL);
	KT_EXPECT(i8042_check_port_owner(serio));
	KT_ASSERT(serio->drv != nullptr);
	KT_EXPECT_STREQ(serio->drv->driver.name, "atkbd");

	InputRef input(serio);
	KT_ASSERT(input.get());
	struct input_dev *dev = input.get();
	KT_EXPECT_STREQ(dev->name, "AT Translated Set 2 keyboard");
	KT_EXPECT_STREQ(dev->phys, "isa0060/serio0/input0");
	KT_EXPECT_EQ(dev->id.bustype, 0x11);
	KT_EXPECT_EQ(dev->id.vendor, 0x0001);
	KT_EXPECT_EQ(dev->id.product, 1);
	for (unsigned int type : {input_ev::key, input_ev::msc, input_ev::rep, input_ev::led})
		KT_EXPECT(bit(dev->evbit, type));
	KT_EXPECT(!bit(dev->evbit, input_ev::rel));
	for (unsigned int led : {input_code::led_numl, input_code::led_capsl, input_code::led_scrolll})
		KT_EXPECT(bit(dev->ledbit, led));
	for (unsigned int key : {KEY_ESC, KEY_A, KEY_LEFTSHIFT, KEY_UP, 122u, 123u})
		KT_EXPECT(bit(dev->keybit, key));
	KT_EXPECT(bit(dev->mscbit, input_code::msc_scan));
	KT_EXPECT(!bit(dev->mscbit, input_code::msc_raw)); // raw bytes are off by default
	KT_EXPECT_EQ(dev->rep[input_code::rep_delay], 250);
	KT_EXPECT_EQ(dev->rep[input_code::rep_period], 33);

	PortRef aux("isa0060/serio1");
	if (aux.get()) {
		KT_EXPECT_STREQ(aux.get()->name, "i8042 AUX port");
		KT_EXPECT_EQ(aux.get()->id.type, SERIO_8042);
	}
}

KTEST(atkbd, scancodes_become_key_events)
{
	PortRef kbd("isa0060/serio0");
	if (!kbd.get())
		KT_SKIP("no keyboard controller port on this machine");
	InputRef input(kbd.get());
	KT_ASSERT(input.get());
	RecorderScope rec(input.get());
	KT_ASSERT(rec.ready());
	struct serio *serio = kbd.get();

	feed(serio, {0x1e});
	KT_EXPECT(has(input_ev::msc, input_code::msc_scan, 0x1e));
	KT_EXPECT(has(input_ev::key, KEY_A, 1));
	KT_EXPECT(has(input_ev::syn, input_code::syn_report, 0));
	feed(serio, {0x9e});
	KT_EXPECT(has(input_ev::key, KEY_A, 0));

	// The 0xe0 prefix moves the code to the extended half of the keymap.
	feed(serio, {0xe0, 0x48, 0xe0, 0xc8});
	KT_EXPECT(has(input_ev::msc, input_code::msc_scan, 0xc8));
	KT_EXPECT(has(input_ev::key, KEY_UP, 1));
	KT_EXPECT(has(input_ev::key, KEY_UP, 0));

	// The Korean keys send no release: it is reported at once.
	feed(serio, {0xf2});
	KT_EXPECT(has(input_ev::key, 122, 1));
	KT_EXPECT(has(input_ev::key, 122, 0));
	feed(serio, {0xf1});
	KT_EXPECT(has(input_ev::key, 123, 1));
	KT_EXPECT(has(input_ev::key, 123, 0));
}

KTEST(atkbd, self_test_byte_is_a_shift_release_only_while_shift_is_held)
{
	PortRef kbd("isa0060/serio0");
	if (!kbd.get())
		KT_SKIP("no keyboard controller port on this machine");
	InputRef input(kbd.get());
	KT_ASSERT(input.get());
	RecorderScope rec(input.get());
	KT_ASSERT(rec.ready());
	struct serio *serio = kbd.get();

	feed(serio, {0x2a});
	KT_EXPECT(has(input_ev::key, KEY_LEFTSHIFT, 1));
	feed(serio, {0xaa});
	KT_EXPECT(has(input_ev::key, KEY_LEFTSHIFT, 0));

	// Without shift held, 0xaa is the keyboard's self-test result: no key,
	// and the keyboard is reconnected, after which keys come again. A key
	// fed while the reconnect talks to the keyboard would be taken as one
	// of its answers: the reconnect ends first.
	feed(serio, {0xaa});
	KT_EXPECT_EQ(key_events(), 0u);
	serio_flush_events();
	feed(serio, {0x1e});
	KT_EXPECT(has(input_ev::key, KEY_A, 1));
	feed(serio, {0x9e});
	KT_EXPECT(has(input_ev::key, KEY_A, 0));
}

KTEST(atkbd, attributes_report_and_refuse_bad_values)
{
	PortRef kbd("isa0060/serio0");
	if (!kbd.get())
		KT_SKIP("no keyboard controller port on this machine");
	ktest_sysfs::SysfsMount sysfs;
	if (!sysfs.ready())
		KT_SKIP("no sysfs to read the attributes through");
	struct serio *serio = kbd.get();
	auto path = [serio](char *buf, size_t len, const char *file) {
		snprintf(buf, len, "bus/serio/devices/%s/%s", dev_name(&serio->dev), file);
		return buf;
	};
	char p[96];
	struct Case {
		const char *file, *expected;
	};
	const Case cases[] = {
		{"set", "2\n"},	   {"extra", "0\n"}, {"scroll", "0\n"},
		{"softraw", "1\n"}, {"softrepeat", "0\n"}, {"force_release", "369-370\n"},
	};
	for (const Case &c : cases) {
		char buf[64] = {};
		KT_EXPECT(sysfs.read(path(p, sizeof(p), c.file), buf, sizeof(buf) - 1) > 0);
		KT_EXPECT_STREQ(buf, c.expected);
	}
	KT_EXPECT_EQ(sysfs.write(path(p, sizeof(p), "set"), "4"), -EINVAL);
	KT_EXPECT_EQ(sysfs.write(path(p, sizeof(p), "set"), "two"), -EINVAL);
	KT_EXPECT_EQ(sysfs.write(path(p, sizeof(p), "set"), "2"), 1); // unchanged: nothing rebuilt
	KT_EXPECT_EQ(sysfs.write(path(p, sizeof(p), "scroll"), "7"), -EINVAL);

	// An overrun byte is counted.
	char before[32] = {}, after[32] = {};
	KT_ASSERT(sysfs.read(path(p, sizeof(p), "err_count"), before, sizeof(before) - 1) > 0);
	serio_interrupt(serio, 0xff, 0);
	KT_ASSERT(sysfs.read(path(p, sizeof(p), "err_count"), after, sizeof(after) - 1) > 0);
	unsigned long n_before = 0, n_after = 0;
	KT_ASSERT_EQ(kstrtoul(before, 10, &n_before), 0);
	KT_ASSERT_EQ(kstrtoul(after, 10, &n_after), 0);
	KT_EXPECT_EQ(n_after, n_before + 1);
}

// The controller's "write keyboard output buffer" command: the byte comes
// back as if the keyboard had sent it, through the keyboard interrupt.
constexpr int I8042_CMD_KBD_LOOP_TEST_ONLY = 0x10d2;

// Bytes the test filter saw, and the one it drops.
constinit unsigned char filtered_bytes[16];
constinit unsigned int filtered_count;
constexpr unsigned char dropped_byte = 0x1f; // the press of S

bool test_filter(unsigned char data, unsigned char, struct serio *)
{
	if (filtered_count < sizeof(filtered_bytes))
		filtered_bytes[filtered_count++] = data;
	wake_up(&recorder_wait);
	return data == dropped_byte;
}

bool other_filter(unsigned char, unsigned char, struct serio *) { return false; }

bool filter_saw(unsigned char byte)
{
	for (unsigned int i = 0; i < READ_ONCE(filtered_count); i++)
		if (filtered_bytes[i] == byte)
			return true;
	return false;
}

KTEST(atkbd, controller_bytes_reach_the_keyboard_through_interrupt_and_filter)
{
	PortRef kbd("isa0060/serio0");
	if (!kbd.get())
		KT_SKIP("no keyboard controller port on this machine");
	InputRef input(kbd.get());
	KT_ASSERT(input.get());
	RecorderScope rec(input.get());
	KT_ASSERT(rec.ready());

	filtered_count = 0;
	KT_ASSERT_EQ(i8042_install_filter(test_filter), 0);
	struct RemoveFilter {
		~RemoveFilter() { i8042_remove_filter(test_filter); }
	} remove_filter;
	// One filter at a time, removed only by itself.
	KT_EXPECT_EQ(i8042_install_filter(other_filter), -EBUSY);
	KT_EXPECT_EQ(i8042_remove_filter(other_filter), -EINVAL);

	const unsigned long timeout = 20 * HZ;
	recorder.count = 0;
	for (unsigned char b : {dropped_byte, static_cast<unsigned char>(0x1e), static_cast<unsigned char>(0x9e)}) {
		unsigned char param = b;
		KT_ASSERT_EQ(i8042_command(&param, I8042_CMD_KBD_LOOP_TEST_ONLY), 0);
		KT_ASSERT(wait_event_timeout(recorder_wait, filter_saw(b), timeout) > 0 || filter_saw(b));
	}
	KT_ASSERT(wait_event_timeout(recorder_wait, has(input_ev::key, KEY_A, 0), timeout) > 0 ||
		  has(input_ev::key, KEY_A, 0));
	KT_EXPECT(has(input_ev::key, KEY_A, 1));
	KT_EXPECT(!has(input_ev::key, 31, 1)); // the dropped press never arrived
}

} // namespace
