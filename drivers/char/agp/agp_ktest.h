// A stand-in AGP 3.5 host bridge and AGP 3.0 graphics card for the AGP
// in-kernel tests: two functions of the shared stand-in bus, added to the
// "pci" bus so that device lookups find them, and a bridge driver built
// from the generic operations over them. One test at a time owns them.
#pragma once

#include "../../pci/standin_ktest.h"
#include "agp.h"
#include "chipset.h"

#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/slab.h>

namespace agp_ktest {

using namespace agp_rules;

constexpr unsigned int BRIDGE_FN = 0;
constexpr unsigned int VGA_FN = 1;
constexpr int BRIDGE_CAP = 0xA0;
constexpr int VGA_CAP = 0x58;
constexpr u64 APERTURE_BASE = 0xC0000000ULL;
constexpr u16 APSIZE_64M = 0xF30;
constexpr u32 PCI_CLASS_HOST = 0x060000;
constexpr u32 PCI_CLASS_VGA = 0x030000;

constexpr u32 rq(u32 depth) { return depth << 24; }

// The bridge's status: AGP 3.0 mode, 4x and 8x, fast writes, side-band
// addressing, isochronous support and a queue of 32; its isochronous
// status: bandwidth 32, 8 transactions per period, payload code 1.
constexpr u32 BRIDGE_STATUS = mode_3_0 | rate_1 | rate_2 | fast_writes | sideband | isoch_support | rq(32);
constexpr u32 BRIDGE_ISOCH = (32u << 16) | (8u << 8) | (1u << 6);
// The card's: AGP 3.0 mode, 4x and 8x, fast writes, a queue of 16;
// isochronous bandwidth 10, payload code 2.
constexpr u32 VGA_STATUS = mode_3_0 | rate_1 | rate_2 | fast_writes | sideband | rq(16);
constexpr u32 VGA_ISOCH = (10u << 16) | (2u << 8) | (2u << 6);

// One function of the shared stand-in bus on the "pci" bus.
class StandInFunction {
public:
	StandInFunction() = default;
	// Makes the function at devfn, of the class, with an AGP capability at
	// cap (none for 0) of the given header version bits and status words.
	void make(unsigned int devfn, u32 class_code, int cap, u32 header, u32 status, u32 isoch)
	{
		pci_standin::spaces[devfn].reset();
		pci_standin::init_bus(&pci_standin::bus, &pci_standin::ops, pci_standin::STANDIN_BUS, nullptr);
		pci_standin::put(devfn, PCI_CLASS_REVISION, 4, class_code << 8);
		if (cap) {
			pci_standin::add_capability(devfn, cap, PCI_CAP_ID_AGP);
			pci_standin::put(devfn, cap + reg_header, 4,
					 (pci_standin::get(devfn, cap + reg_header, 4) & 0xffff) | (header & 0xffff0000));
			pci_standin::put(devfn, cap + reg_status, 4, status);
			pci_standin::put(devfn, cap + reg_isoch_status, 4, isoch);
		}
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		pci_standin::init_function(dev_, &pci_standin::bus, devfn);
		dev_->class_ = class_code;
		dev_->hdr_type = PCI_HEADER_TYPE_NORMAL;
		device_initialize(&dev_->dev);
		dev_->dev.numa_node = -1;
		dev_->dev.release = release;
		dev_->dev.bus = &pci_bus_type;
		dev_set_name(&dev_->dev, "0000:%02x:00.%u", pci_standin::STANDIN_BUS, devfn);
		added_ = device_add(&dev_->dev) == 0;
	}
	~StandInFunction()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(&dev_->dev);
		put_device(&dev_->dev);
	}
	StandInFunction(const StandInFunction &) = delete;
	StandInFunction &operator=(const StandInFunction &) = delete;

	bool ready() const { return added_; }
	struct pci_dev *dev() const { return dev_; }
	unsigned int devfn() const { return dev_->devfn; }
	u32 config(int where, int size = 4) const { return pci_standin::get(dev_->devfn, where, size); }
	void set_config(int where, u32 v, int size = 4) const { pci_standin::put(dev_->devfn, where, size, v); }

private:
	static void release(struct device *d) { kfree(to_pci_dev(d)); }
	struct pci_dev *dev_ = nullptr;
	bool added_ = false;
};

// Counts of the driver's flushes, for the tests to see them happen.
inline constinit int tlb_flushes;
inline constinit int cache_flushes;

inline void test_tlbflush(struct agp_memory *mem)
{
	tlb_flushes++;
	agp3_generic_tlbflush(mem);
}

inline void test_cache_flush(void)
{
	cache_flushes++;
	global_cache_flush();
}

// Entry 0 of the mask table: the valid bit of every GATT entry.
inline constexpr struct gatt_mask test_masks[] = {{0x1, 0}};

// A driver of the generic operations with a scratch page: the chipset
// drivers' starting table with the AGP 3.0 register slots and counting
// flushes.
inline constexpr struct agp_bridge_driver generic_test_driver()
{
	struct agp_bridge_driver d = agp_chipset::generic_driver(agp3_generic_sizes, 11, U16_APER_SIZE);
	d.owner = nullptr;
	d.masks = test_masks;
	d.fetch_size = agp3_generic_fetch_size;
	d.configure = agp3_generic_configure;
	d.cleanup = agp3_generic_cleanup;
	d.tlb_flush = test_tlbflush;
	d.cache_flush = test_cache_flush;
	return d;
}
inline constinit const struct agp_bridge_driver test_driver = generic_test_driver();

struct Options {
	const struct agp_bridge_driver *driver = &test_driver;
	bool with_vga = true;
	u16 apsize = APSIZE_64M;
	u32 bridge_header = 0x00350000; // AGP 3.5
	u32 bridge_status = BRIDGE_STATUS;
	u32 vga_header = 0x00300000; // AGP 3.0
	u32 vga_status = VGA_STATUS;
	u32 vga_isoch = VGA_ISOCH;
};

// The bridge and card, and a bridge record filled as a chipset probe
// fills it; add() registers it, the destructor removes and frees it.
class TestBridge {
public:
	explicit TestBridge(const Options &o = Options()) : vga_wanted_(o.with_vga)
	{
		host_.make(BRIDGE_FN, PCI_CLASS_HOST, BRIDGE_CAP, o.bridge_header, o.bridge_status, BRIDGE_ISOCH);
		if (o.with_vga)
			vga_.make(VGA_FN, PCI_CLASS_VGA, VGA_CAP, o.vga_header, o.vga_status, o.vga_isoch);
		host_.set_config(BRIDGE_CAP + reg_aperture_size, o.apsize, 2);
		if (!host_.ready())
			return;
		struct resource &bar = host_.dev()->resource[0];
		bar.start = APERTURE_BASE;
		bar.end = APERTURE_BASE + (64ULL << 20) - 1;
		bar.flags = RESF_MEM;
		bridge_ = agp_alloc_bridge();
		if (!bridge_)
			return;
		bridge_->driver = o.driver;
		bridge_->dev = host_.dev();
		bridge_->capndx = BRIDGE_CAP;
		bridge_->mode = host_.config(BRIDGE_CAP + reg_status);
		tlb_flushes = cache_flushes = 0;
	}
	~TestBridge()
	{
		if (added_) {
			agp_remove_bridge(bridge_);
			agp_put_bridge(bridge_);
		} else if (bridge_ && !consumed_) {
			agp_put_bridge(bridge_);
		}
	}
	TestBridge(const TestBridge &) = delete;
	TestBridge &operator=(const TestBridge &) = delete;

	bool ready() const { return bridge_ && host_.ready() && (!vga_wanted_ || vga_.ready()); }
	// Ready and registered.
	bool start() { return ready() && add() == 0; }
	// agp_add_bridge's result; a failed add has freed the record.
	int add()
	{
		const int err = agp_add_bridge(bridge_);
		added_ = err == 0;
		consumed_ = !added_;
		return err;
	}
	// Removes and frees a registered bridge now, as its driver's removal
	// does; the stand-in functions stay until the destructor.
	void remove()
	{
		if (!added_)
			return;
		agp_remove_bridge(bridge_);
		agp_put_bridge(bridge_);
		added_ = false;
		consumed_ = true;
	}
	struct agp_bridge_data *bridge() const { return bridge_; }
	const StandInFunction &host() const { return host_; }
	const StandInFunction &vga() const { return vga_; }
	u32 gatt(int i) const { return bridge_->gatt_table[i]; }

private:
	bool vga_wanted_;
	StandInFunction host_;
	StandInFunction vga_;
	struct agp_bridge_data *bridge_ = nullptr;
	bool added_ = false;
	bool consumed_ = false;
};

} // namespace agp_ktest
