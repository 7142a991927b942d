// Basic and extended task accounting: the identity, time, fault, memory
// and I/O fields of a taskstats record, and the memory integrals kept as
// CPU time is accounted.
#pragma once

#include <varno/types.h>

struct taskstats;
struct task_struct;
struct user_namespace;
struct pid_namespace;

extern "C" {
void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk);
void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
// At exec and exit.
void acct_update_integrals(struct task_struct *tsk);
// Whenever user or system CPU time is accounted to the task.
void acct_account_cputime(struct task_struct *tsk);
// At fork.
void acct_clear_integrals(struct task_struct *tsk);
}
