// The delay-loop calibration: how many delay-loop iterations pass in one
// tick, from the cheapest reliable source, printed as BogoMIPS.
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>

#include "calibrate_rules.h"

extern "C" {
unsigned long loops_per_jiffy = 1 << 12;
EXPORT_SYMBOL(loops_per_jiffy);
// Set by "lpj=", or by a hypervisor that knows the TSC frequency.
unsigned long preset_lpj;
}

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

namespace {

// The result has been printed once; later processors calibrate silently.
bool printed;

constexpr unsigned long LPS_PREC = 8;
constexpr unsigned long DELAY_CALIBRATION_TICKS = (HZ < 100) ? 1 : (HZ / 100);

void wait_for_jiffy_edge()
{
	unsigned long ticks = jiffies;
	while (ticks == jiffies)
		cpu_relax();
}

// Times the TSC over a few ticks directly; 0 when no estimate was good.
unsigned long calibrate_delay_direct()
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long measured_times[calibrate_rules::direct_trials];

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (unsigned long &measured : measured_times) {
		pre_start = 0;
		read_current_timer(&start);
		unsigned long ticks = jiffies;
		while (ticks == jiffies) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		ticks = jiffies + DELAY_CALIBRATION_TICKS;
		while (time_before(jiffies, ticks)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		const unsigned long timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		const unsigned long timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (start >= post_end)
			printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
			       start, post_end);
		measured = calibrate_rules::trial_is_good(start, post_end, pre_start, pre_end, timer_rate_max,
							  timer_rate_min)
				   ? timer_rate_max
				   : 0;
	}

	const unsigned long estimate =
		calibrate_rules::direct_estimate(measured_times, [](bool largest, int index, unsigned long value) {
			if (largest)
				printk(KERN_NOTICE "calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
				       index, value);
			else
				printk(KERN_NOTICE "calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
				       index, value);
		});
	if (estimate)
		return estimate;

	printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\nProbably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// Grows the loop count until a tick passes, then refines it bit by bit.
unsigned long calibrate_delay_converge()
{
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	lpj = (1 << 12);

	// Wait for the start of a tick, then count how many runs fit in it.
	wait_for_jiffy_edge();
	ticks = jiffies;
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * static_cast<unsigned long>(band));
		trials += band;
	} while (ticks == jiffies);

	// The last run overshot: back it off.
	trials -= band;
	loopadd_base = lpj * static_cast<unsigned long>(band);
	lpj_base = lpj * static_cast<unsigned long>(trials);

	// Refine bit by bit down to 8 bits of precision. When every step was
	// kept the first estimate was far too low: start again from the result
	// with four times the step.
	for (;;) {
		lpj = lpj_base;
		loopadd = loopadd_base;
		chop_limit = lpj >> LPS_PREC;
		while (loopadd > chop_limit) {
			lpj += loopadd;
			wait_for_jiffy_edge();
			ticks = jiffies;
			__delay(lpj);
			if (jiffies != ticks)
				lpj -= loopadd;
			loopadd >>= 1;
		}
		if (lpj + loopadd * 2 != lpj_base + loopadd_base * 2)
			break;
		lpj_base = lpj;
		loopadd_base <<= 2;
	}
	return lpj;
}

} // namespace

extern "C" void calibrate_delay(void)
{
	int this_cpu = smp_processor_id();
	unsigned long lpj;

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (lpj_fine) {
		// The delay loop counts time-stamp-counter cycles, whose rate
		// was measured once for every processor. Later processors take
		// it too rather than timing the loop against the tick: on a
		// loaded host a secondary's measurement came out a thousand
		// times short, and every wait it bounded by delays (its bring-up
		// of another processor among them) gave up at once.
		lpj = lpj_fine;
		if (!printed)
			pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	cpu_data(this_cpu).loops_per_jiffy = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);

	loops_per_jiffy = lpj;
	printed = true;
}

static int __init lpj_setup(char *str)
{
	// A value that is not a number is ignored: the delay loop is measured.
	if (str && kstrtoul(str, 0, &preset_lpj))
		preset_lpj = 0;
	return 1;
}
__setup("lpj=", lpj_setup);
