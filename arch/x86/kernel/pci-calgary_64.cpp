// The IBM Calgary and CalIOC2 IOMMU. Each bridge serves up to four PCI
// host bridges (PHBs), each translating its buses' DMA through a TCE
// table: one 8-byte entry per 4 KiB page of bus address space. The
// bridges are found through the firmware's Rio Grande table in the EBDA,
// the tables come from boot memory at detection, and the devices behind
// a translated bus get calgary_dma_ops. A watchdog cuts off a bus whose
// bridge reports a DMA error.
//
// Locks: a table's it_lock (interrupts saved) guards its bitmap and
// hint, and is held across the TCE cache flush; the entries of a range
// already allocated are written outside it.
#include <asm/cacheflush.h>
#include <asm/calgary.h>
#include <asm/cpufeature.h>
#include <asm/iommu.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/crash_dump.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swiotlb.h>

using namespace calgary_rules;

namespace {

constexpr unsigned long WATCHDOG_INTERVAL = 2 * HZ; // 500 jiffies
constexpr int SPLIT_QUEUE_POLLS = 100;
constexpr int SOFTSTOP_ROUNDS = 99;
constexpr int PHB_BRIDGE_WINDOW_FIRST = 13;
constexpr int PHB_BRIDGE_WINDOWS = 4;

u32 mmio_read32(void __iomem *addr) { return *static_cast<volatile u32 *>(addr); }
void mmio_write32(void __iomem *addr, u32 val) { *static_cast<volatile u32 *>(addr) = val; }
u64 mmio_read64(void __iomem *addr) { return *static_cast<volatile u64 *>(addr); }
void mmio_write64(void __iomem *addr, u64 val) { *static_cast<volatile u64 *>(addr) = val; }

constinit const struct calgary_reg_ops mmio_reg_ops = {mmio_read32, mmio_write32, mmio_read64,
						mmio_write64};

// A register's address is the space's base OR its offset: the spaces are
// 1 MiB aligned.
void __iomem *reg_addr(void __iomem *bbar, u32 offset)
{
	return reinterpret_cast<void __iomem *>(reinterpret_cast<unsigned long>(bbar) | offset);
}
u32 reg_read32(void __iomem *bbar, u32 offset)
{
	return __builtin_bswap32(calgary_reg_access->read32(reg_addr(bbar, offset)));
}
void reg_write32(void __iomem *bbar, u32 offset, u32 val)
{
	calgary_reg_access->write32(reg_addr(bbar, offset), __builtin_bswap32(val));
}
u64 reg_read64(void __iomem *bbar, u32 offset)
{
	return __builtin_bswap64(calgary_reg_access->read64(reg_addr(bbar, offset)));
}
void reg_write64(void __iomem *bbar, u32 offset, u64 val)
{
	calgary_reg_access->write64(reg_addr(bbar, offset), __builtin_bswap64(val));
}
// The TAR takes its value as stored (already big-endian).
void tar_write(iommu_table *tbl)
{
	calgary_reg_access->write64(reg_addr(tbl->bbar, tar_offset(bus_info[tbl->it_busno].phbid)),
				 tbl->tar_val);
}

unsigned int phb_of(const iommu_table *tbl) { return static_cast<unsigned int>(bus_info[tbl->it_busno].phbid); }

bool is_calioc2(const pci_dev *dev) { return dev->device == PCI_DEVICE_ID_IBM_CALIOC2; }

// The Rio Grande records, indexed at detection.
constinit RioDetails rio_details;
// The buses detection counted; a crash-dump kernel takes their tables
// from the TARs, having allocated none.
constinit bool bus_counted[MAX_PHB_BUS_NUM];

// Every bus's table lives in the bus's sysdata.
iommu_table *&sysdata_iommu(pci_bus *bus)
{
	return reinterpret_cast<iommu_table *&>(static_cast<pci_sysdata *>(bus->sysdata)->iommu);
}

bool bus_translated(unsigned int busno) { return !bus_info[busno].translation_disabled; }

// Makes a stored entry visible to the bridge, which does not snoop.
void flush_entry(u64 *entry)
{
	if (boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		clflush_fence();
		clflush_line(entry);
		clflush_fence();
	} else {
		wbinvd();
	}
}

} // namespace

extern "C" {

const struct calgary_reg_ops *calgary_reg_access = &mmio_reg_ops;
struct calgary_bus_info bus_info[MAX_PHB_BUS_NUM];
u32 specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
int translate_empty_slots;
int calgary_detected;

// ---- TCE entries and the range allocator ----

void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages,
	       unsigned long uaddr, int direction)
{
	const bool to_device = direction == DMA_TO_DEVICE;
	u64 *tp = tbl->it_base + index;
	for (unsigned int i = 0; i < npages; i++, tp++, uaddr += PAGE_SIZE) {
		*tp = __builtin_bswap64(tce_value(__pa(uaddr), to_device));
		flush_entry(tp);
	}
}

void tce_free(struct iommu_table *tbl, unsigned long index, unsigned int npages)
{
	u64 *tp = tbl->it_base + index;
	for (unsigned int i = 0; i < npages; i++, tp++) {
		*tp = 0;
		flush_entry(tp);
	}
}

unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages)
{
	unsigned long mask = dma_segment_boundary_of ? dma_segment_boundary_of(dev) : 0;
	if (!mask)
		mask = 0xffffffffUL;
	const unsigned long boundary = ((mask + 1) + PAGE_SIZE - 1) >> PAGE_SHIFT;

	SpinLockIrqSaveGuard guard(tbl->it_lock);
	auto area = [&](unsigned long start) {
		return iommu_area_alloc(tbl->it_map, tbl->it_size, start, npages, 0, boundary, 0);
	};
	const unsigned long offset =
		range_alloc(tbl->it_hint, area, [&] { tbl->chip_ops->tce_cache_blast(tbl); });
	if (offset == ~0UL) {
		printk(KERN_WARNING "Calgary: IOMMU full\n");
		guard.unlock();
		if (panic_on_overflow)
			panic("Calgary: fix the allocator.\n");
		return 0;
	}
	tbl->it_hint = offset + npages;
	BUG_ON(tbl->it_hint > tbl->it_size);
	return offset;
}

void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages)
{
	const unsigned long index = start_addr >> TCE_SHIFT;
	const u64 count = reserve_count(index, npages, tbl->it_size);
	if (!count)
		return;
	SpinLockIrqSaveGuard guard(tbl->it_lock);
	bitmap_set(tbl->it_map, static_cast<unsigned int>(index), static_cast<int>(count));
}

void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages)
{
	if (is_bad_unmap(dma_addr)) {
		WARN_ON(1);
		printk(KERN_ERR "Calgary: driver tried unmapping bad DMA address 0x%Lx\n",
		       static_cast<unsigned long long>(dma_addr));
		return;
	}
	const unsigned long entry = static_cast<unsigned long>(dma_addr >> TCE_SHIFT);
	BUG_ON(entry + npages > tbl->it_size);
	tce_free(tbl, entry, npages);
	SpinLockIrqSaveGuard guard(tbl->it_lock);
	bitmap_clear(tbl->it_map, static_cast<unsigned int>(entry), static_cast<int>(npages));
}

struct iommu_table *find_iommu_table(struct device *dev)
{
	for (pci_bus *bus = to_pci_dev(dev)->bus; bus; bus = bus->parent) {
		if (!bus->sysdata)
			continue;
		iommu_table *tbl = sysdata_iommu(bus);
		if (tbl && tbl->it_busno == bus->number)
			return tbl;
	}
	return nullptr;
}

// ---- The DMA back end ----

static dma_addr_t iommu_alloc(struct device *dev, struct iommu_table *tbl, void *vaddr,
			      unsigned int npages, int direction)
{
	const unsigned long entry = iommu_range_alloc(dev, tbl, npages);
	if (entry == 0) {
		printk(KERN_WARNING "Calgary: failed to allocate %u pages in iommu %p\n", npages,
		       static_cast<void *>(tbl));
		return BAD_DMA_ADDRESS;
	}
	const unsigned long uaddr = reinterpret_cast<unsigned long>(vaddr);
	tce_build(tbl, entry, npages, uaddr & PAGE_MASK, direction);
	return bus_address(entry, uaddr);
}

static dma_addr_t calgary_map_page(struct device *dev, struct page *page, unsigned long offset,
				   size_t size, enum dma_data_direction dir, struct dma_attrs *)
{
	void *vaddr = static_cast<char *>(page_address(page)) + offset;
	iommu_table *tbl = find_iommu_table(dev);
	const unsigned long npages = pages_touched(reinterpret_cast<unsigned long>(vaddr), size);
	return iommu_alloc(dev, tbl, vaddr, static_cast<unsigned int>(npages), dir);
}

static void calgary_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size,
			       enum dma_data_direction, struct dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	iommu_free(tbl, dma_addr, static_cast<unsigned int>(pages_touched(dma_addr, size)));
}

static void calgary_unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems,
			     enum dma_data_direction, struct dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	if (!tbl)
		return;
	struct scatterlist *s;
	int i;
	for_each_sg(sglist, s, nelems, i) {
		const unsigned int dmalen = s->dma_length;
		if (dmalen == 0)
			break;
		iommu_free(tbl, s->dma_address,
			   static_cast<unsigned int>(pages_touched(s->dma_address, dmalen)));
	}
}

static int calgary_map_sg(struct device *dev, struct scatterlist *sg, int nelems,
			  enum dma_data_direction dir, struct dma_attrs *attrs)
{
	iommu_table *tbl = find_iommu_table(dev);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nelems, i) {
		BUG_ON(!sg_page(s));
		void *vaddr = static_cast<char *>(page_address(sg_page(s))) + s->offset;
		const unsigned long uaddr = reinterpret_cast<unsigned long>(vaddr);
		const unsigned int npages = static_cast<unsigned int>(pages_touched(uaddr, s->length));
		const unsigned long entry = iommu_range_alloc(dev, tbl, npages);
		if (entry == 0) {
			// Makes the unmap stop here, then clears the whole list.
			s->dma_length = 0;
			calgary_unmap_sg(dev, sg, nelems, dir, attrs);
			for_each_sg(sg, s, nelems, i) {
				s->dma_address = BAD_DMA_ADDRESS;
				s->dma_length = 0;
			}
			return 0;
		}
		s->dma_address = bus_address(entry, s->offset);
		tce_build(tbl, entry, npages, uaddr & PAGE_MASK, dir);
		s->dma_length = s->length;
	}
	return nelems;
}

static void calgary_free_coherent(struct device *dev, size_t size, void *vaddr,
				  dma_addr_t dma_handle, struct dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	size = PAGE_ALIGN(size);
	iommu_free(tbl, dma_handle, static_cast<unsigned int>(size >> PAGE_SHIFT));
	free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
}

static void *calgary_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    gfp_t flag, struct dma_attrs *)
{
	iommu_table *tbl = find_iommu_table(dev);
	size = PAGE_ALIGN(size);
	const unsigned int order = get_order(size);
	// The IOMMU reaches any page: no zone is needed.
	flag &= ~gfp_t{GFP_DMA | GFP_HIGHMEM | GFP_DMA32};
	void *ret = reinterpret_cast<void *>(__get_free_pages(flag, order));
	if (!ret)
		return nullptr;
	memset(ret, 0, size);
	const dma_addr_t mapping = iommu_alloc(dev, tbl, ret, static_cast<unsigned int>(size >> PAGE_SHIFT),
					       DMA_BIDIRECTIONAL);
	if (mapping == BAD_DMA_ADDRESS) {
		free_pages(reinterpret_cast<unsigned long>(ret), order);
		return nullptr;
	}
	*dma_handle = mapping;
	return ret;
}

constinit struct dma_map_ops calgary_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = calgary_alloc_coherent;
	ops.free = calgary_free_coherent;
	ops.map_page = calgary_map_page;
	ops.unmap_page = calgary_unmap_page;
	ops.map_sg = calgary_map_sg;
	ops.unmap_sg = calgary_unmap_sg;
	return ops;
}();

// ---- The bridges' chip operations ----

static void calgary_tce_cache_blast(struct iommu_table *tbl)
{
	void __iomem *bbar = tbl->bbar;
	const unsigned int phb = phb_of(tbl);
	// Arbitration off, so the bus quiesces before the cache is dropped.
	const u32 aer = reg_read32(bbar, phb_offset(phb, PHB_AER_OFFSET));
	reg_write32(bbar, phb_offset(phb, PHB_AER_OFFSET), 0);
	(void)reg_read32(bbar, phb_offset(phb, PHB_PLSSR_OFFSET));
	int count = 0;
	do {
		const u64 queue = reg_read64(bbar, split_queue_offset(phb));
		count++;
		if ((queue & 0xff) == 0xff && count < SPLIT_QUEUE_POLLS)
			break;
	} while (count < SPLIT_QUEUE_POLLS);
	if (count == SPLIT_QUEUE_POLLS)
		printk(KERN_WARNING "Calgary: PCI bus not quiesced, continuing anyway\n");
	// Writing the TAR invalidates the bridge's TCE cache.
	tar_write(tbl);
	reg_write32(bbar, phb_offset(phb, PHB_AER_OFFSET), aer);
	(void)reg_read32(bbar, phb_offset(phb, PHB_AER_OFFSET));
}

static void calioc2_tce_cache_blast(struct iommu_table *tbl)
{
	void __iomem *bbar = tbl->bbar;
	const unsigned int phb = phb_of(tbl);
	const u32 ctrl = phb_offset(phb, PHB_PAGE_MIG_CTRL);
	const u32 debug = phb_offset(phb, PHB_PAGE_MIG_DEBUG);
	void *ctrl_addr = reg_addr(bbar, ctrl);
	void *debug_addr = reg_addr(bbar, debug);
	int count = 0;
	for (int round = 1;; round++) {
		printk(KERN_DEBUG "Calgary: CalIOC2 bus 0x%x entering tce cache blast sequence - count %d\n",
		       tbl->it_busno, round);
		u32 val = reg_read32(bbar, ctrl);
		printk(KERN_DEBUG "1a. read 0x%x [LE] from %p\n", val, ctrl_addr);
		val |= PMR_SOFTSTOP;
		printk(KERN_DEBUG "1b. writing 0x%x [LE] to %p\n", val, ctrl_addr);
		reg_write32(bbar, ctrl, val);
		printk(KERN_DEBUG "2a. starting to poll split queues\n");
		// The poll count runs over every round.
		while (count < SPLIT_QUEUE_POLLS) {
			const u64 queue = reg_read64(bbar, split_queue_offset(phb));
			count++;
			if ((queue & 0xff) == 0xff && count < SPLIT_QUEUE_POLLS)
				break;
		}
		if (count == SPLIT_QUEUE_POLLS)
			printk(KERN_WARNING "Calgary: CalIOC2: PCI bus not quiesced, continuing anyway\n");
		val = reg_read32(bbar, debug);
		printk(KERN_DEBUG "3. read 0x%x [LE] from %p\n", val, debug_addr);
		if (!(val & PMR_SOFTSTOPFAULT))
			break;
		if (round >= SOFTSTOP_ROUNDS) {
			printk(KERN_WARNING "Calgary: CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!\n");
			return;
		}
	}
	printk(KERN_DEBUG "5a. slamming into HardStop by reading %p\n", ctrl_addr);
	u32 val = reg_read32(bbar, ctrl);
	printk(KERN_DEBUG "5b. read 0x%x [LE] from %p\n", val, ctrl_addr);
	val = reg_read32(bbar, debug);
	printk(KERN_DEBUG "5c. read 0x%x [LE] from %p (debug)\n", val, debug_addr);
	printk(KERN_DEBUG "6. invalidating TCE cache\n");
	tar_write(tbl);
	printk(KERN_DEBUG "7a. Re-reading PMCR\n");
	val = reg_read32(bbar, ctrl);
	printk(KERN_DEBUG "7b. read 0x%x [LE] from %p\n", val, ctrl_addr);
	printk(KERN_DEBUG "8a. removing HardStop from PMCR\n");
	printk(KERN_DEBUG "8b. writing 0x%x [LE] to %p\n", 0u, ctrl_addr);
	reg_write32(bbar, ctrl, 0);
	val = reg_read32(bbar, ctrl);
	printk(KERN_DEBUG "8c. read 0x%x [LE] from %p\n", val, ctrl_addr);
}

static void calgary_dump_error_regs(struct iommu_table *tbl)
{
	const unsigned int phb = phb_of(tbl);
	const u32 csr = reg_read32(tbl->bbar, phb_offset(phb, PHB_CSR_OFFSET));
	const u32 plssr = reg_read32(tbl->bbar, phb_offset(phb, PHB_PLSSR_OFFSET));
	printk(KERN_EMERG "Calgary: DMA error on Calgary PHB 0x%x, 0x%08x@CSR 0x%08x@PLSSR\n",
	       tbl->it_busno, csr, plssr);
}

static void calioc2_dump_error_regs(struct iommu_table *tbl)
{
	void __iomem *bbar = tbl->bbar;
	const unsigned int phb = phb_of(tbl);
	const u32 csr = reg_read32(bbar, phb_offset(phb, PHB_CSR_OFFSET));
	const u32 plssr = reg_read32(bbar, phb_offset(phb, PHB_PLSSR_OFFSET));
	const u32 csmr = reg_read32(bbar, phb_offset(phb, PHB_CSMR_OFFSET));
	const u32 mck = reg_read32(bbar, phb_offset(phb, PHB_MCK_OFFSET));
	printk(KERN_EMERG "Calgary: DMA error on CalIOC2 PHB 0x%x\n", tbl->it_busno);
	printk(KERN_EMERG "Calgary: 0x%08x@CSR 0x%08x@PLSSR 0x%08x@CSMR 0x%08x@MCK\n", csr, plssr,
	       csmr, mck);
	// One line for the seven error registers.
	char line[7 * 24 + 16];
	int len = scnprintf(line, sizeof(line), "Calgary: ");
	for (unsigned int i = 0; i < PHB_ERR_REGS; i++) {
		const u32 off = PHB_ERR_REGS_FIRST + i * 0x10;
		len += scnprintf(line + len, sizeof(line) - len, "0x%08x@0x%lx ",
				 reg_read32(bbar, phb_offset(phb, off)), static_cast<unsigned long>(off));
	}
	printk(KERN_EMERG "%s\n", line);
	printk(KERN_EMERG "Calgary: 0x%08x@0x%x\n",
	       reg_read32(bbar, phb_offset(phb, PHB_ROOT_COMPLEX_STATUS)), PHB_ROOT_COMPLEX_STATUS);
}

// Calgary on bus 1 needs a longer split-completion time-out.
static void calgary_handle_quirks(struct iommu_table *tbl, struct pci_dev *)
{
	if (tbl->it_busno != 1)
		return;
	const u64 config = reg_read64(tbl->bbar, CALGARY_CONFIG_REG);
	reg_write64(tbl->bbar, CALGARY_CONFIG_REG,
		    with_split_timeout(config, phb_of(tbl), CCR_2SEC_TIMEOUT));
}

static void calioc2_handle_quirks(struct iommu_table *tbl, struct pci_dev *)
{
	const u32 off = phb_offset(phb_of(tbl), PHB_CALIOC2_TUNING);
	reg_write32(tbl->bbar, off, reg_read32(tbl->bbar, off) | CALIOC2_TUNING_BIT);
}

struct cal_chipset_ops calgary_chip_ops = {calgary_handle_quirks, calgary_tce_cache_blast,
					   calgary_dump_error_regs};
struct cal_chipset_ops calioc2_chip_ops = {calioc2_handle_quirks, calioc2_tce_cache_blast,
					   calioc2_dump_error_regs};

void calgary_watchdog(unsigned long data)
{
	auto *dev = reinterpret_cast<pci_dev *>(data);
	iommu_table *tbl = sysdata_iommu(dev->bus);
	const unsigned int phb = phb_of(tbl);
	const u32 csr = reg_read32(tbl->bbar, phb_offset(phb, PHB_CSR_OFFSET));
	if (!(csr & PHB_CSR_ERROR_MASK)) {
		mod_timer(&tbl->watchdog_timer, jiffies + WATCHDOG_INTERVAL);
		return;
	}
	tbl->chip_ops->dump_error_regs(tbl);
	reg_write32(tbl->bbar, phb_offset(phb, PHB_CSR_OFFSET), 0);
	// Cut the bus off; the watchdog is not re-armed.
	const u32 cfg = phb_offset(phb, PHB_CONFIG_RW_OFFSET);
	reg_write32(tbl->bbar, cfg, reg_read32(tbl->bbar, cfg) | PHB_SLOT_DISABLE);
}

// ---- Bus set-up and undo ----

int build_tce_table(struct pci_dev *dev, void __iomem *bbar)
{
	if (sysdata_iommu(dev->bus)) {
		printk(KERN_ERR "Calgary: dev %p has sysdata->iommu %p\n", static_cast<void *>(dev),
		       static_cast<void *>(sysdata_iommu(dev->bus)));
		BUG();
	}
	auto *tbl = static_cast<iommu_table *>(kzalloc(sizeof(iommu_table), GFP_KERNEL));
	if (!tbl) {
		printk(KERN_ERR "Calgary: error allocating iommu_table\n");
		return -ENOMEM;
	}
	const unsigned int busno = dev->bus->number;
	tbl->it_size = table_entries(specified_table_size);
	tbl->it_busno = static_cast<u8>(busno);
	spin_lock_init(&tbl->it_lock);
	tbl->it_map = static_cast<unsigned long *>(
		kzalloc(BITS_TO_LONGS(tbl->it_size) * sizeof(unsigned long), GFP_KERNEL));
	if (!tbl->it_map) {
		printk(KERN_ERR "Calgary: cannot allocate bitmap\n");
		kfree(tbl);
		return -ENOMEM;
	}
	tbl->it_base = static_cast<u64 *>(bus_info[busno].tce_space);
	if (is_kdump_kernel()) {
		// The old kernel's mappings may still be in flight.
		for (u32 i = 0; i < tbl->it_size; i++)
			if (tbl->it_base[i])
				__set_bit(i, tbl->it_map);
	} else {
		tce_free(tbl, 0, tbl->it_size);
	}
	tbl->chip_ops = is_calioc2(dev) ? &calioc2_chip_ops : &calgary_chip_ops;
	tbl->bbar = bbar;
	sysdata_iommu(dev->bus) = tbl;

	const unsigned int phb = static_cast<unsigned int>(bus_info[busno].phbid);
	iommu_range_reserve(tbl, 0, RESERVED_ENTRIES);
	// The legacy VGA and BIOS area: Calgary from 640 KiB, CalIOC2 whole.
	if (is_calioc2(dev))
		iommu_range_reserve(tbl, 0, 0x100000 >> PAGE_SHIFT);
	else
		iommu_range_reserve(tbl, 0xa0000, (0x100000 - 0xa0000) >> PAGE_SHIFT);
	const u64 mem1_start = (u64{reg_read32(bbar, phb_offset(phb, PHB_MEM_1_HIGH))} << 32) |
			       reg_read32(bbar, phb_offset(phb, PHB_MEM_1_LOW));
	const u64 mem1_end = reg_read32(bbar, phb_offset(phb, PHB_MEM_1_SIZE)) | 0xfffffULL;
	iommu_range_reserve(tbl, mem1_start,
			    static_cast<unsigned int>(window_pages(mem1_start, mem1_end)));
	if (reg_read32(bbar, phb_offset(phb, PHB_CONFIG_RW_OFFSET)) & PHB_MEM2_ENABLE) {
		const u64 start = (u64{reg_read32(bbar, phb_offset(phb, PHB_MEM_2_HIGH))} << 32) |
				  reg_read32(bbar, phb_offset(phb, PHB_MEM_2_LOW));
		const u64 end = ((u64{reg_read32(bbar, phb_offset(phb, PHB_MEM_2_SIZE_HIGH))} << 32) |
				 reg_read32(bbar, phb_offset(phb, PHB_MEM_2_SIZE_LOW))) |
				0xfffffULL;
		iommu_range_reserve(tbl, start, static_cast<unsigned int>(window_pages(start, end)));
	}

	const u64 old = reg_read64(bbar, tar_offset(phb));
	const u64 table_phys = __pa(tbl->it_base);
	tbl->tar_val = __builtin_bswap64(tar_value(old, table_phys, specified_table_size));
	tar_write(tbl);
	(void)reg_read64(bbar, tar_offset(phb));
	return 0;
}

static void calgary_enable_translation(struct pci_dev *dev)
{
	iommu_table *tbl = sysdata_iommu(dev->bus);
	const unsigned int busno = dev->bus->number;
	const u32 cfg = phb_offset(static_cast<unsigned int>(bus_info[busno].phbid), PHB_CONFIG_RW_OFFSET);
	printk(KERN_INFO "Calgary: enabling translation on %s PHB %#x\n",
	       is_calioc2(dev) ? "CalIOC2" : "Calgary", busno);
	printk(KERN_INFO "Calgary: errant DMAs will now be prevented on this bus.\n");
	reg_write32(tbl->bbar, cfg,
		    reg_read32(tbl->bbar, cfg) | PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE);
	setup_timer(&tbl->watchdog_timer, calgary_watchdog, reinterpret_cast<unsigned long>(dev));
	mod_timer(&tbl->watchdog_timer, jiffies);
}

static void calgary_disable_translation(struct pci_dev *dev)
{
	iommu_table *tbl = sysdata_iommu(dev->bus);
	const unsigned int busno = dev->bus->number;
	const u32 cfg = phb_offset(static_cast<unsigned int>(bus_info[busno].phbid), PHB_CONFIG_RW_OFFSET);
	printk(KERN_INFO "Calgary: disabling translation on PHB %#x!\n", busno);
	reg_write32(tbl->bbar, cfg,
		    reg_read32(tbl->bbar, cfg) & ~(PHB_TCE_ENABLE | PHB_DAC_DISABLE | PHB_MCSR_ENABLE));
	del_timer_sync(&tbl->watchdog_timer);
}

int calgary_init_one(struct pci_dev *dev)
{
	const unsigned int busno = dev->bus->number;
	void __iomem *bbar = bus_info[busno].bbar;
	if (const int ret = build_tce_table(dev, bbar))
		return ret;
	pci_dev_get(dev);
	pci_bus *parent = dev->bus->parent;
	if (parent) {
		if (parent->self)
			printk(KERN_WARNING "Calgary: IEEEE, dev %p has bus->parent->self!\n",
			       static_cast<void *>(dev));
		parent->self = dev;
	} else {
		dev->bus->self = dev;
	}
	sysdata_iommu(dev->bus)->chip_ops->handle_quirks(sysdata_iommu(dev->bus), dev);
	calgary_enable_translation(dev);
	return 0;
}

void calgary_free_bus(struct pci_dev *dev)
{
	iommu_table *tbl = sysdata_iommu(dev->bus);
	const unsigned int busno = dev->bus->number;
	calgary_disable_translation(dev);
	const u32 tar = tar_offset(static_cast<unsigned int>(bus_info[busno].phbid));
	reg_write64(tbl->bbar, tar, reg_read64(tbl->bbar, tar) & ~TAR_SW_BITS);
	kfree(tbl->it_map);
	kfree(tbl);
	sysdata_iommu(dev->bus) = nullptr;
	// The table's memory came from boot memory and is not returned.
	bus_info[busno].tce_space = nullptr;
	pci_dev_put(dev);
	dev->dev.archdata.dma_ops = nullptr;
}

// ---- Detection and start-up ----

void *alloc_tce_table(void)
{
	const phys_addr_t size = table_bytes(specified_table_size);
	return memblock_virt_alloc_low_nopanic(size, size);
}

void free_tce_table(void *tbl)
{
	if (!tbl)
		return;
	memblock_free_early(__pa(tbl), table_bytes(specified_table_size));
}

const u8 *calgary_locate_rio_table(void)
{
	const u16 segment = *static_cast<const u16 *>(__va(0x40e));
	if (!segment)
		return nullptr;
	const unsigned long base = static_cast<unsigned long>(segment) << 4;
	// The chain's offsets are 16-bit; the EBDA ends at 640 KiB.
	if (base >= 0xa0000)
		return nullptr;
	const unsigned long len = 0xa0000 - base < 0x10000 ? 0xa0000 - base : 0x10000;
	const u8 *ebda = static_cast<const u8 *>(__va(base));
	const long offset = find_rio_table(ebda, len);
	return offset < 0 ? nullptr : ebda + offset;
}

// The firmware table's length from its data up to the end of the walked
// area, for bounding the records.
static unsigned long rio_table_room(const u8 *table)
{
	const unsigned long base = static_cast<unsigned long>(*static_cast<const u16 *>(__va(0x40e))) << 4;
	const unsigned long len = 0xa0000 - base < 0x10000 ? 0xa0000 - base : 0x10000;
	return base + len - __pa(table);
}

static int __init calgary_locate_bbars(void)
{
	for (unsigned int i = 0; i < rio_details.num_rio_dev; i++) {
		const rio_detail &rio = rio_details.rio[i];
		if (!is_calgary_rio(rio))
			continue;
		void __iomem *bbar = ioremap_nocache(rio.BBAR, CALGARY_MMIO_SIZE);
		if (!bbar) {
			for (unsigned int b = 0; b < MAX_PHB_BUS_NUM; b++) {
				if (!bus_info[b].bbar)
					continue;
				void __iomem *mapped = bus_info[b].bbar;
				iounmap(mapped);
				// Every bus of this bridge shares the mapping.
				for (unsigned int c = b; c < MAX_PHB_BUS_NUM; c++)
					if (bus_info[c].bbar == mapped)
						bus_info[c].bbar = nullptr;
			}
			return -ENODATA;
		}
		for (unsigned int phb = 0; phb < PHBS_PER_CALGARY; phb++) {
			const PhbBuses buses = phb_buses(reg_read32(bbar, phb_debug_offset(phb)));
			for (unsigned int b = buses.first; b <= buses.last; b++) {
				bus_info[b].bbar = bbar;
				bus_info[b].phbid = static_cast<s8>(phb);
			}
		}
	}
	return 0;
}

// Undoes the bridges the start-up passed before `failed` (which the
// caller still holds), as it found them. Only those took a reference or
// a table: a reference dropped for a bridge after it would be one it
// never took.
static void __init calgary_undo_before(pci_dev *failed)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_VENDOR_ID_IBM, PCI_ANY_ID, dev))) {
		if (dev == failed) {
			pci_dev_put(dev);
			return;
		}
		if (!is_calgary_kind(dev->device))
			continue;
		const unsigned int busno = dev->bus->number;
		if (!bus_translated(busno)) {
			pci_dev_put(dev);
			continue;
		}
		if (dev->bus->sysdata && sysdata_iommu(dev->bus) &&
		    sysdata_iommu(dev->bus)->it_busno == busno)
			calgary_free_bus(dev);
	}
}

static int __init calgary_init(void)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_VENDOR_ID_IBM, PCI_ANY_ID, dev))) {
		if (!is_calgary_kind(dev->device))
			continue;
		const unsigned int busno = dev->bus->number;
		if (!bus_translated(busno)) {
			pci_dev_get(dev);
			dev->bus->self = dev;
			continue;
		}
		// Detection gave every counted bus (empty ones too, with
		// translate_empty_slots) its table memory; without it there is
		// nothing to translate through.
		// A bridge the firmware table did not name has no mapped
		// registers to program.
		if (!bus_info[busno].tce_space || !bus_info[busno].bbar)
			continue;
		if (const int ret = calgary_init_one(dev)) {
			calgary_undo_before(dev);
			pci_dev_put(dev);
			return ret;
		}
	}
	// Every device behind a translated bus maps through its table.
	dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (dev->bus->sysdata && find_iommu_table(&dev->dev))
			dev->dev.archdata.dma_ops = &calgary_dma_ops;
	return 0;
}

int __init calgary_iommu_init(void)
{
	printk(KERN_INFO "PCI-DMA: Using Calgary IOMMU\n");
	int ret = calgary_locate_bbars();
	if (!ret && is_kdump_kernel()) {
		// The old kernel's tables stay where its TARs name them.
		for (unsigned int b = 0; b < MAX_PHB_BUS_NUM; b++) {
			if (!bus_counted[b] || !bus_info[b].bbar)
				continue;
			const u64 tar = reg_read64(bus_info[b].bbar,
						   tar_offset(static_cast<unsigned int>(bus_info[b].phbid)));
			bus_info[b].tce_space = __va(tar_table_address(tar));
		}
	}
	if (!ret)
		ret = calgary_init();
	if (ret) {
		printk(KERN_ERR "PCI-DMA: Calgary init failed %d, falling back to no_iommu\n", ret);
		return ret;
	}
	return 0;
}

int calgary_index_rio_table(const u8 *table, unsigned long room, calgary_rules::RioDetails *out)
{
	const DetailResult detail = build_detail_arrays(table, room, *out);
	switch (detail.error) {
	case DetailError::None:
		return 0;
	case DetailError::TooManyNodes:
		printk(KERN_WARNING "Calgary: MAX_NUMNODES too low! Defined as %d, but system has %d nodes.\n",
		       MAX_NUMNODES, detail.value);
		printk(KERN_DEBUG "Calgary: build_detail_arrays ret %d\n", -ENODEV);
		return -ENOMEM;
	case DetailError::BadVersion:
		printk(KERN_WARNING "Calgary: Invalid Rio Grande Table Version: %d\n", detail.value);
		printk(KERN_DEBUG "Calgary: build_detail_arrays ret %d\n", -EPROTO);
		return -ENOMEM;
	case DetailError::Truncated:
		// Records that would run past the EBDA are not read.
		printk(KERN_DEBUG "Calgary: build_detail_arrays ret %d\n", -ENODEV);
		return -ENOMEM;
	}
	return -ENOMEM;
}

int __init detect_calgary(void)
{
	if (no_iommu || iommu_detected || !use_calgary || !early_pci_allowed())
		return -ENODEV;
	printk(KERN_DEBUG "Calgary: detecting Calgary via BIOS EBDA area\n");
	const u8 *table = calgary_locate_rio_table();
	if (!table) {
		printk(KERN_DEBUG "Calgary: Unable to locate Rio Grande table in EBDA - bailing!\n");
		return -ENODEV;
	}
	if (const int ret = calgary_index_rio_table(table, rio_table_room(table), &rio_details))
		return ret;

	specified_table_size = choose_table_size(specified_table_size, is_kdump_kernel(), saved_max_pfn);
	bool calgary_found = false;
	for (unsigned int bus = 0; bus < MAX_PHB_BUS_NUM; bus++) {
		const u8 b = static_cast<u8>(bus);
		const u16 device = static_cast<u16>(read_pci_config(b, 0, 0, 0) >> 16);
		if (!is_calgary_kind(device) || !bus_translated(bus))
			continue;
		bool has_devices = device == PCI_DEVICE_ID_IBM_CALIOC2;
		for (u8 slot = 1; !has_devices && slot < 8; slot++)
			has_devices = read_pci_config(b, slot, 0, 0) != 0xffffffff;
		if (!has_devices && !translate_empty_slots)
			continue;
		if (!is_kdump_kernel()) {
			void *tbl = alloc_tce_table();
			if (!tbl) {
				for (unsigned int lower = 0; lower < bus; lower++) {
					free_tce_table(bus_info[lower].tce_space);
					bus_info[lower].tce_space = nullptr;
				}
				return -ENOMEM;
			}
			bus_info[bus].tce_space = tbl;
		}
		bus_counted[bus] = true;
		calgary_found = true;
	}
	printk(KERN_DEBUG "Calgary: finished detection, Calgary %s\n",
	       calgary_found ? "found" : "not found");
	if (!calgary_found)
		return 0;
	iommu_detected = 1;
	calgary_detected = 1;
	printk(KERN_INFO "PCI-DMA: Calgary IOMMU detected.\n");
	printk(KERN_INFO "PCI-DMA: Calgary TCE table spec is %d\n", specified_table_size);
	x86_init.iommu.iommu_init = calgary_iommu_init;
	return 1;
}
static void calgary_late_init(void);
IOMMU_INIT_FINISH(detect_calgary, pci_swiotlb_detect_4gb, nullptr, calgary_late_init);

int calgary_parse_options(char *p)
{
	parse_calgary_option(
		p, specified_table_size, translate_empty_slots,
		[](const char *s, const char **end) {
			char *e = const_cast<char *>(s);
			const unsigned long n = simple_strtoul(s, &e, 0);
			*end = e;
			return n;
		},
		[](unsigned int bus) {
			printk(KERN_INFO "Calgary: disabling translation for PHB %#x\n", bus);
			bus_info[bus].translation_disabled = 1;
		});
	return 1;
}
__setup("calgary=", calgary_parse_options);

static int __init calgary_fixup_tce_spaces(void)
{
	if (no_iommu || swiotlb || !calgary_detected)
		return -ENODEV;
	printk(KERN_DEBUG "Calgary: fixing up tce spaces\n");
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_VENDOR_ID_IBM, PCI_ANY_ID, dev))) {
		if (!is_calgary_kind(dev->device))
			continue;
		const unsigned int busno = dev->bus->number;
		if (!bus_translated(busno) || !dev->bus->sysdata)
			continue;
		iommu_table *tbl = sysdata_iommu(dev->bus);
		if (!tbl)
			continue;
		for (int i = 0; i < PHB_BRIDGE_WINDOWS; i++) {
			const resource &r = dev->resource[PHB_BRIDGE_WINDOW_FIRST + i];
			if ((r.flags & RESF_TYPE_MASK) != RESF_MEM || !r.start)
				continue;
			const u64 size = r.end - r.start + 1;
			iommu_range_reserve(tbl, r.start, static_cast<unsigned int>(size / PAGE_SIZE + 1));
		}
	}
	return 0;
}
// Runs inside the rootfs-level IOMMU start-up, right after
// calgary_iommu_init built the tables it reserves in: a separate initcall
// of the same level would run first, this file linking before
// pci-dma.cpp.
static void __init calgary_late_init(void) { (void)calgary_fixup_tce_spaces(); }

} // extern "C"
