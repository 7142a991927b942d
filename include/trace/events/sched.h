// The scheduler's trace events (group "sched"): the hooks its emitters
// call, and the record layout of each event class with the function that
// fills it from the hook's arguments. Records start with the tracing
// header; their layouts are seen by user space, hence the asserts.
#pragma once

#include <asm/numa.h>
#include <varno/ftrace_event.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

struct varno_binprm;

extern "C" {
extern struct tracepoint __tracepoint_sched_kthread_stop;
extern struct tracepoint __tracepoint_sched_kthread_stop_ret;
extern struct tracepoint __tracepoint_sched_wakeup;
extern struct tracepoint __tracepoint_sched_wakeup_new;
extern struct tracepoint __tracepoint_sched_switch;
extern struct tracepoint __tracepoint_sched_migrate_task;
extern struct tracepoint __tracepoint_sched_process_free;
extern struct tracepoint __tracepoint_sched_process_exit;
extern struct tracepoint __tracepoint_sched_wait_task;
extern struct tracepoint __tracepoint_sched_process_wait;
extern struct tracepoint __tracepoint_sched_process_fork;
extern struct tracepoint __tracepoint_sched_process_exec;
extern struct tracepoint __tracepoint_sched_stat_wait;
extern struct tracepoint __tracepoint_sched_stat_sleep;
extern struct tracepoint __tracepoint_sched_stat_iowait;
extern struct tracepoint __tracepoint_sched_stat_blocked;
extern struct tracepoint __tracepoint_sched_stat_runtime;
extern struct tracepoint __tracepoint_sched_pi_setprio;
extern struct tracepoint __tracepoint_sched_process_hang;
extern struct tracepoint __tracepoint_sched_move_numa;
extern struct tracepoint __tracepoint_sched_stick_numa;
extern struct tracepoint __tracepoint_sched_swap_numa;
extern struct tracepoint __tracepoint_sched_wake_idle_without_ipi;
}

// The hooks, with what each emitter passes.
inline constexpr tracepoint_event<__tracepoint_sched_kthread_stop, struct task_struct *>
	trace_sched_kthread_stop;
inline constexpr tracepoint_event<__tracepoint_sched_kthread_stop_ret, int> trace_sched_kthread_stop_ret;
// (woken task, success)
inline constexpr tracepoint_event<__tracepoint_sched_wakeup, struct task_struct *, int> trace_sched_wakeup;
inline constexpr tracepoint_event<__tracepoint_sched_wakeup_new, struct task_struct *, int>
	trace_sched_wakeup_new;
// (preempted: the previous task was switched out while runnable, prev, next)
inline constexpr tracepoint_event<__tracepoint_sched_switch, bool, struct task_struct *, struct task_struct *>
	trace_sched_switch;
// (task, destination CPU), before the task's CPU changes.
inline constexpr tracepoint_event<__tracepoint_sched_migrate_task, struct task_struct *, int>
	trace_sched_migrate_task;
inline constexpr tracepoint_event<__tracepoint_sched_process_free, struct task_struct *>
	trace_sched_process_free;
inline constexpr tracepoint_event<__tracepoint_sched_process_exit, struct task_struct *>
	trace_sched_process_exit;
inline constexpr tracepoint_event<__tracepoint_sched_wait_task, struct task_struct *> trace_sched_wait_task;
// (the PID waited for, or null when waiting for any child)
inline constexpr tracepoint_event<__tracepoint_sched_process_wait, struct pid *> trace_sched_process_wait;
inline constexpr tracepoint_event<__tracepoint_sched_process_fork, struct task_struct *, struct task_struct *>
	trace_sched_process_fork;
// (task, its PID before exec, the program)
inline constexpr tracepoint_event<__tracepoint_sched_process_exec, struct task_struct *, pid_t,
				  struct varno_binprm *>
	trace_sched_process_exec;
// (task, delay in ns): defined and listed; no per-task scheduling
// statistics are kept, so nothing emits them.
inline constexpr tracepoint_event<__tracepoint_sched_stat_wait, struct task_struct *, u64> trace_sched_stat_wait;
inline constexpr tracepoint_event<__tracepoint_sched_stat_sleep, struct task_struct *, u64> trace_sched_stat_sleep;
inline constexpr tracepoint_event<__tracepoint_sched_stat_iowait, struct task_struct *, u64>
	trace_sched_stat_iowait;
inline constexpr tracepoint_event<__tracepoint_sched_stat_blocked, struct task_struct *, u64>
	trace_sched_stat_blocked;
// (task, run time just charged, its virtual runtime), both ns.
inline constexpr tracepoint_event<__tracepoint_sched_stat_runtime, struct task_struct *, u64, u64>
	trace_sched_stat_runtime;
// (task, new prio)
inline constexpr tracepoint_event<__tracepoint_sched_pi_setprio, struct task_struct *, int> trace_sched_pi_setprio;
inline constexpr tracepoint_event<__tracepoint_sched_process_hang, struct task_struct *> trace_sched_process_hang;
// (task, source CPU, destination CPU)
inline constexpr tracepoint_event<__tracepoint_sched_move_numa, struct task_struct *, int, int>
	trace_sched_move_numa;
inline constexpr tracepoint_event<__tracepoint_sched_stick_numa, struct task_struct *, int, int>
	trace_sched_stick_numa;
// (source task, source CPU, destination task, destination CPU)
inline constexpr tracepoint_event<__tracepoint_sched_swap_numa, struct task_struct *, int, struct task_struct *, int>
	trace_sched_swap_numa;
inline constexpr tracepoint_event<__tracepoint_sched_wake_idle_without_ipi, int> trace_sched_wake_idle_without_ipi;

// The state word sched_switch records for the previous task: 0 for a task
// switched out while runnable, else its state.
inline long sched_switch_prev_state(bool preempt, const struct task_struct *prev)
{
	return preempt ? 0 : prev->state;
}

// Record layouts (event classes) and their fill functions.

// The name and PID most records start with.
template <typename Record>
inline void assign_task_id(Record &r, const struct task_struct *t)
{
	memcpy(r.comm, t->comm, TASK_COMM_LEN);
	r.pid = t->pid;
}

struct sched_kthread_stop_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;

	void assign(const struct task_struct *t) { assign_task_id(*this, t); }
};
static_assert(__builtin_offsetof(sched_kthread_stop_record, comm) == 8);
static_assert(__builtin_offsetof(sched_kthread_stop_record, pid) == 24);
static_assert(sizeof(sched_kthread_stop_record) == 28);

struct sched_kthread_stop_ret_record {
	struct trace_entry ent;
	int ret;

	void assign(int r) { ret = r; }
};
static_assert(__builtin_offsetof(sched_kthread_stop_ret_record, ret) == 8);
static_assert(sizeof(sched_kthread_stop_ret_record) == 12);

struct sched_wakeup_template_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int prio;
	int success;
	int target_cpu;

	void assign(const struct task_struct *p, int s)
	{
		assign_task_id(*this, p);
		prio = p->prio;
		success = s;
		target_cpu = static_cast<int>(task_cpu(p));
	}
};
static_assert(__builtin_offsetof(sched_wakeup_template_record, pid) == 24);
static_assert(__builtin_offsetof(sched_wakeup_template_record, prio) == 28);
static_assert(__builtin_offsetof(sched_wakeup_template_record, success) == 32);
static_assert(__builtin_offsetof(sched_wakeup_template_record, target_cpu) == 36);
static_assert(sizeof(sched_wakeup_template_record) == 40);

struct sched_switch_record {
	struct trace_entry ent;
	char prev_comm[TASK_COMM_LEN];
	pid_t prev_pid;
	int prev_prio;
	long prev_state;
	char next_comm[TASK_COMM_LEN];
	pid_t next_pid;
	int next_prio;

	void assign(bool preempt, const struct task_struct *prev, const struct task_struct *next)
	{
		memcpy(prev_comm, prev->comm, TASK_COMM_LEN);
		prev_pid = prev->pid;
		prev_prio = prev->prio;
		prev_state = sched_switch_prev_state(preempt, prev);
		memcpy(next_comm, next->comm, TASK_COMM_LEN);
		next_pid = next->pid;
		next_prio = next->prio;
	}
};
static_assert(__builtin_offsetof(sched_switch_record, prev_pid) == 24);
static_assert(__builtin_offsetof(sched_switch_record, prev_prio) == 28);
static_assert(__builtin_offsetof(sched_switch_record, prev_state) == 32);
static_assert(__builtin_offsetof(sched_switch_record, next_comm) == 40);
static_assert(__builtin_offsetof(sched_switch_record, next_pid) == 56);
static_assert(__builtin_offsetof(sched_switch_record, next_prio) == 60);
static_assert(sizeof(sched_switch_record) == 64);

struct sched_migrate_task_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int prio;
	int orig_cpu;
	int dest_cpu;

	void assign(const struct task_struct *p, int dest)
	{
		assign_task_id(*this, p);
		prio = p->prio;
		orig_cpu = static_cast<int>(task_cpu(p));
		dest_cpu = dest;
	}
};
static_assert(__builtin_offsetof(sched_migrate_task_record, orig_cpu) == 32);
static_assert(__builtin_offsetof(sched_migrate_task_record, dest_cpu) == 36);
static_assert(sizeof(sched_migrate_task_record) == 40);

// sched_process_template; sched_process_wait has the same layout but
// records the waiter's name and prio with the PID waited for.
struct sched_process_template_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int prio;

	void assign(const struct task_struct *p)
	{
		assign_task_id(*this, p);
		prio = p->prio;
	}
	// sched_process_wait: run by the waiting task.
	void assign_wait(const struct task_struct *waiter, const struct pid *waited)
	{
		memcpy(comm, waiter->comm, TASK_COMM_LEN);
		pid = pid_nr(waited);
		prio = waiter->prio;
	}
};
static_assert(__builtin_offsetof(sched_process_template_record, pid) == 24);
static_assert(__builtin_offsetof(sched_process_template_record, prio) == 28);
static_assert(sizeof(sched_process_template_record) == 32);

struct sched_process_fork_record {
	struct trace_entry ent;
	char parent_comm[TASK_COMM_LEN];
	pid_t parent_pid;
	char child_comm[TASK_COMM_LEN];
	pid_t child_pid;

	void assign(const struct task_struct *parent, const struct task_struct *child)
	{
		memcpy(parent_comm, parent->comm, TASK_COMM_LEN);
		parent_pid = parent->pid;
		memcpy(child_comm, child->comm, TASK_COMM_LEN);
		child_pid = child->pid;
	}
};
static_assert(__builtin_offsetof(sched_process_fork_record, parent_pid) == 24);
static_assert(__builtin_offsetof(sched_process_fork_record, child_comm) == 28);
static_assert(__builtin_offsetof(sched_process_fork_record, child_pid) == 44);
static_assert(sizeof(sched_process_fork_record) == 48);

// The fixed part; the file name (with its NUL) follows it, located by
// `filename` (a data location word).
struct sched_process_exec_record {
	struct trace_entry ent;
	u32 filename;
	pid_t pid;
	pid_t old_pid;
};
static_assert(__builtin_offsetof(sched_process_exec_record, filename) == 8);
static_assert(__builtin_offsetof(sched_process_exec_record, pid) == 12);
static_assert(__builtin_offsetof(sched_process_exec_record, old_pid) == 16);
static_assert(sizeof(sched_process_exec_record) == 20);

// The program name sched_process_exec records: "(null)" when there is none.
inline const char *sched_process_exec_filename(const char *filename)
{
	return filename ? filename : "(null)";
}
inline size_t sched_process_exec_record_size(const char *filename)
{
	return sizeof(sched_process_exec_record) + strlen(sched_process_exec_filename(filename)) + 1;
}
// Fills a record of sched_process_exec_record_size(filename) bytes.
inline void sched_process_exec_assign(sched_process_exec_record *r, const char *filename,
				      const struct task_struct *p, pid_t old_pid)
{
	const char *name = sched_process_exec_filename(filename);
	const u32 len = static_cast<u32>(strlen(name) + 1);
	memcpy(reinterpret_cast<char *>(r + 1), name, len);
	r->filename = trace_data_loc(sizeof(*r), len);
	r->pid = p->pid;
	r->old_pid = old_pid;
}

struct sched_stat_template_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	u64 delay;

	void assign(const struct task_struct *p, u64 d)
	{
		assign_task_id(*this, p);
		delay = d;
	}
};
static_assert(__builtin_offsetof(sched_stat_template_record, delay) == 32);
static_assert(sizeof(sched_stat_template_record) == 40);

struct sched_stat_runtime_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	u64 runtime;
	u64 vruntime;

	void assign(const struct task_struct *p, u64 r, u64 v)
	{
		assign_task_id(*this, p);
		runtime = r;
		vruntime = v;
	}
};
static_assert(__builtin_offsetof(sched_stat_runtime_record, runtime) == 32);
static_assert(__builtin_offsetof(sched_stat_runtime_record, vruntime) == 40);
static_assert(sizeof(sched_stat_runtime_record) == 48);

struct sched_pi_setprio_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int oldprio;
	int newprio;

	void assign(const struct task_struct *p, int n)
	{
		assign_task_id(*this, p);
		oldprio = p->prio;
		newprio = n;
	}
};
static_assert(__builtin_offsetof(sched_pi_setprio_record, oldprio) == 28);
static_assert(__builtin_offsetof(sched_pi_setprio_record, newprio) == 32);
static_assert(sizeof(sched_pi_setprio_record) == 36);

// sched_process_hang records what sched_kthread_stop does.
using sched_process_hang_record = sched_kthread_stop_record;

// The NUMA group id a task's records show: 0 while it has none. The group
// is read under RCU, as it may be freed once the task leaves it.
inline pid_t sched_numa_record_gid(struct task_struct *p)
{
	RcuReadGuard rcu;
	return task_numa_group_id(p);
}

struct sched_move_task_template_record {
	struct trace_entry ent;
	pid_t pid;
	pid_t tgid;
	pid_t ngid;
	int src_cpu;
	int src_nid;
	int dst_cpu;
	int dst_nid;

	void assign(struct task_struct *p, int src, int dst)
	{
		pid = p->pid;
		tgid = p->tgid;
		ngid = sched_numa_record_gid(p);
		src_cpu = src;
		src_nid = cpu_to_node(src);
		dst_cpu = dst;
		dst_nid = cpu_to_node(dst);
	}
};
static_assert(__builtin_offsetof(sched_move_task_template_record, pid) == 8);
static_assert(__builtin_offsetof(sched_move_task_template_record, dst_nid) == 32);
static_assert(sizeof(sched_move_task_template_record) == 36);

struct sched_swap_numa_record {
	struct trace_entry ent;
	pid_t src_pid;
	pid_t src_tgid;
	pid_t src_ngid;
	int src_cpu;
	int src_nid;
	pid_t dst_pid;
	pid_t dst_tgid;
	pid_t dst_ngid;
	int dst_cpu;
	int dst_nid;

	void assign(struct task_struct *src, int scpu, struct task_struct *dst, int dcpu)
	{
		src_pid = src->pid;
		src_tgid = src->tgid;
		src_ngid = sched_numa_record_gid(src);
		src_cpu = scpu;
		src_nid = cpu_to_node(scpu);
		dst_pid = dst->pid;
		dst_tgid = dst->tgid;
		dst_ngid = sched_numa_record_gid(dst);
		dst_cpu = dcpu;
		dst_nid = cpu_to_node(dcpu);
	}
};
static_assert(__builtin_offsetof(sched_swap_numa_record, dst_pid) == 28);
static_assert(__builtin_offsetof(sched_swap_numa_record, dst_nid) == 44);
static_assert(sizeof(sched_swap_numa_record) == 48);

struct sched_wake_idle_without_ipi_record {
	struct trace_entry ent;
	int cpu;

	void assign(int c) { cpu = c; }
};
static_assert(sizeof(sched_wake_idle_without_ipi_record) == 12);
