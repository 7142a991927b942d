// Process numbers: a struct pid names a process, its group or its session
// and stays valid while referenced, even after the task is gone.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/types.h>

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;

// The number of a pid in one namespace.
struct upid {
	int nr;
	struct pid_namespace *ns;
	// Link in the list of used numbers.
	struct hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	unsigned int level;
	// The tasks that use this pid, per type.
	struct hlist_head tasks[PIDTYPE_MAX];
	struct upid numbers[1];
};

// A task's link to the pid of each type.
struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

struct pid_namespace {
	// The number handed out last.
	int last_pid;
	unsigned int level;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
extern struct pid init_struct_pid;

struct task_struct;
struct pid *alloc_pid(struct pid_namespace *ns);
void put_pid(struct pid *pid);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
void attach_pid(struct task_struct *task, enum pid_type type);
void pidhash_init(void);
void pidmap_init(void);
}

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

static inline pid_t pid_nr(const struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}
