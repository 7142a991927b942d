// The CPU priority map. Each processor sits at one level or none. Writers
// (one per processor, under its run-queue lock) enter the new level before
// leaving the old one, so a reader walking the levels without a lock sees
// a processor whose priority rises at least once.
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "cpupri.h"

extern "C" int cpupri_init(struct cpupri *cp)
{
	memset(cp, 0, sizeof(*cp));
	for (auto &vec : cp->pri_to_cpu) {
		atomic_set(&vec.count, 0);
		cpumask_clear(&vec.mask);
	}
	cp->cpu_to_pri = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;
}

extern "C" void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}

extern "C" void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu(static_cast<unsigned>(cpu), &vec->mask);
		__atomic_thread_fence(__ATOMIC_RELEASE);
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		atomic_dec(&vec->count);
		__atomic_thread_fence(__ATOMIC_RELEASE);
		cpumask_clear_cpu(cpu, &vec->mask);
	}
	*currpri = newpri;
}

extern "C" int cpupri_find_prio(struct cpupri *cp, int prio, const struct cpumask *allowed,
				struct cpumask *lowest_mask)
{
	const int task_pri = convert_prio(prio);
	BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
	for (int idx = 0; idx < task_pri; idx++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
		// The count first: a level whose count is 0 is skipped without
		// looking at its mask, which the writer fills before counting.
		if (!atomic_read(&vec->count))
			continue;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (!cpumask_intersects(allowed, &vec->mask))
			continue;
		if (lowest_mask) {
			cpumask_and(lowest_mask, allowed, &vec->mask);
			// Emptied between the two reads: as if it had been empty.
			if (cpumask_empty(lowest_mask))
				continue;
		}
		return 1;
	}
	return 0;
}
