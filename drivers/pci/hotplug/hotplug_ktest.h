// A PCI hierarchy of the hot-plug tests' own, in a domain of its own: a
// root bus made by the PCI core over configuration spaces in memory,
// where functions appear and vanish as boards are inserted and pulled,
// sit on the root bus or behind a bridge function (on the bridge's
// secondary number), size their BARs like hardware and may carry one
// 16-bit register whose bits are write-one-to-clear (a board's HS_CSR).
// Configuration accesses run under pci_lock; the tests change the spaces
// between accesses. One hierarchy exists at a time.
#pragma once

#include "../standin_ktest.h"

#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/string.h>

namespace hp_ktest {

inline constexpr int DOMAIN = 0x6c;
inline constexpr int MAX_FNS = 12;
inline constexpr int ON_ROOT = -1;
inline constexpr u16 VENDOR = pci_standin::STANDIN_VENDOR;
inline constexpr u16 DEVICE = 0x7e70;

struct Fn {
	bool present;
	int parent; // the bridge function it sits behind, or ON_ROOT
	unsigned int devfn;
	pci_standin::config_space cfg;
	u32 bar_mask[6]; // the address bits a BAR keeps
	u32 bar_type[6]; // its read-only type bits
	int rw1c_pos;	 // a 16-bit register with write-one-to-clear bits, or 0
	u16 rw1c_bits;
};

inline constinit Fn fns[MAX_FNS];
inline constinit u8 root_number;

// The bus number a function answers on: the root's, or the secondary
// number of its bridge when the bridge forwards to it.
inline int bus_of(int index, int depth = 0)
{
	const Fn &f = fns[index];
	if (f.parent == ON_ROOT)
		return root_number;
	if (depth > MAX_FNS || !fns[f.parent].present)
		return -1;
	const int above = bus_of(f.parent, depth + 1);
	const int secondary = fns[f.parent].cfg.bytes[PCI_SECONDARY_BUS];
	return above < 0 || secondary <= above ? -1 : secondary;
}

inline Fn *find_fn(unsigned int busnr, unsigned int devfn)
{
	for (int i = 0; i < MAX_FNS; i++)
		if (fns[i].present && fns[i].devfn == devfn && bus_of(i) == static_cast<int>(busnr))
			return &fns[i];
	return nullptr;
}

inline int read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	const Fn *f = find_fn(bus->number, devfn);
	if (!f) {
		*val = ~0u;
		return PCIBIOS_SUCCESSFUL;
	}
	return f->cfg.read(where, size, val);
}

inline int write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	Fn *f = find_fn(bus->number, devfn);
	if (!f || where < PCI_COMMAND)
		return PCIBIOS_SUCCESSFUL;
	const int header = f->cfg.bytes[PCI_HEADER_TYPE] & 0x7f;
	const int bars = header == PCI_HEADER_TYPE_NORMAL ? 6 : header == PCI_HEADER_TYPE_BRIDGE ? 2 : 0;
	if (size == 4 && where >= PCI_BASE_ADDRESS_0 && where < PCI_BASE_ADDRESS_0 + 4 * bars) {
		const int bar = (where - PCI_BASE_ADDRESS_0) / 4;
		f->cfg.put(where, 4, (val & f->bar_mask[bar]) | f->bar_type[bar]);
		return PCIBIOS_SUCCESSFUL;
	}
	// No expansion ROM: its register stays 0.
	if ((header == PCI_HEADER_TYPE_NORMAL && where == PCI_ROM_ADDRESS) ||
	    (header == PCI_HEADER_TYPE_BRIDGE && where == PCI_ROM_ADDRESS1))
		return PCIBIOS_SUCCESSFUL;
	if (f->rw1c_pos && where == f->rw1c_pos && size == 2) {
		const u16 old = static_cast<u16>(f->cfg.get(where, 2));
		const u16 kept = static_cast<u16>(old & f->rw1c_bits & ~val);
		f->cfg.put(where, 2, (val & ~f->rw1c_bits) | kept);
		return PCIBIOS_SUCCESSFUL;
	}
	return f->cfg.write(devfn, where, size, val);
}

inline constinit struct pci_ops ops = {read, write};

// The root's windows: I/O, 32-bit memory and the bus numbers.
inline constinit struct resource io_window = {0x4000, 0x7fff, "hotplug test io", RESF_IO, nullptr, nullptr,
					      nullptr};
inline constinit struct resource mem_window = {0xc0000000, 0xc7ffffff, "hotplug test mem", RESF_MEM, nullptr,
					       nullptr, nullptr};
inline constinit struct resource busn_window = {0, 0xff, "hotplug test busn", RESF_BUS, nullptr, nullptr,
						nullptr};

inline void reset_fns() { memset(fns, 0, sizeof(fns)); }

// A function of class `class_` and header type `hdr` at devfn, on the
// root bus or behind bridge function `parent`; absent until `present` is
// set.
inline Fn &add_fn(int index, int parent, unsigned int devfn, u32 class_, u8 hdr, bool present = true)
{
	Fn &f = fns[index];
	f.present = present;
	f.parent = parent;
	f.devfn = devfn;
	f.cfg.put(PCI_VENDOR_ID, 2, VENDOR);
	f.cfg.put(PCI_DEVICE_ID, 2, static_cast<u32>(DEVICE + index));
	f.cfg.put(PCI_CLASS_REVISION, 4, class_ << 8 | 0x01);
	f.cfg.bytes[PCI_HEADER_TYPE] = hdr;
	return f;
}

// A 32-bit memory BAR of `size` bytes, unassigned.
inline void set_mem_bar(Fn &f, int bar, u32 size)
{
	f.bar_mask[bar] = ~(size - 1) & ~0xfu;
	f.bar_type[bar] = 0;
}

// A 64-bit memory BAR of `size` bytes (taking two registers).
inline void set_mem64_bar(Fn &f, int bar, u64 size)
{
	f.bar_mask[bar] = static_cast<u32>(~(size - 1)) & ~0xfu;
	f.bar_type[bar] = PCI_BASE_ADDRESS_MEM_TYPE_64;
	f.bar_mask[bar + 1] = static_cast<u32>(~(size - 1) >> 32);
	f.cfg.put(PCI_BASE_ADDRESS_0 + 4 * bar, 4, PCI_BASE_ADDRESS_MEM_TYPE_64);
}

// The root bus over the functions, with its bridge's ACPI companion (or
// none), removed with the object. Made with no functions scanned: the
// tests scan, or let hot-plug find them.
class Root {
public:
	explicit Root(u8 number, void *companion = nullptr)
	{
		root_number = number;
		sysdata_ = {DOMAIN, -1, companion, nullptr};
		LIST_HEAD(resources);
		pci_add_resource(&resources, &io_window);
		pci_add_resource(&resources, &mem_window);
		pci_add_resource(&resources, &busn_window);
		bus_ = pci_create_root_bus(nullptr, number, &ops, &sysdata_, &resources);
		if (!bus_)
			pci_free_resource_list(&resources);
	}
	~Root() { remove(); }
	Root(const Root &) = delete;
	Root &operator=(const Root &) = delete;

	struct pci_bus *bus() const { return bus_; }

	// Scans what is present at "boot", places it and adds it.
	void scan()
	{
		MutexGuard guard(pci_rescan_remove_lock);
		pci_scan_child_bus(bus_);
		pci_assign_unassigned_bus_resources(bus_);
		pci_bus_add_devices(bus_);
	}

	void remove()
	{
		if (!bus_)
			return;
		MutexGuard guard(pci_rescan_remove_lock);
		pci_stop_root_bus(bus_);
		pci_remove_root_bus(bus_);
		bus_ = nullptr;
	}

	// The function at (bus, devfn), without keeping a reference.
	struct pci_dev *dev(int busnr, unsigned int devfn) const
	{
		struct pci_dev *dev = pci_get_domain_bus_and_slot(DOMAIN, static_cast<unsigned int>(busnr), devfn);
		pci_dev_put(dev);
		return dev;
	}

private:
	struct pci_sysdata sysdata_;
	struct pci_bus *bus_ = nullptr;
};

} // namespace hp_ktest
