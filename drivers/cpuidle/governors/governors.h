// The idle governors' per-processor records, for the governors and their
// in-kernel tests.
#pragma once

#include "menu_rules.h"

#include <varno/cpuidle.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct ladder_device_state {
	struct {
		u32 promotion_count;
		u32 demotion_count;
		u32 promotion_time; // µs
		u32 demotion_time;  // µs
	} threshold;
	struct {
		u32 promotion_count; // qualifying periods in a row
		u32 demotion_count;
	} stats;
};

struct ladder_device {
	struct ladder_device_state states[CPUIDLE_STATE_MAX];
	int last_state_idx;
};

// Each processor's record, used only by its own idle loop with interrupts
// off, or with the framework paused.
DECLARE_PER_CPU(struct ladder_device, ladder_devices);
DECLARE_PER_CPU(struct menu_device, menu_devices);

extern "C" {
extern struct cpuidle_governor ladder_governor;
extern struct cpuidle_governor menu_governor;
}
