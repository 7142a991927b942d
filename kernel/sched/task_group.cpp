// Task groups: their records, their tree and life, and the CPU controller
// of control groups that makes one per cgroup and moves tasks between
// them. Only fair-class tasks change group; real-time groups and fair
// bandwidth limits are not built.
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "sched.h"

namespace {

// The root group's queues are the run queues' own; it has no entities.
constinit struct cfs_rq *root_cfs_rq[NR_CPUS];
constinit struct sched_entity *root_se[NR_CPUS];

// Guards task_groups and the tree links; taken with interrupts saved.
DEFINE_SPINLOCK(task_group_lock);

void free_sched_group(struct task_group *tg)
{
	free_fair_sched_group(tg);
	free_rt_sched_group(tg);
	autogroup_free(tg);
	kfree(tg);
}

void free_sched_group_rcu(struct callback_head *rhp)
{
	free_sched_group(container_of(rhp, struct task_group, rcu));
}

} // namespace

constinit struct task_group root_task_group = {};
constinit struct list_head task_groups = {&task_groups, &task_groups};

// At scheduler start-up: the root group takes every run queue's cfs.
void __init init_root_task_group(void)
{
	struct task_group *tg = &root_task_group;
	tg->cfs_rq = root_cfs_rq;
	tg->se = root_se;
	tg->shares = NICE_0_LOAD;
	INIT_LIST_HEAD(&tg->children);
	INIT_LIST_HEAD(&tg->siblings);
	list_add(&tg->list, &task_groups);
	unsigned int cpu;
	for_each_possible_cpu(cpu) init_tg_cfs_entry(tg, &cpu_rq(cpu)->cfs, nullptr, static_cast<int>(cpu), nullptr);
}

struct task_group *sched_create_group(struct task_group *parent)
{
	auto *tg = static_cast<struct task_group *>(kzalloc(sizeof(struct task_group), GFP_KERNEL));
	if (!tg)
		return ERR_PTR<struct task_group>(-ENOMEM);
	if (!alloc_fair_sched_group(tg, parent) || !alloc_rt_sched_group(tg, parent)) {
		free_sched_group(tg);
		return ERR_PTR<struct task_group>(-ENOMEM);
	}
	return tg;
}

void sched_online_group(struct task_group *tg, struct task_group *parent)
{
	SpinLockIrqSaveGuard guard(task_group_lock);
	list_add_rcu(&tg->list, &task_groups);
	tg->parent = parent;
	INIT_LIST_HEAD(&tg->children);
	// Without a parent the group stays out of the tree; its sibling link
	// points to itself, so that taking it offline unlinks nothing else.
	if (WARN_ON(!parent)) {
		INIT_LIST_HEAD(&tg->siblings);
		return;
	}
	list_add_rcu(&tg->siblings, &parent->children);
}

void sched_offline_group(struct task_group *tg)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) unregister_fair_sched_group(tg, static_cast<int>(cpu));
	SpinLockIrqSaveGuard guard(task_group_lock);
	list_del_rcu(&tg->list);
	list_del_rcu(&tg->siblings);
}

// Readers walking task_groups or a queue list under RCU-sched may still
// see the group: it is freed after they are done.
void sched_destroy_group(struct task_group *tg)
{
	call_rcu_sched(&tg->rcu, free_sched_group_rcu);
}

// The CPU controller.

namespace {

struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	if (!parent_css)
		return &root_task_group.css;
	struct task_group *tg = sched_create_group(css_tg(parent_css));
	if (IS_ERR(tg))
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	return &tg->css;
}

int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
	if (css->parent)
		sched_online_group(css_tg(css), css_tg(css->parent));
	return 0;
}

void cpu_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	sched_offline_group(css_tg(css));
}

void cpu_cgroup_css_free(struct cgroup_subsys_state *css)
{
	sched_destroy_group(css_tg(css));
}

// Real-time, deadline, stop and idle-class tasks cannot change CPU group.
int cpu_cgroup_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		if (task->sched_class != &fair_sched_class)
			return -EINVAL;
	}
	return 0;
}

void cpu_cgroup_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset))
		sched_move_task(task);
}

// An exiting task leaves its group before the group can go; the call made
// for a half-built task when fork fails has nothing to undo.
void cpu_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *, struct task_struct *task)
{
	if (!(task->flags & PF_EXITING))
		return;
	sched_move_task(task);
}

int cpu_shares_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 shareval)
{
	return sched_group_set_shares(css_tg(css), static_cast<unsigned long>(min_t(u64, shareval, MAX_SHARES)));
}

u64 cpu_shares_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_tg(css)->shares;
}

constinit struct cftype cpu_files[] = {
	{.name = "shares", .read_u64 = cpu_shares_read_u64, .write_u64 = cpu_shares_write_u64},
	{},
};

} // namespace

extern "C" {
constinit struct cgroup_subsys cpu_cgrp_subsys = {
	.css_alloc = cpu_cgroup_css_alloc,
	.css_online = cpu_cgroup_css_online,
	.css_offline = cpu_cgroup_css_offline,
	.css_free = cpu_cgroup_css_free,
	.can_attach = cpu_cgroup_can_attach,
	.attach = cpu_cgroup_attach,
	.exit = cpu_cgroup_exit,
	.early_init = 1,
	.base_cftypes = cpu_files,
};
}
