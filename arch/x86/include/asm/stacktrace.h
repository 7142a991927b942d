// The stack walker: follows a task's stack across this processor's
// exception stacks and interrupt stack back to the process stack.
#pragma once

#include <varno/types.h>

struct pt_regs;
struct task_struct;
struct thread_info;

struct stacktrace_ops;

// Walks one stack; returns the frame pointer reached.
using walk_stack_t = unsigned long (*)(struct thread_info *tinfo, unsigned long *stack,
				       unsigned long bp, const struct stacktrace_ops *ops,
				       void *data, unsigned long *end, int *graph);

struct stacktrace_ops {
	// Each text address found; reliable when it is a saved return
	// address on the frame-pointer chain.
	void (*address)(void *data, unsigned long address, int reliable);
	// Entering a named stack; a negative result ends the walk.
	int (*stack)(void *data, const char *name);
	walk_stack_t walk_stack;
};

extern "C" {
void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp, const struct stacktrace_ops *ops, void *data);
unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack,
				  unsigned long bp, const struct stacktrace_ops *ops, void *data,
				  unsigned long *end, int *graph);
unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
				     unsigned long bp, const struct stacktrace_ops *ops,
				     void *data, unsigned long *end, int *graph);
}
