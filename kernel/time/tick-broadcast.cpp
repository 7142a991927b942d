// The broadcast device: one global clock event device that keeps running
// where the per-processor ones stop in deep idle states. It is chosen and
// switched to one-shot mode with the processors' ticks, so that a
// processor whose own device may stop (the local APIC timer without
// always-running timer) can still run tickless. Present form: the idle
// loop enters no deep idle state (it halts, which keeps the local timer
// running), so no processor ever asks to be served by it and it is never
// programmed.
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/spinlock.h>

#include "tick-internal.h"

// Guards the device and the masks; taken with interrupts off, after
// clockevents_lock where both are held.
static DEFINE_RAW_SPINLOCK(tick_broadcast_lock);
static struct tick_device tick_broadcast_device;
static cpumask_t tick_broadcast_mask;
static cpumask_t tick_broadcast_oneshot_mask;

// Devices that may never serve every processor: placeholders, per-processor
// ones, and those that stop in deep idle themselves.
static constexpr unsigned int BROADCAST_REFUSED_CAPS = CLOCK_EVT_CAP_DUMMY | CLOCK_EVT_CAP_PERCPU | CLOCK_EVT_CAP_C3STOP;
static_assert(BROADCAST_REFUSED_CAPS == 0x58);

extern "C" struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
extern "C" struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
extern "C" struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

// A device that no processor took as its tick device becomes the
// broadcast device when it can serve all and rates higher than the one
// there.
extern "C" void tick_install_broadcast_device(struct clock_event_device *dev)
{
	bool oneshot;
	{
		RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
		struct clock_event_device *cur = tick_broadcast_device.evtdev;
		if (dev->features & BROADCAST_REFUSED_CAPS)
			return;
		if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(dev->features & CLOCK_EVT_CAP_ONESHOT))
			return;
		if (cur && dev->rating <= cur->rating)
			return;
		if (!try_module_get(dev->owner))
			return;
		clockevents_exchange_device(cur, dev);
		if (cur)
			cur->event_handler = clockevents_handle_noop;
		tick_broadcast_device.evtdev = dev;
		oneshot = (dev->features & CLOCK_EVT_CAP_ONESHOT) != 0;
	}
	// A processor whose device stops may have been held periodic for
	// want of this device: let each check again.
	if (oneshot)
		tick_clock_notify();
}

extern "C" int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

extern "C" int tick_device_uses_broadcast(struct clock_event_device *, int)
{
	return 0;
}

extern "C" void tick_broadcast_on_off(unsigned long, int *)
{
}

extern "C" int tick_broadcast_oneshot_control(unsigned long)
{
	return 0;
}

extern "C" void tick_shutdown_broadcast(unsigned int *)
{
}

extern "C" void tick_shutdown_broadcast_oneshot(unsigned int *)
{
}

extern "C" void tick_suspend_broadcast(void)
{
}

extern "C" int tick_resume_broadcast(void)
{
	return 0;
}

// No processor is in the one-shot mask, so the device is never
// programmed; should it fire all the same, nobody is due.
static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	dev->next_event = KTIME_MAX;
}

// The first processor going one-shot takes the broadcast device along.
extern "C" void tick_broadcast_switch_to_oneshot(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc || bc->event_handler == tick_handle_oneshot_broadcast)
		return;
	bc->event_handler = tick_handle_oneshot_broadcast;
	bc->next_event = KTIME_MAX;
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

extern "C" int tick_broadcast_update_freq(struct clock_event_device *, u32)
{
	return -ENODEV;
}

// No processor is ever in the one-shot broadcast mask.
extern "C" void tick_check_oneshot_broadcast_this_cpu(void)
{
}

extern "C" void __init tick_broadcast_init(void)
{
	RawSpinLockIrqSaveGuard guard(tick_broadcast_lock);
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
}
