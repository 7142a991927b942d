// Stack-trace recorder: the return addresses of a task's stack into a
// caller's array.
#pragma once

#include <varno/panic.h>
#include <varno/types.h>

struct pt_regs;
struct task_struct;

// struct stack_trace and print_stack_trace: varno/panic.h.

extern "C" {
// Each appends ULONG_MAX as a terminator when there is room.
void save_stack_trace(struct stack_trace *trace);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace);
void save_stack_trace_user(struct stack_trace *trace);
}
