// A bus of stand-in functions for the quirk tests: each function's
// configuration space is memory the test fills with the ids, class and
// registers a quirk row matches, and reads back after the hook ran. The
// functions may be made visible to the device searches (registered on the
// "pci" bus, never bound: match_driver stays false).
//
// One bus exists at a time; its accessors find it through `current`.
#pragma once

#include "standin_ktest.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace quirk_fixture {

inline constexpr int MAX_FUNCTIONS = 8;

// Log records since `seq` that begin with the device's prefix and the text.
inline int device_lines(unsigned long long seq, struct pci_dev *dev, const char *text)
{
	char prefix[160];
	snprintf(prefix, sizeof(prefix), "pci %s: %s", dev_name(&dev->dev), text);
	return ktest_log_records_since(seq, prefix);
}
inline constexpr int CONFIG_SIZE = PCI_CFG_SPACE_EXP_SIZE;

struct Function {
	bool present;
	unsigned int devfn;
	pci_standin::config_space config;
	struct pci_dev *dev;
	bool registered;
};

class Bus {
public:
	explicit Bus(u8 number = 0x7d)
	{
		current_ = this;
		ops_ = {read, write};
		pci_standin::init_bus(&bus_, &ops_, number, nullptr);
		// Claiming a BAR looks through the bus's windows.
		INIT_LIST_HEAD(&bus_.resources);
		INIT_LIST_HEAD(&bus_.slots);
		functions_ = static_cast<Function *>(kzalloc(sizeof(Function) * MAX_FUNCTIONS, GFP_KERNEL));
	}
	~Bus()
	{
		if (functions_) {
			for (int i = 0; i < MAX_FUNCTIONS; i++)
				remove(functions_[i]);
			kfree(functions_);
		}
		current_ = nullptr;
	}
	Bus(const Bus &) = delete;
	Bus &operator=(const Bus &) = delete;

	bool ready() const { return functions_ != nullptr; }
	struct pci_bus *bus() { return &bus_; }

	// A function with these ids and its record filled as the scan would;
	// `visible` registers it so the device searches find it.
	struct pci_dev *add(unsigned int devfn, u16 vendor, u16 device, u32 class_ = 0, u8 revision = 0,
			    bool visible = false)
	{
		Function *f = slot_for(devfn);
		if (!f)
			return nullptr;
		memset(f, 0, sizeof(*f));
		f->present = true;
		f->devfn = devfn;
		put(devfn, PCI_VENDOR_ID, 2, vendor);
		put(devfn, PCI_DEVICE_ID, 2, device);
		put(devfn, PCI_CLASS_REVISION, 4, (class_ << 8) | revision);
		auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev)
			return nullptr;
		INIT_LIST_HEAD(&dev->bus_list);
		dev->bus = &bus_;
		dev->devfn = devfn;
		dev->vendor = vendor;
		dev->device = device;
		dev->class_ = class_;
		dev->revision = revision;
		dev->cfg_size = CONFIG_SIZE;
		dev->current_state = PCI_D0;
		device_initialize(&dev->dev);
		dev->dev.release = release;
		dev->dev.bus = &pci_bus_type;
		dev_set_name(&dev->dev, "0000:%02x:%02x.%u", bus_.number, PCI_SLOT(devfn), PCI_FUNC(devfn));
		list_add_tail(&dev->bus_list, &bus_.devices);
		f->dev = dev;
		if (visible)
			f->registered = device_add(&dev->dev) == 0;
		return dev;
	}

	u32 get(unsigned int devfn, int where, int size) const
	{
		const Function *f = find(devfn);
		return f ? f->config.get(where, size) : 0;
	}
	void put(unsigned int devfn, int where, int size, u32 v)
	{
		if (Function *f = find(devfn))
			f->config.put(where, size, v);
	}

	// Configuration writes the hooks made since the bus was set up.
	int writes() const { return writes_; }
	// Registers that keep their value whatever is written (a locked bit).
	void freeze(unsigned int devfn, int where) { frozen_devfn_ = static_cast<int>(devfn), frozen_where_ = where; }

private:
	Function *find(unsigned int devfn) const
	{
		if (!functions_)
			return nullptr;
		for (int i = 0; i < MAX_FUNCTIONS; i++)
			if (functions_[i].present && functions_[i].devfn == devfn)
				return &functions_[i];
		return nullptr;
	}
	Function *slot_for(unsigned int devfn)
	{
		if (Function *f = find(devfn))
			return f;
		if (!functions_)
			return nullptr;
		for (int i = 0; i < MAX_FUNCTIONS; i++)
			if (!functions_[i].present)
				return &functions_[i];
		return nullptr;
	}
	void remove(Function &f)
	{
		if (!f.present || !f.dev)
			return;
		list_del(&f.dev->bus_list);
		if (f.registered)
			device_del(&f.dev->dev);
		put_device(&f.dev->dev);
		f.present = false;
	}
	static void release(struct device *dev) { kfree(to_pci_dev(dev)); }

	static int read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
	{
		Bus *b = current_;
		if (!b || !b->find(devfn) || !pci_standin::config_space::in_range(where, size)) {
			*val = ~0u;
			return PCIBIOS_DEVICE_NOT_FOUND;
		}
		*val = b->get(devfn, where, size);
		return PCIBIOS_SUCCESSFUL;
	}
	static int write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
	{
		Bus *b = current_;
		if (!b || !b->find(devfn) || !pci_standin::config_space::in_range(where, size))
			return PCIBIOS_DEVICE_NOT_FOUND;
		b->writes_++;
		if (static_cast<int>(devfn) == b->frozen_devfn_ && where == b->frozen_where_)
			return PCIBIOS_SUCCESSFUL;
		b->put(devfn, where, size, val);
		return PCIBIOS_SUCCESSFUL;
	}

	static inline Bus *current_ = nullptr;
	struct pci_bus bus_ {};
	struct pci_ops ops_ {};
	Function *functions_ = nullptr;
	int writes_ = 0;
	int frozen_devfn_ = -1;
	int frozen_where_ = -1;
};

} // namespace quirk_fixture
