// Softirqs, bottom halves, and the bookkeeping of entering and leaving
// hard-interrupt context.
//
// Ten fixed per-CPU actions run, lowest number first, at interrupt exit or
// when bottom halves are re-enabled; one call runs at most 10 passes or for
// about 2 ms before the rest is handed to this CPU's ksoftirqd.
#include <trace/events/irq.h>
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel_stat.h>
#include <varno/lockdep.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/tick.h>

// No nesting and no reschedule due (the top bit is its inverse).
DEFINE_PER_CPU(int, __preempt_count) = PREEMPT_ENABLED;
// Modules' preemption guards change it through %gs.
EXPORT_SYMBOL(__preempt_count);
DEFINE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(struct kernel_stat, kstat);
// This processor's softirq thread; null until it exists.
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

namespace {

// Filled at boot by open_softirq, never changed afterwards.
constinit struct softirq_action softirq_vec[NR_SOFTIRQS];

constexpr unsigned int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned int MAX_SOFTIRQ_TIME_MS = 2;

bool resched_needed()
{
#ifdef VARNO_HOST_TEST
	return false;
#else
	return test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
#endif
}

bool current_is_idle()
{
#ifdef VARNO_HOST_TEST
	return false;
#else
	return is_idle_task(current);
#endif
}

// Clears the running task's memory-reserve flag for the softirqs and
// returns its entry value.
unsigned int take_memalloc()
{
#ifdef VARNO_HOST_TEST
	return 0;
#else
	unsigned int entry = current->flags & PF_MEMALLOC;
	current->flags &= ~PF_MEMALLOC;
	return entry;
#endif
}

// Puts back only the memory-reserve flag, as it was on entry.
void restore_memalloc([[maybe_unused]] unsigned int entry)
{
#ifndef VARNO_HOST_TEST
	current->flags = (current->flags & ~PF_MEMALLOC) | entry;
#endif
}

// Marks nr pending and, outside interrupt context, wakes ksoftirqd: the
// softirq would otherwise wait for the next interrupt exit.
void raise_locked(unsigned int nr)
{
	lockdep_assert_irqs_disabled();
	__raise_softirq_irqoff(nr);
	if (!in_interrupt())
		wakeup_softirqd();
}

} // namespace

extern "C" {

bool force_irqthreads;

constinit struct tracepoint __tracepoint_softirq_entry = tracepoint_init("softirq_entry");
constinit struct tracepoint __tracepoint_softirq_exit = tracepoint_init("softirq_exit");
constinit struct tracepoint __tracepoint_softirq_raise = tracepoint_init("softirq_raise");

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

void wakeup_softirqd(void)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	trace_softirq_raise(nr);
	or_softirq_pending(1U << nr);
}

void raise_softirq_irqoff(unsigned int nr)
{
	raise_locked(nr);
}

void raise_softirq(unsigned int nr)
{
	IrqSaveGuard irqs_off;
	raise_locked(nr);
}

void __do_softirq(void)
{
	unsigned long end = jiffies + msecs_to_jiffies(MAX_SOFTIRQ_TIME_MS);
	unsigned int restart = MAX_SOFTIRQ_RESTART;
	// The interrupted task's memory-reserve flag is not the softirqs' to
	// use; a receive action may set it for itself, so only that one flag
	// goes back to its entry value at the end.
	unsigned int entry_memalloc = take_memalloc();
	unsigned int pending = local_softirq_pending();
	__preempt_count_add(SOFTIRQ_OFFSET);

	for (;;) {
		set_softirq_pending(0);
		local_irq_enable();

		struct softirq_action *h = softirq_vec;
		unsigned int mask = pending;
		while (mask) {
			unsigned int nr = static_cast<unsigned int>(__builtin_ctz(mask));
			h = &softirq_vec[nr];
			mask &= mask - 1;
			// The top bit (a reschedule due) may change under a
			// handler that wakes a task: only the nesting must match.
			int prev_count = preempt_count() & 0x7fffffff;
			kstat_incr_softirqs_this_cpu(nr);
			trace_softirq_entry(nr);
			if (h->action)
				h->action(h);
			trace_softirq_exit(nr);
			if (unlikely(prev_count != (preempt_count() & 0x7fffffff))) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], reinterpret_cast<void *>(h->action),
				       static_cast<unsigned int>(prev_count) & 0x7fffffffU,
				       static_cast<unsigned int>(preempt_count()) & 0x7fffffffU);
				__preempt_count_sub((preempt_count() & 0x7fffffff) - prev_count);
			}
		}

		rcu_bh_qs(smp_processor_id());
		local_irq_disable();

		pending = local_softirq_pending();
		if (!pending)
			break;
		if (time_before(jiffies, end) && !resched_needed() && --restart)
			continue;
		wakeup_softirqd();
		break;
	}

	restore_memalloc(entry_memalloc);
	WARN_ON_ONCE(!irqs_disabled());
	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
}

// Without a separate interrupt stack, the current one serves.
__attribute__((weak)) void do_softirq_own_stack(void)
{
	__do_softirq();
}

void do_softirq(void)
{
	if (in_interrupt())
		return;
	IrqSaveGuard irqs_off;
	if (local_softirq_pending())
		do_softirq_own_stack();
}

void irq_enter(void)
{
	// RCU watches this processor from here on, even if it was idle.
	rcu_irq_enter();
	// The idle task catches up jiffies and its idle time for a stopped
	// tick; bottom halves are kept off around it so that nothing it
	// raises wakes ksoftirqd (the softirq runs at interrupt exit anyway).
	if (current_is_idle() && !in_interrupt()) {
		local_bh_disable();
		tick_irq_enter();
		_local_bh_enable();
	}
	__irq_enter();
}

void irq_exit(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	__irq_exit();
	if (!in_interrupt() && local_softirq_pending()) {
		if (!force_irqthreads)
			__do_softirq();
		else
			wakeup_softirqd();
	}
	// Timers the interrupt armed may change how long the tick can stay
	// stopped.
	if (idle_cpu(smp_processor_id()) && !need_resched() && !in_interrupt())
		tick_nohz_irq_exit();
	// After the softirqs, which may use RCU.
	rcu_irq_exit();
}

void local_bh_disable(void)
{
	__local_bh_disable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			      SOFTIRQ_DISABLE_OFFSET);
}
EXPORT_SYMBOL(local_bh_disable);

// Leaves the disable without running what is pending.
void __local_bh_enable(unsigned int cnt)
{
	WARN_ON_ONCE(!irqs_disabled());
	__preempt_count_sub(static_cast<int>(cnt));
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}
EXPORT_SYMBOL(_local_bh_enable);

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	// Keep one unit until the pending softirqs have run, so that an
	// interrupt arriving in between does not run them too.
	__preempt_count_sub(static_cast<int>(cnt) - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	__preempt_count_sub(1);
}
EXPORT_SYMBOL(__local_bh_enable_ip);

void local_bh_enable(void)
{
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			     SOFTIRQ_DISABLE_OFFSET);
}
EXPORT_SYMBOL(local_bh_enable);

} // extern "C"

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_softirq_entry,
	&__tracepoint_softirq_exit,
	&__tracepoint_softirq_raise,
};
