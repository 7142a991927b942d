// The AMD GART aperture's start-up switches.
#include <asm/gart.h>

extern "C" {
int gart_iommu_aperture_disabled;
int gart_iommu_aperture_allowed;
}
