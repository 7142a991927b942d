// Finding functions and buses: by id, subsystem ids or class through the
// PCI bus type's device list, by bus and slot through the bus's list, by
// domain and bus number through the root buses' trees; the requester ids
// a function's DMA may carry, and the PCI Express bridge above a
// conventional function.
//
// Every function returned carries a reference for the caller; buses
// returned carry none (the caller keeps them from going away, for
// instance under pci_rescan_remove_lock).
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/preempt.h>
#include <varno/rwsem.h>

namespace {

int match_pci_dev_by_id(struct device *dev, void *data)
{
	const auto *id = static_cast<const struct pci_device_id *>(data);
	return pci_match_id(id, to_pci_dev(dev)) != nullptr;
}

// The next function after `from` matching the one row `id`; the reference
// on `from` is dropped.
struct pci_dev *pci_get_dev_by_id(const struct pci_device_id &id, struct pci_dev *from)
{
	WARN_ON(in_interrupt());
	const struct pci_device_id table[2] = {id, PCI_DEVICE_ID_END()};
	struct device *dev = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr,
					     const_cast<struct pci_device_id *>(table), match_pci_dev_by_id);
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

struct pci_bus *pci_do_find_bus(struct pci_bus *bus, int busnr)
{
	if (bus->number == busnr)
		return bus;
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		if (struct pci_bus *found = pci_do_find_bus(child, busnr))
			return found;
	return nullptr;
}

// Whether a PCI Express function is the kind of bridge given.
bool pcie_bridge_of_type(const struct pci_dev *dev, int type) { return dev->pcie_cap && pcie_port_type(dev) == type; }

u16 requester_id(const struct pci_dev *dev) { return static_cast<u16>(dev->bus->number << 8 | dev->devfn); }

} // namespace

extern "C" {

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from)
{
	return pci_get_dev_by_id(pci_device_id{vendor, device, ss_vendor, ss_device, 0, 0, 0}, from);
}
EXPORT_SYMBOL(pci_get_subsys);

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}
EXPORT_SYMBOL(pci_get_device);

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	return pci_get_dev_by_id(pci_device_id{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, ~0u, 0}, from);
}
EXPORT_SYMBOL(pci_get_class);

int pci_dev_present(const struct pci_device_id *ids)
{
	WARN_ON(in_interrupt());
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		if (struct pci_dev *found = pci_get_dev_by_id(*ids, nullptr)) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_dev_present);

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	WARN_ON(in_interrupt());
	ReadSemGuard guard(pci_bus_sem);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->devfn == devfn)
			return pci_dev_get(dev);
	return nullptr;
}
EXPORT_SYMBOL(pci_get_slot);

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(pci_get_domain_bus_and_slot);

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	WARN_ON(in_interrupt());
	ReadSemGuard guard(pci_bus_sem);
	struct pci_bus *root;
	list_for_each_entry(root, &pci_root_buses, node) {
		if (pci_domain_nr(root) != domain)
			continue;
		if (struct pci_bus *found = pci_do_find_bus(root, busnr))
			return found;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_bus);

struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	WARN_ON(in_interrupt());
	ReadSemGuard guard(pci_bus_sem);
	struct list_head *n = from ? from->node.next : pci_root_buses.next;
	return n != &pci_root_buses ? list_entry(n, struct pci_bus, node) : nullptr;
}
EXPORT_SYMBOL(pci_find_next_bus);

int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data), void *data)
{
	WARN_ON(in_interrupt());
	int ret = fn(pdev, requester_id(pdev), data);
	if (ret)
		return ret;
	if (pdev->dev_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN) {
		ret = fn(pdev, static_cast<u16>(pdev->bus->number << 8 | pdev->dma_alias_devfn), data);
		if (ret)
			return ret;
	}
	for (struct pci_bus *bus = pdev->bus; !pci_bus_is_root(bus); bus = bus->parent) {
		struct pci_dev *tmp = bus->self;
		if (!tmp)
			continue;
		if (tmp->pcie_cap) {
			switch (pcie_port_type(tmp)) {
			case PCI_EXP_TYPE_ROOT_PORT:
			case PCI_EXP_TYPE_UPSTREAM:
			case PCI_EXP_TYPE_DOWNSTREAM:
				// Ports forward requester ids unchanged.
				continue;
			case PCI_EXP_TYPE_PCI_BRIDGE:
				// A PCI Express to PCI bridge takes ownership of
				// the transactions with its secondary bus number.
				ret = fn(tmp, static_cast<u16>(tmp->subordinate->number << 8), data);
				break;
			case PCI_EXP_TYPE_PCIE_BRIDGE:
				ret = fn(tmp, requester_id(tmp), data);
				break;
			default:
				continue;
			}
		} else if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS) {
			ret = fn(tmp, static_cast<u16>(tmp->subordinate->number << 8), data);
		} else {
			ret = fn(tmp, requester_id(tmp), data);
		}
		if (ret)
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_for_each_dma_alias);

struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev)
{
	WARN_ON(in_interrupt());
	if (pdev->pcie_cap)
		return nullptr;
	struct pci_dev *tmp = nullptr;
	// A bus made without a bridge (a virtual bus) has none to walk
	// through: go on to its parent.
	for (struct pci_bus *bus = pdev->bus; !pci_bus_is_root(bus); bus = bus->parent) {
		pdev = bus->self;
		if (!pdev)
			continue;
		if (!pdev->pcie_cap) {
			// The topmost conventional bridge is the answer when no
			// PCI Express bridge lies above.
			tmp = pdev;
			continue;
		}
		if (!pcie_bridge_of_type(pdev, PCI_EXP_TYPE_PCI_BRIDGE)) {
			WARN_ON_ONCE(true);
			return nullptr;
		}
		return pdev;
	}
	return tmp;
}

} // extern "C"
