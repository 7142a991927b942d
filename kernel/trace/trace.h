// The tracing core's own records and helpers, shared by the files of
// kernel/trace.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/ring_buffer.h>
#include <varno/types.h>

struct task_struct;
struct tracer;
struct trace_iterator; // trace_iterator.h

// The built-in record kinds (the first 16 bits of every record); dynamic
// event types are numbered from __TRACE_LAST_TYPE + 1.
enum trace_type {
	__TRACE_FIRST_TYPE = 0,
	TRACE_FN = 1,
	TRACE_CTX = 2,
	TRACE_WAKE = 3,
	TRACE_STACK = 4,
	TRACE_PRINT = 5,
	TRACE_BPRINT = 6,
	TRACE_MMIO_RW = 7,
	TRACE_MMIO_MAP = 8,
	TRACE_BRANCH = 9,
	TRACE_GRAPH_RET = 10,
	TRACE_GRAPH_ENT = 11,
	TRACE_USER_STACK = 12,
	TRACE_BLK = 13,
	TRACE_BPUTS = 14,
	__TRACE_LAST_TYPE = 15,
};

// Context bits of a record header's flags.
enum trace_flag_type {
	TRACE_FLAG_IRQS_OFF = 0x01,
	TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
	TRACE_FLAG_NEED_RESCHED = 0x04,
	TRACE_FLAG_HARDIRQ = 0x08,
	TRACE_FLAG_SOFTIRQ = 0x10,
	TRACE_FLAG_PREEMPT_RESCHED = 0x20,
};

// One tracing instance's buffer.
struct trace_buffer {
	struct trace_array *tr;
	struct ring_buffer *buffer; // none until allocated
	u64 time_start;
	int cpu;
};

// A tracing instance. The top-level one, global_trace, always exists.
struct trace_array {
	struct trace_buffer trace_buffer;
	// 1 while the instance is switched off; what counts before its ring
	// buffer exists.
	int buffer_disabled;
};

// ---- Output of record types -----------------------------------------------------

enum print_line_t {
	TRACE_TYPE_PARTIAL_LINE = 0, // the text buffer filled up
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

struct trace_event;
using trace_print_func = enum print_line_t (*)(struct trace_iterator *iter, int flags, struct trace_event *event);

// A record type's printers, one per output option.
struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

// One registered record type.
struct trace_event {
	struct hlist_node node; // in its type's hash chain
	struct list_head list;	// among the dynamically numbered types, in order
	int type;
	struct trace_event_functions *funcs;
};

// The type field of a record header is 16 bits wide.
inline constexpr int FTRACE_MAX_EVENT = (1 << 16) - 1;

extern "C" {
extern struct trace_array global_trace;

// Registers a record type: a caller's `type` of 0 asks for a dynamic
// number. Returns the type (non-zero) or 0.
int register_ftrace_event(struct trace_event *event);
int unregister_ftrace_event(struct trace_event *event);
// The same for a caller holding trace_event_sem for writing.
int __unregister_ftrace_event(struct trace_event *event);
// The registered type `type`, under trace_event_sem.
struct trace_event *ftrace_find_event(int type);
void trace_event_read_lock(void);
void trace_event_read_unlock(void);
// The printer of every output a type leaves out: "type: %d\n".
enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags, struct trace_event *event);

void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
int tracing_is_enabled(void);

// ---- Record headers.
// Fills a header's flags, preemption count and PID from the saved
// interrupt flags and the preemption count (need-reschedule bit masked).
void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc);
// The same from explicit facts, for the header's own arithmetic.
unsigned char trace_entry_flags(unsigned long irq_flags, int pc, bool need_resched, bool preempt_resched);

// ---- The command-name cache.
// Names are not recorded while non-zero (readers of `trace` raise it).
extern int trace_record_cmdline_disabled;
// Caches the name of `task`; never waits for the cache lock.
void tracing_record_cmdline(struct task_struct *task);
// The cached name of `pid` (16 bytes) under the cache lock.
void trace_find_cmdline(int pid, char comm[]);
// The same for a caller holding the lock: "<idle>" for PID 0, "<...>"
// when not cached.
void __trace_find_cmdline(int pid, char comm[]);
// Caches `comm` for `pid` (PIDs 1 to 32768); false when the lock was busy
// or the PID out of range.
bool trace_save_cmdline(int pid, const char comm[]);
// Replaces the cache by an empty one of `val` slots (1 to 32768): 0,
// -EINVAL or -ENOMEM (the old cache kept).
int tracing_resize_saved_cmdlines(unsigned int val);
// The number of slots.
unsigned int tracing_saved_cmdlines_size(void);
// Makes the first cache (128 slots): 0 or -ENOMEM.
int trace_create_savedcmd(void);
}
