// Tick devices: each processor's choice of clock event device, the
// periodic tick, and the processor that advances jiffies (the do_timer
// duty).
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/profile.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

#include "tick-internal.h"

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

extern "C" {
// Written by the do_timer processor under jiffies_lock.
ktime_t tick_next_period;
ktime_t tick_period;
// -2 until the first tick device; -1 while nobody holds the duty.
int tick_do_timer_cpu = -2;
}

static constexpr ktime_t TICK_PERIOD_NS = NSEC_PER_SEC / HZ;
static_assert(TICK_PERIOD_NS == 4000000);

extern "C" struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

extern "C" int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_CAP_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

// One tick's work: jiffies and wall time on the do_timer processor, the
// process times everywhere.
static void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		write_seqlock(&jiffies_lock);
		tick_next_period = ktime_add(tick_next_period, tick_period);
		tick_sched_periodic_advanced_locked();
		do_timer(1);
		write_sequnlock(&jiffies_lock);
		update_wall_time();
	}
	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(CPU_PROFILING);
}

extern "C" void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);

	if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
		return;
	// Emulated periodic ticks: program the next one; when it has passed
	// already, run the missed ticks only if the clock source can tell that
	// time went on (without one, running them would move time forward by
	// itself and could loop forever).
	for (;;) {
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, false))
			return;
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

extern "C" void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;

	if (dev->features & CLOCK_EVT_CAP_DUMMY)
		return;
	if ((dev->features & CLOCK_EVT_CAP_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
		return;
	}
	ktime_t next;
	unsigned seq;
	do {
		seq = read_seqbegin(&jiffies_lock);
		next = tick_next_period;
	} while (read_seqretry(&jiffies_lock, seq));

	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next = ktime_add(next, tick_period);
	}
}

extern "C" void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
				  const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first tick device in the system takes the do_timer duty.
		if (tick_do_timer_cpu == -2) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = TICK_PERIOD_NS;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		__irq_set_affinity(static_cast<unsigned int>(newdev->irq), cpumask, false);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

// May newdev serve this processor in place of curdev as far as locality
// goes? A local device always may; a non-local one needs a movable
// interrupt and must not push out a local device.
static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
		return true;
	if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned int>(newdev->irq)))
		return false;
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
		return false;
	return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_CAP_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_CAP_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

extern "C" bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

extern "C" void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, newdev->cpumask)) {
		struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
		struct clock_event_device *curdev = td->evtdev;

		if (tick_check_percpu(curdev, newdev, cpu) && tick_check_preferred(curdev, newdev)) {
			if (!try_module_get(newdev->owner))
				return;
			// The broadcast device stays the broadcast device: shut it
			// down here and keep it.
			if (tick_is_broadcast_device(curdev)) {
				clockevents_shutdown(curdev);
				curdev = nullptr;
			}
			clockevents_exchange_device(curdev, newdev);
			tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
			if (newdev->features & CLOCK_EVT_CAP_ONESHOT)
				tick_oneshot_notify();
			return;
		}
	}
	tick_install_broadcast_device(newdev);
}

extern "C" void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = smp_processor_id();
	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CLOCK_EVT_CAP_ONESHOT)
		tick_oneshot_notify();
}

extern "C" void tick_handover_do_timer(int *cpup)
{
	if (*cpup != tick_do_timer_cpu)
		return;
	unsigned int cpu = cpumask_first(cpu_online_mask);
	tick_do_timer_cpu = cpu < static_cast<unsigned int>(nr_cpu_ids) ? static_cast<int>(cpu) : -1;
}

extern "C" void tick_shutdown(unsigned int *cpup)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, *cpup);
	struct clock_event_device *dev = td->evtdev;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// The processor is gone: no driver call, just the bookkeeping.
		dev->mode = CLOCK_EVT_MODE_UNUSED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

extern "C" void tick_suspend(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

extern "C" void tick_resume(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int broadcast = tick_resume_broadcast();
	if (!td->evtdev)
		return;
	clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

extern "C" void __init tick_init(void)
{
	tick_broadcast_init();
}
