// The software I/O TLB.
//
// io_tlb_list[i] holds, for a free slab, the number of free slabs from it
// to the end of its free run within its segment (0 for a slab in use), so
// that a run of n slabs can start at i exactly when io_tlb_list[i] >= n.
// io_tlb_orig_addr[i] is the caller's buffer a slab bounces for. Both are
// guarded by io_tlb_lock; the data copies run outside it, each slab
// belonging to one mapping at a time.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/scatterlist.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <asm/irqflags.h>
#include <asm/page.h>

#include "page_frames.h"

namespace {

constexpr unsigned long io_tlb_default_size = 64UL << 20;
constexpr unsigned long io_tlb_overflow = 32 * 1024;
constexpr unsigned long slabs_per_page = 1UL << (PAGE_SHIFT - IO_TLB_SHIFT);
constexpr phys_addr_t invalid_phys_addr = ~static_cast<phys_addr_t>(0);
// The pool lies below 4 GiB: more slabs than that cannot be had.
constexpr unsigned long io_tlb_max_slabs = (1UL << 32) >> IO_TLB_SHIFT;

// Slab count chosen by the "swiotlb" option or the set-up; 0 when none.
constinit unsigned long io_tlb_nslabs;
constinit phys_addr_t io_tlb_start, io_tlb_end; // end exclusive
constinit unsigned int *io_tlb_list;		// guarded by io_tlb_lock
constinit unsigned int io_tlb_index;		// guarded by io_tlb_lock
constinit phys_addr_t *io_tlb_orig_addr;
constinit phys_addr_t io_tlb_overflow_buffer;
constinit bool no_iotlb_memory;
constinit bool late_alloc;
// Mapping functions run in any context, interrupt handlers included.
constinit spinlock_t io_tlb_lock = __SPIN_LOCK_UNLOCKED(io_tlb_lock);

unsigned long align_up(unsigned long v, unsigned long a)
{
	return (v + a - 1) / a * a;
}

bool power_of_2(unsigned long n)
{
	return n && !(n & (n - 1));
}

unsigned long segment_boundary(struct device *dev)
{
	unsigned long mask = dma_segment_boundary_of ? dma_segment_boundary_of(dev) : 0;
	return mask ? mask : 0xffffffffUL;
}

// Whether the device can address [addr, addr + size) itself.
bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
	u64 *mask = dev && dma_mask_of ? dma_mask_of(dev) : nullptr;
	if (!mask)
		return false;
	return addr + size - 1 <= *mask;
}

const char *name_of(struct device *dev)
{
	const char *name = dev && dev_name ? dev_name(dev) : nullptr;
	return name ? name : "?";
}

// Free runs as a fresh pool has them: to the end of each segment, or of
// the pool when it ends inside one.
void init_slab_lists(unsigned long nslabs)
{
	for (unsigned long i = 0; i < nslabs; i++) {
		unsigned long to_segment_end = IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE);
		unsigned long to_pool_end = nslabs - i;
		io_tlb_list[i] = static_cast<unsigned int>(to_segment_end < to_pool_end ? to_segment_end
										   : to_pool_end);
		io_tlb_orig_addr[i] = invalid_phys_addr;
	}
	io_tlb_index = 0;
}

void clear_pool_state()
{
	io_tlb_start = io_tlb_end = 0;
	io_tlb_nslabs = 0;
	io_tlb_list = nullptr;
	io_tlb_orig_addr = nullptr;
	io_tlb_overflow_buffer = 0;
	io_tlb_index = 0;
	late_alloc = false;
}

// Copies between the caller's buffer and the slab.
void swiotlb_bounce(phys_addr_t orig_addr, phys_addr_t tlb_addr, size_t size,
		    enum dma_data_direction dir)
{
	void *buffer = __va(orig_addr);
	void *slab = __va(tlb_addr);
	if (dir == DMA_TO_DEVICE)
		memcpy(slab, buffer, size);
	else
		memcpy(buffer, slab, size);
}

phys_addr_t map_single(struct device *hwdev, phys_addr_t phys, size_t size,
		       enum dma_data_direction dir)
{
	return swiotlb_tbl_map_single(hwdev, io_tlb_start, phys, size, dir);
}

void swiotlb_full(struct device *dev, size_t size, enum dma_data_direction dir, bool do_panic)
{
	pr_err("DMA: Out of SW-IOMMU space for %zu bytes at device %s\n", size, name_of(dev));
	if (size <= io_tlb_overflow || !do_panic)
		return;
	if (dir == DMA_BIDIRECTIONAL)
		panic("DMA: Random memory could be DMA accessed\n");
	if (dir == DMA_FROM_DEVICE)
		panic("DMA: Random memory could be DMA written\n");
	if (dir == DMA_TO_DEVICE)
		panic("DMA: Random memory could be DMA read\n");
}

void unmap_single(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir)
{
	BUG_ON(dir == DMA_NONE);
	if (is_swiotlb_buffer(dev_addr))
		swiotlb_tbl_unmap_single(hwdev, dev_addr, size, dir);
	// Other addresses were the caller's own memory: nothing to undo.
}

void sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir,
		 enum dma_sync_target target)
{
	BUG_ON(dir == DMA_NONE);
	if (is_swiotlb_buffer(dev_addr))
		swiotlb_tbl_sync_single(hwdev, dev_addr, size, dir, target);
}

void sync_sg(struct device *hwdev, struct scatterlist *sgl, int nelems, enum dma_data_direction dir,
	     enum dma_sync_target target)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nelems, i)
		sync_single(hwdev, sg->dma_address, sg->dma_length, dir, target);
}

} // namespace

extern "C" {
// Bounce every mapping ("swiotlb=force").
int swiotlb_force;
}

// "swiotlb=[slabs][,force]".
extern "C" int __init setup_io_tlb_npages(char *str)
{
	if (!str)
		return 0;
	if (isdigit(*str)) {
		char number[32];
		size_t n = 0;
		while (str[n] && str[n] != ',' && n < sizeof(number) - 1) {
			number[n] = str[n];
			n++;
		}
		number[n] = '\0';
		unsigned long slabs;
		if (!kstrtoul(number, 0, &slabs)) {
			// More than fits below 4 GiB is as much as can be had.
			if (slabs > io_tlb_max_slabs)
				slabs = io_tlb_max_slabs;
			io_tlb_nslabs = align_up(slabs, IO_TLB_SEGSIZE);
		}
		str += n;
		while (*str && *str != ',')
			str++;
	}
	if (*str == ',')
		++str;
	if (!strcmp(str, "force"))
		swiotlb_force = 1;
	return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

extern "C" unsigned long swiotlb_nr_tbl(void)
{
	return io_tlb_nslabs;
}

extern "C" unsigned long swiotlb_size_or_default(void)
{
	unsigned long size = io_tlb_nslabs << IO_TLB_SHIFT;
	return size ? size : io_tlb_default_size;
}

extern "C" void swiotlb_print_info(void)
{
	if (no_iotlb_memory) {
		pr_warn("software IO TLB: No low mem\n");
		return;
	}
	unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;
	unsigned char *vstart = static_cast<unsigned char *>(__va(io_tlb_start));
	unsigned char *vend = static_cast<unsigned char *>(__va(io_tlb_end - 1));
	pr_info("software IO TLB [mem %#010llx-%#010llx] (%luMB) mapped at [%p-%p]\n",
		static_cast<unsigned long long>(io_tlb_start), static_cast<unsigned long long>(io_tlb_end),
		bytes >> 20, vstart, vend);
}

extern "C" int __init swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	unsigned long bytes = nslabs << IO_TLB_SHIFT;

	io_tlb_nslabs = nslabs;
	io_tlb_start = __pa(tlb);
	io_tlb_end = io_tlb_start + bytes;

	void *v_overflow = memblock_virt_alloc_low_nopanic(PAGE_ALIGN(io_tlb_overflow), PAGE_SIZE);
	auto *list = static_cast<unsigned int *>(
		memblock_virt_alloc_nopanic(PAGE_ALIGN(nslabs * sizeof(int)), PAGE_SIZE));
	auto *orig = static_cast<phys_addr_t *>(
		memblock_virt_alloc_nopanic(PAGE_ALIGN(nslabs * sizeof(phys_addr_t)), PAGE_SIZE));
	if (!v_overflow || !list || !orig) {
		if (v_overflow)
			__memblock_free_early(__pa(v_overflow), PAGE_ALIGN(io_tlb_overflow));
		if (list)
			__memblock_free_early(__pa(list), PAGE_ALIGN(nslabs * sizeof(int)));
		if (orig)
			__memblock_free_early(__pa(orig), PAGE_ALIGN(nslabs * sizeof(phys_addr_t)));
		clear_pool_state();
		return -ENOMEM;
	}
	io_tlb_overflow_buffer = __pa(v_overflow);
	io_tlb_list = list;
	io_tlb_orig_addr = orig;
	init_slab_lists(nslabs);
	if (verbose)
		swiotlb_print_info();
	return 0;
}

extern "C" void __init swiotlb_init(int verbose)
{
	if (!io_tlb_nslabs)
		io_tlb_nslabs = io_tlb_default_size >> IO_TLB_SHIFT;
	unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;

	char *vstart = static_cast<char *>(memblock_virt_alloc_low_nopanic(PAGE_ALIGN(bytes), PAGE_SIZE));
	if (vstart && !swiotlb_init_with_tbl(vstart, io_tlb_nslabs, verbose))
		return;
	if (vstart)
		__memblock_free_early(__pa(vstart), PAGE_ALIGN(bytes));
	pr_warn("Cannot allocate SWIOTLB buffer");
	no_iotlb_memory = true;
}

extern "C" int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	unsigned long bytes = nslabs << IO_TLB_SHIFT;
	unsigned long v_overflow = 0, list = 0, orig = 0;

	io_tlb_nslabs = nslabs;
	io_tlb_start = __pa(tlb);
	io_tlb_end = io_tlb_start + bytes;
	memset(tlb, 0, bytes);

	if (page_allocator_ready()) {
		v_overflow = __get_free_pages(GFP_DMA, get_order(io_tlb_overflow));
		list = __get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(int)));
		orig = __get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(phys_addr_t)));
	}
	if (!v_overflow || !list || !orig) {
		if (orig)
			free_pages(orig, get_order(nslabs * sizeof(phys_addr_t)));
		if (list)
			free_pages(list, get_order(nslabs * sizeof(int)));
		if (v_overflow)
			free_pages(v_overflow, get_order(io_tlb_overflow));
		clear_pool_state();
		return -ENOMEM;
	}
	io_tlb_overflow_buffer = __pa(v_overflow);
	io_tlb_list = reinterpret_cast<unsigned int *>(list);
	io_tlb_orig_addr = reinterpret_cast<phys_addr_t *>(orig);
	init_slab_lists(nslabs);
	swiotlb_print_info();
	late_alloc = true;
	return 0;
}

extern "C" int swiotlb_late_init_with_default_size(size_t default_size)
{
	unsigned long req_nslabs = io_tlb_nslabs;

	if (!io_tlb_nslabs)
		io_tlb_nslabs = align_up(default_size >> IO_TLB_SHIFT, IO_TLB_SEGSIZE);
	unsigned int order = get_order(io_tlb_nslabs << IO_TLB_SHIFT);
	io_tlb_nslabs = slabs_per_page << order;
	unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;

	unsigned long vstart = 0;
	while ((slabs_per_page << order) > IO_TLB_MIN_SLABS) {
		if (page_allocator_ready())
			vstart = __get_free_pages(GFP_DMA | GFP_NOWARN, order);
		if (vstart)
			break;
		order--;
	}
	if (!vstart) {
		io_tlb_nslabs = req_nslabs;
		return -ENOMEM;
	}
	if (order != get_order(bytes)) {
		pr_warn("Warning: only able to allocate %ld MB for software IO TLB\n",
			static_cast<long>((PAGE_SIZE << order) >> 20));
		io_tlb_nslabs = slabs_per_page << order;
	}
	int rc = swiotlb_late_init_with_tbl(reinterpret_cast<char *>(vstart), io_tlb_nslabs);
	if (rc)
		free_pages(vstart, order);
	return rc;
}

extern "C" void swiotlb_free(void)
{
	if (!io_tlb_orig_addr)
		return;
	unsigned long nslabs = io_tlb_nslabs;
	if (late_alloc) {
		free_pages(reinterpret_cast<unsigned long>(__va(io_tlb_overflow_buffer)),
			   get_order(io_tlb_overflow));
		free_pages(reinterpret_cast<unsigned long>(io_tlb_orig_addr),
			   get_order(nslabs * sizeof(phys_addr_t)));
		free_pages(reinterpret_cast<unsigned long>(io_tlb_list), get_order(nslabs * sizeof(int)));
		free_pages(reinterpret_cast<unsigned long>(__va(io_tlb_start)),
			   get_order(nslabs << IO_TLB_SHIFT));
	} else {
		__memblock_free_early(io_tlb_overflow_buffer, PAGE_ALIGN(io_tlb_overflow));
		__memblock_free_early(__pa(io_tlb_orig_addr), PAGE_ALIGN(nslabs * sizeof(phys_addr_t)));
		__memblock_free_early(__pa(io_tlb_list), PAGE_ALIGN(nslabs * sizeof(int)));
		__memblock_free_early(io_tlb_start, PAGE_ALIGN(nslabs << IO_TLB_SHIFT));
	}
	clear_pool_state();
}

extern "C" bool is_swiotlb_buffer(phys_addr_t paddr)
{
	return paddr >= io_tlb_start && paddr < io_tlb_end;
}

extern "C" bool iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
				       unsigned long boundary_size)
{
	BUG_ON(!power_of_2(boundary_size));
	shift = (shift + index) & (boundary_size - 1);
	return shift + nr > boundary_size;
}

extern "C" phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
					      phys_addr_t orig_addr, size_t size,
					      enum dma_data_direction dir)
{
	if (no_iotlb_memory)
		panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");

	unsigned long mask = segment_boundary(hwdev);
	tbl_dma_addr &= mask;
	unsigned long offset_slots = align_up(tbl_dma_addr, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	// Slabs between two boundaries; all ones means no boundary at all.
	unsigned long max_slots = mask + 1 ? align_up(mask + 1, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT
					   : 1UL << (BITS_PER_LONG - IO_TLB_SHIFT);
	unsigned long nslots = align_up(size, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	unsigned long stride = size > PAGE_SIZE ? slabs_per_page : 1;
	BUG_ON(!nslots);

	unsigned long index;
	phys_addr_t tlb_addr = 0;
	bool found = false;
	{
		SpinLockIrqSaveGuard guard(io_tlb_lock);
		if (io_tlb_nslabs && nslots <= IO_TLB_SEGSIZE) {
			index = align_up(io_tlb_index, stride);
			if (index >= io_tlb_nslabs)
				index = 0;
			unsigned long wrap = index;
			do {
				while (iommu_is_span_boundary(static_cast<unsigned int>(index),
							      static_cast<unsigned int>(nslots), offset_slots,
							      max_slots)) {
					index += stride;
					if (index >= io_tlb_nslabs)
						index = 0;
					if (index == wrap)
						goto not_found;
				}
				if (io_tlb_list[index] >= nslots) {
					for (unsigned long i = index; i < index + nslots; i++)
						io_tlb_list[i] = 0;
					// The free slabs before the run now end at it.
					unsigned int count = 0;
					for (long i = static_cast<long>(index) - 1;
					     i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i];
					     i--)
						io_tlb_list[i] = ++count;
					tlb_addr = io_tlb_start + (index << IO_TLB_SHIFT);
					io_tlb_index = static_cast<unsigned int>(
						index + nslots < io_tlb_nslabs ? index + nslots : 0);
					found = true;
					break;
				}
				index += stride;
				if (index >= io_tlb_nslabs)
					index = 0;
			} while (index != wrap);
		}
	not_found:;
	}

	if (!found) {
		static DEFINE_RATELIMIT_STATE(full_ratelimit, 5 * HZ, 10);
		if (__ratelimit(&full_ratelimit))
			pr_warn("%s: swiotlb buffer is full (sz: %zd bytes)\n", name_of(hwdev),
				static_cast<ssize_t>(size));
		return SWIOTLB_MAP_ERROR;
	}

	for (unsigned long i = 0; i < nslots; i++)
		io_tlb_orig_addr[index + i] = orig_addr + (i << IO_TLB_SHIFT);
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
	return tlb_addr;
}

extern "C" void swiotlb_tbl_unmap_single(struct device *, phys_addr_t tlb_addr, size_t size,
					 enum dma_data_direction dir)
{
	unsigned long nslots = align_up(size, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	unsigned long index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	BUG_ON(!is_swiotlb_buffer(tlb_addr) || index + nslots > io_tlb_nslabs);
	phys_addr_t orig_addr = io_tlb_orig_addr[index];

	if (orig_addr != invalid_phys_addr && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);

	SpinLockIrqSaveGuard guard(io_tlb_lock);
	// The free run after this one, if it is in the same segment.
	unsigned long segment_end = align_up(index + 1, IO_TLB_SEGSIZE);
	unsigned int count = (index + nslots < segment_end && index + nslots < io_tlb_nslabs)
		? io_tlb_list[index + nslots] : 0;
	for (long i = static_cast<long>(index + nslots) - 1; i >= static_cast<long>(index); i--) {
		io_tlb_list[i] = ++count;
		io_tlb_orig_addr[i] = invalid_phys_addr;
	}
	// And the free slabs before it now run on through it.
	for (long i = static_cast<long>(index) - 1;
	     i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i]; i--)
		io_tlb_list[i] = ++count;
}

extern "C" void swiotlb_tbl_sync_single(struct device *, phys_addr_t tlb_addr, size_t size,
					enum dma_data_direction dir, enum dma_sync_target target)
{
	unsigned long index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	phys_addr_t orig_addr = io_tlb_orig_addr[index];
	if (orig_addr == invalid_phys_addr)
		return;
	orig_addr += tlb_addr & ((1UL << IO_TLB_SHIFT) - 1);

	switch (target) {
	case SYNC_FOR_CPU:
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
		break;
	case SYNC_FOR_DEVICE:
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
		break;
	default:
		BUG();
	}
}

extern "C" void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
					gfp_t flags)
{
	u64 dma_mask = 0xffffffffUL;
	if (hwdev && coherent_dma_mask_of && coherent_dma_mask_of(hwdev))
		dma_mask = coherent_dma_mask_of(hwdev);

	unsigned int order = get_order(size);
	void *ret = page_allocator_ready() ? reinterpret_cast<void *>(__get_free_pages(flags, order)) : nullptr;
	if (ret && __pa(ret) + size - 1 > dma_mask) {
		// The pages are out of the device's reach.
		free_pages(reinterpret_cast<unsigned long>(ret), order);
		ret = nullptr;
	}
	if (!ret) {
		// Slabs of the pool, with nothing to copy in or out.
		phys_addr_t paddr = map_single(hwdev, 0, size, DMA_FROM_DEVICE);
		if (paddr == SWIOTLB_MAP_ERROR)
			return nullptr;
		ret = __va(paddr);
		dma_addr_t dev_addr = paddr;
		if (dev_addr + size - 1 > dma_mask) {
			pr_warn("hwdev DMA mask = 0x%016Lx, dev_addr = 0x%016Lx\n",
				static_cast<unsigned long long>(dma_mask),
				static_cast<unsigned long long>(dev_addr));
			swiotlb_tbl_unmap_single(hwdev, paddr, size, DMA_TO_DEVICE);
			return nullptr;
		}
	}
	*dma_handle = __pa(ret);
	memset(ret, 0, size);
	return ret;
}

extern "C" void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr,
				      dma_addr_t dev_addr)
{
	WARN_ON(irqs_disabled());
	if (!is_swiotlb_buffer(dev_addr))
		free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
	else
		swiotlb_tbl_unmap_single(hwdev, dev_addr, size, DMA_TO_DEVICE);
}

extern "C" dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
				       size_t size, enum dma_data_direction dir, struct dma_attrs *)
{
	phys_addr_t phys = page_to_phys(page) + offset;
	dma_addr_t dev_addr = phys;

	BUG_ON(dir == DMA_NONE);
	if (dma_capable(dev, dev_addr, size) && !swiotlb_force)
		return dev_addr;

	trace_swiotlb_bounced(dev, dev_addr, size, swiotlb_force);

	phys_addr_t map = map_single(dev, phys, size, dir);
	if (map == SWIOTLB_MAP_ERROR) {
		swiotlb_full(dev, size, dir, true);
		return io_tlb_overflow_buffer;
	}
	dev_addr = map;
	// A pool above the device's reach helps it no more than its own memory.
	if (!dma_capable(dev, dev_addr, size)) {
		if (dev && dma_mask_of && dma_mask_of(dev)) {
			swiotlb_tbl_unmap_single(dev, map, size, dir);
			return io_tlb_overflow_buffer;
		}
	}
	return dev_addr;
}

extern "C" void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				   enum dma_data_direction dir, struct dma_attrs *)
{
	unmap_single(hwdev, dev_addr, size, dir);
}

extern "C" void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
					    enum dma_data_direction dir)
{
	sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}

extern "C" void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr,
					       size_t size, enum dma_data_direction dir)
{
	sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}

extern "C" int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				    enum dma_data_direction dir, struct dma_attrs *attrs)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i) {
		phys_addr_t paddr = sg_phys(sg);
		dma_addr_t dev_addr = paddr;
		if (swiotlb_force || !dma_capable(hwdev, dev_addr, sg->length)) {
			phys_addr_t map = map_single(hwdev, paddr, sg->length, dir);
			if (map == SWIOTLB_MAP_ERROR) {
				// Undo the entries mapped so far and report failure.
				swiotlb_full(hwdev, sg->length, dir, false);
				swiotlb_unmap_sg_attrs(hwdev, sgl, i, dir, attrs);
				sgl->dma_length = 0;
				return 0;
			}
			sg->dma_address = map;
		} else {
			sg->dma_address = dev_addr;
		}
		sg->dma_length = sg->length;
	}
	return nelems;
}

extern "C" int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
			      enum dma_data_direction dir)
{
	return swiotlb_map_sg_attrs(hwdev, sgl, nelems, dir, nullptr);
}

extern "C" void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				       enum dma_data_direction dir, struct dma_attrs *)
{
	struct scatterlist *sg;
	int i;
	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i)
		unmap_single(hwdev, sg->dma_address, sg->dma_length, dir);
}

extern "C" void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
				 enum dma_data_direction dir)
{
	swiotlb_unmap_sg_attrs(hwdev, sgl, nelems, dir, nullptr);
}

extern "C" void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
					enum dma_data_direction dir)
{
	sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_CPU);
}

extern "C" void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
					   enum dma_data_direction dir)
{
	sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_DEVICE);
}

extern "C" int swiotlb_dma_mapping_error(struct device *, dma_addr_t dma_addr)
{
	return dma_addr == io_tlb_overflow_buffer;
}

extern "C" int swiotlb_dma_supported(struct device *, u64 mask)
{
	return io_tlb_end - 1 <= mask;
}

extern "C" unsigned long iommu_area_alloc(unsigned long *map, unsigned long size,
					  unsigned long start, unsigned int nr, unsigned long shift,
					  unsigned long boundary_size, unsigned long align_mask)
{
	// The map's last bit is never handed out.
	if (size == 0)
		return ~0UL;
	size -= 1;
	for (;;) {
		unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, align_mask);
		if (index >= size)
			return ~0UL;
		if (iommu_is_span_boundary(static_cast<unsigned int>(index), nr, shift, boundary_size)) {
			start = index + 1;
			continue;
		}
		bitmap_set(map, static_cast<unsigned int>(index), static_cast<int>(nr));
		return index;
	}
}
