// DMA mapping for a paravirtual Xen guest: its pseudo-physical pages are
// backed by arbitrary machine frames, and devices see machine (bus)
// addresses. Buffers a device reaches and that are machine-contiguous
// pass straight through; the others bounce through the software I/O TLB,
// whose pool this layer exchanges with the hypervisor for
// machine-contiguous memory below 4 GiB. Coherent allocations are made
// contiguous and reachable the same way.
//
// After set-up the layer keeps no mutable state: slots and their
// synchronisation are the software I/O TLB's.
#include "swiotlb-xen_rules.h"

#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <varno/xen.h>
#include <varno/xen/page.h>
#include <varno/xen/swiotlb-xen.h>

using namespace swiotlb_xen_rules;

extern "C" {
constinit int xen_swiotlb;
EXPORT_SYMBOL(xen_swiotlb);
}

namespace {

constinit char *xen_io_tlb_start, *xen_io_tlb_end;
constinit unsigned long xen_io_tlb_nslabs;
constinit dma_addr_t start_dma_addr; // bus address of the pool
// The limit of the pool's exchanges: raised on refusal, kept for the
// following chunks.
constinit unsigned int dma_bits = FIRST_DMA_BITS;
// The pool came from the page allocator (late set-up), at this order.
constinit int late_order = -1;

bool translated() { return xen_feature(XENFEAT_auto_translated_physmap) || !xen_pv_domain(); }

unsigned long lookup_mfn(unsigned long pfn) { return pfn_to_mfn(pfn); }

dma_addr_t xen_phys_to_bus(phys_addr_t paddr) { return translated() ? paddr : phys_to_machine(paddr); }
phys_addr_t xen_bus_to_phys(dma_addr_t baddr) { return translated() ? baddr : machine_to_phys(baddr); }
dma_addr_t xen_virt_to_bus(const void *address) { return xen_phys_to_bus(__pa(address)); }

bool straddles(phys_addr_t phys, size_t size)
{
	return !translated() && range_straddles_page_boundary(phys, size, lookup_mfn);
}

bool device_reaches(struct device *dev, dma_addr_t addr, size_t size)
{
	return dma_capable(dev ? dev->dma_mask : nullptr, addr, size);
}

// Whether a bus address lies in the pool (its frame maps back to one of
// ours with the same machine frame).
bool is_xen_swiotlb_buffer(dma_addr_t dma_addr)
{
	if (!xen_io_tlb_start)
		return false;
	const unsigned long mfn = static_cast<unsigned long>(dma_addr >> PAGE_SHIFT);
	const unsigned long pfn = translated() ? mfn : mfn_to_pfn(mfn);
	if (!pfn_valid(pfn) || pfn_to_mfn(pfn) != mfn)
		return false;
	const phys_addr_t paddr = (static_cast<phys_addr_t>(pfn) << PAGE_SHIFT) | (dma_addr & ~PAGE_MASK);
	return paddr >= __pa(xen_io_tlb_start) && paddr < __pa(xen_io_tlb_end);
}

// A direction of none is the caller's error: refused, with a warning.
bool valid_direction(enum dma_data_direction dir) { return !WARN_ON_ONCE(dir == DMA_NONE); }

enum class set_up_error : u8 { none, no_memory, exchange };

const char *error_text(set_up_error e)
{
	if (e == set_up_error::no_memory)
		return "Cannot allocate Xen-SWIOTLB buffer\n";
	return "Failed to get contiguous memory for DMA from Xen!\nYou either: don't have the permissions, do not have enough free memory under 4GB, or the hypervisor memory is too fragmented!";
}

// Exchanges the pool, chunk by chunk, for machine-contiguous frames
// below a limit raised one bit per refusal.
int xen_swiotlb_fixup(char *buf, unsigned long nslabs)
{
	unsigned long i = 0;
	do {
		const unsigned long slabs = nslabs - i < SEGMENT_SLABS ? nslabs - i : SEGMENT_SLABS;
		int rc;
		dma_addr_t dma_handle;
		for (;;) {
			rc = xen_create_contiguous_region(__pa(buf + (i << IO_TLB_SHIFT)),
							  get_order(slabs << IO_TLB_SHIFT), dma_bits, &dma_handle);
			if (!rc || dma_bits >= MAX_DMA_BITS)
				break;
			dma_bits++;
		}
		if (rc)
			return rc;
		i += slabs;
	} while (i < nslabs);
	return 0;
}

void free_pool(bool early, unsigned long bytes)
{
	if (!xen_io_tlb_start)
		return;
	if (early)
		free_bootmem(__pa(xen_io_tlb_start), PAGE_ALIGN(bytes));
	else
		free_pages(reinterpret_cast<unsigned long>(xen_io_tlb_start), static_cast<unsigned int>(late_order));
	xen_io_tlb_start = xen_io_tlb_end = nullptr;
	late_order = -1;
}

void xen_unmap_single(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir)
{
	if (!valid_direction(dir))
		return;
	// Direct mappings need no work on x86.
	if (is_xen_swiotlb_buffer(dev_addr))
		swiotlb_tbl_unmap_single(hwdev, xen_bus_to_phys(dev_addr), size, dir);
}

void xen_swiotlb_sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir,
			     enum dma_sync_target target)
{
	if (!valid_direction(dir))
		return;
	if (is_xen_swiotlb_buffer(dev_addr))
		swiotlb_tbl_sync_single(hwdev, xen_bus_to_phys(dev_addr), size, dir, target);
}

void xen_swiotlb_sync_sg(struct device *hwdev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
			 enum dma_sync_target target)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		xen_swiotlb_sync_single(hwdev, sg->dma_address, sg_dma_len(sg), dir, target);
}

} // namespace

extern "C" {

int xen_swiotlb_init(int verbose, bool early)
{
	unsigned long nslabs = pool_nslabs(swiotlb_nr_tbl());
	set_up_error error = set_up_error::none;
	int rc = 0;
	unsigned long bytes = 0;
	for (int repeat = 3;; repeat--) {
		bytes = nslabs << IO_TLB_SHIFT;
		if (early) {
			xen_io_tlb_start = static_cast<char *>(__alloc_bootmem_nopanic(PAGE_ALIGN(bytes), PAGE_SIZE, 0));
		} else {
			int order = static_cast<int>(get_order(bytes));
			unsigned long start = 0;
			while (((PAGE_SIZE >> IO_TLB_SHIFT) << order) > MIN_LATE_NSLABS) {
				start = __get_free_pages(gfp_t(GFP_KERNEL) | gfp_t(GFP_NOWARN), static_cast<unsigned int>(order));
				if (start)
					break;
				order--;
			}
			if (start && order != static_cast<int>(get_order(bytes))) {
				pr_warn("xen:swiotlb_xen: Warning: only able to allocate %ld MB for software IO TLB\n",
					static_cast<long>((PAGE_SIZE << order) >> 20));
				nslabs = (PAGE_SIZE >> IO_TLB_SHIFT) << order;
				bytes = nslabs << IO_TLB_SHIFT;
			}
			xen_io_tlb_start = reinterpret_cast<char *>(start);
			late_order = start ? order : -1;
		}
		if (!xen_io_tlb_start) {
			error = set_up_error::no_memory;
			rc = -ENOMEM;
		} else {
			xen_io_tlb_end = xen_io_tlb_start + bytes;
			rc = xen_swiotlb_fixup(xen_io_tlb_start, nslabs);
			if (rc) {
				free_pool(early, bytes);
				error = set_up_error::exchange;
			}
		}
		if (!rc)
			break;
		if (repeat == 0)
			break;
		nslabs = lower_nslabs(nslabs);
		pr_info("xen:swiotlb_xen: Lowering to %luMB\n", slabs_to_mb(nslabs));
	}
	if (rc) {
		pr_err("xen:swiotlb_xen: %s (rc:%d)\n", error_text(error), rc);
		if (early)
			panic("%s (rc:%d)", error_text(error), rc);
		return rc;
	}

	xen_io_tlb_nslabs = nslabs;
	start_dma_addr = xen_virt_to_bus(xen_io_tlb_start);
	if (early) {
		if (swiotlb_init_with_tbl(xen_io_tlb_start, nslabs, verbose))
			panic("Cannot allocate SWIOTLB buffer");
		return 0;
	}
	rc = swiotlb_late_init_with_tbl(xen_io_tlb_start, nslabs);
	if (rc)
		free_pool(false, bytes);
	return rc;
}

// Undoes a late set-up: the software I/O TLB lets go of the pool and
// gives its pages back to the allocator (their frames stay contiguous).
void xen_swiotlb_free_late(void)
{
	if (late_order < 0 || !xen_io_tlb_start)
		return;
	swiotlb_free();
	xen_io_tlb_start = xen_io_tlb_end = nullptr;
	late_order = -1;
	xen_io_tlb_nslabs = 0;
	start_dma_addr = 0;
}

void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags,
				 struct dma_attrs *)
{
	const unsigned int order = get_order(size);
	flags &= ~(GFP_DMA | GFP_HIGHMEM);
	void *ret = reinterpret_cast<void *>(__get_free_pages(flags, order));
	if (!ret)
		return nullptr;
	const u64 dma_mask = hwdev && hwdev->coherent_dma_mask ? hwdev->coherent_dma_mask : DMA_BIT_MASK(32);
	const phys_addr_t phys = __pa(ret);
	const dma_addr_t dev_addr = xen_phys_to_bus(phys);
	*dma_handle = dev_addr;
	if (dev_addr + size - 1 > dma_mask || straddles(phys, size)) {
		// Only a region the device reaches is handed out: a guest whose
		// frames are its bus addresses has nothing to exchange.
		if (xen_create_contiguous_region(phys, order, mask_bits(dma_mask), dma_handle) ||
		    *dma_handle + size - 1 > dma_mask) {
			free_pages(reinterpret_cast<unsigned long>(ret), order);
			return nullptr;
		}
	}
	memset(ret, 0, size);
	return ret;
}
EXPORT_SYMBOL(xen_swiotlb_alloc_coherent);

void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr,
			       struct dma_attrs *)
{
	const unsigned int order = get_order(size);
	const u64 dma_mask = hwdev && hwdev->coherent_dma_mask ? hwdev->coherent_dma_mask : DMA_BIT_MASK(32);
	const phys_addr_t phys = __pa(vaddr);
	if (dev_addr + size - 1 > dma_mask || straddles(phys, size))
		xen_destroy_contiguous_region(phys, order);
	free_pages(reinterpret_cast<unsigned long>(vaddr), order);
}
EXPORT_SYMBOL(xen_swiotlb_free_coherent);

dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
				enum dma_data_direction dir, struct dma_attrs *)
{
	if (!valid_direction(dir))
		return 0;
	const phys_addr_t phys = page_to_phys(page) + offset;
	dma_addr_t dev_addr = xen_phys_to_bus(phys);
	if (device_reaches(dev, dev_addr, size) && !straddles(phys, size) && !swiotlb_force)
		return dev_addr;
	if (!xen_io_tlb_start)
		return 0;
	const phys_addr_t map = swiotlb_tbl_map_single(dev, start_dma_addr, phys, size, dir);
	if (map == SWIOTLB_MAP_ERROR)
		return 0;
	dev_addr = xen_phys_to_bus(map);
	if (!device_reaches(dev, dev_addr, size)) {
		swiotlb_tbl_unmap_single(dev, map, size, dir);
		return 0;
	}
	return dev_addr;
}
EXPORT_SYMBOL(xen_swiotlb_map_page);

void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir,
			    struct dma_attrs *)
{
	xen_unmap_single(hwdev, dev_addr, size, dir);
}
EXPORT_SYMBOL(xen_swiotlb_unmap_page);

void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir, struct dma_attrs *)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		xen_unmap_single(hwdev, sg->dma_address, sg_dma_len(sg), dir);
}
EXPORT_SYMBOL(xen_swiotlb_unmap_sg_attrs);

int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
			     struct dma_attrs *attrs)
{
	if (!valid_direction(dir))
		return 0;
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i) {
		const phys_addr_t paddr = sg_phys(sg);
		const dma_addr_t dev_addr = xen_phys_to_bus(paddr);
		if (swiotlb_force || !device_reaches(hwdev, dev_addr, sg->length) || straddles(paddr, sg->length)) {
			const phys_addr_t map = xen_io_tlb_start
							? swiotlb_tbl_map_single(hwdev, start_dma_addr, paddr, sg->length, dir)
							: SWIOTLB_MAP_ERROR;
			if (map == SWIOTLB_MAP_ERROR) {
				dev_warn(hwdev, "swiotlb buffer is full\n");
				xen_swiotlb_unmap_sg_attrs(hwdev, sgl, i, dir, attrs);
				sg_dma_len(sgl) = 0;
				return 0;
			}
			sg->dma_address = xen_phys_to_bus(map);
		} else {
			sg->dma_address = dev_addr;
		}
		sg_dma_len(sg) = sg->length;
	}
	return nelems;
}
EXPORT_SYMBOL(xen_swiotlb_map_sg_attrs);

void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				     enum dma_data_direction dir)
{
	xen_swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(xen_swiotlb_sync_single_for_cpu);

void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
					enum dma_data_direction dir)
{
	xen_swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(xen_swiotlb_sync_single_for_device);

void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
				 enum dma_data_direction dir)
{
	xen_swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(xen_swiotlb_sync_sg_for_cpu);

void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
				    enum dma_data_direction dir)
{
	xen_swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(xen_swiotlb_sync_sg_for_device);

int xen_swiotlb_dma_mapping_error(struct device *, dma_addr_t dma_addr) { return !dma_addr; }
EXPORT_SYMBOL(xen_swiotlb_dma_mapping_error);

int xen_swiotlb_dma_supported(struct device *, u64 mask)
{
	return xen_io_tlb_end && xen_virt_to_bus(xen_io_tlb_end - 1) <= mask;
}
EXPORT_SYMBOL(xen_swiotlb_dma_supported);

int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask)
{
	if (!dev->dma_mask || !xen_swiotlb_dma_supported(dev, dma_mask))
		return -EIO;
	*dev->dma_mask = dma_mask;
	return 0;
}
EXPORT_SYMBOL(xen_swiotlb_set_dma_mask);

constinit struct dma_map_ops xen_swiotlb_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = xen_swiotlb_alloc_coherent;
	ops.free = xen_swiotlb_free_coherent;
	ops.map_page = xen_swiotlb_map_page;
	ops.unmap_page = xen_swiotlb_unmap_page;
	ops.map_sg = xen_swiotlb_map_sg_attrs;
	ops.unmap_sg = xen_swiotlb_unmap_sg_attrs;
	ops.sync_single_for_cpu = xen_swiotlb_sync_single_for_cpu;
	ops.sync_single_for_device = xen_swiotlb_sync_single_for_device;
	ops.sync_sg_for_cpu = xen_swiotlb_sync_sg_for_cpu;
	ops.sync_sg_for_device = xen_swiotlb_sync_sg_for_device;
	ops.mapping_error = xen_swiotlb_dma_mapping_error;
	ops.dma_supported = xen_swiotlb_dma_supported;
	return ops;
}();

// Boot-time IOMMU detection: the layer serves paravirtual guests, always
// the initial domain, the others when bouncing is asked for.
int __init pci_xen_swiotlb_detect(void)
{
	if (!xen_pv_domain())
		return 0;
	if (xen_initial_domain() || swiotlb || swiotlb_force)
		xen_swiotlb = 1;
	// The native bounce buffer stays off; above 4 GiB its own check must
	// not turn it back on.
	swiotlb = 0;
	if (max_pfn > 0x100000)
		no_iommu = 1;
	return xen_swiotlb;
}

void __init pci_xen_swiotlb_init(void)
{
	if (!xen_swiotlb)
		return;
	xen_swiotlb_init(1, true);
	dma_ops = &xen_swiotlb_dma_ops;
	pci_request_acs();
}

int pci_xen_swiotlb_init_late(void)
{
	if (xen_swiotlb)
		return 0;
	if (int rc = xen_swiotlb_init(1, false))
		return rc;
	xen_swiotlb = 1;
	dma_ops = &xen_swiotlb_dma_ops;
	pci_request_acs();
	return 0;
}
EXPORT_SYMBOL(pci_xen_swiotlb_init_late);

} // extern "C"

IOMMU_INIT_FINISH(pci_xen_swiotlb_detect, nullptr, pci_xen_swiotlb_init, nullptr);
