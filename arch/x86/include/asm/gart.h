// The AMD GART aperture's switches that chipset quirks and boot options
// set before the aperture is looked for.
#pragma once

extern "C" {
// Set by a chipset quirk: no aperture is to be used on this board.
extern int gart_iommu_aperture_disabled;
// "iommu=allowed": keep the aperture even where a quirk would disable it.
extern int gart_iommu_aperture_allowed;
}
