// What the AGP chipset drivers (AMD64, VIA, SiS, Intel) share: the
// operation table they start from, with every slot of the generic
// implementations, the typed aperture-size tables made from their rows,
// and the bus address of a bridge's BAR.
#pragma once

#include "agp.h"
#include "agp_chipset_rules.h"

#include <varno/errno.h>
#include <varno/module.h>
#include <varno/pci.h>

namespace agp_chipset {

// A table of the generic slots over the given sizes, with a scratch page
// and no masks; each driver then fills its chipset slots.
constexpr struct agp_bridge_driver generic_driver(const void *sizes, int count, enum aper_size_type type)
{
	struct agp_bridge_driver d = {};
	d.owner = THIS_MODULE;
	d.aperture_sizes = sizes;
	d.num_aperture_sizes = count;
	d.size_type = type;
	d.needs_scratch_page = true;
	d.agp_enable = agp_generic_enable;
	d.mask_memory = agp_generic_mask_memory;
	d.cache_flush = global_cache_flush;
	d.create_gatt_table = agp_generic_create_gatt_table;
	d.free_gatt_table = agp_generic_free_gatt_table;
	d.insert_memory = agp_generic_insert_memory;
	d.remove_memory = agp_generic_remove_memory;
	d.alloc_by_type = agp_generic_alloc_by_type;
	d.free_by_type = agp_generic_free_by_type;
	d.agp_alloc_page = agp_generic_alloc_page;
	d.agp_alloc_pages = agp_generic_alloc_pages;
	d.agp_destroy_page = agp_generic_destroy_page;
	d.agp_destroy_pages = agp_generic_destroy_pages;
	d.agp_type_to_mask_type = agp_generic_type_to_mask_type;
	return d;
}

template <typename Entry, int N>
constexpr struct agp_bridge_driver generic_driver(const agp_chipset_rules::size_table<Entry, N> &sizes,
						  enum aper_size_type type)
{
	return generic_driver(sizes.rows, N, type);
}

// The bus address where a BAR of the device decodes.
inline pci_bus_addr_t bar_bus_address(struct pci_dev *dev, int bar)
{
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, &dev->resource[bar]);
	return region.start;
}

// Records entry idx of a typed size table as the first bridge's current
// and previous size; its size in MB, or 0 for no entry (idx < 0).
template <typename Entry>
inline int take_size(const Entry *table, int idx)
{
	return idx < 0 ? 0 : agp_chipset_rules::take_size(agp_bridge, table, idx);
}

// A PCI id row for a host bridge (class 0x060000) of vendor:device.
constexpr struct pci_device_id host_bridge_id(u32 vendor, u32 device, unsigned long data = 0)
{
	return {vendor, device, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST << 8, ~0u, data};
}

// A PCI id table of N rows and its terminating zero row.
template <int N>
struct id_table {
	struct pci_device_id rows[N + 1];
};

// The host bridges of one vendor whose device IDs id(row) gives, row i
// with driver data i.
template <int N, typename Row, typename Id>
constexpr id_table<N> host_bridge_table(u32 vendor, const Row (&rows)[N], Id id)
{
	id_table<N> t{};
	for (int i = 0; i < N; i++)
		t.rows[i] = host_bridge_id(vendor, id(rows[i]), static_cast<unsigned long>(i));
	return t;
}
template <int N>
constexpr id_table<N> host_bridge_table(u32 vendor, const u16 (&devices)[N])
{
	return host_bridge_table(vendor, devices, [](u16 d) { return d; });
}

// A chipset's PCI driver over its id table.
using probe_fn = int (*)(struct pci_dev *, const struct pci_device_id *);
using suspend_fn = int (*)(struct pci_dev *, pm_message_t);
constexpr struct pci_driver chipset_driver(const char *name, const struct pci_device_id *ids, probe_fn probe,
					   void (*remove)(struct pci_dev *), suspend_fn suspend,
					   int (*resume)(struct pci_dev *))
{
	struct pci_driver d = {};
	d.name = name;
	d.id_table = ids;
	d.probe = probe;
	d.remove = remove;
	d.suspend = suspend;
	d.resume = resume;
	return d;
}

// Registers a chipset's PCI driver, unless "agp=off" was given.
inline int register_driver(struct pci_driver *drv) { return agp_off ? -EINVAL : pci_register_driver(drv); }

// Attaches the bridge record to its device and registers it with the
// backend; a failed registration has freed the record.
inline int add_bridge(struct pci_dev *pdev, struct agp_bridge_data *bridge)
{
	pci_set_drvdata(pdev, bridge);
	const int err = agp_add_bridge(bridge);
	if (err)
		pci_set_drvdata(pdev, nullptr);
	return err;
}

inline struct agp_bridge_data *bridge_of(struct pci_dev *pdev)
{
	return static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
}

// A driver's removal: the bridge unregistered from the backend and freed.
inline void remove_bridge(struct pci_dev *pdev)
{
	struct agp_bridge_data *bridge = bridge_of(pdev);
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
	pci_set_drvdata(pdev, nullptr);
}

// Sleep and wake-up of a bridge's PCI function.
inline int suspend_bridge(struct pci_dev *pdev, pci_power_t state)
{
	pci_save_state(pdev);
	pci_set_power_state(pdev, state);
	return 0;
}
inline void resume_bridge(struct pci_dev *pdev)
{
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
}

// The AGP capability's status word of the bridge, its probe-time mode.
inline u32 agp_status(struct pci_dev *dev, int cap)
{
	u32 status = 0;
	pci_read_config_dword(dev, cap + agp_rules::reg_status, &status);
	return status;
}

} // namespace agp_chipset
