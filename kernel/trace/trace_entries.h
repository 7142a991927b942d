// The records of the built-in types, as user space reads them from the raw
// pipe files.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/types.h>

struct ftrace_entry {
	struct trace_entry ent;
	unsigned long ip;
	unsigned long parent_ip;
};
static_assert(sizeof(struct ftrace_entry) == 24);

// TRACE_CTX and TRACE_WAKE.
struct ctx_switch_entry {
	struct trace_entry ent;
	unsigned int prev_pid;
	unsigned int next_pid;
	unsigned int next_cpu;
	unsigned char prev_prio;
	unsigned char prev_state;
	unsigned char next_prio;
	unsigned char next_state;
};
static_assert(sizeof(struct ctx_switch_entry) == 24);
static_assert(__builtin_offsetof(struct ctx_switch_entry, next_cpu) == 16);
static_assert(__builtin_offsetof(struct ctx_switch_entry, prev_prio) == 20);

struct stack_entry {
	struct trace_entry ent;
	int size;
	unsigned long caller[];
};
static_assert(sizeof(struct stack_entry) == 16);

inline constexpr int FTRACE_STACK_ENTRIES = 8;

struct userstack_entry {
	struct trace_entry ent;
	unsigned int tgid;
	unsigned long caller[FTRACE_STACK_ENTRIES];
};
static_assert(sizeof(struct userstack_entry) == 80);

struct print_entry {
	struct trace_entry ent;
	unsigned long ip;
	char buf[];
};
static_assert(sizeof(struct print_entry) == 16);

struct bprint_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *fmt;
	u32 buf[];
};
static_assert(sizeof(struct bprint_entry) == 24);

struct bputs_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *str;
};
static_assert(sizeof(struct bputs_entry) == 24);
