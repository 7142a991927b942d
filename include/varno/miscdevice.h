// Small character devices that share major 10, one minor each.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct device;
struct file_operations;

// Major of every misc device.
constexpr int MISC_MAJOR = 10;
// The minor a driver asks for when any free one will do; registration
// writes the one it got back into the record.
constexpr int MISC_DYNAMIC_MINOR = 255;

// Filled by the driver (minor, name and fops; parent, nodename and mode
// optionally) and registered with misc_register. The record stays the
// driver's; the registry links it into its list while registered.
struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list; // on misc_list, under misc_mtx
	struct device *parent;
	struct device *this_device; // set by misc_register
	const char *nodename;
	umode_t mode;
};

extern "C" {
// 0, or -EBUSY when the fixed minor is taken or no dynamic minor is free,
// or the error of creating the device.
[[nodiscard]] int misc_register(struct miscdevice *misc);
// 0, or -EINVAL (with a warning) for a record whose registration failed.
int misc_deregister(struct miscdevice *misc);
}
