// /sys/firmware/efi/runtime-map: one directory per runtime descriptor
// saved on entering virtual mode, the map a kexec loader hands to the
// next kernel so that it can map the regions where this one did.
#include <varno/efi.h>
#include <varno/efi_runtime.h>
#include <varno/efi_runtime_rules.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

using efi_runtime_rules::runtime_map_field;

struct efi_runtime_map_entry {
	efi_memory_desc_t md;
	struct kobject kobj; // its release frees the entry
};

// The saved descriptors (not owned: the saver's buffer), their count and
// stride; the directories made of them. Boot, then read-only.
constinit void *efi_runtime_map;
constinit int nr_efi_runtime_map;
constinit u32 efi_memdesc_size;
constinit struct efi_runtime_map_entry **map_entries;
constinit struct kset *map_kset;

struct map_attribute {
	struct attribute attr;
	runtime_map_field field;
};

constinit struct map_attribute map_type_attr = {{"type", 0444}, runtime_map_field::type};
constinit struct map_attribute map_phys_addr_attr = {{"phys_addr", 0444}, runtime_map_field::phys_addr};
constinit struct map_attribute map_virt_addr_attr = {{"virt_addr", 0444}, runtime_map_field::virt_addr};
constinit struct map_attribute map_num_pages_attr = {{"num_pages", 0444}, runtime_map_field::num_pages};
constinit struct map_attribute map_attribute_attr = {{"attribute", 0444}, runtime_map_field::attribute};

constinit struct attribute *def_attrs[] = {&map_type_attr.attr,      &map_phys_addr_attr.attr,
					   &map_virt_addr_attr.attr, &map_num_pages_attr.attr,
					   &map_attribute_attr.attr, nullptr};

ssize_t map_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *entry = container_of(kobj, struct efi_runtime_map_entry, kobj);
	auto *map_attr = container_of(attr, struct map_attribute, attr);
	return efi_runtime_rules::runtime_map_text(entry->md, map_attr->field, buf, PAGE_SIZE);
}

constinit const struct sysfs_ops map_attr_ops = {
	.show = map_attr_show,
	.store = nullptr,
};

void map_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct efi_runtime_map_entry, kobj));
}

constinit const struct kobj_type map_ktype = {
	.release = map_release,
	.sysfs_ops = &map_attr_ops,
	.default_attrs = def_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Releases the first count entries (last first) and the set.
void remove_entries(int count)
{
	for (int i = count - 1; i >= 0; i--)
		if (map_entries[i])
			kobject_put(&map_entries[i]->kobj);
	if (map_kset)
		kset_unregister(map_kset);
	map_kset = nullptr;
	kfree(map_entries);
	map_entries = nullptr;
}

struct efi_runtime_map_entry *add_sysfs_runtime_map_entry(struct kobject *parent, int nr)
{
	if (!map_kset) {
		map_kset = kset_create_and_add("runtime-map", nullptr, parent);
		if (!map_kset)
			return nullptr;
	}
	auto *entry = static_cast<struct efi_runtime_map_entry *>(kzalloc(sizeof(struct efi_runtime_map_entry), GFP_KERNEL));
	if (!entry)
		return nullptr;
	memcpy(&entry->md, static_cast<u8 *>(efi_runtime_map) + nr * efi_memdesc_size, sizeof(entry->md));
	kobject_init(&entry->kobj, &map_ktype);
	entry->kobj.kset = map_kset;
	if (kobject_add(&entry->kobj, nullptr, "%d", nr)) {
		kobject_put(&entry->kobj);
		return nullptr;
	}
	return entry;
}

} // namespace

extern "C" void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size)
{
	efi_runtime_map = map;
	nr_efi_runtime_map = nr_entries;
	efi_memdesc_size = desc_size;
}

extern "C" int efi_runtime_map_init(struct kobject *efi_kobj)
{
	if (!efi_runtime_map || nr_efi_runtime_map <= 0)
		return 0;
	map_entries = static_cast<struct efi_runtime_map_entry **>(
		kcalloc(nr_efi_runtime_map, sizeof(*map_entries), GFP_KERNEL));
	if (!map_entries)
		return -ENOMEM;
	for (int i = 0; i < nr_efi_runtime_map; i++) {
		map_entries[i] = add_sysfs_runtime_map_entry(efi_kobj, i);
		if (!map_entries[i]) {
			remove_entries(i);
			return -ENOMEM;
		}
	}
	return 0;
}

extern "C" void efi_runtime_map_remove(void)
{
	if (map_entries)
		remove_entries(nr_efi_runtime_map);
	efi_runtime_map = nullptr;
	nr_efi_runtime_map = 0;
	efi_memdesc_size = 0;
}
