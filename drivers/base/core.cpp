// The device core: initialising, naming, registering and removing devices,
// their references and release, child walks, class-device creation and
// device messages.
#include "base.h"
#include "power/power.h"

#include <varno/scope_exit.h>
#include <varno/devres.h>
#include <varno/devtmpfs.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/timer.h>
#include <varno/user_namespace.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/sysfs.h>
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

	// What was tied to the device without a driver goes with it.
	devres_release_all(dev);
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

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	if (!dev_attr->show)
		return -EIO;
	ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
	if (ret >= static_cast<ssize_t>(PAGE_SIZE))
		printk(KERN_ERR "dev_attr_show: %pS returned bad count\n", reinterpret_cast<void *>(dev_attr->show));
	return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	if (!dev_attr->store)
		return -EIO;
	return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

static constinit const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

// A device of a class split by namespace carries its namespace's tag.
static const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	return dev->class_ && dev->class_->namespace_ ? dev->class_->namespace_(dev) : nullptr;
}

static constinit const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = device_namespace,
};

// /sys/devices, /sys/dev and its char and block directories.
extern "C" {
struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
}

// Events of devices that belong to a bus or a class only.
static int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	if (kobj->ktype != &device_ktype)
		return 0;
	struct device *dev = kobj_to_dev(kobj);
	return dev->bus || dev->class_;
}

static const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

// The node's name, mode and owner come from the device's node callbacks;
// the bus, class and type hooks are each called when present, whatever the
// others returned, and the last one called gives the result.
static int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	if (MAJOR(dev->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;
		const char *tmp;
		if (const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp)) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!uid_eq(uid, GLOBAL_ROOT_UID))
				add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
			if (!gid_eq(gid, GLOBAL_ROOT_GID))
				add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	int retval = 0;
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->class_ && dev->class_->dev_uevent)
		retval = dev->class_->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

static constinit const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

// "uevent": reading shows the variables an event would carry; writing an
// action word sends that event.
static ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	struct kset *kset = top_kobj->kset;
	if (!kset || !kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!kset->uevent_ops->uevent(kset, &dev->kobj, env))
		for (int i = 0; i < env->envp_idx; i++)
			count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
	kfree(env);
	return static_cast<ssize_t>(count);
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&dev->kobj, action);
	else
		dev_err(dev, "uevent: unknown action-string\n");
	return static_cast<ssize_t>(count);
}

static DEVICE_ATTR(uevent, 0644, uevent_show, uevent_store);

static ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static DEVICE_ATTR(dev, 0444, dev_show, nullptr);

// A device that is not in sysfs (never added, or deleted) has no directory
// to hold the file: nothing is made and the call succeeds.
extern "C" int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev || !dev->kobj.sd)
		return 0;
	WARN(((attr->attr.mode & 0222) && !attr->store),
	     "Attribute %s: write permission without 'store'\n", attr->attr.name);
	WARN(((attr->attr.mode & 0444) && !attr->show),
	     "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

extern "C" void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev && dev->kobj.sd)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

// Removes the file from within its own store routine; true for the caller
// that removed it.
extern "C" bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return false;
	return sysfs_remove_file_self(&dev->kobj, &attr->attr);
}

extern "C" int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}

extern "C" void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

extern "C" int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

extern "C" void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

// Taking devices off and on line through their bus.

extern "C" bool device_supports_offline(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

// Serialises onlining and offlining with the hot-plug paths.
static DEFINE_MUTEX(device_hotplug_lock);

// lock_device_hotplug and unlock_device_hotplug are the lock's own
// interface: callers hold it across calls that do not nest in one scope.
extern "C" void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

extern "C" void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

// The form for sysfs writers, which must not block on the lock while their
// file is held: when busy, wait a little and restart the system call.
extern "C" int lock_device_hotplug_sysfs(void)
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	msleep(5);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

static int device_check_offline(struct device *dev, void *)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

extern "C" int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	MutexGuard guard(dev->mutex);
	if (!device_supports_offline(dev))
		return 0;
	if (dev->offline)
		return 1;
	ret = dev->bus->offline(dev);
	if (!ret) {
		kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
		dev->offline = true;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(device_offline);

extern "C" int device_online(struct device *dev)
{
	MutexGuard guard(dev->mutex);
	if (!device_supports_offline(dev))
		return 0;
	if (!dev->offline)
		return 1;
	int ret = dev->bus->online(dev);
	if (!ret) {
		kobject_uevent(&dev->kobj, KOBJ_ONLINE);
		dev->offline = false;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(device_online);

static ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	bool val;
	{
		MutexGuard guard(dev->mutex);
		val = !dev->offline;
	}
	return sprintf(buf, "%u\n", val ? 1U : 0U);
}

static ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = strtobool(buf, &val);
	if (ret < 0)
		return ret;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret < 0 ? ret : static_cast<ssize_t>(count);
}
static DEVICE_ATTR(online, 0644, online_show, online_store);

// Generic attributes over one variable (dev_ext_attribute's var).

namespace {

// A number in automatic base (0x for hex, a leading 0 for octal) at the
// start of `buf`; what follows it is ignored. False when there are no
// digits or the magnitude does not fit 64 bits.
bool parse_auto_base(const char *buf, bool *negative, unsigned long long *magnitude)
{
	const char *s = buf;
	*negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	unsigned int base = 0;
	s = _parse_integer_fixup_radix(s, &base);
	const unsigned int rv = _parse_integer(s, base, magnitude);
	return rv != 0 && !(rv & KSTRTOX_OVERFLOW);
}

template <typename T>
T *ext_var(struct device_attribute *attr)
{
	return static_cast<T *>(container_of(attr, struct dev_ext_attribute, attr)->var);
}

} // namespace

extern "C" ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", *ext_var<int>(attr));
}
EXPORT_SYMBOL_GPL(device_show_int);

extern "C" ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	bool negative;
	unsigned long long magnitude;
	if (!parse_auto_base(buf, &negative, &magnitude))
		return -EINVAL;
	// INT_MIN's magnitude is one more than INT_MAX.
	if (magnitude > static_cast<unsigned long long>(INT_MAX) + (negative ? 1 : 0))
		return -EINVAL;
	const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
	*ext_var<int>(attr) = static_cast<int>(value);
	return static_cast<ssize_t>(size);
}
EXPORT_SYMBOL_GPL(device_store_int);

extern "C" ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%lx\n", *ext_var<unsigned long>(attr));
}
EXPORT_SYMBOL_GPL(device_show_ulong);

extern "C" ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	bool negative;
	unsigned long long magnitude;
	// An unsigned variable takes no sign; a value past 64 bits would wrap.
	if (*buf == '-' || *buf == '+' || !parse_auto_base(buf, &negative, &magnitude))
		return -EINVAL;
	*ext_var<unsigned long>(attr) = static_cast<unsigned long>(magnitude);
	return static_cast<ssize_t>(size);
}
EXPORT_SYMBOL_GPL(device_store_ulong);

extern "C" ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", *ext_var<bool>(attr) ? 1 : 0);
}
EXPORT_SYMBOL_GPL(device_show_bool);

extern "C" ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	if (strtobool(buf, ext_var<bool>(attr)) < 0)
		return -EINVAL;
	return static_cast<ssize_t>(size);
}
EXPORT_SYMBOL_GPL(device_store_bool);

static bool device_has_online_file(const struct device *dev)
{
	return device_supports_offline(dev) && !dev->offline_disabled;
}

static int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error = 0;
	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error) {
			if (cls)
				device_remove_groups(dev, cls->dev_groups);
			return error;
		}
	}
	error = device_add_groups(dev, dev->groups);
	if (!error && device_has_online_file(dev)) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			device_remove_groups(dev, dev->groups);
	}
	if (error) {
		if (type)
			device_remove_groups(dev, type->groups);
		if (cls)
			device_remove_groups(dev, cls->dev_groups);
	}
	return error;
}

static void device_remove_attrs(struct device *dev)
{
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

// Directories that hold class devices under parents of other kinds
// ("glue" directories named after the class), and /sys/devices/virtual.
static struct kobject *virtual_dir;

// A glue directory knows its class, whose namespace type splits it as it
// splits the class directory.
struct class_dir {
	struct kobject kobj;
	struct class_ *cls;
};

static void class_dir_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct class_dir, kobj));
}

static const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	return static_cast<const struct kobj_ns_type_operations *>(container_of(kobj, struct class_dir, kobj)->cls->ns_type);
}

static constinit const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_dir_child_ns_type,
	.namespace_ = nullptr,
};

static DEFINE_MUTEX(gdp_mutex); // glue directories are made and removed one at a time

// /sys/devices/virtual, made on first use; none without memory.
extern "C" struct kobject *virtual_device_parent(struct device *)
{
	MutexGuard guard(gdp_mutex);
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		if (!virtual_device_parent(dev))
			return ERR_PTR<struct kobject>(-ENOMEM);
		struct kobject *parent_kobj;
		if (!parent)
			parent_kobj = virtual_dir;
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		struct subsys_private *cp = dev->class_->p;
		if (!cp)
			return ERR_PTR<struct kobject>(-EINVAL);
		MutexGuard guard(gdp_mutex);
		{
			SpinLockGuard list_guard(cp->glue_dirs.list_lock);
			struct kobject *k;
			list_for_each_entry(k, &cp->glue_dirs.list, entry)
				if (k->parent == parent_kobj)
					return kobject_get(k);
		}
		auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
		if (!dir)
			return ERR_PTR<struct kobject>(-ENOMEM);
		dir->cls = dev->class_;
		struct kobject *k = &dir->kobj;
		kobject_init(k, &class_dir_ktype);
		k->kset = &cp->glue_dirs;
		int retval = kobject_add(k, parent_kobj, "%s", dev->class_->name);
		if (retval < 0) {
			kobject_put(k);
			return ERR_PTR<struct kobject>(retval);
		}
		return k;
	}
	if (!parent && dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	if (parent)
		return &parent->kobj;
	return nullptr;
}

// Drops a glue directory's reference; an empty one goes.
static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs)
		return;
	MutexGuard guard(gdp_mutex);
	if (atomic_read(&glue_dir->kref.refcount) == 1)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
}

static int device_add_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return 0;
	struct subsys_private *cp = dev->class_->p;
	int error = sysfs_create_link(&dev->kobj, &cp->subsys.kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error) {
			sysfs_remove_link(&dev->kobj, "subsystem");
			return error;
		}
	}
	error = sysfs_create_link(&cp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error) {
		if (dev->parent)
			sysfs_remove_link(&dev->kobj, "device");
		sysfs_remove_link(&dev->kobj, "subsystem");
	}
	return error;
}

static void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Renames a registered device: its link in the class directory first
// (stopping there on failure), then its object and directory, which sends
// the "move" event.
extern "C" int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	dev_dbg(dev, "renaming to %s\n", new_name);
	const int error = [&]() -> int {
		char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
		if (!old_device_name)
			return -ENOMEM;
		int err = 0;
		if (dev->class_)
			err = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, &dev->kobj, old_device_name, new_name,
						   kobject_namespace(&dev->kobj));
		if (!err)
			err = kobject_rename(&dev->kobj, new_name);
		kfree(old_device_name);
		return err;
	}();
	put_device(dev);
	return error;
}
EXPORT_SYMBOL_GPL(device_rename);

// The node name of a device under /dev, and its mode and owner: the
// type's callback, else the class's, else the device name with every '!'
// made a '/'. A name allocated here is also left in *tmp for the caller to
// free. Null when no name could be made.
extern "C" const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
					  const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->class_ && dev->class_->devnode) {
		*tmp = dev->class_->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);
	char *s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *p = s; (p = strchr(p, '!'));)
		*p = '/';
	*tmp = s;
	return s;
}

static struct kobject *device_to_dev_kobj(struct device *dev)
{
	// A class names its own directory under /sys/dev (the block class
	// names "block"); every other device is a character device.
	if (dev->class_ && dev->class_->dev_kobj)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return 0;
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return;
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(kobj, devt_str);
}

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
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	// Not on a class list until class_add_device links it.
	dev->knode_class.n_klist = nullptr;
	INIT_LIST_HEAD(&dev->knode_class.n_node);
	spin_lock_init(&dev->power.lock);
	dev->power.qos = nullptr;
	device_pm_sleep_init(dev);
	pm_runtime_init(dev);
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

static struct device *child_of_node(struct klist_node *node)
{
	return container_of(node, struct device_private, knode_parent)->device;
}

// A child on its parent's list is held by it until its node is unlinked.
static void klist_children_get(struct klist_node *node) { get_device(child_of_node(node)); }
static void klist_children_put(struct klist_node *node) { put_device(child_of_node(node)); }

static int device_private_init(struct device *dev)
{
	auto *p = static_cast<struct device_private *>(kzalloc(sizeof(struct device_private), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->device = dev;
	klist_init(&p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&p->knode_driver);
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
	struct kobject *kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		put_device(parent);
		kfree(dev->p);
		dev->p = nullptr;
		put_device(dev);
		return static_cast<int>(PTR_ERR(kobj));
	}
	// A device with neither parent nor bus root keeps a parent kobject its
	// creator set (a subsystem's root under /sys/devices/system).
	if (kobj)
		dev->kobj.parent = kobj;
	if (parent && dev->numa_node == -1)
		dev->numa_node = parent->numa_node;

	// Each step that succeeded is undone, newest first, when a later one
	// fails. A "remove" goes out only for a device whose "add" did; every
	// failure below comes before the "add", so none is sent, but the rule
	// is kept where the event is sent.
	ScopeExit undo_parent([&] {
		dev->kobj.parent = nullptr;
		put_device(parent);
		kfree(dev->p);
		dev->p = nullptr;
		put_device(dev);
	});
	// The name was set above; a null format keeps it.
	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		cleanup_glue_dir(dev, kobj);
		return error;
	}
	ScopeExit undo_kobject([&] {
		if (dev->kobj.state_add_uevent_sent && !dev->kobj.state_remove_uevent_sent)
			kobject_uevent(&dev->kobj, KOBJ_REMOVE);
		if (platform_notify_remove)
			platform_notify_remove(dev);
		kobject_del(&dev->kobj);
		cleanup_glue_dir(dev, kobj);
	});

	if (platform_notify)
		platform_notify(dev);

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		return error;
	ScopeExit remove_uevent_attr([&] { device_remove_file(dev, &dev_attr_uevent); });
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			return error;
		error = device_create_sys_dev_entry(dev);
		if (error) {
			device_remove_file(dev, &dev_attr_dev);
			return error;
		}
		devtmpfs_create_node(dev);
	}
	ScopeExit remove_dev_entries([&] {
		if (MAJOR(dev->devt)) {
			devtmpfs_delete_node(dev);
			device_remove_sys_dev_entry(dev);
			device_remove_file(dev, &dev_attr_dev);
		}
	});
	error = device_add_class_symlinks(dev);
	if (error)
		return error;
	ScopeExit remove_symlinks([&] { device_remove_class_symlinks(dev); });
	error = device_add_attrs(dev);
	if (error)
		return error;
	ScopeExit remove_attrs([&] { device_remove_attrs(dev); });
	error = bus_add_device(dev);
	if (error)
		return error;
	ScopeExit remove_from_bus([&] { bus_remove_device(dev); });
	error = dpm_sysfs_add(dev);
	if (error)
		return error;
	// Nothing below fails: the device is on the sleep lists from here
	// until device_del takes it off.
	device_pm_add(dev);
	remove_from_bus.release();
	remove_attrs.release();
	remove_symlinks.release();
	remove_dev_entries.release();
	remove_uevent_attr.release();
	undo_kobject.release();
	undo_parent.release();
	dev->p->added = true;

	bus_notify(dev, BUS_EVENT_DEVICE_ADDED);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);

	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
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
	struct kobject *glue_dir = dev->kobj.parent;
	// From here no driver binds: a probe checks this under the device
	// lock, which the unbind below takes after it.
	dev->p->added = false;

	bus_notify(dev, BUS_EVENT_DEVICE_REMOVED);
	// The "power" files go first, and with them the device's constraints:
	// a driver still holding requests finds them inactive, and later calls
	// on the device fail with -ENODEV.
	dpm_sysfs_remove(dev);
	{
		SpinLockGuard guard(all_devices.lock);
		list_del_init(&dev->p->knode_all);
	}
	// A walk of the parent's children standing on this one keeps it linked
	// (and held) until the walk moves on.
	if (klist_node_attached(&dev->p->knode_parent))
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_)
		class_remove_device(dev);
	device_remove_class_symlinks(dev);
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	// Off the sleep lists; a removed device wakes nothing: its source
	// goes with it, and its runtime power management ends.
	device_pm_remove(dev);
	driver_deferred_probe_del(dev);
	if (platform_notify_remove)
		platform_notify_remove(dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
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
	return klist_for_each_device(&parent->p->klist_children, nullptr, child_of_node,
				     [&](struct device *dev) { return fn(dev, data); });
}
EXPORT_SYMBOL(device_for_each_child);

extern "C" struct device *device_find_child(struct device *parent, void *data,
					     int (*match)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	return klist_find_device(&parent->p->klist_children, nullptr, child_of_node,
				 [&](struct device *dev) { return match(dev, data); });
}
EXPORT_SYMBOL(device_find_child);

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

struct device *device_create_named(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
				   const struct attribute_group **groups, void (*release)(struct device *),
				   const char *name)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return ERR_PTR<struct device>(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = release;
	dev_set_drvdata(dev, drvdata);

	int error = dev_set_name(dev, "%s", name);
	if (!error)
		error = device_add(dev);
	if (error) {
		put_device(dev);
		return ERR_PTR<struct device>(error);
	}
	return dev;
}

static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
						 void *drvdata, const struct attribute_group **groups,
						 const char *fmt, va_list args)
{
	if (!cls || IS_ERR(cls))
		return ERR_PTR<struct device>(-ENODEV);
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	if (!name)
		return ERR_PTR<struct device>(-ENOMEM);
	struct device *dev = device_create_named(cls, parent, devt, drvdata, groups, device_create_release, name);
	kfree(name);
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
	root->dev.release = root_device_release;
	int error = device_add(&root->dev);
	if (error) {
		put_device(&root->dev);
		return ERR_PTR<struct device>(error);
	}
	if (owner) {
		error = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
		if (error) {
			device_unregister(&root->dev);
			return ERR_PTR<struct device>(error);
		}
		root->owner = owner;
	}
	return &root->dev;
}
EXPORT_SYMBOL(__root_device_register);

extern "C" void root_device_unregister(struct device *dev)
{
	struct root_device *root = container_of(dev, struct root_device, dev);
	if (root->owner)
		sysfs_remove_link(&root->dev.kobj, "module");
	device_unregister(dev);
}
EXPORT_SYMBOL(root_device_unregister);

extern "C" void device_shutdown(void)
{
	for (;;) {
		struct device *dev;
		struct device *parent;
		{
			SpinLockGuard guard(all_devices.lock);
			if (list_empty(&all_devices.head))
				return;
			struct device_private *p = list_entry(all_devices.head.prev, struct device_private, knode_all);
			list_del_init(&p->knode_all);
			dev = get_device(p->device);
			// The parent must outlive the child's shutdown: the child's
			// own reference on it may go while the child stops.
			parent = get_device(dev->parent);
		}
		{
			// Parent, then child: no path takes a child's lock before
			// its parent's, and a bus method may look at the parent's
			// state while the child stops.
			MutexGuard parent_guard(defer_lock);
			if (parent)
				parent_guard.lock(parent->mutex);
			MutexGuard device_guard(dev->mutex);
			pm_runtime_barrier(dev);
			if (dev->bus && dev->bus->shutdown) {
				if (initcall_debug)
					dev_info(dev, "shutdown\n");
				dev->bus->shutdown(dev);
			} else if (dev->driver && dev->driver->shutdown) {
				if (initcall_debug)
					dev_info(dev, "shutdown\n");
				dev->driver->shutdown(dev);
			}
		}
		put_device(dev);
		put_device(parent);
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
	} else if (dev->class_ && strcmp(subsys, "net") == 0) {
		// Devices of the net class are embedded in their interface.
		const struct net_device *net = to_net_dev(const_cast<struct device *>(dev));
		pos += scnprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", static_cast<unsigned int>(net->ifindex));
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
		dev_printk_emit(loglevel, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
	} else {
		printk_emit(0, loglevel, nullptr, 0, "(NULL device *): %pV", &vaf);
	}
	va_end(copy);
}

// A message of any form about a device, carrying the device's record
// header like the device printer's own lines.
extern "C" int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	char hdr[128];
	size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
	va_list args;
	va_start(args, fmt);
	const int printed = vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
	va_end(args);
	return printed;
}
EXPORT_SYMBOL(dev_printk_emit);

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
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (dev_kobj)
		sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (sysfs_dev_block_kobj)
		sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (sysfs_dev_char_kobj)
		return 0;
	kobject_put(sysfs_dev_block_kobj);
	kobject_put(dev_kobj);
	kset_unregister(devices_kset);
	return -ENOMEM;
}
