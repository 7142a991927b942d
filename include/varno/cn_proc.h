// Process events sent over the connector to listening programs. Each
// function returns at once while nobody listens.
#pragma once

#include <uapi/varno/cn_proc.h>

struct task_struct;

extern "C" {
// A task was created; its real parent is set.
void proc_fork_connector(struct task_struct *task);
// Which IDs changed: PROC_EVENT_UID or PROC_EVENT_GID; the task's
// credentials are the new ones.
void proc_id_connector(struct task_struct *task, int which_id);
// A task is about to dump core for a fatal signal.
void proc_coredump_connector(struct task_struct *task);
// A task has released what it owned and told its parent; its exit code
// and signal are final.
void proc_exit_connector(struct task_struct *task);
// A process started a session of its own.
void proc_sid_connector(struct task_struct *task);
// A task has started a new program.
void proc_exec_connector(struct task_struct *task);
// A task's command name changed.
void proc_comm_connector(struct task_struct *task);
// The current task attached to task as its tracer (which PTRACE_ATTACH)
// or detached from it (PTRACE_DETACH).
void proc_ptrace_connector(struct task_struct *task, int which);
}
