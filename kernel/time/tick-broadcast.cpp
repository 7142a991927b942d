// The broadcast device: one global clock event device that keeps running
// where the per-processor ones stop in deep idle states (or where a
// processor has only a placeholder). It fires at the earliest event of the
// processors it serves, runs the handler of its own processor and sends
// the others a timer interrupt through their tick device's broadcast
// operation.
//
// Periodic broadcast serves the processors of tick_broadcast_mask on every
// tick. Once the first processor switches to one-shot mode, broadcast is
// one-shot for good: a processor about to enter a deep idle state hands
// its next event to the broadcast device (enter) and takes it back when it
// wakes (exit).
//
// Lock order: clockevents_lock, then tick_broadcast_lock. The masks are
// changed with atomic bit operations: tick_check_broadcast_expired and
// tick_check_oneshot_broadcast_this_cpu read them without the lock.
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>

#include "tick-internal.h"

// Guards the device, its mode, every mask below and tick_broadcast_force;
// taken with interrupts off, after clockevents_lock where both are held.
static DEFINE_RAW_SPINLOCK(tick_broadcast_lock);
static struct tick_device tick_broadcast_device;
// Processors served periodically: their device is a placeholder, or
// stops and broadcast was switched on for them.
static cpumask_t tick_broadcast_mask;
// Processors for which the idle driver switched broadcast on.
static cpumask_t tick_broadcast_on;
// Processors in deep idle whose next event the broadcast device delivers.
static cpumask_t tick_broadcast_oneshot_mask;
// Processors whose expired event the one-shot handler is delivering now.
static cpumask_t tick_broadcast_pending_mask;
// Processors that left idle after their event time: the handler still
// wakes them, instead of each reprogramming its own expired event.
static cpumask_t tick_broadcast_force_mask;
// Scratch mask of the handlers.
static cpumask_t tmpmask;
// Set by a force notification; "off" is ignored from then on.
static int tick_broadcast_force;

// Devices that may never serve every processor: placeholders, per-processor
// ones, and those that stop in deep idle themselves.
static constexpr unsigned int BROADCAST_REFUSED_CAPS = CLOCK_EVT_CAP_DUMMY | CLOCK_EVT_CAP_PERCPU | CLOCK_EVT_CAP_C3STOP;
static_assert(BROADCAST_REFUSED_CAPS == 0x58);

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev);
static void tick_broadcast_setup_oneshot_locked(struct clock_event_device *bc);

extern "C" struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
extern "C" struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
extern "C" struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

static bool tick_device_is_functional(const struct clock_event_device *dev)
{
	return !(dev->features & CLOCK_EVT_CAP_DUMMY);
}

static bool tick_broadcast_periodic_mode_locked()
{
	lockdep_assert_held(&tick_broadcast_lock);
	return tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC;
}

extern "C" void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

static bool tick_check_broadcast_device(const struct clock_event_device *curdev,
					const struct clock_event_device *newdev)
{
	if (newdev->features & BROADCAST_REFUSED_CAPS)
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CLOCK_EVT_CAP_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

// A device that no processor took as its tick device becomes the
// broadcast device when it can serve all and rates higher than the one
// there.
extern "C" void tick_install_broadcast_device(struct clock_event_device *dev)
{
	{
		RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
		struct clock_event_device *cur = tick_broadcast_device.evtdev;
		if (!tick_check_broadcast_device(cur, dev))
			return;
		if (!try_module_get(dev->owner))
			return;
		clockevents_exchange_device(cur, dev);
		if (cur)
			cur->event_handler = clockevents_handle_noop;
		tick_broadcast_device.evtdev = dev;
		// Once broadcast is one-shot, no processor switches it again:
		// a device that comes later is set up for it here, or it would
		// fire into no handler.
		if (!tick_broadcast_periodic_mode_locked())
			tick_broadcast_setup_oneshot_locked(dev);
		else if (!cpumask_empty(&tick_broadcast_mask))
			tick_broadcast_start_periodic(dev);
		if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
			return;
	}
	// A processor whose device stops may have been held periodic for
	// want of a one-shot broadcast device: let each check again.
	tick_clock_notify();
}

extern "C" int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

extern "C" int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	if (!tick_is_broadcast_device(dev))
		return -ENODEV;
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	return __clockevents_update_freq(dev, freq);
}

static void err_broadcast(const struct cpumask *)
{
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
	}
}

// A device that depends on broadcast must be able to receive it.
static void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	static bool warned;
	if (dev->broadcast)
		return;
	dev->broadcast = err_broadcast;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "%s depends on broadcast, but no broadcast function available\n", dev->name);
	}
}

extern "C" int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	if (!tick_device_is_functional(dev)) {
		// A placeholder: the broadcast device ticks for it.
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu(cpu, &tick_broadcast_mask);
		if (tick_broadcast_periodic_mode_locked())
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot_locked(bc);
		return 1;
	}

	if (!(dev->features & CLOCK_EVT_CAP_C3STOP))
		cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	else
		tick_device_setup_broadcast_func(dev);
	if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
		cpumask_clear_cpu(cpu, &tick_broadcast_mask);

	if (!tick_broadcast_periodic_mode_locked()) {
		cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
		return 0;
	}
	if (cpumask_empty(&tick_broadcast_mask) && bc)
		clockevents_shutdown(bc);
	// Still served by broadcast: the caller leaves its device shut down.
	return cpumask_test_cpu(cpu, &tick_broadcast_mask);
}

extern "C" int tick_receive_broadcast(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

// Delivers to the processors of `mask` (which it consumes): this one by its
// own handler, the others through the broadcast operation of the first
// one's device.
static void tick_do_broadcast_locked(struct cpumask *mask)
{
	lockdep_assert_held(&tick_broadcast_lock);
	int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, mask)) {
		cpumask_clear_cpu(cpu, mask);
		struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;
		evt->event_handler(evt);
	}
	if (!cpumask_empty(mask)) {
		struct tick_device *td = &per_cpu(tick_cpu_device, cpumask_first(mask));
		td->evtdev->broadcast(mask);
	}
}

static void tick_do_periodic_broadcast_locked()
{
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	tick_do_broadcast_locked(&tmpmask);
}

extern "C" void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	RawSpinLockGuard guard(tick_broadcast_lock);
	tick_do_periodic_broadcast_locked();
	if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
		return;
	// Periods emulated in one-shot mode: deliver once more for each one
	// already past.
	for (ktime_t next = dev->next_event;;) {
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, false))
			return;
		tick_do_periodic_broadcast_locked();
	}
}

extern "C" void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
	if (!cpumask_test_cpu(*oncpu, cpu_online_mask)) {
		printk(KERN_ERR "tick-broadcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
		return;
	}
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	int cpu = smp_processor_id();
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_C3STOP) || !tick_device_is_functional(dev))
		return;
	const bool bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (reason) {
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask) && tick_broadcast_periodic_mode_locked())
			clockevents_shutdown(dev);
		if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
			tick_broadcast_force = 1;
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
		if (tick_broadcast_force)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask) && tick_broadcast_periodic_mode_locked())
			tick_setup_periodic(dev, 0);
		break;
	}

	if (cpumask_empty(&tick_broadcast_mask)) {
		if (!bc_stopped && bc)
			clockevents_shutdown(bc);
	} else if (bc_stopped) {
		if (tick_broadcast_periodic_mode_locked())
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot_locked(bc);
	}
}

// ---------------------------------------------------------------- one-shot

// Programs the broadcast device for `cpu`'s event; 0 or the programming
// error. A device whose interrupt can follow the processor it serves is
// moved there.
static int tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires, bool force)
{
	if (bc->mode != CLOCK_EVT_MODE_ONESHOT)
		clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
	int ret = clockevents_program_event(bc, expires, force);
	if (ret)
		return ret;
	if ((bc->features & CLOCK_EVT_CAP_DYNIRQ) && !cpumask_equal(bc->cpumask, cpumask_of(cpu))) {
		bc->cpumask = cpumask_of(cpu);
		__irq_set_affinity(static_cast<unsigned int>(bc->irq), bc->cpumask, false);
	}
	return 0;
}

extern "C" void tick_resume_broadcast_oneshot(struct clock_event_device *bc)
{
	clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
}

extern "C" void tick_check_oneshot_broadcast_this_cpu(void)
{
	if (!cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask))
		return;
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	// The interrupt that woke this processor may need its own device
	// before the exit notification restores it.
	if (td->mode == TICKDEV_MODE_ONESHOT)
		clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_ONESHOT);
}

extern "C" int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

// One pass of the one-shot handler: delivers every expired event and
// answers the earliest pending one (KTIME_MAX for none) and its processor.
static ktime_t tick_oneshot_broadcast_pass_locked(struct clock_event_device *dev, int *next_cpu)
{
	lockdep_assert_held(&tick_broadcast_lock);
	dev->next_event = KTIME_MAX;
	ktime_t next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	const ktime_t now = ktime_get();
	unsigned int cpu;
	for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
		ktime_t event = per_cpu(tick_cpu_device, cpu).evtdev->next_event;
		if (event <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (event < next_event) {
			next_event = event;
			*next_cpu = static_cast<int>(cpu);
		}
	}
	// This processor is served directly, before the handler returns.
	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
	tick_do_broadcast_locked(&tmpmask);
	return next_event;
}

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	RawSpinLockGuard guard(tick_broadcast_lock);
	for (;;) {
		int next_cpu = 0;
		ktime_t next_event = tick_oneshot_broadcast_pass_locked(dev, &next_cpu);
		if (next_event == KTIME_MAX)
			return;
		// A time that passed while the handler ran: go round again. Any
		// other refusal would come back the same on every round, with
		// interrupts off and the lock held; the device keeps next_event.
		if (tick_broadcast_set_event(dev, next_cpu, next_event, false) != -ETIME)
			return;
	}
}

// Whether this processor's own device is shut down on entering deep idle.
// With the emulated broadcast device it is not when this processor carries
// the emulation's timer, or when its own event comes first.
static bool broadcast_needs_cpu_shutdown(const struct clock_event_device *bc, const struct clock_event_device *dev,
					 int cpu)
{
	if (!(bc->features & CLOCK_EVT_CAP_HRTIMER))
		return true;
	return bc->bound_on != cpu && dev->next_event >= bc->next_event;
}

extern "C" int tick_broadcast_oneshot_control(unsigned long reason)
{
	int cpu = smp_processor_id();
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	if (tick_broadcast_periodic_mode_locked() || !(dev->features & CLOCK_EVT_CAP_C3STOP))
		return 0;
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
		// Nobody would wake a processor whose own device stopped.
		if (!bc)
			return -EBUSY;
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
			if (broadcast_needs_cpu_shutdown(bc, dev, cpu))
				clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
			if (!cpumask_test_cpu(cpu, &tick_broadcast_force_mask) && dev->next_event < bc->next_event)
				tick_broadcast_set_event(bc, cpu, dev->next_event, true);
		}
		// The processor that carries the emulated broadcast must stay
		// awake for it.
		if ((bc->features & CLOCK_EVT_CAP_HRTIMER) && bc->next_event != KTIME_MAX && bc->bound_on == cpu) {
			cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
			return -EBUSY;
		}
		return 0;
	}

	if (!cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask))
		return 0;
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	// The broadcast interrupt is delivering this event already.
	if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
		return 0;
	if (dev->next_event == KTIME_MAX)
		return 0;
	// Expired while idle and the broadcast handler has not run yet: it
	// will call this processor's handler. Reprogramming an expired event
	// would ping-pong with the minimum delta instead.
	if (dev->next_event <= ktime_get()) {
		cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
		// Only the handler clears the force mask, and until it does the
		// idle loop polls and entry leaves the broadcast device alone:
		// the device must fire no later than this event. It may wait
		// for a later one when another interrupt woke this processor,
		// whose own device then took an earlier event while still in
		// the one-shot mask.
		if (bc && dev->next_event < bc->next_event)
			tick_broadcast_set_event(bc, cpu, dev->next_event, true);
		return 0;
	}
	clockevents_program_event(dev, dev->next_event, true);
	return 0;
}

static void tick_broadcast_init_next_event(const struct cpumask *mask, ktime_t expires)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
		if (td->evtdev)
			td->evtdev->next_event = expires;
	}
}

static void tick_broadcast_setup_oneshot_locked(struct clock_event_device *bc)
{
	lockdep_assert_held(&tick_broadcast_lock);
	if (!bc)
		return;
	int cpu = smp_processor_id();
	if (bc->event_handler == tick_handle_oneshot_broadcast) {
		cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
		return;
	}
	const bool was_periodic = bc->mode == CLOCK_EVT_MODE_PERIODIC;
	bc->event_handler = tick_handle_oneshot_broadcast;
	// Processors waiting for periodic broadcast keep being served.
	cpumask_copy(&tmpmask, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tmpmask);
	cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
	if (was_periodic && !cpumask_empty(&tmpmask)) {
		clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
		tick_broadcast_init_next_event(&tmpmask, tick_next_period);
		tick_broadcast_set_event(bc, cpu, tick_next_period, true);
	} else {
		bc->next_event = KTIME_MAX;
	}
}

extern "C" void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	tick_broadcast_setup_oneshot_locked(bc);
}

extern "C" void tick_broadcast_switch_to_oneshot(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	tick_broadcast_setup_oneshot_locked(tick_broadcast_device.evtdev);
}

extern "C" int tick_broadcast_oneshot_active(void)
{
	return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

extern "C" int tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	return bc && (bc->features & CLOCK_EVT_CAP_ONESHOT);
}

// ---------------------------------------------------------------- suspend, resume, removal

extern "C" void tick_shutdown_broadcast_oneshot(unsigned int *cpup)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	int cpu = static_cast<int>(*cpup);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	// The emulated broadcast's timer died with its processor: restart it
	// here.
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (bc && (bc->features & CLOCK_EVT_CAP_HRTIMER) && bc->next_event != KTIME_MAX && bc->bound_on == cpu)
		clockevents_program_event(bc, bc->next_event, true);
}

extern "C" void tick_shutdown_broadcast(unsigned int *cpup)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	int cpu = static_cast<int>(*cpup);
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (tick_broadcast_periodic_mode_locked() && bc && cpumask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
}

extern "C" void tick_suspend_broadcast(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	if (struct clock_event_device *bc = tick_broadcast_device.evtdev)
		clockevents_shutdown(bc);
}

extern "C" int tick_resume_broadcast(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return 0;
	clockevents_set_mode(bc, CLOCK_EVT_MODE_RESUME);
	if (tick_broadcast_periodic_mode_locked()) {
		if (cpumask_empty(&tick_broadcast_mask))
			return 0;
		tick_broadcast_start_periodic(bc);
		return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
	}
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_resume_broadcast_oneshot(bc);
	return 0;
}

extern "C" void __init tick_broadcast_init(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	cpumask_t *const masks[] = {&tick_broadcast_mask, &tick_broadcast_on, &tick_broadcast_oneshot_mask,
				    &tick_broadcast_pending_mask, &tick_broadcast_force_mask, &tmpmask};
	for (cpumask_t *mask : masks)
		cpumask_clear(mask);
}
