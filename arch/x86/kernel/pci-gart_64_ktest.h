// The GART IOMMU over the stand-in northbridges, for its own tests and
// for those of the AGP driver it shares the aperture with: both nodes
// show an aperture at 0xd0000000, which is no RAM here, the memory steps
// of the start (direct mapping, hiding the area, cache write-back, the
// uncached table) are recorded instead of made, and every global the
// start changes comes back when a test ends.
#pragma once

#include "amd_nb_stand_in.h"
#include "pci-gart_64_internal.h"
#include <asm/gart.h>
#include <asm/iommu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/dma-mapping.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/swiotlb.h>
#include <varno/syscore_ops.h>

namespace gart_ktest {

inline constexpr u64 APER_BASE = 0xd0000000;
inline constexpr u64 APER_SIZE = 32ULL << 20;
inline constexpr u32 APER_BASE_WORD = APER_BASE >> 25;

// The memory steps of a start, as recorded instead of made.
struct MemoryCalls {
	int map, hide, write_back, uncached, cached;
	u64 map_start, map_end;
	unsigned long hide_addr;
	int hide_pages, uncached_pages, cached_pages;
};
inline constinit MemoryCalls calls;

inline constinit struct gart_memory_ops recording_ops = {
	[](u64 start, u64 end) {
		calls.map++, calls.map_start = start, calls.map_end = end;
		return 0;
	},
	[](unsigned long addr, int pages) {
		calls.hide++, calls.hide_addr = addr, calls.hide_pages = pages;
		return 0;
	},
	[] {
		calls.write_back++;
		return 0;
	},
	[](unsigned long, int pages) {
		calls.uncached++, calls.uncached_pages = pages;
		return 0;
	},
	[](unsigned long, int pages) {
		calls.cached++, calls.cached_pages = pages;
		return 0;
	},
};

// The stand-in northbridges with a GART, and every switch and record of
// the GART IOMMU as it was before the test.
struct GartScope {
	amd_nb_stand_in::ListScope list;
	struct dma_map_ops *dma_ops_ = dma_ops;
	void (*shutdown_)(void) = x86_platform.iommu_shutdown;
	int ints_[8] = {swiotlb,  force_iommu,	 iommu_fullflush,     no_agp,
			iommu_merge, panic_on_overflow, gart_iommu_aperture, no_iommu};
	unsigned long iommu_size_ = iommu_size;
	struct gart_memory_ops *memory_ = gart_memory;
	u32 *gatt_ = agp_gatt_table;
	int reserved_ = agp_memory_reserved;
	unsigned long bus_base_ = iommu_bus_base, pages_ = iommu_pages;
	u32 *gatt_base_ = iommu_gatt_base;
	dma_addr_t bad_ = bad_dma_addr;
	unsigned long *bitmap_ = iommu_gart_bitmap;
	u32 unmapped_ = gart_unmapped_entry;
	gart_rules::AllocState alloc_ = gart_internal::alloc_state;
	gart_internal::ResumeState resume_ = gart_internal::resume_state;

	GartScope()
	{
		calls = {};
		gart_memory = &recording_ops;
		agp_gatt_table = nullptr, iommu_gart_bitmap = nullptr, gart_unmapped_entry = 0;
		gart_internal::alloc_state = {0, false};
		gart_internal::resume_state = {false, 0, 0};
		force_iommu = 1, iommu_fullflush = 1, no_agp = 0, iommu_merge = 1, panic_on_overflow = 0;
		gart_iommu_aperture = 1, no_iommu = 0, iommu_size = 0;
	}
	~GartScope()
	{
		if (agp_gatt_table != gatt_) {
			unregister_syscore_ops(&gart_syscore_ops);
			free_pages(reinterpret_cast<unsigned long>(agp_gatt_table),
				   get_order((APER_SIZE >> PAGE_SHIFT) * sizeof(u32)));
		}
		if (iommu_gart_bitmap != bitmap_)
			free_pages(reinterpret_cast<unsigned long>(iommu_gart_bitmap), get_order(iommu_pages / 8));
		// The scratch page lies below 4 GiB on the test machine: the
		// entry's low word is its address.
		if (gart_unmapped_entry != unmapped_)
			free_page(reinterpret_cast<unsigned long>(__va(gart_unmapped_entry & ~0xfffu)));
		dma_ops = dma_ops_;
		x86_platform.iommu_shutdown = shutdown_;
		swiotlb = ints_[0], force_iommu = ints_[1], iommu_fullflush = ints_[2], no_agp = ints_[3];
		iommu_merge = ints_[4], panic_on_overflow = ints_[5], gart_iommu_aperture = ints_[6];
		no_iommu = ints_[7];
		iommu_size = iommu_size_;
		gart_memory = memory_;
		agp_gatt_table = gatt_, agp_memory_reserved = reserved_;
		iommu_bus_base = bus_base_, iommu_pages = pages_, iommu_gatt_base = gatt_base_;
		bad_dma_addr = bad_, iommu_gart_bitmap = bitmap_, gart_unmapped_entry = unmapped_;
		gart_internal::alloc_state = alloc_;
		gart_internal::resume_state = resume_;
	}
};

// Lists the stand-in nodes with the given aperture words and the GART
// flag, ready for gart_iommu_init.
inline bool stand_in_gart(u32 ctl0, u32 base0, u32 ctl1, u32 base1)
{
	using namespace amd_nb_stand_in;
	if (amd_cache_northbridges() || amd_nb_num() != NODES)
		return false;
	amd_northbridges.flags = AMD_NB_GART;
	if (amd_cache_gart())
		return false;
	nodes[0].misc[AMD64_GARTAPERTURECTL / 4] = ctl0;
	nodes[0].misc[AMD64_GARTAPERTUREBASE / 4] = base0;
	nodes[1].misc[AMD64_GARTAPERTURECTL / 4] = ctl1;
	nodes[1].misc[AMD64_GARTAPERTUREBASE / 4] = base1;
	return true;
}

} // namespace gart_ktest
