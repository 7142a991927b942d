// The Xen console against a console daemon, a hypervisor and a back end
// the test plays through the Xen services' test mode: the rings with their
// free-running indices (wrap at 2^32, a full ring, a slow reader, corrupt
// indices), the initial domain's hypercall, the first console's set-up,
// the early console, the raw write's CPUID search, start-up outside Xen,
// and consoles on the device bus.
#include "hvc_xen_internal.h"

#include <asm/hypervisor.h>
#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/hvc_xen.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen_test.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest_files.h>
#include <varno/ktest_wait.h>
#include <varno/syscalls.h>

// The front end's devices come from the store's directories, which only
// a boot over the stand-in hypervisor's store daemon has.
#define REQUIRE_STORE_OR_SKIP()                                                              \
	do {                                                                                 \
		if (!xen_domain() || !xen_store_interface || !READ_ONCE(xenstored_ready))   \
			KT_SKIP("not a Xen guest");                                           \
	} while (0)

namespace {

constexpr u32 TEST_VTERMNO = XEN_FIRST_VTERMNO + 7;

// A console record over a page of the test's, listed for a scope, with
// its event channel open.
class TestConsole {
public:
	explicit TestConsole(u32 vtermno = TEST_VTERMNO)
	{
		page_ = get_zeroed_page(GFP_KERNEL);
		if (!page_)
			return;
		info_.intf = reinterpret_cast<struct xencons_interface *>(page_);
		info_.vtermno = vtermno;
		info_.evtchn = static_cast<unsigned int>(xen_test_evtchn_open());
		xencons_list_add(&info_);
	}
	~TestConsole()
	{
		if (!page_)
			return;
		xencons_list_del(&info_);
		free_page(page_);
	}
	bool ready() const { return page_ && static_cast<int>(info_.evtchn) > 0; }
	struct xencons_interface *intf() { return info_.intf; }
	unsigned int notifications() const { return xen_test_evtchn_notifications(static_cast<int>(info_.evtchn)); }

private:
	struct xencons_info info_ = {};
	unsigned long page_ = 0;
};

// The console daemon reading the output ring: at each yield it takes up
// to `per_yield` bytes (0: all) into `got`.
struct Daemon {
	struct xencons_interface *intf;
	u32 per_yield;
	char got[4096];
	u32 count;
};

void drain(void *data)
{
	auto *d = static_cast<Daemon *>(data);
	u32 cons = READ_ONCE(d->intf->out_cons);
	const u32 prod = READ_ONCE(d->intf->out_prod);
	for (u32 n = 0; cons != prod && (!d->per_yield || n < d->per_yield); n++, cons++)
		if (d->count < sizeof(d->got))
			d->got[d->count++] = d->intf->out[cons % XENCONS_OUT_SIZE];
	smp_mb();
	WRITE_ONCE(d->intf->out_cons, cons);
}

const struct xen_test_config HVM_GUEST = {xen_domain::hvm, true, false};
const struct xen_test_config PV_GUEST = {xen_domain::pv, true, false};
const struct xen_test_config INITIAL_DOMAIN = {xen_domain::pv, true, true};

bool console_output_is(const char *expected)
{
	char out[256];
	const size_t count = xen_test_console_output(out, sizeof(out));
	return count == strlen(expected) && count <= sizeof(out) && !memcmp(out, expected, count);
}

// Whether the command line's "earlyprintk=" chose the Xen console with
// "keep".
bool early_xen_console_kept()
{
	const char *option = strstr(saved_command_line, "earlyprintk=");
	if (!option)
		return false;
	char value[64];
	size_t n = 0;
	for (option += strlen("earlyprintk="); option[n] && option[n] != ' ' && n + 1 < sizeof(value); n++)
		value[n] = option[n];
	value[n] = '\0';
	return strstr(value, "xen") && strstr(value, "keep");
}

} // namespace

KTEST(hvc_xen, start_up_outside_xen)
{
	if (xen_domain())
		KT_SKIP("a Xen guest");
	KT_EXPECT_EQ(xen_cons_init(), 0);
	KT_EXPECT_EQ(xen_hvc_init(), -ENODEV);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO) == nullptr);
	KT_EXPECT_STREQ(xenboot_console.name, "xenboot");
	// Printing the whole log at any time; a boot console unless
	// "earlyprintk=xen,keep" kept it past the real console.
	KT_EXPECT_EQ(xenboot_console.flags & (CON_PRINTBUFFER | CON_ANYTIME), CON_PRINTBUFFER | CON_ANYTIME);
	KT_EXPECT_EQ((xenboot_console.flags & CON_BOOT) != 0, !early_xen_console_kept());
}

KTEST(hvc_xen, ring_write_with_a_responsive_daemon_sends_everything)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	static Daemon d;
	d = {c.intf(), 0, {}, 0};
	xen_test_on_yield(drain, &d);
	static char text[3000];
	for (size_t i = 0; i < sizeof(text); i++)
		text[i] = static_cast<char>('a' + i % 26);
	const unsigned int before = c.notifications();

	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO, text, 3000), 3000);
	KT_EXPECT(xen_test_yields() >= 1);
	KT_EXPECT(c.notifications() >= before + 2);
	drain(&d);
	KT_ASSERT_EQ(d.count, 3000u);
	KT_EXPECT(!memcmp(d.got, text, 3000));
	KT_EXPECT_EQ(READ_ONCE(c.intf()->out_prod), 3000u);
}

KTEST(hvc_xen, ring_indices_run_past_2_to_the_32)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	struct xencons_interface *intf = c.intf();
	const u32 start = 0u - 100u;
	intf->out_cons = intf->out_prod = start;
	intf->in_cons = intf->in_prod = start;

	char text[300];
	for (size_t i = 0; i < sizeof(text); i++)
		text[i] = static_cast<char>(i);
	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO, text, 300), 300);
	KT_EXPECT_EQ(READ_ONCE(intf->out_prod), 200u);
	KT_EXPECT_EQ(xen_test_yields(), 0u);
	for (u32 i = 0; i < 300; i++)
		KT_EXPECT_EQ(intf->out[(start + i) % XENCONS_OUT_SIZE], text[i]);

	// Input across the wrap, read in two parts.
	for (u32 i = 0; i < 150; i++)
		intf->in[(start + i) % XENCONS_IN_SIZE] = static_cast<char>(i + 1);
	smp_wmb();
	WRITE_ONCE(intf->in_prod, start + 150);
	char buf[200];
	KT_EXPECT_EQ(domU_read_console(TEST_VTERMNO, buf, 120), 120);
	KT_EXPECT_EQ(READ_ONCE(intf->in_cons), start + 120);
	KT_EXPECT_EQ(domU_read_console(TEST_VTERMNO, buf + 120, 80), 30);
	KT_EXPECT_EQ(READ_ONCE(intf->in_cons), 50u);
	for (int i = 0; i < 150; i++)
		KT_EXPECT_EQ(buf[i], static_cast<char>(i + 1));
}

KTEST(hvc_xen, a_full_ring_and_a_slow_daemon)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	struct xencons_interface *intf = c.intf();
	// The ring starts full; the daemon takes 64 bytes a yield.
	intf->out_cons = 5;
	intf->out_prod = 5 + XENCONS_OUT_SIZE;
	static Daemon d;
	d = {intf, 64, {}, 0};
	xen_test_on_yield(drain, &d);
	char text[500];
	memset(text, 'x', sizeof(text));
	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO, text, 500), 500);
	// 2048 old bytes and 500 new ones at 64 a yield: at least 8 yields
	// before the last byte found room.
	KT_EXPECT(xen_test_yields() >= 8);
	KT_EXPECT_EQ(READ_ONCE(intf->out_prod), 5 + XENCONS_OUT_SIZE + 500);
	KT_EXPECT(READ_ONCE(intf->out_prod) - READ_ONCE(intf->out_cons) <= XENCONS_OUT_SIZE);
}

KTEST(hvc_xen, reading_an_empty_ring_still_signals)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	char buf[16];
	const unsigned int before = c.notifications();
	KT_EXPECT_EQ(domU_read_console(TEST_VTERMNO, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(c.notifications(), before + 1);
	// Nothing is written for an empty write and the daemon is not woken.
	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO, buf, 0), 0);
	KT_EXPECT_EQ(c.notifications(), before + 1);
}

KTEST(hvc_xen, corrupt_indices_touch_nothing_outside_the_rings)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	struct xencons_interface *intf = c.intf();
	intf->out_cons = 0;
	intf->out_prod = 5000;
	intf->in_cons = 0;
	intf->in_prod = 3000;
	char buf[64];
	memset(buf, 'y', sizeof(buf));
	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO, buf, sizeof(buf)), -EIO);
	KT_EXPECT_EQ(READ_ONCE(intf->out_prod), 5000u);
	KT_EXPECT_EQ(domU_read_console(TEST_VTERMNO, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(READ_ONCE(intf->in_cons), 3000u);
}

KTEST(hvc_xen, unknown_terminal_numbers_are_einval)
{
	XenTestScope mode(HVM_GUEST);
	TestConsole c;
	KT_ASSERT(c.ready());
	char buf[4] = "abc";
	KT_EXPECT_EQ(domU_write_console(TEST_VTERMNO + 1, buf, 3), -EINVAL);
	KT_EXPECT_EQ(domU_read_console(TEST_VTERMNO + 1, buf, 3), -EINVAL);
	KT_EXPECT(vtermno_to_xencons(TEST_VTERMNO) != nullptr);
}

KTEST(hvc_xen, the_initial_domain_uses_the_console_hypercall)
{
	XenTestScope mode(INITIAL_DOMAIN);
	KT_EXPECT_EQ(dom0_write_console(0, "hello", 5), 5);
	KT_EXPECT(console_output_is("hello"));
	xen_test_console_input("in", 2);
	char buf[8];
	KT_EXPECT_EQ(dom0_read_console(0, buf, sizeof(buf)), 2);
	KT_EXPECT(!memcmp(buf, "in", 2));
	xen_test_console_io_enosys(true);
	KT_EXPECT_EQ(dom0_write_console(0, "x", 1), -ENOSYS);
}

KTEST(hvc_xen, the_first_hvm_console_comes_from_the_hvm_parameters)
{
	XenTestScope mode(HVM_GUEST);
	// Parameters the hypervisor does not set read as 0.
	KT_EXPECT_EQ(xen_hvm_console_init(), -ENODEV);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO) == nullptr);

	const unsigned long long seq = ktest_log_seq();
	xen_test_set_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, 0, -EINVAL);
	KT_EXPECT_EQ(xen_hvm_console_init(), -ENODEV);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Cannot get hvm parameter CONSOLE_EVTCHN (18): -22!"), 1);

	unsigned long page = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(page);
	const int port = xen_test_evtchn_open();
	xen_test_set_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, static_cast<u64>(port), 0);
	xen_test_set_hvm_param(HVM_PARAM_CONSOLE_PFN, __pa(page) >> PAGE_SHIFT, 0);
	KT_EXPECT_EQ(xen_hvm_console_init(), 0);
	struct xencons_info *info = vtermno_to_xencons(XEN_FIRST_VTERMNO);
	KT_ASSERT(info != nullptr);
	KT_EXPECT(info->intf == reinterpret_cast<struct xencons_interface *>(page));
	KT_EXPECT_EQ(info->evtchn, static_cast<unsigned int>(port));
	KT_EXPECT(info->xbdev == nullptr);
	// Prepared once: a second call keeps the same console.
	KT_EXPECT_EQ(xen_hvm_console_init(), 0);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO) == info);

	// The console's interrupt following a new channel after a resume is
	// not played here: only the event core's own resume forgets the old
	// ports, and a binding made by the test would outlive it.
	xen_console_remove(info);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO) == nullptr);
	free_page(page);
}

KTEST(hvc_xen, the_early_console_writes_the_log_and_the_first_ring)
{
	// Outside a paravirtualised guest it writes nothing.
	{
		XenTestScope mode(HVM_GUEST);
		xenboot_write_console(&xenboot_console, "a\nb\n", 4);
		KT_EXPECT(console_output_is(""));
	}
	// The initial domain: the hypervisor's log alone.
	{
		XenTestScope mode(INITIAL_DOMAIN);
		xenboot_write_console(&xenboot_console, "a\nb\n", 4);
		KT_EXPECT(console_output_is("a\nb\n"));
	}
	// Another guest: the log, and the first console's ring with CR LF.
	XenTestScope mode(PV_GUEST);
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(page);
	struct start_info *si = xen_test_start_info();
	si->console.domU.mfn = __pa(page) >> PAGE_SHIFT;
	si->console.domU.evtchn = static_cast<u32>(xen_test_evtchn_open());
	KT_ASSERT_EQ(xen_pv_console_init(), 0);
	struct xencons_info *info = vtermno_to_xencons(XEN_FIRST_VTERMNO);
	KT_ASSERT(info != nullptr);
	KT_EXPECT(info->intf == reinterpret_cast<struct xencons_interface *>(page));

	const struct {
		const char *text;
		const char *ring;
	} cases[] = {
		{"a\nb\n", "(early) a\r\nb\r\n"},
		{"no end", "(early) no end"},
		{"x\n\ny", "(early) x\r\n\r\ny"},
	};
	for (const auto &c : cases) {
		xen_test_console_clear();
		struct xencons_interface *intf = info->intf;
		const u32 from = READ_ONCE(intf->out_prod);
		xenboot_write_console(&xenboot_console, c.text, static_cast<unsigned>(strlen(c.text)));
		KT_EXPECT(console_output_is(c.text));
		const u32 to = READ_ONCE(intf->out_prod);
		KT_ASSERT_EQ(to - from, static_cast<u32>(strlen(c.ring)));
		for (u32 i = 0; i < to - from; i++)
			KT_EXPECT_EQ(intf->out[(from + i) % XENCONS_OUT_SIZE], c.ring[i]);
		intf->out_cons = to;
	}
	xen_console_remove(info);
	free_page(page);
}

namespace {

// CPUID with Xen's leaves at xen_cpuid_at (0: nowhere).
constinit u32 xen_cpuid_at;
constinit u32 xen_cpuid_extra;

void fake_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = *ebx = *ecx = *edx = 0;
	if (!xen_cpuid_at || leaf != xen_cpuid_at)
		return;
	*eax = leaf + xen_cpuid_extra;
	memcpy(ebx, "XenV", 4);
	memcpy(ecx, "MMXe", 4);
	memcpy(edx, "nVMM", 4);
}

class CpuidScope {
public:
	CpuidScope(u32 at, u32 extra) : saved_(hypervisor_access.cpuid)
	{
		xen_cpuid_at = at;
		xen_cpuid_extra = extra;
		hypervisor_access.cpuid = fake_cpuid;
	}
	~CpuidScope() { hypervisor_access.cpuid = saved_; }

private:
	void (*saved_)(u32, u32 *, u32 *, u32 *, u32 *);
};

} // namespace

KTEST(hvc_xen, the_raw_write_finds_xen_by_its_cpuid_leaves)
{
	const struct {
		u32 at, extra, found;
	} cases[] = {
		{0, 0, 0},
		{0x40000000, 2, 0x40000000},
		{0x40000100, 3, 0x40000100},
		{0x40000100, 1, 0},
	};
	for (const auto &c : cases) {
		CpuidScope scope(c.at, c.extra);
		KT_EXPECT_EQ(xen_cpuid_base(), c.found);
	}
	// The port is written only where the leaves were found; this
	// machine's port 0xE9 shows it only with a debug console attached.
	{
		CpuidScope scope(0x40000100, 2);
		xen_raw_console_write("hvc_xen: the raw write reached port 0xE9\n");
	}
	// In a guest the hypercall takes the text, and an HVM guest whose
	// hypervisor answers -ENOSYS falls back to the port.
	XenTestScope mode(HVM_GUEST);
	xen_raw_printk("raw %d\n", 42);
	KT_EXPECT(console_output_is("raw 42\n"));
	xen_test_console_io_enosys(true);
	xen_test_console_clear();
	xen_raw_console_write("hvc_xen: the hypercall fell back to port 0xE9\n");
	KT_EXPECT(console_output_is(""));
}

// With the machine's own CPUID, which shows no Xen, nothing is written:
// the boot that records port 0xE9 finds no such line.
KTEST(hvc_xen, outside_xen_without_its_cpuid_leaves_the_raw_write_writes_nothing)
{
	if (xen_domain())
		KT_SKIP("a Xen guest");
	if (xen_cpuid_base())
		KT_SKIP("this machine's CPUID shows Xen's leaves");
	xen_raw_console_write("hvc_xen: the raw write without Xen's leaves reached port 0xE9\n");
	xen_raw_printk("hvc_xen: the raw printk without Xen's leaves reached port 0xE9\n");
}

namespace {

bool store_is(const char *path, const char *expected)
{
	char value[128];
	return !xen_test_store_read(path, value, sizeof(value)) && !strcmp(value, expected);
}

// The console driver registered on the device bus for a scope.
class BusScope {
public:
	explicit BusScope() : mode_(HVM_GUEST), error_(xenbus_register_frontend(&xencons_driver)) {}
	~BusScope()
	{
		if (!error_)
			xenbus_unregister_driver(&xencons_driver);
	}
	int error() const { return error_; }

private:
	XenTestScope mode_;
	int error_;
};

} // namespace

KTEST(hvc_xen, device_bus_consoles_probe_connect_and_go)
{
	REQUIRE_STORE_OR_SKIP();
	BusScope bus;
	KT_ASSERT_EQ(bus.error(), 0);

	// Console 0 is the first console: refused.
	struct xenbus_device *zero = xen_test_add_device("console", "device/console/0", "backend/console/1/0");
	KT_ASSERT(!IS_ERR(zero));
	KT_EXPECT(dev_get_drvdata(&zero->dev) == nullptr);
	KT_EXPECT(!xen_test_store_has("device/console/0/ring-ref"));
	xen_test_remove_device(zero);

	// Console 1 gets terminal number first + 1 and publishes its ring.
	xen_test_store_conflicts(1);
	struct xenbus_device *dev = xen_test_add_device("console", "device/console/1", "backend/console/1/1");
	KT_ASSERT(!IS_ERR(dev));
	auto *info = static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev));
	KT_ASSERT(info != nullptr);
	KT_EXPECT_EQ(info->vtermno, XEN_FIRST_VTERMNO + 1);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO + 1) == info);
	KT_ASSERT(info->hvc != nullptr);
	KT_EXPECT_EQ(info->hvc->vtermno, XEN_FIRST_VTERMNO + 1);
	KT_EXPECT_EQ(info->hvc->outbuf_size, 256);
	KT_EXPECT(info->irq > 0);
	KT_EXPECT_EQ(xen_test_transactions_retried(), 1u);
	char expect[16];
	snprintf(expect, sizeof(expect), "%d", info->gntref);
	KT_EXPECT(store_is("device/console/1/ring-ref", expect));
	snprintf(expect, sizeof(expect), "%u", info->evtchn);
	KT_EXPECT(store_is("device/console/1/port", expect));
	KT_EXPECT(store_is("device/console/1/type", "ioemu"));
	KT_EXPECT(store_is("device/console/1/state", "3"));
	domid_t domid;
	unsigned long frame;
	bool readonly;
	KT_ASSERT(xen_test_grant(info->gntref, &domid, &frame, &readonly));
	KT_EXPECT_EQ(frame, virt_to_mfn(info->intf));

	// Output through the terminal's back end reaches its ring.
	KT_EXPECT_EQ(info->hvc->ops->put_chars(info->hvc->vtermno, "ok", 2), 2);
	KT_EXPECT_EQ(info->intf->out[0], 'o');

	// The back end connects, then closes.
	xen_test_backend_state(dev, XenbusStateConnected);
	KT_EXPECT(store_is("device/console/1/state", "4"));
	xen_test_backend_state(dev, XenbusStateInitWait);
	KT_EXPECT(store_is("device/console/1/state", "4"));

	// Resume: a fresh channel, grant and terminal over a zeroed page.
	const int old_port = static_cast<int>(info->evtchn);
	KT_ASSERT_EQ(xen_test_resume(dev), 0);
	KT_EXPECT_EQ(info->intf->out[0], 0);
	KT_EXPECT_EQ(xen_test_grants_active(), 1u);
	KT_EXPECT(info->hvc != nullptr);
	if (static_cast<int>(info->evtchn) != old_port)
		KT_EXPECT(!xen_test_evtchn_allocated(old_port));

	xen_test_backend_state(dev, XenbusStateClosing);
	KT_EXPECT(store_is("device/console/1/state", "6"));

	const int port = static_cast<int>(info->evtchn);
	xen_test_remove_device(dev);
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO + 1) == nullptr);
	KT_EXPECT_EQ(xen_test_grants_active(), 0u);
	// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
	// Resume and removal closed each channel once, by unbinding it.
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
}

KTEST(hvc_xen, a_device_bus_console_that_cannot_publish_is_undone)
{
	REQUIRE_STORE_OR_SKIP();
	BusScope bus;
	KT_ASSERT_EQ(bus.error(), 0);
	xen_test_store_fail_writes(1, -EIO);
	const unsigned long long seq = ktest_log_seq();
	struct xenbus_device *dev = xen_test_add_device("console", "device/console/2", "backend/console/1/2");
	KT_ASSERT(!IS_ERR(dev));
	KT_EXPECT(dev_get_drvdata(&dev->dev) == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xenconsole console-2: 5 writing xenstore"), 1);
	// The bus reports the failed probe last, over the driver's report.
	KT_EXPECT(store_is("error/device/console/2/error", "5 xenbus_dev_probe on device/console/2"));
	KT_EXPECT(vtermno_to_xencons(XEN_FIRST_VTERMNO + 2) == nullptr);
	KT_EXPECT_EQ(xen_test_grants_active(), 0u);
	for (int port = 1; port < 8; port++)
		// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
	// The channel was closed by unbinding its interrupt, and only so.
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
	xen_test_remove_device(dev);
}

KTEST(hvc_xen, a_bus_consoles_tty_takes_input_by_interrupt_and_writes_the_ring)
{
	REQUIRE_STORE_OR_SKIP();
	BusScope bus;
	KT_ASSERT_EQ(bus.error(), 0);
	// A slot of the console table for terminal first + 3 with the ring
	// operations: its hvc_alloc takes that index, a line the tty driver has.
	constexpr int INDEX = 6;
	if (hvc_instantiate(XEN_FIRST_VTERMNO + 3, INDEX, &domU_hvc_ops))
		KT_SKIP("console slot 6 is in use");
	struct xenbus_device *dev = xen_test_add_device("console", "device/console/3", "backend/console/1/3");
	KT_ASSERT(!IS_ERR(dev));
	auto *info = static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev));
	KT_ASSERT(info != nullptr && info->hvc != nullptr);
	KT_ASSERT_EQ(info->hvc->index, INDEX);
	struct xencons_interface *intf = info->intf;
	const int port = static_cast<int>(info->evtchn);
	{
		KtestPrivateFiles files;
		KtestDeviceNode node("kxenhvc6", MKDEV(HVC_MAJOR, INDEX));
		KT_ASSERT(node.ok());
		const long fd = sys_open(node.path(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		KT_ASSERT(fd >= 0);
		// The first open asked for the channel's interrupt.
		KT_EXPECT_EQ(info->hvc->irq_requested, 1);
		struct termios t;
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
		t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		t.c_oflag &= ~OPOST;
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCSETS, reinterpret_cast<unsigned long>(&t)), 0);

		// The daemon puts input on the ring and signals: the handler
		// polls the terminal and the bytes reach the reader.
		intf->in[0] = 'h';
		intf->in[1] = 'i';
		smp_wmb();
		WRITE_ONCE(intf->in_prod, 2u);
		KT_EXPECT(xen_test_evtchn_signal(port));
		char buf[4] = {};
		size_t got = 0;
		KT_EXPECT(ktest_wait_bounded([&] {
			const long r = sys_read(static_cast<unsigned int>(fd), buf + got, 2 - got);
			if (r > 0)
				got += static_cast<size_t>(r);
			return got == 2;
		}));
		KT_EXPECT(!memcmp(buf, "hi", 2));
		KT_EXPECT_EQ(READ_ONCE(intf->in_cons), 2u);

		// Output goes to the ring.
		KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "ok", 2), 2);
		KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(intf->out_prod) == 2u; }));
		KT_EXPECT(!memcmp(intf->out, "ok", 2));
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
	}
	KT_EXPECT_EQ(info->hvc->irq_requested, 0);
	xen_test_remove_device(dev);
	// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
}
