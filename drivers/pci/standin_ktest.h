// A stand-in PCI function for the in-kernel tests: one device on a bus
// of its own whose configuration operations read and write a 4 KiB
// array. A result code can be forced on every access, and a VPD
// capability can be emulated (an address write with the flag clear loads
// the data register and sets the flag; with the flag set it stores the
// data register and clears it) or made to never complete.
//
// The device is not added to the device model: it exists for the
// accessors, which need only its bus, devfn and cached registers.
#pragma once

#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

struct PciStandin {
	struct pci_sysdata sysdata; // first: the bus's sysdata leads back here
	struct pci_bus bus;
	struct pci_dev dev;
	u8 config[4096];
	int fail;	    // a result code every access returns, when not 0
	int vpd_cap;	    // offset of the emulated VPD capability, 0 for none
	bool vpd_stuck;	    // the VPD flag never changes
	int address_writes; // writes of the VPD address register
	u16 last_address;
	u8 vpd[0x8000];

	static PciStandin *of(struct pci_bus *bus) { return reinterpret_cast<PciStandin *>(bus->sysdata); }

	u32 get(int where, int size) const
	{
		u32 v = 0;
		for (int i = 0; i < size; i++)
			v |= static_cast<u32>(config[where + i]) << (8 * i);
		return v;
	}
	void put(int where, int size, u32 v)
	{
		for (int i = 0; i < size; i++)
			config[where + i] = static_cast<u8>(v >> (8 * i));
	}

	static int read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
	{
		PciStandin *s = of(bus);
		if (s->fail)
			return s->fail;
		if (devfn != 0 || where < 0 || where + size > 4096)
			return PCIBIOS_DEVICE_NOT_FOUND;
		*val = s->get(where, size);
		return PCIBIOS_SUCCESSFUL;
	}

	static int write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
	{
		PciStandin *s = of(bus);
		if (s->fail)
			return s->fail;
		if (devfn != 0 || where < 0 || where + size > 4096)
			return PCIBIOS_DEVICE_NOT_FOUND;
		s->put(where, size, val);
		if (s->vpd_cap && where == s->vpd_cap + 2 && size == 2)
			s->vpd_address(static_cast<u16>(val));
		return PCIBIOS_SUCCESSFUL;
	}

	void vpd_address(u16 val)
	{
		address_writes++;
		last_address = val;
		if (vpd_stuck)
			return;
		const unsigned int addr = val & 0x7ffc;
		if (val & 0x8000) {
			u32 data = get(vpd_cap + 4, 4);
			for (int i = 0; i < 4; i++)
				vpd[addr + i] = static_cast<u8>(data >> (8 * i));
			put(vpd_cap + 2, 2, val & 0x7fff);
		} else {
			u32 data = 0;
			for (int i = 0; i < 4; i++)
				data |= static_cast<u32>(vpd[addr + i]) << (8 * i);
			put(vpd_cap + 4, 4, data);
			put(vpd_cap + 2, 2, val | 0x8000);
		}
	}

	static inline struct pci_ops ops = {read, write};

	// A zeroed stand-in of vendor 0xfffe in domain `domain`, bus `number`.
	static PciStandin *create(int domain = 0, u8 number = 0x7d)
	{
		auto *s = static_cast<PciStandin *>(kzalloc(sizeof(PciStandin), GFP_KERNEL));
		if (!s)
			return nullptr;
		s->sysdata.domain = domain;
		s->sysdata.node = -1;
		INIT_LIST_HEAD(&s->bus.node);
		INIT_LIST_HEAD(&s->bus.children);
		INIT_LIST_HEAD(&s->bus.devices);
		s->bus.ops = &ops;
		s->bus.sysdata = &s->sysdata;
		s->bus.number = number;
		INIT_LIST_HEAD(&s->dev.bus_list);
		s->dev.bus = &s->bus;
		s->dev.sysdata = &s->sysdata;
		s->dev.devfn = 0;
		s->dev.vendor = 0xfffe;
		s->dev.device = 0x7e5a;
		s->dev.cfg_size = 4096;
		s->put(PCI_VENDOR_ID, 2, 0xfffe);
		s->put(PCI_DEVICE_ID, 2, 0x7e5a);
		return s;
	}

	// Gives the function a PCI Express capability at 0x40 of the port
	// type, version and slot bit in `flags`.
	void pcie(u16 flags)
	{
		dev.pcie_cap = 0x40;
		dev.pcie_flags_reg = flags;
		put(0x40, 1, PCI_CAP_ID_EXP);
		put(0x42, 2, flags);
	}

	// Gives the function an emulated VPD capability at 0x50 as its only
	// capability.
	void vpd_capability()
	{
		vpd_cap = 0x50;
		put(PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
		put(PCI_CAPABILITY_LIST, 1, 0x50);
		put(0x50, 1, PCI_CAP_ID_VPD);
		put(0x51, 1, 0);
		for (unsigned int i = 0; i < sizeof(vpd); i++)
			vpd[i] = static_cast<u8>(i * 7 + 3);
	}
};
