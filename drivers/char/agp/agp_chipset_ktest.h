// Stand-in host bridges and graphics devices for the AGP chipset drivers'
// in-kernel tests (QEMU has no AGP bridge, no northbridge GART and no
// Intel integrated graphics): functions at any device number of a bus of
// their own, each over a configuration space in memory, listed on the bus
// (so that slot lookups find them) and added to the "pci" bus when
// plugged, where the chipset drivers bind to them as to real ones.
// Device memory the drivers map (graphics registers, GTTs) is ordinary
// memory whose pages are marked reserved, which the remapping accepts.
// One test at a time owns the bus; a bus made while another is in use
// stands in for it until it goes.
#pragma once

#include "../../pci/standin_ktest.h"
#include "agp.h"

#include <asm/cacheflush.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/page-flags.h>
#include <varno/pci.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace agp_chipset_ktest {

using namespace agp_rules;

inline constexpr u8 BUS_NUMBER = 0x7c;
inline constexpr u32 CLASS_HOST = 0x060000;
inline constexpr u32 CLASS_VGA = 0x030000;
inline constexpr int AGP_CAP = 0xA0;
inline constexpr u32 AGP_2_0 = 0x00200000; // capability header, major 2
inline constexpr u32 AGP_3_0 = 0x00300000;
inline constexpr u32 AGP_3_5 = 0x00350000;

class StandInBus;

// One function: its configuration space and device.
class Function {
public:
	struct pci_dev *dev() const { return dev_; }
	u32 config(int where, int size = 4) const { return space_.get(where, size); }
	void set_config(int where, u32 v, int size = 4) { space_.put(where, size, v); }

	// An AGP capability at AGP_CAP with the header's version bits and
	// the status word.
	void agp(u32 header, u32 status)
	{
		space_.add_capability(AGP_CAP, PCI_CAP_ID_AGP);
		space_.put(AGP_CAP + reg_header, 4, (space_.get(AGP_CAP + reg_header, 4) & 0xffff) | header);
		space_.put(AGP_CAP + reg_status, 4, status);
	}
	// A 32-bit memory BAR decoding [start, start + len).
	void bar(int n, u64 start, u64 len)
	{
		struct resource &r = dev_->resource[n];
		r.start = start;
		r.end = len ? start + len - 1 : 0;
		r.flags = len ? static_cast<unsigned long>(RESF_MEM) : 0UL;
		space_.put(PCI_BASE_ADDRESS_0 + 4 * n, 4, static_cast<u32>(start));
	}
	// Places BAR n in the memory resource tree, as the PCI core claims
	// the BARs firmware assigned (enabling the device needs it).
	bool claim(int n)
	{
		if (insert_resource(&iomem_resource, &dev_->resource[n]))
			return false;
		claimed_ |= 1u << n;
		return true;
	}
	// Sees every configuration write first; false drops it.
	void on_write(bool (*hook)(unsigned int devfn, int where, int size, u32 val)) { space_.on_write = hook; }
	// Adds the function to the "pci" bus: a driver whose table matches
	// binds to it now.
	bool plug()
	{
		dev_->match_driver = true;
		added_ = device_add(&dev_->dev) == 0;
		return added_;
	}
	bool bound() const { return dev_->driver != nullptr; }
	void unplug()
	{
		if (added_)
			device_del(&dev_->dev);
		added_ = false;
	}

private:
	friend class StandInBus;
	pci_standin::config_space space_;
	struct pci_dev *dev_ = nullptr;
	bool added_ = false;
	unsigned int claimed_ = 0;
};

class StandInBus {
public:
	StandInBus()
	{
		pci_standin::init_bus(&bus_, &ops, BUS_NUMBER, nullptr);
		INIT_LIST_HEAD(&bus_.resources);
		previous_ = active;
		active = this;
	}
	~StandInBus()
	{
		for (int i = 255; i >= 0; i--)
			remove(i);
		active = previous_;
	}
	StandInBus(const StandInBus &) = delete;
	StandInBus &operator=(const StandInBus &) = delete;

	// A function at devfn of the vendor, device, class and revision; not
	// on the "pci" bus until plugged. Null when memory ran out.
	Function *add(unsigned int devfn, u16 vendor, u16 device, u32 class_code, u8 revision = 0)
	{
		remove(devfn);
		auto *f = new_function();
		if (!f)
			return nullptr;
		f->space_.reset();
		f->space_.put(PCI_VENDOR_ID, 2, vendor);
		f->space_.put(PCI_DEVICE_ID, 2, device);
		f->space_.put(PCI_CLASS_REVISION, 4, (class_code << 8) | revision);
		f->dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!f->dev_) {
			kfree(f);
			return nullptr;
		}
		struct pci_dev *dev = f->dev_;
		pci_standin::init_function(dev, &bus_, devfn);
		dev->vendor = vendor;
		dev->device = device;
		dev->class_ = class_code;
		dev->revision = revision;
		dev->hdr_type = PCI_HEADER_TYPE_NORMAL;
		dev->dma_mask = DMA_BIT_MASK(32);
		device_initialize(&dev->dev);
		dev->dev.dma_mask = &dev->dma_mask;
		dev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
		dev->dev.numa_node = -1;
		dev->dev.release = release;
		dev->dev.bus = &pci_bus_type;
		dev_set_name(&dev->dev, "0000:%02x:%02x.%u", BUS_NUMBER, PCI_SLOT(devfn), PCI_FUNC(devfn));
		{
			WriteSemGuard guard(pci_bus_sem);
			list_add_tail(&dev->bus_list, &bus_.devices);
		}
		functions_[devfn] = f;
		return f;
	}

	void remove(unsigned int devfn)
	{
		Function *f = functions_[devfn];
		if (!f)
			return;
		f->unplug();
		for (int n = 0; n < PCI_STD_RESOURCE_END + 1; n++)
			if (f->claimed_ & (1u << n))
				release_resource(&f->dev_->resource[n]);
		{
			WriteSemGuard guard(pci_bus_sem);
			list_del(&f->dev_->bus_list);
		}
		put_device(&f->dev_->dev);
		functions_[devfn] = nullptr;
		kfree(f);
	}

	struct pci_bus *bus() { return &bus_; }

private:
	// Zeroed memory is a function with nothing made yet.
	static Function *new_function() { return static_cast<Function *>(kzalloc(sizeof(Function), GFP_KERNEL)); }
	static void release(struct device *d) { kfree(to_pci_dev(d)); }

	static int read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
	{
		Function *f = active && devfn < 256 ? active->functions_[devfn] : nullptr;
		if (!f) {
			*val = ~0u;
			return PCIBIOS_DEVICE_NOT_FOUND;
		}
		return f->space_.read(where, size, val);
	}
	static int write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
	{
		Function *f = active && devfn < 256 ? active->functions_[devfn] : nullptr;
		return f ? f->space_.write(devfn, where, size, val) : PCIBIOS_DEVICE_NOT_FOUND;
	}
	static inline struct pci_ops ops = {read, write};
	static inline StandInBus *active;

	struct pci_bus bus_ = {};
	Function *functions_[256] = {};
	StandInBus *previous_ = nullptr; // the bus in use before this one
};

// Physically contiguous memory standing for a device's memory: its pages
// reserved (as device memory is never the allocator's), cleared, and
// given back when the test ends.
class DeviceMemory {
public:
	explicit DeviceMemory(unsigned int order) : order_(order)
	{
		page_ = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32 | GFP_ZERO, order);
		for (unsigned long i = 0; page_ && i < (1UL << order); i++)
			SetPageReserved(page_ + i);
	}
	~DeviceMemory()
	{
		for (unsigned long i = 0; page_ && i < (1UL << order_); i++)
			ClearPageReserved(page_ + i);
		if (page_)
			__free_pages(page_, order_);
	}
	DeviceMemory(const DeviceMemory &) = delete;
	DeviceMemory &operator=(const DeviceMemory &) = delete;

	bool ok() const { return page_ != nullptr; }
	u64 phys() const { return page_to_phys(page_); }
	u64 size() const { return PAGE_SIZE << order_; }
	// The memory as the device would see a 32-bit word at offset.
	u32 word(u64 offset) const { return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(page_address(page_)) + offset); }
	void set_word(u64 offset, u32 v) { *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(page_address(page_)) + offset) = v; }

private:
	unsigned int order_;
	struct page *page_ = nullptr;
};

// Finds a built-in module parameter by its full name ("module.name").
inline const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

// A module parameter set for one case, its value put back at the end.
class ParamScope {
public:
	ParamScope(const char *name, const char *value)
		: kp_(find_param(name)), saved_(static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL)))
	{
		if (!kp_ || !saved_)
			return;
		kp_->ops->get(saved_, kp_);
		ok_ = kp_->ops->set(value, kp_) == 0;
	}
	~ParamScope()
	{
		if (ok_)
			kp_->ops->set(saved_, kp_);
		kfree(saved_);
	}
	ParamScope(const ParamScope &) = delete;
	ParamScope &operator=(const ParamScope &) = delete;
	bool ok() const { return ok_; }

private:
	const struct kernel_param *kp_;
	char *saved_; // a page, as the get operation wants
	bool ok_ = false;
};

} // namespace agp_chipset_ktest
