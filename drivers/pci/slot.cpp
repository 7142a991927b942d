// Physical slots: named places on a bus, shown under the PCI bus type's
// "slots" directory with their address and bus speeds. The ACPI slot
// driver registers slots for naming, hotplug controllers claim them; a
// slot lives while either (or any further pci_create_slot caller) holds a
// reference. Functions whose device number matches point to their slot
// without a reference; the slot's release clears those pointers.
//
// Creation and destruction hold pci_bus_sem for writing, and the last
// reference is dropped under it, so the release runs under it as well.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pci_sysfs_rules.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
constinit struct kset *pci_slots_kset = nullptr;
EXPORT_SYMBOL_GPL(pci_slots_kset);
}

namespace {

constexpr size_t kPageSize = 4096;

struct pci_slot *to_pci_slot(struct kobject *kobj) { return container_of(kobj, struct pci_slot, kobj); }

ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct pci_slot_attribute, attr);
	return attribute->show ? attribute->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *attribute = container_of(attr, struct pci_slot_attribute, attr);
	return attribute->store ? attribute->store(to_pci_slot(kobj), buf, len) : -EIO;
}

ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
	if (slot->number == 0xff)
		return snprintf(buf, kPageSize, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return snprintf(buf, kPageSize, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number,
			slot->number);
}

ssize_t max_speed_read_file(struct pci_slot *slot, char *buf)
{
	return snprintf(buf, kPageSize, "%s\n", pci_bus_speed_name(slot->bus->max_bus_speed));
}

ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf)
{
	return snprintf(buf, kPageSize, "%s\n", pci_bus_speed_name(slot->bus->cur_bus_speed));
}

void pci_slot_release(struct kobject *kobj)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	printk(KERN_DEBUG "pci_bus %04x:%02x: dev %02x, released physical slot %s\n", pci_domain_nr(slot->bus),
	       slot->bus->number, slot->number, pci_slot_name(slot));
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = nullptr;
	list_del(&slot->list);
	kfree(slot);
}

constinit struct pci_slot_attribute pci_slot_attr_address = {{"address", S_IRUGO}, address_read_file, nullptr};
constinit struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", S_IRUGO}, max_speed_read_file,
							       nullptr};
constinit struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", S_IRUGO}, cur_speed_read_file,
							       nullptr};
constinit struct attribute *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr,
							&pci_slot_attr_cur_speed.attr, nullptr};
constinit const struct sysfs_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};
constinit const struct kobj_type pci_slot_ktype = {pci_slot_release, &pci_slot_sysfs_ops, pci_slot_default_attrs,
						   nullptr, nullptr};

// The name itself when no slot directory has it, else "name-N" with the
// first free N; null when out of memory.
char *make_slot_name(const char *name)
{
	size_t len = strlen(name) + 2; // "-N" and the terminator grow below
	char *new_name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!new_name)
		return nullptr;
	strcpy(new_name, name);
	int dup = 1, max = 10;
	for (;;) {
		struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
		if (!dup_slot)
			return new_name;
		kobject_put(dup_slot);
		if (dup == max) {
			// The suffix gains a digit: the buffer gains a byte.
			len++;
			max *= 10;
			kfree(new_name);
			new_name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
			if (!new_name)
				return nullptr;
		}
		snprintf(new_name, len + 1, "%s-%d", name, dup++);
	}
}

int rename_slot(struct pci_slot *slot, const char *name)
{
	if (!strcmp(pci_slot_name(slot), name))
		return 0;
	char *slot_name = make_slot_name(name);
	if (!slot_name)
		return -ENOMEM;
	const int result = kobject_rename(&slot->kobj, slot_name);
	kfree(slot_name);
	return result;
}

// The slot with that number on the bus, with a reference; null if none.
struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
	struct pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list)
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	return nullptr;
}

struct pci_slot *pci_create_slot_locked(struct pci_bus *parent, int slot_nr, const char *name,
					struct hotplug_slot *hotplug)
{
	if (slot_nr != -1) {
		if (struct pci_slot *slot = get_slot(parent, slot_nr)) {
			if (hotplug) {
				int error = slot->hotplug ? -EBUSY : rename_slot(slot, name);
				if (error) {
					kobject_put(&slot->kobj);
					return static_cast<struct pci_slot *>(ERR_PTR(error));
				}
			}
			return slot;
		}
	}
	auto *slot = static_cast<struct pci_slot *>(kzalloc(sizeof(struct pci_slot), GFP_KERNEL));
	if (!slot)
		return static_cast<struct pci_slot *>(ERR_PTR(-ENOMEM));
	slot->bus = parent;
	slot->number = static_cast<u8>(slot_nr);
	INIT_LIST_HEAD(&slot->list);
	slot->kobj.kset = pci_slots_kset;
	char *slot_name = make_slot_name(name);
	if (!slot_name) {
		kfree(slot);
		return static_cast<struct pci_slot *>(ERR_PTR(-ENOMEM));
	}
	const int error = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
	kfree(slot_name);
	if (error) {
		// Not yet on the bus list: the release must not unlink it.
		list_del_init(&slot->list);
		kobject_put(&slot->kobj);
		return static_cast<struct pci_slot *>(ERR_PTR(error));
	}
	list_add(&slot->list, &parent->slots);
	struct pci_dev *dev;
	list_for_each_entry(dev, &parent->devices, bus_list)
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = slot;
	printk(KERN_DEBUG "pci_bus %04x:%02x: dev %02x, created physical slot %s\n", pci_domain_nr(parent),
	       parent->number, slot->number, pci_slot_name(slot));
	return slot;
}

} // namespace

extern "C" {

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
				 struct hotplug_slot *hotplug)
{
	WriteSemGuard guard(pci_bus_sem);
	return pci_create_slot_locked(parent, slot_nr, name, hotplug);
}
EXPORT_SYMBOL_GPL(pci_create_slot);

void pci_destroy_slot(struct pci_slot *slot)
{
	printk(KERN_DEBUG "pci_bus %04x:%02x: dev %02x, dec refcount to %d\n", pci_domain_nr(slot->bus),
	       slot->bus->number, slot->number, atomic_read(&slot->kobj.kref.refcount) - 1);
	WriteSemGuard guard(pci_bus_sem);
	kobject_put(&slot->kobj);
}
EXPORT_SYMBOL_GPL(pci_destroy_slot);

void pci_hp_create_module_link(struct pci_slot *pci_slot)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	if (!slot || !slot->ops || !slot->ops->mod_name)
		return;
	// Slots of the host bridges the ACPI scan attaches come before the
	// module directory exists: they go without the link.
	if (!module_kset)
		return;
	struct kobject *kobj = kset_find_obj(module_kset, slot->ops->mod_name);
	if (!kobj)
		return;
	const int ret = sysfs_create_link(&pci_slot->kobj, kobj, "module");
	if (ret)
		printk(KERN_ERR "pci_bus %04x:%02x: Error creating sysfs link (%d)\n", pci_domain_nr(pci_slot->bus),
		       pci_slot->bus->number, ret);
	kobject_put(kobj);
}
EXPORT_SYMBOL_GPL(pci_hp_create_module_link);

void pci_hp_remove_module_link(struct pci_slot *pci_slot) { sysfs_remove_link(&pci_slot->kobj, "module"); }
EXPORT_SYMBOL_GPL(pci_hp_remove_module_link);

} // extern "C"

static int __init pci_slot_init(void)
{
	struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
	pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
	if (!pci_slots_kset) {
		printk(KERN_ERR "PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
// Before the ACPI namespace scan, whose root bridges create the slots
// their buses' firmware names.
postcore_initcall_sync(pci_slot_init);
