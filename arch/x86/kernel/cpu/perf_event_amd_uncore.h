// The AMD shared-unit PMUs: the northbridge and L2-cache counters
// (perf_event_amd_uncore.cpp) and the IOMMU counters
// (perf_event_amd_iommu.cpp).
#pragma once

#include <varno/perf_event.h>

// What the shared units refuse: sampling, a task-bound event, and any
// mode filter (they count everything on their unit).
static inline bool amd_shared_unit_refuses(const struct perf_event *event)
{
	return event->attr.sample_period || (event->attach_state & PERF_ATTACHED_TASK) || event->attr.exclude_user ||
	       event->attr.exclude_kernel || event->attr.exclude_host || event->attr.exclude_guest;
}

extern "C" {
extern struct pmu amd_nb_pmu;
extern struct pmu amd_l2_pmu;
// The "amd_iommu" PMU.
struct pmu *perf_iommu_pmu(void);
}
