// The hot-plug switches under /sys/firmware/acpi/hotplug: "force_remove"
// and one directory per scan handler's hot-plug profile with its
// "enabled" file.
//
// Present form: of the ACPI sysfs files only the hot-plug ones; the table
// files, event counters and the rest come with the interpreter.
#include <acpi/acpi_bus.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
// /sys/firmware/acpi; null when it could not be made.
struct kobject *acpi_kobj;
}

namespace {

// /sys/firmware/acpi/hotplug, made by acpi_sysfs_init.
constinit struct kobject *hotplug_kobj;

struct acpi_hotplug_profile *to_acpi_hotplug_profile(struct kobject *kobj)
{
	return container_of(kobj, struct acpi_hotplug_profile, kobj);
}

ssize_t hotplug_enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_acpi_hotplug_profile(kobj)->enabled ? 1 : 0);
}

ssize_t hotplug_enabled_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t size)
{
	unsigned int val;
	if (kstrtouint(buf, 10, &val) || val > 1)
		return -EINVAL;
	acpi_scan_hotplug_enabled(to_acpi_hotplug_profile(kobj), val != 0);
	return static_cast<ssize_t>(size);
}

constinit struct kobj_attribute hotplug_enabled_attr = {
	.attr = {.name = "enabled", .mode = 0644},
	.show = hotplug_enabled_show,
	.store = hotplug_enabled_store,
};

constinit struct attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};

// Profiles live inside their scan handlers, which are never freed.
void hotplug_profile_release(struct kobject *) {}

constinit const struct kobj_type acpi_hotplug_profile_ktype = {
	.release = hotplug_profile_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = hotplug_profile_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

ssize_t force_remove_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", acpi_force_hot_remove ? 1 : 0);
}

ssize_t force_remove_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t size)
{
	bool val;
	if (int ret = strtobool(buf, &val))
		return ret;
	// The device-hotplug lock has no guard type; one plain store between.
	lock_device_hotplug();
	acpi_force_hot_remove = val;
	unlock_device_hotplug();
	return static_cast<ssize_t>(size);
}

constinit struct kobj_attribute force_remove_attr = {
	.attr = {.name = "force_remove", .mode = 0644},
	.show = force_remove_show,
	.store = force_remove_store,
};

} // namespace

extern "C" void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name)
{
	if (!hotplug_kobj || kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, hotplug_kobj, "%s", name)) {
		pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
		return;
	}
	kobject_uevent(&hotplug->kobj, KOBJ_ADD);
}

// The hot-plug directory and its force_remove file.
extern "C" int __init acpi_sysfs_init(void)
{
	if (!acpi_kobj)
		return -ENOMEM;
	hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
	if (!hotplug_kobj)
		return -ENOMEM;
	return sysfs_create_file(hotplug_kobj, &force_remove_attr.attr);
}

// The SCI counters are shown with the event counters; until those files
// exist there is nothing to set up before the first SCI.
extern "C" void acpi_irq_stats_init(void)
{
}
