// The one processor-idle driver: registration, its reference count, and
// the broadcast timer for drivers with a state that stops the local timer.
#include "cpuidle.h"

#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>

extern "C" {
DEFINE_SPINLOCK(cpuidle_driver_lock);
}

namespace {

// The current driver; cpuidle_driver_lock.
constinit struct cpuidle_driver *cpuidle_curr_driver;

// Runs on each processor of a driver's mask, the caller waiting: the
// notification (broadcast on or off) for the running processor.
void cpuidle_setup_broadcast_timer(void *arg)
{
	int cpu = smp_processor_id();
	clockevents_notify(reinterpret_cast<unsigned long>(arg), &cpu);
}

void poll_idle_init(struct cpuidle_driver *drv)
{
	struct cpuidle_state *state = &drv->states[0];
	memset(state, 0, sizeof(*state));
	strlcpy(state->name, "POLL", CPUIDLE_NAME_LEN);
	strlcpy(state->desc, "CPUIDLE CORE POLL IDLE", CPUIDLE_DESC_LEN);
	state->flags = STATE_TIME_VALID;
	state->exit_latency = 0;
	state->target_residency = 0;
	state->power_usage = -1;
	state->disabled = false;
	state->enter = poll_idle;
	state->enter_dead = nullptr;
}

// Whether any state, searched from the last, stops the local timer.
bool needs_broadcast(const struct cpuidle_driver *drv)
{
	for (int i = drv->state_count - 1; i >= 0; i--)
		if (drv->states[i].flags & STATE_TIMER_STOP)
			return true;
	return false;
}

} // namespace

extern "C" int cpuidle_register_driver(struct cpuidle_driver *drv)
{
	if (!drv || !drv->state_count)
		return -EINVAL;
	if (drv->state_count < 0 || drv->state_count > CPUIDLE_STATE_MAX)
		return -EINVAL;
	if (cpuidle_disabled())
		return -ENODEV;

	SpinLockGuard guard(cpuidle_driver_lock);
	drv->refcnt = 0;
	if (!drv->cpumask)
		drv->cpumask = const_cast<struct cpumask *>(cpu_possible_mask);
	drv->bctimer = needs_broadcast(drv) ? 1 : 0;
	if (cpuidle_curr_driver)
		return -EBUSY;
	cpuidle_curr_driver = drv;
	if (drv->bctimer)
		on_each_cpu_mask(drv->cpumask, cpuidle_setup_broadcast_timer,
				 reinterpret_cast<void *>(static_cast<unsigned long>(CLOCK_EVT_NOTIFY_BROADCAST_ON)), true);
	poll_idle_init(drv);
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_driver);

extern "C" void cpuidle_unregister_driver(struct cpuidle_driver *drv)
{
	if (!drv)
		return;
	SpinLockGuard guard(cpuidle_driver_lock);
	if (WARN(drv->refcnt > 0, "cpuidle: driver %s still referenced\n", drv->name))
		return;
	if (drv->bctimer) {
		drv->bctimer = 0;
		on_each_cpu_mask(drv->cpumask, cpuidle_setup_broadcast_timer,
				 reinterpret_cast<void *>(static_cast<unsigned long>(CLOCK_EVT_NOTIFY_BROADCAST_OFF)), true);
	}
	if (cpuidle_curr_driver == drv)
		cpuidle_curr_driver = nullptr;
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_driver);

extern "C" struct cpuidle_driver *cpuidle_get_driver(void)
{
	return READ_ONCE(cpuidle_curr_driver);
}
EXPORT_SYMBOL_GPL(cpuidle_get_driver);

extern "C" struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev)
{
	if (!dev)
		return nullptr;
	return READ_ONCE(cpuidle_curr_driver);
}
EXPORT_SYMBOL_GPL(cpuidle_get_cpu_driver);

extern "C" struct cpuidle_driver *cpuidle_driver_ref(void)
{
	SpinLockGuard guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_curr_driver;
	if (drv)
		drv->refcnt++;
	return drv;
}

extern "C" void cpuidle_driver_unref(void)
{
	SpinLockGuard guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_curr_driver;
	if (drv && !WARN_ON(drv->refcnt <= 0))
		drv->refcnt--;
}
