// Small queries on a function and its place in the hierarchy that the
// core's enabling, power and reset code share.
#pragma once

#include <varno/pci.h>

namespace pci_core {

inline bool is_root_bus(const struct pci_bus *bus) { return bus->parent == nullptr; }
inline bool is_bridge(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}

// The bridge above a function (for a virtual function, above its physical
// function); null on a root bus.
inline struct pci_dev *upstream_bridge(struct pci_dev *dev)
{
	if (dev->is_virtfn)
		dev = dev->physfn;
	return is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}

// Whether D1 and D2 are barred for the device: by its own quirk or its
// upstream bridge's.
inline bool d1d2_barred(struct pci_dev *dev)
{
	struct pci_dev *bridge = upstream_bridge(dev);
	return dev->no_d1d2 || (bridge && bridge->no_d1d2);
}

// The device-model host bridge device a root bus hangs from, or null.
inline struct device *root_bus_bridge_device(struct pci_bus *bus) { return bus->bridge; }

} // namespace pci_core
