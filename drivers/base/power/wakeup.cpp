// Wakeup sources and the combined wakeup-event count.
//
// combined_event_count holds two counts in one atomic word so that a reader
// sees them change together: the high 16 bits count finished (registered)
// events, the low 16 bits count events in progress.
#include "../base.h"
#include "power.h"

#include <trace/events/power.h>
#include <varno/bug.h>
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/pm_wakeup.h>
#include <varno/suspend.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>

namespace {
constexpr unsigned int WAKEUP_INPROGRESS_BITS = 16;
constexpr unsigned int WAKEUP_INPROGRESS_MAX = (1u << WAKEUP_INPROGRESS_BITS) - 1;
} // namespace

static void pm_wakeup_timer_fn(unsigned long data);

// A source's lock and timer are set up as soon as it exists, so that one
// dropped or destroyed without ever being added stops a timer that is
// there to stop.
static void wakeup_source_init_locks(struct wakeup_source *ws)
{
	spin_lock_init(&ws->lock);
	setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
}

static DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue); // woken when nothing is in progress

static constinit atomic_t combined_event_count = ATOMIC_INIT(0);

// Guards changes of wakeup_sources; taken with interrupts saved.
static DEFINE_SPINLOCK(events_lock);
static LIST_HEAD(wakeup_sources);

extern "C" unsigned int pm_wakeup_combined_count(void)
{
	return static_cast<unsigned int>(atomic_read(&combined_event_count));
}

extern "C" void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
	if (!ws)
		return;
	memset(ws, 0, sizeof(*ws));
	ws->name = name;
	wakeup_source_init_locks(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_prepare);

extern "C" struct wakeup_source *wakeup_source_create(const char *name)
{
	auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	wakeup_source_init_locks(ws);
	if (name) {
		ws->name = kstrdup(name, GFP_KERNEL);
		if (!ws->name) {
			kfree(ws);
			return nullptr;
		}
	}
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_create);

extern "C" void wakeup_source_add(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	wakeup_source_init_locks(ws);
	ws->active = false;
	ws->last_time = ktime_get();
	SpinLockIrqSaveGuard guard(events_lock);
	list_add_rcu(&ws->entry, &wakeup_sources);
}
EXPORT_SYMBOL_GPL(wakeup_source_add);

extern "C" struct wakeup_source *wakeup_source_register(const char *name)
{
	struct wakeup_source *ws = wakeup_source_create(name);
	if (ws)
		wakeup_source_add(ws);
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_register);

static void wakeup_source_activate_locked(struct wakeup_source *ws)
{
	lockdep_assert_held(&ws->lock);
	// A suspend to idle ends at any wake-up event.
	freeze_wake();
	ws->event_count++;
	// A transition that must give way to any event sees this one.
	if (READ_ONCE(events_check_enabled))
		ws->wakeup_count++;
	if (ws->active)
		return;
	ws->active = true;
	ws->active_count++;
	ws->last_time = ktime_get();
	// One more event in progress.
	const int count = atomic_inc_return(&combined_event_count);
	trace_wakeup_source_activate(ws->name, static_cast<unsigned int>(count));
}

static void wakeup_source_deactivate_locked(struct wakeup_source *ws)
{
	lockdep_assert_held(&ws->lock);
	// Only one deactivation counts per activation.
	ws->relax_count++;
	if (ws->relax_count != ws->active_count) {
		ws->relax_count--;
		return;
	}
	ws->active = false;
	// A timed event still armed ends with the source: a later event
	// arms afresh, however short.
	del_timer(&ws->timer);
	ws->timer_expires = 0;
	const ktime_t now = ktime_get();
	const ktime_t duration = ktime_sub(now, ws->last_time);
	ws->total_time += duration;
	if (duration > ws->max_time)
		ws->max_time = duration;
	ws->last_time = now;
	// One step: one more registered event, one fewer in progress.
	const int count = atomic_add_return(static_cast<int>(WAKEUP_INPROGRESS_MAX), &combined_event_count);
	trace_wakeup_source_deactivate(ws->name, static_cast<unsigned int>(count));
	// A reader of the count may wait for the last event in progress.
	if (!(static_cast<unsigned int>(count) & WAKEUP_INPROGRESS_MAX) && waitqueue_active(&wakeup_count_wait_queue))
		wake_up(&wakeup_count_wait_queue);
}

extern "C" void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	SpinLockIrqSaveGuard guard(ws->lock);
	wakeup_source_activate_locked(ws);
	// Held until relaxed: a timed event no longer ends it.
	del_timer(&ws->timer);
	ws->timer_expires = 0;
}
EXPORT_SYMBOL_GPL(__pm_stay_awake);

extern "C" void __pm_relax(struct wakeup_source *ws)
{
	if (!ws)
		return;
	SpinLockIrqSaveGuard guard(ws->lock);
	if (ws->active)
		wakeup_source_deactivate_locked(ws);
}
EXPORT_SYMBOL_GPL(__pm_relax);

// A timed event ran out: deactivate, unless the source was re-armed for
// later or held since (timer_expires then differs or is 0). A re-arming
// that raced this run keeps its expiry, and its own run ends the event.
static void pm_wakeup_timer_fn(unsigned long data)
{
	auto *ws = reinterpret_cast<struct wakeup_source *>(data);
	SpinLockIrqSaveGuard guard(ws->lock);
	if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
		wakeup_source_deactivate_locked(ws);
		ws->expire_count++;
	}
}

extern "C" void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
	if (!ws)
		return;
	SpinLockIrqSaveGuard guard(ws->lock);
	wakeup_source_activate_locked(ws);
	if (!msec) {
		wakeup_source_deactivate_locked(ws);
		return;
	}
	unsigned long expires = jiffies + msecs_to_jiffies(msec);
	// 0 means "not armed".
	if (!expires)
		expires = 1;
	// An event that ends earlier than the one armed changes nothing.
	if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
		mod_timer(&ws->timer, expires);
		ws->timer_expires = expires;
	}
}
EXPORT_SYMBOL_GPL(__pm_wakeup_event);

extern "C" void wakeup_source_remove(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	{
		SpinLockIrqSaveGuard guard(events_lock);
		list_del_rcu(&ws->entry);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(wakeup_source_remove);

extern "C" void wakeup_source_drop(struct wakeup_source *ws)
{
	if (!ws)
		return;
	// The timer takes the source's lock: gone before the source is.
	del_timer_sync(&ws->timer);
	__pm_relax(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_drop);

extern "C" void wakeup_source_destroy(struct wakeup_source *ws)
{
	if (!ws)
		return;
	wakeup_source_drop(ws);
	kfree(ws->name);
	kfree(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_destroy);

extern "C" void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	wakeup_source_remove(ws);
	wakeup_source_destroy(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_unregister);

// Whether a suspend in progress must give way to any new event; set only
// when user space saved a count that was current (under events_lock).
extern "C" {
bool events_check_enabled;
}
static constinit unsigned int saved_count; // under events_lock

static void split_counters(unsigned int *registered, unsigned int *in_progress)
{
	unsigned int combined = pm_wakeup_combined_count();
	*registered = combined >> WAKEUP_INPROGRESS_BITS;
	*in_progress = combined & WAKEUP_INPROGRESS_MAX;
}

static unsigned int events_in_progress(void) { return pm_wakeup_combined_count() & WAKEUP_INPROGRESS_MAX; }

extern "C" bool pm_save_wakeup_count(unsigned int count)
{
	events_check_enabled = false;
	SpinLockIrqGuard guard(events_lock);
	unsigned int registered, in_progress;
	split_counters(&registered, &in_progress);
	if (registered == count && !in_progress) {
		saved_count = count;
		events_check_enabled = true;
	}
	return events_check_enabled;
}

extern "C" void pm_print_active_wakeup_sources(void)
{
	RcuReadGuard rcu;
	struct wakeup_source *ws, *last = nullptr;
	bool active = false;
	list_for_each_entry_rcu(ws, &wakeup_sources, entry) {
		if (ws->active) {
			pr_info("active wakeup source: %s\n", ws->name);
			active = true;
		} else if (!active && (!last || ktime_to_ns(ws->last_time) > ktime_to_ns(last->last_time))) {
			last = ws;
		}
	}
	if (!active && last)
		pr_info("last active wakeup source: %s\n", last->name);
}

extern "C" bool pm_wakeup_pending(void)
{
	bool ret = false;
	{
		SpinLockIrqSaveGuard guard(events_lock);
		if (events_check_enabled) {
			unsigned int registered, in_progress;
			split_counters(&registered, &in_progress);
			ret = registered != saved_count || in_progress;
			events_check_enabled = !ret;
		}
	}
	if (ret) {
		pr_info("PM: Wakeup pending, aborting suspend\n");
		pm_print_active_wakeup_sources();
	}
	return ret;
}

extern "C" bool pm_get_wakeup_count(unsigned int *count, bool block)
{
	unsigned int registered, in_progress;
	if (block) {
		// A signal ends the wait; the answer then says events remain.
		(void)wait_event_interruptible(wakeup_count_wait_queue, !events_in_progress());
	}
	split_counters(&registered, &in_progress);
	*count = registered;
	return !in_progress;
}

// Device-level calls: the device's power lock keeps its source from
// being detached and freed while it is used (power lock, then source lock).
extern "C" void pm_stay_awake(struct device *dev)
{
	if (!dev)
		return;
	SpinLockIrqSaveGuard guard(dev->power.lock);
	__pm_stay_awake(dev->power.wakeup);
}
EXPORT_SYMBOL_GPL(pm_stay_awake);

extern "C" void pm_relax(struct device *dev)
{
	if (!dev)
		return;
	SpinLockIrqSaveGuard guard(dev->power.lock);
	__pm_relax(dev->power.wakeup);
}
EXPORT_SYMBOL_GPL(pm_relax);

extern "C" void pm_wakeup_event(struct device *dev, unsigned int msec)
{
	if (!dev)
		return;
	SpinLockIrqSaveGuard guard(dev->power.lock);
	__pm_wakeup_event(dev->power.wakeup, msec);
}
EXPORT_SYMBOL_GPL(pm_wakeup_event);

extern "C" int device_wakeup_enable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	struct wakeup_source *ws = wakeup_source_register(dev_name(dev));
	if (!ws)
		return -ENOMEM;
	{
		SpinLockIrqSaveGuard guard(dev->power.lock);
		if (!dev->power.wakeup) {
			dev->power.wakeup = ws;
			return 0;
		}
	}
	// The first source stays; unregistering sleeps, so not under the lock.
	wakeup_source_unregister(ws);
	return -EEXIST;
}
EXPORT_SYMBOL_GPL(device_wakeup_enable);

extern "C" int device_wakeup_disable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	struct wakeup_source *ws;
	{
		SpinLockIrqSaveGuard guard(dev->power.lock);
		ws = dev->power.wakeup;
		dev->power.wakeup = nullptr;
	}
	wakeup_source_unregister(ws);
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_disable);

// A registered device's "wakeup" files come and go with the capability;
// one not yet registered gets them with its "power" directory.
extern "C" void device_set_wakeup_capable(struct device *dev, bool capable)
{
	if (dev->power.can_wakeup == capable)
		return;
	if (dev->p && dev->p->added) {
		if (capable) {
			// Without its files the device stays incapable.
			if (wakeup_sysfs_add(dev))
				return;
		} else {
			wakeup_sysfs_remove(dev);
		}
	}
	dev->power.can_wakeup = capable;
}
EXPORT_SYMBOL_GPL(device_set_wakeup_capable);

extern "C" int device_set_wakeup_enable(struct device *dev, bool enable)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}
EXPORT_SYMBOL_GPL(device_set_wakeup_enable);

extern "C" int device_init_wakeup(struct device *dev, bool enable)
{
	if (!dev)
		return -EINVAL;
	if (enable) {
		device_set_wakeup_capable(dev, true);
		return device_wakeup_enable(dev);
	}
	if (dev->power.can_wakeup)
		device_wakeup_disable(dev);
	device_set_wakeup_capable(dev, false);
	return 0;
}
EXPORT_SYMBOL_GPL(device_init_wakeup);

namespace {

void print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
	SpinLockIrqSaveGuard guard(ws->lock);
	ktime_t total_time = ws->total_time;
	ktime_t max_time = ws->max_time;
	ktime_t prevent_sleep_time = ws->prevent_sleep_time;
	ktime_t active_time = 0;
	if (ws->active) {
		const ktime_t now = ktime_get();
		active_time = ktime_sub(now, ws->last_time);
		total_time = ktime_add(total_time, active_time);
		if (active_time > max_time)
			max_time = active_time;
		if (ws->autosleep_enabled)
			prevent_sleep_time = ktime_add(prevent_sleep_time, ktime_sub(now, ws->start_prevent_time));
	}
	seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n",
		   ws->name ? ws->name : "", ws->active_count, ws->event_count, ws->wakeup_count, ws->expire_count,
		   static_cast<long long>(ktime_to_ms(active_time)), static_cast<long long>(ktime_to_ms(total_time)),
		   static_cast<long long>(ktime_to_ms(max_time)), static_cast<long long>(ktime_to_ms(ws->last_time)),
		   static_cast<long long>(ktime_to_ms(prevent_sleep_time)));
}

} // namespace

extern "C" int wakeup_sources_stats_show(struct seq_file *m, void *)
{
	seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\tmax_time"
		    "\tlast_change\tprevent_suspend_time\n");
	RcuReadGuard rcu;
	struct wakeup_source *ws;
	list_for_each_entry_rcu(ws, &wakeup_sources, entry)
		print_wakeup_source_stats(m, ws);
	return 0;
}

static int __init wakeup_sources_debugfs_init(void)
{
	debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr,
			    &single_show_file_fops<wakeup_sources_stats_show>);
	return 0;
}
postcore_initcall(wakeup_sources_debugfs_init);
