// The tracing core's own record types as events of the system "ftrace":
// their format files describe the records the core writes, so that raw
// readers can decode them. They have no probes and cannot be enabled;
// their ids are the record types.
#include <varno/ftrace_event.h>
#include "trace.h"
#include "trace_entries.h"

namespace {

static_assert(__builtin_offsetof(struct ftrace_entry, parent_ip) == 16);
static_assert(__builtin_offsetof(struct ctx_switch_entry, next_state) == 23);
static_assert(__builtin_offsetof(struct stack_entry, caller) == 16);
static_assert(__builtin_offsetof(struct userstack_entry, caller) == 16);
static_assert(__builtin_offsetof(struct print_entry, buf) == 16);
static_assert(__builtin_offsetof(struct bprint_entry, buf) == 24);
static_assert(__builtin_offsetof(struct bputs_entry, str) == 16);

constexpr struct ftrace_field_desc function_fields[] = {
	{"unsigned long", "ip", 8, 8, 0, FILTER_TRACE_FN},
	{"unsigned long", "parent_ip", 16, 8, 0, FILTER_TRACE_FN},
};
constexpr struct ftrace_field_desc context_switch_fields[] = {
	{"unsigned int", "prev_pid", 8, 4, 0},	  {"unsigned int", "next_pid", 12, 4, 0},
	{"unsigned int", "next_cpu", 16, 4, 0},	  {"unsigned char", "prev_prio", 20, 1, 0},
	{"unsigned char", "prev_state", 21, 1, 0}, {"unsigned char", "next_prio", 22, 1, 0},
	{"unsigned char", "next_state", 23, 1, 0},
};
constexpr struct ftrace_field_desc kernel_stack_fields[] = {
	{"int", "size", 8, 4, 1},
	{"unsigned long", "caller", 16, 0, 0},
};
constexpr struct ftrace_field_desc user_stack_fields[] = {
	{"unsigned int", "tgid", 8, 4, 0},
	{"unsigned long[8]", "caller", 16, 64, 0},
};
constexpr struct ftrace_field_desc print_fields[] = {
	{"unsigned long", "ip", 8, 8, 0},
	{"char", "buf", 16, 0, 1},
};
constexpr struct ftrace_field_desc bprint_fields[] = {
	{"unsigned long", "ip", 8, 8, 0},
	{"const char *", "fmt", 16, 8, 0},
	{"u32", "buf", 24, 0, 0},
};
constexpr struct ftrace_field_desc bputs_fields[] = {
	{"unsigned long", "ip", 8, 8, 0},
	{"const char *", "str", 16, 8, 0},
};
constexpr struct ftrace_field_desc mmiotrace_rw_fields[] = {
	{"resource_size_t", "phys", 8, 8, 0}, {"unsigned long", "value", 16, 8, 0},
	{"unsigned long", "pc", 24, 8, 0},    {"int", "map_id", 32, 4, 1},
	{"unsigned char", "opcode", 36, 1, 0}, {"unsigned char", "width", 37, 1, 0},
};
constexpr struct ftrace_field_desc mmiotrace_map_fields[] = {
	{"resource_size_t", "phys", 8, 8, 0}, {"unsigned long", "virt", 16, 8, 0},
	{"unsigned long", "len", 24, 8, 0},   {"int", "map_id", 32, 4, 1},
	{"unsigned char", "opcode", 36, 1, 0},
};
constexpr struct ftrace_field_desc branch_fields[] = {
	{"unsigned int", "line", 8, 4, 0},
	{"char[30+1]", "func", 12, 31, 1},
	{"char[20+1]", "file", 43, 21, 1},
	{"char", "correct", 64, 1, 1},
};
constexpr struct ftrace_field_desc funcgraph_exit_fields[] = {
	{"unsigned long", "func", 8, 8, 0},	     {"unsigned long long", "calltime", 16, 8, 0},
	{"unsigned long long", "rettime", 24, 8, 0}, {"unsigned long", "overrun", 32, 8, 0},
	{"int", "depth", 40, 4, 1},
};
constexpr struct ftrace_field_desc funcgraph_entry_fields[] = {
	{"unsigned long", "func", 8, 8, 0},
	{"int", "depth", 16, 4, 1},
};

#define STACK_LINE "\"\\t=> (\" \"%016lx\" \")\\n\""
constexpr char stack_fmt[] = STACK_LINE " " STACK_LINE " " STACK_LINE " " STACK_LINE " " STACK_LINE
				      " " STACK_LINE " " STACK_LINE " " STACK_LINE
				      ", REC->caller[0], REC->caller[1], REC->caller[2], REC->caller[3], "
				      "REC->caller[4], REC->caller[5], REC->caller[6], REC->caller[7]";
#undef STACK_LINE

int ftrace_define_fields_function(struct ftrace_event_call *c) { return ftrace_define_fields<function_fields>(c); }
int ftrace_define_fields_context_switch(struct ftrace_event_call *c)
{
	return ftrace_define_fields<context_switch_fields>(c);
}
int ftrace_define_fields_wakeup(struct ftrace_event_call *c) { return ftrace_define_fields<context_switch_fields>(c); }
int ftrace_define_fields_kernel_stack(struct ftrace_event_call *c)
{
	return ftrace_define_fields<kernel_stack_fields>(c);
}
int ftrace_define_fields_user_stack(struct ftrace_event_call *c) { return ftrace_define_fields<user_stack_fields>(c); }
int ftrace_define_fields_print(struct ftrace_event_call *c) { return ftrace_define_fields<print_fields>(c); }
int ftrace_define_fields_bprint(struct ftrace_event_call *c) { return ftrace_define_fields<bprint_fields>(c); }
int ftrace_define_fields_bputs(struct ftrace_event_call *c) { return ftrace_define_fields<bputs_fields>(c); }
int ftrace_define_fields_mmiotrace_rw(struct ftrace_event_call *c)
{
	return ftrace_define_fields<mmiotrace_rw_fields>(c);
}
int ftrace_define_fields_mmiotrace_map(struct ftrace_event_call *c)
{
	return ftrace_define_fields<mmiotrace_map_fields>(c);
}
int ftrace_define_fields_branch(struct ftrace_event_call *c) { return ftrace_define_fields<branch_fields>(c); }
int ftrace_define_fields_funcgraph_entry(struct ftrace_event_call *c)
{
	return ftrace_define_fields<funcgraph_entry_fields>(c);
}
int ftrace_define_fields_funcgraph_exit(struct ftrace_event_call *c)
{
	return ftrace_define_fields<funcgraph_exit_fields>(c);
}

constexpr int CORE_EVENT_FLAGS = TRACE_EVENT_FL_IGNORE_ENABLE | TRACE_EVENT_FL_USE_CALL_FILTER;

} // namespace

// One core record type: its class (fields only) and its event, entered
// in the table of built-in events.
#define FTRACE_CORE_EVENT(call, id, fmt) FTRACE_CORE_EVENT_REG(call, id, fmt, nullptr)
// The same with a registration: an event perf events can use.
#define FTRACE_CORE_EVENT_REG(call, id, fmt, regfn)                                                         \
	struct ftrace_event_class event_class_ftrace_##call = {                                             \
		.system = "ftrace",                                                                         \
		.reg = (regfn),                                                                             \
		.define_fields = ftrace_define_fields_##call,                                               \
		.fields = LIST_HEAD_INIT(event_class_ftrace_##call.fields),                                 \
	};                                                                                                  \
	struct ftrace_event_call event_##call = {                                                           \
		.class_ = &event_class_ftrace_##call,                                                       \
		.name = #call,                                                                              \
		.event = {.type = (id)},                                                                    \
		.print_fmt = (fmt),                                                                         \
		.flags = CORE_EVENT_FLAGS,                                                                  \
	};                                                                                                  \
	FTRACE_EVENT_TABLE_ENTRY(event_##call)

extern "C" {
FTRACE_CORE_EVENT_REG(function, TRACE_FN, "\" %lx <-- %lx\", REC->ip, REC->parent_ip", perf_ftrace_event_register);
FTRACE_CORE_EVENT(context_switch, TRACE_CTX,
		  "\"%u:%u:%u  ==> %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
		  "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu");
FTRACE_CORE_EVENT(wakeup, TRACE_WAKE,
		  "\"%u:%u:%u  ==+ %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
		  "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu");
FTRACE_CORE_EVENT(kernel_stack, TRACE_STACK, stack_fmt);
FTRACE_CORE_EVENT(print, TRACE_PRINT, "\"%pf: %s\", (void *)REC->ip, REC->buf");
FTRACE_CORE_EVENT(bprint, TRACE_BPRINT, "\"%pf: %s\", (void *)REC->ip, REC->fmt");
FTRACE_CORE_EVENT(mmiotrace_rw, TRACE_MMIO_RW,
		  "\"%lx %lx %lx %d %x %x\", (unsigned long)REC->phys, REC->value, REC->pc, REC->map_id, "
		  "REC->opcode, REC->width");
FTRACE_CORE_EVENT(mmiotrace_map, TRACE_MMIO_MAP,
		  "\"%lx %lx %lx %d %x\", (unsigned long)REC->phys, REC->virt, REC->len, REC->map_id, "
		  "REC->opcode");
FTRACE_CORE_EVENT(branch, TRACE_BRANCH,
		  "\"%u:%s:%s (%u)\", REC->line, REC->func, REC->file, REC->correct");
FTRACE_CORE_EVENT(funcgraph_exit, TRACE_GRAPH_RET,
		  "\"<-- %lx (%d) (start: %llx  end: %llx) over: %d\", REC->func, REC->depth, REC->calltime, "
		  "REC->rettime, REC->overrun");
FTRACE_CORE_EVENT(funcgraph_entry, TRACE_GRAPH_ENT, "\"--> %lx (%d)\", REC->func, REC->depth");
FTRACE_CORE_EVENT(user_stack, TRACE_USER_STACK, stack_fmt);
FTRACE_CORE_EVENT(bputs, TRACE_BPUTS, "\"%pf: %s\", (void *)REC->ip, REC->str");
}

#undef FTRACE_CORE_EVENT
#undef FTRACE_CORE_EVENT_REG

extern "C" bool ftrace_event_is_function(struct ftrace_event_call *call) { return call == &event_function; }
