// The device core: initialising, naming, registering and removing devices,
// their references and release, child walks, class-device creation and
// device messages.
#include "base.h"

#include <varno/err.h>
#include <varno/export.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

// Hooks for platform code, called as devices come and go; null unless set.
extern "C" {
int (*platform_notify)(struct device *dev) = nullptr;
int (*platform_notify_remove)(struct device *dev) = nullptr;
}

// Every registered device, in the order of registration: shut down newest
// first, so children go before their parents.
static constinit struct device_list all_devices = {__SPIN_LOCK_UNLOCKED(all_devices.lock), LIST_HEAD_INIT(all_devices.head)};

static void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		       kobject_name(kobj) ? kobject_name(kobj) : "");
	kfree(p);
}

static constinit const struct kobj_type device_ktype = {device_release};

extern "C" const char *dev_name(const struct device *dev)
{
	if (dev->init_name)
		return dev->init_name;
	const char *name = kobject_name(&dev->kobj);
	return name ? name : "";
}

extern "C" int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int err = kobject_set_name_vargs(&dev->kobj, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(dev_set_name);

extern "C" const char *dev_driver_string(const struct device *dev)
{
	// The driver may be unbound meanwhile: read it once.
	struct device_driver *drv = READ_ONCE(dev->driver);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}
EXPORT_SYMBOL(dev_driver_string);

extern "C" void device_initialize(struct device *dev)
{
	// A name given before (dev_set_name on the zeroed record) is kept.
	const char *name = dev->kobj.name;
	unsigned int name_allocated = dev->kobj.name_allocated;
	kobject_init(&dev->kobj, &device_ktype);
	dev->kobj.name = name;
	dev->kobj.name_allocated = name_allocated;
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->knode_class);
	dev->numa_node = -1;
}
EXPORT_SYMBOL(device_initialize);

extern "C" struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}
EXPORT_SYMBOL(get_device);

extern "C" void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}
EXPORT_SYMBOL(put_device);

static struct device *child_of_node(struct list_head *node)
{
	return container_of(node, struct device_private, knode_parent)->device;
}

static int device_private_init(struct device *dev)
{
	auto *p = static_cast<struct device_private *>(kzalloc(sizeof(struct device_private), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->device = dev;
	device_list_init(&p->klist_children);
	INIT_LIST_HEAD(&p->knode_parent);
	INIT_LIST_HEAD(&p->knode_driver);
	INIT_LIST_HEAD(&p->knode_bus);
	INIT_LIST_HEAD(&p->deferred_probe);
	INIT_LIST_HEAD(&p->knode_all);
	dev->p = p;
	return 0;
}

extern "C" int device_add(struct device *dev)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (dev->p && dev->p->added) {
		WARN(1, "device '%s' is already registered\n", dev_name(dev));
		put_device(dev);
		return -EEXIST;
	}

	int error = 0;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error) {
			put_device(dev);
			return error;
		}
	}

	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (!error && !kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name)
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (!error && !kobject_name(&dev->kobj))
		error = -EINVAL;
	if (error) {
		kfree(dev->p);
		dev->p = nullptr;
		put_device(dev);
		return error;
	}

	struct device *parent = get_device(dev->parent);
	dev->kobj.parent = parent ? &parent->kobj : nullptr;
	if (parent && dev->numa_node == -1)
		dev->numa_node = parent->numa_node;

	if (platform_notify)
		platform_notify(dev);

	error = bus_add_device(dev);
	if (error) {
		dev->kobj.parent = nullptr;
		put_device(parent);
		kfree(dev->p);
		dev->p = nullptr;
		put_device(dev);
		return error;
	}
	dev->p->added = true;

	bus_probe_device(dev);

	if (parent) {
		SpinLockGuard guard(parent->p->klist_children.lock);
		list_add_tail(&dev->p->knode_parent, &parent->p->klist_children.head);
	}
	if (dev->class_)
		class_add_device(dev);
	{
		SpinLockGuard guard(all_devices.lock);
		list_add_tail(&dev->p->knode_all, &all_devices.head);
	}

	put_device(dev);
	return 0;
}
EXPORT_SYMBOL(device_add);

extern "C" int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}
EXPORT_SYMBOL(device_register);

extern "C" void device_del(struct device *dev)
{
	if (!dev || !dev->p || !dev->p->added)
		return;
	struct device *parent = dev->parent;

	{
		SpinLockGuard guard(all_devices.lock);
		list_del_init(&dev->p->knode_all);
	}
	if (parent) {
		SpinLockGuard guard(parent->p->klist_children.lock);
		list_del_init(&dev->p->knode_parent);
	}
	if (dev->class_)
		class_remove_device(dev);
	bus_remove_device(dev);
	if (platform_notify_remove)
		platform_notify_remove(dev);
	dev->p->added = false;
	dev->kobj.parent = nullptr;
	put_device(parent);
}
EXPORT_SYMBOL(device_del);

extern "C" void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

extern "C" int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return 0;
	DeviceSnapshot children;
	int error = children.take(&parent->p->klist_children, child_of_node);
	if (error)
		return error;
	for (size_t i = 0; i < children.size(); i++) {
		error = fn(children[i], data);
		if (error)
			return error;
	}
	return 0;
}
EXPORT_SYMBOL(device_for_each_child);

extern "C" struct device *device_find_child(struct device *parent, void *data,
					     int (*match)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	DeviceSnapshot children;
	if (children.take(&parent->p->klist_children, child_of_node))
		return nullptr;
	for (size_t i = 0; i < children.size(); i++)
		if (match(children[i], data))
			return get_device(children[i]);
	return nullptr;
}
EXPORT_SYMBOL(device_find_child);

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
						 void *drvdata, const struct attribute_group **groups,
						 const char *fmt, va_list args)
{
	if (!cls || IS_ERR(cls))
		return ERR_PTR<struct device>(-ENODEV);
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return ERR_PTR<struct device>(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	int error = -ENOMEM;
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	if (name) {
		error = kobject_set_name(&dev->kobj, "%s", name);
		kfree(name);
	}
	if (!error)
		error = device_add(dev);
	if (error) {
		put_device(dev);
		return ERR_PTR<struct device>(error);
	}
	return dev;
}

extern "C" struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
					       void *drvdata, const char *fmt, va_list args)
{
	return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}
EXPORT_SYMBOL(device_create_vargs);

extern "C" struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
					 const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
	va_end(args);
	return dev;
}
EXPORT_SYMBOL(device_create);

extern "C" struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
						     void *drvdata, const struct attribute_group **groups,
						     const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}
EXPORT_SYMBOL(device_create_with_groups);

static int match_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

extern "C" void device_destroy(struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}
EXPORT_SYMBOL(device_destroy);

namespace {

struct root_device {
	struct device dev;
	struct module *owner;
};

void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

} // namespace

extern "C" struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
	if (!root)
		return ERR_PTR<struct device>(-ENOMEM);
	// Until device_initialize the name is freed by hand.
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy) {
		kfree(root);
		return ERR_PTR<struct device>(-ENOMEM);
	}
	device_initialize(&root->dev);
	root->dev.kobj.name = copy;
	root->dev.kobj.name_allocated = 1;
	root->dev.release = root_device_release;
	int error = device_add(&root->dev);
	if (error) {
		put_device(&root->dev);
		return ERR_PTR<struct device>(error);
	}
	root->owner = owner;
	return &root->dev;
}
EXPORT_SYMBOL(__root_device_register);

extern "C" void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}
EXPORT_SYMBOL(root_device_unregister);

extern "C" void device_shutdown(void)
{
	for (;;) {
		struct device *dev;
		{
			SpinLockGuard guard(all_devices.lock);
			if (list_empty(&all_devices.head))
				return;
			struct device_private *p = list_entry(all_devices.head.prev, struct device_private, knode_all);
			list_del_init(&p->knode_all);
			dev = get_device(p->device);
		}
		{
			MutexGuard device_guard(dev->mutex);
			if (dev->bus && dev->bus->shutdown)
				dev->bus->shutdown(dev);
			else if (dev->driver && dev->driver->shutdown)
				dev->driver->shutdown(dev);
		}
		put_device(dev);
	}
}

// Device messages.

// The dictionary tying a message to its device: "SUBSYSTEM=<class or bus>",
// a NUL, then the DEVICE entry. Returns its length without the final NUL,
// 0 for a device with neither class nor bus.
static size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
	const char *subsys;
	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;

	int pos = scnprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
	if (pos >= static_cast<int>(hdrlen) - 1)
		return 0;
	pos++; // the NUL between the entries
	if (MAJOR(dev->devt)) {
		char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
		pos += scnprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
	} else {
		pos += scnprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
	}
	return static_cast<size_t>(pos);
}

static void dev_vprintk(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	int lvl = printk_get_level(level);
	int loglevel = lvl >= '0' && lvl <= '7' ? lvl - '0' : LOGLEVEL_DEFAULT;
	struct va_format vaf;
	va_list copy;
	va_copy(copy, args);
	vaf.fmt = fmt;
	vaf.va = &copy;
	if (dev) {
		char hdr[128];
		size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
		printk_emit(0, loglevel, hdrlen ? hdr : nullptr, hdrlen, "%s %s: %pV", dev_driver_string(dev),
			    dev_name(dev), &vaf);
	} else {
		printk_emit(0, loglevel, nullptr, 0, "(NULL device *): %pV", &vaf);
	}
	va_end(copy);
}

extern "C" void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_vprintk(level, dev, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(dev_printk);

#define DEFINE_DEV_LEVEL(func, level)                                                              \
	extern "C" void func(const struct device *dev, const char *fmt, ...)                       \
	{                                                                                          \
		va_list args;                                                                      \
		va_start(args, fmt);                                                               \
		dev_vprintk(level, dev, fmt, args);                                                \
		va_end(args);                                                                      \
	}                                                                                          \
	EXPORT_SYMBOL(func);

DEFINE_DEV_LEVEL(dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

// What the managed I/O mappings report through.
extern "C" void dev_err_text(const struct device *dev, const char *text)
{
	dev_err(dev, "%s", text);
}

extern "C" int __init devices_init(void)
{
	return 0;
}
