// I/O priorities of tasks: kept in the task's I/O context, read by the
// I/O scheduler and carried by bios and requests.
#pragma once

#include <uapi/varno/ioprio.h>

struct task_struct;

// What a task without an I/O context reports: class none, level 4.
constexpr int IOPRIO_NONE_DEFAULT = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 4);
// What stands for a class-none value when two priorities are compared:
// best-effort, level 4.
constexpr int IOPRIO_NORM = 4;
constexpr unsigned short IOPRIO_BE_NORM = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
static_assert(IOPRIO_NONE_DEFAULT == 4 && IOPRIO_BE_NORM == 16388);

// A priority someone chose: any class but none.
constexpr bool ioprio_valid(int ioprio) { return IOPRIO_PRIO_CLASS(ioprio) != IOPRIO_CLASS_NONE; }

extern "C" {
// Gives the task the priority when the caller may; 0 also when no I/O
// context could be made for it.
int set_task_ioprio(struct task_struct *task, int ioprio);
// The better of two priorities (merging keeps it).
int ioprio_best(unsigned short aprio, unsigned short bprio);
}
