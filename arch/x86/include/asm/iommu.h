// The platform's IOMMU switches.
#pragma once

extern "C" {
// Translate every DMA mapping, not only those a device cannot reach.
extern int force_iommu;
}
