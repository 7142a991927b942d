// The CPU deadline heap of a root domain: a max-heap of its processors by
// the earliest deadline queued on each (the top has the latest one), and
// the set of processors that run no deadline task at all.
#pragma once

#include <varno/cpumask.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// Deadlines compare by signed difference, so the clock may wrap.
static inline bool dl_time_before(u64 a, u64 b)
{
	return static_cast<s64>(a - b) < 0;
}

// Entry i is both heap position i (dl, cpu) and processor i's index in
// the heap (idx, -1 when absent).
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

struct cpudl {
	// Guards everything below; taken with interrupts saved, inside
	// run-queue locks. cpudl_find reads position 0 and free_cpus without it.
	raw_spinlock_t lock;
	int size;
	cpumask_t free_cpus; // exactly the processors not in the heap
	struct cpudl_item *elements;
};

extern "C" {
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
// Enters, moves (is_valid) or removes cpu with its earliest deadline dl.
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
// A processor where a task with this deadline and these allowed
// processors would run soonest: a free active one (all of them into
// later_mask), else the top of the heap if its deadline is later; or -1.
int cpudl_find_deadline(struct cpudl *cp, u64 deadline, const struct cpumask *allowed,
			struct cpumask *later_mask);
}
