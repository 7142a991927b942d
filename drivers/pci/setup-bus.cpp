// Bridge windows and the assignment of everything firmware left without
// an address: windows are sized bottom-up from what lies behind them,
// addresses are handed out top-down (largest alignment first), BARs and
// window registers are programmed, and when something does not fit the
// windows concerned are released and the whole is tried again with
// larger windows, for as many attempts as the hierarchy is deep.
//
// A resource moves between: claimed (has a parent), unassigned (size kept
// in end), sized window (start-aligned, the alignment held in start),
// assigned (parent set, BAR written), released for a retry (size kept,
// type flags restored). Everything here runs at boot or under the
// callers' rescan lock; only pci_assign_unassigned_bus_resources takes
// pci_bus_sem itself.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/pci_setup_rules.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>

using namespace pci_setup_rules;

namespace {

enum class release_type { leaf_only = 0, whole_subtree = 1 };

constexpr unsigned long PCI_RES_TYPE_MASK = RESF_IO | RESF_MEM | RESF_PREFETCH | RESF_MEM_64;

bool pci_is_root_bus(const struct pci_bus *bus) { return !bus->parent; }
bool pci_is_enabled(struct pci_dev *dev) { return atomic_read(&dev->enable_cnt) > 0; }

void reset_resource(struct resource *res)
{
	res->start = 0;
	res->end = 0;
	res->flags = 0;
}

void free_list(struct list_head *head)
{
	struct pci_dev_resource *dev_res, *tmp;
	list_for_each_entry_safe(dev_res, tmp, head, list) {
		list_del(&dev_res->list);
		kfree(dev_res);
	}
}

// Tracks `res` with copies of its range and flags; -ENOMEM when the entry
// cannot be made (the resource is then not tracked).
int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
		resource_size_t min_align)
{
	auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL));
	if (!tmp) {
		printk(KERN_WARNING "add_to_list: kmalloc() failed!\n");
		return -ENOMEM;
	}
	tmp->res = res;
	tmp->dev = dev;
	tmp->start = res->start;
	tmp->end = res->end;
	tmp->flags = res->flags;
	tmp->add_size = add_size;
	tmp->min_align = min_align;
	list_add(&tmp->list, head);
	return 0;
}

void remove_from_list(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res, *tmp;
	list_for_each_entry_safe(dev_res, tmp, head, list) {
		if (dev_res->res == res) {
			list_del(&dev_res->list);
			kfree(dev_res);
			break;
		}
	}
}

struct pci_dev_resource *res_to_dev_res(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res;
	list_for_each_entry(dev_res, head, list)
		if (dev_res->res == res)
			return dev_res;
	return nullptr;
}

resource_size_t get_res_add_size(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);
	return dev_res ? dev_res->add_size : 0;
}

resource_size_t get_res_add_align(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res = res_to_dev_res(head, res);
	return dev_res ? dev_res->min_align : 0;
}

int resource_index(struct pci_dev *dev, struct resource *res) { return static_cast<int>(res - &dev->resource[0]); }

// Inserts every resource of the device that still needs an address,
// before the first entry of smaller alignment.
void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & RESF_PCI_FIXED) || !r->flags || r->parent)
			continue;
		const resource_size_t r_align = pci_resource_alignment(dev, r);
		if (!r_align) {
			dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}
		auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL));
		if (!tmp)
			panic("pdev_sort_resources(): kmalloc() failed!\n");
		tmp->res = r;
		tmp->dev = dev;
		struct list_head *n = head;
		struct pci_dev_resource *dev_res;
		list_for_each_entry(dev_res, head, list) {
			if (r_align > pci_resource_alignment(dev_res->dev, dev_res->res)) {
				n = &dev_res->list;
				break;
			}
		}
		list_add_tail(&tmp->list, n);
	}
}

void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	const unsigned int cls = dev->class_ >> 8;
	// Classless functions and host bridges have nothing to place.
	if (cls == 0 || cls == PCI_CLASS_BRIDGE_HOST)
		return;
	// An IO-APIC that already decodes is in use by the interrupt code.
	if (cls == PCI_CLASS_SYSTEM_PIC) {
		u16 command = 0;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	pdev_sort_resources(dev, head);
}

void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head)
{
	struct pci_dev_resource *add_res, *tmp;
	list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
		struct resource *res = add_res->res;
		if (res->flags) {
			bool found = false;
			struct pci_dev_resource *dev_res;
			list_for_each_entry(dev_res, head, list)
				if (dev_res->res == res) {
					found = true;
					break;
				}
			if (!found)
				continue;
			const int idx = resource_index(add_res->dev, res);
			const resource_size_t add_size = add_res->add_size;
			if (!resource_size(res)) {
				// All of it was optional: place it now with the extra
				// as its size.
				res->start = add_res->start;
				res->end = res->start + add_size - 1;
				if (pci_assign_resource(add_res->dev, idx))
					reset_resource(res);
			} else {
				res->flags |= add_res->flags & (RESF_STARTALIGN | RESF_SIZEALIGN);
				if (pci_reassign_resource(add_res->dev, idx, add_size, add_res->min_align))
					dev_dbg(&add_res->dev->dev, "failed to add %llx res[%d]=%pR\n",
						static_cast<unsigned long long>(add_size), idx, res);
			}
		}
		list_del(&add_res->list);
		kfree(add_res);
	}
}

void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
	struct pci_dev_resource *dev_res;
	list_for_each_entry(dev_res, head, list) {
		struct resource *res = dev_res->res;
		const int idx = resource_index(dev_res->dev, res);
		if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
			// A ROM that is not enabled is assigned when it is
			// enabled; its failure now is no failure of the pass.
			if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & RESF_ROM_ENABLE)))
				add_to_list(fail_head, dev_res->dev, res, 0, 0);
			reset_resource(res);
		}
	}
}

unsigned long pci_fail_res_type_mask(struct list_head *fail_head)
{
	unsigned long mask = 0;
	struct pci_dev_resource *fail_res;
	list_for_each_entry(fail_res, fail_head, list)
		mask |= fail_res->flags;
	return mask & (RESF_IO | RESF_MEM | RESF_PREFETCH);
}

// Whether an assigned resource has to give way when resources of the
// failed kinds in `mask` are retried with only their required sizes.
bool pci_need_to_release(unsigned long mask, struct resource *res)
{
	if (res->flags & RESF_IO)
		return mask & RESF_IO;
	if (res->flags & RESF_PREFETCH) {
		if (mask & RESF_PREFETCH)
			return true;
		// A prefetchable resource placed in a non-prefetchable window
		// takes room memory needs.
		return (mask & RESF_MEM) && !(res->parent->flags & RESF_PREFETCH);
	}
	if (res->flags & RESF_MEM)
		return mask & RESF_MEM;
	return false;
}

void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head, struct list_head *fail_head)
{
	LIST_HEAD(save_head);
	LIST_HEAD(local_fail_head);
	struct pci_dev_resource *dev_res, *tmp_res;
	bool with_extras = realloc_head && !list_empty(realloc_head);
	if (with_extras) {
		list_for_each_entry(dev_res, head, list) {
			if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
				free_list(&save_head);
				with_extras = false;
				break;
			}
		}
	}
	if (with_extras) {
		// Everything with its optional extra first.
		list_for_each_entry_safe(dev_res, tmp_res, head, list) {
			struct resource *res = dev_res->res;
			res->end += get_res_add_size(realloc_head, res);
			// A sized window keeps its alignment in start; the extra
			// may need a larger one.
			if (!(res->flags & RESF_STARTALIGN))
				continue;
			const resource_size_t add_align = get_res_add_align(realloc_head, res);
			if (add_align > res->start) {
				const resource_size_t r_size = resource_size(res);
				res->start = add_align;
				res->end = add_align + r_size - 1;
				struct pci_dev_resource *dev_res2;
				list_for_each_entry(dev_res2, head, list) {
					if (add_align > pci_resource_alignment(dev_res2->dev, dev_res2->res)) {
						list_move_tail(&dev_res->list, &dev_res2->list);
						break;
					}
				}
			}
		}
		assign_requested_resources_sorted(head, &local_fail_head);
		if (list_empty(&local_fail_head)) {
			list_for_each_entry(dev_res, head, list)
				remove_from_list(realloc_head, dev_res->res);
			free_list(&save_head);
			free_list(head);
			return;
		}
		const unsigned long fail_type = pci_fail_res_type_mask(&local_fail_head);
		// Keep what need not make room for the failed kinds.
		list_for_each_entry_safe(dev_res, tmp_res, head, list) {
			if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
				remove_from_list(realloc_head, dev_res->res);
				remove_from_list(&save_head, dev_res->res);
				list_del(&dev_res->list);
				kfree(dev_res);
			}
		}
		free_list(&local_fail_head);
		list_for_each_entry(dev_res, head, list)
			if (dev_res->res->parent)
				release_resource(dev_res->res);
		struct pci_dev_resource *save_res;
		list_for_each_entry(save_res, &save_head, list) {
			struct resource *res = save_res->res;
			res->start = save_res->start;
			res->end = save_res->end;
			res->flags = save_res->flags;
		}
		free_list(&save_head);
	}
	// The required sizes, then whatever optional extras still fit.
	assign_requested_resources_sorted(head, fail_head);
	if (realloc_head)
		reassign_resources_sorted(realloc_head, head);
	free_list(head);
}

void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head, struct list_head *fail_head)
{
	LIST_HEAD(head);
	__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, add_head, fail_head);
}

void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *realloc_head,
				  struct list_head *fail_head)
{
	LIST_HEAD(head);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, realloc_head, fail_head);
}

// The bus region of an open window, logged as it is programmed.
struct pci_bus_region open_window_region(struct pci_dev *bridge, struct resource *res)
{
	struct pci_bus_region region;
	pcibios_resource_to_bus(bridge->bus, &region, res);
	dev_info(&bridge->dev, "  bridge window %pR\n", res);
	return region;
}

void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *bridge = bus->self;
	dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
	if (type & RESF_IO)
		pci_setup_bridge_io(bridge);
	if (type & RESF_MEM)
		pci_setup_bridge_mmio(bridge);
	if (type & RESF_PREFETCH)
		pci_setup_bridge_mmio_pref(bridge);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

// A window's base/limit register as the bridge has it; one that reads 0
// is tried with `pattern` (read back, then 0 again): bits that stick
// mean the window exists.
template <typename T> T probe_window_register(struct pci_dev *bridge, int reg, T pattern)
{
	auto read = [&](T *v) {
		if constexpr (sizeof(T) == 2)
			pci_read_config_word(bridge, reg, v);
		else
			pci_read_config_dword(bridge, reg, v);
	};
	auto write = [&](T v) {
		if constexpr (sizeof(T) == 2)
			pci_write_config_word(bridge, reg, v);
		else
			pci_write_config_dword(bridge, reg, v);
	};
	T value = 0;
	read(&value);
	if (!value) {
		write(pattern);
		read(&value);
		write(0);
	}
	return value;
}

// Which windows the bridge implements: memory always; I/O and
// prefetchable memory when their registers hold bits.
void pci_bridge_check_ranges(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	b_res[1].flags |= RESF_MEM;
	if (probe_window_register<u16>(bridge, PCI_IO_BASE, 0xe0f0))
		b_res[0].flags |= RESF_IO;
	// The DEC 21050 has no prefetchable window, whatever it reads back.
	if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == PCI_DEVICE_ID_DEC_21050)
		return;
	const u32 pmem = probe_window_register<u32>(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
	if (pmem) {
		b_res[2].flags |= RESF_MEM | RESF_PREFETCH;
		if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64)
			b_res[2].flags |= RESF_MEM_64 | PCI_PREF_RANGE_TYPE_64;
	}
	// A 64-bit window must also take bits in its upper base.
	if (b_res[2].flags & RESF_MEM_64) {
		u32 mem_base_hi = 0, tmp = 0;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		if (!tmp)
			b_res[2].flags &= ~RESF_MEM_64;
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
	}
}

// The first window of the bus of the given type that is not yet placed.
struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type_mask, unsigned long type)
{
	return pci_bus_find_resource(bus, [&](int, struct resource *r) {
		return r != &ioport_resource && r != &iomem_resource && (r->flags & type_mask) == type && !r->parent;
	});
}

resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
	resource_size_t align = 1;
	if (type & RESF_MEM)
		align = 0x100000;
	else if (type & RESF_IO)
		align = (bus->self && bus->self->io_window_1k) ? 0x400 : 0x1000;
	const resource_size_t arch_align = pcibios_window_alignment(bus, type);
	return align > arch_align ? align : arch_align;
}

void disable_unused_window(struct pci_bus *bus, struct resource *b_res)
{
	if (b_res->start || b_res->end)
		dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
	b_res->flags = 0;
}

void set_sized_window(struct pci_bus *bus, struct resource *b_res, resource_size_t align, resource_size_t size0,
		      resource_size_t size1, struct list_head *realloc_head)
{
	b_res->start = align;
	b_res->end = align + size0 - 1;
	b_res->flags |= RESF_STARTALIGN;
	if (size1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->self, b_res, size1 - size0, align);
		dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
			static_cast<unsigned long long>(size1 - size0));
	}
}

void pbus_size_io(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head)
{
	struct resource *b_res = find_free_bus_resource(bus, RESF_IO, RESF_IO);
	if (!b_res)
		return;
	resource_size_t min_align = window_alignment(bus, RESF_IO);
	resource_size_t small = 0, large = 0, children_add_size = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || !(r->flags & RESF_IO))
				continue;
			const resource_size_t r_size = resource_size(r);
			if (r_size < 0x400)
				small += r_size;
			else
				large += r_size;
			const resource_size_t align = pci_resource_alignment(dev, r);
			if (align > min_align)
				min_align = align;
			if (realloc_head)
				children_add_size += get_res_add_size(realloc_head, r);
		}
	}
	const resource_size_t old_size = resource_size(b_res);
	const resource_size_t size0 = io_window_size(small, min_size, large, 0, old_size, min_align);
	if (children_add_size > add_size)
		add_size = children_add_size;
	const resource_size_t size1 = (!realloc_head || !add_size)
					      ? size0
					      : io_window_size(small, min_size, large, add_size, old_size, min_align);
	if (!size0 && !size1) {
		disable_unused_window(bus, b_res);
		return;
	}
	set_sized_window(bus, b_res, min_align, size0, size1, realloc_head);
}

// Sizes the free window whose flags under (mask | prefetchable) equal
// `type` for the children whose flags under `mask` are one of the three
// types; -ENOSPC when the bridge has no such window.
int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
		  unsigned long type3, resource_size_t min_size, resource_size_t add_size,
		  struct list_head *realloc_head)
{
	struct resource *b_res = find_free_bus_resource(bus, mask | RESF_PREFETCH, type);
	if (!b_res)
		return -ENOSPC;
	u64 aligns[MEM_ORDERS] = {};
	int max_order = 0;
	resource_size_t size = 0, children_add_size = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent)
				continue;
			const unsigned long kind = r->flags & mask;
			if (kind != type && kind != type2 && kind != type3)
				continue;
			const resource_size_t r_size = resource_size(r);
			// SR-IOV BARs are wanted, not required: all of them goes to
			// the optional list.
			if (realloc_head && i >= PCI_IOV_RESOURCES && i <= PCI_IOV_RESOURCE_END) {
				add_to_list(realloc_head, dev, r, r_size, 0);
				r->end = r->start - 1;
				children_add_size += r_size;
				continue;
			}
			const resource_size_t align = pci_resource_alignment(dev, r);
			const int order = mem_align_order(align);
			if (order >= MEM_ORDERS) {
				dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
					 static_cast<unsigned long long>(align));
				r->flags = 0;
				continue;
			}
			size += r_size;
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
			if (realloc_head)
				children_add_size += get_res_add_size(realloc_head, r);
		}
	}
	resource_size_t min_align = mem_window_align(aligns, max_order);
	const resource_size_t win_align = window_alignment(bus, b_res->flags);
	if (win_align > min_align)
		min_align = win_align;
	const resource_size_t old_size = resource_size(b_res);
	const resource_size_t size0 = mem_window_size(size, min_size, 0, old_size, min_align);
	if (children_add_size > add_size)
		add_size = children_add_size;
	const resource_size_t size1 = (!realloc_head || !add_size)
					      ? size0
					      : mem_window_size(size, min_size, add_size, old_size, min_align);
	if (!size0 && !size1) {
		disable_unused_window(bus, b_res);
		return 0;
	}
	set_sized_window(bus, b_res, min_align, size0, size1, realloc_head);
	return 0;
}

// A window of a CardBus bridge's bus gets `size` (start-aligned to it),
// or, with an optional list, all of it as an optional extra.
void cardbus_window(struct pci_dev *bridge, struct resource *r, unsigned long flags, resource_size_t size,
		    resource_size_t align, struct list_head *realloc_head)
{
	if (r->parent)
		return;
	r->start = align;
	r->end = r->start + size - 1;
	r->flags |= flags | RESF_STARTALIGN;
	if (realloc_head) {
		r->end -= size;
		add_to_list(realloc_head, bridge, r, size, align);
	}
}

void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	cardbus_window(bridge, &b_res[0], RESF_IO, pci_cardbus_io_size, pci_cardbus_io_size, realloc_head);
	cardbus_window(bridge, &b_res[1], RESF_IO, pci_cardbus_io_size, pci_cardbus_io_size, realloc_head);
	// Memory window 1 must not be prefetchable; whether window 0 can be
	// shows in whether its bit sticks.
	u16 ctrl = 0;
	pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
		ctrl = static_cast<u16>(ctrl & ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
		cardbus_window(bridge, &b_res[2], RESF_MEM | RESF_PREFETCH, pci_cardbus_mem_size,
			       pci_cardbus_mem_size, realloc_head);
		b_res_3_size = pci_cardbus_mem_size;
	}
	cardbus_window(bridge, &b_res[3], RESF_MEM, b_res_3_size, pci_cardbus_mem_size, realloc_head);
}

} // namespace

// Also the hot-plug drivers' sizing of a bus behind a newly found bridge.
extern "C" void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		if (dev->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b, realloc_head);
		else
			__pci_bus_size_bridges(b, realloc_head);
	}
	if (pci_is_root_bus(bus))
		return;
	// A CardBus bridge's own bus was sized by its parent.
	if (bus->self->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS)
		return;
	resource_size_t additional_io_size = 0, additional_mem_size = 0;
	if (bus->self->class_ >> 8 == PCI_CLASS_BRIDGE_PCI) {
		pci_bridge_check_ranges(bus);
		if (bus->self->is_hotplug_bridge) {
			additional_io_size = pci_hotplug_io_size;
			additional_mem_size = pci_hotplug_mem_size;
		}
	}
	// Without an optional list the hot-plug reserves are required sizes.
	const resource_size_t min_io = realloc_head ? 0 : additional_io_size;
	pbus_size_io(bus, min_io, additional_io_size, realloc_head);
	struct resource *b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
	unsigned long mask = RESF_MEM;
	unsigned long prefmask = RESF_MEM | RESF_PREFETCH;
	unsigned long type2 = 0, type3 = 0;
	if (b_res[2].flags & RESF_MEM_64) {
		prefmask |= RESF_MEM_64;
		if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
				  additional_mem_size, realloc_head) == 0) {
			// Every other memory resource goes to the other window.
			mask = prefmask;
			type2 = prefmask & ~RESF_MEM_64;
			type3 = prefmask & ~RESF_PREFETCH;
		}
	}
	if (!type2) {
		prefmask &= ~RESF_MEM_64;
		if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
				  additional_mem_size, realloc_head) == 0)
			mask = prefmask;
		else
			additional_mem_size += additional_mem_size;
		type2 = type3 = RESF_MEM;
	}
	pbus_size_mem(bus, mask, RESF_MEM, type2, type3, realloc_head ? 0 : additional_mem_size, additional_mem_size,
		      realloc_head);
}

namespace {

void program_bridge(struct pci_dev *dev, struct pci_bus *b)
{
	switch (dev->class_ >> 8) {
	case PCI_CLASS_BRIDGE_PCI:
		pci_setup_bridge(b);
		break;
	case PCI_CLASS_BRIDGE_CARDBUS:
		pci_setup_cardbus(b);
		break;
	default:
		dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
		break;
	}
}

} // namespace

// Also the hot-plug drivers' assignment after a slot is scanned.
extern "C" void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
				struct list_head *fail_head)
{
	pbus_assign_resources_sorted(bus, realloc_head, fail_head);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		__pci_bus_assign_resources(b, realloc_head, fail_head);
		// A bridge a driver enabled keeps its windows as they are.
		if (dev->class_ >> 8 == PCI_CLASS_BRIDGE_PCI && pci_is_enabled(dev))
			continue;
		program_bridge(dev, b);
	}
}

namespace {

void __pci_bridge_assign_resources(struct pci_dev *bridge, struct list_head *add_head,
				   struct list_head *fail_head)
{
	struct pci_bus *b = bridge->subordinate;
	pdev_assign_resources_sorted(bridge, add_head, fail_head);
	__pci_bus_assign_resources(b, add_head, fail_head);
	program_bridge(bridge, b);
}

void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *dev = bus->self;
	struct resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
	int idx = 1;
	if (type & RESF_IO)
		idx = 0;
	else if (!(type & RESF_PREFETCH))
		idx = 1;
	else if ((type & RESF_MEM_64) && (b_res[2].flags & RESF_MEM_64))
		idx = 2;
	else if (!(b_res[2].flags & RESF_MEM_64) && (b_res[2].flags & RESF_PREFETCH))
		idx = 2;
	struct resource *r = &b_res[idx];
	if (!r->parent)
		return;
	release_child_resources(r);
	if (release_resource(r))
		return;
	const unsigned long kind = r->flags & PCI_RES_TYPE_MASK;
	dev_dbg(&dev->dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
	// Keep the size for the next attempt; close the window meanwhile.
	r->end = resource_size(r) - 1;
	r->start = 0;
	r->flags = 0;
	if (kind & RESF_IO)
		pci_setup_bridge_io(dev);
	else if (kind & RESF_PREFETCH)
		pci_setup_bridge_mmio_pref(dev);
	else
		pci_setup_bridge_mmio(dev);
	r->flags = kind;
}

void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, release_type rel_type)
{
	bool is_leaf_bridge = true;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		is_leaf_bridge = false;
		if (dev->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (rel_type == release_type::whole_subtree)
			pci_bus_release_bridge_resources(b, type, release_type::whole_subtree);
	}
	if (pci_is_root_bus(bus) || bus->self->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
		return;
	if (rel_type == release_type::whole_subtree || is_leaf_bridge)
		pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_resources(struct pci_bus *bus)
{
	pci_bus_find_resource(bus, [&]([[maybe_unused]] int i, struct resource *res) {
		if (res->end && res->flags)
			dev_dbg(&bus->dev, "resource %d %pR\n", i, res);
		return false;
	});
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->subordinate)
			pci_bus_dump_resources(dev->subordinate);
}

int pci_bus_get_depth(struct pci_bus *bus)
{
	int depth = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate)
			continue;
		const int ret = pci_bus_get_depth(dev->subordinate);
		if (ret + 1 > depth)
			depth = ret + 1;
	}
	return depth;
}

int iov_resources_unassigned(struct pci_dev *dev, void *data)
{
	for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
		struct resource *r = &dev->resource[i];
		if (!r->flags)
			continue;
		struct pci_bus_region region;
		pcibios_resource_to_bus(dev->bus, &region, r);
		if (!region.start) {
			*static_cast<bool *>(data) = true;
			return 1;
		}
	}
	return 0;
}

int pci_realloc_detect(struct pci_bus *bus, int enable_local)
{
	if (enable_local != REALLOC_UNDEFINED)
		return enable_local;
	bool unassigned = false;
	pci_walk_bus(bus, iov_resources_unassigned, &unassigned);
	return unassigned ? REALLOC_AUTO_ENABLED : enable_local;
}

// Puts every failed resource back as it was before the attempt; a
// failed bridge window is cleared so that sizing starts afresh.
void restore_failed(struct list_head *fail_head)
{
	struct pci_dev_resource *fail_res;
	list_for_each_entry(fail_res, fail_head, list) {
		struct resource *res = fail_res->res;
		res->start = fail_res->start;
		res->end = fail_res->end;
		res->flags = fail_res->flags;
		if (fail_res->dev->subordinate)
			res->flags = 0;
	}
	free_list(fail_head);
}

// The optional list is consumed by each pass; anything left is a fault
// of the pass, reported and dropped rather than carried into the next.
void check_optional_list_empty(struct list_head *list)
{
	if (WARN_ON(!list_empty(list)))
		free_list(list);
}

} // namespace

extern "C" {

resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);

resource_size_t pcibios_window_alignment(struct pci_bus *, unsigned long) { return 1; }

resource_size_t pci_cardbus_resource_alignment(struct resource *res)
{
	if (res->flags & RESF_IO)
		return pci_cardbus_io_size;
	if (res->flags & RESF_MEM)
		return pci_cardbus_mem_size;
	return 0;
}

void pci_realloc_get_opt(const char *str) { pci_realloc_enable = realloc_option(str, pci_realloc_enable); }

void pci_setup_bridge_io(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
	IoWindowRegs regs = IO_WINDOW_CLOSED;
	if (res->flags & RESF_IO) {
		const struct pci_bus_region region = open_window_region(bridge, res);
		regs = io_window_regs(region.start, region.end, bridge->io_window_1k);
	}
	// The upper halves cover everything while the lower half changes,
	// so the window never points at a stray range in between.
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	pci_write_config_word(bridge, PCI_IO_BASE, regs.base_limit);
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, regs.upper);
}

void pci_setup_bridge_mmio(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
	u32 l = MEM_WINDOW_CLOSED;
	if (res->flags & RESF_MEM) {
		const struct pci_bus_region region = open_window_region(bridge, res);
		l = mem_window_reg(region.start, region.end);
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
	// Closed above 4 GiB first, so the lower half can change freely.
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	u32 l = MEM_WINDOW_CLOSED, bu = 0, lu = 0;
	if (res->flags & RESF_PREFETCH) {
		const struct pci_bus_region region = open_window_region(bridge, res);
		l = mem_window_reg(region.start, region.end);
		if (res->flags & RESF_MEM_64) {
			bu = static_cast<u32>(region.start >> 32);
			lu = static_cast<u32>(region.end >> 32);
		}
	}
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

void pci_setup_bridge(struct pci_bus *bus) { __pci_setup_bridge(bus, RESF_IO | RESF_MEM | RESF_PREFETCH); }

void pci_setup_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
	struct row {
		int base, limit;
		unsigned long type;
	};
	constexpr row windows[4] = {
		{PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, RESF_IO},
		{PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, RESF_IO},
		{PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, RESF_MEM},
		{PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, RESF_MEM},
	};
	for (int i = 0; i < 4; i++) {
		struct resource *res = bus->resource[i];
		if (!res || !(res->flags & windows[i].type))
			continue;
		const struct pci_bus_region region = open_window_region(bridge, res);
		pci_write_config_dword(bridge, windows[i].base, static_cast<u32>(region.start));
		pci_write_config_dword(bridge, windows[i].limit, static_cast<u32>(region.end));
	}
}
EXPORT_SYMBOL(pci_setup_cardbus);

void pci_bus_size_bridges(struct pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }
EXPORT_SYMBOL(pci_bus_size_bridges);

void pci_bus_assign_resources(const struct pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }
EXPORT_SYMBOL(pci_bus_assign_resources);

void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(realloc_head);
	LIST_HEAD(fail_head);
	const int enable_local = pci_realloc_detect(bus, pci_realloc_enable);
	int pci_try_num = 1;
	if (realloc_enabled(enable_local)) {
		const int max_depth = pci_bus_get_depth(bus);
		pci_try_num = max_depth + 1;
		dev_dbg(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
	}
	for (int tried_times = 0;;) {
		// Only the last attempt keeps extras optional; earlier ones make
		// them required, so that parent windows grow for them.
		struct list_head *add_list = tried_times + 1 == pci_try_num ? &realloc_head : nullptr;
		__pci_bus_size_bridges(bus, add_list);
		__pci_bus_assign_resources(bus, add_list, &fail_head);
		if (add_list)
			check_optional_list_empty(add_list);
		tried_times++;
		if (list_empty(&fail_head))
			break;
		if (tried_times >= pci_try_num) {
			if (enable_local == REALLOC_UNDEFINED)
				dev_info(&bus->dev,
					 "Some PCI device resources are unassigned, try booting with pci=realloc\n");
			else if (enable_local == REALLOC_AUTO_ENABLED)
				dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, try booting "
						    "with pci=realloc=off\n");
			free_list(&fail_head);
			break;
		}
		dev_dbg(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
		const release_type rel_type =
			tried_times + 1 > 2 ? release_type::whole_subtree : release_type::leaf_only;
		struct pci_dev_resource *fail_res;
		list_for_each_entry(fail_res, &fail_head, list)
			pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & PCI_RES_TYPE_MASK,
							 rel_type);
		restore_failed(&fail_head);
	}
	pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources(void)
{
	struct pci_bus *root_bus;
	list_for_each_entry(root_bus, &pci_root_buses, node)
		pci_assign_unassigned_root_bus_resources(root_bus);
}

void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	struct pci_bus *parent = bridge->subordinate;
	LIST_HEAD(add_list);
	LIST_HEAD(fail_head);
	for (int tried_times = 0;;) {
		__pci_bus_size_bridges(parent, &add_list);
		__pci_bridge_assign_resources(bridge, &add_list, &fail_head);
		check_optional_list_empty(&add_list);
		tried_times++;
		if (list_empty(&fail_head))
			break;
		if (tried_times >= 2) {
			free_list(&fail_head);
			break;
		}
		printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
		struct pci_dev_resource *fail_res;
		list_for_each_entry(fail_res, &fail_head, list)
			pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & PCI_RES_TYPE_MASK,
							 release_type::whole_subtree);
		restore_failed(&fail_head);
	}
	const int retval = pci_reenable_device(bridge);
	if (retval)
		dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
	pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(add_list);
	{
		ReadSemGuard guard(pci_bus_sem);
		struct pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_list)
			if (dev->subordinate)
				__pci_bus_size_bridges(dev->subordinate, &add_list);
	}
	__pci_bus_assign_resources(bus, &add_list, nullptr);
	check_optional_list_empty(&add_list);
}

} // extern "C"
