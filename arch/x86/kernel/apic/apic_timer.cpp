// The local APIC timer: each processor's own clock event device "lapic",
// calibrated at boot against the global tick and checked against the ACPI
// power-management timer (or, without one, against jiffies).
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/ftrace.h>
#include <varno/boot_flag.h>
#include <varno/boot_phases.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>

#include "apic_timer_math.h"

extern "C" {
// The boot tick device, driven by IRQ 0, whose ticks time the calibration.
extern struct clock_event_device *global_clock_event;
// The ACPI power-management timer's port; 0 when there is none.
extern u32 pmtmr_ioport;

// Undivided APIC timer clocks per jiffy; 0 until calibrated.
unsigned int lapic_timer_frequency;
int disable_apic_timer;
}

DEFINE_PER_CPU(struct clock_event_device, lapic_events);

namespace {

constexpr u32 APIC_LVT_TIMER_PERIODIC = 0x20000;
constexpr u32 APIC_LVT_TIMER_TSCDEADLINE = 0x40000;
constexpr u32 APIC_LVT_MASKED_BIT = 0x10000;
constexpr u32 APIC_TDR_DIV_16 = 0x3;
constexpr u32 APIC_DIVISOR = 16;
constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6e0;
constexpr unsigned int TSC_DIVISOR = 32;
constexpr int LAPIC_CAL_LOOPS = HZ / 10;
static_assert(LAPIC_CAL_LOOPS == 25);

bool tsc_deadline_enabled_printed;

void __setup_APIC_LVTT(unsigned int clocks, bool oneshot, bool irqen)
{
	u32 lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED_BIT;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		if (!tsc_deadline_enabled_printed) {
			tsc_deadline_enabled_printed = true;
			printk(KERN_DEBUG "TSC deadline timer enabled\n");
		}
		return;
	}
	u32 tmp = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp & ~0xfU) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

int lapic_next_event(unsigned long delta, struct clock_event_device *)
{
	apic_write(APIC_TMICT, static_cast<u32>(delta));
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *)
{
	wrmsrl(MSR_IA32_TSC_DEADLINE, native_read_tsc() + static_cast<u64>(delta) * TSC_DIVISOR);
	return 0;
}

void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt)
{
	// A placeholder never touches the hardware.
	if (evt->features & CLOCK_EVT_CAP_DUMMY)
		return;
	IrqSaveGuard irqs_off;
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
	case CLOCK_EVT_MODE_ONESHOT:
		__setup_APIC_LVTT(lapic_timer_frequency, mode != CLOCK_EVT_MODE_PERIODIC, true);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED_BIT | LOCAL_TIMER_VECTOR);
		apic_write(APIC_TMICT, 0);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

void lapic_timer_broadcast(const struct cpumask *mask)
{
	apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

// The template every processor's device is copied from.
constinit struct clock_event_device lapic_clockevent = {
	.event_handler = nullptr,
	.set_next_event = lapic_next_event,
	.set_next_ktime = nullptr,
	.next_event = 0,
	.max_delta_ns = 0,
	.min_delta_ns = 0,
	.mult = 1,
	.shift = 32,
	.mode = CLOCK_EVT_MODE_UNUSED,
	.features = CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_C3STOP | CLOCK_EVT_CAP_DUMMY,
	.retries = 0,
	.broadcast = lapic_timer_broadcast,
	.set_mode = lapic_timer_setup,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 0,
	.max_delta_ticks = 0,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
	.bound_on = 0,
	.cpumask = nullptr,
	.list = {nullptr, nullptr},
	.owner = nullptr,
};
static_assert((CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_C3STOP | CLOCK_EVT_CAP_DUMMY) == 0x1b);

// Calibration state, written from the tick interrupt.
volatile int lapic_cal_loops = -1;
long lapic_cal_t1, lapic_cal_t2;
unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
unsigned long lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;

unsigned long read_pm_timer_early()
{
	if (!pmtmr_ioport)
		return 0;
	return inl(static_cast<u16>(pmtmr_ioport)) & apic_timer_math::PMTMR_MASK;
}

void lapic_cal_handler(struct clock_event_device *)
{
	unsigned long long tsc = boot_cpu_has(X86_FEATURE_TSC) ? native_read_tsc() : 0;
	long tapic = static_cast<long>(apic_read(APIC_TMCCT));
	unsigned long pm = read_pm_timer_early();

	int loop = lapic_cal_loops;
	lapic_cal_loops = loop + 1;
	switch (loop) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		lapic_cal_pm2 = apic_timer_math::pm_unwrap(pm, lapic_cal_pm1);
		lapic_cal_j2 = jiffies;
		break;
	default:
		break;
	}
}

// Checks the APIC delta against the PM timer's over the same ticks and
// rescales it (and the TSC delta) when they disagree; -1 without a PM
// timer.
int calibrate_by_pmtimer(long deltapm, long *delta, long *deltatsc)
{
	if (!deltapm)
		return -1;
	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", deltapm);
	if (apic_timer_math::pm_delta_ok(deltapm)) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return 0;
	}
	printk(KERN_WARNING "APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
	       apic_timer_math::pm_delta_ms(deltapm));
	long res = apic_timer_math::rescale_to_pm(*delta, deltapm);
	printk(KERN_INFO "APIC delta adjusted to PM-Timer: %lu (%ld)\n", static_cast<unsigned long>(res), *delta);
	*delta = res;
	if (*deltatsc) {
		res = apic_timer_math::rescale_to_pm(*deltatsc, deltapm);
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n", static_cast<unsigned long>(res),
			    *deltatsc);
		*deltatsc = res;
	}
	return 0;
}

// Waits with interrupts on until the calibration handler ran enough ticks.
void wait_cal_loops()
{
	local_irq_enable();
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS)
		cpu_relax();
	local_irq_disable();
}

void set_limits(struct clock_event_device *levt, unsigned long max_counts)
{
	levt->max_delta_ns = clockevent_delta2ns(max_counts, levt);
	levt->min_delta_ns = clockevent_delta2ns(0xF, levt);
}

// 0 on success, -1 when the timer cannot be used.
int calibrate_APIC_clock()
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;

	if (lapic_timer_frequency) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_frequency);
		lapic_clockevent.mult = apic_timer_math::mult_from_frequency(lapic_timer_frequency);
		set_limits(&lapic_clockevent, 0x7FFFFF);
		lapic_clockevent.features &= ~CLOCK_EVT_CAP_DUMMY;
		return 0;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");
	if (!global_clock_event)
		return -1;

	local_irq_disable();
	void (*real_handler)(struct clock_event_device *) = global_clock_event->event_handler;
	global_clock_event->event_handler = lapic_cal_handler;
	// Counting down from the top, masked: only the count is of use.
	__setup_APIC_LVTT(0xffffffffU, false, false);
	lapic_cal_loops = 0;
	wait_cal_loops();
	global_clock_event->event_handler = real_handler;

	long delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	long deltatsc = static_cast<long>(lapic_cal_tsc2 - lapic_cal_tsc1);
	int pm_referenced = !calibrate_by_pmtimer(static_cast<long>(lapic_cal_pm2 - lapic_cal_pm1), &delta, &deltatsc);

	lapic_clockevent.mult = apic_timer_math::mult_from_delta(delta);
	set_limits(&lapic_clockevent, 0x7FFFFFFF);
	lapic_timer_frequency = static_cast<unsigned int>(delta * APIC_DIVISOR / LAPIC_CAL_LOOPS);

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_frequency);
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n", (deltatsc / LAPIC_CAL_LOOPS) / 4000,
			    (deltatsc / LAPIC_CAL_LOOPS) % 4000);
	}
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_frequency / 4000,
		    lapic_timer_frequency % 4000);

	if (lapic_timer_frequency < 4000) {
		local_irq_enable();
		printk(KERN_WARNING "APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CLOCK_EVT_CAP_DUMMY;

	if (!pm_referenced) {
		// Without a PM timer, check the APIC timer against jiffies: run
		// it periodically for 25 of its own ticks.
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		*levt = lapic_clockevent;
		levt->features &= ~CLOCK_EVT_CAP_DUMMY;
		levt->event_handler = lapic_cal_handler;
		lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, levt);
		lapic_cal_loops = -1;
		wait_cal_loops();
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, levt);
		levt->event_handler = nullptr;

		unsigned long jif_delta = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", jif_delta);
		if (apic_timer_math::jiffies_delta_ok(jif_delta))
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= CLOCK_EVT_CAP_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CLOCK_EVT_CAP_DUMMY) {
		printk(KERN_WARNING "APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

} // namespace

// Registers this processor's copy of the template.
static void setup_APIC_timer()
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CLOCK_EVT_CAP_C3STOP;
		lapic_clockevent.rating = 150;
	}
	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of(smp_processor_id());

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->features &= ~(CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, (tsc_khz / TSC_DIVISOR) * 1000, 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

extern "C" void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		printk(KERN_INFO "Disabling APIC timer\n");
		// Processors may still need the placeholder to get broadcasts.
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	int calibration_failed;
	{
		BootWait wait;
		calibration_failed = calibrate_APIC_clock();
	}
	if (calibration_failed) {
		// The template still carries the placeholder feature.
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~CLOCK_EVT_CAP_DUMMY;
	setup_APIC_timer();
}

extern "C" void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
}

static void local_apic_timer_interrupt()
{
	int cpu = smp_processor_id();
	struct clock_event_device *evt = &per_cpu(lapic_events, cpu);
	if (!evt->event_handler) {
		printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt);
		return;
	}
	inc_irq_stat(apic_timer_irqs);
	evt->event_handler(evt);
}

// The timer vector's handler: acknowledge first, then run the tick. The
// tracing form (on the trace table's gate) emits the entry and exit
// events inside the interrupt context.
template <bool Traced>
static void apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	apic_eoi();
	irq_enter();
	exit_idle();
	if constexpr (Traced)
		trace_local_timer_entry(LOCAL_TIMER_VECTOR);
	local_apic_timer_interrupt();
	if constexpr (Traced)
		trace_local_timer_exit(LOCAL_TIMER_VECTOR);
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" __irq_entry void smp_apic_timer_interrupt(struct pt_regs *regs)
{
	apic_timer_interrupt<false>(regs);
}

extern "C" __irq_entry void smp_trace_apic_timer_interrupt(struct pt_regs *regs)
{
	apic_timer_interrupt<true>(regs);
}

early_boot_flag("noapictimer", disable_apic_timer, 1);

early_boot_flag("nolapic_timer", disable_apic_timer, 1);

early_boot_flag("lapic_timer_c2_ok", local_apic_timer_c2_ok, 1);

// Time is kept without the TSC, as with "notsc".
static int __init parse_apicpmtimer(char *)
{
	return notsc_setup(nullptr);
}
__setup("apicpmtimer", parse_apicpmtimer);
