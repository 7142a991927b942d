// The AMD drivers' shared declarations: the north-bridge slot table of
// the core driver and the instruction-based samplers' capability word.
#pragma once

#include <varno/perf_event.h>
#include <varno/types.h>

#include "perf_event.h"

// One per north bridge, shared by its cores (refcnt) from a core's
// prepare step to its dead step. owners[i] is the event holding counter
// slot i; slots change only by compare-and-exchange.
struct amd_nb {
	int nb_id; // -1 until bound
	int refcnt;
	struct perf_event *owners[X86_PMC_IDX_MAX];
	struct event_constraint event_constraints[X86_PMC_IDX_MAX];
};

// The 12-bit event code: config bits 0-7, and bits 32-35 as bits 8-11.
static inline unsigned int amd_get_event_code(const struct hw_perf_event *hwc)
{
	return static_cast<unsigned int>(((hwc->config >> 24) & 0x0f00) | (hwc->config & 0x00ff));
}

extern "C" {
u32 get_ibs_caps(void);
u16 amd_get_nb_id(int cpu);
int amd_pmu_init(void);
void amd_pmu_enable_virt(void);
void amd_pmu_disable_virt(void);
struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *cpuc, struct perf_event *event);
}

// The dynamic type of "ibs_op" (op) or "ibs_fetch", -1 without IBS; for
// the in-kernel tests.
int amd_ibs_pmu_type(bool op);

// The control value with the host/guest-only bits the exclusions ask for.
u64 amd_host_guest_bits(u64 config, bool exclude_host, bool exclude_guest);
