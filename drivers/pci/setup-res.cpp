// One resource at a time: claiming the address firmware gave it, finding
// and programming a new address or a larger one, writing a BAR, and
// turning on decoding for a device's resources.
//
// Callers run at boot or hold the rescan-and-remove lock; changes to the
// resource trees are serialised by the resource lock.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <asm/e820.h>
#include <asm/pci_x86.h>

namespace {

const char *resource_kind(const struct resource *res)
{
	if (res->flags & RESF_IO)
		return "io";
	if (res->flags & RESF_PREFETCH)
		return "mem pref";
	if (res->flags & RESF_MEM)
		return "mem";
	return "unknown";
}

// Allocation from the device's bus: exact prefetchable and 64-bit match
// first (a 32-bit prefetchable BAR never lands in a 64-bit prefetchable
// window), then looser matches, then the parent bus behind a
// subtractive-decode bridge.
int __pci_assign_resource(struct pci_bus *bus, struct pci_dev *dev, int resno, resource_size_t size,
			  resource_size_t align)
{
	struct resource *res = dev->resource + resno;
	const resource_size_t min = (res->flags & RESF_IO) ? PCIBIOS_MIN_IO : static_cast<resource_size_t>(pci_mem_start);
	constexpr unsigned long mask_exact = RESF_PREFETCH | RESF_MEM_64;
	for (;;) {
		int ret = pci_bus_alloc_resource(bus, res, size, align, min, mask_exact, pcibios_align_resource, dev);
		if (ret < 0 && (res->flags & RESF_PREFETCH) && (res->flags & RESF_MEM_64))
			ret = pci_bus_alloc_resource(bus, res, size, align, min, RESF_PREFETCH, pcibios_align_resource,
						     dev);
		if (ret < 0 && (res->flags & (RESF_PREFETCH | RESF_MEM_64)))
			ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
		if (ret < 0 && bus->self && bus->self->transparent && bus->parent) {
			bus = bus->parent;
			continue;
		}
		if (ret < 0)
			dev_info(&dev->dev, "BAR %d: can't assign %s (size %#llx)\n", resno, resource_kind(res),
				 static_cast<unsigned long long>(resource_size(res)));
		return ret;
	}
}

// Puts the resource back at the address firmware gave it, when fresh
// allocation failed; 1 when there is none or it conflicts.
int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno, resource_size_t size)
{
	const resource_size_t fw_addr = pcibios_retrieve_fw_addr(dev, resno);
	if (!fw_addr)
		return 1;
	const resource_size_t start = res->start, end = res->end;
	res->start = fw_addr;
	res->end = res->start + size - 1;
	res->flags &= ~RESF_UNSET;
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root)
		root = (res->flags & RESF_IO) ? &ioport_resource : &iomem_resource;
	dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
	struct resource *conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name, conflict);
		res->start = start;
		res->end = end;
		res->flags |= RESF_UNSET;
		return 1;
	}
	return 0;
}

} // namespace

extern "C" {

// SR-IOV BARs by the SR-IOV rule, a CardBus bridge's windows by the
// CardBus sizes, others by the generic rule (size for size-aligned, start
// for start-aligned).
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
	const int resno = static_cast<int>(res - dev->resource);
	if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
		return pci_sriov_resource_alignment(dev, resno);
	if (dev->class_ >> 8 == PCI_CLASS_BRIDGE_CARDBUS)
		return pci_cardbus_resource_alignment(res);
	return resource_alignment(res);
}

int pci_claim_resource(struct pci_dev *dev, int resource)
{
	struct resource *res = &dev->resource[resource];
	if (res->flags & RESF_UNSET) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
		return -EINVAL;
	}
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource, res);
		return -EINVAL;
	}
	struct resource *conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource, res,
			 conflict->name, conflict);
		return -EBUSY;
	}
	return 0;
}
EXPORT_SYMBOL(pci_claim_resource);

int pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCE_END)
		return 0;
	if (pci_claim_resource(bridge, i) == 0)
		return 0;
	if (bridge->class_ >> 8 != PCI_CLASS_BRIDGE_PCI)
		return 0;
	if (!pci_bus_clip_resource(bridge, i))
		return -EINVAL;
	switch (i - PCI_BRIDGE_RESOURCES) {
	case 0:
		pci_setup_bridge_io(bridge);
		break;
	case 1:
		pci_setup_bridge_mmio(bridge);
		break;
	case 2:
		pci_setup_bridge_mmio_pref(bridge);
		break;
	default:
		return -EINVAL;
	}
	return pci_claim_resource(bridge, i) ? -EINVAL : 0;
}

void pci_update_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = dev->resource + resno;
	if (!res->flags || (res->flags & (RESF_UNSET | RESF_PCI_FIXED)))
		return;
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	u32 value = static_cast<u32>(region.start) | static_cast<u32>(res->flags & 0xf);
	const u32 mask = (res->flags & RESF_IO) ? 0xfffffffcu : 0xfffffff0u;
	enum pci_bar_type type = pci_bar_unknown;
	const int reg = pci_resource_bar(dev, resno, &type);
	if (!reg)
		return;
	if (type != pci_bar_unknown) {
		// A ROM BAR is written only while its decoding is wanted.
		if (!(res->flags & RESF_ROM_ENABLE))
			return;
		value |= PCI_ROM_ADDRESS_ENABLE;
	}
	// The two halves of a 64-bit BAR are written one after the other; in
	// between the BAR points somewhere else, so memory decoding is off.
	const bool disable = (res->flags & RESF_MEM_64) && !dev->mmio_always_on;
	u16 cmd = 0;
	if (disable) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MEMORY));
	}
	u32 check = 0;
	pci_write_config_dword(dev, reg, value);
	pci_read_config_dword(dev, reg, &check);
	if ((value ^ check) & mask)
		dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, value, check);
	if (res->flags & RESF_MEM_64) {
		value = static_cast<u32>(region.start >> 32);
		pci_write_config_dword(dev, reg + 4, value);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != value)
			dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, value, check);
	}
	if (disable)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = dev->resource + resno;
	res->flags |= RESF_UNSET;
	const resource_size_t align = pci_resource_alignment(dev, res);
	if (!align) {
		dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
		return -EINVAL;
	}
	const resource_size_t size = resource_size(res);
	int ret = __pci_assign_resource(dev->bus, dev, resno, size, align);
	// Fresh room failed: the address firmware had chosen may still be
	// free.
	if (ret < 0)
		ret = pci_revert_fw_address(res, dev, resno, size);
	if (ret)
		return ret;
	res->flags &= ~(RESF_UNSET | RESF_STARTALIGN);
	dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}
EXPORT_SYMBOL(pci_assign_resource);

int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
	struct resource *res = dev->resource + resno;
	const unsigned long flags = res->flags;
	res->flags |= RESF_UNSET;
	if (!res->parent) {
		dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
		return -EINVAL;
	}
	const resource_size_t new_size = resource_size(res) + addsize;
	const int ret = __pci_assign_resource(dev->bus, dev, resno, new_size, min_align);
	if (ret) {
		res->flags = flags;
		dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res,
			 static_cast<unsigned long long>(addsize));
		return ret;
	}
	res->flags &= ~(RESF_UNSET | RESF_STARTALIGN);
	dev_info(&dev->dev, "BAR %d: reassigned %pR\n", resno, res);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

void pci_disable_bridge_window(struct pci_dev *dev)
{
	dev_info(&dev->dev, "disabling bridge mem windows\n");
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	u16 old_cmd = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		struct resource *r = &dev->resource[i];
		if (!(r->flags & (RESF_IO | RESF_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & RESF_ROM_ENABLE))
			continue;
		if (r->flags & RESF_UNSET) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
			return -EINVAL;
		}
		if (!r->parent) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
			return -EINVAL;
		}
		if (r->flags & RESF_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & RESF_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old_cmd) {
		dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

} // extern "C"
