// The Intel idle driver's model records and the two steps its in-kernel
// tests drive without the hardware: filling the driver's states from a
// model table, and entering a state.
#pragma once

#include "intel_idle_rules.h"

#include <varno/cpuidle.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/types.h>

// One per model family.
struct idle_cpu {
	const struct cpuidle_state *state_table; // ended by an entry without `enter`
	unsigned long auto_demotion_disable_flags; // bits cleared in the package C-state configuration
	bool disable_promotion_to_c1e;
};

extern "C" {
int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
extern const struct cpuidle_state nehalem_cstates[], atom_cstates[], snb_cstates[], byt_cstates[], ivb_cstates[],
	ivt_cstates[], ivt_cstates_4s[], ivt_cstates_8s[], hsw_cstates[], avn_cstates[];
extern const struct idle_cpu idle_cpu_nehalem, idle_cpu_atom, idle_cpu_lincroft, idle_cpu_snb, idle_cpu_byt,
	idle_cpu_ivb, idle_cpu_ivt, idle_cpu_hsw, idle_cpu_avn;
}

// The parameter "intel_idle.max_cstate".
int intel_idle_max_cstate();

// Steps 1 to 4 of the start: 0 when this processor can run the driver
// (its model record in *found and the MWAIT leaf's EDX in *substates),
// else the refusal.
int intel_idle_probe(const struct idle_cpu **found, u32 *substates);

// Steps 5 to 10: the model's states, the hardware switches, the driver and
// a device for every online processor. 0, or the error with nothing left
// registered.
int intel_idle_start(const struct idle_cpu *model, u32 substates);

extern "C" void intel_idle_exit(void);

// The driver's states from a model table: the core's polling state at 0,
// then each entry the processor has, up to max_cstate entries counted
// from the first. halts_tsc(reason) is called for a state that stops a
// time-stamp counter that is not non-stop.
template <typename HaltsTsc>
void intel_idle_fill_states(struct cpuidle_driver *drv, const struct cpuidle_state *table, u32 mwait_substates,
			    int max_cstate, bool nonstop_tsc, HaltsTsc halts_tsc)
{
	using namespace intel_idle_rules;
	drv->state_count = 1;
	for (int cstate = 0; cstate < CPUIDLE_STATE_MAX && table[cstate].enter; cstate++) {
		const unsigned int hint = hint_of_flags(table[cstate].flags);
		const Entry verdict = entry_verdict(cstate + 1, max_cstate, mwait_substates, hint);
		if (verdict == Entry::stop) {
			printk(KERN_DEFAULT "intel_idle: max_cstate %d reached\n", max_cstate);
			break;
		}
		if (verdict == Entry::skip)
			continue;
		if (drv->state_count >= CPUIDLE_STATE_MAX)
			break;
		if (intel_idle_rules::halts_tsc(hint, nonstop_tsc))
			halts_tsc("TSC halts in idle states deeper than C2");
		drv->states[drv->state_count] = table[cstate];
		drv->state_count++;
	}
}

// Entering a state with interrupts off. The platform gives leave_mm,
// the broadcast notifications and the wait on the task's flags word.
template <typename Platform>
int intel_idle_enter(struct cpuidle_driver *drv, int index, u32 lapic_timer_reliable_states, Platform &platform)
{
	using namespace intel_idle_rules;
	const struct cpuidle_state *state = &drv->states[index];
	const unsigned int hint = hint_of_flags(state->flags);
	const unsigned int cstate = cstate_of_hint(hint);
	if (state->flags & STATE_TLB_FLUSHED)
		platform.leave_mm();
	const bool broadcast = timer_stops(lapic_timer_reliable_states, cstate);
	if (broadcast)
		platform.broadcast_enter();
	platform.mwait(hint);
	if (broadcast)
		platform.broadcast_exit();
	return index;
}
