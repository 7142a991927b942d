// Wakeup sources: named objects that are "active" while an event that a
// system suspend must not lose is being handled.
//
// This system has no system sleep yet, so nothing consults the sources
// before suspending; they keep their counts and times so that their users
// (epoll's EPOLLEV_WAKEUP items) are complete and the suspend core can build
// on them.
#pragma once

#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>

struct wakeup_source {
	// A private copy, freed with the source.
	const char *name;
	// In wakeup_sources, newest first; under events_lock, read under RCU.
	struct list_head entry;
	// Guards everything below.
	spinlock_t lock;
	// Ends a timed event (__pm_wakeup_event); timer_expires is its expiry
	// in jiffies, 0 while not armed.
	struct timer_list timer;
	unsigned long timer_expires;
	ktime_t total_time;
	ktime_t max_time;
	ktime_t last_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	// Deactivations the timer made.
	unsigned long expire_count;
	bool active;
};

extern "C" {
// A new registered source with a copy of name, or null.
struct wakeup_source *wakeup_source_register(const char *name);
// Unlinks, deactivates and frees it; null is ignored.
void wakeup_source_unregister(struct wakeup_source *ws);
// Signals an event and holds the source active; null is ignored.
void __pm_stay_awake(struct wakeup_source *ws);
// Ends the activation; null is ignored.
void __pm_relax(struct wakeup_source *ws);
// Signals an event that holds the source active for msec milliseconds (a
// later expiry wins; 0 ends it at once); null is ignored.
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
// Registered events and events in progress, as one combined count.
unsigned int pm_wakeup_combined_count(void);
// While set, any new wake-up event aborts a system transition.
extern bool events_check_enabled;
// Saves count (the registered events) and enables checking if it is
// current and nothing is in progress; returns whether checking is on.
bool pm_save_wakeup_count(unsigned int count);
// Whether an event arrived since the saved count (checking then stops);
// false while checking is off.
bool pm_wakeup_pending(void);
void pm_print_active_wakeup_sources(void);
}
