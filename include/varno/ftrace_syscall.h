// System-call events: one record of each defined system call (its name,
// argument types and names, and its two events), the records of the
// entry and exit events, and the two event classes every call's events
// share. The records are generated from the system-call list.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/types.h>

// One defined system call.
struct syscall_metadata {
	const char *name; // the handler's name, "sys_read"
	int syscall_nr;	  // -1 until found in the system-call table
	int nb_args;	  // 0 to 6
	const char *const *types;
	const char *const *args;
	struct list_head enter_fields; // the fields of this call's entry event
	struct ftrace_event_call *enter_event;
	struct ftrace_event_call *exit_event;
};

// The record of an entry event: the call number, then nb_args arguments.
struct syscall_trace_enter {
	struct trace_entry ent;
	int nr;
	unsigned long args[];
};
static_assert(__builtin_offsetof(struct syscall_trace_enter, nr) == 8);
static_assert(__builtin_offsetof(struct syscall_trace_enter, args) == 16);
static_assert(sizeof(struct syscall_trace_enter) == 16);

// The record of an exit event.
struct syscall_trace_exit {
	struct trace_entry ent;
	int nr;
	long ret;
};
static_assert(__builtin_offsetof(struct syscall_trace_exit, nr) == 8);
static_assert(__builtin_offsetof(struct syscall_trace_exit, ret) == 16);
static_assert(sizeof(struct syscall_trace_exit) == 24);

// The slots of the 64-bit system-call table.
inline constexpr int NR_syscalls_traced = 545;

extern "C" {
extern struct ftrace_event_class event_class_syscall_enter;
extern struct ftrace_event_class event_class_syscall_exit;
extern struct trace_event_functions enter_syscall_print_funcs;
extern struct trace_event_functions exit_syscall_print_funcs;

// Every defined system call, as generated from the system-call list.
extern struct syscall_metadata *const syscalls_metadata_defined[];
extern const int nr_syscalls_metadata_defined;

// The handler in slot nr of the 64-bit table.
unsigned long arch_syscall_addr(int nr);
// The record of the handler at addr: none for the not-implemented one.
struct syscall_metadata *find_syscall_meta(unsigned long addr);
// The record of call number nr, once start-up has mapped it; or none.
struct syscall_metadata *syscall_nr_to_meta(int nr);

int syscall_enter_define_fields(struct ftrace_event_call *call);
int syscall_exit_define_fields(struct ftrace_event_call *call);
struct list_head *syscall_get_enter_fields(struct ftrace_event_call *call);
int syscall_enter_register(struct ftrace_event_call *event, enum trace_reg type, void *data);
int syscall_exit_register(struct ftrace_event_call *event, enum trace_reg type, void *data);
int init_syscall_trace(struct ftrace_event_call *call);
// The entry events' print format into buf (len bytes; none: only
// measures): its length.
int __set_enter_print_fmt(struct syscall_metadata *entry, char *buf, int len);
}
