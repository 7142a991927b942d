// Process events sent over the connector to listening programs.
#pragma once

struct task_struct;

// Which IDs changed, for proc_id_connector.
constexpr int PROC_EVENT_UID = 0x00000004;
constexpr int PROC_EVENT_GID = 0x00000040;

extern "C" {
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
}
