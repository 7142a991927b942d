// The page-fault trace events (system "exceptions"): a fault taken in user
// mode or in the kernel, reported by the tracing page-fault handler. Like
// the interrupt-vector events, their first probe switches the processors
// to the trace interrupt table (whose page-fault gate leads to that
// handler) and their last one switches back. The record is seen by user
// space, hence the asserts.
#pragma once

#include <asm/trace/irq_vectors.h>
#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

struct pt_regs;

extern "C" {
extern struct tracepoint __tracepoint_page_fault_user;
extern struct tracepoint __tracepoint_page_fault_kernel;
}

// (fault address, the saved registers, the hardware error code)
inline constexpr tracepoint_event<__tracepoint_page_fault_user, unsigned long, struct pt_regs *, unsigned long>
	trace_page_fault_user;
inline constexpr tracepoint_event<__tracepoint_page_fault_kernel, unsigned long, struct pt_regs *, unsigned long>
	trace_page_fault_kernel;

// Class x86_exceptions.
struct x86_exceptions_record {
	struct trace_entry ent;
	unsigned long address;
	unsigned long ip;
	unsigned long error_code;

	void assign(unsigned long addr, struct pt_regs *regs, unsigned long code);
};
static_assert(__builtin_offsetof(x86_exceptions_record, address) == 8);
static_assert(__builtin_offsetof(x86_exceptions_record, ip) == 16);
static_assert(__builtin_offsetof(x86_exceptions_record, error_code) == 24);
static_assert(sizeof(x86_exceptions_record) == 32);
