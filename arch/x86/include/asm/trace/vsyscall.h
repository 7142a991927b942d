// The vsyscall emulation trace event (system "vsyscall"): each emulated
// call with its entry number. The record is seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_emulate_vsyscall;
}

// (entry number, or the error of a misaligned address)
inline constexpr tracepoint_event<__tracepoint_emulate_vsyscall, int> trace_emulate_vsyscall;

struct emulate_vsyscall_record {
	struct trace_entry ent;
	int nr;

	void assign(int n) { nr = n; }
};
static_assert(__builtin_offsetof(emulate_vsyscall_record, nr) == 8);
static_assert(sizeof(emulate_vsyscall_record) == 12);
