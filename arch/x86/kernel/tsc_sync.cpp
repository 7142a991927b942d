// The check, at processor bring-up, that the TSCs of the starting
// processor (the source) and the new one (the target) agree: both read
// the counter alternately under one lock for a while, and any reading
// below the previous one, whichever processor made it, is a warp that
// makes the TSC untrustworthy as a clock.
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/spinlock.h>
#include <asm/tsc.h>
#include <varno/atomic.h>
#include <varno/cpu_rmap.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/smp.h>

namespace {

// Rendezvous of the two processors at the start and at the end.
atomic_t start_count;
atomic_t stop_count;

// The source's decision whether to measure, which the target follows: if
// each decided for itself, a TSC declared unstable (by the clock-source
// watchdog on a third processor, say) between the two decisions would
// leave one of them waiting for the other for ever. Written by the source,
// taken back to UNDECIDED by the target; bring-ups are one at a time. A
// verdict names the processor it is for: a target that called in only
// after its bring-up had given up on it must not take the verdict meant
// for the next one.
enum class Verdict : int { UNDECIDED, MEASURE, SKIP };
int verdict; // (cpu << 2) | Verdict, read and written atomically

constexpr int verdict_word(int cpu, Verdict v)
{
	return cpu << 2 | static_cast<int>(v);
}
static_assert(verdict_word(0, Verdict::UNDECIDED) == 0);

void set_verdict(int cpu, Verdict v)
{
	__atomic_store_n(&verdict, verdict_word(cpu, v), __ATOMIC_RELEASE);
}

// Waits for the verdict for this processor and takes it back.
Verdict take_verdict(int cpu)
{
	for (;;) {
		const int w = __atomic_load_n(&verdict, __ATOMIC_ACQUIRE);
		if ((w & 3) != static_cast<int>(Verdict::UNDECIDED) && (w >> 2) == cpu) {
			__atomic_store_n(&verdict, 0, __ATOMIC_RELAXED);
			return static_cast<Verdict>(w & 3);
		}
		cpu_relax();
	}
}

// A raw lock: no debugging, no tracking, nothing between the two reads.
arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
// Guarded by sync_lock.
u64 last_tsc;
u64 max_warp;
int nr_warps;

// A TSC read that earlier loads cannot pass and later ones cannot precede.
u64 ordered_read_tsc()
{
	rdtsc_ordering_fence();
	u64 t = native_read_tsc();
	rdtsc_ordering_fence();
	return t;
}

void check_tsc_warp(unsigned int timeout_ms)
{
	u64 start = ordered_read_tsc();
	u64 end = start + static_cast<u64>(tsc_khz) * timeout_ms;
	u64 now = start;

	for (u64 i = 0;; i++) {
		arch_spin_lock(&sync_lock);
		u64 prev = last_tsc;
		now = ordered_read_tsc();
		last_tsc = now;
		arch_spin_unlock(&sync_lock);

		if (i % 8 == 0) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
			touch_nmi_watchdog();
		}
		if (unlikely(prev > now)) {
			arch_spin_lock(&sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			nr_warps++;
			arch_spin_unlock(&sync_lock);
		}
	}
	WARN(now == start, "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0LL,
	     static_cast<long long>(end - start));
}

// The first processor of a package is measured longer than later threads.
unsigned int loop_timeout(int cpu)
{
	if (topology_core_cpumask && cpumask_weight(topology_core_cpumask(cpu)) > 1)
		return 2;
	return 20;
}

void spin_until(const atomic_t *v, int value)
{
	while (atomic_read(v) != value)
		cpu_relax();
}

} // namespace

// Run by the source with interrupts off, once the target has called in.
extern "C" void check_tsc_sync_source(int cpu)
{
	if (unsynchronized_tsc())
		return set_verdict(cpu, Verdict::SKIP);
	if (tsc_clocksource_reliable) {
		if (cpu == nr_cpu_ids - 1 || system_state != SYSTEM_BOOTING)
			pr_info("Skipped synchronization checks as TSC is reliable.\n");
		return set_verdict(cpu, Verdict::SKIP);
	}

	atomic_set(&stop_count, 0);
	set_verdict(cpu, Verdict::MEASURE);
	spin_until(&start_count, 1);
	atomic_inc(&start_count);

	check_tsc_warp(loop_timeout(cpu));

	spin_until(&stop_count, 1);

	if (nr_warps) {
		pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", smp_processor_id(), cpu);
		pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
			static_cast<long long>(max_warp));
		mark_tsc_unstable("check_tsc_sync_source failed");
	} else {
		pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", smp_processor_id(), cpu);
	}

	atomic_set(&start_count, 0);
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;
	// Let the target go on.
	atomic_inc(&stop_count);
}

// Run by the target in its start-up, before it marks itself online: it
// measures when the source does.
extern "C" void check_tsc_sync_target(void)
{
	if (take_verdict(smp_processor_id()) == Verdict::SKIP)
		return;

	atomic_inc(&start_count);
	spin_until(&start_count, 2);

	check_tsc_warp(loop_timeout(smp_processor_id()));

	atomic_inc(&stop_count);
	spin_until(&stop_count, 2);
}
