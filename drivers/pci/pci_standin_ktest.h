// A stand-in PCI function for in-kernel tests whose behaviour no QEMU
// device shows: a configuration space in memory (4096 bytes, so extended
// capabilities can be placed) on a bus of its own, with a hook that sees
// every write. The function has a sysfs directory (a bus-less device) but
// no driver.
#pragma once

#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace pci_standin {

inline constexpr int STANDIN_FUNCTIONS = 4;
inline constexpr u16 STANDIN_VENDOR = 0xfffe;

struct config_space {
	u8 bytes[PCI_CFG_SPACE_EXP_SIZE];
	// Called for every write before it lands; returning false drops it.
	bool (*on_write)(unsigned int devfn, int where, int size, u32 val);
};

// One space per function number 0..3; guarded by pci_lock like any
// configuration access.
inline constinit config_space spaces[STANDIN_FUNCTIONS];

inline u32 get(unsigned int devfn, int where, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(spaces[devfn].bytes[where + i]) << (8 * i);
	return v;
}

inline void put(unsigned int devfn, int where, int size, u32 v)
{
	for (int i = 0; i < size; i++)
		spaces[devfn].bytes[where + i] = static_cast<u8>(v >> (8 * i));
}

inline int read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn >= STANDIN_FUNCTIONS || where < 0 || where + size > PCI_CFG_SPACE_EXP_SIZE)
		return PCIBIOS_DEVICE_NOT_FOUND;
	*val = get(devfn, where, size);
	return PCIBIOS_SUCCESSFUL;
}

inline int write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn >= STANDIN_FUNCTIONS || where < 0 || where + size > PCI_CFG_SPACE_EXP_SIZE)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (spaces[devfn].on_write && !spaces[devfn].on_write(devfn, where, size, val))
		return PCIBIOS_SUCCESSFUL;
	put(devfn, where, size, val);
	return PCIBIOS_SUCCESSFUL;
}

inline constinit struct pci_ops ops = {read, write};
inline constinit struct pci_bus bus;

// Links a capability of the standard list at `pos` after those added
// before (a fresh space has none).
inline void add_capability(unsigned int devfn, int pos, u8 id)
{
	put(devfn, PCI_STATUS, 2, get(devfn, PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
	int link = PCI_CAPABILITY_LIST;
	while (get(devfn, link, 1))
		link = static_cast<int>(get(devfn, link, 1)) + 1;
	put(devfn, link, 1, static_cast<u32>(pos));
	put(devfn, pos, 1, id);
	put(devfn, pos + 1, 1, 0);
}

// An extended capability header at `pos`, chained after the previous one.
inline void add_ext_capability(unsigned int devfn, int pos, u16 id)
{
	if (pos != PCI_CFG_SPACE_SIZE) {
		int link = PCI_CFG_SPACE_SIZE;
		while (get(devfn, link, 4) >> 20)
			link = static_cast<int>(get(devfn, link, 4) >> 20);
		put(devfn, link, 4, get(devfn, link, 4) | (static_cast<u32>(pos) << 20));
	}
	put(devfn, pos, 4, id | (1u << 16));
}

// A function at devfn over a cleared space, in D0, for one test.
class Function {
public:
	explicit Function(unsigned int devfn = 0)
	{
		memset(&spaces[devfn], 0, sizeof(spaces[devfn]));
		put(devfn, PCI_VENDOR_ID, 2, STANDIN_VENDOR);
		put(devfn, PCI_DEVICE_ID, 2, 0x7e5a);
		put(devfn, PCI_INTERRUPT_PIN, 1, 1);
		put(devfn, PCI_INTERRUPT_LINE, 1, 11);
		bus.ops = &ops;
		bus.number = 0x7d;
		INIT_LIST_HEAD(&bus.devices);
		INIT_LIST_HEAD(&bus.children);
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		INIT_LIST_HEAD(&dev_->bus_list);
		INIT_LIST_HEAD(&dev_->msi_list);
		dev_->bus = &bus;
		dev_->devfn = devfn;
		dev_->vendor = STANDIN_VENDOR;
		dev_->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
		dev_->current_state = PCI_D0;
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
