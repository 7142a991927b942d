// The firmware memory map as the firmware handed it over (the e820
// entries), kept apart from later changes to the resource tree and shown
// under /sys/firmware/memmap/N/{start,end,type}; memory hot-plug adds and
// removes the ranges of the memory it brings and takes.
//
// Entries made at boot come from boot memory; one whose range is removed
// again is kept on a list for reuse, since boot memory cannot be freed
// back piecemeal.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

struct firmware_map_entry {
	u64 start; // first byte
	u64 end;   // last byte
	const char *type; // the caller's text
	struct list_head list; // in map_entries or map_entries_bootmem
	struct kobject kobj; // the entry's directory
};

// Current entries in the order added.
LIST_HEAD(map_entries);
DEFINE_SPINLOCK(map_entries_lock);
// Boot-memory entries whose range was removed, kept for reuse.
LIST_HEAD(map_entries_bootmem);
DEFINE_SPINLOCK(map_entries_bootmem_lock);

// The "memmap" set, made on first use, and the next directory number;
// both under the callers' serialisation (start-up, then memory hot-plug).
constinit struct kset *mmap_kset;
constinit int map_entries_nr;

struct firmware_map_entry *to_memmap_entry(struct kobject *kobj)
{
	return container_of(kobj, struct firmware_map_entry, kobj);
}

void release_firmware_map_entry(struct kobject *kobj)
{
	struct firmware_map_entry *entry = to_memmap_entry(kobj);
	if (PageReserved(virt_to_page(entry))) {
		// Boot memory: kept for a later hot-add of the same range.
		SpinLockGuard guard(map_entries_bootmem_lock);
		list_add(&entry->list, &map_entries_bootmem);
		return;
	}
	kfree(entry);
}

ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", static_cast<unsigned long long>(entry->start));
}

ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", static_cast<unsigned long long>(entry->end));
}

ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", entry->type);
}

struct memmap_attribute {
	struct attribute attr;
	ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

constinit struct memmap_attribute memmap_start_attr = {{"start", 0444}, start_show};
constinit struct memmap_attribute memmap_end_attr = {{"end", 0444}, end_show};
constinit struct memmap_attribute memmap_type_attr = {{"type", 0444}, type_show};

constinit struct attribute *def_attrs[] = {&memmap_start_attr.attr, &memmap_end_attr.attr, &memmap_type_attr.attr,
					   nullptr};

ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	return container_of(attr, struct memmap_attribute, attr)->show(to_memmap_entry(kobj), buf);
}

constinit const struct sysfs_ops memmap_attr_ops = {
	.show = memmap_attr_show,
	.store = nullptr,
};

constinit const struct kobj_type memmap_ktype = {
	.release = release_firmware_map_entry,
	.sysfs_ops = &memmap_attr_ops,
	.default_attrs = def_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

void firmware_map_add_entry(u64 start, u64 end, const char *type, struct firmware_map_entry *entry)
{
	BUG_ON(start > end);
	entry->start = start;
	entry->end = end - 1;
	entry->type = type;
	INIT_LIST_HEAD(&entry->list);
	kobject_init(&entry->kobj, &memmap_ktype);
	SpinLockGuard guard(map_entries_lock);
	list_add_tail(&entry->list, &map_entries);
}

int add_sysfs_fw_map_entry(struct firmware_map_entry *entry)
{
	if (!mmap_kset) {
		mmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
		if (!mmap_kset)
			return -ENOMEM;
	}
	entry->kobj.kset = mmap_kset;
	if (kobject_add(&entry->kobj, nullptr, "%d", map_entries_nr++))
		kobject_put(&entry->kobj);
	return 0;
}

// The kept boot-memory entry of exactly this range, unlinked and cleared,
// or null.
struct firmware_map_entry *firmware_map_find_entry_bootmem(u64 start, u64 end, const char *type)
{
	SpinLockGuard guard(map_entries_bootmem_lock);
	struct firmware_map_entry *entry;
	list_for_each_entry(entry, &map_entries_bootmem, list)
		if (entry->start == start && entry->end == end && !strcmp(entry->type, type)) {
			list_del(&entry->list);
			memset(entry, 0, sizeof(*entry));
			return entry;
		}
	return nullptr;
}

} // namespace

extern "C" int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
	// The boot allocator stops the machine when it has nothing left.
	auto *entry = static_cast<struct firmware_map_entry *>(
		memblock_virt_alloc(sizeof(struct firmware_map_entry), 0));
	firmware_map_add_entry(start, end, type, entry);
	return 0;
}

extern "C" int firmware_map_add_hotplug(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry = firmware_map_find_entry_bootmem(start, end - 1, type);
	if (!entry) {
		entry = static_cast<struct firmware_map_entry *>(
			kzalloc(sizeof(struct firmware_map_entry), GFP_ATOMIC));
		if (!entry)
			return -ENOMEM;
	}
	firmware_map_add_entry(start, end, type, entry);
	add_sysfs_fw_map_entry(entry);
	return 0;
}

extern "C" int firmware_map_remove(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *found = nullptr;
	{
		SpinLockGuard guard(map_entries_lock);
		struct firmware_map_entry *entry;
		list_for_each_entry(entry, &map_entries, list)
			if (entry->start == start && entry->end == end - 1 && !strcmp(entry->type, type)) {
				list_del(&entry->list);
				found = entry;
				break;
			}
	}
	if (!found)
		return -EINVAL;
	kobject_put(&found->kobj);
	return 0;
}

namespace {

int __init firmware_memmap_init(void)
{
	struct firmware_map_entry *entry;
	list_for_each_entry(entry, &map_entries, list)
		add_sysfs_fw_map_entry(entry);
	return 0;
}

} // namespace

late_initcall(firmware_memmap_init);
