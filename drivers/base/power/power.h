// The device model's power-management parts that only it calls: a
// device's "power" directory and the groups merged into it.
#pragma once

struct device;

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
}
