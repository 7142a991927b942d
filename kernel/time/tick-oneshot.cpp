// One-shot mode of the tick devices: programming the next event and the
// switch from periodic ticking.
#include <varno/clockchips.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>

#include "tick-internal.h"

extern "C" int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	return clockevents_program_event(dev, expires, force != 0);
}

extern "C" void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	clockevents_program_event(dev, ktime_get(), true);
}

extern "C" void tick_setup_oneshot(struct clock_event_device *newdev,
				   void (*handler)(struct clock_event_device *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

static constexpr char oneshot_failed[] = "Clockevents: could not switch to one-shot mode:";

extern "C" int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT) || (dev->features & CLOCK_EVT_CAP_DUMMY)) {
		if (!dev)
			printk(KERN_INFO "%s no tick device\n", oneshot_failed);
		else if (dev->features & CLOCK_EVT_CAP_DUMMY)
			printk(KERN_INFO "%s %s is not functional.\n", oneshot_failed, dev->name);
		else
			printk(KERN_INFO "%s %s does not support one-shot mode.\n", oneshot_failed, dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

extern "C" int tick_oneshot_mode_active(void)
{
	IrqSaveGuard irqs_off;
	return this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
}

extern "C" int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}
