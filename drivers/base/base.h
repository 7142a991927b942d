// The device model's private records, shared by its files only.
#pragma once

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/klist.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

// A list of devices that is walked with callbacks that may sleep: members
// are added and removed under `lock`; a walk takes a snapshot of the
// members, each with a reference, so callbacks run without the lock and a
// member may leave the list meanwhile.
struct device_list {
	spinlock_t lock;
	struct list_head head;
};

static inline void device_list_init(struct device_list *list)
{
	spin_lock_init(&list->lock);
	INIT_LIST_HEAD(&list->head);
}

// Per bus or class (one record serves both).
struct subsys_private {
	struct kset subsys;	      // /sys/bus/<name> or /sys/class/<name>
	struct kset *devices_kset;    // a bus's devices directory
	struct kset *drivers_kset;    // a bus's drivers directory
	struct kset glue_dirs;	      // a class's directories under parents of other kinds
	// Members, through knode_bus or knode_class; each linked node holds a
	// reference on its device.
	struct klist klist_devices;
	struct list_head interfaces; // class interfaces, under `mutex`
	struct mutex mutex;	     // "subsys mutex"
	// The bus's drivers, added under drivers_mutex; walks need no lock.
	struct klist klist_drivers;
	struct mutex drivers_mutex; // also held while a device looks for a driver
	struct blocking_notifier_head bus_notifier; // a bus's BUS_EVENT_* chain
	bool drivers_autoprobe;
	struct bus_type *bus;
	struct class_ *class_;
};

struct device_private {
	struct klist klist_children;	// each linked node holds a reference on its child
	struct klist_node knode_parent; // in the parent's klist_children
	struct list_head knode_driver;	// in the bound driver's devices
	struct klist_node knode_bus;	// in the bus's klist_devices
	struct list_head deferred_probe;
	struct list_head knode_all; // in the list of all devices, oldest first
	struct device *device;
	// The bus record this device holds a reference on while it is on the
	// bus: its removal leaves that record even if the bus was registered
	// again meanwhile.
	struct subsys_private *bus_p;
	bool added; // between device_add and device_del
};

struct driver_private {
	struct kobject kobj; // /sys/bus/<bus>/drivers/<name>; its release frees the record
	// Bound devices through their knode_driver; links change under the
	// list's lock with the device's mutex held, so walks need neither
	// the bus's drivers_mutex nor the device's.
	struct device_list klist_devices;
	struct klist_node knode_bus;	// in the bus's klist_drivers
	struct device_driver *driver;
	struct subsys_private *bus_p; // referenced from registration to unregistration
	// The /sys/module entry of a built-in driver's module (mod_name), for
	// the links module_add_driver makes; the module kset holds the entry.
	struct module_kobject *mkobj;
};

// Adds entries 0 to count - 1 in order; the first failure takes back those
// added before it, newest first, and is returned.
template <typename Add, typename Remove> int add_each_or_none(int count, Add add, Remove remove)
{
	for (int i = 0; i < count; i++) {
		if (const int error = add(i)) {
			while (--i >= 0)
				remove(i);
			return error;
		}
	}
	return 0;
}

// The entries of an attribute table that ends at one without a name (none
// for a null table).
template <typename Attr> int attr_table_length(const Attr *attrs)
{
	int n = 0;
	if (attrs)
		while (attrs[n].attr.name)
			n++;
	return n;
}

// A walk of a klist that goes on after `start` while that node is still on
// the list, else from the first node: a start that has left the list
// meanwhile restarts the walk rather than following its stale links. The
// check and the reference on `start` are taken under the list's lock,
// which a node's final unlink needs.
class KlistWalk {
public:
	KlistWalk(struct klist *k, struct klist_node *start)
	{
		SpinLockGuard guard(k->k_lock);
		const bool on_list = start && klist_node_list(start) == k;
		restarted_ = start && !on_list;
		klist_iter_init_node(k, &iter_, on_list ? start : nullptr);
	}
	KlistWalk(const KlistWalk &) = delete;
	KlistWalk &operator=(const KlistWalk &) = delete;
	~KlistWalk() { klist_iter_exit(&iter_); }

	struct klist_node *next() { return klist_next(&iter_); }
	// Whether a start was given that was not on the list.
	bool restarted() const { return restarted_; }

private:
	struct klist_iter iter_;
	bool restarted_ = false;
};

// Calls fn on each device of a device klist after `start` until one returns
// non-zero, which is returned. The walk's reference on the current node
// keeps that device linked, and so referenced, while fn runs.
template <typename NodeToDev, typename Fn>
int klist_for_each_device(struct klist *k, struct klist_node *start, NodeToDev node_to_dev, Fn fn)
{
	KlistWalk walk(k, start);
	while (struct klist_node *n = walk.next())
		if (const int error = fn(node_to_dev(n)))
			return error;
	return 0;
}

// The first device after `start` that `match` accepts, with a reference
// for the caller, or nullptr.
template <typename NodeToDev, typename Match>
struct device *klist_find_device(struct klist *k, struct klist_node *start, NodeToDev node_to_dev, Match match)
{
	KlistWalk walk(k, start);
	while (struct klist_node *n = walk.next()) {
		struct device *dev = node_to_dev(n);
		if (match(dev))
			return get_device(dev);
	}
	return nullptr;
}

// A reference-holding copy of a device list, released on scope exit.
class DeviceSnapshot {
public:
	DeviceSnapshot() = default;
	DeviceSnapshot(const DeviceSnapshot &) = delete;
	DeviceSnapshot &operator=(const DeviceSnapshot &) = delete;
	~DeviceSnapshot()
	{
		for (size_t i = 0; i < count_; i++)
			put_device(devices_[i]);
		kfree(devices_);
	}

	// Fills the copy from `list`, whose members are found from their node by
	// `node_to_dev`. 0 or -ENOMEM.
	template <typename NodeToDev>
	int take(struct device_list *list, NodeToDev node_to_dev)
	{
		for (;;) {
			size_t want = 0;
			{
				SpinLockGuard guard(list->lock);
				struct list_head *pos;
				list_for_each(pos, &list->head)
					want++;
			}
			want += 4;
			auto **devices = static_cast<struct device **>(kmalloc(want * sizeof(struct device *), GFP_KERNEL));
			if (!devices)
				return -ENOMEM;
			size_t n = 0;
			bool fits = true;
			{
				SpinLockGuard guard(list->lock);
				struct list_head *pos;
				list_for_each(pos, &list->head) {
					if (n == want) {
						fits = false;
						break;
					}
					devices[n++] = get_device(node_to_dev(pos));
				}
			}
			if (fits) {
				devices_ = devices;
				count_ = n;
				return 0;
			}
			for (size_t i = 0; i < n; i++)
				put_device(devices[i]);
			kfree(devices);
		}
	}

	size_t size() const { return count_; }
	struct device *operator[](size_t i) const { return devices_[i]; }

	// The index after `start` (0 when `start` is null or not found).
	size_t after(const struct device *start) const
	{
		if (!start)
			return 0;
		for (size_t i = 0; i < count_; i++)
			if (devices_[i] == start)
				return i + 1;
		return 0;
	}

	// Calls fn on each device of a copy of `list` after `start` (from the
	// first when start is null) until one returns non-zero, which is
	// returned; -ENOMEM when the list could not be copied.
	template <typename NodeToDev, typename Fn>
	static int for_each(struct device_list *list, NodeToDev node_to_dev, const struct device *start, Fn fn)
	{
		DeviceSnapshot devices;
		if (const int error = devices.take(list, node_to_dev))
			return error;
		for (size_t i = devices.after(start); i < devices.size(); i++)
			if (const int error = fn(devices[i]))
				return error;
		return 0;
	}

	// The first device after `start` that `match` accepts, with a
	// reference for the caller, or nullptr.
	template <typename NodeToDev, typename Match>
	static struct device *find(struct device_list *list, NodeToDev node_to_dev, const struct device *start,
				   Match match)
	{
		DeviceSnapshot devices;
		if (devices.take(list, node_to_dev))
			return nullptr;
		for (size_t i = devices.after(start); i < devices.size(); i++)
			if (match(devices[i]))
				return get_device(devices[i]);
		return nullptr;
	}

private:
	struct device **devices_ = nullptr;
	size_t count_ = 0;
};

extern "C" {
extern struct kset *devices_kset;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int driver_sysfs_add(struct device *dev);
void driver_sysfs_remove(struct device *dev);
void driver_deferred_probe_add(struct device *dev);
// Binds the device's pins before its driver probes (drivers/base/pinctrl.cpp):
// 0, or -EPROBE_DEFER while a controller its maps name is missing.
int pinctrl_bind_pins(struct device *dev);
void driver_deferred_probe_del(struct device *dev);
void driver_deferred_probe_trigger(void);
// Waits until the retries queued so far have run (nothing before the late
// initcall, which starts them).
void driver_deferred_probe_flush(void);
// Calls the bus's notifier chain with `event` for the device.
void bus_notify(struct device *dev, unsigned long event);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
void class_add_device(struct device *dev);
void class_remove_device(struct device *dev);
int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
int hypervisor_init(void);
// The "module" link of a driver and its "<bus>:<driver>" link in the
// module's "drivers" directory; failures are ignored (the links may exist).
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);
}
