// The links between drivers and their modules in sysfs: "module" in the
// driver's directory, and "<bus>:<driver>" in the module's "drivers"
// directory. A built-in driver names its module with mod_name; its entry
// in /sys/module is remembered in the driver's private record, since no
// struct module leads to it.
#include "base.h"

#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/sysfs.h>

namespace {

// Makes a module's "drivers" directory once, when drivers of the same
// module register at the same time.
DEFINE_MUTEX(drivers_dir_lock);

// The "<bus>:<driver>" name, or null when it cannot be allocated.
char *make_driver_name(struct device_driver *drv)
{
	return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

struct module_kobject *driver_module_kobject(struct module *mod, struct device_driver *drv)
{
	if (mod)
		return &mod->mkobj;
	return drv->p ? drv->p->mkobj : nullptr;
}

} // namespace

extern "C" void module_add_driver(struct module *mod, struct device_driver *drv)
{
	if (!drv || !drv->p)
		return;
	struct module_kobject *mk = nullptr;
	if (mod) {
		mk = &mod->mkobj;
	} else if (drv->mod_name && module_kset) {
		struct kobject *kobj = kset_find_obj(module_kset, drv->mod_name);
		if (kobj) {
			mk = container_of(kobj, struct module_kobject, kobj);
			drv->p->mkobj = mk;
			// The module kset keeps the entry; built-in entries stay.
			kobject_put(kobj);
		}
	}
	if (!mk)
		return;

	(void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	char *driver_name = make_driver_name(drv);
	if (!driver_name)
		return;
	struct kobject *drivers_dir;
	{
		MutexGuard guard(drivers_dir_lock);
		if (!mk->drivers_dir)
			mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
		drivers_dir = mk->drivers_dir;
	}
	if (drivers_dir)
		(void)sysfs_create_link(drivers_dir, &drv->p->kobj, driver_name);
	kfree(driver_name);
}

extern "C" void module_remove_driver(struct device_driver *drv)
{
	if (!drv || !drv->p)
		return;
	sysfs_remove_link(&drv->p->kobj, "module");
	struct module_kobject *mk = driver_module_kobject(drv->owner, drv);
	if (!mk || !mk->drivers_dir)
		return;
	char *driver_name = make_driver_name(drv);
	if (!driver_name)
		return;
	sysfs_remove_link(mk->drivers_dir, driver_name);
	kfree(driver_name);
}
