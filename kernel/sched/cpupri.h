// The CPU priority map: for each level of importance, the processors of a
// root domain that run work of that level, so that the real-time class can
// find, without a run-queue lock, where a task would preempt the least.
#pragma once

#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/types.h>

// Levels: -1 not in the map, 0 idle, 1 normal work, 2 to 101 real-time
// priority 99 down to 0. A higher level is more important work.
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_IDLE = 0;
constexpr int CPUPRI_NORMAL = 1;
constexpr int CPUPRI_NR_PRIORITIES = 102;

struct cpupri_vec {
	atomic_t count; // processors at this level
	cpumask_t mask; // which; a bit is set before count rises, cleared after it falls
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	// Each processor's level, nr_cpu_ids entries; written under that
	// processor's run-queue lock.
	int *cpu_to_pri;
};

// A task or queue priority (-1 invalid, 140 idle, 100..139 normal, 0..99
// real-time) as a level.
constexpr int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == 140)
		return CPUPRI_IDLE;
	if (prio >= 100)
		return CPUPRI_NORMAL;
	return 101 - prio;
}
static_assert(convert_prio(99) == 2 && convert_prio(0) == 101 && convert_prio(120) == CPUPRI_NORMAL);

extern "C" {
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
// Caller holds cpu's run-queue lock.
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
// Whether some processor of allowed runs below the level of prio; with
// lowest_mask, fills it with the allowed processors of the lowest such
// level. Lock-free; the answer is re-checked under the target's lock.
int cpupri_find_prio(struct cpupri *cp, int prio, const struct cpumask *allowed, struct cpumask *lowest_mask);
}
