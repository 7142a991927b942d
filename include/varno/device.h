// Devices: the record drivers and the memory services share, and the core
// of the device model: buses, drivers and classes, each with its sysfs
// directory (/sys/devices, /sys/bus, /sys/class, /sys/dev) and uevents.
#pragma once

#include <asm/device.h>
#include <varno/compiler.h>
#include <varno/klist.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/spinlock.h>
#include <varno/stdarg.h>
#include <varno/sysfs.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;
struct bus_type;
struct dev_pin_info;
struct class_; // the class record ("class" is a C++ keyword)
struct iommu_ops;
struct iommu_group;
struct module;
struct kobj_uevent_env;
struct notifier_block;

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

// An attribute showing or storing the variable `var` points at.
struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

extern "C" {
// Show and store for an int, an unsigned long (shown in hex) and a bool;
// numbers are read in automatic base. A store takes the whole write or
// fails with -EINVAL.
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
}

#define DEVICE_ATTR(_name, _mode, _show, _store)                                   \
	struct device_attribute dev_attr_##_name = {{#_name, _mode}, _show, _store}

// Kinds of devices within a bus or class.
struct device_type {
	const char *name; // sent as DEVTYPE
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, u16 *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

// Events of a bus's notifier chain.
inline constexpr unsigned long BUS_EVENT_DEVICE_ADDED = 1;
inline constexpr unsigned long BUS_EVENT_DEVICE_REMOVED = 2;
inline constexpr unsigned long BUS_EVENT_BINDING_DRIVER = 3;
inline constexpr unsigned long BUS_EVENT_BOUND_DRIVER = 4;
inline constexpr unsigned long BUS_EVENT_UNBINDING_DRIVER = 5;
inline constexpr unsigned long BUS_EVENT_UNBOUND_DRIVER = 6;

struct bus_type {
	const char *name;
	const char *dev_name; // base of automatic names "%s%u" with the device id
	struct device *dev_root;
	struct device_attribute *dev_attrs; // ends with an entry with an empty name
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;

	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);

	const struct dev_pm_ops *pm;
	const struct iommu_ops *iommu_ops; // the bus's IOMMU driver; set once by bus_set_iommu
	struct subsys_private *p;
};

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;
	bool suppress_bind_attrs; // no "bind"/"unbind" files
	const void *of_match_table;
	const void *acpi_match_table;

	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct dev_pm_ops *pm;

	struct driver_private *p;
};

struct class_ {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs; // ends with an entry without a name
	const struct attribute_group **dev_groups;
	struct kobject *dev_kobj;

	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, u16 *mode);

	void (*class_release)(struct class_ *cls);
	void (*dev_release)(struct device *dev);

	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);

	const void *ns_type;
	const void *(*namespace_)(struct device *dev);

	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf,
			 size_t count);
};

// A class file that shows a fixed text.
struct class_attribute_string {
	struct class_attribute attr;
	char *str;
};

struct class_compat {
	struct kobject *kobj;
};

// Code following a class's members as they come and go.
struct class_interface {
	struct list_head node;
	struct class_ *class_;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
	// The class record pinned by registration: the class may be
	// unregistered first, and its pointer to the record goes then.
	struct subsys_private *class_p;
};

// Files of a bus directory and of a driver directory, called with the bus
// or the driver.
struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *drv, char *buf);
	ssize_t (*store)(struct device_driver *drv, const char *buf, size_t count);
};

// Code following the devices of a bus (a subsystem) as they come and go:
// add_dev is called for each device present at registration and each one
// added later, remove_dev for each one removed and for all at
// unregistration.
struct subsys_interface {
	const char *name;
	struct bus_type *subsys;
	struct list_head node; // in the bus's interfaces, under its "subsys mutex"
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

struct device {
	struct device *parent;
	struct device_private *p; // from the first device_add to the release
	struct kobject kobj;	  // the name and the reference count
	const char *init_name;	  // name given before registration
	const struct device_type *type;
	struct mutex mutex; // serialises binding, probing and shutdown

	struct bus_type *bus;
	struct device_driver *driver; // the bound driver, under `mutex`
	void *platform_data;	      // for board code
	void *driver_data;	      // the bound driver's

	int numa_node; // NUMA_NO_NODE (-1) when none
	u64 *dma_mask;
	u64 coherent_dma_mask;
	unsigned long dma_pfn_offset;
	struct list_head dma_pools; // the device's DMA pools, under pools_lock
	struct dev_archdata archdata;

	void *acpi_node; // firmware companion
	// The pin-control handle and states bound before the driver probes;
	// null while no driver is bound.
	struct dev_pin_info *pins;

	dev_t devt; // major 0: no device node
	u32 id;	    // instance number for bus-made names

	spinlock_t devres_lock;
	struct list_head devres_head; // managed resources, under devres_lock

	struct klist_node knode_class; // in the class's member klist
	struct class_ *class_;
	const struct attribute_group **groups;

	void (*release)(struct device *dev);
	// Written only by the IOMMU core's group functions; NULL when none.
	struct iommu_group *iommu_group;

	bool offline_disabled : 1;
	bool offline : 1;
	struct dev_pm_info power;
	struct dev_pm_domain *pm_domain; // its table comes before the device's own
};

// Whether the device may wake the system: capable, with a source.
static inline bool device_may_wakeup(const struct device *dev)
{
	return dev->power.can_wakeup && dev->power.wakeup != nullptr;
}

static inline int dev_to_node(const struct device *dev) { return dev ? dev->numa_node : -1; }

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
	return container_of(kobj, struct device, kobj);
}

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }

static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }

extern "C" {
// The sysfs files of a device; nothing for a device not in sysfs.
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
// -EINVAL for a null device.
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);

// The device's name; declared weak so that code built without the device
// model can test for it.
const char *dev_name(const struct device *dev) __attribute__((weak));
int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
// The bound driver's name, else the bus's, else the class's, else "".
const char *dev_driver_string(const struct device *dev);

void device_initialize(struct device *dev);
[[nodiscard]] int device_add(struct device *dev);
// Renames a registered device, its class link and its directory.
int device_rename(struct device *dev, const char *new_name);
void device_del(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data));

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
				   const char *fmt, va_list args) __printf(5, 0);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...) __printf(6, 7);
void device_destroy(struct class_ *cls, dev_t devt);

struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);

// Buses and drivers.
[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
// A reference on the bus's directory (and record); null passes through,
// and a bus not registered is returned without one.
struct bus_type *bus_get(struct bus_type *bus);
void bus_put(struct bus_type *bus);
// A bus with a root device of its name under /sys/devices/system holding
// its parentless devices; `groups` are the root's attribute groups.
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
// The same under /sys/devices/virtual.
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
struct kobject *virtual_device_parent(struct device *dev);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct kset *bus_get_kset(struct bus_type *bus);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
// Walks of a driver's bound devices: -EINVAL (or null) for a driver not
// registered; a found device comes with a reference.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));
// -EINVAL for a null (or, for a driver, unregistered) owner.
int bus_create_file(struct bus_type *bus, const struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, const struct bus_attribute *attr);
int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr);
// The device of that name (one trailing newline ignored), with a reference.
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
// The registered driver of that name, without a reference; null when none.
struct device_driver *driver_find(const char *name, struct bus_type *bus);
// Offer unbound devices (every one, or this one after unbinding it) to
// the bus's drivers again.
int bus_rescan_devices(struct bus_type *bus);
// -ENODEV without an interface or bus, -EINVAL for a bus not registered.
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
// The device with that id, tried first right after `hint`; with a reference.
struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint);
// Reorders the bus's devices: each, in the current order, goes before the
// first already placed that it compares at most equal to.
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
int device_reprobe(struct device *dev);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
// Binds the device to a matching driver of its bus: 1 bound, 0 none, <0 error.
int device_attach(struct device *dev);
// Probes one pair, the device's lock held: 1 bound, 0 declined or failed,
// -ENODEV for a device that is not registered.
int driver_probe_device(struct device_driver *drv, struct device *dev);
// Offers every device of the driver's bus to it; unbinds all its devices,
// newest binding first.
int driver_attach(struct device_driver *drv);
void driver_detach(struct device_driver *drv);
// -EBUSY while probes run, else 0; and a wait until none runs.
int driver_probe_done(void);
void wait_for_device_probe(void);
// The bus's notifier chain, called with the device as data.
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
void device_release_driver(struct device *dev);
// Binds a device to a driver the caller chose; the device lock is held.
int device_bind_driver(struct device *dev);

// Classes.
[[nodiscard]] int __class_register(struct class_ *cls, void *key);
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, void *key);
void class_destroy(struct class_ *cls);
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data));
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}
// Prints "%s\n" of a class_attribute_string's text.
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
// A directory of links under /sys/class for a class that moved.
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);

// Device messages: "<driver> <device>: <text>" at the level given.
// A message in the caller's own form at a numeric level (0-7), carrying
// the device's record header; what was printed.
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);

void driver_init(void);
// Calls every device's shutdown operation, newest device first.
void device_shutdown(void);
// Taking a device off and on line through its bus: 0 done (or the bus has
// no such operations), 1 already in that state, or a negative error.
int device_offline(struct device *dev);
// Whether the device's bus can take it offline and back.
bool device_supports_offline(const struct device *dev);
int device_online(struct device *dev);
// The lock serialising onlining and offlining; the sysfs form restarts the
// system call instead of waiting.
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
}

// The device-hotplug lock for a scope.
class DeviceHotplugGuard {
public:
	DeviceHotplugGuard() { lock_device_hotplug(); }
	~DeviceHotplugGuard() { unlock_device_hotplug(); }
	DeviceHotplugGuard(const DeviceHotplugGuard &) = delete;
	DeviceHotplugGuard &operator=(const DeviceHotplugGuard &) = delete;
};

// Makes a device of `cls` named `name` and registers it; `release` frees
// the record when its last reference goes, so a failed registration is
// put and released, and only the error comes back.
struct device *device_create_named(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
				   const struct attribute_group **groups, void (*release)(struct device *),
				   const char *name);

#define class_create(owner, name) __class_create((owner), (name), nullptr)
#define class_register(cls) __class_register((cls), nullptr)
#define root_device_register(name) __root_device_register((name), nullptr)
#define dev_info _dev_info
#define dev_dbg(dev, fmt, ...) ((void)(dev))
