// Autogroups: every session gets a task group of its own under the root
// group, so that fair tasks left in the root CPU control group compete per
// session rather than per task. The group is made by setsid, shared by the
// session's processes through their signal records, and weighted through
// the per-process "autogroup" file. Tasks use it only while
// kernel.sched_autogroup_enabled is set.
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kref.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "sched.h"

struct autogroup {
	// One per signal record pointing here, plus passing ones.
	struct kref kref;
	struct task_group *tg;
	// Serialises nice changes against readers of nice.
	struct rw_semaphore lock;
	unsigned long id;
	int nice;
};

unsigned int sysctl_sched_autogroup_enabled;

namespace {

// The root group's stand-in: processes use it until they start a
// session, or when making a group failed. Never freed.
constinit struct autogroup autogroup_default = {};
constinit atomic_t autogroup_seq_nr = ATOMIC_INIT(0);
// Unprivileged weight changes are throttled together, to one per tenth of
// a second; unlocked, races only loosen the limit.
constinit unsigned long next_autogroup_write;

bool task_group_is_autogroup(const struct task_group *tg)
{
	return tg->autogroup != nullptr;
}

void autogroup_destroy(struct kref *kref)
{
	struct autogroup *ag = container_of(kref, struct autogroup, kref);
	// The record goes with the group (autogroup_free).
	sched_offline_group(ag->tg);
	sched_destroy_group(ag->tg);
}

void autogroup_kref_put(struct autogroup *ag)
{
	kref_put(&ag->kref, autogroup_destroy);
}

struct autogroup *autogroup_kref_get(struct autogroup *ag)
{
	kref_get(&ag->kref);
	return ag;
}

// A reference to p's process's group; the default one once p is past
// releasing its signal handlers.
struct autogroup *autogroup_task_get(struct task_struct *p)
{
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return autogroup_kref_get(&autogroup_default);
	struct autogroup *ag = autogroup_kref_get(p->signal->autogroup);
	unlock_task_sighand(p, &flags);
	return ag;
}

struct autogroup *autogroup_create()
{
	auto *ag = static_cast<struct autogroup *>(kzalloc(sizeof(struct autogroup), GFP_KERNEL));
	const char *failed = "kmalloc()";
	if (ag) {
		struct task_group *tg = sched_create_group(&root_task_group);
		if (!IS_ERR(tg)) {
			kref_init(&ag->kref);
			init_rwsem(&ag->lock);
			ag->id = static_cast<unsigned long>(atomic_inc_return(&autogroup_seq_nr));
			ag->tg = tg;
			tg->autogroup = ag;
			sched_online_group(tg, &root_task_group);
			return ag;
		}
		kfree(ag);
		failed = "sched_create_group()";
	}
	if (printk_ratelimit())
		pr_warn("autogroup_create: %s failure.\n", failed);
	return autogroup_kref_get(&autogroup_default);
}

// Points p's process at ag and moves its threads. Every thread is moved,
// whether the mapping is on or not: one left behind in the old group
// would outlive it once the last reference below goes.
void autogroup_move_group(struct task_struct *p, struct autogroup *ag)
{
	unsigned long flags;
	BUG_ON(!lock_task_sighand(p, &flags));
	struct autogroup *prev = p->signal->autogroup;
	if (prev == ag) {
		unlock_task_sighand(p, &flags);
		return;
	}
	p->signal->autogroup = autogroup_kref_get(ag);
	struct task_struct *t;
	for_each_thread(p, t) sched_move_task(t);
	unlock_task_sighand(p, &flags);
	autogroup_kref_put(prev);
}

int __init setup_autogroup(char *)
{
	sysctl_sched_autogroup_enabled = 0;
	return 1;
}
__setup("noautogroup", setup_autogroup);

} // namespace

void __init autogroup_init(struct task_struct *init_task)
{
	autogroup_default.tg = &root_task_group;
	kref_init(&autogroup_default.kref);
	init_rwsem(&autogroup_default.lock);
	init_task->signal->autogroup = &autogroup_default;
}

void autogroup_free(struct task_group *tg)
{
	kfree(tg->autogroup);
}

bool task_wants_autogroup(struct task_struct *p, struct task_group *tg)
{
	if (tg != &root_task_group)
		return false;
	if (p->sched_class != &fair_sched_class)
		return false;
	// An exiting task may outlive its process's group.
	return !(p->flags & PF_EXITING);
}

struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg)
{
	if (READ_ONCE(sysctl_sched_autogroup_enabled) && task_wants_autogroup(p, tg))
		return p->signal->autogroup->tg;
	return tg;
}

int autogroup_path(struct task_group *tg, char *buf, int buflen)
{
	if (!task_group_is_autogroup(tg))
		return 0;
	return snprintf(buf, static_cast<size_t>(buflen), "%s-%ld", "/autogroup", tg->autogroup->id);
}

extern "C" {

void sched_autogroup_create_attach(struct task_struct *p)
{
	struct autogroup *ag = autogroup_create();
	autogroup_move_group(p, ag);
	// The signal record holds the lasting reference.
	autogroup_kref_put(ag);
}
EXPORT_SYMBOL(sched_autogroup_create_attach);

void sched_autogroup_detach(struct task_struct *p)
{
	autogroup_move_group(p, &autogroup_default);
}
EXPORT_SYMBOL(sched_autogroup_detach);

void sched_autogroup_fork(struct signal_struct *sig)
{
	sig->autogroup = autogroup_task_get(current);
}

void sched_autogroup_exit(struct signal_struct *sig)
{
	autogroup_kref_put(sig->autogroup);
}

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m)
{
	struct autogroup *ag = autogroup_task_get(p);
	if (task_group_is_autogroup(ag->tg)) {
		ReadSemGuard guard(ag->lock);
		seq_printf(m, "/autogroup-%ld nice %d\n", ag->id, ag->nice);
	}
	autogroup_kref_put(ag);
}

int proc_sched_autogroup_set_nice(struct task_struct *p, int nice)
{
	if (nice < MIN_NICE || nice > MAX_NICE)
		return -EINVAL;
	int err = security_task_setnice(current, nice);
	if (err)
		return err;
	if (nice < 0 && !can_nice(current, nice))
		return -EPERM;
	if (!capable(CAP_SYS_ADMIN) && time_before(jiffies, next_autogroup_write))
		return -EAGAIN;
	next_autogroup_write = jiffies + HZ / 10;

	struct autogroup *ag = autogroup_task_get(p);
	{
		WriteSemGuard guard(ag->lock);
		// The default group is the root group, whose shares are fixed.
		err = sched_group_set_shares(ag->tg, static_cast<unsigned long>(prio_to_weight[nice + 20]));
		if (!err)
			ag->nice = nice;
	}
	autogroup_kref_put(ag);
	return err;
}

} // extern "C"
