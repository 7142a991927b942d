// The trace clocks that are not tied to the processor: the scheduler's
// clock read three ways, a global counter and the tick count.
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/time.h>
#include <varno/trace_clock.h>
#include <asm/spinlock.h>

extern "C" u64 trace_clock_local(void)
{
	PreemptDisableGuard no_preempt;
	return sched_clock();
}
EXPORT_SYMBOL_GPL(trace_clock_local);

extern "C" u64 trace_clock(void) { return local_clock(); }
EXPORT_SYMBOL_GPL(trace_clock);

// Ticks since boot, not the raw counter.
extern "C" u64 trace_clock_jiffies(void) { return jiffies_64_to_clock_t(jiffies - INITIAL_JIFFIES); }

namespace {

// The last value the global clock handed out; the arch-level lock is taken
// with interrupts off, and never in NMI context.
struct alignas(64) trace_clock_struct {
	u64 prev_time;
	arch_spinlock_t lock;
};

constinit struct trace_clock_struct trace_clock_struct = {0, __ARCH_SPIN_LOCK_UNLOCKED};

constinit atomic64_t trace_counter = ATOMIC64_INIT(0);

} // namespace

extern "C" u64 trace_clock_global(void)
{
	IrqSaveGuard irqs;
	u64 now = sched_clock_cpu(raw_smp_processor_id());
	if (unlikely(in_nmi()))
		return now;
	arch_spin_lock(&trace_clock_struct.lock);
	// Never hand out less than before, on any processor.
	if (static_cast<s64>(now - trace_clock_struct.prev_time) < 0)
		now = trace_clock_struct.prev_time + 1;
	trace_clock_struct.prev_time = now;
	arch_spin_unlock(&trace_clock_struct.lock);
	return now;
}
EXPORT_SYMBOL_GPL(trace_clock_global);

extern "C" u64 trace_clock_counter(void) { return atomic64_add_return(1, &trace_counter); }
