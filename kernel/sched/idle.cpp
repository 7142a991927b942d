// The idle loop each processor runs when no task is runnable. It is left
// only through schedule().
#include <asm/processor.h>
#include <asm/stackprotector.h>
#include <trace/events/power.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/tick.h>

#include "sched.h"

// While greater than 0, every processor polls instead of halting. Changed
// only by cpu_idle_poll_ctrl.
static int cpu_idle_force_poll;

extern "C" void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}


static inline void current_set_polling()
{
	set_ti_thread_flag(current_thread_info(), TIF_POLLING);
}

static inline void current_clr_polling()
{
	clear_ti_thread_flag(current_thread_info(), TIF_POLLING);
	// The clear must be seen before need_resched is read again.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Polls with interrupts on; a waker sets TIF_NEED_RESCHED without an
// interrupt while TIF_POLLING is set.
static void cpu_idle_poll()
{
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	trace_cpu_idle(0, cpu);
	rcu_idle_enter();
	local_irq_enable();
	while (!need_resched())
		cpu_relax();
	rcu_idle_exit();
	trace_cpu_idle(PWR_EVENT_EXIT, cpu);
}

// The architecture's default idle, unless work arrived while the polling
// flag was being cleared. Entered with interrupts off and the flag
// cleared; returns with them on.
static void default_idle_call()
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// Grace periods do not wait for this processor while it halts; an
	// interrupt makes RCU watch it for its duration. The idle-state
	// events are reported outside the stretch in which RCU ignores this
	// processor.
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	trace_cpu_idle(1, cpu);
	rcu_idle_enter();
	arch_cpu_idle();
	rcu_idle_exit();
	trace_cpu_idle(PWR_EVENT_EXIT, cpu);
}

// One pass through the idle-state framework: its governor picks a state,
// its driver enters it, the governor hears what happened. Entered with
// interrupts off; returns with them on.
static void cpuidle_state_call(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
	const int next_state = cpuidle_select(drv, dev);
	current_clr_polling();
	if (next_state < 0) {
		default_idle_call();
		return;
	}
	if (need_resched()) {
		dev->last_residency = 0;
		local_irq_enable();
		return;
	}
	int cpu = smp_processor_id();
	// In a state that stops the local timer the broadcast device keeps
	// this processor's next event; without one the state is not safe.
	const bool broadcast = drv->states[next_state].flags & STATE_TIMER_STOP;
	if (broadcast && clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu)) {
		default_idle_call();
		return;
	}
	trace_cpu_idle(static_cast<unsigned int>(next_state), static_cast<unsigned int>(cpu));
	rcu_idle_enter();
	const int entered = cpuidle_enter(drv, dev, next_state);
	rcu_idle_exit();
	trace_cpu_idle(PWR_EVENT_EXIT, static_cast<unsigned int>(cpu));
	if (broadcast)
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
	cpuidle_reflect(dev, entered);
}

// Entered with interrupts off; returns with them on.
static void cpuidle_idle_call()
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// Without a registered idle device (no driver) the one check below
	// is all this path costs.
	if (struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices)) {
		cpuidle_state_call(dev);
	} else {
		current_clr_polling();
		default_idle_call();
	}
	current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

extern "C" [[noreturn]] void cpu_startup_entry(int)
{
	// Safe here: this function never returns.
	boot_init_stack_canary();
	arch_cpu_idle_prepare();
	for (;;) {
		current_set_polling();
		// The tick may stop from here until idle ends.
		tick_nohz_idle_enter();
		while (!need_resched()) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			local_irq_disable();
			// Taken down: the stopper parked, nothing is queued here.
			if (!cpu_online(smp_processor_id()))
				arch_cpu_idle_dead();
			arch_cpu_idle_enter();
			// An event that expired while this processor slept is
			// about to be delivered by the broadcast device.
			if (cpu_idle_force_poll || tick_check_broadcast_expired())
				cpu_idle_poll();
			else
				cpuidle_idle_call();
			arch_cpu_idle_exit();
		}
		// A polling processor got no interrupt that would have folded
		// the request into the count.
		set_preempt_need_resched();
		tick_nohz_idle_exit();
		current_clr_polling();
		// A waker that found this processor polling sent no interrupt.
		sched_ttwu_pending();
		schedule_preempt_disabled();
	}
}
