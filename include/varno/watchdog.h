// Hardware watchdog timers: a driver describes its timer with a
// watchdog_device and its operations and registers it; the framework gives
// it the device files /dev/watchdogN (and /dev/watchdog for the first),
// with open-starts, write-pings, the magic close and the fixed ioctl set.
#pragma once

#include <asm/bitops.h>
#include <uapi/varno/watchdog.h>
#include <varno/cdev.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct device;
struct module;
struct watchdog_device;

// Slots in this order. start and stop are mandatory; without ping, start
// pings. Every operation but ref and unref runs under the device's lock.
struct watchdog_ops {
	struct module *owner;
	int (*start)(struct watchdog_device *wdd);
	int (*stop)(struct watchdog_device *wdd);
	int (*ping)(struct watchdog_device *wdd);
	unsigned int (*status)(struct watchdog_device *wdd);
	int (*set_timeout)(struct watchdog_device *wdd, unsigned int t);
	unsigned int (*get_timeleft)(struct watchdog_device *wdd);
	// Called on open and release; unref may free the device.
	void (*ref)(struct watchdog_device *wdd);
	void (*unref)(struct watchdog_device *wdd);
	// Driver-specific commands: -ENOIOCTLCMD leaves the command to the
	// framework, any other result is the command's.
	long (*ioctl)(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg);
};

// Bits of watchdog_device.status, changed with atomic bit operations.
enum class WatchdogStatus : long {
	active = 0,	     // the timer runs
	open = 1,	     // the device file is open
	release_allowed = 2, // the magic character was written
	no_way_out = 3,	     // set by the driver before registration: never stopped
	unregistered = 4,    // final: every operation gives -ENODEV
};

// Filled by the driver (info, ops, timeouts, parent, driver_data and the
// no-way-out bit) before watchdog_register_device; the record stays the
// driver's and must outlive every open file of the device.
struct watchdog_device {
	int id;		     // assigned at registration, 0 ... 31
	struct cdev cdev;    // /dev/watchdogN
	struct device *dev;  // the class device "watchdogN"; null when unregistered
	struct device *parent;
	const struct watchdog_info *info;
	const struct watchdog_ops *ops;
	unsigned int bootstatus;  // reported as is
	unsigned int timeout;	  // seconds; 0 = unknown
	unsigned int min_timeout; // seconds
	unsigned int max_timeout; // seconds; 0 = no limits
	void *driver_data;
	struct mutex lock; // serialises the operations and the unregistered test
	unsigned long status; // WatchdogStatus bits
};

inline bool watchdog_status_test(const struct watchdog_device *wdd, WatchdogStatus bit)
{
	return test_bit(static_cast<long>(bit), &wdd->status);
}

inline void watchdog_status_set(struct watchdog_device *wdd, WatchdogStatus bit)
{
	set_bit(static_cast<long>(bit), &wdd->status);
}

inline void watchdog_status_clear(struct watchdog_device *wdd, WatchdogStatus bit)
{
	clear_bit(static_cast<long>(bit), &wdd->status);
}

inline bool watchdog_status_test_and_set(struct watchdog_device *wdd, WatchdogStatus bit)
{
	return test_and_set_bit(static_cast<long>(bit), &wdd->status);
}

inline bool watchdog_status_test_and_clear(struct watchdog_device *wdd, WatchdogStatus bit)
{
	return test_and_clear_bit(static_cast<long>(bit), &wdd->status);
}

extern "C" {
// 0, or -EINVAL (no device, info, ops, start or stop), or the error of
// allocating an identifier, registering the device files or creating the
// class device.
[[nodiscard]] int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
// Takes a non-zero module parameter as the timeout when it is within the
// device's limits: 0, or -EINVAL for one out of them.
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);
}
