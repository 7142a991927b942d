// The broadcast device, which would stand in for per-processor devices that
// stop in deep idle states. Present form: no processor relies on a
// broadcast yet (deep idle states come with the idle loop), so no device is
// taken as broadcast device and every processor keeps its own tick device.
// A processor whose timer may stop in deep idle (no always-running local
// timer) therefore stays periodic; one with such a timer goes one-shot and
// tickless.
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>

#include "tick-internal.h"

// Guarded by clockevents_lock.
static struct tick_device tick_broadcast_device;
static cpumask_t tick_broadcast_mask;
static cpumask_t tick_broadcast_oneshot_mask;

extern "C" struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
extern "C" struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
extern "C" struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

// A device that no processor took stays registered and unused.
extern "C" void tick_install_broadcast_device(struct clock_event_device *)
{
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

extern "C" void tick_broadcast_switch_to_oneshot(void)
{
}

extern "C" int tick_broadcast_oneshot_active(void)
{
	return 0;
}

extern "C" int tick_broadcast_oneshot_available(void)
{
	return 0;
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
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
}
