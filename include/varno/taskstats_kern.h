// Taskstats: per-task statistics over the generic-netlink family
// "TASKSTATS", and a record for every exiting task sent to the listeners
// registered for the CPU it exits on.
#pragma once

#include <varno/types.h>

struct task_struct;
struct signal_struct;
struct taskstats;
struct cgroupstats;
struct dentry;

extern "C" {
void taskstats_init_early(void);
// Called by every exiting task before it lets its address space go.
void taskstats_exit(struct task_struct *tsk, int group_dead);
// Frees the group's accumulated record with its signal record.
void taskstats_tgid_free(struct signal_struct *sig);
// Fills a taskstats record for tsk as seen from the given namespaces.
void taskstats_fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
			  struct taskstats *stats);
// Counts the tasks of the cgroup whose directory is dentry by state:
// -EINVAL unless dentry is a cgroup directory, -ENOENT once the cgroup is
// gone.
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);
}
