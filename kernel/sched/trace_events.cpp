// The scheduler's tracepoints (group "sched"), defined once here.
#include <trace/events/sched.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_sched_kthread_stop = tracepoint_init("sched_kthread_stop");
constinit struct tracepoint __tracepoint_sched_kthread_stop_ret = tracepoint_init("sched_kthread_stop_ret");
constinit struct tracepoint __tracepoint_sched_wakeup = tracepoint_init("sched_wakeup");
constinit struct tracepoint __tracepoint_sched_wakeup_new = tracepoint_init("sched_wakeup_new");
constinit struct tracepoint __tracepoint_sched_switch = tracepoint_init("sched_switch");
constinit struct tracepoint __tracepoint_sched_migrate_task = tracepoint_init("sched_migrate_task");
constinit struct tracepoint __tracepoint_sched_process_free = tracepoint_init("sched_process_free");
constinit struct tracepoint __tracepoint_sched_process_exit = tracepoint_init("sched_process_exit");
constinit struct tracepoint __tracepoint_sched_wait_task = tracepoint_init("sched_wait_task");
constinit struct tracepoint __tracepoint_sched_process_wait = tracepoint_init("sched_process_wait");
constinit struct tracepoint __tracepoint_sched_process_fork = tracepoint_init("sched_process_fork");
constinit struct tracepoint __tracepoint_sched_process_exec = tracepoint_init("sched_process_exec");
constinit struct tracepoint __tracepoint_sched_stat_wait = tracepoint_init("sched_stat_wait");
constinit struct tracepoint __tracepoint_sched_stat_sleep = tracepoint_init("sched_stat_sleep");
constinit struct tracepoint __tracepoint_sched_stat_iowait = tracepoint_init("sched_stat_iowait");
constinit struct tracepoint __tracepoint_sched_stat_blocked = tracepoint_init("sched_stat_blocked");
constinit struct tracepoint __tracepoint_sched_stat_runtime = tracepoint_init("sched_stat_runtime");
constinit struct tracepoint __tracepoint_sched_pi_setprio = tracepoint_init("sched_pi_setprio");
constinit struct tracepoint __tracepoint_sched_process_hang = tracepoint_init("sched_process_hang");
constinit struct tracepoint __tracepoint_sched_move_numa = tracepoint_init("sched_move_numa");
constinit struct tracepoint __tracepoint_sched_stick_numa = tracepoint_init("sched_stick_numa");
constinit struct tracepoint __tracepoint_sched_swap_numa = tracepoint_init("sched_swap_numa");
constinit struct tracepoint __tracepoint_sched_wake_idle_without_ipi = tracepoint_init("sched_wake_idle_without_ipi");
}

// ---- The events of the tracing framework over these tracepoints ----------------------

namespace {

// The task states sched_switch names, by bit; state 0 prints as "R", and
// the bit above them (a preempted task) as a trailing "+".
constexpr long TASK_REPORT_MAX = 1024;
constexpr struct trace_print_flags sched_switch_states[] = {
	{1, "S"}, {2, "D"}, {4, "T"}, {8, "t"}, {16, "Z"}, {32, "X"}, {64, "x"}, {128, "K"}, {256, "W"}, {512, "P"},
	{~0UL, nullptr},
};

constexpr struct ftrace_field_desc sched_wakeup_template_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"int", "prio", 28, 4, 1},
	{"int", "success", 32, 4, 1},
	{"int", "target_cpu", 36, 4, 1},
};

constexpr struct ftrace_field_desc sched_switch_fields[] = {
	{"char[16]", "prev_comm", 8, 16, 1},
	{"pid_t", "prev_pid", 24, 4, 1},
	{"int", "prev_prio", 28, 4, 1},
	{"long", "prev_state", 32, 8, 1},
	{"char[16]", "next_comm", 40, 16, 1},
	{"pid_t", "next_pid", 56, 4, 1},
	{"int", "next_prio", 60, 4, 1},
};

void print_sched_wakeup_template(struct trace_seq *s, struct trace_seq *, const sched_wakeup_template_record *r)
{
	trace_seq_printf(s, "comm=%s pid=%d prio=%d success=%d target_cpu=%03d", r->comm, r->pid, r->prio, r->success,
			 r->target_cpu);
}

void print_sched_switch(struct trace_seq *s, struct trace_seq *tmp, const sched_switch_record *r)
{
	const long state = r->prev_state & (TASK_REPORT_MAX - 1);
	trace_seq_printf(s,
			 "prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d "
			 "next_prio=%d",
			 r->prev_comm, r->prev_pid, r->prev_prio,
			 state ? ftrace_print_flags_seq(tmp, "|", static_cast<unsigned long>(state),
							sched_switch_states)
			       : "R",
			 (r->prev_state & TASK_REPORT_MAX) ? "+" : "", r->next_comm, r->next_pid, r->next_prio);
}

constexpr char print_fmt_sched_wakeup_template[] =
	"\"comm=%s pid=%d prio=%d success=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, REC->success, "
	"REC->target_cpu";
constexpr char print_fmt_sched_switch[] =
	"\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d\", "
	"REC->prev_comm, REC->prev_pid, REC->prev_prio, REC->prev_state & (1024-1) ? "
	"__print_flags(REC->prev_state & (1024-1), \"|\", { 1, \"S\"} , { 2, \"D\" }, { 4, \"T\" }, { 8, \"t\" }, "
	"{ 16, \"Z\" }, { 32, \"X\" }, { 64, \"x\" }, { 128, \"K\" }, { 256, \"W\" }, { 512, \"P\" }) : \"R\", "
	"REC->prev_state & 1024 ? \"+\" : \"\", REC->next_comm, REC->next_pid, REC->next_prio";

struct trace_event_functions ftrace_event_type_funcs_sched_wakeup_template = {
	ftrace_raw_output<sched_wakeup_template_record, print_sched_wakeup_template>, nullptr, nullptr, nullptr};
struct trace_event_functions ftrace_event_type_funcs_sched_switch = {
	ftrace_raw_output<sched_switch_record, print_sched_switch>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_sched_wakeup_template = {
	.system = "sched",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<sched_wakeup_template_record, struct task_struct *, int>),
	.perf_probe = nullptr,
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<sched_wakeup_template_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_sched_wakeup_template.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_class event_class_sched_switch = {
	.system = "sched",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<sched_switch_record, bool, struct task_struct *, struct task_struct *>),
	.perf_probe = nullptr,
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<sched_switch_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_sched_switch.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call event_sched_wakeup = {
	.class_ = &event_class_sched_wakeup_template,
	.tp = &__tracepoint_sched_wakeup,
	.event = {.funcs = &ftrace_event_type_funcs_sched_wakeup_template},
	.print_fmt = print_fmt_sched_wakeup_template,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};

struct ftrace_event_call event_sched_wakeup_new = {
	.class_ = &event_class_sched_wakeup_template,
	.tp = &__tracepoint_sched_wakeup_new,
	.event = {.funcs = &ftrace_event_type_funcs_sched_wakeup_template},
	.print_fmt = print_fmt_sched_wakeup_template,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};

struct ftrace_event_call event_sched_switch = {
	.class_ = &event_class_sched_switch,
	.tp = &__tracepoint_sched_switch,
	.event = {.funcs = &ftrace_event_type_funcs_sched_switch},
	.print_fmt = print_fmt_sched_switch,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};
}

FTRACE_EVENT_TABLE_ENTRY(event_sched_wakeup);
FTRACE_EVENT_TABLE_ENTRY(event_sched_wakeup_new);
FTRACE_EVENT_TABLE_ENTRY(event_sched_switch);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_sched_kthread_stop,
	&__tracepoint_sched_kthread_stop_ret,
	&__tracepoint_sched_wakeup,
	&__tracepoint_sched_wakeup_new,
	&__tracepoint_sched_switch,
	&__tracepoint_sched_migrate_task,
	&__tracepoint_sched_process_free,
	&__tracepoint_sched_process_exit,
	&__tracepoint_sched_wait_task,
	&__tracepoint_sched_process_wait,
	&__tracepoint_sched_process_fork,
	&__tracepoint_sched_process_exec,
	&__tracepoint_sched_stat_wait,
	&__tracepoint_sched_stat_sleep,
	&__tracepoint_sched_stat_iowait,
	&__tracepoint_sched_stat_blocked,
	&__tracepoint_sched_stat_runtime,
	&__tracepoint_sched_pi_setprio,
	&__tracepoint_sched_process_hang,
	&__tracepoint_sched_move_numa,
	&__tracepoint_sched_stick_numa,
	&__tracepoint_sched_swap_numa,
	&__tracepoint_sched_wake_idle_without_ipi,
};
