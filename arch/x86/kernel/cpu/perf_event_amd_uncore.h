// The AMD shared-unit PMUs: the northbridge and L2-cache counters
// (perf_event_amd_uncore.cpp) and the IOMMU counters
// (perf_event_amd_iommu.cpp).
#pragma once

#include <varno/perf_event.h>

extern "C" {
extern struct pmu amd_nb_pmu;
extern struct pmu amd_l2_pmu;
// The "amd_iommu" PMU.
struct pmu *perf_iommu_pmu(void);
}
