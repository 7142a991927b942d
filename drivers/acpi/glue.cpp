// ACPI companions of physical devices: the pairing in both directions,
// the physical-node list of each ACPI device object and the sysfs links
// that show it.
//
// Bus types register a rule for finding the companion of their devices;
// the device model's platform hooks pair every device added with its
// companion and unpair it when it goes.
//
// Lock order: bus_type_sem, then an object's physical_node_lock, then the
// sysfs locks.
#include "glue_rules.h"

#include <acpi/acpi_bus.h>
#include <varno/device.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

namespace {

constexpr size_t PHYSICAL_NODE_NAME_SIZE = 24;

void physical_node_name(char *buf, unsigned int node_id)
{
	if (node_id)
		snprintf(buf, PHYSICAL_NODE_NAME_SIZE, "physical_node%u", node_id);
	else
		snprintf(buf, PHYSICAL_NODE_NAME_SIZE, "physical_node");
}

} // namespace

extern "C" int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev)
{
	struct acpi_device *companion = ACPI_COMPANION(dev);
	if (companion) {
		if (acpi_dev) {
			dev_warn(dev, "ACPI companion already set\n");
			return -EINVAL;
		}
		acpi_dev = companion;
	}
	if (!acpi_dev)
		return -EINVAL;

	get_device(&acpi_dev->dev);
	get_device(dev);
	auto *physical_node =
		static_cast<struct acpi_device_physical_node *>(kzalloc(sizeof(struct acpi_device_physical_node), GFP_KERNEL));
	if (!physical_node) {
		if (!companion)
			dev->acpi_node = nullptr;
		put_device(dev);
		put_device(&acpi_dev->dev);
		return -ENOMEM;
	}

	MutexGuard guard(acpi_dev->physical_node_lock);
	// The list stays sorted by id: the new entry takes the first id not
	// in use and goes after the run of consecutive ids before it.
	struct list_head *physnode_list = &acpi_dev->physical_node_list;
	unsigned int node_id = 0;
	struct acpi_device_physical_node *pn;
	list_for_each_entry(pn, &acpi_dev->physical_node_list, node) {
		if (pn->dev == dev) {
			dev_warn(dev, "Already associated with ACPI node\n");
			kfree(physical_node);
			put_device(dev);
			put_device(&acpi_dev->dev);
			if (ACPI_COMPANION(dev) == acpi_dev)
				return 0;
			dev->acpi_node = nullptr;
			return -EINVAL;
		}
		if (pn->node_id == node_id) {
			physnode_list = &pn->node;
			node_id++;
		}
	}
	physical_node->node_id = node_id;
	physical_node->dev = dev;
	list_add(&physical_node->node, physnode_list);
	acpi_dev->physical_node_count++;
	if (!ACPI_COMPANION(dev))
		dev->acpi_node = acpi_dev;

	char name[PHYSICAL_NODE_NAME_SIZE];
	physical_node_name(name, node_id);
	if (int ret = sysfs_create_link(&acpi_dev->dev.kobj, &dev->kobj, name))
		dev_err(&acpi_dev->dev, "Failed to create link %s (%d)\n", name, ret);
	if (int ret = sysfs_create_link(&dev->kobj, &acpi_dev->dev.kobj, "firmware_node"))
		dev_err(dev, "Failed to create link firmware_node (%d)\n", ret);

	if (acpi_dev->wakeup.flags.valid)
		dev->power.can_wakeup = true;
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_bind_one);

extern "C" int acpi_unbind_one(struct device *dev)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(dev);
	if (!acpi_dev)
		return 0;
	struct acpi_device_physical_node *found = nullptr;
	{
		MutexGuard guard(acpi_dev->physical_node_lock);
		struct acpi_device_physical_node *entry;
		list_for_each_entry(entry, &acpi_dev->physical_node_list, node) {
			if (entry->dev != dev)
				continue;
			list_del(&entry->node);
			acpi_dev->physical_node_count--;
			char name[PHYSICAL_NODE_NAME_SIZE];
			physical_node_name(name, entry->node_id);
			sysfs_remove_link(&acpi_dev->dev.kobj, name);
			sysfs_remove_link(&dev->kobj, "firmware_node");
			dev->acpi_node = nullptr;
			found = entry;
			break;
		}
	}
	if (found) {
		// The references taken at binding; the object's may be its
		// last, so the lock inside it is released first.
		put_device(dev);
		put_device(&acpi_dev->dev);
		kfree(found);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_unbind_one);

// Bus types that find companions, in order of registration.
namespace {
constinit DECLARE_RWSEM(bus_type_sem);
constinit LIST_HEAD(bus_type_list); // of acpi_bus_type; bus_type_sem
} // namespace

extern "C" int register_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!type || !type->match || !type->find_companion)
		return -ENODEV;
	{
		WriteSemGuard guard(bus_type_sem);
		list_add_tail(&type->list, &bus_type_list);
	}
	pr_info("ACPI: bus type %s registered\n", type->name);
	return 0;
}
EXPORT_SYMBOL_GPL(register_acpi_bus_type);

extern "C" int unregister_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled)
		return 0;
	if (!type)
		return -ENODEV;
	{
		WriteSemGuard guard(bus_type_sem);
		list_del(&type->list);
	}
	pr_info("ACPI: bus type %s unregistered\n", type->name);
	return 0;
}
EXPORT_SYMBOL_GPL(unregister_acpi_bus_type);

namespace {

struct acpi_bus_type *acpi_get_bus_type(struct device *dev)
{
	ReadSemGuard guard(bus_type_sem);
	struct acpi_bus_type *type;
	list_for_each_entry(type, &bus_type_list, list)
		if (type->match(dev))
			return type;
	return nullptr;
}

int find_child_score(struct acpi_device *adev, bool check_children)
{
	unsigned long long sta = 0;
	const acpi_status status = acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta);
	const auto read = status == AE_NOT_FOUND   ? acpi_glue_rules::StatusRead::missing
			  : ACPI_FAILURE(status) ? acpi_glue_rules::StatusRead::failed
						 : acpi_glue_rules::StatusRead::value;
	return acpi_glue_rules::child_score(check_children, !list_empty(&adev->children), read, sta);
}

} // namespace

extern "C" struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children)
{
	if (!parent)
		return nullptr;
	acpi_glue_rules::ChildChoice<struct acpi_device *> choice;
	struct acpi_device *adev;
	list_for_each_entry(adev, &parent->children, node) {
		unsigned long long addr = 0;
		if (ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_ADR", nullptr, &addr)) || addr != address)
			continue;
		if (choice.offer(adev, [check_children](struct acpi_device *a) {
			    return find_child_score(a, check_children);
		    }))
			break;
	}
	return choice.have() ? choice.result() : nullptr;
}
EXPORT_SYMBOL_GPL(acpi_find_child_device);

// The device model's hooks: every device added is paired with its
// companion, the one its creator set or the one its bus type finds.
extern "C" int acpi_platform_notify(struct device *dev)
{
	struct acpi_bus_type *type = acpi_get_bus_type(dev);
	int ret = acpi_bind_one(dev, nullptr);
	if (ret && type) {
		struct acpi_device *adev = type->find_companion(dev);
		if (!adev)
			return -ENODEV;
		ret = acpi_bind_one(dev, adev);
		if (ret)
			return ret;
	}
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return ret;
	if (type && type->setup)
		type->setup(dev);
	else if (adev->handler && adev->handler->bind)
		adev->handler->bind(dev);
	return ret;
}

extern "C" int acpi_platform_notify_remove(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return 0;
	struct acpi_bus_type *type = acpi_get_bus_type(dev);
	if (type && type->cleanup)
		type->cleanup(dev);
	else if (adev->handler && adev->handler->unbind)
		adev->handler->unbind(dev);
	acpi_unbind_one(dev);
	return 0;
}

// The device model's platform hooks (drivers/base/core.cpp).
extern "C" {
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
}

extern "C" int init_acpi_device_notify(void)
{
	if (platform_notify || platform_notify_remove) {
		pr_err("ACPI: Can't use platform_notify\n");
		return 0;
	}
	platform_notify = acpi_platform_notify;
	platform_notify_remove = acpi_platform_notify_remove;
	return 0;
}
