// The two raw system-call tracepoints: fired on entry with the registers
// and the call number, and on exit with the registers and the result, for
// threads marked for system-call tracing (TIF_SYSCALL_TRACEPOINT).
#pragma once

#include <varno/tracepoint.h>

struct pt_regs;

extern "C" {
extern struct tracepoint __tracepoint_sys_enter;
extern struct tracepoint __tracepoint_sys_exit;
}

inline constexpr tracepoint_event<__tracepoint_sys_enter, struct pt_regs *, long> trace_sys_enter;
inline constexpr tracepoint_event<__tracepoint_sys_exit, struct pt_regs *, long> trace_sys_exit;
