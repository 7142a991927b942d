// The ACPI power-management timer as a clock source: a free-running 24-bit
// counter at 3.579545 MHz read from an I/O port.
#include <asm/io.h>
#include <varno/acpi_pmtmr.h>
#include <varno/boot_flag.h>
#include <varno/boot_phases.h>
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>

u32 pmtmr_ioport;

namespace {

constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xffffff;

// Set by "acpi_pm_good": no chipset workaround.
int acpi_pm_good;

u32 read_pmtmr() { return inl(static_cast<u16>(pmtmr_ioport)) & ACPI_PM_MASK; }

cycle_t acpi_pm_read(struct clocksource *) { return read_pmtmr(); }

cycle_t acpi_pm_read_slow(struct clocksource *) { return acpi_pm_read_verified(); }

struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = CLOCKSOURCE_MASK(24),
	.name = "acpi_pm",
	.rating = 200,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

} // namespace

// Some chipsets do not latch the counter: a read may catch it changing.
// Three reads in order agree; otherwise read again.
extern "C" u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while (((v1 > v2) && (v1 < v3)) || ((v2 > v3) && (v2 < v1)) || ((v3 > v1) && (v3 < v2)));
	return v2;
}

// For chipsets whose counter is known to be unlatched.
extern "C" void acpi_pm_need_workaround(void)
{
	if (acpi_pm_good)
		return;
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

// The counter must move forwards (or wrap); a counter that stands still or
// jumps backwards is not used. The check is one of the start-up waits.
static int __init check_acpi_pm_counter(void)
{
	BootWait wait;
	for (int j = 0; j < 10; j++) {
		udelay(100 * j);
		u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		int i;
		for (i = 0; i < 10000; i++) {
			u64 value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < value1 && value2 < 0xfff)
				break;
			printk(KERN_INFO "PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
			       static_cast<unsigned long long>(value1), static_cast<unsigned long long>(value2));
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == 10000) {
			printk(KERN_INFO "PM-Timer failed consistency check  (%#llx) - aborting.\n",
			       static_cast<unsigned long long>(value1));
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}
	return 0;
}

static int __init init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;
	int err = check_acpi_pm_counter();
	if (err)
		return err;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

boot_flag("acpi_pm_good", acpi_pm_good, 1);

static int __init parse_pmtmr(char *arg)
{
	unsigned int base;
	if (!arg || kstrtouint(arg, 16, &base))
		return 0;
	printk(KERN_INFO "PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);
