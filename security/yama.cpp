// Yama: narrows who may attach to a process with ptrace, beside whichever
// security module is active. Its one setting is kernel/yama/ptrace_scope;
// a process can name the one tracer (or any tracer) it accepts beyond its
// ancestors with prctl(PR_SET_PTRACER).
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/workqueue.h>

namespace {
constexpr int YAMA_SCOPE_DISABLED = 0;
constexpr int YAMA_SCOPE_RELATIONAL = 1;
constexpr int YAMA_SCOPE_CAPABILITY = 2;
constexpr int YAMA_SCOPE_NO_ATTACH = 3;
constexpr int PR_SET_PTRACER = 0x59616d61;
constexpr unsigned long PR_SET_PTRACER_ANY = ~0UL;

// Read without locking: a plain integer.
int ptrace_scope = YAMA_SCOPE_DISABLED;
int min_scope = YAMA_SCOPE_DISABLED;
int max_scope = YAMA_SCOPE_NO_ATTACH;

// A tracee's named tracer (null: any tracer). At most one valid relation
// per tracee; readers walk the list under RCU and skip invalid entries.
struct ptrace_relation {
	struct task_struct *tracer;
	struct task_struct *tracee;
	bool invalid;
	struct list_head node;
	struct callback_head rcu;
};

// Writers hold ptracer_relations_lock; entries are freed after a grace period.
LIST_HEAD(ptracer_relations);
DEFINE_SPINLOCK(ptracer_relations_lock);

void yama_relation_cleanup(struct work_struct *)
{
	SpinLockGuard guard(ptracer_relations_lock);
	struct ptrace_relation *relation, *next;
	list_for_each_entry_safe(relation, next, &ptracer_relations, node) {
		if (relation->invalid) {
			list_del_rcu(&relation->node);
			kfree_rcu(relation, rcu);
		}
	}
}
DECLARE_WORK(yama_relation_work, yama_relation_cleanup);

int yama_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
	auto *added = static_cast<struct ptrace_relation *>(kmalloc(sizeof(struct ptrace_relation), GFP_KERNEL));
	if (!added)
		return -ENOMEM;
	added->tracee = tracee;
	added->tracer = tracer;
	added->invalid = false;
	SpinLockGuard guard(ptracer_relations_lock);
	RcuReadGuard rcu;
	struct ptrace_relation *relation;
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (relation->invalid)
			continue;
		if (relation->tracee == tracee) {
			list_replace_rcu(&relation->node, &added->node);
			kfree_rcu(relation, rcu);
			return 0;
		}
	}
	list_add_rcu(&added->node, &ptracer_relations);
	return 0;
}

// Marks the relations of tracee, and those naming tracer, for the cleanup.
void yama_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
	bool marked = false;
	{
		RcuReadGuard rcu;
		struct ptrace_relation *relation;
		list_for_each_entry_rcu(relation, &ptracer_relations, node) {
			if (relation->invalid)
				continue;
			if (relation->tracee == tracee || (tracer && relation->tracer == tracer)) {
				relation->invalid = true;
				marked = true;
			}
		}
	}
	if (marked)
		schedule_work(&yama_relation_work);
}

// Whether parent is child or one of child's ancestors (by thread group).
bool task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
	if (!parent || !child)
		return false;
	RcuReadGuard rcu;
	parent = parent->group_leader;
	struct task_struct *walker = child;
	while (walker->pid > 0) {
		walker = walker->group_leader;
		if (walker == parent)
			return true;
		walker = rcu_dereference(walker->real_parent);
	}
	return false;
}

// Whether tracee named tracer (or one of its ancestors, or anyone).
bool ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
	struct task_struct *parent = nullptr;
	bool found = false;
	{
		RcuReadGuard rcu;
		if (!thread_group_leader(tracee))
			tracee = rcu_dereference(tracee->group_leader);
		struct ptrace_relation *relation;
		list_for_each_entry_rcu(relation, &ptracer_relations, node) {
			if (relation->invalid)
				continue;
			if (relation->tracee == tracee) {
				parent = relation->tracer;
				found = true;
				break;
			}
		}
	}
	if (!found)
		return false;
	return !parent || (tracer && task_is_descendant(parent, tracer));
}

DEFINE_RATELIMIT_STATE(access_ratelimit, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(traceme_ratelimit, 5 * HZ, 10);

// Scope writes need CAP_SYS_PTRACE; once 3 is written the floor rises to 3
// and the scope stays there until reboot.
int yama_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc == 0 && write && ptrace_scope == max_scope)
		min_scope = max_scope;
	return rc;
}

struct ctl_table yama_sysctl_table[] = {
	{"ptrace_scope", &ptrace_scope, sizeof(int), 0644, nullptr, yama_dointvec_minmax, nullptr, &min_scope,
	 &max_scope},
	{},
};
} // namespace

extern "C" int yama_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int rc = cap_ptrace_access_check(child, mode);
	if (rc)
		return rc;
	// Only a plain attach is narrowed; looking is left to the capability rule.
	if (mode != PTRACE_MODE_ATTACH)
		return 0;
	switch (ptrace_scope) {
	case YAMA_SCOPE_DISABLED:
		break;
	case YAMA_SCOPE_RELATIONAL: {
		struct user_namespace *ns;
		{
			RcuReadGuard guard;
			ns = __task_cred(child)->user_ns;
		}
		if (!task_is_descendant(current, child) && !ptracer_exception_found(current, child) &&
		    !ns_capable(ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	}
	case YAMA_SCOPE_CAPABILITY: {
		struct user_namespace *ns;
		{
			RcuReadGuard guard;
			ns = __task_cred(child)->user_ns;
		}
		if (!ns_capable(ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	}
	default:
		rc = -EPERM;
		break;
	}
	if (rc && __ratelimit(&access_ratelimit))
		pr_notice("ptrace of pid %d was attempted by: %s (pid %d)\n", child->pid, current->comm,
			  current->pid);
	return rc;
}

extern "C" int yama_ptrace_traceme(struct task_struct *parent)
{
	int rc = cap_ptrace_traceme(parent);
	if (rc)
		return rc;
	switch (ptrace_scope) {
	case YAMA_SCOPE_CAPABILITY:
		if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	case YAMA_SCOPE_NO_ATTACH:
		rc = -EPERM;
		break;
	default:
		break;
	}
	if (rc && __ratelimit(&traceme_ratelimit))
		pr_notice("ptraceme of pid %d was attempted by: %s (pid %d)\n", current->pid, parent->comm,
			  parent->pid);
	return rc;
}

extern "C" int yama_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			       unsigned long arg5)
{
	int rc = cap_task_prctl(option, arg2, arg3, arg4, arg5);
	if (rc != -ENOSYS)
		return rc;
	if (option != PR_SET_PTRACER)
		return -ENOSYS;
	struct task_struct *myself = current;
	{
		RcuReadGuard guard;
		myself = myself->group_leader;
		get_task_struct(myself);
	}
	if (arg2 == 0) {
		yama_ptracer_del(nullptr, myself);
		rc = 0;
	} else if (arg2 == PR_SET_PTRACER_ANY || static_cast<u32>(arg2) == 0xffffffffu) {
		rc = yama_ptracer_add(nullptr, myself);
	} else {
		struct task_struct *tracer;
		{
			RcuReadGuard guard;
			tracer = find_task_by_vpid(static_cast<pid_t>(arg2));
			if (tracer)
				get_task_struct(tracer);
		}
		if (!tracer) {
			rc = -EINVAL;
		} else {
			rc = yama_ptracer_add(tracer, myself);
			put_task_struct(tracer);
		}
	}
	put_task_struct(myself);
	return rc;
}

// An exiting task loses its relations as tracee and as named tracer.
extern "C" void yama_task_free(struct task_struct *task)
{
	yama_ptracer_del(task, task);
}

extern "C" int __init yama_init(void)
{
	pr_info("Yama: disabled by default; enable with sysctl kernel.yama.*\n");
	return 0;
}

// The sysctl tree does not exist yet when the security initcalls run in
// early boot: the scope file is registered once it does.
static int __init yama_sysctl_init(void)
{
	if (!register_sysctl("kernel/yama", yama_sysctl_table))
		panic("Yama: sysctl registration failed.\n");
	return 0;
}
device_initcall(yama_sysctl_init);
