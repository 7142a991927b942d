// Classes: devices grouped by what they do for user programs, with the
// interfaces that follow their members.
#include "base.h"

#include <varno/err.h>
#include <varno/export.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

static struct device *class_member_of_node(struct klist_node *node)
{
	return container_of(node, struct device, knode_class);
}

// A member is held by the class's list until its node is unlinked.
static void klist_class_dev_get(struct klist_node *node) { get_device(class_member_of_node(node)); }
static void klist_class_dev_put(struct klist_node *node) { put_device(class_member_of_node(node)); }

// /sys/class.
static struct kset *class_kset;

static void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = container_of(to_kset(kobj), struct subsys_private, subsys);
	struct class_ *cls = cp->class_;
	if (cls && cls->class_release)
		cls->class_release(cls);
	else if (cls)
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = container_of(to_kset(kobj), struct subsys_private, subsys);
	return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = container_of(to_kset(kobj), struct subsys_private, subsys);
	return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

static constinit const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

// A class whose devices belong to namespaces tags its directory's
// entries, so that each namespace's sysfs shows its own devices.
static const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	struct subsys_private *cp = container_of(to_kset(kobj), struct subsys_private, subsys);
	return static_cast<const struct kobj_ns_type_operations *>(cp->class_->ns_type);
}

static constinit const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_child_ns_type,
	.namespace_ = nullptr,
};

extern "C" int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (!cls || !cls->p)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}
EXPORT_SYMBOL_GPL(class_create_file_ns);

extern "C" void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls && cls->p)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}
EXPORT_SYMBOL_GPL(class_remove_file_ns);

extern "C" ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf)
{
	auto *cs = container_of(attr, struct class_attribute_string, attr);
	return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}
EXPORT_SYMBOL_GPL(show_class_attr_string);

// The class's own files; the first failure removes those made before it.
static int add_class_attrs(struct class_ *cls)
{
	return add_each_or_none(
		attr_table_length(cls->class_attrs), [&](int i) { return class_create_file(cls, &cls->class_attrs[i]); },
		[&](int i) { class_remove_file(cls, &cls->class_attrs[i]); });
}

static void remove_class_attrs(struct class_ *cls)
{
	const int n = attr_table_length(cls->class_attrs);
	for (int i = 0; i < n; i++)
		class_remove_file(cls, &cls->class_attrs[i]);
}

extern "C" int __class_register(struct class_ *cls, void *)
{
	pr_debug("device class '%s': registering\n", cls->name);
	auto *cp = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	mutex_init(&cp->mutex);
	klist_init(&cp->klist_drivers, nullptr, nullptr);
	mutex_init(&cp->drivers_mutex);
	kset_init(&cp->glue_dirs);
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	// Members' "major:minor" links go under /sys/dev/char unless the
	// class names its own directory there.
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	cls->p = cp;
	error = kset_register(&cp->subsys);
	if (error) {
		cls->p = nullptr;
		kfree(cp->subsys.kobj.name);
		kfree(cp);
		return error;
	}
	error = add_class_attrs(cls);
	if (error) {
		// The registration's last reference frees the record; the class
		// itself stays the caller's.
		cls->p = nullptr;
		cp->class_ = nullptr;
		kset_unregister(&cp->subsys);
		return error;
	}
	return 0;
}
EXPORT_SYMBOL(__class_register);

extern "C" void class_unregister(struct class_ *cls)
{
	struct subsys_private *cp = cls->p;
	if (!cp)
		return;
	pr_debug("device class '%s': unregistering\n", cls->name);
	WARN_ON(!list_empty(&cp->klist_devices.k_list));
	remove_class_attrs(cls);
	cls->p = nullptr;
	// The last reference calls the class's release and frees the record.
	kset_unregister(&cp->subsys);
}
EXPORT_SYMBOL(class_unregister);

static void class_create_release(struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

extern "C" struct class_ *__class_create(struct module *owner, const char *name, void *key)
{
	auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
	if (!cls)
		return ERR_PTR<struct class_>(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int error = __class_register(cls, key);
	if (error) {
		kfree(cls);
		return ERR_PTR<struct class_>(error);
	}
	return cls;
}
EXPORT_SYMBOL(__class_create);

extern "C" void class_destroy(struct class_ *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}
EXPORT_SYMBOL(class_destroy);

extern "C" void class_add_device(struct device *dev)
{
	struct subsys_private *cp = dev->class_->p;
	if (!cp)
		return;
	MutexGuard guard(cp->mutex);
	klist_add_tail(&dev->knode_class, &cp->klist_devices);
	struct class_interface *intf;
	list_for_each_entry(intf, &cp->interfaces, node)
		if (intf->add_dev)
			intf->add_dev(dev, intf);
}

extern "C" void class_remove_device(struct device *dev)
{
	struct subsys_private *cp = dev->class_->p;
	if (!cp)
		return;
	MutexGuard guard(cp->mutex);
	struct class_interface *intf;
	list_for_each_entry(intf, &cp->interfaces, node)
		if (intf->remove_dev)
			intf->remove_dev(dev, intf);
	if (klist_node_attached(&dev->knode_class))
		klist_del(&dev->knode_class);
}

extern "C" int class_for_each_device(struct class_ *cls, struct device *start, void *data,
				     int (*fn)(struct device *dev, void *data))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
		return -EINVAL;
	}
	return klist_for_each_device(&cls->p->klist_devices, start ? &start->knode_class : nullptr,
				     class_member_of_node, [&](struct device *dev) { return fn(dev, data); });
}
EXPORT_SYMBOL(class_for_each_device);

extern "C" struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
					     int (*match)(struct device *dev, const void *data))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
		return nullptr;
	}
	return klist_find_device(&cls->p->klist_devices, start ? &start->knode_class : nullptr,
				 class_member_of_node, [&](struct device *dev) { return match(dev, data); });
}
EXPORT_SYMBOL(class_find_device);

extern "C" int class_interface_register(struct class_interface *intf)
{
	if (!intf || !intf->class_)
		return -ENODEV;
	struct subsys_private *cp = intf->class_->p;
	if (!cp)
		return -EINVAL;
	// The interface keeps the class record alive until it unregisters.
	kset_get(&cp->subsys);
	intf->class_p = cp;
	MutexGuard guard(cp->mutex);
	list_add_tail(&intf->node, &cp->interfaces);
	if (intf->add_dev) {
		// Members come and go only under the class mutex, which is held;
		// the walk skips those gone while others still walk past them.
		klist_for_each_device(&cp->klist_devices, nullptr, class_member_of_node, [intf](struct device *dev) {
			intf->add_dev(dev, intf);
			return 0;
		});
	}
	return 0;
}
EXPORT_SYMBOL(class_interface_register);

extern "C" void class_interface_unregister(struct class_interface *intf)
{
	if (!intf || !intf->class_ || !intf->class_p)
		return;
	struct subsys_private *cp = intf->class_p;
	intf->class_p = nullptr;
	{
		MutexGuard guard(cp->mutex);
		list_del_init(&intf->node);
		if (intf->remove_dev) {
			klist_for_each_device(&cp->klist_devices, nullptr, class_member_of_node,
					      [intf](struct device *dev) {
						      intf->remove_dev(dev, intf);
						      return 0;
					      });
		}
	}
	// Dropped after the mutex, which lives in the record it may free.
	kset_put(&cp->subsys);
}
EXPORT_SYMBOL(class_interface_unregister);

// A plain directory of links under /sys/class for a class that moved, so
// that the old paths keep working.
extern "C" struct class_compat *class_compat_register(const char *name)
{
	if (!class_kset)
		return nullptr;
	auto *cls = static_cast<struct class_compat *>(kmalloc(sizeof(struct class_compat), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}
EXPORT_SYMBOL_GPL(class_compat_register);

extern "C" void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}
EXPORT_SYMBOL_GPL(class_compat_unregister);

extern "C" int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	// The old layout also had a "device" link in the member's directory.
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}
EXPORT_SYMBOL_GPL(class_compat_create_link);

extern "C" void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}
EXPORT_SYMBOL_GPL(class_compat_remove_link);

extern "C" int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
