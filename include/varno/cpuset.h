// Cpusets: the processors and memory nodes a cgroup's tasks may use, and
// the questions other subsystems ask of them (which processors a task may
// run on, whether it may allocate on a node, where spread pages go).
#pragma once

#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/nodemask.h>
#include <varno/sched.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct seq_file;
struct cgroup_subsys;

extern "C" {
extern struct cgroup_subsys cpuset_cgrp_subsys;
// Counts the online cpusets besides the top one: while it is zero every
// task may use every node and the allocation hooks need not be asked.
extern struct static_key cpusets_enabled_key;
extern int cpuset_memory_pressure_enabled;

int cpuset_init(void);
void cpuset_init_smp(void);
void cpuset_update_active_cpus(bool cpu_online);
void rebuild_sched_domains(void);
void cpuset_wait_for_hotplug(void);

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *mask);
void cpuset_cpus_allowed_fallback(struct task_struct *tsk);
nodemask_t cpuset_mems_allowed(struct task_struct *tsk);
void cpuset_init_current_mems_allowed(void);
bool cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask);
bool cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2);
bool __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask);
bool __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask);
bool current_cpuset_is_being_rebound(void);
int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void __cpuset_memory_pressure_bump(void);
void cpuset_print_task_mems_allowed(struct task_struct *tsk);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
int proc_cpuset_show(struct seq_file *m, void *v);
}

static inline bool cpusets_enabled(void)
{
	return static_key_false(&cpusets_enabled_key);
}

static inline bool cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
	return !cpusets_enabled() || __cpuset_node_allowed_softwall(node, gfp_mask);
}

static inline bool cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
	return !cpusets_enabled() || __cpuset_node_allowed_hardwall(node, gfp_mask);
}

// A task's node set as the allocation paths read it without locks: begin,
// read current->mems_allowed, and retry while the cookie says a writer
// moved the set meanwhile.
static inline unsigned int read_mems_allowed_begin(void)
{
	return read_seqcount_begin(&current->mems_allowed_seq);
}

static inline bool read_mems_allowed_retry(unsigned int seq)
{
	return read_seqcount_retry(&current->mems_allowed_seq, seq);
}

// Replaces the current task's node set, under its lock and inside the
// sequence count that the lock-free readers above retry on.
static inline void set_mems_allowed(nodemask_t nodemask)
{
	struct task_struct *tsk = current;
	SpinLockGuard task_guard(tsk->alloc_lock);
	IrqSaveGuard irqs;
	write_seqcount_begin(&tsk->mems_allowed_seq);
	tsk->mems_allowed = nodemask;
	write_seqcount_end(&tsk->mems_allowed_seq);
}

static inline void cpuset_memory_pressure_bump(void)
{
	if (cpuset_memory_pressure_enabled)
		__cpuset_memory_pressure_bump();
}

static inline bool cpuset_do_page_mem_spread(void)
{
	return current->flags & PF_SPREAD_PAGE;
}

static inline bool cpuset_do_slab_mem_spread(void)
{
	return current->flags & PF_SPREAD_SLAB;
}
