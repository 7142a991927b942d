// The mouse device over test-only input devices, read through a node of
// their "mouse%d" file: a touchpad's short touch is a tap, a tablet at its
// axes' maximum moves the pointer to the right edge and the bottom, a
// joystick contributes no absolute motion, the wheel's motion is inverted
// in the wheel protocol, a file whose device went away fails its reads
// with ENODEV and polls as hung up, and the mixed device gathers every
// mouse, opening those plugged in while it is open.
#include "input_ktest.h"
#include <uapi/varno/fcntl.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/stat.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/poll.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <initializer_list>

namespace {

constexpr const char *NODE = "/ktest-mousedev-node";

int match_name(struct device *dev, const void *name)
{
	return !strcmp(dev_name(dev), static_cast<const char *>(name));
}

// The device number of the mouse device's file for an input device, or 0.
dev_t mouse_devt(struct input_dev *dev)
{
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node) {
		if (strcmp(handle->handler->name, "mousedev"))
			continue;
		struct device *file_dev = class_find_device(&input_class, nullptr, handle->name, match_name);
		if (!file_dev)
			return 0;
		const dev_t devt = file_dev->devt;
		put_device(file_dev);
		return devt;
	}
	return 0;
}

// An open, non-blocking file of a mouse device, through a node made for it.
struct MouseFile {
	long fd = -1;

	long open(struct input_dev *dev)
	{
		const dev_t devt = mouse_devt(dev);
		if (!devt)
			return -ENODEV;
		return open_devt(devt);
	}
	long open_devt(dev_t devt)
	{
		KernelAddrLimitGuard ds;
		sys_unlink(NODE);
		if (long error = sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(devt)))
			return error;
		fd = sys_open(NODE, O_RDWR | O_NONBLOCK, 0);
		sys_unlink(NODE);
		return fd < 0 ? fd : 0;
	}
	long read(u8 *buf, size_t len)
	{
		KernelAddrLimitGuard ds;
		return sys_read(static_cast<unsigned int>(fd), reinterpret_cast<char *>(buf), len);
	}
	long write(std::initializer_list<u8> bytes)
	{
		KernelAddrLimitGuard ds;
		return sys_write(static_cast<unsigned int>(fd), reinterpret_cast<const char *>(bytes.begin()), bytes.size());
	}
	short poll()
	{
		struct pollfd p = {static_cast<int>(fd), POLLIN | POLLOUT, 0};
		KernelAddrLimitGuard ds;
		return sys_poll(&p, 1, 0) == 1 ? p.revents : 0;
	}
	~MouseFile()
	{
		if (fd >= 0) {
			sys_close(static_cast<unsigned int>(fd));
			flush_delayed_fput();
		}
	}
};

// The sums of every packet read until none is left, and how many.
struct Stream {
	int packets = 0, dx = 0, dy = 0;
	u8 first[8] = {};
	int bytes = 0;
};

Stream drain(MouseFile &f)
{
	Stream s;
	u8 buf[8];
	long n;
	while ((n = f.read(buf, sizeof(buf))) > 0) {
		if (s.packets < 2)
			for (long i = 0; i < n && s.bytes < 8; i++)
				s.first[s.bytes++] = buf[i];
		s.packets++;
		s.dx += static_cast<s8>(buf[1]);
		s.dy += static_cast<s8>(buf[2]);
	}
	return s;
}

using input_ktest::DeviceScope;
using input_ktest::report;

// A device with the given buttons, absolute axes (each from 0 to abs_max)
// and relative axes, or nullptr.
struct input_dev *new_device(const char *name, std::initializer_list<unsigned int> buttons,
			     std::initializer_list<unsigned int> abs_axes, int abs_max,
			     std::initializer_list<unsigned int> rel_axes)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = name;
	for (unsigned int code : buttons)
		input_set_capability(dev, input_ev::key, code);
	for (unsigned int axis : abs_axes)
		input_set_abs_params(dev, axis, 0, abs_max, 0, 0);
	if (abs_axes.size())
		__set_bit(input_ev::abs, dev->evbit);
	for (unsigned int axis : rel_axes)
		input_set_capability(dev, input_ev::rel, axis);
	return dev;
}

struct input_dev *new_mouse(const char *name) { return new_device(name, {input_code::btn_left}, {}, 0, {0, 1}); }

} // namespace

KTEST(mousedev, short_touchpad_touch_is_a_tap)
{
	struct input_dev *dev = new_device("ktest mousedev touchpad", {input_code::btn_tool_finger, input_code::btn_touch},
					   {0, 1, 24, 28}, 1023, {});
	KT_ASSERT(dev);
	DeviceScope pad(dev);
	KT_ASSERT_EQ(pad.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	input_event(dev, input_ev::key, input_code::btn_touch, 1);
	report(dev);
	input_event(dev, input_ev::key, input_code::btn_touch, 0);
	report(dev);
	// Left pressed with no motion, then released.
	const Stream s = drain(f);
	KT_ASSERT_EQ(s.packets, 2);
	const u8 want[] = {0x09, 0, 0, 0x08, 0, 0};
	KT_EXPECT(!memcmp(s.first, want, sizeof(want)));
}

KTEST(mousedev, long_touchpad_touch_is_no_tap_and_moves_by_its_difference)
{
	struct input_dev *dev = new_device("ktest mousedev long touch",
					   {input_code::btn_tool_finger, input_code::btn_touch}, {0, 1, 24, 28}, 1024, {});
	KT_ASSERT(dev);
	DeviceScope pad(dev);
	KT_ASSERT_EQ(pad.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	input_event(dev, input_ev::key, input_code::btn_touch, 1);
	input_event(dev, input_ev::abs, 0, 100);
	input_event(dev, input_ev::abs, 1, 100);
	report(dev);
	// Read once the touch has reached the device (at the report), so
	// never before the time it keeps for the touch: a tick in between
	// would otherwise shorten the wait below the tap time and make the
	// release a click.
	const unsigned long touched = jiffies;
	input_event(dev, input_ev::abs, 0, 120);
	input_event(dev, input_ev::abs, 1, 120);
	report(dev);
	// From the third report on, motion is measured against the position
	// two reports back: 40 units of a 1024-unit pad are 10 screen units;
	// y counts up.
	input_event(dev, input_ev::abs, 0, 140);
	input_event(dev, input_ev::abs, 1, 140);
	report(dev);
	Stream s = drain(f);
	KT_EXPECT_EQ(s.dx, 10);
	KT_EXPECT_EQ(s.dy, -10);
	// The touch outlasts the tap time: its release is no click.
	KT_ASSERT(ktest_wait_bounded([&] { return time_after(jiffies, touched + msecs_to_jiffies(200)); }));
	input_event(dev, input_ev::key, input_code::btn_touch, 0);
	report(dev);
	s = drain(f);
	KT_EXPECT_EQ(s.packets, 0);
}

KTEST(mousedev, tablet_at_its_maximum_is_at_the_right_and_bottom)
{
	struct input_dev *dev = new_device("ktest mousedev tablet", {input_code::btn_touch}, {0, 1}, 1000, {});
	KT_ASSERT(dev);
	DeviceScope tablet(dev);
	KT_ASSERT_EQ(tablet.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	input_event(dev, input_ev::abs, 0, 1000);
	input_event(dev, input_ev::abs, 1, 1000);
	report(dev);
	// From the middle (512, 384) to (1024, 0): y counts up from the bottom.
	const Stream s = drain(f);
	KT_EXPECT_EQ(s.dx, 512);
	KT_EXPECT_EQ(s.dy, -384);
	KT_EXPECT_EQ(s.packets, 5);
}

KTEST(mousedev, joystick_contributes_no_absolute_motion)
{
	struct input_dev *dev = new_device("ktest mousedev joystick", {input_code::btn_left, input_code::btn_trigger},
					   {0, 1}, 1000, {});
	KT_ASSERT(dev);
	DeviceScope stick(dev);
	KT_ASSERT_EQ(stick.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	input_event(dev, input_ev::abs, 0, 1000);
	report(dev);
	u8 buf[8];
	KT_EXPECT_EQ(f.read(buf, sizeof(buf)), -EAGAIN);
	// Its buttons still count.
	input_event(dev, input_ev::key, input_code::btn_left, 1);
	report(dev);
	KT_EXPECT_EQ(f.read(buf, sizeof(buf)), 3);
	KT_EXPECT_EQ(buf[0], 0x09);
	input_event(dev, input_ev::key, input_code::btn_left, 0);
	report(dev);
}

KTEST(mousedev, wheel_motion_is_inverted_in_the_wheel_protocol)
{
	struct input_dev *dev =
		new_device("ktest mousedev wheel", {input_code::btn_left}, {}, 0, {0, 1, input_code::rel_wheel});
	KT_ASSERT(dev);
	DeviceScope mouse(dev);
	KT_ASSERT_EQ(mouse.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	KT_ASSERT_EQ(f.write({0xf3, 200, 0xf3, 100, 0xf3, 80}), 6);
	u8 buf[8];
	KT_ASSERT_EQ(f.read(buf, sizeof(buf)), 1);
	input_event(dev, input_ev::rel, input_code::rel_wheel, 2);
	input_event(dev, input_ev::rel, 1, 5);
	report(dev);
	KT_ASSERT_EQ(f.read(buf, sizeof(buf)), 4);
	// Up is positive for y (moving down sets the sign bit); the wheel's
	// sign is turned.
	KT_EXPECT_EQ(buf[0], 0x28);
	KT_EXPECT_EQ(static_cast<s8>(buf[2]), -5);
	KT_EXPECT_EQ(static_cast<s8>(buf[3]), -2);
}

KTEST(mousedev, file_of_a_device_gone_fails_reads_and_polls_hung_up)
{
	struct input_dev *dev = new_mouse("ktest mousedev leaving");
	KT_ASSERT(dev);
	DeviceScope mouse(dev);
	KT_ASSERT_EQ(mouse.error, 0);
	MouseFile f;
	KT_ASSERT_EQ(f.open(dev), 0);
	KT_EXPECT_EQ(f.poll(), static_cast<short>(POLLOUT));
	mouse.release();
	u8 buf[8];
	KT_EXPECT_EQ(f.read(buf, sizeof(buf)), -ENODEV);
	KT_EXPECT_EQ(f.poll(), static_cast<short>(POLLHUP | POLLERR));
	// Writes still take their bytes.
	KT_EXPECT_EQ(f.write({0xf2}), 1);
}

namespace {
int open_counts;
int counting_open(struct input_dev *)
{
	open_counts++;
	return 0;
}
} // namespace

KTEST(mousedev, mixed_device_gathers_every_mouse_and_lets_one_go)
{
	MouseFile mice;
	KT_ASSERT_EQ(mice.open_devt(MKDEV(INPUT_MAJOR, 63)), 0);
	drain(mice);
	// A mouse plugged in while the mix is open is opened for it.
	open_counts = 0;
	struct input_dev *a = new_mouse("ktest mousedev mixed a");
	KT_ASSERT(a);
	a->open = counting_open;
	DeviceScope one(a);
	DeviceScope two(new_mouse("ktest mousedev mixed b"));
	KT_ASSERT_EQ(one.error, 0);
	KT_ASSERT_EQ(two.error, 0);
	KT_EXPECT_EQ(open_counts, 1);
	KT_EXPECT_EQ(a->users, 1U);
	input_event(one.dev, input_ev::rel, 0, 5);
	report(one.dev);
	input_event(two.dev, input_ev::rel, 0, 7);
	report(two.dev);
	Stream s = drain(mice);
	KT_EXPECT_EQ(s.dx, 12);
	// One mouse leaving closes the mix's open of it; the other still
	// feeds the mix.
	one.release();
	input_event(two.dev, input_ev::rel, 0, -3);
	report(two.dev);
	s = drain(mice);
	KT_EXPECT_EQ(s.dx, -3);
}
