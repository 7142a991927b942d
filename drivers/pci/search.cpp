// Finding functions by id or class: a search of the PCI bus type's device
// list after the given function, the hit returned with a reference and
// the reference on the starting function dropped.
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>

namespace {

int match_pci_dev_by_id(struct device *dev, void *data)
{
	const auto *id = static_cast<const struct pci_device_id *>(data);
	return pci_match_id(id, to_pci_dev(dev)) != nullptr;
}

// The next function after `from` matching the one row `id`.
struct pci_dev *pci_get_dev_by_id(const struct pci_device_id &id, struct pci_dev *from)
{
	const struct pci_device_id table[2] = {id, PCI_DEVICE_ID_END()};
	struct device *dev = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr,
					     const_cast<struct pci_device_id *>(table), match_pci_dev_by_id);
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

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

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(pci_get_domain_bus_and_slot);

} // extern "C"
