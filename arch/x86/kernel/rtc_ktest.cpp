// The CMOS clock read as the persistent clock. The boot test that runs
// this case starts QEMU with -rtc base=2030-01-02T03:04:05.
#include <asm/rtc.h>
#include <uapi/varno/time.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/string.h>

KTEST_MANUAL(cmos, reads_the_rtc_base_given_to_the_machine)
{
	// 2030-01-02 03:04:05 UTC.
	constexpr long base = 1893553445;
	struct timespec ts = {};
	read_persistent_clock(&ts);
	KT_EXPECT_EQ(ts.tv_nsec, 0L);
	// The clock has run since the machine started: allow a minute.
	KT_EXPECT(ts.tv_sec >= base);
	KT_EXPECT(ts.tv_sec < base + 60);
}

// The two-digit year holds 2000 to 2069; later years are refused and the
// clock keeps what it had. Changes the machine's clock, so it runs only
// when named.
KTEST_MANUAL(cmos, write_keeps_to_the_year_window)
{
	struct timespec saved = {};
	read_persistent_clock(&saved);

	struct Case {
		long seconds;
		int result;
	};
	const Case cases[] = {
		{3124137600L, 0},       // 2068-12-31 00:00:00
		{3155759999L, 0},       // 2069-12-31 23:59:59
		{3155760000L, -22},     // 2070-01-01 00:00:00
		{-1L, -22},             // not a valid calendar time
	};
	for (const auto &c : cases) {
		struct timespec ts = {c.seconds, 0};
		KT_EXPECT_EQ(update_persistent_clock(ts), c.result);
		if (c.result)
			continue;
		struct timespec back = {};
		read_persistent_clock(&back);
		// Read back within the second or two the clock may have run.
		KT_EXPECT(back.tv_sec >= c.seconds && back.tv_sec <= c.seconds + 2);
	}

	saved.tv_sec += 1;
	KT_EXPECT_EQ(update_persistent_clock(saved), 0);
}

// The machine's FADT does not deny a CMOS clock, so the clock is there
// with its two ports claimed and its alarm interrupt: as a platform
// device, or as the PnP device of the namespace's PNP0B00 when the PnP
// layer found one.
static int match_rtc_pnp(struct device *dev, void *)
{
	struct pnp_dev *pnp = to_pnp_dev(dev);
	return pnp->id && !strcmp(pnp->id->id, "PNP0b00");
}

// The driver's claim of the clock's ports (named after its rtc device
// once registered): in the I/O space itself, or below the host bridge
// window that holds the standard ports.
static struct resource *rtc_claim(void)
{
	for (struct resource *r = ioport_resource.child; r;) {
		if (r->start > 0x70 || r->end < 0x70) {
			r = r->sibling;
			continue;
		}
		if (r->start == 0x70 && r->name && !strncmp(r->name, "rtc", 3))
			return r;
		r = r->child;
	}
	return nullptr;
}

KTEST(cmos, clock_is_registered_as_a_platform_device)
{
	struct resource *io = nullptr;
	int irq = -1;
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc_cmos");
	if (dev) {
		struct platform_device *pdev = to_platform_device(dev);
		io = platform_get_resource(pdev, RESF_IO, 0);
		irq = platform_get_irq(pdev, 0);
		if (io) {
			// In the I/O space, or below the host bridge's window
			// when the firmware's bridge is attached.
			const struct resource *holder = io->parent;
			KT_EXPECT(holder == &ioport_resource || (holder && holder->parent == &ioport_resource));
			KT_EXPECT_EQ(io->end, static_cast<resource_size_t>(0x71));
		}
	} else {
		dev = bus_find_device(&pnp_bus_type, nullptr, nullptr, match_rtc_pnp);
		KT_ASSERT(dev);
		struct pnp_dev *pnp = to_pnp_dev(dev);
		KT_EXPECT(pnp->driver != nullptr);
		io = pnp_get_resource(pnp, RESF_IO, 0);
		struct resource *r = pnp_get_resource(pnp, RESF_IRQ, 0);
		irq = r ? static_cast<int>(r->start) : -1;
		// The bound driver claimed every port the device decodes.
		struct resource *claim = rtc_claim();
		KT_EXPECT(claim != nullptr);
		if (claim && io)
			KT_EXPECT_EQ(claim->end, io->end);
	}
	// The firmware's clock device may decode more than the two ports.
	KT_EXPECT(io != nullptr);
	if (io) {
		KT_EXPECT_EQ(io->start, static_cast<resource_size_t>(0x70));
		KT_EXPECT(io->end >= static_cast<resource_size_t>(0x71));
	}
	KT_EXPECT_EQ(irq, 8);
	put_device(dev);
}
