// The Intel graphics translation table: integrated graphics have no GART
// in the host bridge, the graphics device translates its aperture through
// a GTT in its own register space. Probe recognises the device, maps its
// registers and GTT, works out the table's size, the aperture the
// processor can reach and the memory the firmware keeps for graphics
// ("stolen"), and can present the result to the AGP backend as a fake
// bridge whose operations write GTT entries. Graphics drivers use the
// exported functions directly.
//
// One instance exists, intel_private, shared by the AGP bridge driver and
// graphics drivers through its reference count. Its callers serialise
// its use (the AGP backend's, or the graphics driver's own); it takes no
// lock.
#include "intel-agp.h"
#include "chipset.h"

#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/msr.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/intel-gtt.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>

using namespace intel_agp;
using namespace intel_gtt_rules;

namespace {

// What differs between the generations of graphics.
struct intel_gtt_driver {
	u8 gen;
	bool is_g33;
	bool is_pineview;
	bool is_ironlake;
	bool has_pgtbl_enable;
	u8 dma_mask_size; // bits the device can address
	int (*setup)(void);
	void (*cleanup)(void);
	void (*write_entry)(dma_addr_t addr, unsigned int entry, unsigned int flags);
	bool (*check_flags)(unsigned int flags);
	void (*chipset_flush)(void); // may be null
};

struct _intel_private {
	const struct intel_gtt_driver *driver; // null while unbound
	struct pci_dev *pcidev;		       // the graphics device, a reference held
	struct pci_dev *bridge_dev;	       // the host bridge, a reference held
	u8 __iomem *registers;
	phys_addr_t gtt_phys_addr;
	u32 PGETBL_save;
	u32 __iomem *gtt;
	bool clear_fake_agp; // the first insertion after configure wipes the aperture
	int num_dcache_entries;
	void __iomem *i9xx_flush_page;
	char *i81x_gtt_table;
	struct resource ifp_resource; // "Intel Flush Page"; start 0 when not known
	int resource_valid;	      // ifp_resource is in the resource tree
	struct page *scratch_page;
	phys_addr_t scratch_page_dma;
	int refcount;
	bool needs_dmar; // entries hold DMA-mapped addresses
	phys_addr_t gma_bus_addr;
	unsigned int stolen_size;
	unsigned int gtt_total_entries;
	unsigned int gtt_mappable_entries;
};
constinit struct _intel_private intel_private;

const struct intel_gtt_driver &gtt_driver() { return *intel_private.driver; }

u32 gtt_read(u32 offset) { return ioread32(intel_private.registers + offset); }
void gtt_write(u32 value, u32 offset) { iowrite32(value, intel_private.registers + offset); }

u16 bridge_word(int where)
{
	u16 v = 0;
	pci_read_config_word(intel_private.bridge_dev, where, &v);
	return v;
}
u32 bridge_dword(int where)
{
	u32 v = 0;
	pci_read_config_dword(intel_private.bridge_dev, where, &v);
	return v;
}

// The graphics device's DMA operations: its own, or the platform's.
struct dma_map_ops *ops_of(struct device *dev) { return dev->archdata.dma_ops ? dev->archdata.dma_ops : dma_ops; }

bool map_failed(struct dma_map_ops *ops, struct device *dev, dma_addr_t addr)
{
	return ops->mapping_error ? ops->mapping_error(dev, addr) != 0 : addr == 0;
}

// --- Entries ---

void i810_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	iowrite32(i810_entry(addr, flags), intel_private.gtt + entry);
}
void i830_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	iowrite32(i830_entry(addr, flags), intel_private.gtt + entry);
}
void i965_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
	iowrite32(i965_entry(addr, flags), intel_private.gtt + entry);
}
bool i830_check_flags(unsigned int flags) { return check_flags(flags); }

// The entries that can be written now: none once the bridge's clean-up
// has unmapped the table, though a graphics driver may still hold it.
unsigned int mapped_entries() { return intel_private.gtt ? intel_private.gtt_total_entries : 0; }

// Entries [first, first + count) clamped to the table: a caller's range
// past its end writes nothing there, and nothing is written to a table
// no longer mapped.
unsigned int entries_within(unsigned int first, unsigned int count)
{
	if (!intel_private.gtt)
		return 0;
	const unsigned int total = mapped_entries();
	if (WARN_ON_ONCE(first > total || count > total - first))
		return first > total ? 0 : total - first;
	return count;
}

// Reading the last entry written posts the writes.
void post_entry(unsigned int entry) { (void)ioread32(intel_private.gtt + entry); }

void insert_pages(unsigned int first, size_t count, struct page **pages, unsigned int flags)
{
	for (size_t i = 0; i < count; i++)
		gtt_driver().write_entry(page_to_phys(pages[i]), first + static_cast<unsigned int>(i), flags);
	if (count)
		post_entry(first + static_cast<unsigned int>(count) - 1);
}

// --- Chipset flushes ---

void i830_chipset_flush(void)
{
	const unsigned long timeout = jiffies + HZ;
	wbinvd_on_all_cpus();
	gtt_write(gtt_read(I830_HIC) | hic_flush, I830_HIC);
	while (gtt_read(I830_HIC) & hic_flush) {
		if (time_after(jiffies, timeout))
			break;
		udelay(50);
	}
}

void i9xx_chipset_flush(void)
{
	if (intel_private.i9xx_flush_page)
		iowrite32(1, intel_private.i9xx_flush_page);
}

// --- Generation set-up ---

int i810_setup(void)
{
	char *table = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, I810_GTT_ORDER));
	if (!table)
		return -ENOMEM;
	const resource_size_t regs = pci_resource_start(intel_private.pcidev, 1);
	intel_private.registers = static_cast<u8 __iomem *>(ioremap(regs, I810_REGISTERS));
	if (!intel_private.registers) {
		free_pages(reinterpret_cast<unsigned long>(table), I810_GTT_ORDER);
		return -ENOMEM;
	}
	intel_private.i81x_gtt_table = table;
	gtt_write(static_cast<u32>(__pa(table)) | I810_PGETBL_ENABLED, I810_PGETBL_CTL);
	intel_private.gtt_phys_addr = regs + I810_GTT_OFFSET;
	if (gtt_read(I810_DRAM_CTL) & I810_DRAM_ROW_0_SDRAM) {
		dev_info(&intel_private.pcidev->dev, "detected 4MB dedicated video ram\n");
		intel_private.num_dcache_entries = 1024;
	}
	return 0;
}

void i810_cleanup(void)
{
	gtt_write(0, I810_PGETBL_CTL);
	free_pages(reinterpret_cast<unsigned long>(intel_private.i81x_gtt_table), I810_GTT_ORDER);
	intel_private.i81x_gtt_table = nullptr;
}

int i830_setup(void)
{
	const resource_size_t regs = pci_resource_start(intel_private.pcidev, 1);
	intel_private.registers = static_cast<u8 __iomem *>(ioremap(regs, I810_REGISTERS));
	if (!intel_private.registers)
		return -ENOMEM;
	intel_private.gtt_phys_addr = regs + I810_GTT_OFFSET;
	return 0;
}

void i830_cleanup(void) {}

// A free page of bus memory for the flush page, from the bridge's bus.
int alloc_chipset_flush_resource(void)
{
	return pci_bus_alloc_resource(intel_private.bridge_dev->bus, &intel_private.ifp_resource, PAGE_SIZE,
				      PAGE_SIZE, pci_mem_start, 0, pcibios_align_resource, intel_private.bridge_dev);
}

// The page the registers name, reserved if it can be (firmware may have
// reserved it already: then it is not ours to release).
void take_flush_page(u64 addr)
{
	intel_private.ifp_resource.start = addr;
	intel_private.ifp_resource.end = addr + PAGE_SIZE - 1;
	intel_private.resource_valid = request_resource(&iomem_resource, &intel_private.ifp_resource) == 0;
}

// G33 and later: the address in 0x70 (low, enable bit) and 0x74 (high).
void i965_g33_setup_chipset_flush(void)
{
	const u32 high = bridge_dword(I965_IFPADDR_HIGH);
	const u32 low = bridge_dword(I965_IFPADDR);
	if (flush_page_enabled(low)) {
		take_flush_page(flush_page_address(low, high));
		return;
	}
	if (alloc_chipset_flush_resource())
		return;
	intel_private.resource_valid = 1;
	const u64 addr = intel_private.ifp_resource.start;
	pci_write_config_dword(intel_private.bridge_dev, I965_IFPADDR_HIGH, flush_page_high_word(addr));
	pci_write_config_dword(intel_private.bridge_dev, I965_IFPADDR, flush_page_low_word(addr));
}

// Other gen 3: the address in 0x60 alone.
void i9xx_setup_chipset_flush(void)
{
	const u32 low = bridge_dword(I915_IFPADDR);
	if (flush_page_enabled(low)) {
		take_flush_page(flush_page_address(low, 0));
		return;
	}
	if (alloc_chipset_flush_resource())
		return;
	intel_private.resource_valid = 1;
	pci_write_config_dword(intel_private.bridge_dev, I915_IFPADDR,
			       flush_page_low_word(intel_private.ifp_resource.start));
}

void i9xx_setup_flush(void)
{
	intel_private.ifp_resource.name = "Intel Flush Page";
	intel_private.ifp_resource.flags = RESF_MEM;
	if (gtt_driver().is_g33 || gtt_driver().gen >= 4)
		i965_g33_setup_chipset_flush();
	else
		i9xx_setup_chipset_flush();
	if (intel_private.ifp_resource.start)
		intel_private.i9xx_flush_page = ioremap(intel_private.ifp_resource.start, PAGE_SIZE);
	if (!intel_private.i9xx_flush_page)
		dev_err(&intel_private.pcidev->dev, "can't ioremap flush page - no chipset flushing\n");
}

int i9xx_setup(void)
{
	const resource_size_t regs = pci_resource_start(intel_private.pcidev, 0);
	intel_private.registers = static_cast<u8 __iomem *>(ioremap(regs, I915_REGISTERS));
	if (!intel_private.registers)
		return -ENOMEM;
	switch (gtt_driver().gen) {
	case 3:
		intel_private.gtt_phys_addr = pci_resource_start(intel_private.pcidev, 3);
		break;
	case 5:
		intel_private.gtt_phys_addr = regs + GEN5_GTT_OFFSET;
		break;
	default:
		intel_private.gtt_phys_addr = regs + I965_GTT_OFFSET;
		break;
	}
	if (intel_private.ifp_resource.start)
		return 0;
	i9xx_setup_flush();
	return 0;
}

void i9xx_cleanup(void)
{
	if (intel_private.i9xx_flush_page)
		iounmap(intel_private.i9xx_flush_page);
	intel_private.i9xx_flush_page = nullptr;
	if (intel_private.resource_valid)
		release_resource(&intel_private.ifp_resource);
	intel_private.ifp_resource.start = 0;
	intel_private.ifp_resource.end = 0;
	intel_private.resource_valid = 0;
}

constinit const struct intel_gtt_driver i81x_gtt_driver = {
	.gen = 1, .has_pgtbl_enable = true, .dma_mask_size = 32, .setup = i810_setup, .cleanup = i810_cleanup,
	.write_entry = i810_write_entry, .check_flags = i830_check_flags};
constinit const struct intel_gtt_driver i8xx_gtt_driver = {
	.gen = 2, .has_pgtbl_enable = true, .dma_mask_size = 32, .setup = i830_setup, .cleanup = i830_cleanup,
	.write_entry = i830_write_entry, .check_flags = i830_check_flags, .chipset_flush = i830_chipset_flush};
constinit const struct intel_gtt_driver i915_gtt_driver = {
	.gen = 3, .has_pgtbl_enable = true, .dma_mask_size = 32, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
	.write_entry = i830_write_entry, .check_flags = i830_check_flags, .chipset_flush = i9xx_chipset_flush};
constinit const struct intel_gtt_driver g33_gtt_driver = {
	.gen = 3, .is_g33 = true, .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
	.write_entry = i965_write_entry, .check_flags = i830_check_flags, .chipset_flush = i9xx_chipset_flush};
constinit const struct intel_gtt_driver pineview_gtt_driver = {
	.gen = 3, .is_g33 = true, .is_pineview = true, .dma_mask_size = 36, .setup = i9xx_setup,
	.cleanup = i9xx_cleanup, .write_entry = i965_write_entry, .check_flags = i830_check_flags,
	.chipset_flush = i9xx_chipset_flush};
constinit const struct intel_gtt_driver i965_gtt_driver = {
	.gen = 4, .has_pgtbl_enable = true, .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
	.write_entry = i965_write_entry, .check_flags = i830_check_flags, .chipset_flush = i9xx_chipset_flush};
constinit const struct intel_gtt_driver g4x_gtt_driver = {
	.gen = 5, .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup, .write_entry = i965_write_entry,
	.check_flags = i830_check_flags, .chipset_flush = i9xx_chipset_flush};
constinit const struct intel_gtt_driver ironlake_gtt_driver = {
	.gen = 5, .is_ironlake = true, .dma_mask_size = 36, .setup = i9xx_setup, .cleanup = i9xx_cleanup,
	.write_entry = i965_write_entry, .check_flags = i830_check_flags, .chipset_flush = i9xx_chipset_flush};

struct intel_gtt_chipset {
	u16 gmch_chip_id;
	const char *name;
	const struct intel_gtt_driver *gtt_driver;
};
constexpr intel_gtt_chipset intel_gtt_chipsets[] = {
	{0x7121, "i810", &i81x_gtt_driver},
	{0x7123, "i810", &i81x_gtt_driver},
	{0x7125, "i810", &i81x_gtt_driver},
	{0x1132, "i815", &i81x_gtt_driver},
	{0x3577, "830M", &i8xx_gtt_driver},
	{0x2562, "845G", &i8xx_gtt_driver},
	{0x358E, "854", &i8xx_gtt_driver},
	{0x3582, "855GM", &i8xx_gtt_driver},
	{0x2572, "865", &i8xx_gtt_driver},
	{0x258A, "E7221 (i915)", &i915_gtt_driver},
	{0x2582, "915G", &i915_gtt_driver},
	{0x2592, "915GM", &i915_gtt_driver},
	{0x2772, "945G", &i915_gtt_driver},
	{0x27A2, "945GM", &i915_gtt_driver},
	{0x27AE, "945GME", &i915_gtt_driver},
	{0x2972, "946GZ", &i965_gtt_driver},
	{0x2982, "G35", &i965_gtt_driver},
	{0x2992, "965Q", &i965_gtt_driver},
	{0x29A2, "965G", &i965_gtt_driver},
	{0x2A02, "965GM", &i965_gtt_driver},
	{0x2A12, "965GME/GLE", &i965_gtt_driver},
	{0x29C2, "G33", &g33_gtt_driver},
	{0x29B2, "Q35", &g33_gtt_driver},
	{0x29D2, "Q33", &g33_gtt_driver},
	{0xA011, "GMA3150", &pineview_gtt_driver},
	{0xA001, "GMA3150", &pineview_gtt_driver},
	{0x2A42, "GM45", &g4x_gtt_driver},
	{0x2E02, "Eaglelake", &g4x_gtt_driver},
	{0x2E12, "Q45/Q43", &g4x_gtt_driver},
	{0x2E22, "G45/G43", &g4x_gtt_driver},
	{0x2E42, "B43", &g4x_gtt_driver},
	{0x2E92, "B43", &g4x_gtt_driver},
	{0x2E32, "G41", &g4x_gtt_driver},
	{0x0042, "HD Graphics", &ironlake_gtt_driver},
	{0x0046, "HD Graphics", &ironlake_gtt_driver},
};

// --- Sizes ---

unsigned int intel_gtt_mappable_entries(void)
{
	const int gen = gtt_driver().gen;
	return mappable_entries(gen, gen == 1 ? bridge_dword(I810_SMRAM_MISCC) : 0,
				gen == 2 ? bridge_word(I830_GMCH_CTRL) : 0,
				gen > 2 ? pci_resource_len(intel_private.pcidev, 2) : 0);
}

unsigned int intel_gtt_total_entries(void)
{
	const struct intel_gtt_driver &d = gtt_driver();
	if (!(d.is_g33 || d.gen == 4 || d.gen == 5))
		return intel_private.gtt_mappable_entries;
	if (d.gen == 5) {
		// The table's size follows what the graphics-control word
		// asks for.
		const int code = gen5_size_code(bridge_word(I830_GMCH_CTRL));
		if (code >= 0) {
			gtt_write(gtt_read(GEN5_PGETBL_CTL2) & ~1u, GEN5_PGETBL_CTL2);
			gtt_write(with_size_code(gtt_read(I810_PGETBL_CTL), code), I810_PGETBL_CTL);
		}
	}
	const table_size size = gtt_table_size(gtt_read(I810_PGETBL_CTL));
	if (!size.known)
		dev_info(&intel_private.bridge_dev->dev, "unknown page table size, assuming 512KB\n");
	return size.bytes / 4;
}

unsigned int intel_gtt_stolen_size(void)
{
	if (gtt_driver().gen == 1)
		return 0;
	const u16 gmch_ctrl = bridge_word(I830_GMCH_CTRL);
	const u16 bridge = intel_private.bridge_dev->device;
	const u8 rdram = small_stolen_bridge(bridge) ? static_cast<u8>(ioread8(intel_private.registers + I830_RDRAM_CHANNEL_TYPE)) : 0;
	const stolen_memory stolen = stolen_size(bridge, gmch_ctrl, rdram);
	struct device *dev = &intel_private.bridge_dev->dev;
	if (stolen.kind == stolen_kind::none)
		dev_info(dev, "no pre-allocated video memory detected\n");
	else
		dev_info(dev, "detected %dK %s memory\n", static_cast<int>(stolen.bytes / KB),
			 stolen.kind == stolen_kind::local ? "local" : "stolen");
	return stolen.bytes;
}

// --- Scratch page ---

int intel_gtt_setup_scratch_page(void)
{
	struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32 | GFP_ZERO);
	if (!page)
		return -ENOMEM;
	get_page(page);
	set_pages_uc(page, 1);
	dma_addr_t addr = page_to_phys(page);
	if (intel_private.needs_dmar) {
		struct device *dev = &intel_private.pcidev->dev;
		struct dma_map_ops *ops = ops_of(dev);
		if (ops->map_page) {
			addr = ops->map_page(dev, page, 0, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
			if (map_failed(ops, dev, addr)) {
				set_pages_wb(page, 1);
				put_page(page);
				__free_page(page);
				return -EINVAL;
			}
		}
	}
	intel_private.scratch_page_dma = addr;
	intel_private.scratch_page = page;
	return 0;
}

void intel_gtt_teardown_scratch_page(void)
{
	struct page *page = intel_private.scratch_page;
	if (!page)
		return;
	set_pages_wb(page, 1);
	if (intel_private.needs_dmar) {
		struct device *dev = &intel_private.pcidev->dev;
		struct dma_map_ops *ops = ops_of(dev);
		if (ops->unmap_page)
			ops->unmap_page(dev, intel_private.scratch_page_dma, PAGE_SIZE, DMA_BIDIRECTIONAL, nullptr);
	}
	put_page(page);
	__free_page(page);
	intel_private.scratch_page = nullptr;
}

// The bridge's clean-up: the description's, then the mappings and the
// scratch page.
void intel_gtt_cleanup(void)
{
	if (!intel_private.registers)
		return; // cleaned up already
	gtt_driver().cleanup();
	if (intel_private.gtt)
		iounmap(intel_private.gtt);
	intel_private.gtt = nullptr;
	if (intel_private.registers)
		iounmap(intel_private.registers);
	intel_private.registers = nullptr;
	intel_gtt_teardown_scratch_page();
}

// Graphics that the VT-d driver maps get an uncached GTT.
bool needs_uncached_gtt(void)
{
	if (!intel_iommu_gfx_mapped)
		return false;
	for (u16 id : uncached_gtt_when_iommu_mapped)
		if (intel_private.pcidev->device == id)
			return true;
	return false;
}

// Probe's steps from the description's set-up on: 0, or an error with
// nothing of them left.
int intel_gtt_init(void)
{
	const struct intel_gtt_driver &d = gtt_driver();
	if (const int ret = d.setup())
		return ret;

	intel_private.gtt_mappable_entries = intel_gtt_mappable_entries();
	intel_private.gtt_total_entries = intel_gtt_total_entries();
	intel_private.PGETBL_save = pgetbl_save(gtt_read(I810_PGETBL_CTL), d.has_pgtbl_enable);
	dev_info(&intel_private.bridge_dev->dev, "detected gtt size: %dK total, %dK mappable\n",
		 static_cast<int>(intel_private.gtt_total_entries * 4), static_cast<int>(intel_private.gtt_mappable_entries * 4));

	const unsigned long gtt_map_size = static_cast<unsigned long>(intel_private.gtt_total_entries) * 4;
	intel_private.gtt = nullptr;
	if (d.gen >= 3 && d.gen <= 5 && !needs_uncached_gtt())
		intel_private.gtt = static_cast<u32 __iomem *>(ioremap_wc(intel_private.gtt_phys_addr, gtt_map_size));
	if (!intel_private.gtt)
		intel_private.gtt = static_cast<u32 __iomem *>(ioremap(intel_private.gtt_phys_addr, gtt_map_size));
	if (!intel_private.gtt) {
		d.cleanup();
		iounmap(intel_private.registers);
		intel_private.registers = nullptr;
		return -ENOMEM;
	}

	global_cache_flush();
	intel_private.stolen_size = intel_gtt_stolen_size();
	intel_private.needs_dmar = d.gen > 2;

	if (const int ret = intel_gtt_setup_scratch_page()) {
		intel_gtt_cleanup();
		return ret;
	}
	intel_private.gma_bus_addr = agp_chipset::bar_bus_address(intel_private.pcidev, d.gen <= 2 ? 0 : 2);
	return 0;
}

// The first Intel device with the ID; past a function other than 0, the
// next one with the same ID. A reference is held on the device returned.
struct pci_dev *find_gmch(u16 device)
{
	struct pci_dev *gmch = pci_get_device(PCI_VENDOR_ID_INTEL, device, nullptr);
	if (gmch && PCI_FUNC(gmch->devfn) != 0)
		gmch = pci_get_device(PCI_VENDOR_ID_INTEL, device, gmch);
	return gmch;
}

// --- The fake bridge ---

constinit const auto intel_fake_agp_sizes =
	agp_chipset_rules::make_size_table<aper_size_info_fixed, 5>(agp_chipset_rules::intel_fake_agp_rows);

int intel_fake_agp_fetch_size(void)
{
	const u64 aper_bytes = static_cast<u64>(intel_private.gtt_mappable_entries) * page_bytes;
	if (aper_bytes % MB)
		return 0;
	const int mb = static_cast<int>(aper_bytes / MB);
	const int idx = agp_chipset_rules::find_size_mb(intel_fake_agp_sizes.rows, intel_fake_agp_sizes.count, mb);
	if (idx < 0)
		return 0;
	agp_bridge->current_size = const_cast<aper_size_info_fixed *>(&intel_fake_agp_sizes.rows[idx]);
	return mb;
}

int intel_fake_agp_configure(void)
{
	if (!intel_enable_gtt())
		return -EIO;
	intel_private.clear_fake_agp = true;
	agp_bridge->gart_bus_addr = intel_private.gma_bus_addr;
	return 0;
}

// The fake bridge has no table of its own: the GTT is the device's.
int intel_fake_agp_create_gatt_table(struct agp_bridge_data *bridge)
{
	bridge->gatt_table_real = nullptr;
	bridge->gatt_table = nullptr;
	bridge->gatt_bus_addr = 0;
	return 0;
}
int intel_fake_agp_free_gatt_table(struct agp_bridge_data *) { return 0; }

void intel_fake_agp_enable(struct agp_bridge_data *, u32) {}

// gen 1 local memory: the dedicated video RAM's own entries.
int i810_insert_dcache_entries(struct agp_memory *mem, off_t pg_start, int type)
{
	if (!agp_rules::range_fits(pg_start, mem->page_count, static_cast<long>(intel_private.num_dcache_entries)))
		return -EINVAL;
	if (!mem->is_flushed)
		global_cache_flush();
	const unsigned int first = static_cast<unsigned int>(pg_start);
	for (unsigned int i = first; i < first + mem->page_count; i++)
		gtt_driver().write_entry(static_cast<dma_addr_t>(i) * page_bytes, i, static_cast<unsigned int>(type));
	if (mem->page_count)
		post_entry(first + static_cast<unsigned int>(mem->page_count) - 1);
	return 0;
}

// A scatter table of the pages, mapped for the graphics device.
int intel_gtt_map_memory(struct page **pages, unsigned int count, struct sg_table *st)
{
	if (sg_alloc_table(st, count, GFP_KERNEL))
		return -ENOMEM;
	struct scatterlist *sg;
	unsigned int i;
	for_each_sg(st->sgl, sg, count, i)
		sg_set_page(sg, pages[i], PAGE_SIZE, 0);
	struct device *dev = &intel_private.pcidev->dev;
	struct dma_map_ops *ops = ops_of(dev);
	const int mapped = ops->map_sg ? ops->map_sg(dev, st->sgl, static_cast<int>(st->nents), DMA_BIDIRECTIONAL, nullptr)
				       : static_cast<int>(st->nents);
	if (mapped <= 0) {
		sg_free_table(st);
		return -ENOMEM;
	}
	return 0;
}

void intel_gtt_unmap_memory(struct scatterlist *sg_list, int num_sg)
{
	struct device *dev = &intel_private.pcidev->dev;
	struct dma_map_ops *ops = ops_of(dev);
	if (ops->unmap_sg)
		ops->unmap_sg(dev, sg_list, num_sg, DMA_BIDIRECTIONAL, nullptr);
	struct sg_table st = {sg_list, static_cast<unsigned int>(num_sg), static_cast<unsigned int>(num_sg)};
	sg_free_table(&st);
}

int intel_fake_agp_insert_entries(struct agp_memory *mem, off_t pg_start, int type)
{
	if (intel_private.clear_fake_agp) {
		// The first insertion after configure: everything the firmware
		// does not keep for graphics points at the scratch page.
		const unsigned int start = intel_private.stolen_size / PAGE_SIZE;
		const unsigned int end = intel_private.gtt_mappable_entries;
		if (end > start)
			intel_gtt_clear_range(start, end - start);
		intel_private.clear_fake_agp = false;
	}
	if (gtt_driver().gen == 1 && static_cast<u32>(type) == local_memory)
		return i810_insert_dcache_entries(mem, pg_start, type);

	int ret = 0;
	if (mem->page_count == 0) {
		mem->is_flushed = true;
		return 0;
	}
	if (!agp_rules::range_fits(pg_start, mem->page_count, intel_private.gtt_total_entries) ||
	    static_cast<u32>(type) != mem->type || !gtt_driver().check_flags(static_cast<unsigned int>(type))) {
		mem->is_flushed = true;
		return -EINVAL;
	}
	if (!mem->is_flushed)
		global_cache_flush();

	const unsigned int first = static_cast<unsigned int>(pg_start);
	if (intel_private.needs_dmar) {
		struct sg_table st;
		ret = intel_gtt_map_memory(mem->pages, static_cast<unsigned int>(mem->page_count), &st);
		if (ret)
			return ret;
		intel_gtt_insert_sg_entries(&st, first, static_cast<unsigned int>(type));
		mem->sg_list = st.sgl;
		mem->num_sg = static_cast<int>(st.nents);
	} else {
		insert_pages(first, mem->page_count, mem->pages, static_cast<unsigned int>(type));
	}
	mem->is_flushed = true;
	return 0;
}

int intel_fake_agp_remove_entries(struct agp_memory *mem, off_t pg_start, int)
{
	if (mem->page_count == 0)
		return 0;
	intel_gtt_clear_range(static_cast<unsigned int>(pg_start), static_cast<unsigned int>(mem->page_count));
	if (intel_private.needs_dmar && mem->sg_list) {
		intel_gtt_unmap_memory(mem->sg_list, mem->num_sg);
		mem->sg_list = nullptr;
		mem->num_sg = 0;
	}
	return 0;
}

// Four contiguous uncached pages below 4 GiB (a cursor's memory).
struct page *i8xx_alloc_pages(void)
{
	struct page *page = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_DMA32, 2);
	if (!page)
		return nullptr;
	if (set_pages_uc(page, 4) < 0) {
		set_pages_wb(page, 4);
		__free_pages(page, 2);
		return nullptr;
	}
	get_page(page);
	atomic_inc(&agp_bridge->current_memory_agp);
	return page;
}

void i8xx_destroy_pages(struct page *page)
{
	if (!page)
		return;
	set_pages_wb(page, 4);
	put_page(page);
	__free_pages(page, 2);
	atomic_dec(&agp_bridge->current_memory_agp);
}

void release_physical_pages(struct page *page, size_t count)
{
	if (count == 4) {
		i8xx_destroy_pages(page);
		return;
	}
	agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_UNMAP);
	agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_FREE);
}

struct agp_memory *alloc_agpphysmem_i8xx(size_t pg_count, int type)
{
	struct page *page;
	if (pg_count == 1)
		page = agp_bridge->driver->agp_alloc_page(agp_bridge);
	else if (pg_count == 4)
		page = i8xx_alloc_pages();
	else
		return nullptr;
	if (!page)
		return nullptr;
	struct agp_memory *mem = agp_create_memory(static_cast<int>(pg_count));
	if (!mem) {
		release_physical_pages(page, pg_count);
		return nullptr;
	}
	for (size_t i = 0; i < pg_count; i++)
		mem->pages[i] = page + i;
	mem->page_count = pg_count;
	mem->num_scratch_pages = static_cast<int>(pg_count);
	mem->type = static_cast<u32>(type);
	mem->physical = static_cast<u32>(page_to_phys(mem->pages[0]));
	return mem;
}

struct agp_memory *intel_fake_agp_alloc_by_type(size_t pg_count, int type)
{
	if (static_cast<u32>(type) == local_memory) {
		if (gtt_driver().gen != 1 || pg_count != static_cast<size_t>(intel_private.num_dcache_entries))
			return nullptr;
		struct agp_memory *mem = agp_create_memory(1);
		if (!mem)
			return nullptr;
		mem->type = local_memory;
		mem->page_count = pg_count;
		mem->num_scratch_pages = 0;
		agp_free_page_array(mem);
		return mem;
	}
	if (static_cast<u32>(type) == physical_memory)
		return alloc_agpphysmem_i8xx(pg_count, type);
	return nullptr;
}

void intel_i810_free_by_type(struct agp_memory *mem)
{
	agp_free_key(mem->key);
	if (mem->type == physical_memory) {
		release_physical_pages(mem->pages[0], mem->page_count);
		agp_free_page_array(mem);
	}
	kfree(mem);
}

constexpr struct agp_bridge_driver fake_table()
{
	struct agp_bridge_driver d = {};
	d.owner = THIS_MODULE;
	d.aperture_sizes = intel_fake_agp_sizes.rows;
	d.num_aperture_sizes = intel_fake_agp_sizes.count;
	d.size_type = FIXED_APER_SIZE;
	d.needs_scratch_page = false; // the instance has its own
	d.fetch_size = intel_fake_agp_fetch_size;
	d.configure = intel_fake_agp_configure;
	d.agp_enable = intel_fake_agp_enable;
	d.cleanup = intel_gtt_cleanup;
	d.cache_flush = global_cache_flush;
	d.create_gatt_table = intel_fake_agp_create_gatt_table;
	d.free_gatt_table = intel_fake_agp_free_gatt_table;
	d.insert_memory = intel_fake_agp_insert_entries;
	d.remove_memory = intel_fake_agp_remove_entries;
	d.alloc_by_type = intel_fake_agp_alloc_by_type;
	d.free_by_type = intel_i810_free_by_type;
	d.agp_alloc_page = agp_generic_alloc_page;
	d.agp_alloc_pages = agp_generic_alloc_pages;
	d.agp_destroy_page = agp_generic_destroy_page;
	d.agp_destroy_pages = agp_generic_destroy_pages;
	return d;
}
constinit const struct agp_bridge_driver intel_fake_agp_driver = fake_table();

// The bridge record of the fake bridge over the instance.
void fill_fake_bridge(struct agp_bridge_data *bridge, struct pci_dev *bridge_pdev)
{
	bridge->driver = &intel_fake_agp_driver;
	bridge->dev_private_data = &intel_private;
	bridge->dev = bridge_pdev;
}

} // namespace

extern "C" {

int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev, struct agp_bridge_data *bridge)
{
	if (intel_private.driver) {
		// Bound by a graphics driver first: a bridge that comes later is
		// still made the fake bridge over the same table.
		intel_private.refcount++;
		if (bridge)
			fill_fake_bridge(bridge, bridge_pdev);
		return 1;
	}

	const intel_gtt_chipset *row = nullptr;
	for (const intel_gtt_chipset &c : intel_gtt_chipsets) {
		if (gpu_pdev) {
			if (gpu_pdev->device == c.gmch_chip_id) {
				intel_private.pcidev = pci_dev_get(gpu_pdev);
				row = &c;
				break;
			}
		} else if ((intel_private.pcidev = find_gmch(c.gmch_chip_id))) {
			row = &c;
			break;
		}
	}
	if (!row)
		return 0;

	intel_private.driver = row->gtt_driver;
	intel_private.refcount++;
	if (bridge)
		fill_fake_bridge(bridge, bridge_pdev);
	intel_private.bridge_dev = pci_dev_get(bridge_pdev);
	dev_info(&bridge_pdev->dev, "Intel %s Chipset\n", row->name);

	struct device *gfx = &intel_private.pcidev->dev;
	const u8 mask = intel_private.driver->dma_mask_size;
	if (dma_set_mask(gfx, DMA_BIT_MASK(mask)))
		dev_err(gfx, "set gfx device dma mask %d-bit failed!\n", mask);
	else if (dma_supported(gfx, DMA_BIT_MASK(mask)))
		gfx->coherent_dma_mask = DMA_BIT_MASK(mask);

	if (intel_gtt_init() != 0) {
		intel_gmch_remove();
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(intel_gmch_probe);

void intel_gmch_remove(void)
{
	if (intel_private.refcount == 0 || --intel_private.refcount)
		return;
	// A user without an AGP bridge (whose clean-up would have run) leaves
	// the mappings to the last reference.
	intel_gtt_cleanup();
	pci_dev_put(intel_private.pcidev);
	pci_dev_put(intel_private.bridge_dev);
	intel_private.pcidev = nullptr;
	intel_private.bridge_dev = nullptr;
	intel_private.driver = nullptr;
}
EXPORT_SYMBOL(intel_gmch_remove);

bool intel_enable_gtt(void)
{
	// Unbound, or the registers gone with the bridge's clean-up.
	if (!intel_private.driver || !intel_private.registers)
		return false;
	const struct intel_gtt_driver &d = gtt_driver();
	if (d.gen == 2) {
		pci_write_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, bridge_word(I830_GMCH_CTRL) | gmch_enabled);
		const u16 gmch_ctrl = bridge_word(I830_GMCH_CTRL);
		if (!(gmch_ctrl & gmch_enabled)) {
			dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: GMCH_CTRL=%x\n", gmch_ctrl);
			return false;
		}
	}
	// Flushes must be off while the table is switched.
	if (d.gen >= 3)
		gtt_write(0, GFX_FLSH_CNTL);
	gtt_write(intel_private.PGETBL_save, I810_PGETBL_CTL);
	if (d.has_pgtbl_enable) {
		const u32 reg = gtt_read(I810_PGETBL_CTL);
		if (!(reg & I810_PGETBL_ENABLED)) {
			dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: PGETBL=%x [expected %x]\n", reg,
				intel_private.PGETBL_save);
			return false;
		}
	}
	if (d.gen >= 3)
		gtt_write(0, GFX_FLSH_CNTL);
	return true;
}
EXPORT_SYMBOL(intel_enable_gtt);

void intel_gtt_get(size_t *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base, unsigned long *mappable_end)
{
	*gtt_total = static_cast<size_t>(intel_private.gtt_total_entries) << PAGE_SHIFT;
	*stolen_size = intel_private.stolen_size;
	*mappable_base = intel_private.gma_bus_addr;
	*mappable_end = static_cast<unsigned long>(intel_private.gtt_mappable_entries) << PAGE_SHIFT;
}
EXPORT_SYMBOL(intel_gtt_get);

void intel_gtt_chipset_flush(void)
{
	if (intel_private.driver && intel_private.registers && intel_private.driver->chipset_flush)
		intel_private.driver->chipset_flush();
}
EXPORT_SYMBOL(intel_gtt_chipset_flush);

void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries)
{
	num_entries = entries_within(first_entry, num_entries);
	for (unsigned int i = first_entry; i < first_entry + num_entries; i++)
		gtt_driver().write_entry(intel_private.scratch_page_dma, i, 0);
	if (num_entries)
		post_entry(first_entry + num_entries - 1);
}
EXPORT_SYMBOL(intel_gtt_clear_range);

void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags)
{
	unsigned int j = pg_start;
	auto post = [&] {
		if (j > pg_start)
			post_entry(j - 1);
	};
	struct scatterlist *sg;
	unsigned int i;
	for_each_sg(st->sgl, sg, st->nents, i) {
		const unsigned int len = sg_dma_len(sg) >> PAGE_SHIFT;
		for (unsigned int m = 0; m < len; m++, j++) {
			// Entries past the table's end are not written.
			if (!intel_private.gtt)
				return;
			if (WARN_ON_ONCE(j >= mapped_entries())) {
				post();
				return;
			}
			gtt_driver().write_entry(sg_dma_address(sg) + (static_cast<dma_addr_t>(m) << PAGE_SHIFT), j, flags);
		}
	}
	post();
}
EXPORT_SYMBOL(intel_gtt_insert_sg_entries);

} // extern "C"
