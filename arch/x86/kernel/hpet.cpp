// The High Precision Event Timer: found through the ACPI HPET table, it
// serves as the "hpet" clock source, as the reference for the TSC
// calibration and, on timer 0 with legacy-replacement routing, as the boot
// tick device in place of the PIT.
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <varno/boot_flag.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/hpet.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

extern "C" {
unsigned long hpet_address;
unsigned long force_hpet_address;
u8 hpet_blockid;
int boot_hpet_disable;
// "hpet=force": let chipset quirks enable an HPET the firmware hides.
int boot_hpet_force;
int hpet_msi_disable;
extern struct clock_event_device *global_clock_event;
}

namespace {

constexpr unsigned long HPET_MMAP_SIZE = 1024;

int hpet_verbose;
int hpet_legacy_int_enabled;
unsigned long hpet_freq;
void __iomem *hpet_virt_address;
struct vm_struct *hpet_area;
// The configuration found at boot: [0] general, [1 + n] timer n.
u32 *hpet_boot_cfg;

void hpet_writel(u32 d, unsigned int a)
{
	*reinterpret_cast<volatile u32 *>(static_cast<char *>(hpet_virt_address) + a) = d;
}

// Uncached mapping of the register block. The firmware's address need
// not be page aligned: the block may reach into the next page.
bool hpet_set_mapping()
{
	const unsigned long offset = hpet_address & ~PAGE_MASK;
	const unsigned long size = PAGE_ALIGN(offset + HPET_MMAP_SIZE);
	hpet_area = get_vm_area(size, VM_IOREMAP);
	if (!hpet_area)
		return false;
	unsigned long va = reinterpret_cast<unsigned long>(hpet_area->addr);
	unsigned long phys = hpet_address & PAGE_MASK;
	if (ioremap_page_range(va, va + size, phys, PAGE_KERNEL_IO)) {
		free_vm_area(hpet_area);
		hpet_area = nullptr;
		return false;
	}
	hpet_virt_address = reinterpret_cast<void __iomem *>(va + offset);
	return true;
}

void hpet_clear_mapping()
{
	if (hpet_area)
		free_vm_area(hpet_area);
	hpet_area = nullptr;
	hpet_virt_address = nullptr;
}

void _hpet_print_config(const char *function, int line)
{
	printk(KERN_INFO "hpet: %s(%d):\n", function, line);
	u32 l = hpet_readl(HPET_ID);
	u32 h = hpet_readl(HPET_PERIOD);
	u32 timers = ((l & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	printk(KERN_INFO "hpet: ID: 0x%x, PERIOD: 0x%x\n", l, h);
	l = hpet_readl(HPET_CFG);
	h = hpet_readl(HPET_STATUS);
	printk(KERN_INFO "hpet: CFG: 0x%x, STATUS: 0x%x\n", l, h);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	printk(KERN_INFO "hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);
	for (u32 i = 0; i < timers; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		printk(KERN_INFO "hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		printk(KERN_INFO "hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_ROUTE(i));
		h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
		printk(KERN_INFO "hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

// The registers at each configuration step with "hpet=verbose", named by
// the calling function and line.
void hpet_print_config(const char *function = __builtin_FUNCTION(), int line = __builtin_LINE())
{
	if (hpet_verbose)
		_hpet_print_config(function, line);
}

void hpet_stop_counter()
{
	hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_reset_counter()
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

void hpet_start_counter()
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_enable_legacy_int()
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = 1;
}

// ---- Clock source ------------------------------------------------------------

cycle_t read_hpet(struct clocksource *) { return hpet_readl(HPET_COUNTER); }

// The chipset may have dropped a forced enable while suspended.
void hpet_resume_counter(struct clocksource *)
{
	force_hpet_resume();
	hpet_restart_counter();
}

struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.archdata = {VCLOCK_HPET},
	.name = "hpet",
	.rating = 250,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.resume = hpet_resume_counter,
};

bool hpet_clocksource_register()
{
	hpet_restart_counter();

	// Some firmware leaves a counter that does not count.
	u64 t1 = hpet_readl(HPET_COUNTER);
	u64 start = native_read_tsc();
	do {
		cpu_relax();
	} while (native_read_tsc() - start < 200000ULL);

	if (t1 == hpet_readl(HPET_COUNTER)) {
		printk(KERN_WARNING "HPET counter not counting. HPET disabled\n");
		return false;
	}
	clocksource_register_hz(&clocksource_hpet, static_cast<u32>(hpet_freq));
	return true;
}

// ---- Clock event on timer 0 ------------------------------------------------------

void hpet_set_mode(enum clock_event_mode mode, struct clock_event_device *evt, unsigned int timer)
{
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC: {
		hpet_stop_counter();
		u64 delta = ((1000000000ULL / HZ) * evt->mult) >> evt->shift;
		u32 now = hpet_readl(HPET_COUNTER);
		u32 cmp = now + static_cast<u32>(delta);
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		hpet_writel(cmp, HPET_Tn_CMP(timer));
		// With SETVAL, the second write sets the period, not the
		// comparator; some chips need a pause between the two.
		udelay(1);
		hpet_writel(static_cast<u32>(delta), HPET_Tn_CMP(timer));
		hpet_start_counter();
		hpet_print_config();
		break;
	}
	case CLOCK_EVT_MODE_ONESHOT: {
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_PERIODIC;
		cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	}
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN: {
		u32 cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	}
	case CLOCK_EVT_MODE_RESUME:
		if (timer == 0)
			hpet_enable_legacy_int();
		hpet_print_config();
		break;
	}
}

int hpet_next_event(unsigned long delta, struct clock_event_device *, unsigned int timer)
{
	u32 cnt = hpet_readl(HPET_COUNTER);
	cnt += static_cast<u32>(delta);
	hpet_writel(cnt, HPET_Tn_CMP(timer));

	// A comparator the counter has already passed would fire only after
	// the counter wrapped: tell the caller to try again.
	s32 res = static_cast<s32>(cnt - hpet_readl(HPET_COUNTER));
	return res < static_cast<s32>(HPET_MIN_CYCLES) ? -ETIME : 0;
}

void hpet_legacy_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	hpet_set_mode(mode, evt, 0);
}

int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *evt)
{
	return hpet_next_event(delta, evt, 0);
}

struct clock_event_device hpet_clockevent = {
	.set_next_event = hpet_legacy_next_event,
	.features = CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_ONESHOT,
	.set_mode = hpet_legacy_set_mode,
	.name = "hpet",
	.rating = 50,
	.irq = 0,
};

void hpet_legacy_clockevent_register()
{
	hpet_enable_legacy_int();
	hpet_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&hpet_clockevent, static_cast<u32>(hpet_freq),
					HPET_MIN_PROG_DELTA, 0x7fffffff);
	global_clock_event = &hpet_clockevent;
	printk(KERN_DEBUG "hpet clockevent registered\n");
}

} // namespace

extern "C" u32 hpet_readl(unsigned int a)
{
	return *reinterpret_cast<volatile u32 *>(static_cast<char *>(hpet_virt_address) + a);
}

extern "C" void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

extern "C" int is_hpet_enabled(void)
{
	return !boot_hpet_disable && hpet_address && hpet_legacy_int_enabled;
}

// Checks the mapped HPET, saves and quiets the firmware's configuration,
// and registers the clock source and, with legacy-replacement routing,
// the tick device. Returns whether the HPET is usable, and through
// `tick` whether it took over the tick.
static bool hpet_enable_mapped(bool *tick)
{
	u32 period = hpet_readl(HPET_PERIOD);

	// Some firmware hands over the HPET still powering up: its registers
	// read all ones for a while.
	u32 cfg = 0;
	for (int i = 0; i <= 1000; i++) {
		cfg = hpet_readl(HPET_CFG);
		if (cfg != 0xffffffffU)
			break;
	}
	if (cfg == 0xffffffffU) {
		printk(KERN_WARNING "HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
		return false;
	}

	if (period < HPET_MIN_PERIOD || period > HPET_MAX_PERIOD)
		return false;

	hpet_freq = 1000000000000000ULL / period;

	u32 id = hpet_readl(HPET_ID);
	hpet_print_config();
	unsigned int last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
	// One timer alone cannot serve both the tick and the clock.
	if (!last)
		return false;

	hpet_boot_cfg = static_cast<u32 *>(kmalloc((last + 2) * sizeof(*hpet_boot_cfg), GFP_KERNEL));
	if (hpet_boot_cfg)
		*hpet_boot_cfg = cfg;
	else
		printk(KERN_WARNING "HPET initial state will not be saved\n");
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		printk(KERN_WARNING "HPET: Unrecognized bits %#x set in global cfg\n", cfg);

	for (unsigned int n = 0; n <= last; n++) {
		u32 tcfg = hpet_readl(HPET_Tn_CFG(n));
		if (hpet_boot_cfg)
			hpet_boot_cfg[n + 1] = tcfg;
		tcfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(tcfg, HPET_Tn_CFG(n));
		tcfg &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
			  HPET_TN_ROUTE | HPET_TN_FSB | HPET_TN_FSB_CAP);
		if (tcfg)
			printk(KERN_WARNING "HPET: Unrecognized bits %#x set in cfg#%u\n", tcfg, n);
	}
	hpet_print_config();

	if (!hpet_clocksource_register())
		return false;

	*tick = id & HPET_ID_LEGSUP;
	if (*tick)
		hpet_legacy_clockevent_register();
	return true;
}

extern "C" int hpet_enable(void)
{
	if (boot_hpet_disable || !hpet_address)
		return 0;
	if (!hpet_set_mapping())
		return 0;
	bool tick = false;
	if (!hpet_enable_mapped(&tick)) {
		hpet_clear_mapping();
		hpet_address = 0;
		kfree(hpet_boot_cfg);
		hpet_boot_cfg = nullptr;
		return 0;
	}
	return tick ? 1 : 0;
}

extern "C" void hpet_disable(void)
{
	if (!hpet_address || !hpet_virt_address)
		return;

	u32 cfg = hpet_boot_cfg ? hpet_boot_cfg[0] : hpet_readl(HPET_CFG);
	if (!hpet_boot_cfg && hpet_legacy_int_enabled) {
		cfg &= ~HPET_CFG_LEGACY;
		hpet_legacy_int_enabled = 0;
	}
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);

	if (hpet_boot_cfg) {
		unsigned int last = (hpet_readl(HPET_ID) & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
		for (unsigned int n = 0; n <= last; n++)
			hpet_writel(hpet_boot_cfg[n + 1], HPET_Tn_CFG(n));
		if (*hpet_boot_cfg & HPET_CFG_ENABLE)
			hpet_writel(*hpet_boot_cfg, HPET_CFG);
	}
}

// Hands the block to the HPET character device: timers 0 and 1 stay the
// system's (the legacy routing drives the IO-APIC inputs 2 and 8 from
// them), the others keep the route their configuration holds.
static void __init hpet_reserve_platform_timers(u32 id)
{
	struct hpet_data hd = {};
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = static_cast<unsigned short>(((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1);
	hd.hd_state = 0x3;
	hd.hd_irq[0] = 2;
	hd.hd_irq[1] = 8;
	for (unsigned int i = 2; i < hd.hd_nirqs && i < HPET_MAX_TIMERS; i++)
		hd.hd_irq[i] = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_ROUTE) >> 9;
	hpet_alloc(&hd);
}

// Per-processor clock events over MSI do not exist yet: every timer but
// the system's two goes to the HPET character device.
static int __init hpet_late_init(void)
{
	if (boot_hpet_disable)
		return -ENODEV;
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;
	hpet_reserve_platform_timers(hpet_readl(HPET_ID));
	hpet_print_config();
	return 0;
}
fs_initcall(hpet_late_init);

static int __init hpet_setup(char *str)
{
	while (str && *str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = '\0';
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = 1;
		if (!strncmp("force", str, 5))
			boot_hpet_force = 1;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = 1;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

boot_flag("nohpet", boot_hpet_disable, 1);
