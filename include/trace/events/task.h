// The task trace events (system "task"): a task created by fork and a
// task renamed. Records start with the tracing header; their layouts are
// seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_task_newtask;
extern struct tracepoint __tracepoint_task_rename;
}

// (the new task, the clone flags)
inline constexpr tracepoint_event<__tracepoint_task_newtask, struct task_struct *, unsigned long> trace_task_newtask;
// (task, its new name), before the name changes.
inline constexpr tracepoint_event<__tracepoint_task_rename, struct task_struct *, const char *> trace_task_rename;

struct task_newtask_record {
	struct trace_entry ent;
	pid_t pid;
	char comm[TASK_COMM_LEN];
	unsigned long clone_flags;
	short oom_score_adj;

	void assign(struct task_struct *t, unsigned long flags)
	{
		pid = t->pid;
		memcpy(comm, t->comm, TASK_COMM_LEN);
		clone_flags = flags;
		oom_score_adj = t->signal->oom_score_adj;
	}
};
static_assert(__builtin_offsetof(task_newtask_record, comm) == 12);
static_assert(__builtin_offsetof(task_newtask_record, clone_flags) == 32);
static_assert(__builtin_offsetof(task_newtask_record, oom_score_adj) == 40);
static_assert(sizeof(task_newtask_record) == 48);

struct task_rename_record {
	struct trace_entry ent;
	pid_t pid;
	char oldcomm[TASK_COMM_LEN];
	char newcomm[TASK_COMM_LEN];
	short oom_score_adj;

	void assign(struct task_struct *t, const char *name)
	{
		pid = t->pid;
		memcpy(oldcomm, t->comm, TASK_COMM_LEN);
		strlcpy(newcomm, name, TASK_COMM_LEN);
		oom_score_adj = t->signal->oom_score_adj;
	}
};
static_assert(__builtin_offsetof(task_rename_record, newcomm) == 28);
static_assert(__builtin_offsetof(task_rename_record, oom_score_adj) == 44);
static_assert(sizeof(task_rename_record) == 48);
