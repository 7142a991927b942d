// The function-graph tracer's records, options and printing routines.
#pragma once

#include <varno/ftrace.h>
#include <varno/ftrace_event.h>

#include "trace.h"

struct seq_file;
struct trace_iterator;
struct trace_seq;

// TRACE_GRAPH_ENT: a hooked function was entered.
struct ftrace_graph_ent_entry {
	struct trace_entry ent;
	struct ftrace_graph_ent graph_ent;
};
static_assert(sizeof(struct ftrace_graph_ent_entry) == 24);
static_assert(__builtin_offsetof(struct ftrace_graph_ent_entry, graph_ent.depth) == 16);

// TRACE_GRAPH_RET: it returned.
struct ftrace_graph_ret_entry {
	struct trace_entry ent;
	struct ftrace_graph_ret ret;
};
static_assert(sizeof(struct ftrace_graph_ret_entry) == 48);
static_assert(__builtin_offsetof(struct ftrace_graph_ret_entry, ret.calltime) == 16);
static_assert(__builtin_offsetof(struct ftrace_graph_ret_entry, ret.overrun) == 32);
static_assert(__builtin_offsetof(struct ftrace_graph_ret_entry, ret.depth) == 40);

// The tracer's options.
enum : u32 {
	TRACE_GRAPH_PRINT_OVERRUN = 0x1,
	TRACE_GRAPH_PRINT_CPU = 0x2,
	TRACE_GRAPH_PRINT_OVERHEAD = 0x4,
	TRACE_GRAPH_PRINT_PROC = 0x8,
	TRACE_GRAPH_PRINT_DURATION = 0x10,
	TRACE_GRAPH_PRINT_ABS_TIME = 0x20,
	TRACE_GRAPH_PRINT_IRQS = 0x40,
	TRACE_GRAPH_PRINT_TAIL = 0x80,
};

extern "C" {
extern struct trace_array *graph_array;
extern unsigned int max_depth;
extern int ftrace_graph_skip_irqs;
// Decimal digits of the highest possible processor number.
extern int max_bytes_for_cpu;
extern struct ftrace_event_call event_funcgraph_entry;
extern struct ftrace_event_call event_funcgraph_exit;

int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned long flags, int pc);
void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned long flags, int pc);
int trace_graph_entry(struct ftrace_graph_ent *trace);
void trace_graph_return(struct ftrace_graph_ret *trace);
int trace_graph_thresh_entry(struct ftrace_graph_ent *trace);
void trace_graph_thresh_return(struct ftrace_graph_ret *trace);
void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags,
			  int pc);
void set_graph_array(struct trace_array *tr);

// The duration column: microseconds with up to three decimals, 7 digits
// wide, then " us ".
enum print_line_t trace_print_graph_duration(unsigned long long duration, struct trace_seq *s);
void graph_trace_open(struct trace_iterator *iter);
void graph_trace_close(struct trace_iterator *iter);
enum print_line_t print_graph_function_flags(struct trace_iterator *iter, u32 flags);
void print_graph_headers_flags(struct seq_file *s, u32 flags);
}
