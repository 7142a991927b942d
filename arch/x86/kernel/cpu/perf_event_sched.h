// Counter assignment by constraint weight: the search the x86
// performance-monitoring core runs when a set of events must share the
// counters. Pure: it sees only the events' constraints, so that host tests
// run it over constraint tables; the kernel calls it from
// perf_assign_events.
#pragma once

#include <varno/types.h>

// The counters one event may use and how to match it to a table entry.
struct event_constraint {
	union {
		unsigned long idxmsk[1];
		u64 idxmsk64;
	};
	u64 code;
	u64 cmask;
	int weight;
	int overlap;
	int flags;
};

namespace x86_perf {

inline constexpr int X86_PMC_IDX_MAX = 64;
inline constexpr int X86_PMC_IDX_FIXED = 32;
// General counters are searched below this index.
inline constexpr int X86_PMC_IDX_GENERAL_END = 32;

// The number of counters a mask allows (constant-evaluated for the
// tables, and at run time without a library call).
constexpr int counter_weight(u64 mask)
{
	int n = 0;
	for (; mask; mask &= mask - 1)
		n++;
	return n;
}

// The saved positions of the search, for constraints that overlap.
inline constexpr int SCHED_STATES_MAX = 2;

struct sched_state {
	int weight;
	int event;   // position in the constraint list
	int counter; // counter index to try next
	int unassigned;
	u64 used;
};

// Returns the number of events left without a counter (0: complete) and,
// when assign is given, the counter of each placed event. n events with
// constraints c[0..n-1]; wmin and wmax bound their weights. warn_overlap
// is called once per search that would need a third saved state.
template <typename Warn>
int assign_by_weight(const event_constraint *const *c, int n, int wmin, int wmax, int *assign, Warn warn_overlap)
{
	sched_state state{wmin, -1, 0, n, 0};
	sched_state saved[SCHED_STATES_MAX];
	int nr_saved = 0;
	bool warned = false;

	// The first event of the current weight, from position `from`.
	auto next_of_weight = [&](int from) {
		for (int i = from; i < n; i++)
			if (c[i]->weight == state.weight)
				return i;
		return -1;
	};
	// Moves to the next event: same weight later in the list, else the
	// lowest position of the next weight up; false past wmax.
	auto next_event = [&]() {
		int i = next_of_weight(state.event + 1);
		while (i < 0) {
			if (++state.weight > wmax)
				return false;
			i = next_of_weight(0);
		}
		state.event = i;
		state.counter = 0;
		return true;
	};

	if (n <= 0)
		return 0;
	state.event = -1;
	state.weight = wmin;
	if (!next_event())
		return state.unassigned;

	for (;;) {
		const event_constraint *ec = c[state.event];
		int found = -1;
		// Fixed counters first when the constraint allows one (after a
		// step back from a fixed counter, the ones above it, then the
		// general counters from the first).
		const bool from_fixed = state.counter >= X86_PMC_IDX_FIXED;
		if ((ec->idxmsk64 & ~((1ULL << X86_PMC_IDX_FIXED) - 1)) && (state.counter == 0 || from_fixed)) {
			for (int idx = from_fixed ? state.counter : X86_PMC_IDX_FIXED; idx < X86_PMC_IDX_MAX; idx++) {
				const u64 bit = 1ULL << idx;
				if ((ec->idxmsk64 & bit) && !(state.used & bit)) {
					found = idx;
					break;
				}
			}
		}
		if (found < 0) {
			for (int idx = from_fixed ? 0 : state.counter; idx < X86_PMC_IDX_GENERAL_END; idx++) {
				const u64 bit = 1ULL << idx;
				if ((ec->idxmsk64 & bit) && !(state.used & bit)) {
					found = idx;
					break;
				}
			}
		}
		if (found < 0) {
			// Back to the last saved choice, one counter further.
			if (!nr_saved)
				return state.unassigned;
			state = saved[--nr_saved];
			state.used &= ~(1ULL << state.counter);
			state.counter++;
			continue;
		}
		state.counter = found;
		state.used |= 1ULL << found;
		if (ec->overlap) {
			if (nr_saved < SCHED_STATES_MAX)
				saved[nr_saved++] = state;
			else if (!warned) {
				warned = true;
				warn_overlap();
			}
		}
		if (assign)
			assign[state.event] = found;
		if (--state.unassigned == 0)
			return 0;
		if (!next_event())
			return state.unassigned;
	}
}

} // namespace x86_perf
