// Wakeup sources and the combined wakeup-event count.
//
// combined_event_count holds two counts in one atomic word so that a reader
// sees them change together: the high 16 bits count finished (registered)
// events, the low 16 bits count events in progress.
#include <trace/events/power.h>
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timekeeping.h>

namespace {
constexpr unsigned int WAKEUP_INPROGRESS_BITS = 16;
constexpr unsigned int WAKEUP_INPROGRESS_MAX = (1u << WAKEUP_INPROGRESS_BITS) - 1;
} // namespace

static void pm_wakeup_timer_fn(unsigned long data);

static constinit atomic_t combined_event_count = ATOMIC_INIT(0);

// Guards changes of wakeup_sources; taken with interrupts saved.
static DEFINE_SPINLOCK(events_lock);
static LIST_HEAD(wakeup_sources);

extern "C" unsigned int pm_wakeup_combined_count(void)
{
	return static_cast<unsigned int>(atomic_read(&combined_event_count));
}

extern "C" struct wakeup_source *wakeup_source_register(const char *name)
{
	auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	if (name) {
		ws->name = kstrdup(name, GFP_KERNEL);
		if (!ws->name) {
			kfree(ws);
			return nullptr;
		}
	}
	spin_lock_init(&ws->lock);
	setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
	ws->last_time = ktime_get();
	SpinLockIrqSaveGuard guard(events_lock);
	list_add_rcu(&ws->entry, &wakeup_sources);
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_register);

static void wakeup_source_activate_locked(struct wakeup_source *ws)
{
	lockdep_assert_held(&ws->lock);
	ws->event_count++;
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

extern "C" void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	{
		SpinLockIrqSaveGuard guard(events_lock);
		list_del_rcu(&ws->entry);
	}
	synchronize_rcu();
	// The timer takes the source's lock: gone before the source is.
	del_timer_sync(&ws->timer);
	__pm_relax(ws);
	kfree(ws->name);
	kfree(ws);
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
