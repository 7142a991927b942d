// The bus scan over QEMU's PCI Express machine: an endpoint behind a root
// port, one behind a switch's upstream and downstream ports, and one
// behind a conventional bridge, each on the bus its bridge's registers
// name, with the bridges' windows read; removal and rescan of a function
// through the stop-and-remove calls. Skipped where the devices are not
// given (-device pcie-root-port / x3130-upstream / xio3130-downstream /
// pci-bridge with e1000e and pci-testdev below them).
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_scan_rules.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr u16 VENDOR_REDHAT = 0x1b36;
constexpr u16 DEVICE_ROOT_PORT = 0x000c;
constexpr u16 DEVICE_PCI_BRIDGE = 0x0001;
constexpr u16 DEVICE_TESTDEV = 0x0005;
constexpr u16 VENDOR_TI = 0x104c;
constexpr u16 DEVICE_X3130_UP = 0x8232;
constexpr u16 DEVICE_XIO3130_DOWN = 0x8233;
constexpr u16 DEVICE_E1000E = 0x10d3;

bool is(const struct pci_dev *dev, u16 vendor, u16 device)
{
	return dev && dev->vendor == vendor && dev->device == device;
}

struct pci_dev *bridge_above(const struct pci_dev *dev) { return dev->bus->self; }

// The endpoint (vendor, device) whose bridge is (bvendor, bdevice), with
// a reference; null when the machine has none.
struct pci_dev *find_below(u16 vendor, u16 device, u16 bvendor, u16 bdevice)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(vendor, device, dev)))
		if (is(bridge_above(dev), bvendor, bdevice))
			return dev;
	return nullptr;
}

// The function sits on the bus its bridge forwards to, and carries the
// name of that address.
void expect_placed(struct ktest *__kt, struct pci_dev *dev)
{
	struct pci_dev *bridge = bridge_above(dev);
	KT_ASSERT(bridge != nullptr);
	u32 buses = 0;
	pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses);
	KT_EXPECT_EQ(buses & 0xff, bridge->bus->number);
	KT_EXPECT_EQ((buses >> 8) & 0xff, dev->bus->number);
	KT_EXPECT(((buses >> 16) & 0xff) >= dev->bus->number);
	KT_EXPECT_EQ(dev->bus->primary, bridge->bus->number);
	KT_EXPECT(dev->bus->parent == bridge->bus);
	KT_EXPECT(bridge->subordinate == dev->bus);
	KT_EXPECT(pci_find_bus(pci_domain_nr(dev->bus), dev->bus->number) == dev->bus);
	char name[16];
	snprintf(name, sizeof(name), "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
		 PCI_FUNC(dev->devfn));
	KT_EXPECT_STREQ(dev_name(&dev->dev), name);
	KT_EXPECT(dev->is_added);
	KT_EXPECT(dev->match_driver);
}

// The bridge's windows as its registers give them.
void expect_windows(struct ktest *__kt, struct pci_dev *bridge)
{
	struct pci_bus *bus = bridge->subordinate;
	KT_ASSERT(bus != nullptr);
	u16 mem_base = 0, mem_limit = 0;
	pci_read_config_word(bridge, PCI_MEMORY_BASE, &mem_base);
	pci_read_config_word(bridge, PCI_MEMORY_LIMIT, &mem_limit);
	const pci_bridge_window w = pci_bridge_mem_window(mem_base, mem_limit);
	if (!bus->resource[1] || !bus->resource[1]->flags)
		pci_read_bridge_bases(bus);
	KT_EXPECT(bus->resource[1] == &bridge->resource[PCI_BRIDGE_RESOURCES + 1]);
	const struct resource *mem = bus->resource[1];
	if (!w.present) {
		KT_EXPECT_EQ(mem->flags, 0ul);
		return;
	}
	KT_EXPECT_EQ(mem->start, w.start);
	KT_EXPECT_EQ(mem->end, w.end);
	KT_EXPECT(mem->flags & RESF_MEM);
}

} // namespace

// Below a root port: one device, the port a PCI Express root port whose
// slot takes cards while running, the link speed known.
KTEST(pci_topology, endpoint_behind_a_root_port)
{
	struct pci_dev *dev = find_below(PCI_VENDOR_ID_INTEL, DEVICE_E1000E, VENDOR_REDHAT, DEVICE_ROOT_PORT);
	if (!dev)
		KT_SKIP("no e1000e behind a pcie-root-port");
	struct pci_dev *port = bridge_above(dev);
	KT_EXPECT(port->pcie_cap != 0);
	KT_EXPECT_EQ(pcie_port_type(port), PCI_EXP_TYPE_ROOT_PORT);
	KT_EXPECT(dev->pcie_cap != 0);
	KT_EXPECT_EQ(pcie_port_type(dev), PCI_EXP_TYPE_ENDPOINT);
	KT_EXPECT_EQ(dev->cfg_size, PCI_CFG_SPACE_EXP_SIZE);
	KT_EXPECT(port->is_hotplug_bridge);
	// The speeds are the port's link capability and status (QEMU's ports
	// may report speeds past 8 GT/s, which are unknown here).
	u32 linkcap = 0;
	u16 linksta = 0;
	pci_read_config_dword(port, port->pcie_cap + PCI_EXP_LNKCAP, &linkcap);
	pci_read_config_word(port, port->pcie_cap + PCI_EXP_LNKSTA, &linksta);
	KT_EXPECT_EQ(dev->bus->max_bus_speed, pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS]);
	KT_EXPECT_EQ(dev->bus->cur_bus_speed, pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS]);
	KT_EXPECT_EQ(dev->devfn, 0u);
	expect_placed(KT_CURRENT, dev);
	expect_windows(KT_CURRENT, port);
	// Only device 0 exists below a root port.
	KT_EXPECT_EQ(pci_scan_slot(dev->bus, PCI_DEVFN(1, 0)), 0);
	pci_dev_put(dev);
}

// Behind a switch: the downstream port below the upstream port below a
// root port, each on its own bus.
KTEST(pci_topology, endpoint_behind_a_switch)
{
	struct pci_dev *dev = find_below(PCI_VENDOR_ID_INTEL, DEVICE_E1000E, VENDOR_TI, DEVICE_XIO3130_DOWN);
	if (!dev)
		KT_SKIP("no e1000e behind an xio3130-downstream port");
	struct pci_dev *down = bridge_above(dev);
	struct pci_dev *up = bridge_above(down);
	KT_ASSERT(is(up, VENDOR_TI, DEVICE_X3130_UP));
	struct pci_dev *root = bridge_above(up);
	KT_ASSERT(is(root, VENDOR_REDHAT, DEVICE_ROOT_PORT));
	KT_EXPECT_EQ(pcie_port_type(down), PCI_EXP_TYPE_DOWNSTREAM);
	KT_EXPECT_EQ(pcie_port_type(up), PCI_EXP_TYPE_UPSTREAM);
	expect_placed(KT_CURRENT, dev);
	expect_placed(KT_CURRENT, down);
	expect_placed(KT_CURRENT, up);
	expect_windows(KT_CURRENT, down);
	expect_windows(KT_CURRENT, up);
	// The root port's range covers every bus of the switch.
	KT_EXPECT(root->subordinate->busn_res.end >= dev->bus->number);
	KT_EXPECT_EQ(pci_scan_slot(dev->bus, PCI_DEVFN(2, 0)), 0);
	pci_dev_put(dev);
}

// Behind a conventional bridge: no PCI Express, windows read, a 256-byte
// configuration space.
KTEST(pci_topology, endpoint_behind_a_conventional_bridge)
{
	struct pci_dev *dev = find_below(VENDOR_REDHAT, DEVICE_TESTDEV, VENDOR_REDHAT, DEVICE_PCI_BRIDGE);
	if (!dev)
		KT_SKIP("no pci-testdev behind a pci-bridge");
	struct pci_dev *bridge = bridge_above(dev);
	KT_EXPECT_EQ(bridge->hdr_type, PCI_HEADER_TYPE_BRIDGE);
	KT_EXPECT_EQ(bridge->class_ >> 8, PCI_CLASS_BRIDGE_PCI);
	KT_EXPECT_EQ(dev->cfg_size, PCI_CFG_SPACE_SIZE);
	KT_EXPECT(pci_resource_flags(dev, 0) & RESF_MEM);
	expect_placed(KT_CURRENT, dev);
	expect_windows(KT_CURRENT, bridge);
	// A conventional bus is scanned in full: an empty slot finds nothing.
	KT_EXPECT_EQ(pci_scan_slot(dev->bus, PCI_DEVFN(0x1f, 0)), 0);
	pci_dev_put(dev);
}

// A function removed through the stop-and-remove call is gone from its
// bus and the searches; a rescan of its bus finds it again at the same
// address, offered to drivers.
KTEST(pci_topology, remove_and_rescan_a_function)
{
	struct pci_dev *dev = find_below(PCI_VENDOR_ID_INTEL, DEVICE_E1000E, VENDOR_REDHAT, DEVICE_ROOT_PORT);
	if (!dev)
		KT_SKIP("no e1000e behind a pcie-root-port");
	struct pci_bus *bus = dev->bus;
	const int domain = pci_domain_nr(bus);
	const unsigned int busnr = bus->number, devfn = dev->devfn;
	char name[16];
	strlcpy(name, dev_name(&dev->dev), sizeof(name));
	pci_dev_put(dev);

	struct pci_dev *victim = pci_get_slot(bus, devfn);
	KT_ASSERT(victim != nullptr);
	pci_stop_and_remove_bus_device_locked(victim);
	KT_EXPECT(!victim->is_added);
	pci_dev_put(victim); // the last reference: the record goes
	KT_EXPECT(pci_get_domain_bus_and_slot(domain, busnr, devfn) == nullptr);
	KT_EXPECT(list_empty(&bus->devices));

	{
		MutexGuard guard(pci_rescan_remove_lock);
		pci_rescan_bus(bus);
	}
	dev = pci_get_domain_bus_and_slot(domain, busnr, devfn);
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_STREQ(dev_name(&dev->dev), name);
	KT_EXPECT(dev->is_added);
	KT_EXPECT_EQ(dev->vendor, PCI_VENDOR_ID_INTEL);
	pci_dev_put(dev);
}
