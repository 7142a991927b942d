// The device model's power-management parts that only it calls: a
// device's "power" directory and the groups merged into it, and a
// device's place in the system-sleep phase lists.
#pragma once

struct device;
struct list_head;
struct mutex;

extern "C" {
// The name of every power group, and so of the directory: "power".
extern const char power_group_name[];

// Makes the directory with its always-present files and merges the
// runtime, wakeup and latency-tolerance groups the device qualifies for;
// on failure nothing is left. Called by device_add.
int dpm_sysfs_add(struct device *dev);
// Takes the directory away, with the device's QoS set. Called by
// device_del.
void dpm_sysfs_remove(struct device *dev);

int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);
void rpm_sysfs_remove(struct device *dev);

// Guards the five phase lists; never held across a device's callback.
// A device lock may be held when it is taken (a driver adding children
// under its parent's lock), never the other way round.
extern struct mutex dpm_list_mtx;
// Every registered device, parents before children; dpm_list_mtx.
extern struct list_head dpm_list;

// Prepares a new device's sleep state: nothing ran, no list, its
// completion done. Called by device_initialize.
void device_pm_sleep_init(struct device *dev);
// Puts a device at the end of dpm_list; called by device_add once the
// bus has it.
void device_pm_add(struct device *dev);
// Takes it off whatever list holds it, releases anyone waiting for it,
// and ends its wake-up source and runtime power management. Called by
// device_del.
void device_pm_remove(struct device *dev);
// Reorder dpm_list; the caller holds device_pm_lock.
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
}

// The lists a transition walks: the system's, or a test's own set over
// devices it took off dpm_list, so that a test never suspends a device
// of the machine.
struct dpm_phase_lists {
	struct list_head *registered;
	struct list_head *prepared;
	struct list_head *suspended;
	struct list_head *late_early;
	struct list_head *noirq;
};
// Makes the phases walk `lists` (null: the system's); the set walked
// before. Taken under dpm_list_mtx.
const struct dpm_phase_lists *dpm_walk_lists(const struct dpm_phase_lists *lists);
