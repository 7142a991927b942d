// The CPU deadline heap: positions 0..size-1 of elements hold the heap,
// each parent's deadline not before its children's; elements[c].idx is
// processor c's position.
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "cpudeadline.h"

namespace {
constexpr int parent(int i)
{
	return (i - 1) >> 1;
}
constexpr int left_child(int i)
{
	return (i << 1) + 1;
}
constexpr int right_child(int i)
{
	return (i << 1) + 2;
}

void exchange(struct cpudl *cp, int a, int b)
{
	struct cpudl_item *e = cp->elements;
	const int cpu_a = e[a].cpu, cpu_b = e[b].cpu;
	const u64 dl_a = e[a].dl;
	e[a].dl = e[b].dl;
	e[a].cpu = cpu_b;
	e[b].dl = dl_a;
	e[b].cpu = cpu_a;
	e[cpu_b].idx = a;
	e[cpu_a].idx = b;
}

void heapify_down(struct cpudl *cp, int idx)
{
	struct cpudl_item *e = cp->elements;
	for (;;) {
		const int l = left_child(idx), r = right_child(idx);
		int largest = idx;
		if (l < cp->size && dl_time_before(e[idx].dl, e[l].dl))
			largest = l;
		if (r < cp->size && dl_time_before(e[largest].dl, e[r].dl))
			largest = r;
		if (largest == idx)
			return;
		exchange(cp, largest, idx);
		idx = largest;
	}
}

void heapify_up(struct cpudl *cp, int idx)
{
	struct cpudl_item *e = cp->elements;
	while (idx > 0 && dl_time_before(e[parent(idx)].dl, e[idx].dl)) {
		exchange(cp, idx, parent(idx));
		idx = parent(idx);
	}
}

void change_key(struct cpudl *cp, int idx, u64 new_dl)
{
	if (dl_time_before(new_dl, cp->elements[idx].dl)) {
		cp->elements[idx].dl = new_dl;
		heapify_down(cp, idx);
	} else {
		cp->elements[idx].dl = new_dl;
		heapify_up(cp, idx);
	}
}
} // namespace

extern "C" int cpudl_init(struct cpudl *cp)
{
	memset(cp, 0, sizeof(*cp));
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cp->elements = static_cast<struct cpudl_item *>(kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL));
	if (!cp->elements)
		return -ENOMEM;
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cp->elements[cpu].idx = -1;
	cpumask_setall(&cp->free_cpus);
	return 0;
}

extern "C" void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}

extern "C" void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
	WARN_ON(!cpumask_test_cpu(cpu, cpu_present_mask));
	RawSpinLockIrqSaveGuard guard(cp->lock);
	struct cpudl_item *e = cp->elements;
	const int old_idx = e[cpu].idx;
	if (!is_valid) {
		if (old_idx == -1)
			return;
		// The last item takes the removed one's place, then moves to
		// where it belongs in whichever direction.
		const int last = cp->size - 1;
		const int moved = e[last].cpu;
		e[old_idx].dl = e[last].dl;
		e[old_idx].cpu = moved;
		cp->size--;
		e[moved].idx = old_idx;
		e[cpu].idx = -1;
		int idx = old_idx;
		while (idx > 0 && dl_time_before(e[parent(idx)].dl, e[idx].dl)) {
			exchange(cp, idx, parent(idx));
			idx = parent(idx);
		}
		cpumask_set_cpu(static_cast<unsigned>(cpu), &cp->free_cpus);
		heapify_down(cp, idx);
		return;
	}
	if (old_idx == -1) {
		// A new leaf only ever rises. (Giving it a placeholder key of 0
		// and changing that would sift a deadline past the clock's sign
		// wrap the wrong way.)
		const int pos = cp->size++;
		e[pos].dl = dl;
		e[pos].cpu = cpu;
		e[cpu].idx = pos;
		heapify_up(cp, pos);
		cpumask_clear_cpu(cpu, &cp->free_cpus);
	} else {
		change_key(cp, old_idx, dl);
	}
}

extern "C" int cpudl_find_deadline(struct cpudl *cp, u64 deadline, const struct cpumask *allowed,
				   struct cpumask *later_mask)
{
	int best = -1;
	if (later_mask && cpumask_and(later_mask, &cp->free_cpus, allowed) &&
	    cpumask_and(later_mask, later_mask, cpu_active_mask)) {
		best = static_cast<int>(cpumask_any(later_mask));
	} else {
		// An unlocked look at the top: the caller re-checks its choice
		// under the chosen processor's run-queue lock.
		const int size = __atomic_load_n(&cp->size, __ATOMIC_RELAXED);
		const int top = size > 0 ? __atomic_load_n(&cp->elements[0].cpu, __ATOMIC_RELAXED) : -1;
		if (top >= 0 && cpumask_test_cpu(top, allowed) &&
		    dl_time_before(deadline, __atomic_load_n(&cp->elements[0].dl, __ATOMIC_RELAXED))) {
			best = top;
			if (later_mask)
				cpumask_set_cpu(static_cast<unsigned>(best), later_mask);
		}
	}
	WARN_ON(best != -1 && !cpumask_test_cpu(best, cpu_present_mask));
	return best;
}
