// What the stack tracer's tests read and set of it (its switch is in
// varno/ftrace.h).
#pragma once

#include <varno/ftrace.h>
#include <varno/types.h>

extern "C" {
// The deepest use recorded, in bytes; setting it (0 makes the next call
// that uses any stack a new maximum) is what a write of stack_max_size does.
unsigned long stack_trace_max_size(void);
void stack_trace_set_max_size(unsigned long size);
// Copies up to room entries of the recorded chain (slot 0 the traced
// function) with their depths; answers how many.
int stack_trace_copy_max(unsigned long *entries, unsigned *depths, int room);
// The tracer's callback set, whose filter stack_trace_filter edits.
struct ftrace_ops *stack_trace_ops(void);
}
