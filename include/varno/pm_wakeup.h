// Wakeup sources: named objects that are "active" while an event that a
// system suspend must not lose is being handled.
//
// The freezer consults them (pm_wakeup_pending) before it lets a transition
// go on; their users are devices that may wake the system and epoll's
// EPOLLEV_WAKEUP items.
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
	// Prevent-sleep stretches count only with autosleep, which nothing in
	// this system turns on: both stay 0.
	ktime_t start_prevent_time;
	ktime_t prevent_sleep_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	// Deactivations the timer made.
	unsigned long expire_count;
	// Events signalled while a transition had to give way to any event.
	unsigned long wakeup_count;
	bool active : 1;
	bool autosleep_enabled : 1;
};

struct device;
struct seq_file;

extern "C" {
// Zeroes the record and sets its name (not copied).
void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
// A zeroed record with a private copy of name (none for a null name), or
// null; not yet listed.
struct wakeup_source *wakeup_source_create(const char *name);
// Readies the lock and the timer and lists the source, inactive.
void wakeup_source_add(struct wakeup_source *ws);
// Unlinks the source and waits until no reader of the list can see it.
void wakeup_source_remove(struct wakeup_source *ws);
// Stops its timer and ends any activation.
void wakeup_source_drop(struct wakeup_source *ws);
// Drops the source and frees its name and the record.
void wakeup_source_destroy(struct wakeup_source *ws);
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
// Stores the registered events in *count; true when none is in progress.
// With block, first waits (interruptibly) until none is in progress.
bool pm_get_wakeup_count(unsigned int *count, bool block);
// Whether an event arrived since the saved count (checking then stops);
// false while checking is off.
bool pm_wakeup_pending(void);
void pm_print_active_wakeup_sources(void);

// The same on a device's own source, under its power lock; a null device
// or a device without a source is ignored.
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_event(struct device *dev, unsigned int msec);

// Wake-up of a device: -EINVAL for a null device or one that is not
// wakeup-capable; enabling gives it a source named after it (-ENOMEM,
// -EEXIST when it has one already).
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_set_wakeup_enable(struct device *dev, bool enable);
void device_set_wakeup_capable(struct device *dev, bool capable);
// Makes the device capable and enables its wake-up, or disables it and
// makes it not capable (0); -EINVAL for a null device.
int device_init_wakeup(struct device *dev, bool enable);

// The debugfs file "wakeup_sources": a header line, then one line of
// counts and times (in milliseconds) per source.
int wakeup_sources_stats_show(struct seq_file *m, void *unused);
}
