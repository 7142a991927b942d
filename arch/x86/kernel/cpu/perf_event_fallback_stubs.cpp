// Stand-ins for the drivers of processors without architectural
// performance monitoring (P6 family, Knights Corner, NetBurst), so that the
// Intel driver's hand-over links before those drivers are built. TO BE
// REPLACED: the file goes when perf_event_p6.cpp, perf_event_knc.cpp and
// perf_event_p4.cpp define these functions; until then such processors
// keep software events only.
#include <varno/errno.h>

#include "perf_event.h"

extern "C" int p6_pmu_init(void) { return -ENODEV; }
extern "C" int knc_pmu_init(void) { return -ENODEV; }
extern "C" int p4_pmu_init(void) { return -ENODEV; }
