// The IOMMU core: one driver per bus, protection domains whose map and
// unmap requests are split into the largest pages the hardware has, and
// the IOMMU groups the driver forms, published under
// /sys/kernel/iommu_groups.
//
// Locks: iommu_group_mutex guards the group numbers (allocation and
// release); each group's mutex guards its member list. Map, unmap,
// attach and detach take no lock here: the driver serialises its tables.
#include <trace/events/iommu.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/iommu.h>
#include <varno/kobject.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "iommu_rules.h"

extern "C" {
constinit struct kset *iommu_group_kset = nullptr;
constinit DEFINE_IDA(iommu_group_ida);
constinit DEFINE_MUTEX(iommu_group_mutex);
}

namespace {

// A file of a group's directory.
struct iommu_group_attribute {
	struct attribute attr;
	ssize_t (*show)(struct iommu_group *group, char *buf);
	ssize_t (*store)(struct iommu_group *group, const char *buf, size_t count);
};

struct iommu_group *to_iommu_group(struct kobject *kobj) { return container_of(kobj, struct iommu_group, kobj); }

struct iommu_group_attribute *to_iommu_group_attr(struct attribute *attr)
{
	return container_of(attr, struct iommu_group_attribute, attr);
}

ssize_t iommu_group_attr_show(struct kobject *kobj, struct attribute *__attr, char *buf)
{
	struct iommu_group_attribute *attr = to_iommu_group_attr(__attr);
	if (!attr->show)
		return -EIO;
	return attr->show(to_iommu_group(kobj), buf);
}

ssize_t iommu_group_attr_store(struct kobject *kobj, struct attribute *__attr, const char *buf, size_t count)
{
	struct iommu_group_attribute *attr = to_iommu_group_attr(__attr);
	if (!attr->store)
		return -EIO;
	return attr->store(to_iommu_group(kobj), buf, count);
}

constexpr struct sysfs_ops iommu_group_sysfs_ops = {
	.show = iommu_group_attr_show,
	.store = iommu_group_attr_store,
};

ssize_t iommu_group_show_name(struct iommu_group *group, char *buf)
{
	return sprintf(buf, "%s\n", group->name);
}

struct iommu_group_attribute iommu_group_attr_name = {{"name", S_IRUGO}, iommu_group_show_name, nullptr};

// The last reference through "devices" is gone: the driver's data, the
// number, the name and the group go with it.
void iommu_group_release(struct kobject *kobj)
{
	struct iommu_group *group = to_iommu_group(kobj);
	if (group->iommu_data_release)
		group->iommu_data_release(group->iommu_data);
	{
		MutexGuard numbers(iommu_group_mutex);
		ida_remove(&iommu_group_ida, group->id);
	}
	kfree(group->name);
	kfree(group);
}

constexpr struct kobj_type iommu_group_ktype = {
	.release = iommu_group_release,
	.sysfs_ops = &iommu_group_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// A member entry, freed on every path that does not hand it to the list.
struct MemberEntry {
	struct iommu_device *entry;
	~MemberEntry()
	{
		if (entry) {
			kfree(entry->name);
			kfree(entry);
		}
	}
	struct iommu_device *release()
	{
		struct iommu_device *e = entry;
		entry = nullptr;
		return e;
	}
};

int iommu_bus_notifier(struct notifier_block *nb, unsigned long action, void *data);

// The bus notifier's block. Each bus with a driver gets its own: a block
// sits in one chain only, its link being part of it.
struct iommu_bus_nb {
	struct notifier_block nb;
	struct bus_type *bus;
};

int iommu_bus_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	const struct iommu_ops *ops = container_of(nb, struct iommu_bus_nb, nb)->bus->iommu_ops;

	if (action == BUS_EVENT_DEVICE_ADDED) {
		if (ops->add_device)
			return ops->add_device(dev);
	} else if (action == BUS_EVENT_DEVICE_REMOVED) {
		if (ops->remove_device && dev->iommu_group) {
			ops->remove_device(dev);
			return 0;
		}
	}

	struct iommu_group *group = iommu_group_get(dev);
	if (!group)
		return 0;
	unsigned long group_action = 0;
	switch (action) {
	case BUS_EVENT_BINDING_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_BIND_DRIVER;
		break;
	case BUS_EVENT_BOUND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_BOUND_DRIVER;
		break;
	case BUS_EVENT_UNBINDING_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_UNBIND_DRIVER;
		break;
	case BUS_EVENT_UNBOUND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_UNBOUND_DRIVER;
		break;
	default:
		break;
	}
	if (group_action)
		blocking_notifier_call_chain(&group->notifier, group_action, dev);
	iommu_group_put(group);
	return 0;
}

// bus_set_iommu's walk over the devices already on the bus.
int add_iommu_group(struct device *dev, void *data)
{
	auto *ops = static_cast<const struct iommu_ops *>(data);
	if (!ops->add_device)
		return -ENODEV;
	WARN_ON(dev->iommu_group);
	ops->add_device(dev);
	return 0;
}

int iommu_group_do_attach_device(struct device *dev, void *data)
{
	return iommu_attach_device(static_cast<struct iommu_domain *>(data), dev);
}

int iommu_group_do_detach_device(struct device *dev, void *data)
{
	iommu_detach_device(static_cast<struct iommu_domain *>(data), dev);
	return 0;
}

} // namespace

extern "C" {

struct iommu_group *iommu_group_alloc(void)
{
	auto *group = static_cast<struct iommu_group *>(kzalloc(sizeof(struct iommu_group), GFP_KERNEL));
	if (!group)
		return ERR_PTR<struct iommu_group>(-ENOMEM);
	group->kobj.kset = iommu_group_kset;
	mutex_init(&group->mutex);
	INIT_LIST_HEAD(&group->devices);
	init_rwsem(&group->notifier.rwsem);
	group->notifier.head = nullptr;

	for (;;) {
		// Preloading may sleep, so it runs before the mutex; a number
		// taken by another allocation meanwhile makes us preload again.
		if (!ida_pre_get(&iommu_group_ida, GFP_KERNEL)) {
			kfree(group);
			return ERR_PTR<struct iommu_group>(-ENOMEM);
		}
		MutexGuard numbers(iommu_group_mutex);
		const int ret = ida_get_new(&iommu_group_ida, &group->id);
		if (ret == -EAGAIN)
			continue;
		if (ret) {
			kfree(group);
			return ERR_PTR<struct iommu_group>(ret);
		}
		break;
	}

	if (const int ret = kobject_init_and_add(&group->kobj, &iommu_group_ktype, nullptr, "%d", group->id)) {
		// The release returns the number and frees the group and the
		// kobject's name.
		kobject_put(&group->kobj);
		return ERR_PTR<struct iommu_group>(ret);
	}

	group->devices_kobj = kobject_create_and_add("devices", &group->kobj);
	if (!group->devices_kobj) {
		kobject_put(&group->kobj);
		return ERR_PTR<struct iommu_group>(-ENOMEM);
	}

	// From here the reference held through "devices" keeps the group
	// alive; the caller owns that one.
	kobject_put(&group->kobj);
	return group;
}

struct iommu_group *iommu_group_get_by_id(int id)
{
	if (!iommu_group_kset)
		return nullptr;
	char name[16];
	snprintf(name, sizeof(name), "%d", id);
	struct kobject *group_kobj = kset_find_obj(iommu_group_kset, name);
	if (!group_kobj)
		return nullptr;
	struct iommu_group *group = to_iommu_group(group_kobj);
	// A group whose "devices" is gone is being released.
	struct kobject *devices = kobject_get_unless_zero(group->devices_kobj);
	kobject_put(group_kobj);
	return devices ? group : nullptr;
}

struct iommu_group *iommu_group_get(struct device *dev)
{
	struct iommu_group *group = dev->iommu_group;
	if (group)
		kobject_get(group->devices_kobj);
	return group;
}

void iommu_group_put(struct iommu_group *group)
{
	if (group)
		kobject_put(group->devices_kobj);
}

void *iommu_group_get_iommudata(struct iommu_group *group)
{
	return group->iommu_data;
}

void iommu_group_set_iommudata(struct iommu_group *group, void *iommu_data, void (*release)(void *iommu_data))
{
	group->iommu_data = iommu_data;
	group->iommu_data_release = release;
}

int iommu_group_set_name(struct iommu_group *group, const char *name)
{
	if (group->name) {
		sysfs_remove_file(&group->kobj, &iommu_group_attr_name.attr);
		kfree(group->name);
		group->name = nullptr;
	}
	if (!name)
		return 0;
	group->name = kstrdup(name, GFP_KERNEL);
	if (!group->name)
		return -ENOMEM;
	if (const int ret = sysfs_create_file(&group->kobj, &iommu_group_attr_name.attr)) {
		kfree(group->name);
		group->name = nullptr;
		return ret;
	}
	return 0;
}

int iommu_group_add_device(struct iommu_group *group, struct device *dev)
{
	MemberEntry member{static_cast<struct iommu_device *>(kzalloc(sizeof(struct iommu_device), GFP_KERNEL))};
	if (!member.entry)
		return -ENOMEM;
	member.entry->dev = dev;

	if (const int ret = sysfs_create_link(&dev->kobj, &group->kobj, "iommu_group"))
		return ret;

	// The link is named after the device; a name taken already (devices
	// of two buses may share one) gets ".0", ".1" and so on.
	const char *base = kobject_name(&dev->kobj);
	member.entry->name = kasprintf(GFP_KERNEL, "%s", base);
	for (int i = 0;; i++) {
		int ret = member.entry->name ? sysfs_create_link_nowarn(group->devices_kobj, &dev->kobj,
									member.entry->name)
					     : -ENOMEM;
		if (!ret)
			break;
		if (ret == -EEXIST) {
			kfree(member.entry->name);
			member.entry->name = kasprintf(GFP_KERNEL, "%s.%d", base, i);
			continue;
		}
		sysfs_remove_link(&dev->kobj, "iommu_group");
		return ret;
	}

	kobject_get(group->devices_kobj);
	dev->iommu_group = group;
	{
		MutexGuard members(group->mutex);
		list_add_tail(&member.entry->list, &group->devices);
	}
	member.release();
	blocking_notifier_call_chain(&group->notifier, IOMMU_GROUP_NOTIFY_ADD_DEVICE, dev);
	trace_add_device_to_group(group->id, dev);
	return 0;
}

void iommu_group_remove_device(struct device *dev)
{
	struct iommu_group *group = dev->iommu_group;
	if (!group)
		return;

	// The notice goes out while the device is still a member.
	blocking_notifier_call_chain(&group->notifier, IOMMU_GROUP_NOTIFY_DEL_DEVICE, dev);

	MemberEntry member{nullptr};
	{
		MutexGuard members(group->mutex);
		struct iommu_device *entry;
		list_for_each_entry(entry, &group->devices, list) {
			if (entry->dev == dev) {
				list_del(&entry->list);
				member.entry = entry;
				break;
			}
		}
	}
	if (!member.entry)
		return;

	sysfs_remove_link(group->devices_kobj, member.entry->name);
	sysfs_remove_link(&dev->kobj, "iommu_group");
	trace_remove_device_from_group(group->id, dev);
	dev->iommu_group = nullptr;
	kobject_put(group->devices_kobj);
}

int iommu_group_for_each_dev(struct iommu_group *group, void *data, int (*fn)(struct device *dev, void *data))
{
	MutexGuard members(group->mutex);
	struct iommu_device *entry;
	list_for_each_entry(entry, &group->devices, list) {
		if (const int ret = fn(entry->dev, data))
			return ret;
	}
	return 0;
}

int iommu_group_register_notifier(struct iommu_group *group, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&group->notifier, nb);
}

int iommu_group_unregister_notifier(struct iommu_group *group, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&group->notifier, nb);
}

int iommu_group_id(struct iommu_group *group)
{
	return group->id;
}

int bus_set_iommu(struct bus_type *bus, const struct iommu_ops *ops)
{
	if (bus->iommu_ops)
		return -EBUSY;
	auto *block = static_cast<struct iommu_bus_nb *>(kzalloc(sizeof(struct iommu_bus_nb), GFP_KERNEL));
	if (!block)
		return -ENOMEM;
	block->nb.notifier_call = iommu_bus_notifier;
	block->bus = bus;
	bus->iommu_ops = ops;
	// The block stays for the system's life, as the driver does.
	bus_register_notifier(bus, &block->nb);
	bus_for_each_dev(bus, nullptr, const_cast<struct iommu_ops *>(ops), add_iommu_group);
	return 0;
}

bool iommu_present(struct bus_type *bus)
{
	return bus->iommu_ops != nullptr;
}

struct iommu_domain *iommu_domain_alloc(struct bus_type *bus)
{
	if (!bus || !bus->iommu_ops)
		return nullptr;
	auto *domain = static_cast<struct iommu_domain *>(kzalloc(sizeof(struct iommu_domain), GFP_KERNEL));
	if (!domain)
		return nullptr;
	domain->ops = bus->iommu_ops;
	if (domain->ops->domain_init && domain->ops->domain_init(domain)) {
		kfree(domain);
		return nullptr;
	}
	return domain;
}

void iommu_domain_free(struct iommu_domain *domain)
{
	if (domain->ops->domain_destroy)
		domain->ops->domain_destroy(domain);
	kfree(domain);
}

int iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	if (!domain->ops->attach_dev)
		return -ENODEV;
	const int ret = domain->ops->attach_dev(domain, dev);
	if (!ret)
		trace_attach_device_to_domain(dev);
	return ret;
}

void iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	if (!domain->ops->detach_dev)
		return;
	domain->ops->detach_dev(domain, dev);
	trace_detach_device_from_domain(dev);
}

int iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	return iommu_group_for_each_dev(group, domain, iommu_group_do_attach_device);
}

void iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	iommu_group_for_each_dev(group, domain, iommu_group_do_detach_device);
}

phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	if (!domain->ops->iova_to_phys)
		return 0;
	return domain->ops->iova_to_phys(domain, iova);
}

int iommu_domain_has_cap(struct iommu_domain *domain, unsigned long cap)
{
	if (!domain->ops->domain_has_cap)
		return 0;
	return domain->ops->domain_has_cap(domain, cap);
}

size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
	const struct iommu_ops *ops = domain->ops;
	if (!ops->unmap || !ops->pgsize_bitmap)
		return static_cast<size_t>(-ENODEV);

	const unsigned long min_pagesz = iommu_rules::min_pagesz(ops->pgsize_bitmap);
	if (!iommu_rules::aligned_to(min_pagesz, iova, size)) {
		pr_err("%s: unaligned: iova 0x%lx size 0x%zx min_pagesz 0x%x\n", "iommu_unmap", iova, size,
		       static_cast<unsigned>(min_pagesz));
		return static_cast<size_t>(-EINVAL);
	}
	pr_debug("%s: unmap this: iova 0x%lx size 0x%zx\n", __func__, iova, size);

	const unsigned long orig_iova = iova;
	size_t unmapped = 0;
	while (unmapped < size) {
		const size_t pgsize = iommu_rules::pgsize(ops->pgsize_bitmap, iova, size - unmapped);
		if (!pgsize)
			break;
		const size_t unmapped_page = ops->unmap(domain, iova, pgsize);
		if (!unmapped_page)
			break;
		pr_debug("%s: unmapped: iova 0x%lx size 0x%zx\n", __func__, iova, unmapped_page);
		iova += unmapped_page;
		unmapped += unmapped_page;
	}
	trace_unmap(orig_iova, 0, size);
	return unmapped;
}

int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot)
{
	const struct iommu_ops *ops = domain->ops;
	if (!ops->map || !ops->pgsize_bitmap)
		return -ENODEV;

	const unsigned long min_pagesz = iommu_rules::min_pagesz(ops->pgsize_bitmap);
	if (!iommu_rules::aligned_to(min_pagesz, iova, paddr, size)) {
		pr_err("%s: unaligned: iova 0x%lx pa %pa size 0x%zx min_pagesz 0x%x\n", "iommu_map", iova, &paddr,
		       size, static_cast<unsigned>(min_pagesz));
		return -EINVAL;
	}
	pr_debug("%s: map: iova 0x%lx pa %pa size 0x%zx\n", __func__, iova, &paddr, size);

	const unsigned long orig_iova = iova;
	const phys_addr_t orig_paddr = paddr;
	size_t remaining = size;
	int ret = 0;
	while (remaining) {
		const size_t pgsize = iommu_rules::pgsize(ops->pgsize_bitmap, iova | paddr, remaining);
		if (!pgsize) {
			ret = -EINVAL;
			break;
		}
		pr_debug("%s: mapping: iova 0x%lx pa %pa pgsize 0x%zx\n", __func__, iova, &paddr, pgsize);
		ret = ops->map(domain, iova, paddr, pgsize, prot);
		if (ret)
			break;
		iova += pgsize;
		paddr += pgsize;
		remaining -= pgsize;
	}

	if (ret) {
		// What this call mapped goes again.
		iommu_unmap(domain, orig_iova, size - remaining);
		return ret;
	}
	trace_map(orig_iova, orig_paddr, size);
	return 0;
}

int iommu_domain_window_enable(struct iommu_domain *domain, u32 wnd_nr, phys_addr_t paddr, u64 size, int prot)
{
	if (!domain->ops->domain_window_enable)
		return -ENODEV;
	return domain->ops->domain_window_enable(domain, wnd_nr, paddr, size, prot);
}

void iommu_domain_window_disable(struct iommu_domain *domain, u32 wnd_nr)
{
	if (!domain->ops->domain_window_disable)
		return;
	domain->ops->domain_window_disable(domain, wnd_nr);
}

int iommu_domain_get_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data)
{
	const struct iommu_ops *ops = domain->ops;
	switch (attr) {
	case DOMAIN_ATTR_GEOMETRY:
		memcpy(data, &domain->geometry, sizeof(domain->geometry));
		return 0;
	case DOMAIN_ATTR_PAGING:
		*static_cast<bool *>(data) = ops->pgsize_bitmap != 0;
		return 0;
	case DOMAIN_ATTR_WINDOWS:
		if (!ops->domain_get_windows)
			return -ENODEV;
		*static_cast<u32 *>(data) = ops->domain_get_windows(domain);
		return 0;
	default:
		if (!ops->domain_get_attr)
			return -EINVAL;
		return ops->domain_get_attr(domain, attr, data);
	}
}

int iommu_domain_set_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data)
{
	const struct iommu_ops *ops = domain->ops;
	if (attr == DOMAIN_ATTR_WINDOWS) {
		if (!ops->domain_set_windows)
			return -ENODEV;
		return ops->domain_set_windows(domain, *static_cast<u32 *>(data));
	}
	if (!ops->domain_set_attr)
		return -EINVAL;
	return ops->domain_set_attr(domain, attr, data);
}

void iommu_set_fault_handler(struct iommu_domain *domain, iommu_fault_handler_t handler, void *token)
{
	BUG_ON(!domain);
	domain->handler = handler;
	domain->handler_token = token;
}

} // extern "C"

// The kset "iommu_groups" under /sys/kernel; without it no group can be
// made, so failing here stops the system.
static int __init iommu_init(void)
{
	iommu_group_kset = kset_create_and_add("iommu_groups", nullptr, kernel_kobj);
	BUG_ON(!iommu_group_kset);
	ida_init(&iommu_group_ida);
	mutex_init(&iommu_group_mutex);
	return 0;
}
arch_initcall(iommu_init);

EXPORT_SYMBOL_GPL(iommu_group_alloc);
EXPORT_SYMBOL_GPL(iommu_group_get_by_id);
EXPORT_SYMBOL_GPL(iommu_group_get);
EXPORT_SYMBOL_GPL(iommu_group_put);
EXPORT_SYMBOL_GPL(iommu_group_get_iommudata);
EXPORT_SYMBOL_GPL(iommu_group_set_iommudata);
EXPORT_SYMBOL_GPL(iommu_group_set_name);
EXPORT_SYMBOL_GPL(iommu_group_add_device);
EXPORT_SYMBOL_GPL(iommu_group_remove_device);
EXPORT_SYMBOL_GPL(iommu_group_for_each_dev);
EXPORT_SYMBOL_GPL(iommu_group_register_notifier);
EXPORT_SYMBOL_GPL(iommu_group_unregister_notifier);
EXPORT_SYMBOL_GPL(iommu_group_id);
EXPORT_SYMBOL_GPL(bus_set_iommu);
EXPORT_SYMBOL_GPL(iommu_present);
EXPORT_SYMBOL_GPL(iommu_domain_alloc);
EXPORT_SYMBOL_GPL(iommu_domain_free);
EXPORT_SYMBOL_GPL(iommu_attach_device);
EXPORT_SYMBOL_GPL(iommu_detach_device);
EXPORT_SYMBOL_GPL(iommu_attach_group);
EXPORT_SYMBOL_GPL(iommu_detach_group);
EXPORT_SYMBOL_GPL(iommu_map);
EXPORT_SYMBOL_GPL(iommu_unmap);
EXPORT_SYMBOL_GPL(iommu_iova_to_phys);
EXPORT_SYMBOL_GPL(iommu_domain_has_cap);
EXPORT_SYMBOL_GPL(iommu_domain_get_attr);
EXPORT_SYMBOL_GPL(iommu_domain_set_attr);
EXPORT_SYMBOL_GPL(iommu_domain_window_enable);
EXPORT_SYMBOL_GPL(iommu_domain_window_disable);
EXPORT_SYMBOL_GPL(iommu_set_fault_handler);
