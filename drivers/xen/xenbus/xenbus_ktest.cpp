// The Xen guest services outside Xen and, over the stand-in hypervisor,
// the channel and grant operations front ends use (event channels
// delivered as interrupts, grants), the store daemon's store and its
// transactions, the devices made from its directories, published states
// and fatal errors.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

extern "C" {
int xen_test_store_remove(const char *path);
void xen_test_store_sync(void);
}

namespace {

// The store tests run against the stand-in's store daemon, which only a
// boot over the stand-in has.
#define REQUIRE_STORE()                                                                      \
	do {                                                                                 \
		if (!xen_domain() || !xen_store_interface || !READ_ONCE(xenstored_ready))   \
			KT_SKIP("not a Xen guest");                                           \
		xen_test_reset_store();                                                      \
	} while (0)

// The channel and grant tests run the guest's own event and grant code
// over the stand-in's channels and grant table.
#define REQUIRE_STANDIN()                                                                    \
	do {                                                                                 \
		if (!xen_domain() || !xen_standin_booted())                                  \
			KT_SKIP("not a Xen guest");                                           \
	} while (0)

// Waits for a state the test needs (a raised port is served on the CPU
// its channel is bound to, maybe not this one); false when it does not
// come within ten seconds, so that the test fails instead of hanging.
template <typename Pred>
bool wait_until(Pred pred)
{
	const unsigned long deadline = jiffies + 10 * HZ;
	while (!pred()) {
		if (time_after(jiffies, deadline))
			return false;
		schedule();
	}
	return true;
}

bool store_is(const char *path, const char *expected)
{
	char value[128];
	return !xen_test_store_read(path, value, sizeof(value)) && !strcmp(value, expected);
}

// A device whose other half is domain 0, for the channel operations.
struct xenbus_device scratch_device = {};

int handler_runs;
bool handler_in_interrupt;

irqreturn_t count_handler(int, void *dev_id)
{
	handler_runs++;
	handler_in_interrupt = in_irq() && dev_id == &handler_runs;
	return IRQ_HANDLED;
}

} // namespace

KTEST(xenbus, outside_xen_nothing_is_reachable)
{
	if (xen_domain())
		KT_SKIP("a Xen guest");
	KT_EXPECT(!xen_domain());
	KT_EXPECT(!xen_test_mode());
	int value;
	struct xenbus_transaction t;
	int port;
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "device", "x", "%d", &value), -ENODEV);
	KT_EXPECT_EQ(xenbus_printf(XBT_NIL, "device", "x", "%d", 1), -ENODEV);
	KT_EXPECT_EQ(xenbus_transaction_start(&t), -ENODEV);
	KT_EXPECT_EQ(bind_evtchn_to_irq(1), -ENODEV);
	KT_EXPECT_EQ(bind_virq_to_irq(VIRQ_CONSOLE, 0), -ENODEV);
	KT_EXPECT_EQ(gnttab_grant_foreign_access(0, 1, 0), -ENODEV);
	KT_EXPECT_EQ(xenbus_alloc_evtchn(&scratch_device, &port), -ENODEV);
	struct xenbus_driver drv = {};
	KT_EXPECT_EQ(xenbus_register_frontend(&drv), -ENODEV);
	char buf[4];
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_write, 1, buf), -ENOSYS);
	u64 v;
	KT_EXPECT_EQ(hvm_get_parameter(HVM_PARAM_CONSOLE_PFN, &v), -ENOSYS);
}

KTEST(xenbus, store_reads_and_writes_formatted_values)
{
	REQUIRE_STORE();
	KT_EXPECT_EQ(xenbus_printf(XBT_NIL, "device/vkbd/0", "page-ref", "%lu", 12345UL), 0);
	KT_EXPECT(store_is("device/vkbd/0/page-ref", "12345"));
	unsigned long n = 0;
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "device/vkbd/0", "page-ref", "%lu", &n), 1);
	KT_EXPECT_EQ(n, 12345UL);
	int a = 0, b = 0;
	xen_test_store_write("backend/x/pair", "3 4");
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "backend/x", "pair", "%d %d", &a, &b), 2);
	KT_EXPECT_EQ(a + b, 7);
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "backend/x", "missing", "%d", &a), -ENOENT);
	xen_test_store_write("backend/x/word", "abc");
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "backend/x", "word", "%d", &a), -ERANGE);
}

KTEST(xenbus, transactions_publish_at_once_or_not_at_all)
{
	REQUIRE_STORE();
	struct xenbus_transaction t;
	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT(t.id != 0);
	KT_EXPECT_EQ(xenbus_printf(t, "d", "k", "%s", "one"), 0);
	// Invisible outside the transaction until it ends, visible inside.
	KT_EXPECT(!xen_test_store_has("d/k"));
	char value[8];
	KT_EXPECT_EQ(xenbus_scanf(t, "d", "k", "%7s", value), 1);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 0), 0);
	KT_EXPECT(store_is("d/k", "one"));

	// Aborted: dropped.
	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT_EQ(xenbus_printf(t, "d", "k", "%s", "two"), 0);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 1), 0);
	KT_EXPECT(store_is("d/k", "one"));

	// To be retried: dropped too, and said so.
	xen_test_store_conflicts(1);
	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT_EQ(xenbus_printf(t, "d", "k", "%s", "three"), 0);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 0), -EAGAIN);
	KT_EXPECT(store_is("d/k", "one"));
	KT_EXPECT_EQ(xen_test_transactions_retried(), 1u);
}

KTEST(xenbus, event_channels_run_their_handler_as_an_interrupt)
{
	REQUIRE_STANDIN();
	int port;
	KT_ASSERT_EQ(xenbus_alloc_evtchn(&scratch_device, &port), 0);
	handler_runs = 0;
	handler_in_interrupt = false;
	const int irq = bind_evtchn_to_irqhandler(static_cast<unsigned int>(port), count_handler, 0, "ktest-xen",
						  &handler_runs);
	KT_ASSERT(irq > 0);
	KT_EXPECT_EQ(bind_evtchn_to_irq(static_cast<unsigned int>(port)), irq);
	KT_EXPECT(xen_test_evtchn_signal(port));
	KT_EXPECT(wait_until([] { return READ_ONCE(handler_runs) == 1; }));
	KT_EXPECT(handler_in_interrupt);
	notify_remote_via_irq(irq);
	notify_remote_via_irq(irq);
	KT_EXPECT_EQ(xen_test_evtchn_notifications(port), 2u);

	unbind_from_irqhandler(static_cast<unsigned int>(irq), &handler_runs);
	KT_EXPECT(!xen_test_evtchn_allocated(port));
	KT_EXPECT(!xen_test_evtchn_signal(port));
	KT_EXPECT_EQ(handler_runs, 1);
	// A port beyond every event interface's channels has no interrupt.
	KT_EXPECT_EQ(bind_evtchn_to_irq(0xFFFFFFFFu), -ENOMEM);
	KT_EXPECT_EQ(bind_virq_to_irq(VIRQ_CONSOLE, 1), -EINVAL);
}

KTEST(xenbus, grants_are_recorded_and_revoked)
{
	REQUIRE_STANDIN();
	const int ref = gnttab_grant_foreign_access(3, 0x1234, 1);
	KT_ASSERT(ref > 0);
	domid_t domid;
	unsigned long frame;
	bool readonly;
	KT_ASSERT(xen_test_grant(ref, &domid, &frame, &readonly));
	KT_EXPECT_EQ(domid, 3);
	KT_EXPECT_EQ(frame, 0x1234UL);
	KT_EXPECT(readonly);
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(ref, 1), 1);
	KT_EXPECT(!xen_test_grant(ref, &domid, &frame, &readonly));
	// Ended already: nothing uses it, so it is revoked again at once.
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(ref, 1), 1);
	gnttab_free_grant_reference(static_cast<grant_ref_t>(ref));
	KT_EXPECT_EQ(gnttab_end_foreign_access_ref(-1, 0), 0);
}

namespace {

// A device of a type no driver takes, at node, for a scope.
class TestDevice {
public:
	explicit TestDevice(const char *node = "device/ktest/0") : dev_(xen_test_add_device("ktest", node, "backend/ktest/1/0"))
	{
		if (IS_ERR(dev_))
			dev_ = nullptr;
	}
	~TestDevice()
	{
		if (dev_)
			xen_test_remove_device(dev_);
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;
	struct xenbus_device *dev() const { return dev_; }

private:
	struct xenbus_device *dev_;
};

} // namespace

KTEST(xenbus, a_state_switch_is_published_in_a_transaction)
{
	REQUIRE_STORE();
	TestDevice d;
	KT_ASSERT(d.dev() != nullptr);
	struct xenbus_device *dev = d.dev();
	KT_EXPECT(store_is("device/ktest/0/state", "1"));

	// A transaction that must be made again is.
	xen_test_store_conflicts(1);
	KT_EXPECT_EQ(xenbus_switch_state(dev, XenbusStateInitialised), 0);
	KT_EXPECT(store_is("device/ktest/0/state", "3"));
	KT_EXPECT_EQ(dev->state, XenbusStateInitialised);
	KT_EXPECT_EQ(xen_test_transactions_retried(), 1u);

	// The state already recorded touches nothing.
	xen_test_store_write("device/ktest/0/state", "9");
	KT_EXPECT_EQ(xenbus_switch_state(dev, XenbusStateInitialised), 0);
	KT_EXPECT(store_is("device/ktest/0/state", "9"));

	// A key that holds no number: the node is gone, nothing is written
	// and the state is only recorded.
	xen_test_store_write("device/ktest/0/state", "gone");
	KT_EXPECT_EQ(xenbus_switch_state(dev, XenbusStateConnected), 0);
	KT_EXPECT(store_is("device/ktest/0/state", "gone"));
	KT_EXPECT_EQ(dev->state, XenbusStateConnected);
}

KTEST(xenbus, a_state_switch_the_store_refuses_closes_once_and_stops)
{
	REQUIRE_STORE();
	TestDevice d;
	KT_ASSERT(d.dev() != nullptr);
	struct xenbus_device *dev = d.dev();
	// A full store: every write of the front end's is refused. The switch
	// reports its failure and tries Closing once, which fails the same
	// way and tries nothing more.
	xen_test_store_fail_writes(1000, -ENOSPC);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(xenbus_switch_state(dev, XenbusStateConnected), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-0: 28 writing new state"), 2);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-0: failed to write error node for device/ktest/0 (28 writing new state)"), 2);
	KT_EXPECT_EQ(dev->state, XenbusStateInitialising);
	KT_EXPECT(store_is("device/ktest/0/state", "1"));
	KT_EXPECT(!xen_test_store_has("error/device/ktest/0/error"));

	// A fatal error on the same store: its report, then the same two.
	const unsigned long long fatal_seq = ktest_log_seq();
	xenbus_dev_fatal(dev, -EIO, "probing %s", "ktest");
	KT_EXPECT_EQ(ktest_log_records_since(fatal_seq, "xen ktest-0: 5 probing ktest"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(fatal_seq, "xen ktest-0: 28 writing new state"), 2);
	KT_EXPECT_EQ(dev->state, XenbusStateInitialising);
}

KTEST(xenbus, a_removed_state_node_is_taken_as_gone)
{
	REQUIRE_STORE();
	TestDevice d("device/ktest/2");
	KT_ASSERT(d.dev() != nullptr);
	// The toolstack took the state node away: the switch writes nothing
	// and only records the state, and says nothing.
	KT_ASSERT_EQ(xen_test_store_remove("device/ktest/2/state"), 0);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(xenbus_switch_state(d.dev(), XenbusStateConnected), 0);
	KT_EXPECT_EQ(d.dev()->state, XenbusStateConnected);
	KT_EXPECT(!xen_test_store_has("device/ktest/2/state"));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-2: "), 0);
}

KTEST(xenbus, device_errors_are_logged_and_left_for_the_toolstack)
{
	REQUIRE_STORE();
	TestDevice d;
	KT_ASSERT(d.dev() != nullptr);
	struct xenbus_device *dev = d.dev();
	const unsigned long long seq = ktest_log_seq();
	xenbus_dev_error(dev, -ENOENT, "reading %s", "ring-ref");
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-0: 2 reading ring-ref"), 1);
	KT_EXPECT(store_is("error/device/ktest/0/error", "2 reading ring-ref"));
	KT_EXPECT_EQ(dev->state, XenbusStateInitialising);

	// Fatal: the device closes too.
	xenbus_dev_fatal(dev, -ENOMEM, "allocating");
	KT_EXPECT(store_is("error/device/ktest/0/error", "12 allocating"));
	KT_EXPECT_EQ(dev->state, XenbusStateClosing);
	KT_EXPECT(store_is("device/ktest/0/state", "5"));

	// An error node that cannot be written is said so.
	xen_test_store_fail_writes(1, -EIO);
	xenbus_dev_error(dev, -EBUSY, "binding");
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-0: failed to write error node for device/ktest/0 (16 binding)"), 1);
	KT_EXPECT(store_is("error/device/ktest/0/error", "12 allocating"));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen ktest-0: failed"), 1);
}

KTEST(xenbus, a_handler_that_cannot_be_requested_undoes_its_binding)
{
	REQUIRE_STANDIN();
	int port;
	KT_ASSERT_EQ(xenbus_alloc_evtchn(&scratch_device, &port), 0);
	handler_runs = 0;
	const int irq = bind_evtchn_to_irqhandler(static_cast<unsigned int>(port), count_handler, 0, "ktest-xen",
						  &handler_runs);
	KT_ASSERT(irq > 0);
	KT_EXPECT(xen_test_evtchn_allocated(port));
	KT_EXPECT_EQ(xen_test_evtchn_irq(port), irq);
	KT_EXPECT(xen_test_evtchn_signal(port));
	KT_EXPECT(wait_until([] { return READ_ONCE(handler_runs) == 1; }));
	unbind_from_irqhandler(static_cast<unsigned int>(irq), &handler_runs);
	KT_EXPECT(!xen_test_evtchn_allocated(port));
	KT_EXPECT_EQ(xen_test_evtchn_irq(port), -1);

	// A request that fails undoes the binding the call made, which closes
	// the channel: its error comes back, and nothing is left to free.
	static int second;
	KT_ASSERT_EQ(xenbus_alloc_evtchn(&scratch_device, &port), 0);
	KT_EXPECT_EQ(bind_evtchn_to_irqhandler(static_cast<unsigned int>(port), nullptr, 0, "ktest-xen", &second), -EINVAL);
	KT_EXPECT(!xen_test_evtchn_allocated(port));
	KT_EXPECT_EQ(xen_test_evtchn_irq(port), -1);
	KT_EXPECT(!xen_test_evtchn_signal(port));
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
}

namespace {

bool device_named(const char *name)
{
	struct device *dev = bus_find_device_by_name(&xenbus_frontend.bus, nullptr, name);
	if (!dev)
		return false;
	put_device(dev);
	return true;
}

} // namespace

KTEST(xenbus, a_directory_becomes_a_device_once_its_state_is_initialising)
{
	REQUIRE_STORE();
	KT_ASSERT_EQ(xen_test_store_write("backend/ktest/1/5/state", "1"), 0);
	KT_ASSERT_EQ(xen_test_store_write("device/ktest/5/backend", "backend/ktest/1/5"), 0);
	KT_ASSERT_EQ(xen_test_store_write("device/ktest/5/backend-id", "0"), 0);
	KT_ASSERT_EQ(xen_test_store_write("device/ktest/5/state", "3"), 0);
	xen_test_store_sync();
	KT_EXPECT(!device_named("ktest-5"));
	KT_ASSERT_EQ(xen_test_store_write("device/ktest/5/state", "1"), 0);
	xen_test_store_sync();
	KT_EXPECT(device_named("ktest-5"));
	xen_test_store_remove("device/ktest/5");
	xen_test_store_remove("backend/ktest/1/5");
	xen_test_store_sync();
	KT_EXPECT(!device_named("ktest-5"));
}

KTEST(xenbus, removing_a_type_directory_removes_every_device_below_it)
{
	REQUIRE_STORE();
	struct xenbus_device *six = xen_test_add_device("ktest", "device/ktest/6", "backend/ktest/1/6");
	struct xenbus_device *seven = xen_test_add_device("ktest", "device/ktest/7", "backend/ktest/1/7");
	KT_ASSERT(!IS_ERR(six) && !IS_ERR(seven));
	KT_EXPECT(device_named("ktest-6") && device_named("ktest-7"));
	// No driver takes the type: the other half is never looked up.
	KT_EXPECT(six->otherend == nullptr);
	KT_ASSERT_EQ(xen_test_store_remove("device/ktest"), 0);
	xen_test_store_sync();
	KT_EXPECT(!device_named("ktest-6"));
	KT_EXPECT(!device_named("ktest-7"));
	xen_test_store_remove("backend/ktest");
}

KTEST(xenbus, state_names)
{
	KT_EXPECT(!strcmp(xenbus_strstate(XenbusStateInitWait), "InitWait"));
	KT_EXPECT(!strcmp(xenbus_strstate(XenbusStateReconfigured), "Reconfigured"));
	KT_EXPECT(!strcmp(xenbus_strstate(static_cast<enum xenbus_state>(9)), "INVALID"));
}
