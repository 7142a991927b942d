// The root buses the northbridge routing registers describe: each
// record's bus range, NUMA node, HyperTransport link and address windows,
// which legacy root buses take as their windows.
//
// Records are built once at "postcore" level (amd_bus.cpp) and never
// freed; nothing changes them afterwards, so readers take no lock.
#include <asm/pci_x86.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "bus_numa.h"

extern "C" {
constinit LIST_HEAD(pci_root_infos);
}

namespace {

struct pci_root_info *x86_find_pci_root_info(int bus)
{
	struct pci_root_info *info;
	list_for_each_entry(info, &pci_root_infos, list)
		if (info->busn.start == static_cast<resource_size_t>(bus))
			return info;
	return nullptr;
}

bool resource_list_has_bus(struct list_head *resources)
{
	struct pci_host_bridge_window *window;
	list_for_each_entry(window, resources, list)
		if (window->res->flags & RESF_BUS)
			return true;
	return false;
}

} // namespace

extern "C" {

int x86_pci_root_bus_node(int bus)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	return info ? info->node : -1;
}

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	if (!info) {
		printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
		pci_add_resource(resources, &ioport_resource);
		pci_add_resource(resources, &iomem_resource);
		return;
	}
	printk(KERN_DEBUG "PCI: root bus %02x: hardware-probed resources\n", bus);
	if (!resource_list_has_bus(resources))
		pci_add_resource(resources, &info->busn);
	struct pci_root_res *root_res;
	list_for_each_entry(root_res, &info->resources, list) {
		struct resource *res = &root_res->res;
		pci_add_resource(resources, res);
		insert_resource((res->flags & RESF_IO) ? &ioport_resource : &iomem_resource, res);
	}
}

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link)
{
	auto *info = static_cast<struct pci_root_info *>(kzalloc(sizeof(struct pci_root_info), GFP_KERNEL));
	if (!info)
		return nullptr;
	snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
	INIT_LIST_HEAD(&info->resources);
	info->busn.name = info->name;
	info->busn.start = static_cast<resource_size_t>(bus_min);
	info->busn.end = static_cast<resource_size_t>(bus_max);
	info->busn.flags = RESF_BUS;
	info->node = node;
	info->link = link;
	list_add_tail(&info->list, &pci_root_infos);
	return info;
}

void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge)
{
	if (start > end || start == ~resource_size_t{0})
		return;
	if (merge) {
		struct pci_root_res *root_res;
		list_for_each_entry(root_res, &info->resources, list) {
			struct resource *res = &root_res->res;
			if (res->flags != flags)
				continue;
			const resource_size_t common_start = start > res->start ? start : res->start;
			const resource_size_t common_end = end < res->end ? end : res->end;
			// Overlapping or touching: one window.
			if (common_start > common_end + 1)
				continue;
			res->start = start < res->start ? start : res->start;
			res->end = end > res->end ? end : res->end;
			return;
		}
	}
	auto *root_res = static_cast<struct pci_root_res *>(kzalloc(sizeof(struct pci_root_res), GFP_KERNEL));
	if (!root_res)
		return;
	root_res->res.name = info->name;
	root_res->res.flags = flags;
	root_res->res.start = start;
	root_res->res.end = end;
	list_add_tail(&root_res->list, &info->resources);
}

} // extern "C"
