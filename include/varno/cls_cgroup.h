// The network class-id control group ("net_cls"): every socket a member
// task creates or holds carries the group's class id for the
// traffic-control classifiers.
#pragma once

#include <varno/cgroup.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/types.h>

struct sock;

struct cgroup_cls_state {
	struct cgroup_subsys_state css;
	u32 classid; // written by the "classid" file, read without a lock
};

extern "C" {
extern struct cgroup_subsys net_cls_cgrp_subsys;
// The class-id state of the task's group; under RCU.
struct cgroup_cls_state *task_cls_state(struct task_struct *p);
}

// The class id of the calling task's group; 0 in interrupt or softirq
// context, where the current task is not the sender.
static inline u32 task_cls_classid(struct task_struct *p)
{
	if (in_interrupt())
		return 0;
	RcuReadGuard rcu;
	return __atomic_load_n(&task_cls_state(p)->classid, __ATOMIC_RELAXED);
}
