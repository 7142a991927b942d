// The books on breakpoint slots: how many breakpoints could be active on
// a processor at once, counting those bound to the processor and, for
// task-bound ones, the worst case of any one task. A new breakpoint is
// refused when some processor it may run on could find no free register.
//
// The rules are written against a `Books` type that gives the per-processor
// records and the task-bound breakpoints; the kernel's books
// (hw_breakpoint.cpp) and the host tests' both run this one copy.
#pragma once

#include <uapi/varno/hw_breakpoint.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace hw_breakpoint_slots {

// Slot classes: x86 has one register pool for data and instructions.
enum bp_type_idx {
	TYPE_INST = 0,
	TYPE_DATA = 0,
	TYPE_MAX = 1,
};

// Per processor and class.
struct bp_cpuinfo {
	// Breakpoints bound to this processor and to no task.
	unsigned int cpu_pinned;
	// Entry i: the number of tasks with i + 1 breakpoints able to run on
	// this processor (nr_slots entries).
	unsigned int *tsk_pinned;
	// Breakpoints that could be multiplexed: none so far, always 0.
	unsigned int flexible;
};

// The most breakpoints any one task has here: the highest i + 1 with a
// nonzero histogram entry, 0 if none.
constexpr unsigned int max_task_bp_pinned(const bp_cpuinfo &info, int nr_slots)
{
	for (int i = nr_slots - 1; i >= 0; i--)
		if (info.tsk_pinned[i] > 0)
			return static_cast<unsigned int>(i + 1);
	return 0;
}

// Moves a task with `count` breakpoints here to count + weight; entries
// below 0 are skipped (no breakpoint before, or none left after).
constexpr void toggle_bp_task_slot(bp_cpuinfo &info, int count, int weight)
{
	const int old_idx = count - 1;
	const int new_idx = old_idx + weight;
	if (old_idx >= 0)
		info.tsk_pinned[old_idx]--;
	if (new_idx >= 0)
		info.tsk_pinned[new_idx]++;
}

// What Books gives, for a breakpoint reference `Bp`:
//   bool initialized();  int nr_slots();
//   bp_cpuinfo &info(int cpu, int type);
//   template <class F> void each_cpu(Bp, F)  each processor it may run on
//   bool has_task(Bp);   int cpu(Bp);
//   int task_bp_pinned(int cpu, Bp, int type)    its task's breakpoints
//       there that are in the task list (this one included once listed)
//   void list_add(Bp);   void list_del(Bp);
//   unsigned int bp_type(Bp);  int weight(Bp);

template <typename Books, typename Bp>
void toggle_bp_slot(Books &books, Bp bp, bool enable, int type, int weight)
{
	if (!enable)
		weight = -weight;
	if (!books.has_task(bp)) {
		books.info(books.cpu(bp), type).cpu_pinned += weight;
		return;
	}
	books.each_cpu(bp, [&](int cpu) {
		toggle_bp_task_slot(books.info(cpu, type), books.task_bp_pinned(cpu, bp, type), weight);
	});
	if (enable)
		books.list_add(bp);
	else
		books.list_del(bp);
}

// Reserves a slot for `bp` on every processor it may run on: 0, -ENOMEM
// before the books exist, -EINVAL for an empty or invalid type, -ENOSPC
// when some processor could be left without a register.
template <typename Books, typename Bp>
int reserve_bp_slot(Books &books, Bp bp)
{
	if (!books.initialized())
		return -ENOMEM;
	const unsigned int bp_type = books.bp_type(bp);
	if (bp_type == HW_BREAKPOINT_EMPTY || bp_type == HW_BREAKPOINT_INVALID)
		return -EINVAL;
	const int type = (bp_type & HW_BREAKPOINT_X) ? TYPE_INST : TYPE_DATA;
	const int weight = books.weight(bp);
	unsigned int pinned = 0, flexible = 0;
	books.each_cpu(bp, [&](int cpu) {
		const bp_cpuinfo &info = books.info(cpu, type);
		unsigned int nr = info.cpu_pinned;
		if (!books.has_task(bp))
			nr += max_task_bp_pinned(info, books.nr_slots());
		else
			nr += static_cast<unsigned int>(books.task_bp_pinned(cpu, bp, type));
		if (nr > pinned)
			pinned = nr;
		if (info.flexible > flexible)
			flexible = info.flexible;
	});
	pinned += static_cast<unsigned int>(weight);
	if (flexible)
		pinned++;
	if (pinned > static_cast<unsigned int>(books.nr_slots()))
		return -ENOSPC;
	toggle_bp_slot(books, bp, true, type, weight);
	return 0;
}

// Gives back what reserve_bp_slot took.
template <typename Books, typename Bp>
void release_bp_slot(Books &books, Bp bp)
{
	const int type = (books.bp_type(bp) & HW_BREAKPOINT_X) ? TYPE_INST : TYPE_DATA;
	toggle_bp_slot(books, bp, false, type, books.weight(bp));
}

} // namespace hw_breakpoint_slots
