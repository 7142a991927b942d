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

#include "acpi_pm_rules.h"

u32 pmtmr_ioport;

namespace {

constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;

// Set by "acpi_pm_good": no chipset workaround.
int acpi_pm_good;

u32 read_pmtmr() { return inl(static_cast<u16>(pmtmr_ioport)) & acpi_pm_rules::counter_mask; }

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
	return acpi_pm_rules::read_verified(read_pmtmr);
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
	using acpi_pm_rules::CounterCheck;
	const acpi_pm_rules::CounterCheckResult r = acpi_pm_rules::check_counter(
		[] { return static_cast<unsigned long long>(clocksource_acpi_pm.read(&clocksource_acpi_pm)); },
		[](int us) { udelay(static_cast<unsigned long>(us)); });
	switch (r.check) {
	case CounterCheck::moves:
		return 0;
	case CounterCheck::went_backwards:
		printk(KERN_INFO "PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n", r.start, r.value);
		pmtmr_ioport = 0;
		return -EINVAL;
	case CounterCheck::stood_still:
		break;
	}
	printk(KERN_INFO "PM-Timer failed consistency check  (%#llx) - aborting.\n", r.start);
	pmtmr_ioport = 0;
	return -ENODEV;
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
	// The counter is read with a 16-bit port number: a larger value would
	// read some other port, so it counts as one that does not parse.
	if (!arg || kstrtouint(arg, 16, &base) || base > 0xffff)
		return 0;
	printk(KERN_INFO "PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);
