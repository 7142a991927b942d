// The GART IOMMU: the top of the AMD GART aperture serves devices that
// cannot reach all of memory. A mapping takes free pages of that area
// from a bitmap, points their GART entries at the buffer's pages and
// hands the device the matching bus address. While the AGP driver keeps
// the aperture its lower half stays the driver's. The "iommu=" option
// hands each of its items to gart_parse_options.
//
// Lock order: iommu_bitmap_lock, then the northbridges' gart_lock (taken
// by amd_flush_garts). Both with interrupts off: mappings are made from
// interrupt context.
#include "pci-gart_64_internal.h"
#include <asm/amd_nb.h>
#include <asm/cacheflush.h>
#include <asm/gart.h>
#include <asm/gart_rules.h>
#include <asm/iommu.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/sprintf.h>
#include <varno/swiotlb.h>
#include <varno/syscore_ops.h>

using namespace gart_rules;
using gart_internal::alloc_state;
using gart_internal::iommu_bitmap_lock;
using gart_internal::resume_state;

namespace gart_internal {
constinit AllocState alloc_state = {0, false};
constinit DEFINE_SPINLOCK(iommu_bitmap_lock);
constinit ResumeState resume_state = {false, 0, 0};
} // namespace gart_internal

namespace {

constexpr u64 MIB64 = 64ULL << 20;

int map_aperture(u64 start, u64 end)
{
	if (!pfn_range_is_mapped(start >> PAGE_SHIFT, end >> PAGE_SHIFT))
		init_memory_mapping(start, end);
	return 0;
}

constinit struct gart_memory_ops real_memory_ops = {map_aperture, set_memory_np, wbinvd_on_all_cpus,
						    set_memory_uc, set_memory_wb};

// The northbridges' misc functions, in node order.
template <typename Fn> void for_each_gart_node(Fn fn)
{
	for (int i = 0; i < amd_nb_num(); i++)
		fn(node_to_amd_nb(i)->misc);
}

u32 misc_read(struct pci_dev *dev, int reg)
{
	u32 v = 0;
	pci_read_config_dword(dev, reg, &v);
	return v;
}

bool have_gart() { return amd_nb_has_feature(amd_nb_rules::AMD_NB_GART); }

// Whether the device can reach [addr, addr + size) without translation.
bool dma_capable(struct device *dev, u64 addr, u64 size)
{
	return dev->dma_mask && pci_dma_rules::dma_range_fits(addr, size, *dev->dma_mask);
}

bool need_iommu(struct device *dev, u64 addr, u64 size) { return force_iommu || !dma_capable(dev, addr, size); }

unsigned long alloc_iommu(struct device *dev, unsigned long pages, unsigned long align_mask)
{
	const unsigned long boundary = dma_segment_boundary_of ? dma_segment_boundary_of(dev) : 0;
	const AreaWindow w = area_window(iommu_bus_base, boundary);
	SpinLockIrqSaveGuard guard(iommu_bitmap_lock);
	return alloc_area(alloc_state, pages, iommu_pages, iommu_fullflush != 0, [&](unsigned long start) {
		return iommu_area_alloc(iommu_gart_bitmap, iommu_pages, start, static_cast<unsigned int>(pages),
					w.base_index, w.boundary_pages, align_mask);
	});
}

void free_iommu(unsigned long offset, unsigned long pages)
{
	SpinLockIrqSaveGuard guard(iommu_bitmap_lock);
	bitmap_clear(iommu_gart_bitmap, static_cast<unsigned int>(offset), static_cast<int>(pages));
	release_area(alloc_state, offset, pages);
}

// Flushes the GARTs' caches when the allocator owes it (it wrapped or
// searched again from the start, or every mapping flushes).
void flush_gart()
{
	SpinLockIrqSaveGuard guard(iommu_bitmap_lock);
	if (alloc_state.need_flush) {
		amd_flush_garts();
		alloc_state.need_flush = false;
	}
}

void iommu_full(struct device *dev, size_t size, enum dma_data_direction dir)
{
	dev_err(dev, "PCI-DMA: Out of IOMMU space for %lu bytes\n", static_cast<unsigned long>(size));
	switch (overflow_verdict(size, dir)) {
	case Overflow::MemoryCorrupted:
		panic("PCI-DMA: Memory would be corrupted\n");
	case Overflow::RandomMemory:
		panic("PCI-DMA: Random memory would be DMAed\n");
	case Overflow::Report:
		break;
	}
}

// Writes the entries of `pages` consecutive physical pages from phys at
// area page `first`; the range is the caller's, so no lock is needed.
void write_entries(unsigned long first, u64 phys, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++, phys += PAGE_SIZE)
		iommu_gatt_base[first + i] = gart_entry(phys);
}

dma_addr_t dma_map_area(struct device *dev, u64 phys, size_t size, enum dma_data_direction dir,
			unsigned long align_mask)
{
	if (!mappable(phys, size))
		return bad_dma_addr;
	const unsigned long pages = pages_touched(phys, size);
	const unsigned long first = alloc_iommu(dev, pages, align_mask);
	if (first == ALLOC_FAILED) {
		if (dma_capable(dev, phys, size))
			return phys;
		if (panic_on_overflow)
			panic("dma_map_area overflow %lu bytes\n", static_cast<unsigned long>(size));
		iommu_full(dev, size, dir);
		return bad_dma_addr;
	}
	write_entries(first, phys, pages);
	return iommu_bus_base + first * PAGE_SIZE + (phys & (PAGE_SIZE - 1));
}

dma_addr_t gart_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			 enum dma_data_direction dir, struct dma_attrs *)
{
	if (!dev)
		dev = &x86_dma_fallback_dev;
	const u64 phys = page_to_phys(page) + offset;
	if (!need_iommu(dev, phys, size))
		return phys;
	const dma_addr_t bus = dma_map_area(dev, phys, size, dir, 0);
	flush_gart();
	return bus;
}

void gart_unmap_page(struct device *, dma_addr_t bus, size_t size, enum dma_data_direction,
		     struct dma_attrs *)
{
	if (!in_mapped_area(bus, iommu_bus_base, iommu_size))
		return;
	const unsigned long first = (bus - iommu_bus_base) >> PAGE_SHIFT;
	unsigned long pages = pages_touched(bus, size);
	// A size that runs past the area's end would free (and rewrite) what
	// is not there: only the area's own pages are touched.
	if (pages > iommu_pages - first)
		pages = iommu_pages - first;
	for (unsigned long i = 0; i < pages; i++)
		iommu_gatt_base[first + i] = gart_unmapped_entry;
	free_iommu(first, pages);
}

void gart_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		   struct dma_attrs *)
{
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		if (!s->dma_length || !s->length)
			break;
		gart_unmap_page(dev, s->dma_address, s->dma_length, dir, nullptr);
	}
}

// The fall-back of a merged mapping that found no room: each element the
// device cannot reach mapped alone, the rest used directly.
int dma_map_sg_nonforce(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir)
{
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		u64 addr = sg_phys(s);
		if (!dma_capable(dev, addr, s->length)) {
			addr = dma_map_area(dev, addr, s->length, dir, 0);
			if (addr == bad_dma_addr) {
				if (i > 0)
					gart_unmap_sg(dev, sg, i, dir, nullptr);
				nents = 0;
				sg[0].dma_length = 0;
				break;
			}
		}
		s->dma_address = addr;
		s->dma_length = s->length;
	}
	flush_gart();
	return nents;
}

// Emits the run of `nelems` elements from `start` into `out`: a run that
// needs no translation is one element, copied; a translated one gets
// `pages` consecutive area pages. 0 or -1 when the area is full.
int dma_map_cont(struct device *dev, struct scatterlist *start, int nelems, struct scatterlist *out,
		 unsigned long pages, bool need)
{
	if (!need) {
		BUG_ON(nelems != 1);
		out->dma_address = start->dma_address;
		out->dma_length = start->length;
		return 0;
	}
	const unsigned long first = alloc_iommu(dev, pages, 0);
	if (first == ALLOC_FAILED)
		return -1;
	unsigned long page = first;
	struct scatterlist *s = start;
	for (int i = 0; i < nelems; i++, s = sg_next(s)) {
		// `out` may be `start` itself: read the element before writing.
		const u64 phys = s->dma_address;
		const unsigned int length = s->length;
		BUG_ON(s != start && s->offset);
		if (s == start) {
			out->dma_address = iommu_bus_base + first * PAGE_SIZE + s->offset;
			out->dma_length = length;
		} else {
			out->dma_length += length;
		}
		const unsigned long n = pages_touched(phys, length);
		write_entries(page, phys, n);
		page += n;
	}
	BUG_ON(page - first != pages);
	return 0;
}

// A merged mapping found the area full after `out` outputs: they are
// undone, and the list is tried element by element before the overflow
// is reported for the run's `pages`.
int map_sg_failed(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir, int out,
		  unsigned long pages)
{
	flush_gart();
	if (out)
		gart_unmap_sg(dev, sg, out, dir, nullptr);
	if (force_iommu || iommu_merge) {
		out = dma_map_sg_nonforce(dev, sg, nents, dir);
		if (out > 0)
			return out;
	}
	if (panic_on_overflow)
		panic("dma_map_sg: overflow on %lu pages\n", pages);
	iommu_full(dev, pages << PAGE_SHIFT, dir);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i)
		s->dma_address = bad_dma_addr;
	return 0;
}

int gart_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		struct dma_attrs *)
{
	if (nents == 0)
		return 0;
	if (!dev)
		dev = &x86_dma_fallback_dev;

	int out = 0, start = 0;
	struct scatterlist *start_sg = sg, *out_sg = sg, *prev = nullptr;
	u64 seg_size = 0;
	unsigned long pages = 0;
	bool need = false;
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		const u64 addr = sg_phys(s);
		s->dma_address = addr;
		BUG_ON(s->length == 0);
		const bool nextneed = need_iommu(dev, addr, s->length);
		if (i > start) {
			const MergeCandidate c = {iommu_merge != 0,
						  need,
						  nextneed,
						  s->offset,
						  seg_size,
						  s->length,
						  DEFAULT_MAX_SEGMENT,
						  ((prev->offset + prev->length) & (PAGE_SIZE - 1)) == 0};
			if (!may_join_run(c)) {
				if (dma_map_cont(dev, start_sg, i - start, out_sg, pages, need) < 0)
					return map_sg_failed(dev, sg, nents, dir, out, pages);
				out++;
				out_sg = sg_next(out_sg);
				seg_size = 0;
				pages = 0;
				start = i;
				start_sg = s;
			}
		}
		seg_size += s->length;
		need = nextneed;
		pages += pages_touched(s->offset, s->length);
		prev = s;
	}
	if (dma_map_cont(dev, start_sg, i - start, out_sg, pages, need) < 0)
		return map_sg_failed(dev, sg, nents, dir, out, pages);
	out++;
	flush_gart();
	if (out < nents)
		sg_next(out_sg)->dma_length = 0;
	return out;
}

void *gart_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t gfp,
			  struct dma_attrs *attrs)
{
	if (!force_iommu || (gfp & GFP_DMA))
		return dma_generic_alloc_coherent(dev, size, dma_addr, gfp, attrs);
	if (!dev)
		dev = &x86_dma_fallback_dev;
	gfp &= ~gfp_t{GFP_DMA | GFP_HIGHMEM | GFP_DMA32};
	const unsigned int order = get_order(size);
	struct page *page = alloc_pages(gfp | GFP_ZERO, order);
	if (!page)
		return nullptr;
	const dma_addr_t bus =
		dma_map_area(dev, page_to_phys(page), size, DMA_BIDIRECTIONAL, (1UL << order) - 1);
	flush_gart();
	if (bus != bad_dma_addr) {
		*dma_addr = bus;
		return page_address(page);
	}
	__free_pages(page, order);
	return nullptr;
}

void gart_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr,
			struct dma_attrs *attrs)
{
	gart_unmap_page(dev, dma_addr, size, DMA_BIDIRECTIONAL, nullptr);
	dma_generic_free_coherent(dev, size, vaddr, dma_addr, attrs);
}

int gart_mapping_error(struct device *, dma_addr_t dma_addr) { return dma_addr == bad_dma_addr; }

void enable_gart_translation(struct pci_dev *dev, u64 table_phys)
{
	using namespace amd_nb_rules;
	pci_write_config_dword(dev, AMD64_GARTTABLEBASE, gatt_base_word(table_phys));
	pci_write_config_dword(dev, AMD64_GARTAPERTURECTL,
			       enabled_aperture_ctl(misc_read(dev, AMD64_GARTAPERTURECTL)));
}

void enable_gart_translations()
{
	if (!have_gart())
		return;
	const u64 table = __pa(agp_gatt_table);
	for_each_gart_node([&](struct pci_dev *dev) { enable_gart_translation(dev, table); });
	amd_flush_garts();
}

void gart_fixup_northbridges()
{
	if (!resume_state.fix_up_north_bridges || !have_gart())
		return;
	printk(KERN_INFO "PCI-DMA: Restoring GART aperture settings\n");
	for_each_gart_node([](struct pci_dev *dev) {
		using namespace amd_nb_rules;
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, resume_state.aperture_order << 1);
		pci_write_config_dword(dev, AMD64_GARTAPERTUREBASE, resume_state.aperture_alloc >> 25);
	});
}

// The private table when no AGP driver keeps the aperture: every node
// must show the same aperture below 4 GiB. 0, or -1 (the bounce buffer
// stays).
int init_amd_gatt(NodeAperture *info)
{
	printk(KERN_INFO "PCI-DMA: Disabling AGP.\n");
	NodeAperture aper = {0, 0};
	bool same = true;
	for_each_gart_node([&](struct pci_dev *dev) {
		using namespace amd_nb_rules;
		const NodeAperture a =
			read_aperture(misc_read(dev, AMD64_GARTAPERTURECTL), misc_read(dev, AMD64_GARTAPERTUREBASE));
		if (!a.base || (aper.base && (a.base != aper.base || a.size != aper.size)))
			same = false;
		aper = a;
	});
	if (!same || !aper.base) {
		printk(KERN_WARNING "PCI-DMA: More than 4GB of RAM and no IOMMU\nfalling back to iommu=soft.\n");
		return -1;
	}

	const unsigned long table_bytes = (aper.size >> PAGE_SHIFT) * sizeof(u32);
	const unsigned int order = get_order(table_bytes);
	const unsigned long table = __get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, order);
	if (!table)
		panic("Cannot allocate GATT table");
	if (gart_memory->set_uncached(table, 1 << order))
		panic("Could not set GART PTEs to uncacheable pages");
	agp_gatt_table = reinterpret_cast<u32 *>(table);
	register_syscore_ops(&gart_syscore_ops);
	flush_gart();
	printk(KERN_INFO "PCI-DMA: aperture base @ %x size %u KB\n", static_cast<unsigned>(aper.base),
	       static_cast<unsigned>(aper.size >> 10));
	*info = aper;
	return 0;
}

void no_gart_iommu()
{
	if (pci_dma_rules::memory_above_4g(max_pfn)) {
		printk(KERN_WARNING "More than 4GB of memory but GART IOMMU not available.\n");
		printk(KERN_WARNING "falling back to iommu=soft.\n");
	}
}

} // namespace

extern "C" {

constinit unsigned long iommu_bus_base;
constinit unsigned long iommu_pages;
constinit u32 *iommu_gatt_base;
constinit dma_addr_t bad_dma_addr;
constinit unsigned long *iommu_gart_bitmap;
constinit u32 gart_unmapped_entry;
constinit struct gart_memory_ops *gart_memory = &real_memory_ops;

// Bytes of the aperture for the IOMMU; 0 lets the start-up choose.
unsigned long iommu_size;
// Flush the GART for every mapping, not only when the allocator wraps.
int iommu_fullflush = 1;
// Keep the aperture from the AGP driver.
int no_agp;

constinit struct dma_map_ops gart_dma_ops = [] {
	struct dma_map_ops ops = {};
	ops.alloc = gart_alloc_coherent;
	ops.free = gart_free_coherent;
	ops.map_page = gart_map_page;
	ops.unmap_page = gart_unmap_page;
	ops.map_sg = gart_map_sg;
	ops.unmap_sg = gart_unmap_sg;
	ops.mapping_error = gart_mapping_error;
	return ops;
}();

constinit struct syscore_ops gart_syscore_ops = {{nullptr, nullptr}, nullptr, gart_resume, nullptr};

void gart_resume(void)
{
	printk(KERN_INFO "PCI-DMA: Resuming GART IOMMU\n");
	gart_fixup_northbridges();
	enable_gart_translations();
}

void set_up_gart_resume(u32 aper_order, u32 aper_alloc)
{
	resume_state = {true, aper_order, aper_alloc};
}

void gart_iommu_shutdown(void)
{
	// The AGP driver's aperture is the driver's to stop.
	if (!no_agp || !have_gart())
		return;
	for_each_gart_node([](struct pci_dev *dev) {
		using namespace amd_nb_rules;
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, misc_read(dev, AMD64_GARTAPERTURECTL) & ~GARTEN);
	});
}

int gart_iommu_init(void)
{
	if (!have_gart())
		return 0;
	// The AMD64 AGP driver, when it starts and reports its bridge, keeps
	// the aperture and its table: the IOMMU then takes the table's upper
	// part. Otherwise the IOMMU makes a table of its own.
	struct agp_kern_info agp_info;
	no_agp = no_agp || agp_amd64_init() < 0 || agp_copy_info(agp_bridge, &agp_info) < 0;
	NodeAperture info = {0, 0};
	if (!no_agp)
		info = {agp_info.aper_base, static_cast<u64>(agp_info.aper_size) << 20};
	if (no_iommu || (!force_iommu && !pci_dma_rules::memory_above_4g(max_pfn)) || !gart_iommu_aperture ||
	    (no_agp && init_amd_gatt(&info) < 0)) {
		no_gart_iommu();
		return 0;
	}

	gart_memory->map_aperture(info.base, info.base + info.size);
	printk(KERN_INFO "PCI-DMA: using GART IOMMU.\n");
	iommu_size = static_cast<unsigned long>(iommu_area_size(info.base, info.size, !no_agp, iommu_size));
	if (!iommu_size) {
		// An area no larger than the emergency pages maps nothing: a
		// private table goes again, cacheable as it came (the AGP
		// driver's stays with it), and the bounce buffer stays.
		if (no_agp) {
			unregister_syscore_ops(&gart_syscore_ops);
			const unsigned int order = get_order((info.size >> PAGE_SHIFT) * sizeof(u32));
			gart_memory->set_write_back(reinterpret_cast<unsigned long>(agp_gatt_table), 1 << order);
			free_pages(reinterpret_cast<unsigned long>(agp_gatt_table), order);
			agp_gatt_table = nullptr;
		}
		no_gart_iommu();
		return 0;
	}
	if (iommu_size < MIB64)
		printk(KERN_WARNING "PCI-DMA: Warning: Small IOMMU %luMB. Consider increasing the AGP aperture in BIOS\n",
		       iommu_size >> 20);
	iommu_pages = iommu_size >> PAGE_SHIFT;

	iommu_gart_bitmap = reinterpret_cast<unsigned long *>(
		__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, get_order(iommu_pages / 8)));
	if (!iommu_gart_bitmap)
		panic("Cannot allocate iommu bitmap\n");
	bitmap_set(iommu_gart_bitmap, 0, EMERGENCY_PAGES);
	printk(KERN_INFO "PCI-DMA: Reserving %luMB of IOMMU area in the AGP aperture\n", iommu_size >> 20);

	agp_memory_reserved = static_cast<int>(iommu_size);
	iommu_bus_base = info.base + info.size - iommu_size;
	bad_dma_addr = iommu_bus_base;
	iommu_gatt_base = agp_gatt_table + ((info.size - iommu_size) >> PAGE_SHIFT);

	// No processor may keep lines of the area, which now reaches other
	// memory through the GART.
	gart_memory->hide_area(reinterpret_cast<unsigned long>(__va(iommu_bus_base)),
			       static_cast<int>(iommu_pages));
	gart_memory->write_back_caches();
	enable_gart_translations();

	const unsigned long scratch = get_zeroed_page(GFP_KERNEL);
	if (!scratch)
		panic("Cannot allocate iommu scratch page");
	gart_unmapped_entry = gart_entry(__pa(scratch));
	for (unsigned long i = EMERGENCY_PAGES; i < iommu_pages; i++)
		iommu_gatt_base[i] = gart_unmapped_entry;

	flush_gart();
	dma_ops = &gart_dma_ops;
	x86_platform.iommu_shutdown = gart_iommu_shutdown;
	swiotlb = 0;
	return 0;
}

void __init gart_parse_options(char *p)
{
	const GartSwitches switches = {iommu_size,	   iommu_fullflush,
				       no_agp,		   fix_aperture,
				       gart_iommu_aperture_allowed, fallback_aper_force,
				       fallback_aper_order};
	parse_gart_option(
		p, switches,
		[](const char *s, const char **end) {
			char *e = const_cast<char *>(s);
			const unsigned long long n = simple_strtoull(s, &e, 0);
			*end = e;
			return n;
		});
}

} // extern "C"
