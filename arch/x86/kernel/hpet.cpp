// The High Precision Event Timer: found through the ACPI HPET table, it
// serves as the "hpet" clock source, as the reference for the TSC
// calibration and, on timer 0 with legacy-replacement routing, as the boot
// tick device in place of the PIT.
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/rtc.h>
#include <varno/boot_flag.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/hpet.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/iomap.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rtc.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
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

// ---- Emulation of the CMOS clock's interrupts on timer 1 ----------------------
//
// With legacy-replacement routing the HPET takes the CMOS clock's
// interrupt line: timer 1 then interrupts at a 64 Hz base (or the
// periodic rate above it), and each interrupt works out which of the
// clock's update, alarm and periodic events it stands for. The state is
// touched by the CMOS RTC driver under rtc_lock and by the interrupt.

namespace {

// The base rate of the emulation is 64 Hz.
constexpr unsigned int HPET_RTC_SHIFT = 6;
constexpr unsigned long HPET_RTC_BASE_FREQ = 1ul << HPET_RTC_SHIFT;

constinit unsigned long hpet_rtc_flags; // RTC_UIE, RTC_AIE, RTC_PIE
constinit int hpet_prev_update_sec;
constinit struct {
	u8 sec, min, hour;
} hpet_alarm_time;
constinit unsigned long hpet_pie_count;
constinit u32 hpet_t1_cmp;
constinit u32 hpet_default_delta;
constinit u32 hpet_pie_delta;
constinit unsigned long hpet_pie_limit;
constinit irq_handler_t hpet_rtc_irq_handler;

// Whether c1 is still ahead of c2 on the wrapping 32-bit counter.
bool hpet_cnt_ahead(u32 c1, u32 c2) { return static_cast<s32>(c2 - c1) < 0; }

u32 hpet_rtc_delta()
{
	return (hpet_rtc_flags & RTC_PIE) && !hpet_pie_limit ? hpet_pie_delta : hpet_default_delta;
}

void hpet_rtc_timer_reinit()
{
	if (!hpet_rtc_flags) {
		const u32 cfg = hpet_readl(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_Tn_CFG(1));
	}
	const u32 delta = hpet_rtc_delta();
	// The comparator must end up ahead of the counter; each extra step
	// is an interrupt that was lost.
	int lost_ints = -1;
	do {
		hpet_t1_cmp += delta;
		hpet_writel(hpet_t1_cmp, HPET_Tn_CMP(1));
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));
	if (lost_ints) {
		if (hpet_rtc_flags & RTC_PIE)
			hpet_pie_count += static_cast<unsigned long>(lost_ints);
		static DEFINE_RATELIMIT_STATE(lost_ratelimit, 5 * HZ, 10);
		if (__ratelimit(&lost_ratelimit))
			printk(KERN_WARNING "hpet1: lost %d rtc interrupts\n", lost_ints);
	}
}

// The clock's seconds, minutes and hours, through the platform's read of
// the time registers. In interrupt context an update in progress (at most
// about 2 ms) is waited out by spinning, as sleeping is not possible.
void hpet_rtc_read_time(u8 &sec, u8 &min, u8 &hour)
{
	cmos_calc::CmosTime r;
	(void)mc146818_read_time_registers(&r, 0, nullptr);
	sec = static_cast<u8>(cmos_calc::bcd2bin(r.sec));
	min = static_cast<u8>(cmos_calc::bcd2bin(r.min));
	hour = static_cast<u8>(cmos_calc::bcd2bin(r.hour));
}

} // namespace

extern "C" int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	if (!hpet_rtc_flags) {
		const u32 cfg = hpet_readl(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_Tn_CFG(1));
	}
	return 1;
}

extern "C" int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	const unsigned long oldbits = hpet_rtc_flags;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_init();
	return 1;
}

extern "C" int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_alarm_time.hour = hrs;
	hpet_alarm_time.min = min;
	hpet_alarm_time.sec = sec;
	return 1;
}

extern "C" int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled() || !freq)
		return 0;
	if (freq <= HPET_RTC_BASE_FREQ) {
		hpet_pie_limit = HPET_RTC_BASE_FREQ / freq;
	} else {
		const u64 clc = static_cast<u64>(hpet_clockevent.mult) * NSEC_PER_SEC / freq;
		hpet_pie_delta = static_cast<u32>(clc >> hpet_clockevent.shift);
		hpet_pie_limit = 0;
	}
	return 1;
}

extern "C" int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }

extern "C" int hpet_rtc_timer_init(void)
{
	if (!is_hpet_enabled())
		return 0;
	if (!hpet_default_delta) {
		const u64 clc = static_cast<u64>(hpet_clockevent.mult) * NSEC_PER_SEC;
		hpet_default_delta = static_cast<u32>(clc >> (hpet_clockevent.shift + HPET_RTC_SHIFT));
	}
	const u32 delta = hpet_rtc_delta();
	IrqSaveGuard irqs_off;
	const u32 cnt = delta + hpet_readl(HPET_COUNTER);
	hpet_writel(cnt, HPET_Tn_CMP(1));
	hpet_t1_cmp = cnt;
	u32 cfg = hpet_readl(HPET_Tn_CFG(1));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(1));
	return 1;
}

extern "C" irqreturn_t hpet_rtc_interrupt(int, void *dev_id)
{
	hpet_rtc_timer_reinit();
	unsigned long rtc_int_flag = 0;
	u8 sec = 0, min = 0, hour = 0;
	if (hpet_rtc_flags & (RTC_UIE | RTC_AIE))
		hpet_rtc_read_time(sec, min, hour);
	if ((hpet_rtc_flags & RTC_UIE) && sec != hpet_prev_update_sec) {
		if (hpet_prev_update_sec >= 0)
			rtc_int_flag = RTC_UF;
		hpet_prev_update_sec = sec;
	}
	if ((hpet_rtc_flags & RTC_PIE) && ++hpet_pie_count >= hpet_pie_limit) {
		rtc_int_flag |= RTC_PF;
		hpet_pie_count = 0;
	}
	if ((hpet_rtc_flags & RTC_AIE) && sec == hpet_alarm_time.sec && min == hpet_alarm_time.min &&
	    hour == hpet_alarm_time.hour)
		rtc_int_flag |= RTC_AF;
	if (rtc_int_flag) {
		// One interrupt: the count in the second byte.
		rtc_int_flag |= RTC_IRQF | (1ul << 8);
		if (hpet_rtc_irq_handler)
			hpet_rtc_irq_handler(static_cast<int>(rtc_int_flag), dev_id);
	}
	return IRQ_HANDLED;
}

extern "C" int hpet_register_irq_handler(irq_handler_t handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (hpet_rtc_irq_handler)
		return -EBUSY;
	hpet_rtc_irq_handler = handler;
	return 0;
}

extern "C" void hpet_unregister_irq_handler(irq_handler_t)
{
	if (!is_hpet_enabled())
		return;
	hpet_rtc_irq_handler = nullptr;
	hpet_rtc_flags = 0;
}
