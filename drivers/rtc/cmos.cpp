// The PC's battery-backed MC146818 clock as an RTC class device
// "rtc_cmos": time, alarm (hours, minutes and seconds; day and month where
// the firmware names their registers), the alarm interrupt as RTC events,
// the alarm as a wake-up across suspend and power-off, the battery-backed
// memory as "nvram", and its own lines of /proc/driver/rtc.
//
// Every register access is under the platform's rtc_lock (interrupts
// saved), shared with the platform's own CMOS users; the interrupt handler
// runs with interrupts off. The class's ops_lock serialises the class
// operations against each other. There is one such clock at most.
#include <acpi/acpixf.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/rtc.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/platform_device.h>
#include <varno/pnp.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/sysfs.h>
#include <varno/timer.h>

#include "cmos_rules.h"

namespace {

// The board description a bus device may carry.
struct cmos_rtc_board_info {
	void (*wake_on)(struct device *dev);
	void (*wake_off)(struct device *dev);
	u32 flags;
	int address_space; // 0: the default
	u8 rtc_day_alarm;
	u8 rtc_mon_alarm;
	u8 rtc_century;
};

// Of cmos_rtc_board_info.flags: leave the periodic rate as it is.
constexpr u32 CMOS_RTC_FLAGS_NOFREQ = 1u << 0;

struct cmos_rtc {
	struct rtc_device *rtc;
	struct device *dev; // set while probed
	int irq;	    // not positive: none
	struct resource *iomem;
	void (*wake_on)(struct device *dev);
	void (*wake_off)(struct device *dev);
	u8 enabled_wake; // the wake-up was armed at suspend
	u8 suspend_ctrl; // register B saved at suspend; rtc_lock
	u8 day_alrm;	 // register indices, 0 = none
	u8 mon_alrm;
	u8 century;
};

constinit struct cmos_rtc cmos_rtc;
constinit struct cmos_rtc_board_info acpi_rtc_info;
constinit bool alarm_disable_quirk;

constexpr int CMOS_ADDRESS_SPACE = 128;
constexpr int CMOS_ADDRESS_SPACE_BANKED = 256;
// Register A's value for a 32.768 kHz reference and a 1024 Hz rate.
constexpr u8 CMOS_FREQ_1024HZ = RTC_REF_CLCK_32KHZ | 0x06;
constexpr int CMOS_PERIODIC_RATE = 1024;
constexpr u8 CMOS_IRQ_MASK = RTC_PIE | RTC_AIE | RTC_UIE;
constexpr unsigned int CMOS_UPDATE_WAIT_MS = 20;

bool is_valid_irq(int irq) { return irq > 0; }

// The HPET's emulation of this clock's interrupts, when the platform has
// it and the HPET has taken over the interrupt line.
bool use_hpet_alarm() { return is_hpet_enabled(); }

void hpet_mask_rtc_irq_bit_if(unsigned long bits)
{
	if (use_hpet_alarm())
		hpet_mask_rtc_irq_bit(bits);
}

void hpet_set_rtc_irq_bit_if(unsigned long bits)
{
	if (use_hpet_alarm())
		hpet_set_rtc_irq_bit(bits);
}

// Chip indices from 128 are in the second bank. rtc_lock held.
u8 cmos_nvram_read_locked(unsigned int index)
{
	lockdep_assert_held(&rtc_lock);
	if (index < 128)
		return rtc_cmos_read(static_cast<u8>(index));
	outb(static_cast<u8>(index), RTC_PORT_BANK2_INDEX);
	return inb(RTC_PORT_BANK2_DATA);
}

void cmos_nvram_write_locked(u8 value, unsigned int index)
{
	lockdep_assert_held(&rtc_lock);
	if (index < 128) {
		rtc_cmos_write(value, static_cast<u8>(index));
		return;
	}
	outb(static_cast<u8>(index), RTC_PORT_BANK2_INDEX);
	outb(value, RTC_PORT_BANK2_DATA);
}

int cmos_read_time(struct device *, struct rtc_time *t)
{
	// The registers change during an update; the next one is a second
	// away. Sleeping it out here keeps the platform's read from spinning
	// with interrupts off.
	bool updating;
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		updating = rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP;
	}
	if (updating)
		msleep(CMOS_UPDATE_WAIT_MS);
	// The driver's time has no century: the two digits are read as 1970
	// to 2069 (the century register is only kept from nvram writes).
	cmos_calc::CmosTime r;
	(void)mc146818_read_time_registers(&r, 0, nullptr);
	const struct rtc_time tm = cmos_rules::time_from_registers(r);
	// Weekday, day of year and daylight flag stay as the caller set them.
	t->tm_sec = tm.tm_sec;
	t->tm_min = tm.tm_min;
	t->tm_hour = tm.tm_hour;
	t->tm_mday = tm.tm_mday;
	t->tm_mon = tm.tm_mon;
	t->tm_year = tm.tm_year;
	return 0;
}

int cmos_set_time(struct device *, struct rtc_time *t) { return mc146818_set_time(t); }

int cmos_read_alarm(struct device *, struct rtc_wkalrm *t)
{
	if (!is_valid_irq(cmos_rtc.irq))
		return -EIO;
	cmos_rules::CmosAlarm r = {};
	u8 rtc_control;
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		r.sec = rtc_cmos_read(RTC_SECONDS_ALARM);
		r.min = rtc_cmos_read(RTC_MINUTES_ALARM);
		r.hour = rtc_cmos_read(RTC_HOURS_ALARM);
		if (cmos_rtc.day_alrm) {
			r.mday = rtc_cmos_read(cmos_rtc.day_alrm);
			if (cmos_rtc.mon_alrm)
				r.mon = rtc_cmos_read(cmos_rtc.mon_alrm);
		}
		rtc_control = rtc_cmos_read(RTC_CONTROL);
	}
	t->time = cmos_rules::alarm_from_registers(r, cmos_rtc.day_alrm != 0, cmos_rtc.mon_alrm != 0);
	t->enabled = (rtc_control & RTC_AIE) ? 1 : 0;
	t->pending = 0;
	return 0;
}

// Reads register C (some chips need it read) and, unless the HPET
// emulation delivers the events, passes those enabled in rtc_control on.
// rtc_lock held.
void cmos_checkintr_locked(struct cmos_rtc *cmos, u8 rtc_control)
{
	lockdep_assert_held(&rtc_lock);
	u8 rtc_intr = rtc_cmos_read(RTC_INTR_FLAGS);
	if (use_hpet_alarm())
		return;
	rtc_intr &= (rtc_control & CMOS_IRQ_MASK) | RTC_IRQF;
	if ((rtc_intr & RTC_IRQF) && (rtc_intr & CMOS_IRQ_MASK))
		rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

void cmos_irq_enable_locked(struct cmos_rtc *cmos, u8 mask)
{
	lockdep_assert_held(&rtc_lock);
	u8 rtc_control = rtc_cmos_read(RTC_CONTROL);
	cmos_checkintr_locked(cmos, rtc_control);
	rtc_control |= mask;
	rtc_cmos_write(rtc_control, RTC_CONTROL);
	hpet_set_rtc_irq_bit_if(mask);
	cmos_checkintr_locked(cmos, rtc_control);
}

void cmos_irq_disable_locked(struct cmos_rtc *cmos, u8 mask)
{
	lockdep_assert_held(&rtc_lock);
	u8 rtc_control = rtc_cmos_read(RTC_CONTROL);
	rtc_control &= static_cast<u8>(~mask);
	rtc_cmos_write(rtc_control, RTC_CONTROL);
	hpet_mask_rtc_irq_bit_if(mask);
	cmos_checkintr_locked(cmos, rtc_control);
}

int cmos_set_alarm(struct device *, struct rtc_wkalrm *t)
{
	if (!is_valid_irq(cmos_rtc.irq))
		return -EIO;
	const cmos_rules::CmosAlarm r = cmos_rules::alarm_to_registers(t->time);
	SpinLockIrqSaveGuard guard(rtc_lock);
	// No interrupt of the old setting may arrive after the new one.
	cmos_irq_disable_locked(&cmos_rtc, RTC_AIE);
	rtc_cmos_write(r.hour, RTC_HOURS_ALARM);
	rtc_cmos_write(r.min, RTC_MINUTES_ALARM);
	rtc_cmos_write(r.sec, RTC_SECONDS_ALARM);
	if (cmos_rtc.day_alrm) {
		rtc_cmos_write(r.mday, cmos_rtc.day_alrm);
		if (cmos_rtc.mon_alrm)
			rtc_cmos_write(r.mon, cmos_rtc.mon_alrm);
	}
	if (use_hpet_alarm())
		hpet_set_alarm_time(static_cast<unsigned char>(t->time.tm_hour),
				    static_cast<unsigned char>(t->time.tm_min),
				    static_cast<unsigned char>(t->time.tm_sec));
	if (t->enabled)
		cmos_irq_enable_locked(&cmos_rtc, RTC_AIE);
	return 0;
}

int cmos_alarm_irq_enable(struct device *, unsigned int enabled)
{
	if (!is_valid_irq(cmos_rtc.irq))
		return -EINVAL;
	if (alarm_disable_quirk)
		return 0;
	SpinLockIrqSaveGuard guard(rtc_lock);
	if (enabled)
		cmos_irq_enable_locked(&cmos_rtc, RTC_AIE);
	else
		cmos_irq_disable_locked(&cmos_rtc, RTC_AIE);
	return 0;
}

const char *yes_no(bool v) { return v ? "yes" : "no"; }

// The class's /proc/driver/rtc hands its RTC in the sequence file, and
// holds a reference on it while the file is open: the rate comes from
// there, as cmos_rtc.rtc is not yet set while the RTC registers and is
// cleared while it unregisters.
int cmos_procfs(struct device *, struct seq_file *seq)
{
	const auto *rtc = static_cast<const struct rtc_device *>(seq->private_);
	u8 rtc_control, valid;
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		rtc_control = rtc_cmos_read(RTC_CONTROL);
		valid = rtc_cmos_read(RTC_VALID);
	}
	return seq_printf(seq,
			  "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\n"
			  "DST_enable\t: %s\nperiodic_freq\t: %d\nbatt_status\t: %s\n",
			  yes_no(rtc_control & RTC_PIE), yes_no(rtc_control & RTC_UIE), yes_no(use_hpet_alarm()),
			  yes_no(!(rtc_control & RTC_DM_BINARY)), yes_no(rtc_control & RTC_DST_EN),
			  rtc->irq_freq, (valid & RTC_VRT) ? "okay" : "dead");
}

constinit const struct rtc_class_ops cmos_rtc_ops = {
	.open = nullptr,
	.release = nullptr,
	.ioctl = nullptr,
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.proc = cmos_procfs,
	.set_mmss = nullptr,
	.read_callback = nullptr,
	.alarm_irq_enable = cmos_alarm_irq_enable,
};

// ---- nvram ----

// The memory's size in the file; the file's offset 0 is chip index 14.
constinit int nvram_size;

ssize_t cmos_nvram_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			size_t count)
{
	if (off < 0)
		return -EINVAL;
	if (off >= nvram_size)
		return 0;
	count = min_t(size_t, count, static_cast<size_t>(nvram_size - off));
	SpinLockIrqSaveGuard guard(rtc_lock);
	for (size_t i = 0; i < count; i++)
		buf[i] = static_cast<char>(cmos_nvram_read_locked(static_cast<unsigned int>(off + RTC_NVRAM_FIRST + i)));
	return static_cast<ssize_t>(count);
}

ssize_t cmos_nvram_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			 size_t count)
{
	if (off < 0)
		return -EINVAL;
	if (off >= nvram_size)
		return -EFBIG;
	count = min_t(size_t, count, static_cast<size_t>(nvram_size - off));
	SpinLockIrqSaveGuard guard(rtc_lock);
	for (size_t i = 0; i < count; i++) {
		const unsigned int index = static_cast<unsigned int>(off + RTC_NVRAM_FIRST + i);
		// The extended alarm and century registers belong to the clock.
		if ((cmos_rtc.day_alrm && index == cmos_rtc.day_alrm) ||
		    (cmos_rtc.mon_alrm && index == cmos_rtc.mon_alrm) ||
		    (cmos_rtc.century && index == cmos_rtc.century))
			continue;
		cmos_nvram_write_locked(static_cast<u8>(buf[i]), index);
	}
	return static_cast<ssize_t>(count);
}

constinit struct bin_attribute nvram = {
	.attr = {"nvram", 0644},
	.size = 0,
	.private_ = nullptr,
	.read = cmos_nvram_read,
	.write = cmos_nvram_write,
	.mmap = nullptr,
};

// ---- interrupts ----

irqreturn_t cmos_interrupt(int irq, void *p)
{
	u8 irqstat;
	{
		// Interrupts are off in the handler already.
		SpinLockGuard guard(rtc_lock);
		// With the HPET emulating the clock, its pending flags come in
		// irq; register C is still read.
		irqstat = rtc_cmos_read(RTC_INTR_FLAGS);
		u8 rtc_control = rtc_cmos_read(RTC_CONTROL);
		if (use_hpet_alarm())
			irqstat = static_cast<u8>(irq) & 0xf0;
		// After a suspend the firmware may have cleared register B.
		if (cmos_rtc.suspend_ctrl)
			rtc_control = cmos_rtc.suspend_ctrl;
		irqstat &= (rtc_control & CMOS_IRQ_MASK) | RTC_IRQF;
		// The alarm is one-shot.
		if (irqstat & RTC_AIE) {
			cmos_rtc.suspend_ctrl &= static_cast<u8>(~RTC_AIE);
			rtc_control = rtc_cmos_read(RTC_CONTROL);
			rtc_control &= static_cast<u8>(~RTC_AIE);
			rtc_cmos_write(rtc_control, RTC_CONTROL);
			hpet_mask_rtc_irq_bit_if(RTC_AIE);
			(void)rtc_cmos_read(RTC_INTR_FLAGS);
		}
	}
	if (!(irqstat & RTC_IRQF) || !(irqstat & CMOS_IRQ_MASK))
		return IRQ_NONE;
	rtc_update_irq(static_cast<struct rtc_device *>(p), 1, irqstat);
	return IRQ_HANDLED;
}

// ---- probe and removal ----

void cmos_wake_setup(struct device *dev)
{
	if (!acpi_gbl_FADT_loaded())
		return;
	if (acpi_gbl_FADT.month_alarm && !acpi_gbl_FADT.day_alarm) {
		dev_dbg(dev, "bogus FADT month_alarm (%d)\n", acpi_gbl_FADT.month_alarm);
		acpi_gbl_FADT.month_alarm = 0;
	}
	acpi_rtc_info.rtc_day_alarm = acpi_gbl_FADT.day_alarm;
	acpi_rtc_info.rtc_mon_alarm = acpi_gbl_FADT.month_alarm;
	acpi_rtc_info.rtc_century = acpi_gbl_FADT.century;
	if (acpi_gbl_FADT.flags & ACPI_FADT_S4_RTC_WAKE)
		dev_info(dev, "RTC can wake from S4\n");
	dev->platform_data = &acpi_rtc_info;
	device_init_wakeup(dev, true);
}

// The wake-up state a probe found, put back unless the probe bound: an
// unbound device keeps no wakeup source, no wake-up enabled by the clock
// and no pointer to the clock's ACPI data, which only the bound driver
// reads. A capability the device had before the probe stays.
class WakeSetupUndo {
public:
	explicit WakeSetupUndo(struct device *dev)
		: dev_(dev), platform_data_(dev->platform_data), was_capable_(dev->power.can_wakeup),
		  was_enabled_(device_may_wakeup(dev))
	{
	}
	~WakeSetupUndo()
	{
		if (kept_)
			return;
		if (!was_enabled_ && dev_->power.wakeup)
			device_wakeup_disable(dev_);
		device_set_wakeup_capable(dev_, was_capable_);
		dev_->platform_data = platform_data_;
	}
	WakeSetupUndo(const WakeSetupUndo &) = delete;
	WakeSetupUndo &operator=(const WakeSetupUndo &) = delete;
	// The probe bound: the clock keeps its wake-up set-up.
	int keep_if_bound(int probe_result)
	{
		kept_ = probe_result == 0;
		return probe_result;
	}

private:
	struct device *dev_;
	void *platform_data_;
	bool was_capable_;
	bool was_enabled_;
	bool kept_ = false;
};

void cmos_release_ports(struct resource *ports)
{
	release_region(ports->start, ports->end + 1 - ports->start);
}

// Each step that succeeds declares its undo right after it: a failure
// undoes what was done, newest first, and success keeps it all.
int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
	if (cmos_rtc.dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;
	const resource_size_t nports = ports->end + 1 - ports->start;
	struct resource *claimed = request_region(ports->start, nports, "rtc_cmos");
	if (!claimed) {
		dev_dbg(dev, "i/o registers already in use\n");
		return -EBUSY;
	}
	bool committed = false;
	UndoUnless release_ports(committed, [claimed] { cmos_release_ports(claimed); });

	cmos_rtc.irq = rtc_irq;
	cmos_rtc.iomem = claimed;
	int address_space = nports > 2 ? CMOS_ADDRESS_SPACE_BANKED : CMOS_ADDRESS_SPACE;
	u32 flags = 0;
	if (auto *info = static_cast<struct cmos_rtc_board_info *>(dev->platform_data)) {
		flags = info->flags;
		if (info->address_space)
			address_space = info->address_space;
		if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
			cmos_rtc.day_alrm = info->rtc_day_alarm;
		if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
			cmos_rtc.mon_alrm = info->rtc_mon_alarm;
		if (info->rtc_century && info->rtc_century < 128)
			cmos_rtc.century = info->rtc_century;
		if (info->wake_on && info->wake_off) {
			cmos_rtc.wake_on = info->wake_on;
			cmos_rtc.wake_off = info->wake_off;
		}
	}

	cmos_rtc.dev = dev;
	dev_set_drvdata(dev, &cmos_rtc);
	UndoUnless forget_device(committed, [dev] {
		cmos_rtc.dev = nullptr;
		dev_set_drvdata(dev, nullptr);
	});
	struct rtc_device *rtc = rtc_device_register("rtc_cmos", dev, &cmos_rtc_ops, nullptr);
	if (IS_ERR(rtc))
		return static_cast<int>(PTR_ERR(rtc));
	cmos_rtc.rtc = rtc;
	claimed->name = dev_name(&rtc->dev);
	UndoUnless unregister_rtc(committed, [claimed, rtc] {
		// The port range must not keep the name of a device going away.
		claimed->name = "rtc_cmos";
		rtc_device_unregister(rtc);
		cmos_rtc.rtc = nullptr;
	});

	u8 rtc_control;
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		if (!(flags & CMOS_RTC_FLAGS_NOFREQ)) {
			rtc->irq_freq = CMOS_PERIODIC_RATE;
			if (use_hpet_alarm())
				hpet_set_periodic_freq(static_cast<unsigned long>(rtc->irq_freq));
			rtc_cmos_write(CMOS_FREQ_1024HZ, RTC_FREQ_SELECT);
		}
		if (is_valid_irq(rtc_irq))
			cmos_irq_disable_locked(&cmos_rtc, CMOS_IRQ_MASK);
		rtc_control = rtc_cmos_read(RTC_CONTROL);
	}

	// Declared here so that their undo runs before the RTC's and after
	// the emulation timer's; each is armed only once its step succeeded.
	bool hpet_handler_registered = false;
	UndoUnless unregister_hpet_handler(committed, [&hpet_handler_registered] {
		if (hpet_handler_registered)
			hpet_unregister_irq_handler(cmos_interrupt);
	});
	bool irq_requested = false;
	UndoUnless free_rtc_irq(committed, [&irq_requested, rtc_irq, rtc] {
		if (irq_requested)
			free_irq(static_cast<unsigned int>(rtc_irq), rtc);
	});
	if (is_valid_irq(rtc_irq)) {
		if (!(rtc_control & RTC_24H)) {
			dev_warn(dev, "only 24-hr supported\n");
			return -ENXIO;
		}
		irq_handler_t handler = cmos_interrupt;
		if (use_hpet_alarm()) {
			if (int err = hpet_register_irq_handler(cmos_interrupt)) {
				dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
				return err;
			}
			hpet_handler_registered = true;
			handler = hpet_rtc_interrupt;
		}
		if (int err = request_irq(static_cast<unsigned int>(rtc_irq), handler, 0, dev_name(&rtc->dev), rtc)) {
			dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
			return err;
		}
		irq_requested = true;
	}
	if (use_hpet_alarm())
		hpet_rtc_timer_init();
	// Timer 1 stops once no emulated interrupt is left on.
	UndoUnless stop_emulation(committed, [] {
		SpinLockIrqSaveGuard guard(rtc_lock);
		hpet_mask_rtc_irq_bit_if(CMOS_IRQ_MASK);
	});

	nvram_size = address_space - RTC_NVRAM_FIRST;
	nvram.size = static_cast<size_t>(nvram_size);
	if (int err = device_create_bin_file(dev, &nvram)) {
		dev_dbg(dev, "can't create nvram file? %d\n", err);
		return err;
	}
	committed = true;

	const char *alarms = !is_valid_irq(rtc_irq) ? "no alarms"
			     : cmos_rtc.mon_alrm     ? "alarms up to one year"
			     : cmos_rtc.day_alrm     ? "alarms up to one month"
						     : "alarms up to one day";
	dev_info(dev, "%s%s, %zd bytes nvram%s\n", alarms, cmos_rtc.century ? ", y3k" : "",
		 static_cast<ssize_t>(nvram_size), use_hpet_alarm() ? ", hpet irqs" : "");
	return 0;
}

void cmos_do_shutdown(int rtc_irq)
{
	SpinLockIrqSaveGuard guard(rtc_lock);
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable_locked(&cmos_rtc, CMOS_IRQ_MASK);
}

void cmos_do_remove(struct device *dev)
{
	auto *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
	cmos_do_shutdown(cmos->irq);
	device_remove_bin_file(dev, &nvram);
	if (is_valid_irq(cmos->irq)) {
		free_irq(static_cast<unsigned int>(cmos->irq), cmos->rtc);
		if (use_hpet_alarm())
			hpet_unregister_irq_handler(cmos_interrupt);
	}
	rtc_device_unregister(cmos->rtc);
	cmos->rtc = nullptr;
	cmos_release_ports(cmos->iomem);
	cmos->iomem = nullptr;
	cmos->dev = nullptr;
	dev_set_drvdata(dev, nullptr);
}

// ---- power management ----

int cmos_suspend(struct device *dev)
{
	auto *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
	u8 tmp;
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		tmp = rtc_cmos_read(RTC_CONTROL);
		cmos->suspend_ctrl = tmp;
		if (tmp & CMOS_IRQ_MASK) {
			// The alarm stays on where it may wake the system.
			const u8 mask = device_may_wakeup(dev) ? (RTC_PIE | RTC_UIE) : CMOS_IRQ_MASK;
			tmp &= static_cast<u8>(~mask);
			rtc_cmos_write(tmp, RTC_CONTROL);
			hpet_mask_rtc_irq_bit_if(mask);
			cmos_checkintr_locked(cmos, tmp);
		}
	}
	if (tmp & RTC_AIE) {
		cmos->enabled_wake = 1;
		if (cmos->wake_on)
			cmos->wake_on(dev);
		else
			enable_irq_wake(static_cast<unsigned int>(cmos->irq));
	}
	dev_dbg(dev, "suspend%s, ctrl %02x\n", (tmp & RTC_AIE) ? ", alarm may wake" : "", tmp);
	return 0;
}

int cmos_resume(struct device *dev)
{
	auto *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
	if (cmos->enabled_wake) {
		if (cmos->wake_off)
			cmos->wake_off(dev);
		else
			disable_irq_wake(static_cast<unsigned int>(cmos->irq));
		cmos->enabled_wake = 0;
	}
	SpinLockIrqSaveGuard guard(rtc_lock);
	u8 tmp = cmos->suspend_ctrl;
	cmos->suspend_ctrl = 0;
	if (tmp & CMOS_IRQ_MASK) {
		if (device_may_wakeup(dev) && use_hpet_alarm())
			hpet_rtc_timer_init();
		for (;;) {
			rtc_cmos_write(tmp, RTC_CONTROL);
			hpet_set_rtc_irq_bit_if(tmp & CMOS_IRQ_MASK);
			u8 mask = rtc_cmos_read(RTC_INTR_FLAGS);
			mask &= (tmp & CMOS_IRQ_MASK) | RTC_IRQF;
			if (!use_hpet_alarm() || !(mask & RTC_IRQF) || !(mask & CMOS_IRQ_MASK))
				break;
			rtc_update_irq(cmos->rtc, 1, mask);
			tmp &= static_cast<u8>(~RTC_AIE);
			hpet_mask_rtc_irq_bit_if(RTC_AIE);
			if (!(mask & RTC_AIE))
				break;
		}
	}
	dev_dbg(dev, "resume, ctrl %02x\n", tmp);
	return 0;
}

constinit const struct dev_pm_ops cmos_pm_ops = {
	.suspend = cmos_suspend,
	.resume = cmos_resume,
	.freeze = cmos_suspend,
	.thaw = cmos_resume,
	.poweroff = cmos_suspend,
	.restore = cmos_resume,
};

// ---- the platform driver ----

int cmos_platform_probe(struct platform_device *pdev)
{
	WakeSetupUndo wake(&pdev->dev);
	cmos_wake_setup(&pdev->dev);
	struct resource *ports = platform_get_resource(pdev, RESF_IO, 0);
	const int irq = platform_get_irq(pdev, 0);
	return wake.keep_if_bound(cmos_do_probe(&pdev->dev, ports, irq < 0 ? -1 : irq));
}

int cmos_platform_remove(struct platform_device *pdev)
{
	cmos_do_remove(&pdev->dev);
	return 0;
}

void cmos_platform_shutdown(struct platform_device *pdev)
{
	// Powering off with the alarm armed switches the machine on again.
	if (system_state == SYSTEM_POWER_OFF && cmos_suspend(&pdev->dev) == 0)
		return;
	cmos_do_shutdown(cmos_rtc.irq);
}

struct platform_driver cmos_platform_driver = {
	.probe = nullptr, // given to platform_driver_probe
	.remove = cmos_platform_remove,
	.shutdown = cmos_platform_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "rtc_cmos", .pm = &cmos_pm_ops},
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

// ---- the Plug-and-Play driver ----

int cmos_pnp_probe(struct pnp_dev *pnp, const struct pnp_device_id *)
{
	WakeSetupUndo wake(&pnp->dev);
	if (!acpi_disabled)
		cmos_wake_setup(&pnp->dev);
	struct resource *ports = pnp_get_resource(pnp, RESF_IO, 0);
	struct resource *irq = pnp_get_resource(pnp, RESF_IRQ, 0);
	if (!ports)
		return wake.keep_if_bound(cmos_do_probe(&pnp->dev, nullptr, -1));
	return wake.keep_if_bound(cmos_do_probe(
		&pnp->dev, ports,
		cmos_rules::pnp_probe_irq(ports->start, irq != nullptr, irq ? static_cast<int>(irq->start) : -1)));
}

void cmos_pnp_remove(struct pnp_dev *pnp)
{
	cmos_do_remove(&pnp->dev);
}

void cmos_pnp_shutdown(struct pnp_dev *pnp)
{
	// Powering off with the alarm armed switches the machine on again.
	if (system_state == SYSTEM_POWER_OFF && cmos_suspend(&pnp->dev) == 0)
		return;
	cmos_do_shutdown(cmos_rtc.irq);
}

int cmos_pnp_suspend(struct pnp_dev *pnp, pm_message_t) { return cmos_suspend(&pnp->dev); }
int cmos_pnp_resume(struct pnp_dev *pnp) { return cmos_resume(&pnp->dev); }

constinit const struct pnp_device_id rtc_ids[] = {
	{"PNP0b00", 0},
	{"PNP0b01", 0},
	{"PNP0b02", 0},
	{"", 0},
};

struct pnp_driver cmos_pnp_driver = {
	.name = "rtc_cmos",
	.id_table = rtc_ids,
	// The firmware set the clock's resources; they stay as they are.
	.flags = PNP_DRIVER_KEEP_RESOURCES,
	.probe = cmos_pnp_probe,
	.remove = cmos_pnp_remove,
	.shutdown = cmos_pnp_shutdown,
	.suspend = cmos_pnp_suspend,
	.resume = cmos_pnp_resume,
	.driver = {},
};

bool pnp_driver_registered;

int set_alarm_disable_quirk(const struct dmi_system_id *)
{
	alarm_disable_quirk = true;
	pr_info("rtc-cmos: BIOS has alarm-disable quirk. ");
	pr_info("RTC alarms disabled\n");
	return 0;
}

const struct dmi_system_id rtc_quirks[] = {
	{set_alarm_disable_quirk,
	 "IBM Truman",
	 {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_NAME, "4852570")},
	 nullptr},
	{set_alarm_disable_quirk,
	 "Gigabyte GA-990XA-UD3",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Gigabyte Technology Co., Ltd."),
	  dmi_match_entry(DMI_PRODUCT_NAME, "GA-990XA-UD3")},
	 nullptr},
	{set_alarm_disable_quirk,
	 "Toshiba Satellite L300",
	 {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_NAME, "Satellite L300")},
	 nullptr},
	{},
};

} // namespace

static int __init cmos_init(void)
{
	// A clock the firmware describes as a PnP device binds here; else the
	// platform device the architecture registered is the way in.
	pnp_driver_registered = pnp_register_driver(&cmos_pnp_driver) == 0;
	if (!cmos_rtc.dev) {
		if (int err = platform_driver_probe(&cmos_platform_driver, cmos_platform_probe)) {
			if (pnp_driver_registered) {
				pnp_unregister_driver(&cmos_pnp_driver);
				pnp_driver_registered = false;
			}
			return err;
		}
	}
	dmi_check_system(rtc_quirks);
	return 0;
}
device_initcall(cmos_init);
