// The out-of-memory killer's trace event (system "oom"): a task's
// oom_score_adj written. The record is seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_oom_score_adj_update;
}

// (task), after its new value is stored.
inline constexpr tracepoint_event<__tracepoint_oom_score_adj_update, struct task_struct *> trace_oom_score_adj_update;

struct oom_score_adj_update_record {
	struct trace_entry ent;
	pid_t pid;
	char comm[TASK_COMM_LEN];
	short oom_score_adj;

	void assign(const struct task_struct *task)
	{
		pid = task->pid;
		memcpy(comm, task->comm, TASK_COMM_LEN);
		oom_score_adj = task->signal->oom_score_adj;
	}
};
static_assert(__builtin_offsetof(oom_score_adj_update_record, comm) == 12);
static_assert(__builtin_offsetof(oom_score_adj_update_record, oom_score_adj) == 28);
static_assert(sizeof(oom_score_adj_update_record) == 32);
