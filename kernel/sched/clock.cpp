// The scheduler clock as the rest of the system reads it.
//
// When the platform declares its raw clock (sched_clock) stable, it is used
// directly. Otherwise each processor keeps a filtered clock that follows
// the raw one but stays inside a window anchored at the global time of its
// last tick: never backwards, never behind that time, never more than one
// tick ahead of it. Reading another processor's clock couples the two so
// neither goes backwards.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/jump_label.h>
#include <varno/nmi.h>
#include <varno/percpu.h>
#include <varno/sched/clock.h>
#include <varno/sched/clock_rules.h>
#include <varno/smp.h>
#include <varno/timekeeping.h>
#include <varno/time.h>
#include <varno/workqueue.h>

#include "clock_local.h"

DEFINE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);

int sched_clock_running;
constinit struct static_key __sched_clock_stable = STATIC_KEY_INIT_FALSE;

namespace {

// The stability asked for, applied when the clock starts if asked before.
int __sched_clock_stable_early;

// A clear asked in atomic context (the time-stamp counter found unstable
// from a timer) is applied from the system work queue. Changing the key
// may sleep.
void __clear_sched_clock_stable(struct work_struct *)
{
	if (static_key_enabled(&__sched_clock_stable))
		static_key_slow_dec(&__sched_clock_stable);
}
constinit DECLARE_WORK(sched_clock_work, __clear_sched_clock_stable);

struct sched_clock_data *this_scd() { return this_cpu_ptr(&sched_clock_data); }
struct sched_clock_data *cpu_sdc(int cpu) { return &per_cpu(sched_clock_data, cpu); }

} // namespace

// Out of line: the local read, which every run-queue clock update makes,
// then needs no frame for this one.
noinline u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	sched_clock_local(my_scd);
	for (;;) {
		u64 this_clock = load_clock(my_scd);
		u64 remote_clock = load_clock(scd);
		// Both end at the later value: move the one that is behind.
		if (static_cast<s64>(remote_clock - this_clock) < 0) {
			if (swap_clock(scd, remote_clock, this_clock))
				return this_clock;
		} else {
			if (swap_clock(my_scd, this_clock, remote_clock))
				return remote_clock;
		}
	}
}

extern "C" int sched_clock_stable(void)
{
	return static_key_false(&__sched_clock_stable);
}

extern "C" void set_sched_clock_stable(void)
{
	__sched_clock_stable_early = 1;
	// Pairs with sched_clock_init: one side or both apply the request.
	smp_mb();
	if (sched_clock_running && !static_key_enabled(&__sched_clock_stable))
		static_key_slow_inc(&__sched_clock_stable);
}

extern "C" void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	smp_mb();
	// Queued whenever the clock runs: a set still switching the key on
	// reads disabled here, and the work, run after it, is what turns it
	// off again. The work tests the key itself. A clear asked before the
	// work queues exist has no queue to go on.
	if (sched_clock_running && system_wq)
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &sched_clock_work);
}

extern "C" void sched_clock_init(void)
{
	u64 ktime_now = static_cast<u64>(ktime_get());
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = cpu_sdc(cpu);
		scd->tick_raw = 0;
		scd->tick_gtod = ktime_now;
		scd->clock = ktime_now;
	}
	sched_clock_running = 1;
	smp_mb();
	// Apply what was asked before the clock ran.
	if (__sched_clock_stable_early) {
		if (!static_key_enabled(&__sched_clock_stable))
			static_key_slow_inc(&__sched_clock_stable);
	} else if (static_key_enabled(&__sched_clock_stable)) {
		static_key_slow_dec(&__sched_clock_stable);
	}
}

// The reads of sched_clock_cpu for a caller that already runs with
// interrupts off (a run-queue lock holder), without saving and restoring
// the interrupt flag around them.
extern "C" u64 sched_clock_cpu_irqs_off(int cpu)
{
	return sched_clock_cpu_irqs_off_inline(cpu);
}

extern "C" u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock();
	IrqSaveGuard irqs_off;
	return sched_clock_cpu_irqs_off(cpu);
}
EXPORT_SYMBOL_GPL(sched_clock_cpu);

extern "C" void sched_clock_tick(void)
{
	if (sched_clock_stable() || !sched_clock_running)
		return;
	WARN_ON_ONCE(!irqs_disabled());

	struct sched_clock_data *scd = this_scd();
	u64 now_gtod = static_cast<u64>(ktime_get());
	u64 now = sched_clock();
	scd->tick_raw = now;
	scd->tick_gtod = now_gtod;
	sched_clock_local(scd);
}

extern "C" void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu(smp_processor_id());
}
EXPORT_SYMBOL_GPL(sched_clock_idle_sleep_event);

extern "C" void sched_clock_idle_wakeup_event(u64)
{
	if (timekeeping_suspended)
		return;
	sched_clock_tick();
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL_GPL(sched_clock_idle_wakeup_event);

extern "C" u64 cpu_clock(int cpu)
{
	if (sched_clock_stable())
		return sched_clock();
	return sched_clock_cpu(cpu);
}
EXPORT_SYMBOL_GPL(cpu_clock);

extern "C" u64 local_clock(void)
{
	if (sched_clock_stable())
		return sched_clock();
	return sched_clock_cpu(smp_processor_id());
}
EXPORT_SYMBOL_GPL(local_clock);
