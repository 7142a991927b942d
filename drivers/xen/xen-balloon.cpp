// The balloon's outside: the store key "memory/target" the toolstack
// writes (kilobytes), and the device xen_memory0 of the "xen_memory"
// subsystem with the target, back-off and counter files.
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/xenbus.h>

#include "balloon_rules.h"

using namespace balloon_rules;

namespace {

// The store.

void watch_target(struct xenbus_watch *, const char **, unsigned int)
{
	unsigned long long new_target;
	if (xenbus_scanf(XBT_NIL, "memory", "target", "%llu", &new_target) != 1)
		return; // no key yet, or not a number: nothing to do
	balloon_set_new_target(kb_to_pages(new_target));
}

constinit struct xenbus_watch target_watch = {{}, "memory/target", watch_target};

int balloon_init_watcher(struct notifier_block *, unsigned long, void *)
{
	if (register_xenbus_watch(&target_watch))
		pr_err("xen_balloon: Failed to set balloon watcher\n");
	return NOTIFY_DONE;
}
constinit struct notifier_block xenstore_notifier = {balloon_init_watcher, nullptr, 0};

// sysfs.

ssize_t show_current_kb(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", pages_to_kb(balloon_stats.current_pages));
}
ssize_t show_low_kb(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", pages_to_kb(balloon_stats.balloon_low));
}
ssize_t show_high_kb(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", pages_to_kb(balloon_stats.balloon_high));
}

ssize_t show_target_kb(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", pages_to_kb(balloon_stats.target_pages));
}

ssize_t store_target_kb(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char *endchar;
	const unsigned long long kb = simple_strtoull(buf, &endchar, 0);
	if (endchar == buf)
		return -EINVAL;
	balloon_set_new_target(kb_to_pages(kb));
	return static_cast<ssize_t>(count);
}

ssize_t show_target(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", pages_to_bytes(balloon_stats.target_pages));
}

ssize_t store_target(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char *endchar;
	const unsigned long long bytes = memparse(buf, &endchar);
	if (endchar == buf)
		return -EINVAL;
	balloon_set_new_target(bytes_to_pages(bytes));
	return static_cast<ssize_t>(count);
}

DEVICE_ATTR(target_kb, 0644, show_target_kb, store_target_kb);
DEVICE_ATTR(target, 0644, show_target, store_target);
DEVICE_ATTR(current_kb, 0444, show_current_kb, nullptr);
DEVICE_ATTR(low_kb, 0444, show_low_kb, nullptr);
DEVICE_ATTR(high_kb, 0444, show_high_kb, nullptr);

// The counters of the back-off, through the device core's unsigned-long
// attributes (shown in hexadecimal, stored in automatic base).
constinit struct dev_ext_attribute dev_attr_schedule_delay = {
	{{"schedule_delay", 0444}, device_show_ulong, nullptr}, &balloon_stats.schedule_delay};
constinit struct dev_ext_attribute dev_attr_max_schedule_delay = {
	{{"max_schedule_delay", 0644}, device_show_ulong, device_store_ulong}, &balloon_stats.max_schedule_delay};
constinit struct dev_ext_attribute dev_attr_retry_count = {
	{{"retry_count", 0444}, device_show_ulong, nullptr}, &balloon_stats.retry_count};
constinit struct dev_ext_attribute dev_attr_max_retry_count = {
	{{"max_retry_count", 0644}, device_show_ulong, device_store_ulong}, &balloon_stats.max_retry_count};

constinit struct attribute *balloon_attrs[] = {
	&dev_attr_target_kb.attr,
	&dev_attr_target.attr,
	&dev_attr_schedule_delay.attr.attr,
	&dev_attr_max_schedule_delay.attr.attr,
	&dev_attr_retry_count.attr.attr,
	&dev_attr_max_retry_count.attr.attr,
	nullptr,
};
constinit struct attribute_group balloon_group = {nullptr, nullptr, balloon_attrs, nullptr};

constinit struct attribute *balloon_info_attrs[] = {
	&dev_attr_current_kb.attr,
	&dev_attr_low_kb.attr,
	&dev_attr_high_kb.attr,
	nullptr,
};
constinit struct attribute_group balloon_info_group = {"info", nullptr, balloon_info_attrs, nullptr};

constinit const struct attribute_group *balloon_groups[] = {&balloon_group, &balloon_info_group, nullptr};

constinit struct bus_type balloon_subsys = {
	.name = "xen_memory",
	.dev_name = "xen_memory",
};

constinit struct device balloon_dev = {
	.bus = &balloon_subsys,
	.id = 0,
};

int __init register_balloon(struct device *dev)
{
	if (int error = subsys_system_register(&balloon_subsys, nullptr))
		return error;
	dev->groups = balloon_groups;
	if (int error = device_register(dev)) {
		bus_unregister(&balloon_subsys);
		return error;
	}
	return 0;
}

int __init balloon_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	pr_info("xen_balloon: Initialising balloon driver\n");
	if (int error = register_balloon(&balloon_dev))
		return error;
	register_xenstore_notifier(&xenstore_notifier);
	return 0;
}
subsys_initcall(balloon_init);

} // namespace

