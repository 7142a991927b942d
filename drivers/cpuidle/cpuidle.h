// What the parts of the processor-idle framework share: the core, the
// driver and governor registries and the sysfs files.
//
// Lock order: cpuidle_lock (a mutex) before cpuidle_driver_lock (a
// spinlock). The idle loop takes neither: it reads `initialized`, `off`,
// `use_deepest_state`, the current governor and a device's `enabled`
// bit, and writers clear `initialized` and wait for every processor to
// take an interrupt before they take a governor or driver out of use.
#pragma once

#include <varno/cpuidle.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>

struct device;

extern "C" {
// Serialises registration, governor switching and the sysfs stores.
extern struct mutex cpuidle_lock;
// Guards the current driver, its `refcnt` and `bctimer`.
extern spinlock_t cpuidle_driver_lock;

extern struct list_head cpuidle_detected_devices; // cpuidle_lock
extern struct list_head cpuidle_governors;        // cpuidle_lock
extern struct cpuidle_governor *cpuidle_curr_governor; // cpuidle_lock; read by the idle loop

int cpuidle_switch_governor(struct cpuidle_governor *gov);

// sysfs (drivers/cpuidle/sysfs.cpp).
int cpuidle_add_interface(struct device *dev);
void cpuidle_remove_interface(struct device *dev);
int cpuidle_add_device_sysfs(struct cpuidle_device *device);
void cpuidle_remove_device_sysfs(struct cpuidle_device *device);
int cpuidle_add_sysfs(struct cpuidle_device *dev);
void cpuidle_remove_sysfs(struct cpuidle_device *dev);
}

// Whether the boot option "cpuidle_sysfs_switch" was given.
bool cpuidle_sysfs_switch_enabled();
