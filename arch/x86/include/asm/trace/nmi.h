// The NMI handler trace event (system "nmi"): each handler run with its
// run time and result. The record is seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

extern "C" {
extern struct tracepoint __tracepoint_nmi_handler;
}

// (handler, run time in ns, its result)
inline constexpr tracepoint_event<__tracepoint_nmi_handler, void *, s64, int> trace_nmi_handler;

struct nmi_handler_record {
	struct trace_entry ent;
	void *handler;
	s64 delta_ns;
	int handled;

	void assign(void *h, s64 d, int r)
	{
		handler = h;
		delta_ns = d;
		handled = r;
	}
};
static_assert(__builtin_offsetof(nmi_handler_record, handler) == 8);
static_assert(__builtin_offsetof(nmi_handler_record, delta_ns) == 16);
static_assert(__builtin_offsetof(nmi_handler_record, handled) == 24);
static_assert(sizeof(nmi_handler_record) == 32);
