// Stack dumps and the memory summary.
#pragma once

struct task_struct;

extern "C" {
// Prints processor, task and stack information of the caller; whole dumps
// from different processors do not interleave.
void dump_stack(void);
// Prints the stack trace of the task, of the current one when both are NULL.
void show_stack(struct task_struct *task, unsigned long *sp);
// Prints the memory summary.
void show_mem(unsigned int filter);
}
