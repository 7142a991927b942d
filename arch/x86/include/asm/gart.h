// The AMD GART aperture's switches that chipset quirks and boot options
// set before the aperture is looked for, and its early checks.
#pragma once

#include <varno/agp_backend.h>
#include <varno/types.h>

struct dma_map_ops;
struct syscore_ops;

// The memory steps of the GART IOMMU's start, which a test replaces: put
// the aperture in the kernel's direct mapping, hide the direct mapping
// of the IOMMU area, write back and invalidate every processor's caches,
// and make the private table uncacheable. Each returns 0 or an error.
struct gart_memory_ops {
	int (*map_aperture)(u64 start, u64 end);
	int (*hide_area)(unsigned long addr, int pages);
	int (*write_back_caches)(void);
	int (*set_uncached)(unsigned long addr, int pages);
	// Undoes set_uncached, for a table given back unused.
	int (*set_write_back)(unsigned long addr, int pages);
};

extern "C" {
// Set by a chipset quirk: no aperture is to be used on this board.
extern int gart_iommu_aperture_disabled;
// "iommu=allowed": keep the aperture even where a quirk would disable it.
extern int gart_iommu_aperture_allowed;
// A northbridge was seen by the aperture check.
extern int gart_iommu_aperture;
// "iommu=noaperture" clears it: leave the northbridges as they are.
extern int fix_aperture;
// The order (32 MiB << order) of an aperture made from RAM, and
// whether to make one whatever the firmware left.
extern int fallback_aper_order;
extern int fallback_aper_force;
// Reserve RAM that the firmware left under an enabled aperture.
extern int gart_fix_e820;
extern int printed_gart_size_msg;

// The GART IOMMU's area size, flush mode and AGP switch.
extern unsigned long iommu_size;
extern int iommu_fullflush;
extern int no_agp;

// The aperture's table (agp_gatt_table) and the bytes of the aperture the
// IOMMU keeps (agp_memory_reserved) belong to the AGP backend.

// The AMD64 AGP driver (drivers/char/agp/amd64-agp.cpp), which the GART
// IOMMU starts to share the aperture: 0 with a bridge registered, else a
// negative error. agp_amd64_mod_init is its initcall, agp_amd64_cleanup
// its exit; agp_aperture_valid checks (and the first time reserves) an
// aperture.
int agp_amd64_init(void);
int agp_amd64_mod_init(void);
void agp_amd64_cleanup(void);
bool agp_aperture_valid(u64 address, u32 size);
// The IOMMU area: its bus address, pages, part of the table, and the
// error address of its mappings (the emergency pages).
extern unsigned long iommu_bus_base;
extern unsigned long iommu_pages;
extern u32 *iommu_gatt_base;
extern dma_addr_t bad_dma_addr;
// One bit per area page, under the bitmap lock.
extern unsigned long *iommu_gart_bitmap;
// The entry of every unused page: the zeroed scratch page.
extern u32 gart_unmapped_entry;
extern struct dma_map_ops gart_dma_ops;
extern struct syscore_ops gart_syscore_ops;
extern struct gart_memory_ops *gart_memory;

void early_gart_iommu_check(void);
// Puts the IOMMU in front of DMA when the aperture allows; always 0.
int gart_iommu_init(void);
void gart_iommu_shutdown(void);
// The aperture the start-up allocated, for the northbridges on resume.
void set_up_gart_resume(u32 aper_order, u32 aper_alloc);
void gart_resume(void);
// One item of "iommu=": the GART's own words.
void gart_parse_options(char *item);
// The GART's detection entry: -19 not applicable, 0 no aperture to use,
// 1 an aperture is ready on every northbridge.
int gart_iommu_hole_init(void);
}
