#pragma once
// The filtered scheduler clock's per-processor state and its local read,
// shared between the clock itself and the run-queue clock update, which
// reads it in line at every enqueue, dequeue and switch.

#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/sched/clock.h>
#include <varno/sched/clock_rules.h>
#include <varno/smp.h>
#include <varno/time.h>

struct sched_clock_data {
	u64 tick_raw;  // sched_clock at the last tick
	u64 tick_gtod; // ktime_get at the last tick
	u64 clock;     // last value returned; only moves forward
};

DECLARE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);

// 0 until sched_clock_init; every read returns 0 before.
extern int sched_clock_running;
// The stability in force: a patched branch, so that the reads of a stable
// clock pay no test.
extern struct static_key __sched_clock_stable;

// The clock's value and its one-step move, for the local and remote reads.
__always_inline u64 load_clock(const struct sched_clock_data *scd)
{
	return __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);
}

__always_inline bool swap_clock(struct sched_clock_data *scd, u64 old, u64 val)
{
	return __atomic_compare_exchange_n(&scd->clock, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// Another processor's clock read from this one: both end at the later of
// the two values.
u64 sched_clock_remote(struct sched_clock_data *scd);

// One filtered read of scd's clock: it follows sched_clock within the
// window of its last tick and only moves forward.
__always_inline u64 sched_clock_local(struct sched_clock_data *scd)
{
	for (;;) {
		const u64 now = sched_clock();
		const u64 old_clock = load_clock(scd);
		const u64 clock = sched_clock_rules::filter(now, scd->tick_raw, scd->tick_gtod, old_clock,
							    static_cast<u64>(TICK_NSEC));
		if (swap_clock(scd, old_clock, clock))
			return clock;
	}
}

// sched_clock_cpu for a caller that already runs with interrupts off, in
// line: the stable clock, 0 before the clock runs, the local filtered read
// or the remote one.
__always_inline u64 sched_clock_cpu_irqs_off_inline(int cpu)
{
	if (static_key_false(&__sched_clock_stable))
		return sched_clock();
	if (!__atomic_load_n(&sched_clock_running, __ATOMIC_ACQUIRE))
		return 0;
	if (likely(cpu == smp_processor_id()))
		return sched_clock_local(this_cpu_ptr(&sched_clock_data));
	return sched_clock_remote(&per_cpu(sched_clock_data, cpu));
}
