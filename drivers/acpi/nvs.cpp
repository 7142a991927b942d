// The firmware's NVS memory across system sleep: the ranges the memory
// map names, each cut into pieces that never cross a page, and per piece
// a page holding its saved copy from begin to finish of a transition.
//
// The lists change only at start-up and are walked only by the
// transition, which the system-sleep core serialises: no lock.
#include "sleep_rules.h"

#include <acpi/acpiosxf.h>
#include <acpi/sleep.h>
#include <asm/ioremap.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct nvs_region {
	u64 phys_start;
	u64 size;
	struct list_head node; // in nvs_region_list
};

struct nvs_page {
	unsigned long phys_start;
	unsigned int size;
	void *kaddr; // mapping of the firmware memory while saved
	void *data;  // one page holding the saved copy
	bool unmap;  // kaddr is a private mapping
	struct list_head node; // in nvs_list
};

LIST_HEAD(nvs_region_list);
LIST_HEAD(nvs_list);

void free_all_pieces()
{
	struct nvs_page *entry, *next;
	list_for_each_entry_safe(entry, next, &nvs_list, node) {
		list_del(&entry->node);
		kfree(entry);
	}
	struct nvs_region *region, *rnext;
	list_for_each_entry_safe(region, rnext, &nvs_region_list, node) {
		list_del(&region->node);
		kfree(region);
	}
}

} // namespace

extern "C" int acpi_nvs_register(u64 start, u64 size)
{
	auto *region = static_cast<struct nvs_region *>(kmalloc(sizeof(struct nvs_region), GFP_KERNEL));
	if (!region)
		return -ENOMEM;
	region->phys_start = start;
	region->size = size;
	list_add_tail(&region->node, &nvs_region_list);
	printk(KERN_INFO "PM: Registering ACPI NVS region [mem %#010lx-%#010lx] (%ld bytes)\n",
	       static_cast<unsigned long>(start), static_cast<unsigned long>(start + size - 1),
	       static_cast<long>(size));
	const bool ok = acpi_sleep_rules::for_each_nvs_piece(start, size, [](u64 s, u64 n) {
		auto *entry = static_cast<struct nvs_page *>(kzalloc(sizeof(struct nvs_page), GFP_KERNEL));
		if (!entry)
			return false;
		entry->phys_start = static_cast<unsigned long>(s);
		entry->size = static_cast<unsigned int>(n);
		list_add_tail(&entry->node, &nvs_list);
		return true;
	});
	if (!ok) {
		free_all_pieces();
		return -ENOMEM;
	}
	return 0;
}

extern "C" int acpi_nvs_unregister(u64 start, u64 size)
{
	struct nvs_region *region;
	bool found = false;
	list_for_each_entry(region, &nvs_region_list, node) {
		if (region->phys_start == start && region->size == size) {
			list_del(&region->node);
			kfree(region);
			found = true;
			break;
		}
	}
	if (!found)
		return -ENOENT;
	struct nvs_page *entry, *next;
	list_for_each_entry_safe(entry, next, &nvs_list, node) {
		if (entry->phys_start >= start && entry->phys_start < start + size) {
			list_del(&entry->node);
			kfree(entry);
		}
	}
	return 0;
}

extern "C" int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
{
	struct nvs_region *region;
	list_for_each_entry(region, &nvs_region_list, node) {
		if (int rc = func(region->phys_start, region->size, data))
			return rc;
	}
	return 0;
}

extern "C" void suspend_nvs_free(void)
{
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node) {
		if (!entry->data)
			continue;
		free_page(reinterpret_cast<unsigned long>(entry->data));
		entry->data = nullptr;
		if (entry->kaddr) {
			if (entry->unmap) {
				iounmap(entry->kaddr);
				entry->unmap = false;
			} else {
				acpi_os_unmap_iomem(entry->kaddr, entry->size);
			}
			entry->kaddr = nullptr;
		}
	}
}

extern "C" int suspend_nvs_alloc(void)
{
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node) {
		// A transition that ended without finishing keeps its copies.
		if (entry->data)
			continue;
		entry->data = reinterpret_cast<void *>(__get_free_page(GFP_KERNEL));
		if (!entry->data) {
			suspend_nvs_free();
			return -ENOMEM;
		}
	}
	return 0;
}

extern "C" int suspend_nvs_save(void)
{
	printk(KERN_INFO "PM: Saving platform NVS memory\n");
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node) {
		if (!entry->data)
			continue;
		entry->kaddr = acpi_os_get_iomem(entry->phys_start, entry->size);
		if (!entry->kaddr) {
			entry->kaddr = ioremap_cache(entry->phys_start, entry->size);
			entry->unmap = entry->kaddr != nullptr;
		}
		if (!entry->kaddr) {
			suspend_nvs_free();
			return -ENOMEM;
		}
		memcpy(entry->data, entry->kaddr, entry->size);
	}
	return 0;
}

extern "C" void suspend_nvs_restore(void)
{
	printk(KERN_INFO "PM: Restoring platform NVS memory\n");
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node) {
		if (entry->data && entry->kaddr)
			memcpy(entry->kaddr, entry->data, entry->size);
	}
}

extern "C" unsigned int suspend_nvs_piece_count(void)
{
	unsigned int n = 0;
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node)
		n++;
	return n;
}

extern "C" unsigned int suspend_nvs_copy_count(void)
{
	unsigned int n = 0;
	struct nvs_page *entry;
	list_for_each_entry(entry, &nvs_list, node)
		n += entry->data != nullptr;
	return n;
}
