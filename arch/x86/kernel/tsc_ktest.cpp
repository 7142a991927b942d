// The TSC against the machine's other clocks: its calibrated rate agrees
// with the HPET and the PM timer over a second, the clock sources are
// registered with their ratings, and delays and the scheduler clock
// measure real time.
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <varno/acpi_pmtmr.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched/clock.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/preempt.h>


namespace {

constexpr u64 PMTMR_HZ = 3579545;

// A reading of a reference counter with the TSC at the moment it was taken:
// the TSC is read just before and just after the reference, and the pair
// is tight only when those two lie within 100 us of each other. A host that
// stops the emulated processor between the reference and a lone TSC read
// would otherwise add the stall to one counter and not the other.
struct Paired {
	u64 ref;
	u64 tsc;
};

template <typename Read>
bool paired_read(Read read, Paired &out)
{
	u64 before = native_read_tsc();
	out.ref = read();
	u64 after = native_read_tsc();
	out.tsc = before + (after - before) / 2;
	return after - before <= static_cast<u64>(tsc_khz) / 10;
}

template <typename Read>
Paired tight_read(Read read)
{
	Paired p;
	while (!paired_read(read, p))
		cpu_relax();
	return p;
}

// TSC cycles per reference second, measured over about `ms` milliseconds of
// the reference; each counter is sampled often enough to unfold its wraps,
// and both ends are tight pairs.
template <typename Read>
u64 tsc_hz_against(Read read, u64 ref_mask, u64 ref_hz, unsigned int ms)
{
	u64 target = ref_hz * ms / 1000;
	u64 elapsed = 0;
	Paired first = tight_read(read), now = first;
	u64 last = first.ref;
	for (;;) {
		bool tight = paired_read(read, now);
		elapsed += (now.ref - last) & ref_mask;
		last = now.ref;
		if (tight && elapsed >= target)
			break;
		cpu_relax();
	}
	return (now.tsc - first.tsc) * ref_hz / elapsed;
}

// Within `pct` percent.
bool close_to(u64 measured, u64 expected, u64 pct)
{
	u64 diff = measured > expected ? measured - expected : expected - measured;
	return diff * 100 <= expected * pct;
}

} // namespace

KTEST(tsc, calibrated_rate_matches_the_pm_timer)
{
	KT_ASSERT(tsc_khz != 0);
	if (!pmtmr_ioport)
		KT_SKIP("no PM timer");
	// The processors' counters may differ (an emulator starts each one's
	// at its own moment): a measurement that moved between them would add
	// that difference.
	KtestStayOnProcessor here(0);
	KT_ASSERT(here.pinned());
	u64 hz = tsc_hz_against([] { return static_cast<u64>(acpi_pm_read_verified()); }, 0xffffff,
				PMTMR_HZ, 1000);
	if (!close_to(hz / 1000, tsc_khz, 5))
		KT_EXPECT_EQ(hz / 1000, static_cast<u64>(tsc_khz));
}

KTEST(tsc, calibrated_rate_matches_the_hpet)
{
	KT_ASSERT(tsc_khz != 0);
	if (!is_hpet_enabled())
		KT_SKIP("no HPET");
	// The processors' counters may differ (an emulator starts each one's
	// at its own moment): a measurement that moved between them would add
	// that difference.
	KtestStayOnProcessor here(0);
	KT_ASSERT(here.pinned());
	u64 hpet_hz = 1000000000000000ULL / hpet_readl(HPET_PERIOD);
	u64 hz = tsc_hz_against([] { return static_cast<u64>(hpet_readl(HPET_COUNTER)); }, 0xffffffff,
				hpet_hz, 1000);
	if (!close_to(hz / 1000, tsc_khz, 5))
		KT_EXPECT_EQ(hz / 1000, static_cast<u64>(tsc_khz));
}

// One second of PIT time against the TSC: channel 2 runs as a rate
// generator from 65535 and its count, latched and sampled often, is
// unfolded across the reloads, each step beside the TSC's step over the
// same samples, each sample a tight pair. A host that stops the emulated processor between two
// samples shows as a long step of both counters (of the PIT's, modulo
// its 55 ms period): such steps are left out of both sums, so that only
// time both counters were seen to share is compared, however often the
// host stalls.
KTEST(tsc, calibrated_rate_matches_the_pit)
{
	KT_ASSERT(tsc_khz != 0);
	constexpr u32 reload = 0xffff;
	auto read_count = [] {
		outb(PIT_CH2_LATCH, PIT_MODE);
		u32 lo = inb(PIT_CH2);
		u32 hi = inb(PIT_CH2);
		return static_cast<u64>((hi << 8) | lo);
	};
	outb(pit_port_b_gate2_quiet(inb(PIT_PORT_B)), PIT_PORT_B);
	outb(PIT_CH2_MODE2_LOHI, PIT_MODE);
	outb(reload & 0xff, PIT_CH2);
	outb(reload >> 8, PIT_CH2);

	// A sample takes microseconds; a step of 5 ms on either side is a stall.
	constexpr u32 longest_pit_step = PIT_TICK_RATE / 200;
	const u64 longest_tsc_step = static_cast<u64>(tsc_khz) * 5;
	u64 pit_total = 0, tsc_total = 0;
	unsigned long stalls = 0;
	Paired last = tight_read(read_count);
	while (pit_total < PIT_TICK_RATE) {
		Paired now;
		if (!paired_read(read_count, now)) {
			// The latch's moment is not known closely enough: start
			// again from the next tight sample.
			KT_ASSERT(++stalls < 100000);
			last = tight_read(read_count);
			continue;
		}
		u32 was = static_cast<u32>(last.ref), is = static_cast<u32>(now.ref);
		u32 step = is <= was ? was - is : was + (reload - is);
		u64 tsc_step = now.tsc - last.tsc;
		if (step <= longest_pit_step && tsc_step <= longest_tsc_step) {
			pit_total += step;
			tsc_total += tsc_step;
		} else {
			// A calibration far off makes every step look long.
			KT_ASSERT(++stalls < 100000);
		}
		last = now;
	}
	u64 khz = tsc_total * PIT_TICK_RATE / pit_total / 1000;
	if (!close_to(khz, tsc_khz, 5))
		KT_EXPECT_EQ(khz, static_cast<u64>(tsc_khz));
}

// Ticks advanced while two seconds of PM-timer time passed.
unsigned long ticks_in_two_reference_seconds()
{
	unsigned long start = jiffies;
	tsc_hz_against([] { return static_cast<u64>(acpi_pm_read_verified()); }, 0xffffff, PMTMR_HZ, 2000);
	return jiffies - start;
}

// Ticks follow the reference clock: 500 in two seconds. On a loaded host
// the emulator drops periodic interrupts (over nine in ten have been seen
// with every core busy) and later delivers the ones it held back in a
// burst (622 in two seconds has been seen), so this bound only catches a
// tick that stalls or runs at twice its rate; the exact count is checked
// in virtual time, where none are dropped or held back
// (tick.rate_is_exact_in_virtual_time).
KTEST(tsc, tick_rate_follows_the_reference_clock)
{
	if (!pmtmr_ioport)
		KT_SKIP("no PM timer");
	unsigned long ticks = ticks_in_two_reference_seconds();
	if (ticks == 0 || ticks >= 2 * 2 * HZ)
		KT_EXPECT_EQ(ticks, static_cast<unsigned long>(2 * HZ));
}

KTEST(clocksource, registered_by_rating_and_tsc_chosen)
{
	char buf[256];
	// Without an invariant counter, processors started apart are taken to
	// count apart: the TSC is then marked unstable at its registration,
	// rated 0 and never chosen, and the HPET leads.
	const bool tsc_stable = !check_tsc_unstable();
	const char *const chosen = tsc_stable ? "tsc\n" : "hpet\n";
	// The TSC registers once its refinement, a second after the boot
	// calibration, has run from the system work queue.
	unsigned long deadline = jiffies + 10 * HZ;
	do {
		sysfs_show_current_clocksources(buf, sizeof(buf));
		if (strcmp(buf, chosen) == 0)
			break;
		msleep(10);
	} while (time_before(jiffies, deadline));
	sysfs_show_available_clocksources(buf, sizeof(buf));
	// QEMU's PC has all four counters; the TSC (300) leads, then the HPET
	// (250), the PM timer (200) and the two tick sources, which are not
	// offered once the tick runs one-shot (they cannot count time while
	// it is stopped), nor is an unstable TSC.
	if (tick_oneshot_mode_active())
		KT_EXPECT_STREQ(buf, tsc_stable ? "tsc hpet acpi_pm \n" : "hpet acpi_pm \n");
	else if (tsc_stable)
		KT_EXPECT_STREQ(buf, "tsc hpet acpi_pm refined-jiffies jiffies \n");
	else
		KT_EXPECT_STREQ(buf, "hpet acpi_pm refined-jiffies jiffies tsc \n");
	sysfs_show_current_clocksources(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, chosen);
}

KTEST(delay, udelay_waits_at_least_as_long_as_asked)
{
	KT_ASSERT(tsc_khz != 0);
	// Every processor's delay count is the one the TSC's rate gives, not
	// a measurement against the tick, which a loaded host can make far
	// too short.
	int cpu;
	for_each_online_cpu(cpu)
		KT_EXPECT_EQ(per_cpu(cpu_loops_per_jiffy, cpu), lpj_fine);
	// Both readings are taken on one processor, since the processors'
	// counters may differ.
	KtestStayOnProcessor stay(0);
	KT_ASSERT(stay.pinned());
	struct Case {
		unsigned long usecs;
	};
	const Case cases[] = {{1}, {100}, {1000}, {20000}};
	for (const auto &c : cases) {
		u64 start = native_read_tsc();
		udelay(c.usecs);
		u64 cycles = native_read_tsc() - start;
		// At least the time asked for, less 1% for the rate's error.
		KT_EXPECT(cycles * 1000 * 100 >= static_cast<u64>(tsc_khz) * c.usecs * 99);
	}
	// The last processor calibrated sets the global value.
	KT_EXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 0), lpj_fine);
}

KTEST(delay, uncalibrated_udelay_counts_down_on_the_pit_at_least_as_long_as_asked)
{
	KT_ASSERT(tsc_khz != 0);
	struct Case {
		unsigned long usecs;
	};
	// One PIT tick, a few, a millisecond, and a wait longer than one
	// countdown of the PIT's 16-bit counter.
	const Case cases[] = {{1}, {100}, {1000}, {60000}};
	for (const auto &c : cases) {
		u64 cycles;
		{
			// This processor's delay count stays as it was for everyone
			// else: it is 0 only while this task holds the processor.
			PreemptDisableGuard no_preempt;
			const unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
			this_cpu_write(cpu_loops_per_jiffy, 0UL);
			u64 start = native_read_tsc();
			udelay(c.usecs);
			cycles = native_read_tsc() - start;
			this_cpu_write(cpu_loops_per_jiffy, lpj);
		}
		// At least the time asked for, less 1% for the TSC rate's error.
		KT_EXPECT(cycles * 1000 * 100 >= static_cast<u64>(tsc_khz) * c.usecs * 99);
	}
}

KTEST(sched_clock, advances_with_the_tsc_and_never_goes_back)
{
	// The processors' clocks and counters may differ: every reading is
	// taken on one processor.
	PreemptDisableGuard stay_here;
	u64 prev = local_clock();
	// Each clock reading is bracketed by two TSC readings, so a pause of
	// the emulated processor between them cannot pass for an error.
	u64 t0a = native_read_tsc();
	u64 start_ns = sched_clock();
	u64 t0b = native_read_tsc();
	for (int i = 0; i < 100000; i++) {
		u64 now = local_clock();
		KT_ASSERT(now >= prev);
		prev = now;
	}
	mdelay(10);
	u64 t1a = native_read_tsc();
	u64 ns = sched_clock() - start_ns;
	u64 t1b = native_read_tsc();
	u64 min_ns = (t1a - t0b) * 1000000 / tsc_khz;
	u64 max_ns = (t1b - t0a) * 1000000 / tsc_khz;
	// 1% for the difference between the boot and the refined rate.
	KT_EXPECT(ns * 100 >= min_ns * 99);
	KT_EXPECT(ns * 100 <= max_ns * 101);
}
