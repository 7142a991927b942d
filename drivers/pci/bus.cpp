// Bus-level services between discovery and drivers: the windows a bus
// forwards and new ranges allocated from them, the conversion between
// processor and bus addresses through the host bridge's window offsets,
// walking a hierarchy, references on buses, and offering discovered
// functions to drivers (final fix-ups, files, driver attach), a bridge
// before the functions behind it.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/minmax.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>

extern "C" {
// Where new ranges of each kind may be placed, in bus addresses.
constinit const struct pci_bus_region pci_32_bit = {0, 0xffffffffull};
constinit const struct pci_bus_region pci_64_bit = {0, 0xffffffffffffffffull};
constinit const struct pci_bus_region pci_high = {0x100000000ull, 0xffffffffffffffffull};
}

namespace {

bool region_contains(const struct pci_bus_region &outer, const struct pci_bus_region &inner)
{
	return inner.start >= outer.start && inner.end <= outer.end;
}

// Clips `res` to the part whose bus addresses lie in `region`; an empty
// intersection leaves an empty resource (end below start).
void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res, const struct pci_bus_region *region)
{
	struct pci_bus_region r;
	pcibios_resource_to_bus(bus, &r, res);
	r.start = max(r.start, region->start);
	r.end = min(r.end, region->end);
	if (r.end < r.start)
		res->end = res->start - 1;
	else
		pcibios_bus_to_resource(bus, res, &r);
}

int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			      resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data,
			      const struct pci_bus_region *region)
{
	type_mask |= RESF_TYPE_MASK;
	for (int i = 0;; i++) {
		struct resource *r = pci_bus_resource_n(bus, i);
		if (!r) {
			if (i < PCI_BUS_NUM_RESOURCES)
				continue;
			break;
		}
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// A prefetchable window may hold only prefetchable ranges.
		if ((r->flags & RESF_PREFETCH) && !(res->flags & RESF_PREFETCH))
			continue;
		struct resource avail = *r;
		pci_clip_resource_to_region(bus, &avail, region);
		// A configured window's start overrides the caller's floor.
		if (avail.start)
			min = avail.start;
		if (!allocate_resource(r, res, size, min, avail.end, align, alignf, alignf_data))
			return 0;
	}
	return -ENOMEM;
}

} // namespace

extern "C" {

struct pci_host_bridge *pci_root_host_bridge(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}

void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data)
{
	bridge->release_fn = release_fn;
	bridge->release_data = release_data;
}

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
	resource_size_t offset = 0;
	if (struct pci_host_bridge *bridge = pci_root_host_bridge(bus)) {
		struct pci_host_bridge_window *window;
		list_for_each_entry(window, &bridge->windows, list)
			if (resource_contains(window->res, res)) {
				offset = window->offset;
				break;
			}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}
EXPORT_SYMBOL(pcibios_resource_to_bus);

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	resource_size_t offset = 0;
	if (struct pci_host_bridge *bridge = pci_root_host_bridge(bus)) {
		struct pci_host_bridge_window *window;
		list_for_each_entry(window, &bridge->windows, list) {
			if (resource_type(res) != resource_type(window->res))
				continue;
			const struct pci_bus_region bus_region = {window->res->start - window->offset,
								  window->res->end - window->offset};
			if (region_contains(bus_region, *region)) {
				offset = window->offset;
				break;
			}
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}
EXPORT_SYMBOL(pcibios_bus_to_resource);

void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
	auto *window = static_cast<struct pci_host_bridge_window *>(
		kzalloc(sizeof(struct pci_host_bridge_window), GFP_KERNEL));
	if (!window) {
		printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
		return;
	}
	window->res = res;
	window->offset = offset;
	list_add_tail(&window->list, resources);
}
EXPORT_SYMBOL(pci_add_resource_offset);

void pci_add_resource(struct list_head *resources, struct resource *res) { pci_add_resource_offset(resources, res, 0); }
EXPORT_SYMBOL(pci_add_resource);

void pci_free_resource_list(struct list_head *resources)
{
	struct pci_host_bridge_window *window, *tmp;
	list_for_each_entry_safe(window, tmp, resources, list) {
		list_del(&window->list);
		kfree(window);
	}
}
EXPORT_SYMBOL(pci_free_resource_list);

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
	auto *bus_res = static_cast<struct pci_bus_resource *>(kzalloc(sizeof(struct pci_bus_resource), GFP_KERNEL));
	if (!bus_res) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	bus_res->res = res;
	bus_res->flags = flags;
	list_add_tail(&bus_res->list, &bus->resources);
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	if (n < PCI_BUS_NUM_RESOURCES)
		return bus->resource[n];
	n -= PCI_BUS_NUM_RESOURCES;
	struct pci_bus_resource *bus_res;
	list_for_each_entry(bus_res, &bus->resources, list)
		if (n-- == 0)
			return bus_res->res;
	return nullptr;
}
EXPORT_SYMBOL_GPL(pci_bus_resource_n);

void pci_bus_remove_resources(struct pci_bus *bus)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
		bus->resource[i] = nullptr;
	struct pci_bus_resource *bus_res, *tmp;
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		list_del(&bus_res->list);
		kfree(bus_res);
	}
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data)
{
	// 64-bit ranges go above 4 GiB of bus address when they can.
	if (res->flags & RESF_MEM_64) {
		if (!pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_high))
			return 0;
		return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data,
						 &pci_64_bit);
	}
	return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_32_bit);
}
EXPORT_SYMBOL(pci_bus_alloc_resource);

bool pci_bus_clip_resource(struct pci_dev *dev, int idx)
{
	struct resource *res = &dev->resource[idx];
	const struct resource orig_res = *res;
	for (int i = 0;; i++) {
		struct resource *r = pci_bus_resource_n(dev->bus, i);
		if (!r) {
			if (i < PCI_BUS_NUM_RESOURCES)
				continue;
			break;
		}
		if (resource_type(res) != resource_type(r))
			continue;
		const resource_size_t start = max(r->start, res->start);
		const resource_size_t end = min(r->end, res->end);
		if (start > end)
			continue;
		if (res->start == start && res->end == end)
			return false;
		res->start = start;
		res->end = end;
		dev_printk(KERN_DEBUG, &dev->dev, "%pR clipped to %pR\n", &orig_res, res);
		return true;
	}
	return false;
}

void pci_bus_add_device(struct pci_dev *dev)
{
	pci_fixup_device(pci_fixup_final, dev);
	pci_create_sysfs_dev_files(dev);
	pci_proc_attach_device(dev);
	dev->match_driver = true;
	const int retval = device_attach(&dev->dev);
	if (retval < 0)
		dev_warn(&dev->dev, "device attach failed (%d)\n", retval);
	dev->is_added = 1;
}
EXPORT_SYMBOL_GPL(pci_bus_add_device);

void pci_bus_add_devices(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		pci_bus_add_device(dev);
	}
	// A bridge's driver binds before the functions behind it.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		BUG_ON(!dev->is_added);
		if (dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
	}
}
EXPORT_SYMBOL(pci_bus_add_devices);

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	ReadSemGuard guard(pci_bus_sem);
	struct pci_bus *bus = top;
	struct list_head *next = top->devices.next;
	for (;;) {
		if (next == &bus->devices) {
			// The end of a bus: back to the bridge's successor.
			if (bus == top)
				break;
			next = bus->self->bus_list.next;
			bus = bus->self->bus;
			continue;
		}
		struct pci_dev *dev = list_entry(next, struct pci_dev, bus_list);
		if (dev->subordinate) {
			next = dev->subordinate->devices.next;
			bus = dev->subordinate;
		} else {
			next = dev->bus_list.next;
		}
		if (cb(dev, userdata))
			break;
	}
}
EXPORT_SYMBOL_GPL(pci_walk_bus);

struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}
EXPORT_SYMBOL(pci_bus_get);

void pci_bus_put(struct pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}
EXPORT_SYMBOL(pci_bus_put);

} // extern "C"
