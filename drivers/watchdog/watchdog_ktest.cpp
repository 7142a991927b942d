// The watchdog framework over a test timer that counts what the framework
// asks of it: identifiers and the legacy device, the one open, pings by
// write and ioctl, the magic close, no way out, the timeout limits, and a
// device unregistered under an open file.
#include "../char/chardev_ktest.h"
#include "watchdog_dev.h"

#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/miscdevice.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/watchdog.h>

using chardev_ktest::DeviceNode;

namespace {

struct TestDog {
	struct watchdog_device wdd;
	struct watchdog_info info;
	int starts, stops, pings, set_timeouts;
	int stop_result;
};

TestDog *dog_of(struct watchdog_device *wdd) { return static_cast<TestDog *>(wdd->driver_data); }

int dog_start(struct watchdog_device *wdd)
{
	dog_of(wdd)->starts++;
	return 0;
}

int dog_stop(struct watchdog_device *wdd)
{
	TestDog *d = dog_of(wdd);
	if (d->stop_result)
		return d->stop_result;
	d->stops++;
	return 0;
}

int dog_ping(struct watchdog_device *wdd)
{
	dog_of(wdd)->pings++;
	return 0;
}

unsigned int dog_status(struct watchdog_device *wdd) { return static_cast<unsigned int>(dog_of(wdd)->pings); }

int dog_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
	dog_of(wdd)->set_timeouts++;
	wdd->timeout = t;
	return 0;
}

unsigned int dog_timeleft(struct watchdog_device *wdd) { return wdd->timeout / 2; }

const struct watchdog_ops dog_ops = {
	.owner = nullptr,
	.start = dog_start,
	.stop = dog_stop,
	.ping = dog_ping,
	.status = dog_status,
	.set_timeout = dog_set_timeout,
	.get_timeleft = dog_timeleft,
};

constexpr unsigned int all_options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING;

void make_dog(TestDog *d, unsigned int options, unsigned int min_timeout, unsigned int max_timeout)
{
	memset(d, 0, sizeof(*d));
	d->info.options = options;
	strlcpy(reinterpret_cast<char *>(d->info.identity), "ktest dog", sizeof(d->info.identity));
	d->wdd.info = &d->info;
	d->wdd.ops = &dog_ops;
	d->wdd.timeout = 30;
	d->wdd.min_timeout = min_timeout;
	d->wdd.max_timeout = max_timeout;
	d->wdd.driver_data = d;
}

// A registration taken back at the end of the scope.
class Registered {
public:
	[[nodiscard]] explicit Registered(TestDog *d) : d_(d), result_(watchdog_register_device(&d->wdd)) {}
	~Registered()
	{
		if (result_ == 0)
			watchdog_unregister_device(&d_->wdd);
	}
	Registered(const Registered &) = delete;
	Registered &operator=(const Registered &) = delete;
	int result() const { return result_; }
	void unregister()
	{
		if (result_ == 0)
			watchdog_unregister_device(&d_->wdd);
		result_ = -EINVAL;
	}

private:
	TestDog *d_;
	int result_;
};

// The node of the device's own /dev/watchdogN.
DeviceNode own_node(const TestDog &d) { return DeviceNode(MAJOR(watchdog_devt), static_cast<unsigned int>(d.wdd.id)); }

unsigned int ufd(long fd) { return static_cast<unsigned int>(fd); }

// A test dog of every option (limits 1 to 60 s), registered, and its own
// device node in this test's private file table: the set-up of the cases
// that talk to it through a file. ready() when all of it worked.
struct DogOnNode {
	TestDog d;
	Registered r;
	KtestPrivateFiles files;
	DeviceNode node;
	DogOnNode() : r((make_dog(&d, all_options, 1, 60), &d)), node(own_node(d)) {}
	bool ready() const { return r.result() == 0 && node.made(); }
};


// Closes fd and runs its release now.
void close_now(long fd)
{
	sys_close(ufd(fd));
	flush_delayed_fput();
}

long do_ioctl(long fd, unsigned int cmd, int *arg) { return sys_ioctl(ufd(fd), cmd, reinterpret_cast<unsigned long>(arg)); }

long write_text(long fd, const char *text) { return sys_write(ufd(fd), text, strlen(text)); }

} // namespace

KTEST(watchdog_dev, registration_refuses_incomplete_devices_and_resets_bad_limits)
{
	KT_EXPECT_EQ(watchdog_register_device(nullptr), -EINVAL);
	TestDog d;
	make_dog(&d, all_options, 1, 60);
	d.wdd.info = nullptr;
	KT_EXPECT_EQ(watchdog_register_device(&d.wdd), -EINVAL);
	make_dog(&d, all_options, 1, 60);
	struct watchdog_ops no_stop = dog_ops;
	no_stop.stop = nullptr;
	d.wdd.ops = &no_stop;
	KT_EXPECT_EQ(watchdog_register_device(&d.wdd), -EINVAL);

	make_dog(&d, all_options, 20, 10);
	Registered r(&d);
	KT_ASSERT_EQ(r.result(), 0);
	KT_EXPECT_EQ(d.wdd.min_timeout, 0u);
	KT_EXPECT_EQ(d.wdd.max_timeout, 0u);
	KT_EXPECT(d.wdd.dev != nullptr);
}

KTEST(watchdog_dev, second_device_gets_identifier_1_and_no_legacy_node)
{
	TestDog a, b;
	make_dog(&a, all_options, 1, 60);
	make_dog(&b, all_options, 1, 60);
	Registered ra(&a);
	KT_ASSERT_EQ(ra.result(), 0);
	Registered rb(&b);
	KT_ASSERT_EQ(rb.result(), 0);
	KT_EXPECT_EQ(a.wdd.id, 0);
	KT_EXPECT_EQ(b.wdd.id, 1);

	KtestPrivateFiles files;
	// The legacy node reaches identifier 0, the numbered node its own.
	DeviceNode legacy(MISC_MAJOR, 130);
	KT_ASSERT(legacy.made());
	const long fd = legacy.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(a.starts, 1);
	KT_EXPECT_EQ(b.starts, 0);
	KT_EXPECT_EQ(write_text(fd, "V"), 1L);
	close_now(fd);
	KT_EXPECT_EQ(a.stops, 1);

	DeviceNode second = own_node(b);
	KT_ASSERT(second.made());
	const long fd2 = second.open(O_WRONLY);
	KT_ASSERT(fd2 >= 0);
	KT_EXPECT_EQ(b.starts, 1);
	KT_EXPECT_EQ(write_text(fd2, "V"), 1L);
	close_now(fd2);
	KT_EXPECT_EQ(b.stops, 1);
}

KTEST(watchdog_dev, a_legacy_driver_on_minor_130_moves_the_first_device_to_identifier_1)
{
	static const struct file_operations legacy_fops = {};
	struct miscdevice legacy = {};
	legacy.minor = 130;
	legacy.name = "wdt-ktest-legacy";
	legacy.fops = &legacy_fops;
	KT_ASSERT_EQ(misc_register(&legacy), 0);
	TestDog d;
	make_dog(&d, all_options, 1, 60);
	{
		Registered r(&d);
		KT_EXPECT_EQ(r.result(), 0);
		KT_EXPECT_EQ(d.wdd.id, 1);
	}
	KT_EXPECT_EQ(misc_deregister(&legacy), 0);
}

KTEST(watchdog_dev, one_open_at_a_time_and_every_write_pings)
{
	DogOnNode dog;
	KT_ASSERT(dog.ready());
	TestDog &d = dog.d;
	DeviceNode &node = dog.node;

	const long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(node.open(O_WRONLY), static_cast<long>(-EBUSY));
	KT_EXPECT_EQ(write_text(fd, "abc"), 3L);
	KT_EXPECT_EQ(d.pings, 1);
	KT_EXPECT_EQ(sys_write(ufd(fd), "", 0), 0L);
	KT_EXPECT_EQ(d.pings, 1);
	KT_EXPECT_EQ(sys_write(ufd(fd), reinterpret_cast<const char *>(1), 4), static_cast<long>(-EFAULT));
	int status = -1;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0L);
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETSTATUS, &status), 0L);
	KT_EXPECT_EQ(status, 2);
	KT_EXPECT_EQ(write_text(fd, "V"), 1L);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 1);

	// The open bit is clear again: a new open starts the timer anew.
	const long again = node.open(O_WRONLY);
	KT_ASSERT(again >= 0);
	KT_EXPECT_EQ(d.starts, 2);
	KT_EXPECT_EQ(write_text(again, "V"), 1L);
	close_now(again);
}

KTEST(watchdog_dev, magic_close_stops_only_after_the_magic_character)
{
	DogOnNode dog;
	KT_ASSERT(dog.ready());
	TestDog &d = dog.d;
	DeviceNode &node = dog.node;

	// Closed without 'V': the timer runs on, pinged once more.
	long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 0);
	KT_EXPECT_EQ(d.pings, 1);
	KT_EXPECT(watchdog_status_test(&d.wdd, WatchdogStatus::active));

	// The timer still runs, so the next open starts nothing; a 'V'
	// taken back by a later write without one does not stop it either.
	fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(d.starts, 1);
	KT_EXPECT_EQ(write_text(fd, "xVx"), 3L);
	KT_EXPECT_EQ(write_text(fd, "x"), 1L);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 0);

	fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(write_text(fd, "xxV"), 3L);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 1);
	KT_EXPECT(!watchdog_status_test(&d.wdd, WatchdogStatus::active));
	KT_EXPECT(!watchdog_status_test(&d.wdd, WatchdogStatus::release_allowed));
}

KTEST(watchdog_dev, without_magic_close_every_close_stops_and_no_way_out_never_does)
{
	TestDog d;
	make_dog(&d, WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING, 1, 60);
	{
		Registered r(&d);
		KT_ASSERT_EQ(r.result(), 0);
		KtestPrivateFiles files;
		DeviceNode node = own_node(d);
		KT_ASSERT(node.made());
		const long fd = node.open(O_WRONLY);
		KT_ASSERT(fd >= 0);
		close_now(fd);
		KT_EXPECT_EQ(d.stops, 1);
	}

	make_dog(&d, all_options, 1, 60);
	watchdog_status_set(&d.wdd, WatchdogStatus::no_way_out);
	Registered r(&d);
	KT_ASSERT_EQ(r.result(), 0);
	KtestPrivateFiles files;
	DeviceNode node = own_node(d);
	KT_ASSERT(node.made());
	const long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	int disable = WDIOS_DISABLECARD;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETOPTIONS, &disable), static_cast<long>(-EBUSY));
	KT_EXPECT_EQ(write_text(fd, "V"), 1L);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 0);
	KT_EXPECT(watchdog_status_test(&d.wdd, WatchdogStatus::active));
	KT_EXPECT(!watchdog_status_test(&d.wdd, WatchdogStatus::open));
}

KTEST(watchdog_dev, set_options_stop_and_start_and_a_stop_error_passes_through)
{
	DogOnNode dog;
	KT_ASSERT(dog.ready());
	TestDog &d = dog.d;
	DeviceNode &node = dog.node;
	const long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);
	int v = WDIOS_DISABLECARD;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETOPTIONS, &v), 0L);
	KT_EXPECT_EQ(d.stops, 1);
	v = WDIOS_ENABLECARD;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETOPTIONS, &v), 0L);
	KT_EXPECT_EQ(d.starts, 2);
	d.stop_result = -EIO;
	v = WDIOS_DISABLECARD;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETOPTIONS, &v), static_cast<long>(-EIO));
	d.stop_result = 0;
	KT_EXPECT_EQ(write_text(fd, "V"), 1L);
	close_now(fd);
	KT_EXPECT_EQ(d.stops, 2);
}

KTEST(watchdog_dev, timeout_limits_and_the_command_table)
{
	DogOnNode dog;
	KT_ASSERT(dog.ready());
	TestDog &d = dog.d;
	DeviceNode &node = dog.node;
	const long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);

	struct watchdog_info info = {};
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), WDIOC_GETSUPPORT, reinterpret_cast<unsigned long>(&info)), 0L);
	KT_EXPECT_EQ(info.options, all_options);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(info.identity), "ktest dog");

	int t = 0;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &t), static_cast<long>(-EINVAL));
	t = 61;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &t), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(d.set_timeouts, 0);
	t = 12;
	const int pings = d.pings;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &t), 0L);
	KT_EXPECT_EQ(t, 12);
	KT_EXPECT_EQ(d.pings, pings + 1);
	int got = 0;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETTIMEOUT, &got), 0L);
	KT_EXPECT_EQ(got, 12);
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETTIMELEFT, &got), 0L);
	KT_EXPECT_EQ(got, 6);
	d.wdd.bootstatus = 0x20;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETBOOTSTATUS, &got), 0L);
	KT_EXPECT_EQ(got, 0x20);
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETTIMEOUT, reinterpret_cast<int *>(1)), static_cast<long>(-EFAULT));

	// 'W' command 3 and any other number are not watchdog commands.
	KT_EXPECT_EQ(do_ioctl(fd, 0x80045703, &got), static_cast<long>(-ENOTTY));
	KT_EXPECT_EQ(do_ioctl(fd, 0x1234, &got), static_cast<long>(-ENOTTY));

	// No limits: 0 reaches the driver, which then has no timeout to report.
	d.wdd.max_timeout = 0;
	t = 0;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &t), static_cast<long>(-EOPNOTSUPP));
	KT_EXPECT_EQ(d.set_timeouts, 2);

	// Without the capability bits the commands are refused.
	d.info.options = WDIOF_MAGICCLOSE;
	t = 10;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &t), static_cast<long>(-EOPNOTSUPP));
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_KEEPALIVE, nullptr), static_cast<long>(-EOPNOTSUPP));
	KT_EXPECT_EQ(write_text(fd, "V"), 1L);
	close_now(fd);
}

KTEST(watchdog_dev, init_timeout_takes_a_parameter_within_the_limits)
{
	TestDog d;
	make_dog(&d, all_options, 1, 60);
	KT_EXPECT_EQ(watchdog_init_timeout(&d.wdd, 0, nullptr), 0);
	KT_EXPECT_EQ(d.wdd.timeout, 30u);
	KT_EXPECT_EQ(watchdog_init_timeout(&d.wdd, 61, nullptr), -EINVAL);
	KT_EXPECT_EQ(d.wdd.timeout, 30u);
	KT_EXPECT_EQ(watchdog_init_timeout(&d.wdd, 45, nullptr), 0);
	KT_EXPECT_EQ(d.wdd.timeout, 45u);
	d.wdd.max_timeout = 0;
	KT_EXPECT_EQ(watchdog_init_timeout(&d.wdd, 1000, nullptr), 0);
	KT_EXPECT_EQ(d.wdd.timeout, 1000u);
}

KTEST(watchdog_dev, an_open_file_outlives_unregistration_with_enodev)
{
	DogOnNode dog;
	KT_ASSERT(dog.ready());
	TestDog &d = dog.d;
	DeviceNode &node = dog.node;
	Registered &r = dog.r;
	const long fd = node.open(O_WRONLY);
	KT_ASSERT(fd >= 0);

	r.unregister();
	KT_EXPECT(d.wdd.dev == nullptr);
	KT_EXPECT(watchdog_status_test(&d.wdd, WatchdogStatus::unregistered));
	int v = 0;
	KT_EXPECT_EQ(write_text(fd, "V"), static_cast<long>(-ENODEV));
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0L);
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETSTATUS, &v), static_cast<long>(-ENODEV));
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_GETTIMELEFT, &v), static_cast<long>(-ENODEV));
	v = 10;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETTIMEOUT, &v), static_cast<long>(-ENODEV));
	v = WDIOS_DISABLECARD;
	KT_EXPECT_EQ(do_ioctl(fd, WDIOC_SETOPTIONS, &v), static_cast<long>(-ENODEV));
	const int pings = d.pings;
	close_now(fd);
	// The driver is reached no more, and the device can register again.
	KT_EXPECT_EQ(d.stops, 0);
	KT_EXPECT_EQ(d.pings, pings);
	TestDog e;
	make_dog(&e, all_options, 1, 60);
	Registered again(&e);
	KT_EXPECT_EQ(again.result(), 0);
	KT_EXPECT_EQ(e.wdd.id, d.wdd.id);
}
