// The AMD GART aperture's switches that chipset quirks and boot options
// set before the aperture is looked for, and its early checks.
#pragma once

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

void early_gart_iommu_check(void);
// One item of "iommu=": the GART's own words.
void gart_parse_options(char *item);
// The GART's detection entry: -19 not applicable, 0 no aperture to use,
// 1 an aperture is ready on every northbridge.
int gart_iommu_hole_init(void);
}
