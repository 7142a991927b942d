// The scheduler's tracepoints (group "sched"), defined once here.
#include <trace/events/sched.h>
#include <varno/binfmts.h>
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
constexpr const auto &sched_wakeup_template_events =
	ftrace_event_kind_of<"sched", sched_wakeup_template_fields, print_fmt_sched_wakeup_template,
		sched_wakeup_template_record, struct task_struct *, int>;
constexpr char print_fmt_sched_switch[] =
	"\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d\", "
	"REC->prev_comm, REC->prev_pid, REC->prev_prio, REC->prev_state & (1024-1) ? "
	"__print_flags(REC->prev_state & (1024-1), \"|\", { 1, \"S\"} , { 2, \"D\" }, { 4, \"T\" }, { 8, \"t\" }, "
	"{ 16, \"Z\" }, { 32, \"X\" }, { 64, \"x\" }, { 128, \"K\" }, { 256, \"W\" }, { 512, \"P\" }) : \"R\", "
	"REC->prev_state & 1024 ? \"+\" : \"\", REC->next_comm, REC->next_pid, REC->next_prio";

// The waiting task's record of sched_process_wait, and sched_process_exec's
// record with the program's name after it.
struct sched_process_wait_record : sched_process_template_record {
	void assign(const struct pid *waited) { assign_wait(current, waited); }
};
struct sched_process_exec_event : sched_process_exec_record {
	static size_t dynamic_size(struct task_struct *, pid_t, struct varno_binprm *bprm)
	{
		return sched_process_exec_record_size(bprm->filename) - sizeof(sched_process_exec_record);
	}
	void assign(struct task_struct *p, pid_t old_pid, struct varno_binprm *bprm)
	{
		sched_process_exec_assign(this, bprm->filename, p, old_pid);
	}
};

constexpr struct ftrace_field_desc sched_kthread_stop_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
};
constexpr char print_fmt_sched_kthread_stop[] =
	"\"comm=%s pid=%d\", REC->comm, REC->pid";
constexpr const auto &sched_kthread_stop_events =
	ftrace_event_kind_of<"sched", sched_kthread_stop_fields, print_fmt_sched_kthread_stop,
		sched_kthread_stop_record, struct task_struct *>;

constexpr struct ftrace_field_desc sched_kthread_stop_ret_fields[] = {
	{"int", "ret", 8, 4, 1},
};
constexpr char print_fmt_sched_kthread_stop_ret[] =
	"\"ret=%d\", REC->ret";
constexpr const auto &sched_kthread_stop_ret_events =
	ftrace_event_kind_of<"sched", sched_kthread_stop_ret_fields, print_fmt_sched_kthread_stop_ret,
		sched_kthread_stop_ret_record, int>;

constexpr struct ftrace_field_desc sched_migrate_task_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"int", "prio", 28, 4, 1},
	{"int", "orig_cpu", 32, 4, 1},
	{"int", "dest_cpu", 36, 4, 1},
};
constexpr char print_fmt_sched_migrate_task[] =
	"\"comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\", REC->comm, REC->pid, REC->prio, REC->orig_cpu, "
	"REC->dest_cpu";
constexpr const auto &sched_migrate_task_events =
	ftrace_event_kind_of<"sched", sched_migrate_task_fields, print_fmt_sched_migrate_task,
		sched_migrate_task_record, struct task_struct *, int>;

constexpr struct ftrace_field_desc sched_process_template_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"int", "prio", 28, 4, 1},
};
constexpr char print_fmt_sched_process_template[] =
	"\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio";
constexpr const auto &sched_process_template_events =
	ftrace_event_kind_of<"sched", sched_process_template_fields, print_fmt_sched_process_template,
		sched_process_template_record, struct task_struct *>;

constexpr char print_fmt_sched_process_wait[] =
	"\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio";
constexpr const auto &sched_process_wait_events =
	ftrace_event_kind_of<"sched", sched_process_template_fields, print_fmt_sched_process_wait,
		sched_process_wait_record, struct pid *>;

constexpr struct ftrace_field_desc sched_process_fork_fields[] = {
	{"char[16]", "parent_comm", 8, 16, 1},
	{"pid_t", "parent_pid", 24, 4, 1},
	{"char[16]", "child_comm", 28, 16, 1},
	{"pid_t", "child_pid", 44, 4, 1},
};
constexpr char print_fmt_sched_process_fork[] =
	"\"comm=%s pid=%d child_comm=%s child_pid=%d\", REC->parent_comm, REC->parent_pid, REC->child_comm, "
	"REC->child_pid";
constexpr const auto &sched_process_fork_events =
	ftrace_event_kind_of<"sched", sched_process_fork_fields, print_fmt_sched_process_fork,
		sched_process_fork_record, struct task_struct *, struct task_struct *>;

constexpr struct ftrace_field_desc sched_process_exec_fields[] = {
	{"__data_loc char[]", "filename", 8, 4, 1},
	{"pid_t", "pid", 12, 4, 1},
	{"pid_t", "old_pid", 16, 4, 1},
};
constexpr char print_fmt_sched_process_exec[] =
	"\"filename=%s pid=%d old_pid=%d\", __get_str(filename), REC->pid, REC->old_pid";
constexpr const auto &sched_process_exec_events =
	ftrace_event_kind_of<"sched", sched_process_exec_fields, print_fmt_sched_process_exec, sched_process_exec_event,
		struct task_struct *, pid_t, struct varno_binprm *>;

constexpr struct ftrace_field_desc sched_stat_template_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"u64", "delay", 32, 8, 0},
};
constexpr char print_fmt_sched_stat_template[] =
	"\"comm=%s pid=%d delay=%Lu [ns]\", REC->comm, REC->pid, (unsigned long long)REC->delay";
constexpr const auto &sched_stat_template_events =
	ftrace_event_kind_of<"sched", sched_stat_template_fields, print_fmt_sched_stat_template,
		sched_stat_template_record, struct task_struct *, u64>;

constexpr struct ftrace_field_desc sched_stat_runtime_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"u64", "runtime", 32, 8, 0},
	{"u64", "vruntime", 40, 8, 0},
};
constexpr char print_fmt_sched_stat_runtime[] =
	"\"comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]\", REC->comm, REC->pid, "
	"(unsigned long long)REC->runtime, (unsigned long long)REC->vruntime";
constexpr const auto &sched_stat_runtime_events =
	ftrace_event_kind_of<"sched", sched_stat_runtime_fields, print_fmt_sched_stat_runtime,
		sched_stat_runtime_record, struct task_struct *, u64, u64>;

constexpr struct ftrace_field_desc sched_pi_setprio_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"int", "oldprio", 28, 4, 1},
	{"int", "newprio", 32, 4, 1},
};
constexpr char print_fmt_sched_pi_setprio[] =
	"\"comm=%s pid=%d oldprio=%d newprio=%d\", REC->comm, REC->pid, REC->oldprio, REC->newprio";
constexpr const auto &sched_pi_setprio_events =
	ftrace_event_kind_of<"sched", sched_pi_setprio_fields, print_fmt_sched_pi_setprio, sched_pi_setprio_record,
		struct task_struct *, int>;

constexpr struct ftrace_field_desc sched_process_hang_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
};
constexpr char print_fmt_sched_process_hang[] =
	"\"comm=%s pid=%d\", REC->comm, REC->pid";
constexpr const auto &sched_process_hang_events =
	ftrace_event_kind_of<"sched", sched_process_hang_fields, print_fmt_sched_process_hang,
		sched_process_hang_record, struct task_struct *>;

constexpr struct ftrace_field_desc sched_move_task_template_fields[] = {
	{"pid_t", "pid", 8, 4, 1},
	{"pid_t", "tgid", 12, 4, 1},
	{"pid_t", "ngid", 16, 4, 1},
	{"int", "src_cpu", 20, 4, 1},
	{"int", "src_nid", 24, 4, 1},
	{"int", "dst_cpu", 28, 4, 1},
	{"int", "dst_nid", 32, 4, 1},
};
constexpr char print_fmt_sched_move_task_template[] =
	"\"pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d\", REC->pid, REC->tgid, REC->ngid, "
	"REC->src_cpu, REC->src_nid, REC->dst_cpu, REC->dst_nid";
constexpr const auto &sched_move_task_template_events =
	ftrace_event_kind_of<"sched", sched_move_task_template_fields, print_fmt_sched_move_task_template,
		sched_move_task_template_record, struct task_struct *, int, int>;

constexpr struct ftrace_field_desc sched_swap_numa_fields[] = {
	{"pid_t", "src_pid", 8, 4, 1},
	{"pid_t", "src_tgid", 12, 4, 1},
	{"pid_t", "src_ngid", 16, 4, 1},
	{"int", "src_cpu", 20, 4, 1},
	{"int", "src_nid", 24, 4, 1},
	{"pid_t", "dst_pid", 28, 4, 1},
	{"pid_t", "dst_tgid", 32, 4, 1},
	{"pid_t", "dst_ngid", 36, 4, 1},
	{"int", "dst_cpu", 40, 4, 1},
	{"int", "dst_nid", 44, 4, 1},
};
constexpr char print_fmt_sched_swap_numa[] =
	"\"src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d "
	"dst_nid=%d\", REC->src_pid, REC->src_tgid, REC->src_ngid, REC->src_cpu, REC->src_nid, REC->dst_pid, "
	"REC->dst_tgid, REC->dst_ngid, REC->dst_cpu, REC->dst_nid";
constexpr const auto &sched_swap_numa_events =
	ftrace_event_kind_of<"sched", sched_swap_numa_fields, print_fmt_sched_swap_numa, sched_swap_numa_record,
		struct task_struct *, int, struct task_struct *, int>;

constexpr struct ftrace_field_desc sched_wake_idle_without_ipi_fields[] = {
	{"int", "cpu", 8, 4, 1},
};
constexpr char print_fmt_sched_wake_idle_without_ipi[] =
	"\"cpu=%d\", REC->cpu";
constexpr const auto &sched_wake_idle_without_ipi_events =
	ftrace_event_kind_of<"sched", sched_wake_idle_without_ipi_fields, print_fmt_sched_wake_idle_without_ipi,
		sched_wake_idle_without_ipi_record, int>;

constexpr ftrace_event_kind<print_sched_switch> sched_switch_events{
	ftrace_event_class_of<"sched", sched_switch_fields, sched_switch_record, bool, struct task_struct *,
			      struct task_struct *>,
	print_fmt_sched_switch};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<sched_wakeup_template_events, __tracepoint_sched_wakeup, __tracepoint_sched_wakeup_new>,
	ftrace_builtin_events<sched_switch_events, __tracepoint_sched_switch>,
	ftrace_builtin_events<sched_kthread_stop_events, __tracepoint_sched_kthread_stop>,
	ftrace_builtin_events<sched_kthread_stop_ret_events, __tracepoint_sched_kthread_stop_ret>,
	ftrace_builtin_events<sched_migrate_task_events, __tracepoint_sched_migrate_task>,
	ftrace_builtin_events<sched_process_template_events, __tracepoint_sched_process_free,
		__tracepoint_sched_process_exit, __tracepoint_sched_wait_task>,
	ftrace_builtin_events<sched_process_wait_events, __tracepoint_sched_process_wait>,
	ftrace_builtin_events<sched_process_fork_events, __tracepoint_sched_process_fork>,
	ftrace_builtin_events<sched_process_exec_events, __tracepoint_sched_process_exec>,
	ftrace_builtin_events<sched_stat_template_events, __tracepoint_sched_stat_wait, __tracepoint_sched_stat_sleep,
		__tracepoint_sched_stat_iowait, __tracepoint_sched_stat_blocked>,
	ftrace_builtin_events<sched_stat_runtime_events, __tracepoint_sched_stat_runtime>,
	ftrace_builtin_events<sched_pi_setprio_events, __tracepoint_sched_pi_setprio>,
	ftrace_builtin_events<sched_process_hang_events, __tracepoint_sched_process_hang>,
	ftrace_builtin_events<sched_move_task_template_events, __tracepoint_sched_move_numa,
		__tracepoint_sched_stick_numa>,
	ftrace_builtin_events<sched_swap_numa_events, __tracepoint_sched_swap_numa>,
	ftrace_builtin_events<sched_wake_idle_without_ipi_events, __tracepoint_sched_wake_idle_without_ipi>>
	events_defined_here{};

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
