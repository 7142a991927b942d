// The serio bus with a test-only port and driver: matching and binding by
// the event work, byte delivery, the rescan a byte on a free port asks for,
// reconnects that fall back to a rescan, manual binding through drvctl, and
// disconnection on unregistration.
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/serio.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/wait.h>

#include "../../base/sysfs_mount_ktest.h"

namespace {

// A protocol no real driver claims, so only the test driver binds.
constexpr u8 test_proto = 0x7d;

struct TestDriverState {
	int connects;
	int disconnects;
	int reconnects;
	int reconnect_result;
	int bytes;
	unsigned char last_byte;
	unsigned int last_flags;
	// The driver's slow callbacks in the order they ran: 'c'onnect,
	// 'd'isconnect, 'r'econnect.
	char log[32];
	unsigned int logged;
};

constinit TestDriverState test_state;

void log_call(char what)
{
	if (test_state.logged < sizeof(test_state.log) - 1)
		test_state.log[test_state.logged++] = what;
}
DECLARE_WAIT_QUEUE_HEAD(test_wait);

// Long enough for a loaded machine; the tests wait for the state, this only
// bounds a failure.
constexpr unsigned long test_timeout = 20 * HZ;

irqreturn_t test_interrupt(struct serio *, unsigned char data, unsigned int flags)
{
	test_state.bytes++;
	test_state.last_byte = data;
	test_state.last_flags = flags;
	wake_up(&test_wait);
	return IRQ_HANDLED;
}

int test_connect(struct serio *serio, struct serio_driver *drv)
{
	if (int error = serio_open(serio, drv))
		return error;
	test_state.connects++;
	log_call('c');
	wake_up(&test_wait);
	return 0;
}

void test_disconnect(struct serio *serio)
{
	serio_close(serio);
	test_state.disconnects++;
	log_call('d');
	wake_up(&test_wait);
}

int test_reconnect(struct serio *)
{
	test_state.reconnects++;
	log_call('r');
	wake_up(&test_wait);
	return test_state.reconnect_result;
}

constinit const struct serio_device_id test_ids[] = {
	{SERIO_RS232, SERIO_ANY, SERIO_ANY, test_proto},
	{0, 0, 0, 0},
};

struct serio_driver make_test_driver(const char *name, bool manual)
{
	struct serio_driver drv = {};
	drv.description = "serio test driver";
	drv.id_table = test_ids;
	drv.manual_bind = manual;
	drv.interrupt = test_interrupt;
	drv.connect = test_connect;
	drv.reconnect = test_reconnect;
	drv.disconnect = test_disconnect;
	drv.driver.name = name;
	return drv;
}

constinit struct serio_driver test_driver;
constinit struct serio_driver test_manual_driver;

int test_port_writes;
int test_port_write(struct serio *, unsigned char)
{
	test_port_writes++;
	return 0;
}

struct serio *make_test_port(u8 proto)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return nullptr;
	serio->id.type = SERIO_RS232;
	serio->id.proto = proto;
	serio->write = test_port_write;
	strlcpy(serio->name, "serio test port", sizeof(serio->name));
	strlcpy(serio->phys, "varno/serio-test", sizeof(serio->phys));
	return serio;
}

bool port_registered(struct serio *serio) { return serio->dev.kobj.state_in_sysfs; }

// Wakes the waiting test whenever a device joins or leaves the bus, so that
// it can wait for a port's registration itself.
int test_bus_event(struct notifier_block *, unsigned long, void *)
{
	wake_up(&test_wait);
	return NOTIFY_DONE;
}

class BusWatch {
public:
	BusWatch() { bus_register_notifier(&serio_bus, &nb_); }
	~BusWatch() { bus_unregister_notifier(&serio_bus, &nb_); }

private:
	struct notifier_block nb_ = {test_bus_event, nullptr, 0};
};

// Registers a driver for the scope of a test.
class DriverScope {
public:
	DriverScope(struct serio_driver *drv, const char *name, bool manual) : drv_(drv)
	{
		*drv = make_test_driver(name, manual);
		error_ = serio_register_driver(drv);
	}
	~DriverScope()
	{
		if (!error_)
			serio_unregister_driver(drv_);
	}
	int error() const { return error_; }

private:
	struct serio_driver *drv_;
	int error_;
};

// A port registered for the scope of a test (unregistered at its end).
class PortScope {
public:
	explicit PortScope(u8 proto) : serio_(make_test_port(proto))
	{
		if (serio_)
			serio_register_port(serio_);
	}
	~PortScope()
	{
		if (serio_)
			serio_unregister_port(serio_);
	}
	struct serio *get() const { return serio_; }
	void release()
	{
		serio_unregister_port(serio_);
		serio_ = nullptr;
	}

private:
	struct serio *serio_;
};

#define WAIT_FOR(cond) (wait_event_timeout(test_wait, (cond), test_timeout) > 0 || (cond))

// Waits until the bus has handled every event queued so far: the events
// are handled in order, so once a port registered after them is on the
// bus, the earlier ones (a registration's driver search included) are done.
bool events_settled()
{
	BusWatch watch;
	PortScope barrier(test_proto + 3);
	if (!barrier.get())
		return false;
	return WAIT_FOR(port_registered(barrier.get()));
}

KTEST(serio, matching_port_is_bound_gets_bytes_and_is_disconnected)
{
	test_state = {};
	DriverScope drv(&test_driver, "serio_test", false);
	KT_ASSERT_EQ(drv.error(), 0);
	PortScope port(test_proto);
	KT_ASSERT(port.get());
	KT_ASSERT(WAIT_FOR(test_state.connects == 1));
	KT_EXPECT(port.get()->drv == &test_driver);
	KT_EXPECT(port.get()->dev.driver == &test_driver.driver);
	KT_EXPECT_EQ(port.get()->depth, 0u);

	KT_EXPECT_EQ(serio_interrupt(port.get(), 0x42, SERIO_PARITY), IRQ_HANDLED);
	KT_EXPECT_EQ(test_state.bytes, 1);
	KT_EXPECT_EQ(test_state.last_byte, 0x42);
	KT_EXPECT_EQ(test_state.last_flags, SERIO_PARITY);
	KT_EXPECT_EQ(serio_write(port.get(), 0xf4), 0);
	KT_EXPECT_EQ(test_port_writes > 0, true);

	port.release();
	KT_EXPECT_EQ(test_state.disconnects, 1);
}

KTEST(serio, free_port_byte_without_flags_asks_for_a_rescan)
{
	test_state = {};
	BusWatch watch;
	DriverScope drv(&test_driver, "serio_test", false);
	KT_ASSERT_EQ(drv.error(), 0);
	PortScope port(test_proto + 1); // nothing matches yet
	KT_ASSERT(port.get());
	KT_ASSERT(WAIT_FOR(port_registered(port.get())));
	KT_ASSERT(events_settled());
	KT_EXPECT(port.get()->drv == nullptr);

	port.get()->id.proto = test_proto;
	// A damaged byte is no sign of a new device.
	KT_EXPECT_EQ(serio_interrupt(port.get(), 0xaa, SERIO_TIMEOUT), IRQ_NONE);
	KT_EXPECT_EQ(serio_interrupt(port.get(), 0xaa, SERIO_PARITY), IRQ_NONE);
	KT_EXPECT_EQ(serio_interrupt(port.get(), 0xaa, 0), IRQ_HANDLED);
	KT_ASSERT(WAIT_FOR(test_state.connects >= 1));
	KT_EXPECT_EQ(test_state.connects, 1);
	KT_EXPECT(port.get()->drv == &test_driver);
	KT_EXPECT_EQ(test_state.bytes, 0);
}

KTEST(serio, rescan_rebinds_and_failed_reconnect_falls_back_to_rescan)
{
	test_state = {};
	DriverScope drv(&test_driver, "serio_test", false);
	KT_ASSERT_EQ(drv.error(), 0);
	PortScope port(test_proto);
	KT_ASSERT(port.get());
	KT_ASSERT(WAIT_FOR(test_state.connects == 1));

	serio_rescan(port.get());
	KT_ASSERT(WAIT_FOR(test_state.connects == 2));
	KT_EXPECT_EQ(test_state.disconnects, 1);

	// A reconnect that succeeds keeps the binding.
	serio_reconnect(port.get());
	KT_ASSERT(WAIT_FOR(test_state.reconnects == 1));
	KT_EXPECT_EQ(test_state.connects, 2);

	// One that fails disconnects the port and probes it afresh.
	test_state.reconnect_result = -1;
	serio_reconnect(port.get());
	KT_ASSERT(WAIT_FOR(test_state.connects == 3));
	KT_EXPECT_EQ(test_state.reconnects, 2);
	KT_EXPECT_EQ(test_state.disconnects, 2);
}

KTEST(serio, manual_driver_binds_only_through_drvctl)
{
	test_state = {};
	ktest_sysfs::SysfsMount sysfs;
	if (!sysfs.ready())
		KT_SKIP("no sysfs to write drvctl through");
	BusWatch watch;
	DriverScope drv(&test_manual_driver, "serio_test_manual", true);
	KT_ASSERT_EQ(drv.error(), 0);
	PortScope port(test_proto);
	KT_ASSERT(port.get());
	KT_ASSERT(WAIT_FOR(port_registered(port.get())));
	KT_ASSERT(events_settled());
	KT_EXPECT(port.get()->drv == nullptr);

	char path[96];
	snprintf(path, sizeof(path), "bus/serio/devices/%s/drvctl", dev_name(&port.get()->dev));
	// A trailing newline makes the text no keyword and no driver's name.
	KT_EXPECT_EQ(sysfs.write(path, "none\n"), -EINVAL);
	KT_EXPECT_EQ(sysfs.write(path, "no_such_driver"), -EINVAL);
	KT_EXPECT(port.get()->drv == nullptr);

	KT_ASSERT_EQ(sysfs.write(path, "serio_test_manual"), 17);
	KT_EXPECT(port.get()->drv == &test_manual_driver);
	KT_EXPECT_EQ(test_state.connects, 1);
	KT_EXPECT(port.get()->dev.driver == &test_manual_driver.driver);

	// "n" is a prefix of "none": the port is set free.
	KT_ASSERT_EQ(sysfs.write(path, "n"), 1);
	KT_EXPECT(port.get()->drv == nullptr);
	KT_EXPECT_EQ(test_state.disconnects, 1);
}

KTEST(serio, sysfs_files_describe_the_port)
{
	ktest_sysfs::SysfsMount sysfs;
	if (!sysfs.ready())
		KT_SKIP("no sysfs to read the port's files through");
	BusWatch watch;
	PortScope port(test_proto + 2);
	KT_ASSERT(port.get());
	port.get()->id.extra = 0x5c;
	KT_ASSERT(WAIT_FOR(port_registered(port.get())));
	KT_ASSERT(events_settled());

	struct Case {
		const char *file, *expected;
	};
	const Case cases[] = {
		{"description", "serio test port\n"},
		{"modalias", "serio:ty02pr7Fid00ex5C\n"},
		{"id/type", "02\n"},
		{"id/proto", "7f\n"},
		{"id/extra", "5c\n"},
		{"bind_mode", "auto\n"},
		{"firmware_id", "\n"},
	};
	for (const Case &c : cases) {
		char path[96], buf[64] = {};
		snprintf(path, sizeof(path), "bus/serio/devices/%s/%s", dev_name(&port.get()->dev), c.file);
		long n = sysfs.read(path, buf, sizeof(buf) - 1);
		KT_EXPECT(n >= 0);
		KT_EXPECT_STREQ(buf, c.expected);
	}
	char path[96], buf[16] = {};
	snprintf(path, sizeof(path), "bus/serio/devices/%s/bind_mode", dev_name(&port.get()->dev));
	KT_EXPECT_EQ(sysfs.write(path, "man"), 3);
	KT_EXPECT(port.get()->manual_bind);
	KT_EXPECT_EQ(sysfs.write(path, "sideways"), -EINVAL);
	KT_EXPECT(sysfs.read(path, buf, sizeof(buf) - 1) > 0);
	KT_EXPECT_STREQ(buf, "manual\n");
}

// A driver whose connect holds the bus's event work until the test lets it
// go, so that the test can queue requests behind it.
constexpr u8 block_proto = test_proto + 4;
DECLARE_COMPLETION(block_release);
constinit int block_entered;

int block_connect(struct serio *serio, struct serio_driver *drv)
{
	block_entered++;
	wake_up(&test_wait);
	wait_for_completion_timeout(&block_release, test_timeout);
	return serio_open(serio, drv);
}

void block_disconnect(struct serio *serio) { serio_close(serio); }

constinit const struct serio_device_id block_ids[] = {
	{SERIO_RS232, SERIO_ANY, SERIO_ANY, block_proto},
	{0, 0, 0, 0},
};

constinit struct serio_driver block_driver;

KTEST(serio, repeated_requests_merge_and_distinct_ones_keep_their_order)
{
	test_state = {};
	block_entered = 0;
	reinit_completion(&block_release);
	DriverScope drv(&test_driver, "serio_test", false);
	KT_ASSERT_EQ(drv.error(), 0);
	block_driver = {};
	block_driver.description = "serio test blocking driver";
	block_driver.id_table = block_ids;
	block_driver.connect = block_connect;
	block_driver.disconnect = block_disconnect;
	block_driver.driver.name = "serio_test_block";
	KT_ASSERT_EQ(serio_register_driver(&block_driver), 0);
	struct UnregisterBlock {
		~UnregisterBlock()
		{
			complete_all(&block_release);
			serio_unregister_driver(&block_driver);
		}
	} unregister_block;

	PortScope port(test_proto);
	KT_ASSERT(port.get());
	KT_ASSERT(WAIT_FOR(test_state.connects == 1));

	// The work is held inside the blocking port's connect while two
	// rescans are queued: they are one request.
	PortScope blocker(block_proto);
	KT_ASSERT(blocker.get());
	KT_ASSERT(WAIT_FOR(block_entered == 1));
	serio_rescan(port.get());
	serio_rescan(port.get());
	complete(&block_release);
	KT_ASSERT(events_settled());
	KT_EXPECT_STREQ(test_state.log, "cdc");

	// A rescan, a reconnect and a rescan are three requests, in order.
	reinit_completion(&block_release);
	serio_rescan(blocker.get());
	KT_ASSERT(WAIT_FOR(block_entered == 2));
	serio_rescan(port.get());
	serio_reconnect(port.get());
	serio_rescan(port.get());
	complete(&block_release);
	KT_ASSERT(events_settled());
	KT_EXPECT_STREQ(test_state.log, "cdcdcrdc");
}

} // namespace
