// The CMOS real-time clock as the persistent clock: read at boot to set
// the wall time, written back by timekeeping.
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/rtc.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/ioport.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/printk.h>
#include <varno/rtc.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(rtc_lock);
}

namespace {

using RtcGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave>;

// The century register's index when the firmware names one, else 0.
u8 cmos_century_register()
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	if (!acpi_gbl_FADT_loaded() || f.header.revision < 3)
		return 0;
	return f.century;
}

} // namespace

// The index write and the data access are one access: another processor
// between them would reach the register it indexed instead. Every caller
// holds rtc_lock across both.
extern "C" unsigned char rtc_cmos_read(unsigned char addr)
{
	lockdep_assert_held(&rtc_lock);
	outb(addr, RTC_PORT_INDEX);
	return inb(RTC_PORT_DATA);
}
EXPORT_SYMBOL(rtc_cmos_read);

extern "C" void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	lockdep_assert_held(&rtc_lock);
	outb(addr, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
}
EXPORT_SYMBOL(rtc_cmos_write);

extern "C" u8 mc146818_read_time_registers(cmos_calc::CmosTime *r, u8 century_reg, u8 *century)
{
	RtcGuard guard(rtc_lock);
	// The clock's registers are not valid while it updates them.
	while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
		cpu_relax();
	r->sec = rtc_cmos_read(RTC_SECONDS);
	r->min = rtc_cmos_read(RTC_MINUTES);
	r->hour = rtc_cmos_read(RTC_HOURS);
	r->mday = rtc_cmos_read(RTC_DAY_OF_MONTH);
	r->mon = rtc_cmos_read(RTC_MONTH);
	r->year = rtc_cmos_read(RTC_YEAR);
	if (century_reg)
		*century = rtc_cmos_read(century_reg);
	return rtc_cmos_read(RTC_CONTROL);
}
EXPORT_SYMBOL(mc146818_read_time_registers);

extern "C" void mach_get_cmos_time(struct timespec *ts)
{
	const u8 century_reg = cmos_century_register();
	cmos_calc::CmosTime r;
	u8 century = 0;
	const u8 status = mc146818_read_time_registers(&r, century_reg, &century);
	// The values are decoded as BCD whatever the mode says.
	WARN_ONCE(status & RTC_DM_BINARY, "CMOS clock is in binary mode\n");

	unsigned int full_year = cmos_calc::full_year(r.year, century_reg != 0, century);
	ts->tv_sec = mktime64(full_year, cmos_calc::bcd2bin(r.mon), cmos_calc::bcd2bin(r.mday),
			      cmos_calc::bcd2bin(r.hour), cmos_calc::bcd2bin(r.min), cmos_calc::bcd2bin(r.sec));
	ts->tv_nsec = 0;
}

extern "C" int mc146818_set_time(const struct rtc_time *time)
{
	cmos_calc::CmosTime r;
	if (int err = cmos_calc::registers_from_time(*time, r))
		return err;

	RtcGuard guard(rtc_lock);
	// Stop updates and hold the divider while the fields change.
	const u8 save_control = rtc_cmos_read(RTC_CONTROL);
	rtc_cmos_write(save_control | RTC_SET, RTC_CONTROL);
	const u8 save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_write(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);

	rtc_cmos_write(r.year, RTC_YEAR);
	rtc_cmos_write(r.mon, RTC_MONTH);
	rtc_cmos_write(r.mday, RTC_DAY_OF_MONTH);
	rtc_cmos_write(r.hour, RTC_HOURS);
	rtc_cmos_write(r.min, RTC_MINUTES);
	rtc_cmos_write(r.sec, RTC_SECONDS);

	rtc_cmos_write(save_control, RTC_CONTROL);
	rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
	return 0;
}
EXPORT_SYMBOL(mc146818_set_time);

extern "C" int mach_set_rtc_mmss(const struct timespec *now)
{
	unsigned long nowtime = static_cast<unsigned long>(now->tv_sec);
	struct rtc_time tm;
	rtc_time_to_tm(nowtime, &tm);
	if (rtc_valid_tm(&tm)) {
		printk(KERN_ERR "%s: Invalid RTC value: write of %lx to RTC failed\n", __func__, nowtime);
		return -EINVAL;
	}
	int retval = mc146818_set_time(&tm);
	if (retval)
		printk(KERN_ERR "%s: RTC write failed with error %d\n", __func__, retval);
	return retval;
}

extern "C" void read_persistent_clock(struct timespec *ts)
{
	x86_platform.get_wallclock(ts);
}

extern "C" int update_persistent_clock(struct timespec now)
{
	return x86_platform.set_wallclock(&now);
}

// The clock as a platform device for the CMOS RTC driver: its index and
// data ports and its alarm interrupt.
constexpr unsigned int RTC_IRQ = 8;

static struct resource rtc_resources[] = {
	{RTC_PORT_INDEX, RTC_PORT_DATA, nullptr, RESF_IO, nullptr, nullptr, nullptr},
	{RTC_IRQ, RTC_IRQ, nullptr, RESF_IRQ, nullptr, nullptr, nullptr},
};

static struct platform_device rtc_device = {
	.name = "rtc_cmos",
	.id = PLATFORM_DEVID_NONE,
	.id_auto = false,
	.dev = {},
	.num_resources = sizeof(rtc_resources) / sizeof(rtc_resources[0]),
	.resource = rtc_resources,
	.id_entry = nullptr,
	.mfd_cell = nullptr,
	.archdata = {},
};

// The platform device is registered unless a Plug-and-Play device
// describes the clock (its driver takes it) or the firmware says there is
// none.
static int __init add_rtc_cmos(void)
{
	static constexpr const char *ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
	{
		SpinLockGuard guard(pnp_lock);
		struct pnp_dev *dev;
		list_for_each_entry(dev, &pnp_global, global_list)
			for (const char *id : ids)
				if (compare_pnp_id(dev->id, id))
					return 0;
	}
	if (acpi_gbl_FADT_loaded() && (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_CMOS_RTC)) {
		printk(KERN_INFO "ACPI: not registering RTC platform device\n");
		return -ENODEV;
	}
	if (int ret = platform_device_register(&rtc_device))
		return ret;
	dev_info(&rtc_device.dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(add_rtc_cmos);
