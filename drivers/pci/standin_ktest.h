// Stand-in PCI functions for in-kernel tests whose behaviour no QEMU
// device shows. Each function's configuration space is 4096 bytes in
// memory (so extended capabilities can be placed), reached through a
// pci_ops of a bus of its own. Two ways to use it:
//
// - pci_standin::Function: up to eight functions (devfn 0..7) on one
//   shared bus, each with a hook that sees every write and a sysfs
//   directory (a bus-less device) but no driver. One test at a time owns
//   the shared bus.
// - PciStandin: one heap-allocated function on a bus and sysdata of its
//   own (so several can exist at once, in other domains and bus numbers),
//   not added to the device model: it exists for the accessors, which
//   need only its bus, devfn and cached registers. A result code can be
//   forced on every access, and a VPD capability can be emulated (an
//   address write with the flag clear loads the data register and sets
//   the flag; with the flag set it stores the data register and clears
//   it) or made to never complete.
#pragma once

#include <varno/device.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace pci_standin {

inline constexpr int STANDIN_FUNCTIONS = 8;
inline constexpr u16 STANDIN_VENDOR = 0xfffe;
inline constexpr u16 STANDIN_DEVICE = 0x7e5a;
inline constexpr u8 STANDIN_BUS = 0x7d;

// One function's configuration space.
struct config_space {
	u8 bytes[PCI_CFG_SPACE_EXP_SIZE];
	// Called for every write before it lands; returning false drops it.
	bool (*on_write)(unsigned int devfn, int where, int size, u32 val);

	static bool in_range(int where, int size) { return where >= 0 && where + size <= PCI_CFG_SPACE_EXP_SIZE; }

	u32 get(int where, int size) const
	{
		u32 v = 0;
		for (int i = 0; i < size; i++)
			v |= static_cast<u32>(bytes[where + i]) << (8 * i);
		return v;
	}
	void put(int where, int size, u32 v)
	{
		for (int i = 0; i < size; i++)
			bytes[where + i] = static_cast<u8>(v >> (8 * i));
	}

	// Clears the space (and its hook) to a function of the stand-in's
	// vendor and device.
	void reset()
	{
		memset(this, 0, sizeof(*this));
		put(PCI_VENDOR_ID, 2, STANDIN_VENDOR);
		put(PCI_DEVICE_ID, 2, STANDIN_DEVICE);
	}

	// The configuration read and write of a pci_ops, once the caller has
	// found the space of devfn.
	int read(int where, int size, u32 *val) const
	{
		if (!in_range(where, size))
			return PCIBIOS_DEVICE_NOT_FOUND;
		*val = get(where, size);
		return PCIBIOS_SUCCESSFUL;
	}
	int write(unsigned int devfn, int where, int size, u32 val)
	{
		if (!in_range(where, size))
			return PCIBIOS_DEVICE_NOT_FOUND;
		if (on_write && !on_write(devfn, where, size, val))
			return PCIBIOS_SUCCESSFUL;
		put(where, size, val);
		return PCIBIOS_SUCCESSFUL;
	}

	// Links a capability of the standard list at `pos` after those added
	// before (a fresh space has none).
	void add_capability(int pos, u8 id)
	{
		put(PCI_STATUS, 2, get(PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
		int link = PCI_CAPABILITY_LIST;
		while (get(link, 1))
			link = static_cast<int>(get(link, 1)) + 1;
		put(link, 1, static_cast<u32>(pos));
		put(pos, 1, id);
		put(pos + 1, 1, 0);
	}

	// An extended capability header at `pos`, chained after the previous
	// one.
	void add_ext_capability(int pos, u16 id)
	{
		if (pos != PCI_CFG_SPACE_SIZE) {
			int link = PCI_CFG_SPACE_SIZE;
			while (get(link, 4) >> 20)
				link = static_cast<int>(get(link, 4) >> 20);
			put(link, 4, get(link, 4) | (static_cast<u32>(pos) << 20));
		}
		put(pos, 4, id | (1u << 16));
	}
};

// Readies a bus of the stand-in, with no devices or children yet.
inline void init_bus(struct pci_bus *bus, struct pci_ops *ops, u8 number, void *sysdata)
{
	INIT_LIST_HEAD(&bus->node);
	INIT_LIST_HEAD(&bus->children);
	INIT_LIST_HEAD(&bus->devices);
	bus->ops = ops;
	bus->sysdata = sysdata;
	bus->number = number;
}

// Readies a zeroed function of the stand-in at devfn on bus, in D0.
inline void init_function(struct pci_dev *dev, struct pci_bus *bus, unsigned int devfn)
{
	INIT_LIST_HEAD(&dev->bus_list);
	INIT_LIST_HEAD(&dev->msi_list);
	dev->bus = bus;
	dev->sysdata = bus->sysdata;
	dev->devfn = devfn;
	dev->vendor = STANDIN_VENDOR;
	dev->device = STANDIN_DEVICE;
	dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	dev->current_state = PCI_D0;
}

// The shared bus: one space per function number 0..7; guarded by
// pci_lock like any configuration access.
inline constinit config_space spaces[STANDIN_FUNCTIONS];

inline u32 get(unsigned int devfn, int where, int size) { return spaces[devfn].get(where, size); }
inline void put(unsigned int devfn, int where, int size, u32 v) { spaces[devfn].put(where, size, v); }
inline void add_capability(unsigned int devfn, int pos, u8 id) { spaces[devfn].add_capability(pos, id); }
inline void add_ext_capability(unsigned int devfn, int pos, u16 id) { spaces[devfn].add_ext_capability(pos, id); }

inline int read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn >= STANDIN_FUNCTIONS)
		return PCIBIOS_DEVICE_NOT_FOUND;
	return spaces[devfn].read(where, size, val);
}

inline int write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn >= STANDIN_FUNCTIONS)
		return PCIBIOS_DEVICE_NOT_FOUND;
	return spaces[devfn].write(devfn, where, size, val);
}

inline constinit struct pci_ops ops = {read, write};
inline constinit struct pci_bus bus;

// A function at devfn of the shared bus over a cleared space, in D0, for
// one test.
class Function {
public:
	explicit Function(unsigned int devfn = 0)
	{
		spaces[devfn].reset();
		put(devfn, PCI_INTERRUPT_PIN, 1, 1);
		put(devfn, PCI_INTERRUPT_LINE, 1, 11);
		init_bus(&bus, &ops, STANDIN_BUS, nullptr);
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		init_function(dev_, &bus, devfn);
		dev_->irq = 11;
		dev_->pin = 1;
		device_initialize(&dev_->dev);
		dev_->dev.numa_node = -1;
		dev_->dev.release = release;
		dev_set_name(&dev_->dev, "pci-standin-%u", devfn);
		added_ = device_add(&dev_->dev) == 0;
	}
	~Function()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(&dev_->dev);
		put_device(&dev_->dev);
	}
	Function(const Function &) = delete;
	Function &operator=(const Function &) = delete;

	struct pci_dev *dev() const { return dev_; }
	unsigned int devfn() const { return dev_->devfn; }
	u32 config(int where, int size) const { return get(dev_->devfn, where, size); }
	void set_config(int where, int size, u32 v) const { put(dev_->devfn, where, size, v); }

	bool added() const { return added_; }

private:
	static void release(struct device *d) { kfree(to_pci_dev(d)); }
	struct pci_dev *dev_ = nullptr;
	bool added_ = false;
};

} // namespace pci_standin

// One function (devfn 0) on a bus of its own; see the top of the file.
struct PciStandin {
	struct pci_sysdata sysdata; // first: the bus's sysdata leads back here
	struct pci_bus bus;
	struct pci_dev dev;
	pci_standin::config_space config;
	int fail;	    // a result code every access returns, when not 0
	int vpd_cap;	    // offset of the emulated VPD capability, 0 for none
	bool vpd_stuck;	    // the VPD flag never changes
	int address_writes; // writes of the VPD address register
	u16 last_address;
	u8 vpd[0x8000];

	static PciStandin *of(struct pci_bus *bus) { return reinterpret_cast<PciStandin *>(bus->sysdata); }

	u32 get(int where, int size) const { return config.get(where, size); }
	void put(int where, int size, u32 v) { config.put(where, size, v); }

	static int read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
	{
		PciStandin *s = of(bus);
		if (s->fail)
			return s->fail;
		if (devfn != 0)
			return PCIBIOS_DEVICE_NOT_FOUND;
		return s->config.read(where, size, val);
	}

	static int write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
	{
		PciStandin *s = of(bus);
		if (s->fail)
			return s->fail;
		if (devfn != 0)
			return PCIBIOS_DEVICE_NOT_FOUND;
		const int ret = s->config.write(devfn, where, size, val);
		if (ret == PCIBIOS_SUCCESSFUL && s->vpd_cap && where == s->vpd_cap + 2 && size == 2)
			s->vpd_address(static_cast<u16>(val));
		return ret;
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

	// A zeroed stand-in in domain `domain`, bus `number`.
	static PciStandin *create(int domain = 0, u8 number = pci_standin::STANDIN_BUS)
	{
		auto *s = static_cast<PciStandin *>(kzalloc(sizeof(PciStandin), GFP_KERNEL));
		if (!s)
			return nullptr;
		s->sysdata.domain = domain;
		s->sysdata.node = -1;
		pci_standin::init_bus(&s->bus, &ops, number, &s->sysdata);
		pci_standin::init_function(&s->dev, &s->bus, 0);
		s->config.reset();
		return s;
	}

	// Gives the function a PCI Express capability at 0x40 of the port
	// type, version and slot bit in `flags`, reached through pcie_cap
	// alone (it is not linked into the capability list).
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
		config.add_capability(vpd_cap, PCI_CAP_ID_VPD);
		for (unsigned int i = 0; i < sizeof(vpd); i++)
			vpd[i] = static_cast<u8>(i * 7 + 3);
	}
};
