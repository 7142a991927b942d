// The time-stamp counter: its rate measured at boot against the PIT and
// the HPET or ACPI PM timer, its conversion to nanoseconds for the
// scheduler clock, its clock source, and the verdict whether it can be
// trusted.
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/acpi_pmtmr.h>
#include <varno/atomic.h>
#include <varno/boot_phases.h>
#include <varno/clocksource.h>
#include <varno/cpufreq.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "tsc: " fmt

extern "C" {
unsigned int cpu_khz;
EXPORT_SYMBOL(cpu_khz);
unsigned int tsc_khz;
EXPORT_SYMBOL(tsc_khz);
int tsc_clocksource_reliable;
unsigned long lpj_fine;
}

namespace {

// -1 undecided, 0 in use by the scheduler clock, 1 disabled by "notsc".
int tsc_disabled = -1;
// Set once; never cleared.
int tsc_unstable;
// The scheduler clock reads the TSC once it is calibrated.
bool use_tsc;

constexpr u64 ALL_ONES = ~0ULL;

constexpr u32 MSR_FSB_FREQ = 0xcd;
constexpr u32 MSR_PLATFORM_INFO = 0xce;
constexpr u32 MSR_IA32_PERF_STATUS = 0x198;

} // namespace

// Each processor's TSC-to-nanosecond scale.
static DEFINE_PER_CPU_ALIGNED(struct cyc2ns, cyc2ns);

// ---- Scheduler clock ------------------------------------------------------
//
// Readers stay on their processor for the whole read: kernel code is not
// preempted here.

extern "C" struct cyc2ns_data *cyc2ns_read_begin(void)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	struct cyc2ns_data *head = c->head;
	head->__count++;
	barrier();
	return head;
}

extern "C" void cyc2ns_read_end(struct cyc2ns_data *head)
{
	barrier();
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	// The last reader out lets a writer reuse the other entry.
	if (!--head->__count)
		c->tail = head;
}

// Inline: every scheduler clock read comes through here.
static __always_inline u64 cycles_2_ns(u64 cycles)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	struct cyc2ns_data *head = c->head;
	u64 ns;
	if (likely(head == c->tail)) {
		ns = tsc_calc::cycles_to_ns(cycles, head->cyc2ns_mul, head->cyc2ns_offset);
	} else {
		head->__count++;
		barrier();
		ns = tsc_calc::cycles_to_ns(cycles, head->cyc2ns_mul, head->cyc2ns_offset);
		barrier();
		if (!--head->__count)
			c->tail = head;
	}
	return ns;
}

static void cyc2ns_init(int cpu)
{
	struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
	memset(c, 0, sizeof(*c));
	for (auto &d : c->data)
		d.cyc2ns_shift = CYC2NS_SCALE_FACTOR;
	c->head = c->tail = &c->data[0];
}

static void set_cyc2ns_scale(unsigned long khz, int cpu)
{
	IrqSaveGuard irqs_off;
	sched_clock_idle_sleep_event();

	if (khz) {
		struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
		struct cyc2ns_data *data = c->head == &c->data[0] ? &c->data[1] : &c->data[0];
		// A reader may still be inside the entry we want.
		while (data == __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE))
			cpu_relax();

		u64 tsc_now = native_read_tsc();
		u64 ns_now = cycles_2_ns(tsc_now);
		data->cyc2ns_mul = tsc_calc::cyc2ns_mul(khz);
		data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
		// The new scale continues where the old one stands.
		data->cyc2ns_offset = ns_now - tsc_calc::cycles_to_ns(tsc_now, data->cyc2ns_mul, 0);
		smp_wmb();
		c->head = data;
	}

	sched_clock_idle_wakeup_event(0);
}

static __always_inline unsigned long long read_native_sched_clock()
{
	if (!__atomic_load_n(&use_tsc, __ATOMIC_RELAXED)) {
		// Before calibration the tick counter is the only clock; it reads 0
		// at boot.
		return static_cast<unsigned long long>(jiffies - INITIAL_JIFFIES) * (1000000000ULL / HZ);
	}
	return cycles_2_ns(native_read_tsc());
}

extern "C" unsigned long long native_sched_clock(void)
{
	return read_native_sched_clock();
}

// The native clock, which the hook names unless a hypervisor clock took
// its place, is read here without the call through the hook.
extern "C" unsigned long long sched_clock(void)
{
	unsigned long long (*hook)(void) = pv_time_ops.sched_clock;
	if (likely(!hook || hook == native_sched_clock))
		return read_native_sched_clock();
	return hook();
}

extern "C" int check_tsc_unstable(void) { return tsc_unstable; }
EXPORT_SYMBOL_GPL(check_tsc_unstable);
extern "C" int check_tsc_disabled(void) { return tsc_disabled; }
EXPORT_SYMBOL_GPL(check_tsc_disabled);

extern "C" int recalibrate_cpu_khz(void) { return -19; }

// Also the local APIC timer's "apicpmtimer", which implies it.
extern "C" int __init notsc_setup(char *)
{
	pr_warn("Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely\n");
	tsc_disabled = 1;
	return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_setup(char *str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	// "noirqtime" would switch off IRQ-time accounting, which this system
	// does not do.
	return 1;
}
__setup("tsc=", tsc_setup);

// ---- Calibration -----------------------------------------------------------

extern "C" unsigned long try_msr_calibrate_tsc(void)
{
	const tsc_calc::freq_desc *desc = tsc_calc::find_freq_desc(boot_cpu_data.x86, boot_cpu_data.x86_model);
	if (!desc)
		return 0;

	u64 platform_info = 0, perf_status = 0;
	if (desc->msr_plat)
		rdmsrl(MSR_PLATFORM_INFO, platform_info);
	else
		rdmsrl(MSR_IA32_PERF_STATUS, perf_status);
	u32 ratio = tsc_calc::msr_ratio(*desc, platform_info, perf_status);
	printk(KERN_INFO "Maximum core-clock to bus-clock ratio: 0x%x\n", ratio);
	if (ratio) {
		u64 v;
		rdmsrl(MSR_FSB_FREQ, v);
		u32 id = v & 0x7;
		u32 freq = desc->freqs[id];
		printk(KERN_INFO "Resolved frequency ID: %u, frequency: %u KHz\n", id, freq);
		if (freq) {
			unsigned long res = static_cast<unsigned long>(ratio) * freq;
			printk(KERN_INFO "TSC runs at %lu KHz\n", res);
			// The APIC timer runs from the same bus clock, so it needs
			// no calibration of its own.
			lapic_timer_frequency = tsc_calc::lapic_timer_frequency_from_bus(freq);
			printk(KERN_INFO "lapic_timer_frequency = %d\n", lapic_timer_frequency);
			return res;
		}
	}
	printk(KERN_WARNING "Fast TSC calibration using MSR failed\n");
	return 0;
}

// Reads the TSC around a reference reading; all ones when something (an
// interrupt, the emulator) stretched the window past 50,000 cycles.
static u64 tsc_read_refs(u64 *p, bool hpet)
{
	constexpr u64 SMI_TRESHOLD = 50000;
	for (int i = 0; i < 5; i++) {
		u64 t1 = native_read_tsc();
		if (hpet)
			*p = hpet_readl(HPET_COUNTER);
		else
			*p = pmtmr_ioport ? acpi_pm_read_verified() : 0;
		u64 t2 = native_read_tsc();
		if (t2 - t1 < SMI_TRESHOLD)
			return t2;
	}
	return ALL_ONES;
}

static u64 calc_ref_ns(u64 ref1, u64 ref2, bool hpet)
{
	return tsc_calc::ref_elapsed_ns(ref1, ref2, hpet, hpet ? hpet_readl(HPET_PERIOD) : 0);
}

// Counts channel 2 of the PIT down from `latch` and measures the TSC over
// it; all ones when the polling was too rare or too uneven to trust.
//
// The first TSC reading is taken before the count starts: a processor
// stopped by its host between the start and that reading would otherwise
// miss part of the count and measure too low a rate, which the caller's
// minimum over several runs would then keep. Taken first, a stall there
// can only make the rate too high, and the minimum discards it.
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	outb(pit_port_b_gate2_quiet(inb(PIT_PORT_B)), PIT_PORT_B);
	outb(PIT_CH2_MODE0_LOHI, PIT_MODE);
	u64 tsc = native_read_tsc(), t1 = tsc, t2 = tsc;
	outb(latch & 0xff, PIT_CH2);
	outb(latch >> 8, PIT_CH2);

	u64 tscmin = ~0ULL, tscmax = 0;
	unsigned long pitcnt = 0;
	while ((inb(PIT_PORT_B) & PIT_PORT_B_OUT2) == 0) {
		t2 = native_read_tsc();
		u64 delta = static_cast<u32>(t2 - tsc);
		tsc = t2;
		if (delta < tscmin)
			tscmin = delta;
		if (delta > tscmax)
			tscmax = delta;
		pitcnt++;
	}

	if (pitcnt < static_cast<unsigned long>(loopmin) || tscmax > 10 * tscmin)
		return ~0UL;
	return (t2 - t1) / ms;
}

static bool pit_verify_msb(u8 val)
{
	inb(PIT_CH2);
	return inb(PIT_CH2) == val;
}

static bool pit_expect_msb(u8 val, u64 *tscp, unsigned long *deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;
	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = native_read_tsc();
	}
	*deltap = native_read_tsc() - prev_tsc;
	*tscp = tsc;
	// Enough matching reads that the edge was seen, not guessed.
	return count > 5;
}

// The fast method: follow the PIT's most significant byte counting down
// from 0xff until the TSC error bound falls under 500 ppm.
static unsigned long quick_pit_calibrate(void)
{
	constexpr unsigned int MAX_QUICK_PIT_ITERATIONS = 233;

	outb(pit_port_b_gate2_quiet(inb(PIT_PORT_B)), PIT_PORT_B);
	outb(PIT_CH2_MODE0_LOHI, PIT_MODE);
	outb(0xff, PIT_CH2);
	outb(0xff, PIT_CH2);
	pit_verify_msb(0);

	u64 tsc, delta = 0;
	unsigned long d1, d2;
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (unsigned int i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(static_cast<u8>(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			if (d1 + d2 >= delta >> 11)
				continue;
			// The next byte must not have come yet, or the read of the
			// current one was late.
			if (!pit_verify_msb(static_cast<u8>(0xfe - i)))
				break;
			pr_info("Fast TSC calibration using PIT\n");
			return static_cast<unsigned long>(tsc_calc::quick_pit_khz(delta, i));
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

extern "C" unsigned long native_calibrate_tsc(void)
{
	BootWait wait;
	bool hpet = is_hpet_enabled();

	{
		unsigned long fast;
		{
			IrqSaveGuard irqs_off;
			fast = try_msr_calibrate_tsc();
		}
		if (fast)
			return fast;
		{
			IrqSaveGuard irqs_off;
			fast = quick_pit_calibrate();
		}
		if (fast)
			return fast;
	}

	u32 latch = 11931;
	unsigned long ms = 10;
	int loopmin = 1000;
	u64 tsc_pit_min = ~0ULL, tsc_ref_min = ~0ULL;
	u64 ref1 = 0, ref2 = 0;

	// One PIT window cut short by a host stall keeps the minimum low for
	// all three loops, so the PIT seems to disagree with the reference.
	// When both were measured and they disagree, measure again, a few
	// times: a broken reference disagrees every time, a stall does not.
	for (int attempt = 0; attempt < 3; attempt++) {
		if (attempt) {
			latch = 11931;
			ms = 10;
			loopmin = 1000;
			tsc_pit_min = ~0ULL;
			tsc_ref_min = ~0ULL;
		}
		for (int i = 0; i < 3; i++) {
			u64 tsc1, tsc2;
			unsigned long tsc_pit_khz;
			{
				IrqSaveGuard irqs_off;
				tsc1 = tsc_read_refs(&ref1, hpet);
				tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
				tsc2 = tsc_read_refs(&ref2, hpet);
			}
			if (tsc_pit_khz < tsc_pit_min)
				tsc_pit_min = tsc_pit_khz;

			if (ref1 == ref2)
				continue;
			if (tsc1 == ALL_ONES || tsc2 == ALL_ONES)
				continue;

			u64 ns = calc_ref_ns(ref1, ref2, hpet);
			u64 khz = ns == ALL_ONES ? ALL_ONES : tsc_calc::khz_from(tsc2 - tsc1, ns);
			if (khz < tsc_ref_min)
				tsc_ref_min = khz;

			if (tsc_ref_min && tsc_ref_min != ALL_ONES) {
				u64 delta = tsc_pit_min * 100 / tsc_ref_min;
				if (delta >= 90 && delta <= 110) {
					pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
					return static_cast<unsigned long>(tsc_ref_min);
				}
			}

			// Under heavy interference the short window fails: widen it.
			if (i == 1 && tsc_pit_min == ALL_ONES) {
				latch = 59659;
				ms = 50;
				loopmin = 5000;
			}
		}

		if (tsc_pit_min == ALL_ONES || tsc_ref_min == ALL_ONES || !tsc_ref_min)
			break;
	}

	if (tsc_pit_min == ALL_ONES) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ALL_ONES) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return static_cast<unsigned long>(tsc_ref_min);
	}

	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return static_cast<unsigned long>(tsc_pit_min);
	}
	if (tsc_ref_min == ALL_ONES) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return static_cast<unsigned long>(tsc_pit_min);
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER",
		static_cast<unsigned long>(tsc_pit_min), static_cast<unsigned long>(tsc_ref_min));
	pr_info("Using PIT calibration value\n");
	return static_cast<unsigned long>(tsc_pit_min);
}

// ---- Clock source -----------------------------------------------------------

namespace {

cycle_t read_tsc(struct clocksource *cs);
void resume_tsc(struct clocksource *cs);

struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = {VCLOCK_TSC},
	.name = "tsc",
	.rating = 300,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
	.resume = resume_tsc,
};

// Never below what timekeeping already accumulated: processors' counters
// may differ slightly.
cycle_t read_tsc(struct clocksource *cs)
{
	cycle_t ret = native_read_tsc();
	return ret >= cs->cycle_last ? ret : cs->cycle_last;
}

void resume_tsc(struct clocksource *cs)
{
	if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		cs->cycle_last = 0;
}

} // namespace

extern "C" void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	if (clocksource_tsc.mult) {
		clocksource_mark_unstable(&clocksource_tsc);
	} else {
		clocksource_tsc.flags |= CLOCK_SOURCE_UNSTABLE;
		clocksource_tsc.rating = 0;
	}
}
EXPORT_SYMBOL_GPL(mark_tsc_unstable);

extern "C" int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	// Processors in different chassis count from different clocks.
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	// Other vendors' counters are not kept in step across sockets.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1)
		return 1;
	return 0;
}

// The refinement: one second after the boot calibration, measure again
// against the HPET or PM timer over that second and keep the result when
// it lies within 1% of the first; then register the clock source. A
// delayed work item runs twice, a second apart, so that the boot does
// not wait for it.
static void tsc_refine_calibration_work(struct work_struct *work);
static struct delayed_work tsc_irqwork;

// The second run's measurement: the rate over the second since the first
// run, kept when it lies within 1% of the boot calibration.
static void tsc_refine_khz(u64 tsc_start, u64 ref_start, bool hpet)
{
	u64 ref_stop;
	u64 tsc_stop = tsc_read_refs(&ref_stop, hpet);
	if (ref_start == ref_stop || tsc_start == ALL_ONES || tsc_stop == ALL_ONES)
		return;
	u64 ns = calc_ref_ns(ref_start, ref_stop, hpet);
	if (ns == ALL_ONES)
		return;
	u64 freq = tsc_calc::khz_from(tsc_stop - tsc_start, ns);
	u64 delta = freq > tsc_khz ? freq - tsc_khz : tsc_khz - freq;
	if (delta > tsc_khz / 100)
		return;

	tsc_khz = static_cast<unsigned int>(freq);
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", static_cast<unsigned long>(freq / 1000),
		static_cast<unsigned long>(freq % 1000));
}

static void tsc_refine_calibration_work(struct work_struct *)
{
	static u64 tsc_start = ALL_ONES;
	static u64 ref_start;
	static bool hpet;

	if (!check_tsc_unstable()) {
		if (tsc_start == ALL_ONES) {
			// The first run: the reference is chosen once, here.
			hpet = is_hpet_enabled();
			schedule_delayed_work(&tsc_irqwork, HZ);
			tsc_start = tsc_read_refs(&ref_start, hpet);
			return;
		}
		tsc_refine_khz(tsc_start, ref_start, hpet);
	}
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
}

static int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_disabled > 0 || !tsc_khz)
		return 0;

	if (tsc_clocksource_reliable)
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	if (check_tsc_unstable()) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;

	// A counter the processor vouches for needs no refinement.
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE)) {
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		return 0;
	}
	INIT_DELAYED_WORK(&tsc_irqwork, tsc_refine_calibration_work);
	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

extern "C" void __init tsc_init(void)
{
	x86_init.timers.tsc_pre_init();

	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	tsc_khz = static_cast<unsigned int>(x86_platform.calibrate_tsc());
	cpu_khz = tsc_khz;
	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	pr_info("Detected %lu.%03lu MHz processor\n", static_cast<unsigned long>(cpu_khz / 1000),
		static_cast<unsigned long>(cpu_khz % 1000));

	int cpu;
	for_each_possible_cpu(cpu) {
		cyc2ns_init(cpu);
		set_cyc2ns_scale(cpu_khz, cpu);
	}

	if (tsc_disabled > 0)
		return;

	tsc_disabled = 0;
	__atomic_store_n(&use_tsc, true, __ATOMIC_RELEASE);
	lpj_fine = static_cast<unsigned long>(tsc_khz) * 1000 / HZ;
	use_tsc_delay();

	if (unsynchronized_tsc())
		mark_tsc_unstable("TSCs unsynchronized");
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
}

extern "C" unsigned long calibrate_delay_is_known(void)
{
	int cpu = smp_processor_id();
	if (!tsc_disabled && !cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	int i;
	for_each_online_cpu(i) {
		if (i != cpu && cpu_data(i).phys_proc_id == cpu_data(cpu).phys_proc_id)
			return cpu_data(i).loops_per_jiffy;
	}
	return 0;
}

// ---- Frequency changes ----------------------------------------------------------

namespace {

// The first transition seen fixes the reference the scaled values are
// worked out from. Transitions of one policy are serialised by the
// frequency core; different processors' listeners share these, as they
// share tsc_khz.
constinit unsigned int ref_freq = 0;
constinit unsigned long loops_per_jiffy_ref = 0;
constinit unsigned int tsc_khz_ref = 0;

// A processor whose TSC follows its clock frequency: the delay loops and
// the TSC rate follow each transition.
int time_cpufreq_notifier(struct notifier_block *, unsigned long val, void *data)
{
	auto *freq = static_cast<struct cpufreq_freqs *>(data);
	if (cpu_has(&cpu_data(freq->cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	// With constant delay loops only the boot processor's count is kept.
	unsigned long *lpj = (freq->flags & DRV_CONST_LOOPS) ? &boot_cpu_data.loops_per_jiffy
							     : &cpu_data(freq->cpu).loops_per_jiffy;
	if (!ref_freq) {
		ref_freq = freq->old;
		loops_per_jiffy_ref = *lpj;
		tsc_khz_ref = tsc_khz;
	}
	// No reference yet (the first transition started from an unknown
	// frequency): nothing can be scaled.
	if (!ref_freq)
		return 0;
	if (tsc_calc::cpufreq_event_rescales(val, freq->old, freq->new_)) {
		*lpj = static_cast<unsigned long>(tsc_calc::cpufreq_scale(loops_per_jiffy_ref, ref_freq, freq->new_));
		tsc_khz = static_cast<unsigned int>(tsc_calc::cpufreq_scale(tsc_khz_ref, ref_freq, freq->new_));
		if (!(freq->flags & DRV_CONST_LOOPS))
			mark_tsc_unstable("cpufreq changes");
		set_cyc2ns_scale(tsc_khz, static_cast<int>(freq->cpu));
	}
	return 0;
}

constinit struct notifier_block time_cpufreq_notifier_block = {
	.notifier_call = time_cpufreq_notifier,
	.next = nullptr,
	.priority = 0,
};

} // namespace

static int __init cpufreq_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return 0;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	cpufreq_register_notifier(&time_cpufreq_notifier_block, NOTIFY_LIST_TRANSITION);
	return 0;
}
core_initcall(cpufreq_tsc);

// ---- Suspend ------------------------------------------------------------------

namespace {
u64 cyc2ns_suspend;
}

extern "C" void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

extern "C" void tsc_restore_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;

	IrqSaveGuard irqs_off;
	// Measure the clock with no offset, then make it continue from where
	// it stood at suspend.
	struct cyc2ns *mine = this_cpu_ptr(&cyc2ns);
	mine->data[0].cyc2ns_offset = 0;
	mine->data[1].cyc2ns_offset = 0;
	u64 offset = cyc2ns_suspend - sched_clock();
	int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
		per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
	}
}
