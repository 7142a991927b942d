// The CMOS clock read as the persistent clock. The boot test that runs
// this case starts QEMU with -rtc base=2030-01-02T03:04:05.
#include <asm/rtc.h>
#include <uapi/varno/time.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/spinlock.h>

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

// The PnP device that describes the clock, when the firmware's namespace
// has one.
struct pnp_dev *rtc_pnp_device()
{
	static constexpr const char *ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
	SpinLockGuard guard(pnp_lock);
	struct pnp_dev *dev;
	list_for_each_entry(dev, &pnp_global, global_list)
		for (const char *id : ids)
			if (compare_pnp_id(dev->id, id))
				return dev;
	return nullptr;
}

// The machine's FADT does not deny a CMOS clock, so the clock is there:
// as the PnP device of the namespace with its two ports and its alarm
// interrupt when ACPI describes it (and then no platform device), else as
// a platform device with its two ports claimed and its alarm interrupt.
KTEST(cmos, clock_is_registered_as_a_platform_device)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc_cmos");
	if (struct pnp_dev *pnp = rtc_pnp_device()) {
		KT_EXPECT(dev == nullptr);
		if (dev)
			put_device(dev);
		struct resource *port = pnp_get_resource(pnp, RESF_IO, 0);
		KT_ASSERT(port != nullptr);
		KT_EXPECT_EQ(port->start, static_cast<resource_size_t>(0x70));
		struct resource *irq = pnp_get_resource(pnp, RESF_IRQ, 0);
		KT_ASSERT(irq != nullptr);
		KT_EXPECT_EQ(irq->start, static_cast<resource_size_t>(8));
		return;
	}
	KT_ASSERT(dev);
	struct platform_device *pdev = to_platform_device(dev);
	struct resource *io = platform_get_resource(pdev, RESF_IO, 0);
	KT_EXPECT(io != nullptr);
	if (io) {
		KT_EXPECT_EQ(io->start, static_cast<resource_size_t>(0x70));
		KT_EXPECT_EQ(io->end, static_cast<resource_size_t>(0x71));
		KT_EXPECT(io->parent == &ioport_resource);
	}
	KT_EXPECT_EQ(platform_get_irq(pdev, 0), 8);
	put_device(dev);
}
