// Runtime power management: usage references, idle checks and the
// suspend and resume requests drivers and buses make of a device.
//
// Results: 0 done (or queued), 1 already in the state asked for, else
// -EINVAL (a callback failed earlier), -EACCES (runtime PM disabled),
// -EAGAIN, -EBUSY, -EPERM, -EINPROGRESS, -ENOSYS, -EIO or the callback's.
#pragma once

#include <varno/device.h>
#include <varno/jiffies.h>
#include <varno/pm.h>

// Request flags.
inline constexpr int RPMF_ASYNC = 0x01;	 // queue the request on pm_wq
inline constexpr int RPMF_NOWAIT = 0x02; // do not wait for a transition in progress
inline constexpr int RPMF_GET_PUT = 0x04; // take or drop a usage reference first
inline constexpr int RPMF_AUTO = 0x08;	 // honour the autosuspend delay

extern "C" {
int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int pm_runtime_barrier(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_enable(struct device *dev);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_allow(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
unsigned long pm_runtime_autosuspend_expiration(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
void pm_runtime_init(struct device *dev);
void pm_runtime_remove(struct device *dev);
void update_pm_runtime_accounting(struct device *dev);
}

static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPMF_AUTO); }
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPMF_ASYNC); }
static inline int pm_request_resume(struct device *dev) { return __pm_runtime_resume(dev, RPMF_ASYNC); }
static inline int pm_request_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPMF_ASYNC | RPMF_AUTO); }

static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPMF_GET_PUT | RPMF_ASYNC); }
static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT | RPMF_ASYNC); }
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(struct device *dev) { return __pm_runtime_suspend(dev, RPMF_GET_PUT); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPMF_GET_PUT | RPMF_ASYNC | RPMF_AUTO);
}
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPMF_GET_PUT | RPMF_AUTO);
}
// A usage reference without resuming, and its drop without an idle check.
static inline void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
static inline void pm_runtime_put_noidle(struct device *dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }

static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
static inline int pm_runtime_set_active(struct device *dev) { return __pm_runtime_set_status(dev, RPM_ACTIVE); }
static inline int pm_runtime_set_suspended(struct device *dev) { return __pm_runtime_set_status(dev, RPM_SUSPENDED); }
static inline void pm_runtime_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, false); }
static inline void pm_runtime_mark_last_busy(struct device *dev) { WRITE_ONCE(dev->power.last_busy, jiffies); }

static inline bool pm_runtime_enabled(const struct device *dev) { return !dev->power.disable_depth; }
static inline bool pm_runtime_status_suspended(const struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED;
}
static inline bool pm_runtime_suspended(const struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}
static inline bool pm_runtime_active(const struct device *dev)
{
	return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}
