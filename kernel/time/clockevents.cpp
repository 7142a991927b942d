// Clock event devices: registration, nanosecond/tick conversion, event
// programming with a widening minimum, mode changes and the notifications
// the tick layer acts on.
//
// Which device becomes a processor's tick device is the tick layer's choice
// (tick-common.cpp); this file keeps the lists and talks to the drivers.
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

#include "clockevents_math.h"
#include "tick-internal.h"
#include "clock_sysfs.h"

// Registered devices, newest first.
static LIST_HEAD(clockevent_devices);
// Devices the tick layer gave back, waiting to be offered again.
static LIST_HEAD(clockevents_released);
// Guards both lists and every tick-device change; interrupts off.
DEFINE_RAW_SPINLOCK(clockevents_lock);
// Serialises unbinding requests.
static DEFINE_MUTEX(clockevents_mutex);

extern "C" u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	if (evt->mult == 0) {
		WARN_ON(1);
		evt->mult = 1;
	}
	return clockevents_math::delta2ns(latch, evt->mult, evt->shift, false);
}
EXPORT_SYMBOL_GPL(clockevent_delta2ns);

extern "C" void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
	if (dev->mode == mode)
		return;
	dev->set_mode(mode, dev);
	dev->mode = mode;
	// A one-shot device without a conversion factor would divide by zero.
	if (mode == CLOCK_EVT_MODE_ONESHOT && dev->mult == 0) {
		WARN_ON(1);
		dev->mult = 1;
	}
}

extern "C" void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

static constexpr u64 MIN_DELTA_LIMIT = 4000000; // one jiffy
static constexpr int MIN_DELTA_ATTEMPTS = 3;

// Forced events must happen: program the minimum delta from now, widening
// the minimum after three refusals, up to one jiffy.
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (int attempts = 0;;) {
		dev->next_event = ktime_add_ns(ktime_get(), dev->min_delta_ns);
		if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
			return 0;
		dev->retries++;
		unsigned long clc = static_cast<unsigned long>((dev->min_delta_ns * dev->mult) >> dev->shift);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
		if (++attempts < MIN_DELTA_ATTEMPTS)
			continue;
		u64 widened = clockevents_math::widen_min_delta(dev->min_delta_ns);
		if (widened == 0) {
			printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
			dev->next_event = KTIME_MAX;
			return -ETIME;
		}
		dev->min_delta_ns = widened;
		printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
				dev->name ? dev->name : "?", static_cast<unsigned long long>(dev->min_delta_ns));
		attempts = 0;
	}
}

extern "C" int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (expires < 0) {
		WARN_ON_ONCE(1);
		return -ETIME;
	}
	dev->next_event = expires;
	if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
		return 0;
	if (dev->features & CLOCK_EVT_CAP_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	unsigned long clc = clockevents_math::ns2ticks(static_cast<u64>(delta), dev->min_delta_ns,
						       dev->max_delta_ns, dev->mult, dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

extern "C" void clockevents_handle_noop(struct clock_event_device *)
{
}

// Offers every released device again; clockevents_lock held.
static void clockevents_notify_released_locked()
{
	lockdep_assert_held(&clockevents_lock);
	while (!list_empty(&clockevents_released)) {
		auto *dev = list_entry(clockevents_released.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

extern "C" void clockevents_register_device(struct clock_event_device *dev)
{
	BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}
	RawSpinLockIrqSaveGuard guard(clockevents_lock);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released_locked();
}
EXPORT_SYMBOL_GPL(clockevents_register_device);

extern "C" void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return;
	u32 sec = clockevents_math::config_range_seconds(dev->max_delta_ticks, freq);
	clocks_calc_mult_shift(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC), freq, sec);
	dev->min_delta_ns = clockevents_math::delta2ns(dev->min_delta_ticks, dev->mult, dev->shift, false);
	dev->max_delta_ns = clockevents_math::delta2ns(dev->max_delta_ticks, dev->mult, dev->shift, true);
}

extern "C" void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
						unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}
EXPORT_SYMBOL_GPL(clockevents_config_and_register);

extern "C" int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	if (dev->mode == CLOCK_EVT_MODE_ONESHOT)
		return clockevents_program_event(dev, dev->next_event, false);
	if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
		dev->set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
	return 0;
}

extern "C" int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	IrqSaveGuard irqs_off;
	if (tick_is_broadcast_device(dev))
		return tick_broadcast_update_freq(dev, freq);
	return __clockevents_update_freq(dev, freq);
}

extern "C" void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
	IrqSaveGuard irqs_off;
	if (old) {
		module_put(old->owner);
		clockevents_set_mode(old, CLOCK_EVT_MODE_UNUSED);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}
	if (new_dev) {
		BUG_ON(new_dev->mode != CLOCK_EVT_MODE_UNUSED);
		clockevents_shutdown(new_dev);
	}
}

// Oldest registration first.
extern "C" void clockevents_suspend(void)
{
	struct clock_event_device *dev;
	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend)
			dev->suspend(dev);
}

extern "C" void clockevents_resume(void)
{
	struct clock_event_device *dev;
	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume)
			dev->resume(dev);
}

extern "C" int clockevents_notify(unsigned long reason, void *arg)
{
	RawSpinLockIrqSaveGuard guard(clockevents_lock);
	switch (reason) {
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		tick_broadcast_on_off(reason, static_cast<int *>(arg));
		return 0;
	case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
	case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
		return tick_broadcast_oneshot_control(reason);
	case CLOCK_EVT_NOTIFY_SUSPEND:
		tick_suspend();
		tick_suspend_broadcast();
		return 0;
	case CLOCK_EVT_NOTIFY_RESUME:
		tick_resume();
		return 0;
	case CLOCK_EVT_NOTIFY_CPU_DYING:
		tick_handover_do_timer(static_cast<int *>(arg));
		return 0;
	case CLOCK_EVT_NOTIFY_CPU_DEAD: {
		auto *cpup = static_cast<unsigned int *>(arg);
		tick_shutdown_broadcast_oneshot(cpup);
		tick_shutdown_broadcast(cpup);
		tick_shutdown(cpup);
		// Released devices are no longer offered.
		while (!list_empty(&clockevents_released)) {
			auto *dev = list_entry(clockevents_released.next, struct clock_event_device, list);
			list_del(&dev->list);
		}
		// Drop the dead processor's own devices.
		struct clock_event_device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
			if (cpumask_test_cpu(static_cast<int>(*cpup), dev->cpumask) &&
			    cpumask_weight(dev->cpumask) == 1 && !tick_is_broadcast_device(dev)) {
				BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
				list_del(&dev->list);
			}
		}
		return 0;
	}
	default:
		return 0;
	}
}
EXPORT_SYMBOL_GPL(clockevents_notify);

// Unbinding, run on the processor concerned.
struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

// The best unused device that may replace this processor's tick device;
// clockevents_lock held.
static struct clock_event_device *clockevents_find_replacement_locked(struct clock_event_device *ced)
{
	lockdep_assert_held(&clockevents_lock);
	struct clock_event_device *dev, *newdev = nullptr;
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || dev->mode != CLOCK_EVT_MODE_UNUSED)
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	return newdev;
}

// Replaces the tick device or drops an unused one; clockevents_lock held.
static int clockevents_replace_locked(struct clock_event_device *ced)
{
	lockdep_assert_held(&clockevents_lock);
	struct clock_event_device *newdev = clockevents_find_replacement_locked(ced);
	if (!newdev)
		return -EBUSY;
	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

static int __clockevents_try_unbind_locked(struct clock_event_device *ced, int cpu)
{
	lockdep_assert_held(&clockevents_lock);
	if (ced->mode == CLOCK_EVT_MODE_UNUSED) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == per_cpu(tick_cpu_device, cpu).evtdev ? -EAGAIN : -EBUSY;
}

static void __clockevents_unbind(void *arg)
{
	auto *cu = static_cast<struct ce_unbind *>(arg);
	RawSpinLockGuard guard(clockevents_lock);
	int res = __clockevents_try_unbind_locked(cu->ce, smp_processor_id());
	if (res == -EAGAIN)
		res = clockevents_replace_locked(cu->ce);
	cu->res = res;
}

static int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
	struct ce_unbind cu = {ced, -ENODEV};
	on_each_cpu_mask(cpumask_of(cpu), __clockevents_unbind, &cu, true);
	return cu.res;
}

extern "C" int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	MutexGuard guard(clockevents_mutex);
	return clockevents_unbind(ced, cpu);
}
EXPORT_SYMBOL_GPL(clockevents_unbind_device);

// The per-processor "current_device" file: the tick device's name and a
// newline, or nothing.
extern "C" ssize_t clockevents_show_current_device(int cpu, char *buf, size_t size)
{
	RawSpinLockIrqSaveGuard guard(clockevents_lock);
	struct tick_device *td = cpu < 0 ? tick_get_broadcast_device() : tick_get_device(cpu);
	if (!td || !td->evtdev || size == 0)
		return 0;
	return snprintf(buf, size, "%s\n", td->evtdev->name);
}

// The per-processor "unbind_device" file: a device name up to the first
// newline, shorter than 32 characters.
extern "C" ssize_t clockevents_store_unbind_device(int cpu, const char *buf, size_t count)
{
	char name[32];
	size_t len = 0;
	while (len < count && buf[len] != '\n' && buf[len] != '\0')
		len++;
	if (len == 0 || len >= sizeof(name))
		return -EINVAL;
	memcpy(name, buf, len);
	name[len] = '\0';

	MutexGuard mutex_guard(clockevents_mutex);
	struct clock_event_device *ce = nullptr;
	int ret = -ENODEV;
	{
		RawSpinLockIrqSaveGuard guard(clockevents_lock);
		struct clock_event_device *iter;
		list_for_each_entry(iter, &clockevent_devices, list) {
			if (iter->name && strcmp(iter->name, name) == 0) {
				ret = __clockevents_try_unbind_locked(iter, cpu);
				ce = iter;
				break;
			}
		}
	}
	// The current tick device is replaced on its own processor.
	if (ret == -EAGAIN)
		ret = clockevents_unbind(ce, cpu);
	return ret ? ret : static_cast<ssize_t>(count);
}
