// Runtime power management: the per-device state machine behind usage
// references, idle checks, suspend and resume requests, the autosuspend
// timer and the work item that runs asynchronous requests on pm_wq.
//
// Locking: `power.lock` guards the state; the entry points take it with
// interrupts saved and pass their guard down, and the state machine lets it
// go around every callback and every sleep. A device's lock is let go
// before its parent's is taken; the only nesting, parent inside child, is
// the short check of a no-callback resume and of a status set by hand.
#include "power.h"

#include <trace/events/rpm.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace {

using RpmGuard = SpinLockIrqSaveGuard;
using pm_callback_t = int (*)(struct device *);

int rpm_idle(struct device *dev, int rpmflags, RpmGuard &guard);
int rpm_suspend(struct device *dev, int rpmflags, RpmGuard &guard);
int rpm_resume(struct device *dev, int rpmflags, RpmGuard &guard);

// The callback a device's runtime transition runs: the first table among
// its power domain, type, class and bus answers; without an entry there,
// its driver's.
template <pm_callback_t dev_pm_ops::*Callback>
pm_callback_t rpm_get_callback(const struct device *dev)
{
	const struct dev_pm_ops *ops = nullptr;
	if (dev->pm_domain)
		ops = &dev->pm_domain->ops;
	else if (dev->type && dev->type->pm)
		ops = dev->type->pm;
	else if (dev->class_ && dev->class_->pm)
		ops = dev->class_->pm;
	else if (dev->bus && dev->bus->pm)
		ops = dev->bus->pm;
	pm_callback_t callback = ops ? ops->*Callback : nullptr;
	if (!callback && dev->driver && dev->driver->pm)
		callback = dev->driver->pm->*Callback;
	return callback;
}

pm_callback_t rpm_get_suspend_cb(const struct device *dev) { return rpm_get_callback<&dev_pm_ops::runtime_suspend>(dev); }
pm_callback_t rpm_get_resume_cb(const struct device *dev) { return rpm_get_callback<&dev_pm_ops::runtime_resume>(dev); }
pm_callback_t rpm_get_idle_cb(const struct device *dev) { return rpm_get_callback<&dev_pm_ops::runtime_idle>(dev); }

void update_pm_runtime_accounting_locked(struct device *dev)
{
	lockdep_assert_held(&dev->power.lock);
	unsigned long now = jiffies;
	unsigned long delta = now - dev->power.accounting_timestamp;
	dev->power.accounting_timestamp = now;
	if (dev->power.disable_depth > 0)
		return;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		dev->power.suspended_jiffies += delta;
	else
		dev->power.active_jiffies += delta;
}

void __update_runtime_status(struct device *dev, enum rpm_status status)
{
	update_pm_runtime_accounting_locked(dev);
	dev->power.runtime_status = status;
}

void pm_runtime_deactivate_timer(struct device *dev)
{
	if (dev->power.timer_expires > 0) {
		del_timer(&dev->power.suspend_timer);
		dev->power.timer_expires = 0;
	}
}

void pm_runtime_cancel_pending(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	// The work item, if queued, finds no request and does nothing.
	dev->power.request = RPM_REQ_NONE;
}

// Hands a request to the work item, queueing it unless it is queued.
void rpm_queue_request(struct device *dev, enum rpm_request request)
{
	dev->power.request = request;
	if (!dev->power.request_pending) {
		dev->power.request_pending = true;
		queue_work(pm_wq, &dev->power.work);
	}
}

// Sleeps until cond holds, the lock let go across each sleep. Interrupt-
// safe devices spin instead: their callers may not sleep.
template <typename Cond>
void rpm_wait_locked(struct device *dev, RpmGuard &guard, Cond &&cond)
{
	lockdep_assert_held(&dev->power.lock);
	if (dev->power.irq_safe) {
		while (!cond())
			guard.call_unlocked([] { cpu_relax(); });
		return;
	}
	__WAIT_EVENT(dev->power.wait_queue, cond(), wait_event_detail::uninterruptible, false, false, 0,
		     [&](long left) {
			     guard.call_unlocked([] { schedule(); });
			     return left;
		     });
}

// Runs a transition callback with the lock let go; its result becomes the
// device's runtime error. A device with no callback fails with -ENOSYS,
// kept as its error too, so that later requests see the failure.
int rpm_callback(pm_callback_t callback, struct device *dev, RpmGuard &guard)
{
	int retval = -ENOSYS;
	if (callback) {
		retval = guard.call_unlocked([&] {
			unsigned int saved = current->flags & PF_MEMALLOC_NOIO;
			if (dev->power.memalloc_noio)
				current->flags |= PF_MEMALLOC_NOIO;
			int r = callback(dev);
			current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | saved;
			return r;
		});
	}
	dev->power.runtime_error = retval;
	return retval != -EACCES ? retval : -EIO;
}

int rpm_check_suspend_allowed(struct device *dev)
{
	if (dev->power.runtime_error)
		return -EINVAL;
	if (dev->power.disable_depth > 0)
		return -EACCES;
	if (atomic_read(&dev->power.usage_count) > 0)
		return -EAGAIN;
	if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
		return -EBUSY;
	if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
	    (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
		return -EAGAIN;
	if (__dev_pm_qos_read_value(dev) < 0)
		return -EPERM;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 1;
	return 0;
}

// Each transition traces its request on entry and its result on return.
template <int (*Body)(struct device *, int, RpmGuard &), auto &Trace>
int rpm_traced(struct device *dev, int rpmflags, RpmGuard &guard)
{
	lockdep_assert_held(&dev->power.lock);
	Trace(dev, rpmflags);
	int retval = Body(dev, rpmflags, guard);
	trace_rpm_return_int(dev, reinterpret_cast<unsigned long>(&rpm_traced<Body, Trace>), retval);
	return retval;
}

int rpm_idle_body(struct device *dev, int rpmflags, RpmGuard &guard)
{
	int retval = rpm_check_suspend_allowed(dev);
	if (retval >= 0) {
		if (dev->power.runtime_status != RPM_ACTIVE)
			retval = -EAGAIN;
		else if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
			retval = -EAGAIN;
		else if (dev->power.idle_notification)
			retval = -EINPROGRESS;
	}
	if (retval)
		return retval;

	dev->power.request = RPM_REQ_NONE;
	if (!dev->power.no_callbacks) {
		if (rpmflags & RPMF_ASYNC) {
			rpm_queue_request(dev, RPM_REQ_IDLE);
			return 0;
		}
		dev->power.idle_notification = true;
		if (pm_callback_t callback = rpm_get_idle_cb(dev))
			retval = guard.call_unlocked([&] { return callback(dev); });
		dev->power.idle_notification = false;
		wake_up_all(&dev->power.wait_queue);
		if (retval)
			return retval;
	}
	return rpm_suspend(dev, rpmflags | RPMF_AUTO, guard);
}

int rpm_suspend_body(struct device *dev, int rpmflags, RpmGuard &guard)
{
	struct device *parent = dev->parent;
	int retval;
	for (;;) {
		retval = rpm_check_suspend_allowed(dev);
		if (retval < 0)
			return retval;
		if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPMF_ASYNC))
			return -EAGAIN;
		if (retval)
			return retval;

		// With autosuspend, a delay not yet run out arms the timer.
		if ((rpmflags & RPMF_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
			unsigned long expires = pm_runtime_autosuspend_expiration(dev);
			if (expires) {
				dev->power.request = RPM_REQ_NONE;
				if (!(dev->power.timer_expires && time_before_eq(dev->power.timer_expires, expires))) {
					dev->power.timer_expires = expires;
					mod_timer(&dev->power.suspend_timer, expires);
				}
				dev->power.timer_autosuspends = true;
				return 0;
			}
		}
		pm_runtime_cancel_pending(dev);

		if (dev->power.runtime_status == RPM_SUSPENDING) {
			if (rpmflags & (RPMF_ASYNC | RPMF_NOWAIT))
				return -EINPROGRESS;
			rpm_wait_locked(dev, guard, [&] { return dev->power.runtime_status != RPM_SUSPENDING; });
			continue;
		}

		if (!dev->power.no_callbacks) {
			if (rpmflags & RPMF_ASYNC) {
				rpm_queue_request(dev, (rpmflags & RPMF_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
				return 0;
			}
			__update_runtime_status(dev, RPM_SUSPENDING);
			retval = rpm_callback(rpm_get_suspend_cb(dev), dev, guard);
			if (retval) {
				__update_runtime_status(dev, RPM_ACTIVE);
				dev->power.deferred_resume = false;
				wake_up_all(&dev->power.wait_queue);
				if (retval == -EAGAIN || retval == -EBUSY) {
					dev->power.runtime_error = 0;
					// Marked busy meanwhile: try again when the delay
					// runs out.
					if ((rpmflags & RPMF_AUTO) && pm_runtime_autosuspend_expiration(dev))
						continue;
				} else {
					pm_runtime_cancel_pending(dev);
				}
				return retval;
			}
		}
		break;
	}

	__update_runtime_status(dev, RPM_SUSPENDED);
	pm_runtime_deactivate_timer(dev);
	if (parent)
		atomic_add_unless(&parent->power.child_count, -1, 0);
	wake_up_all(&dev->power.wait_queue);

	if (dev->power.deferred_resume) {
		dev->power.deferred_resume = false;
		rpm_resume(dev, 0, guard);
		return -EAGAIN;
	}
	// The parent may now be idle.
	if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
		guard.call_unlocked([&] {
			RpmGuard parent_guard(parent->power.lock);
			rpm_idle(parent, RPMF_ASYNC, parent_guard);
		});
	}
	return 0;
}

int rpm_resume_body(struct device *dev, int rpmflags, RpmGuard &guard)
{
	struct device *parent = nullptr; // once its usage reference is held
	int retval = 0;
	auto finish = [&] {
		if (parent && !dev->power.irq_safe) {
			guard.call_unlocked([&] { pm_runtime_put(parent); });
		}
		return retval;
	};

	for (;;) {
		if (dev->power.runtime_error)
			retval = -EINVAL;
		else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
			 dev->power.runtime_status == RPM_ACTIVE)
			retval = 1;
		else if (dev->power.disable_depth > 0)
			retval = -EACCES;
		if (retval)
			return finish();

		// An autosuspend timer keeps running: the device may be idle
		// again by then.
		dev->power.request = RPM_REQ_NONE;
		if (!dev->power.timer_autosuspends)
			pm_runtime_deactivate_timer(dev);
		if (dev->power.runtime_status == RPM_ACTIVE) {
			retval = 1;
			return finish();
		}

		if (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING) {
			if (rpmflags & (RPMF_ASYNC | RPMF_NOWAIT)) {
				if (dev->power.runtime_status == RPM_SUSPENDING)
					dev->power.deferred_resume = true;
				else
					retval = -EINPROGRESS;
				return finish();
			}
			rpm_wait_locked(dev, guard, [&] {
				return dev->power.runtime_status != RPM_RESUMING &&
				       dev->power.runtime_status != RPM_SUSPENDING;
			});
			continue;
		}

		// Without callbacks, a parent already able to serve is enough.
		if (dev->power.no_callbacks && !parent && dev->parent) {
			struct device *up = dev->parent;
			SpinLockGuard parent_guard(up->power.lock);
			if (up->power.disable_depth > 0 || up->power.ignore_children ||
			    up->power.runtime_status == RPM_ACTIVE) {
				atomic_inc(&up->power.child_count);
				parent_guard.unlock();
				retval = 1;
				__update_runtime_status(dev, RPM_ACTIVE);
				wake_up_all(&dev->power.wait_queue);
				rpm_idle(dev, RPMF_ASYNC, guard);
				return finish();
			}
		}

		if (rpmflags & RPMF_ASYNC) {
			rpm_queue_request(dev, RPM_REQ_RESUME);
			return finish();
		}

		if (!parent && dev->parent) {
			parent = dev->parent;
			if (!dev->power.irq_safe) {
				guard.call_unlocked([&] {
					pm_runtime_get_noresume(parent);
					RpmGuard parent_guard(parent->power.lock);
					if (!parent->power.disable_depth && !parent->power.ignore_children) {
						rpm_resume(parent, 0, parent_guard);
						if (parent->power.runtime_status != RPM_ACTIVE)
							retval = -EBUSY;
					}
				});
				if (retval)
					return finish();
				continue;
			}
		}
		break;
	}

	if (!dev->power.no_callbacks) {
		__update_runtime_status(dev, RPM_RESUMING);
		retval = rpm_callback(rpm_get_resume_cb(dev), dev, guard);
		if (retval) {
			__update_runtime_status(dev, RPM_SUSPENDED);
			pm_runtime_cancel_pending(dev);
		}
	}
	if (!retval) {
		__update_runtime_status(dev, RPM_ACTIVE);
		if (parent)
			atomic_inc(&parent->power.child_count);
	}
	wake_up_all(&dev->power.wait_queue);
	if (retval >= 0)
		rpm_idle(dev, RPMF_ASYNC, guard);
	return finish();
}

int rpm_idle(struct device *dev, int rpmflags, RpmGuard &guard)
{
	return rpm_traced<rpm_idle_body, trace_rpm_idle>(dev, rpmflags, guard);
}
int rpm_suspend(struct device *dev, int rpmflags, RpmGuard &guard)
{
	return rpm_traced<rpm_suspend_body, trace_rpm_suspend>(dev, rpmflags, guard);
}
int rpm_resume(struct device *dev, int rpmflags, RpmGuard &guard)
{
	return rpm_traced<rpm_resume_body, trace_rpm_resume>(dev, rpmflags, guard);
}

void pm_runtime_work(struct work_struct *work)
{
	struct device *dev = container_of(work, struct device, power.work);
	RpmGuard guard(dev->power.lock);
	if (!dev->power.request_pending)
		return;
	enum rpm_request request = dev->power.request;
	dev->power.request = RPM_REQ_NONE;
	dev->power.request_pending = false;
	switch (request) {
	case RPM_REQ_NONE:
		break;
	case RPM_REQ_IDLE:
		rpm_idle(dev, RPMF_NOWAIT, guard);
		break;
	case RPM_REQ_SUSPEND:
		rpm_suspend(dev, RPMF_NOWAIT, guard);
		break;
	case RPM_REQ_AUTOSUSPEND:
		rpm_suspend(dev, RPMF_NOWAIT | RPMF_AUTO, guard);
		break;
	case RPM_REQ_RESUME:
		rpm_resume(dev, RPMF_NOWAIT, guard);
		break;
	}
}

void pm_suspend_timer_fn(unsigned long data)
{
	struct device *dev = reinterpret_cast<struct device *>(data);
	RpmGuard guard(dev->power.lock);
	unsigned long expires = dev->power.timer_expires;
	// A timer re-armed later than this run is not due yet.
	if (expires > 0 && !time_after(expires, jiffies)) {
		dev->power.timer_expires = 0;
		rpm_suspend(dev, dev->power.timer_autosuspends ? (RPMF_ASYNC | RPMF_AUTO) : RPMF_ASYNC, guard);
	}
}

// Called with the lock held: no request stays queued and no transition
// or idle notification runs when it returns.
void __pm_runtime_barrier(struct device *dev, RpmGuard &guard)
{
	pm_runtime_deactivate_timer(dev);
	if (dev->power.request_pending) {
		dev->power.request = RPM_REQ_NONE;
		guard.call_unlocked([&] { cancel_work_sync(&dev->power.work); });
		dev->power.request_pending = false;
	}
	rpm_wait_locked(dev, guard, [&] {
		return dev->power.runtime_status != RPM_RESUMING && dev->power.runtime_status != RPM_SUSPENDING &&
		       !dev->power.idle_notification;
	});
}

// A negative delay with autosuspend in use holds one usage reference and
// keeps the device resumed; leaving that state drops it.
void update_autosuspend(struct device *dev, int old_delay, bool old_use, RpmGuard &guard)
{
	int delay = dev->power.autosuspend_delay;
	if (dev->power.use_autosuspend && delay < 0) {
		if (!old_use || old_delay >= 0) {
			atomic_inc(&dev->power.usage_count);
			rpm_resume(dev, 0, guard);
		}
		return;
	}
	if (old_use && old_delay < 0)
		atomic_dec(&dev->power.usage_count);
	rpm_idle(dev, RPMF_AUTO, guard);
}

int dev_memalloc_noio(struct device *dev, void *) { return dev->power.memalloc_noio; }

constinit DEFINE_MUTEX(dev_hotplug_mutex); // serialises the memalloc_noio walks

} // namespace

extern "C" {

void update_pm_runtime_accounting(struct device *dev)
{
	RpmGuard guard(dev->power.lock);
	update_pm_runtime_accounting_locked(dev);
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	if (!(rpmflags & RPMF_ASYNC) && !dev->power.irq_safe)
		might_sleep();
	if ((rpmflags & RPMF_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
		return 0;
	RpmGuard guard(dev->power.lock);
	return rpm_idle(dev, rpmflags, guard);
}
EXPORT_SYMBOL_GPL(__pm_runtime_idle);

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	if (!(rpmflags & RPMF_ASYNC) && !dev->power.irq_safe)
		might_sleep();
	if ((rpmflags & RPMF_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
		return 0;
	RpmGuard guard(dev->power.lock);
	return rpm_suspend(dev, rpmflags, guard);
}
EXPORT_SYMBOL_GPL(__pm_runtime_suspend);

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	if (!(rpmflags & RPMF_ASYNC) && !dev->power.irq_safe)
		might_sleep();
	if (rpmflags & RPMF_GET_PUT)
		atomic_inc(&dev->power.usage_count);
	RpmGuard guard(dev->power.lock);
	return rpm_resume(dev, rpmflags, guard);
}
EXPORT_SYMBOL_GPL(__pm_runtime_resume);

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
	RpmGuard guard(dev->power.lock);
	if (!delay)
		return rpm_suspend(dev, RPMF_ASYNC, guard);
	int retval = rpm_check_suspend_allowed(dev);
	if (retval)
		return retval;
	pm_runtime_cancel_pending(dev);
	unsigned long expires = jiffies + msecs_to_jiffies(delay);
	expires += !expires; // 0 means "not armed"
	dev->power.timer_expires = expires;
	dev->power.timer_autosuspends = false;
	mod_timer(&dev->power.suspend_timer, expires);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_schedule_suspend);

int pm_runtime_barrier(struct device *dev)
{
	int retval = 0;
	pm_runtime_get_noresume(dev);
	{
		RpmGuard guard(dev->power.lock);
		if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
			rpm_resume(dev, 0, guard);
			retval = 1;
		}
		__pm_runtime_barrier(dev, guard);
	}
	pm_runtime_put_noidle(dev);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_runtime_barrier);

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
	RpmGuard guard(dev->power.lock);
	if (dev->power.disable_depth > 0) {
		dev->power.disable_depth++;
		return;
	}
	// A resume asked for before the disable is carried out first: the
	// device may have a reason to be up.
	if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		pm_runtime_get_noresume(dev);
		rpm_resume(dev, 0, guard);
		pm_runtime_put_noidle(dev);
	}
	if (!dev->power.disable_depth++)
		__pm_runtime_barrier(dev, guard);
}
EXPORT_SYMBOL_GPL(__pm_runtime_disable);

void pm_runtime_enable(struct device *dev)
{
	RpmGuard guard(dev->power.lock);
	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
	else
		dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
}
EXPORT_SYMBOL_GPL(pm_runtime_enable);

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;
	struct device *parent = dev->parent;
	bool notify_parent = false;
	{
		RpmGuard guard(dev->power.lock);
		if (!dev->power.runtime_error && !dev->power.disable_depth)
			return -EAGAIN;
		if (dev->power.runtime_status != status) {
			if (status == RPM_SUSPENDED) {
				if (parent) {
					atomic_add_unless(&parent->power.child_count, -1, 0);
					notify_parent = !parent->power.ignore_children;
				}
			} else if (parent) {
				SpinLockGuard parent_guard(parent->power.lock);
				if (!parent->power.disable_depth && !parent->power.ignore_children &&
				    parent->power.runtime_status != RPM_ACTIVE)
					return -EBUSY;
				if (dev->power.runtime_status == RPM_SUSPENDED)
					atomic_inc(&parent->power.child_count);
			}
		}
		__update_runtime_status(dev, static_cast<enum rpm_status>(status));
		dev->power.runtime_error = 0;
	}
	if (notify_parent)
		pm_request_idle(parent);
	return 0;
}
EXPORT_SYMBOL_GPL(__pm_runtime_set_status);

void pm_runtime_forbid(struct device *dev)
{
	RpmGuard guard(dev->power.lock);
	if (!dev->power.runtime_auto)
		return;
	dev->power.runtime_auto = false;
	atomic_inc(&dev->power.usage_count);
	rpm_resume(dev, 0, guard);
}
EXPORT_SYMBOL_GPL(pm_runtime_forbid);

void pm_runtime_allow(struct device *dev)
{
	RpmGuard guard(dev->power.lock);
	if (dev->power.runtime_auto)
		return;
	dev->power.runtime_auto = true;
	if (atomic_dec_and_test(&dev->power.usage_count))
		rpm_idle(dev, RPMF_AUTO, guard);
}
EXPORT_SYMBOL_GPL(pm_runtime_allow);

// A registered device loses its runtime files; one not yet registered
// is given none.
void pm_runtime_no_callbacks(struct device *dev)
{
	{
		RpmGuard guard(dev->power.lock);
		dev->power.no_callbacks = true;
	}
	if (dev->kobj.state_in_sysfs)
		rpm_sysfs_remove(dev);
}
EXPORT_SYMBOL_GPL(pm_runtime_no_callbacks);

// Callbacks of an interrupt-safe device cannot wait for its parent: the
// parent is resumed now and held so for the device's life.
void pm_runtime_irq_safe(struct device *dev)
{
	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	RpmGuard guard(dev->power.lock);
	dev->power.irq_safe = true;
}
EXPORT_SYMBOL_GPL(pm_runtime_irq_safe);

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
	RpmGuard guard(dev->power.lock);
	int old_delay = dev->power.autosuspend_delay;
	bool old_use = dev->power.use_autosuspend;
	dev->power.autosuspend_delay = delay;
	update_autosuspend(dev, old_delay, old_use, guard);
}
EXPORT_SYMBOL_GPL(pm_runtime_set_autosuspend_delay);

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
	RpmGuard guard(dev->power.lock);
	int old_delay = dev->power.autosuspend_delay;
	bool old_use = dev->power.use_autosuspend;
	dev->power.use_autosuspend = use;
	update_autosuspend(dev, old_delay, old_use, guard);
}
EXPORT_SYMBOL_GPL(__pm_runtime_use_autosuspend);

// When the autosuspend delay runs out, in jiffies; 0 when autosuspend is
// off or the delay has run out already.
unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
	if (!dev->power.use_autosuspend)
		return 0;
	int delay = READ_ONCE(dev->power.autosuspend_delay);
	if (delay < 0)
		return 0;
	unsigned long last_busy = READ_ONCE(dev->power.last_busy);
	unsigned long now = jiffies;
	if (time_before(now, last_busy))
		return 0;
	unsigned long expires = last_busy + msecs_to_jiffies(static_cast<unsigned int>(delay));
	if (delay >= 1000)
		expires = round_jiffies(expires);
	expires += !expires;
	if (!time_before(now, expires))
		return 0;
	return expires;
}
EXPORT_SYMBOL_GPL(pm_runtime_autosuspend_expiration);

// Marks the device and the devices above it: their callbacks must not
// start I/O to allocate (the device may be the one I/O goes through).
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
	MutexGuard hold(dev_hotplug_mutex);
	while (dev) {
		bool was;
		{
			RpmGuard guard(dev->power.lock);
			was = dev->power.memalloc_noio;
			dev->power.memalloc_noio = enable;
		}
		if (was && enable)
			break;
		dev = dev->parent;
		// A parent keeps the mark while any child has it.
		if (dev && !enable && device_for_each_child(dev, nullptr, dev_memalloc_noio))
			break;
	}
}
EXPORT_SYMBOL_GPL(pm_runtime_set_memalloc_noio);

int pm_runtime_force_suspend(struct device *dev)
{
	pm_runtime_disable(dev);
	if (pm_runtime_status_suspended(dev))
		return 0;
	pm_callback_t callback = rpm_get_suspend_cb(dev);
	int ret = callback ? callback(dev) : -ENOSYS;
	if (ret) {
		pm_runtime_enable(dev);
		return ret;
	}
	pm_runtime_set_suspended(dev);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_suspend);

int pm_runtime_force_resume(struct device *dev)
{
	pm_callback_t callback = rpm_get_resume_cb(dev);
	int ret = callback ? callback(dev) : -ENOSYS;
	if (!ret) {
		pm_runtime_set_active(dev);
		pm_runtime_mark_last_busy(dev);
	}
	pm_runtime_enable(dev);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_resume);

void pm_runtime_init(struct device *dev)
{
	dev->power.runtime_status = RPM_SUSPENDED;
	dev->power.idle_notification = false;
	dev->power.disable_depth = 1;
	atomic_set(&dev->power.usage_count, 0);
	dev->power.runtime_error = 0;
	atomic_set(&dev->power.child_count, 0);
	dev->power.ignore_children = false;
	dev->power.runtime_auto = true;
	dev->power.request_pending = false;
	dev->power.request = RPM_REQ_NONE;
	dev->power.deferred_resume = false;
	dev->power.accounting_timestamp = jiffies;
	INIT_WORK(&dev->power.work, pm_runtime_work);
	dev->power.timer_expires = 0;
	setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, reinterpret_cast<unsigned long>(dev));
	init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_remove(struct device *dev)
{
	__pm_runtime_disable(dev, false);
	if (dev->power.runtime_status == RPM_ACTIVE)
		pm_runtime_set_suspended(dev);
	if (dev->power.irq_safe && dev->parent)
		pm_runtime_put(dev->parent);
}

} // extern "C"
