// The cpuset controller: confines the tasks of a cgroup to a set of
// processors and a set of memory nodes. Cpusets form a tree in which each
// child's sets lie within its parent's, and exclusive flags keep siblings
// apart. The controller follows processors and nodes that come and go,
// partitions the processors into load-balancing domains, and answers the
// allocators' questions about a task's nodes.
//
// Locks: cpuset_mutex serialises every change of cpusets and of their
// tasks' placement; callback_mutex, taken inside it only around copying
// masks and flags, lets other subsystems read them. cgroup_mutex, when
// held, comes before both.
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpuset.h>
#include <varno/cpuset_rules.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernfs.h>
#include <uapi/varno/limits.h>
#include <varno/memblock.h>
#include <varno/memory_hotplug.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

extern "C" {
constinit struct static_key cpusets_enabled_key = STATIC_KEY_INIT_FALSE;
constinit int cpuset_memory_pressure_enabled;
}

namespace {

// Flag bits of struct cpuset.
enum cpuset_flagbits_t : int {
	CS_ONLINE = 0,
	CS_CPU_EXCLUSIVE = 1,
	CS_MEM_EXCLUSIVE = 2,
	CS_MEM_HARDWALL = 3,
	CS_MEMORY_MIGRATE = 4,
	CS_SCHED_LOAD_BALANCE = 5,
	CS_SPREAD_PAGE = 6,
	CS_SPREAD_SLAB = 7,
};

// The memory-pressure meter: a filtered rate of reclaim events.
struct fmeter {
	cpuset_rules::fmeter_state state; // lock
	spinlock_t lock;
};

struct cpuset {
	struct cgroup_subsys_state css;
	unsigned long flags; // CS_* bits; written under both mutexes
	struct cpumask cpus_allowed; // written under both mutexes
	nodemask_t mems_allowed; // written under both mutexes
	// The nodes the tasks had before the last change: where page
	// migration moves from. Under cpuset_mutex.
	nodemask_t old_mems_allowed;
	struct fmeter fmeter;
	// Migrations into this cpuset between can_attach and attach or
	// cancel_attach; under cpuset_mutex.
	int attach_in_progress;
	int pn; // partition number while domains are generated; cpuset_mutex
	int relax_domain_level; // -1: the system default; cpuset_mutex
};

DEFINE_MUTEX(cpuset_mutex);
DEFINE_MUTEX(callback_mutex);

constinit struct cpuset top_cpuset = {};

// The cpuset the first task of the current migration leaves; cpuset_mutex.
constinit struct cpuset *cpuset_attach_old_cs;
// Scratch for attach; cpuset_mutex.
constinit struct cpumask cpus_attach;
// Waiters for some cpuset's attach_in_progress to reach 0.
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);
// The cpuset whose tasks' node sets are being rebound; cpuset_mutex.
constinit struct cpuset *cpuset_being_rebound;

void cpuset_hotplug_workfn(struct work_struct *work);
constinit struct work_struct cpuset_hotplug_work = {};

constexpr auto css_cs = css_container<struct cpuset>;
// Under RCU, cgroup_mutex or css_set_rwsem.
constexpr auto task_cs = task_css_container<struct cpuset, cpuset_cgrp_id>;
constexpr auto parent_cs = css_parent_container<struct cpuset>;

bool test_flag(const struct cpuset *cs, int bit)
{
	return test_bit(bit, &cs->flags);
}

bool is_cpuset_online(const struct cpuset *cs) { return test_flag(cs, CS_ONLINE); }
bool is_cpu_exclusive(const struct cpuset *cs) { return test_flag(cs, CS_CPU_EXCLUSIVE); }
bool is_mem_exclusive(const struct cpuset *cs) { return test_flag(cs, CS_MEM_EXCLUSIVE); }
bool is_mem_hardwall(const struct cpuset *cs) { return test_flag(cs, CS_MEM_HARDWALL); }
bool is_sched_load_balance(const struct cpuset *cs) { return test_flag(cs, CS_SCHED_LOAD_BALANCE); }
bool is_memory_migrate(const struct cpuset *cs) { return test_flag(cs, CS_MEMORY_MIGRATE); }
bool is_spread_page(const struct cpuset *cs) { return test_flag(cs, CS_SPREAD_PAGE); }
bool is_spread_slab(const struct cpuset *cs) { return test_flag(cs, CS_SPREAD_SLAB); }

bool sane_behavior(const struct cpuset *cs) { return cgroup_sane_behavior(cs->css.cgroup); }

bool has_tasks(const struct cpuset *cs) { return cgroup_has_tasks(cs->css.cgroup); }

void lockdep_assert_cpuset_mutex()
{
	WARN_ON_ONCE(!mutex_is_locked(&cpuset_mutex));
}

// Pre-order walk over the online cpusets of a subtree, root included, under
// RCU. Body returns whether to descend below the cpuset it was given.
template <typename Body>
void for_each_online_descendant_pre(struct cpuset *root, Body body)
{
	struct cgroup_subsys_state *pos = css_next_descendant_pre(nullptr, &root->css);
	while (pos) {
		struct cpuset *cs = css_cs(pos);
		bool descend = (cs == root || is_cpuset_online(cs)) && body(cs);
		if (!descend)
			pos = css_rightmost_descendant(pos);
		pos = css_next_descendant_pre(pos, &root->css);
	}
}

// ---- memory-pressure meter ----

void fmeter_init(struct fmeter *fmp)
{
	fmp->state = {};
	spin_lock_init(&fmp->lock);
}

void fmeter_markevent(struct fmeter *fmp)
{
	SpinLockGuard guard(fmp->lock);
	cpuset_rules::fmeter_markevent(fmp->state, static_cast<long>(get_seconds()));
}

int fmeter_getrate(struct fmeter *fmp)
{
	SpinLockGuard guard(fmp->lock);
	cpuset_rules::fmeter_update(fmp->state, static_cast<long>(get_seconds()));
	return fmp->state.val;
}

// ---- effective and online sets ----

// The nearest cpuset, cs included, with processors of its own.
struct cpuset *effective_cpumask_cpuset(struct cpuset *cs)
{
	while (cpumask_empty(&cs->cpus_allowed))
		cs = parent_cs(cs);
	return cs;
}

struct cpuset *effective_nodemask_cpuset(struct cpuset *cs)
{
	while (nodes_empty(cs->mems_allowed))
		cs = parent_cs(cs);
	return cs;
}

// The online part of the first set, going up from cs, that has one.
// Under callback_mutex or cpuset_mutex.
void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
	while (!cpumask_intersects(&cs->cpus_allowed, cpu_online_mask))
		cs = parent_cs(cs);
	cpumask_and(pmask, &cs->cpus_allowed, cpu_online_mask);
}

void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
	while (!nodes_intersects(cs->mems_allowed, node_states[N_MEMORY]))
		cs = parent_cs(cs);
	nodes_and(*pmask, cs->mems_allowed, node_states[N_MEMORY]);
}

void cpuset_update_task_spread_flag(struct cpuset *cs, struct task_struct *tsk)
{
	if (is_spread_page(cs))
		tsk->flags |= PF_SPREAD_PAGE;
	else
		tsk->flags &= ~PF_SPREAD_PAGE;
	if (is_spread_slab(cs))
		tsk->flags |= PF_SPREAD_SLAB;
	else
		tsk->flags &= ~PF_SPREAD_SLAB;
}

// ---- validation ----

bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
	return cpumask_subset(&p->cpus_allowed, &q->cpus_allowed) && nodes_subset(p->mems_allowed, q->mems_allowed) &&
	       is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
	auto *trial = static_cast<struct cpuset *>(kmalloc(sizeof(struct cpuset), GFP_KERNEL));
	if (trial)
		memcpy(trial, cs, sizeof(*trial));
	return trial;
}

struct TrialDeleter {
	struct cpuset *trial;
	~TrialDeleter() { kfree(trial); }
};

// Whether cur may become trial; 0 or the error. Under cpuset_mutex.
int validate_change(struct cpuset *cur, struct cpuset *trial)
{
	lockdep_assert_cpuset_mutex();
	RcuReadGuard rcu;
	// Every online child must stay within the new sets.
	for (struct cgroup_subsys_state *css = css_next_child(nullptr, &cur->css); css;
	     css = css_next_child(css, &cur->css)) {
		struct cpuset *c = css_cs(css);
		if (is_cpuset_online(c) && !is_cpuset_subset(c, trial))
			return -EBUSY;
	}
	if (cur == &top_cpuset)
		return 0;
	struct cpuset *par = parent_cs(cur);
	if (!is_cpuset_subset(trial, par))
		return -EACCES;
	// Exclusive siblings may not overlap.
	for (struct cgroup_subsys_state *css = css_next_child(nullptr, &par->css); css;
	     css = css_next_child(css, &par->css)) {
		struct cpuset *c = css_cs(css);
		if (c == cur || !is_cpuset_online(c))
			continue;
		if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) &&
		    cpumask_intersects(&trial->cpus_allowed, &c->cpus_allowed))
			return -EINVAL;
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
		    nodes_intersects(trial->mems_allowed, c->mems_allowed))
			return -EINVAL;
	}
	// Tasks cannot be left without processors or nodes.
	if (has_tasks(cur) || cur->attach_in_progress) {
		if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed))
			return -ENOSPC;
		if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
			return -ENOSPC;
	}
	return 0;
}

// ---- scheduling domains ----

bool cpusets_overlap(const struct cpuset *a, const struct cpuset *b)
{
	return cpumask_intersects(&a->cpus_allowed, &b->cpus_allowed);
}

void update_domain_attr(struct sched_domain_attr *dattr, const struct cpuset *c)
{
	if (dattr->relax_domain_level < c->relax_domain_level)
		dattr->relax_domain_level = c->relax_domain_level;
}

void update_domain_attr_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
	RcuReadGuard rcu;
	for_each_online_descendant_pre(root_cs, [dattr](struct cpuset *cp) {
		if (cpumask_empty(&cp->cpus_allowed))
			return false;
		if (is_sched_load_balance(cp))
			update_domain_attr(dattr, cp);
		return true;
	});
}

// The partitions the cpusets ask for: their count, and in *domains and
// *attributes arrays for partition_sched_domains (null *domains: one
// partition of every active processor). Under cpuset_mutex.
int generate_sched_domains(struct cpumask **domains, struct sched_domain_attr **attributes)
{
	lockdep_assert_cpuset_mutex();
	struct cpumask *doms = nullptr;
	struct sched_domain_attr *dattr = nullptr;
	int ndoms = 0;
	struct cpuset **csa = nullptr;
	int csn = 0;

	if (is_sched_load_balance(&top_cpuset)) {
		ndoms = 1;
		doms = alloc_sched_domains(1);
		if (!doms)
			goto done;
		dattr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
		if (dattr) {
			dattr->relax_domain_level = -1;
			update_domain_attr_tree(dattr, &top_cpuset);
		}
		cpumask_copy(doms, &top_cpuset.cpus_allowed);
		goto done;
	}

	{
		// Every online cpuset other than the top one, and one spare.
		int online = 1;
		{
			RcuReadGuard rcu;
			for_each_online_descendant_pre(&top_cpuset, [&online](struct cpuset *) {
				online++;
				return true;
			});
		}
		csa = static_cast<struct cpuset **>(kcalloc(static_cast<size_t>(online), sizeof(struct cpuset *), GFP_KERNEL));
		if (!csa)
			goto done;
		RcuReadGuard rcu;
		for_each_online_descendant_pre(&top_cpuset, [&](struct cpuset *cp) {
			if (cp == &top_cpuset)
				return true;
			// A cpuset without processors, or one that balances (and so
			// covers its subtree), ends the descent.
			if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp)) {
				if (csn < online)
					csa[csn++] = cp;
				return false;
			}
			return !cpumask_empty(&cp->cpus_allowed);
		});
	}

	for (int i = 0; i < csn; i++)
		csa[i]->pn = i;
	ndoms = csn;

	// Overlapping cpusets share one partition: merge until a full scan
	// finds nothing to merge.
	for (bool merged = true; merged;) {
		merged = false;
		for (int i = 0; i < csn && !merged; i++) {
			struct cpuset *a = csa[i];
			int apn = a->pn;
			for (int j = 0; j < csn && !merged; j++) {
				struct cpuset *b = csa[j];
				int bpn = b->pn;
				if (apn != bpn && cpusets_overlap(a, b)) {
					for (int k = 0; k < csn; k++) {
						if (csa[k]->pn == bpn)
							csa[k]->pn = apn;
					}
					ndoms--;
					merged = true;
				}
			}
		}
	}

	doms = alloc_sched_domains(static_cast<unsigned>(ndoms));
	if (!doms)
		goto done;
	// Attributes are optional: without them each partition takes the
	// system default.
	dattr = static_cast<struct sched_domain_attr *>(
		kcalloc(static_cast<size_t>(ndoms), sizeof(struct sched_domain_attr), GFP_KERNEL));
	{
		int nslot = 0;
		for (int i = 0; i < csn; i++) {
			struct cpuset *a = csa[i];
			int apn = a->pn;
			if (apn < 0)
				continue;
			if (nslot == ndoms) {
				static int warnings = 10;
				if (warnings) {
					pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n",
						nslot, ndoms, csn, i, apn);
					warnings--;
				}
				continue;
			}
			struct cpumask *dp = &doms[nslot];
			cpumask_clear(dp);
			if (dattr)
				dattr[nslot].relax_domain_level = -1;
			for (int j = i; j < csn; j++) {
				struct cpuset *b = csa[j];
				if (apn == b->pn) {
					cpumask_or(dp, dp, &b->cpus_allowed);
					if (dattr)
						update_domain_attr_tree(&dattr[nslot], b);
					b->pn = -1;
				}
			}
			nslot++;
		}
		BUG_ON(nslot != ndoms);
	}

done:
	kfree(csa);
	// Without the arrays: one partition of every active processor.
	if (!doms) {
		kfree(dattr);
		dattr = nullptr;
		ndoms = 1;
	}
	*domains = doms;
	*attributes = dattr;
	return ndoms;
}

// Holds the hotplug read lock across the computation, so the active
// processors cannot change under it. Under cpuset_mutex.
void rebuild_sched_domains_locked()
{
	lockdep_assert_cpuset_mutex();
	OnlineCpusGuard hotplug;
	// A pending hot-plug work item will rebuild once the top cpuset
	// follows the active processors again.
	if (!cpumask_equal(&top_cpuset.cpus_allowed, cpu_active_mask))
		return;
	struct cpumask *doms;
	struct sched_domain_attr *attr;
	int ndoms = generate_sched_domains(&doms, &attr);
	partition_sched_domains(ndoms, doms, attr);
}

// ---- updating tasks ----

// Each task of cs gets its effective cpuset's processors. Under
// cpuset_mutex.
void update_tasks_cpumask(struct cpuset *cs)
{
	struct cpuset *cpus_cs = effective_cpumask_cpuset(cs);
	struct css_task_iter it;
	css_task_iter_start(&cs->css, &it);
	while (struct task_struct *task = css_task_iter_next(&it))
		set_cpus_allowed_ptr(task, &cpus_cs->cpus_allowed);
	css_task_iter_end(&it);
}

// Runs update on root_cs (if update_root) and on every descendant that
// takes the setting from it: a descendant whose own setting is not empty
// (has_own) is skipped with its whole subtree. Each is updated outside
// the RCU walk, held alive by a reference. Under cpuset_mutex.
template <typename HasOwn, typename Update>
void update_hier(struct cpuset *root_cs, bool update_root, HasOwn has_own, Update update)
{
	RcuReadGuard rcu;
	struct cgroup_subsys_state *pos = css_next_descendant_pre(nullptr, &root_cs->css);
	while (pos) {
		struct cpuset *cp = css_cs(pos);
		if (cp == root_cs) {
			if (!update_root) {
				pos = css_next_descendant_pre(pos, &root_cs->css);
				continue;
			}
		} else if (has_own(cp)) {
			pos = css_next_descendant_pre(css_rightmost_descendant(pos), &root_cs->css);
			continue;
		}
		if (!css_tryget_online(&cp->css)) {
			pos = css_next_descendant_pre(pos, &root_cs->css);
			continue;
		}
		rcu_read_unlock();
		update(cp);
		rcu_read_lock();
		pos = css_next_descendant_pre(pos, &root_cs->css);
		css_put(&cp->css);
	}
}

// The tasks of cs and of every descendant that takes its processors from
// cs. Under cpuset_mutex.
void update_tasks_cpumask_hier(struct cpuset *root_cs, bool update_root)
{
	update_hier(
		root_cs, update_root, [](struct cpuset *cp) { return !cpumask_empty(&cp->cpus_allowed); },
		[](struct cpuset *cp) { update_tasks_cpumask(cp); });
}

// Gives tsk the nodes newmems. Lock-free readers of the task's node set
// retry when they could have seen it shrink to nothing.
void cpuset_change_task_nodemask(struct task_struct *tsk, const nodemask_t *newmems)
{
	// The out-of-memory victim and an exiting task keep what they have.
	if (unlikely(test_ti_thread_flag(task_thread_info(current), TIF_MEMDIE)))
		return;
	if (current->flags & PF_EXITING)
		return;
	SpinLockGuard task_guard(tsk->alloc_lock);
	// Widen first, then narrow: a reader between the two sees both sets.
	// The task's memory policy follows in the same two steps.
	auto change = [tsk, newmems] {
		nodes_or(tsk->mems_allowed, tsk->mems_allowed, *newmems);
		mpol_rebind_task(tsk, newmems, MPOL_REBIND_STEP1);
		mpol_rebind_task(tsk, newmems, MPOL_REBIND_STEP2);
		tsk->mems_allowed = *newmems;
	};
	if (tsk->mempolicy || !nodes_intersects(*newmems, tsk->mems_allowed)) {
		IrqSaveGuard irqs;
		write_seqcount_begin(&tsk->mems_allowed_seq);
		change();
		write_seqcount_end(&tsk->mems_allowed_seq);
	} else {
		change();
	}
}

// Each task of cs gets the memory-bearing part of its effective node set,
// and the policies of its mappings are rebound to the cpuset's nodes.
// Moves the pages of mm from the nodes from onto the nodes to. The
// current task allocates on the target nodes meanwhile, then gets back
// the nodes of its own cpuset.
void cpuset_migrate_mm(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to)
{
	current->mems_allowed = *to;
	do_migrate_pages(mm, from, to, MPOL_MF_MOVE_ALL);
	rcu_read_lock();
	guarantee_online_mems(task_cs(current), &current->mems_allowed);
	rcu_read_unlock();
}

// With memory_migrate set, the tasks' pages follow their new nodes.
// Under cpuset_mutex.
void update_tasks_nodemask(struct cpuset *cs)
{
	nodemask_t newmems;
	cpuset_being_rebound = cs;
	guarantee_online_mems(effective_nodemask_cpuset(cs), &newmems);
	struct css_task_iter it;
	css_task_iter_start(&cs->css, &it);
	while (struct task_struct *task = css_task_iter_next(&it)) {
		cpuset_change_task_nodemask(task, &newmems);
		if (struct mm_struct *mm = get_task_mm(task)) {
			mpol_rebind_mm(mm, &cs->mems_allowed);
			if (is_memory_migrate(cs))
				cpuset_migrate_mm(mm, &cs->old_mems_allowed, &newmems);
			mmput(mm);
		}
	}
	css_task_iter_end(&it);
	cs->old_mems_allowed = newmems;
	cpuset_being_rebound = nullptr;
}

// The tasks of cs and of every descendant that takes its nodes from cs.
// Under cpuset_mutex.
void update_tasks_nodemask_hier(struct cpuset *root_cs, bool update_root)
{
	update_hier(
		root_cs, update_root, [](struct cpuset *cp) { return !nodes_empty(cp->mems_allowed); },
		[](struct cpuset *cp) { update_tasks_nodemask(cp); });
}

// ---- control files ----

enum cpuset_filetype_t : int {
	FILE_MEMORY_MIGRATE = 0,
	FILE_CPULIST = 1,
	FILE_MEMLIST = 2,
	FILE_CPU_EXCLUSIVE = 3,
	FILE_MEM_EXCLUSIVE = 4,
	FILE_MEM_HARDWALL = 5,
	FILE_SCHED_LOAD_BALANCE = 6,
	FILE_SCHED_RELAX_DOMAIN_LEVEL = 7,
	FILE_MEMORY_PRESSURE_ENABLED = 8,
	FILE_MEMORY_PRESSURE = 9,
	FILE_SPREAD_PAGE = 10,
	FILE_SPREAD_SLAB = 11,
};

// Sets or clears one flag bit of cs. Under cpuset_mutex.
int update_flag(int bit, struct cpuset *cs, bool turning_on)
{
	TrialDeleter trial{alloc_trial_cpuset(cs)};
	if (!trial.trial)
		return -ENOMEM;
	if (turning_on)
		set_bit(bit, &trial.trial->flags);
	else
		clear_bit(bit, &trial.trial->flags);
	if (int err = validate_change(cs, trial.trial))
		return err;
	const bool balance_flag_changed = is_sched_load_balance(cs) != is_sched_load_balance(trial.trial);
	const bool spread_flag_changed =
		is_spread_slab(cs) != is_spread_slab(trial.trial) || is_spread_page(cs) != is_spread_page(trial.trial);
	{
		MutexGuard guard(callback_mutex);
		cs->flags = trial.trial->flags;
	}
	if (!cpumask_empty(&trial.trial->cpus_allowed) && balance_flag_changed)
		rebuild_sched_domains_locked();
	if (spread_flag_changed) {
		struct css_task_iter it;
		css_task_iter_start(&cs->css, &it);
		while (struct task_struct *task = css_task_iter_next(&it))
			cpuset_update_task_spread_flag(cs, task);
		css_task_iter_end(&it);
	}
	return 0;
}

int update_relax_domain_level(struct cpuset *cs, s64 val)
{
	if (val < -1 || val >= sched_domain_level_max)
		return -EINVAL;
	if (val != cs->relax_domain_level) {
		cs->relax_domain_level = static_cast<int>(val);
		if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs))
			rebuild_sched_domains_locked();
	}
	return 0;
}

// New processors for cs from the text buf. Under cpuset_mutex.
int update_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		cpumask_clear(&trialcs->cpus_allowed);
	} else {
		if (int err = cpulist_parse(buf, &trialcs->cpus_allowed))
			return err;
		if (!cpumask_subset(&trialcs->cpus_allowed, cpu_active_mask))
			return -EINVAL;
	}
	if (cpumask_equal(&cs->cpus_allowed, &trialcs->cpus_allowed))
		return 0;
	if (int err = validate_change(cs, trialcs))
		return err;
	const bool is_load_balanced = is_sched_load_balance(trialcs);
	{
		MutexGuard guard(callback_mutex);
		cpumask_copy(&cs->cpus_allowed, &trialcs->cpus_allowed);
	}
	update_tasks_cpumask_hier(cs, true);
	if (is_load_balanced)
		rebuild_sched_domains_locked();
	return 0;
}

int update_nodemask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		nodes_clear(trialcs->mems_allowed);
	} else {
		if (int err = nodelist_parse(buf, trialcs->mems_allowed))
			return err;
		if (!nodes_subset(trialcs->mems_allowed, node_states[N_MEMORY]))
			return -EINVAL;
	}
	if (nodes_equal(cs->mems_allowed, trialcs->mems_allowed))
		return 0;
	if (int err = validate_change(cs, trialcs))
		return err;
	{
		MutexGuard guard(callback_mutex);
		cs->mems_allowed = trialcs->mems_allowed;
	}
	update_tasks_nodemask_hier(cs, true);
	return 0;
}

ssize_t cpuset_write_resmask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct cpuset *cs = css_cs(of_css(of));
	buf = strim(buf);
	// A processor removal may still be moving tasks away: the write
	// waits for it, and lets rmdir of this cpuset proceed meanwhile.
	css_get(&cs->css);
	kernfs_break_active_protection(of->kn);
	flush_work(&cpuset_hotplug_work);
	int retval;
	{
		MutexGuard guard(cpuset_mutex);
		if (!is_cpuset_online(cs)) {
			retval = -ENODEV;
		} else if (TrialDeleter trial{alloc_trial_cpuset(cs)}; !trial.trial) {
			retval = -ENOMEM;
		} else {
			switch (of_cft(of)->private_) {
			case FILE_CPULIST:
				retval = update_cpumask(cs, trial.trial, buf);
				break;
			case FILE_MEMLIST:
				retval = update_nodemask(cs, trial.trial, buf);
				break;
			default:
				retval = -EINVAL;
				break;
			}
		}
	}
	kernfs_unbreak_active_protection(of->kn);
	css_put(&cs->css);
	return retval ?: static_cast<ssize_t>(nbytes);
}

int cpuset_common_seq_show(struct seq_file *sf, void *)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	struct cpuset *cs = css_cs(of_css(of));
	MutexGuard guard(callback_mutex);
	switch (of_cft(of)->private_) {
	case FILE_CPULIST:
		seq_bitmap_list(sf, cpumask_bits(&cs->cpus_allowed), nr_cpumask_bits);
		break;
	case FILE_MEMLIST:
		seq_bitmap_list(sf, cs->mems_allowed.bits, MAX_NUMNODES);
		break;
	default:
		return -EINVAL;
	}
	seq_putc(sf, '\n');
	return 0;
}

u64 cpuset_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return is_cpu_exclusive(cs);
	case FILE_MEM_EXCLUSIVE:
		return is_mem_exclusive(cs);
	case FILE_MEM_HARDWALL:
		return is_mem_hardwall(cs);
	case FILE_SCHED_LOAD_BALANCE:
		return is_sched_load_balance(cs);
	case FILE_MEMORY_MIGRATE:
		return is_memory_migrate(cs);
	case FILE_MEMORY_PRESSURE_ENABLED:
		return static_cast<u64>(cpuset_memory_pressure_enabled);
	case FILE_MEMORY_PRESSURE:
		return static_cast<u64>(fmeter_getrate(&cs->fmeter));
	case FILE_SPREAD_PAGE:
		return is_spread_page(cs);
	case FILE_SPREAD_SLAB:
		return is_spread_slab(cs);
	default:
		return 0;
	}
}

s64 cpuset_read_s64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
		return css_cs(css)->relax_domain_level;
	return 0;
}

int cpuset_write_u64(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct cpuset *cs = css_cs(css);
	MutexGuard guard(cpuset_mutex);
	if (!is_cpuset_online(cs))
		return -ENODEV;
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return update_flag(CS_CPU_EXCLUSIVE, cs, val != 0);
	case FILE_MEM_EXCLUSIVE:
		return update_flag(CS_MEM_EXCLUSIVE, cs, val != 0);
	case FILE_MEM_HARDWALL:
		return update_flag(CS_MEM_HARDWALL, cs, val != 0);
	case FILE_SCHED_LOAD_BALANCE:
		return update_flag(CS_SCHED_LOAD_BALANCE, cs, val != 0);
	case FILE_MEMORY_MIGRATE:
		return update_flag(CS_MEMORY_MIGRATE, cs, val != 0);
	case FILE_MEMORY_PRESSURE_ENABLED:
		cpuset_memory_pressure_enabled = !!val;
		return 0;
	case FILE_MEMORY_PRESSURE:
		return -EACCES;
	case FILE_SPREAD_PAGE:
		return update_flag(CS_SPREAD_PAGE, cs, val != 0);
	case FILE_SPREAD_SLAB:
		return update_flag(CS_SPREAD_SLAB, cs, val != 0);
	default:
		return -EINVAL;
	}
}

int cpuset_write_s64(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
	struct cpuset *cs = css_cs(css);
	MutexGuard guard(cpuset_mutex);
	if (!is_cpuset_online(cs))
		return -ENODEV;
	if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
		return update_relax_domain_level(cs, val);
	return -EINVAL;
}

// The mask files take a list as long as every processor or node could
// make; the memory_pressure file is writable by nobody, but a writer that
// passes the mode (the superuser) is refused too.
constinit struct cftype files[] = {
	{.name = "cpus", .private_ = FILE_CPULIST, .max_write_len = 100 + 6 * NR_CPUS,
	 .seq_show = cpuset_common_seq_show, .write = cpuset_write_resmask},
	{.name = "mems", .private_ = FILE_MEMLIST, .max_write_len = 100 + 6 * MAX_NUMNODES,
	 .seq_show = cpuset_common_seq_show, .write = cpuset_write_resmask},
	{.name = "cpu_exclusive", .private_ = FILE_CPU_EXCLUSIVE, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
	{.name = "mem_exclusive", .private_ = FILE_MEM_EXCLUSIVE, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
	{.name = "mem_hardwall", .private_ = FILE_MEM_HARDWALL, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
	{.name = "sched_load_balance", .private_ = FILE_SCHED_LOAD_BALANCE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "sched_relax_domain_level", .private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL, .read_s64 = cpuset_read_s64,
	 .write_s64 = cpuset_write_s64},
	{.name = "memory_migrate", .private_ = FILE_MEMORY_MIGRATE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_pressure", .private_ = FILE_MEMORY_PRESSURE, .mode = 0444, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_spread_page", .private_ = FILE_SPREAD_PAGE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_spread_slab", .private_ = FILE_SPREAD_SLAB, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_pressure_enabled", .private_ = FILE_MEMORY_PRESSURE_ENABLED, .flags = CFTYPE_ONLY_ON_ROOT,
	 .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
	{},
};

// ---- controller callbacks ----

struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
	if (!parent_css)
		return &top_cpuset.css;
	auto *cs = static_cast<struct cpuset *>(kzalloc(sizeof(struct cpuset), GFP_KERNEL));
	if (!cs)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	fmeter_init(&cs->fmeter);
	cs->relax_domain_level = -1;
	return &cs->css;
}

int cpuset_css_online(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);
	struct cpuset *parent = parent_cs(cs);
	if (!parent)
		return 0;
	MutexGuard guard(cpuset_mutex);
	set_bit(CS_ONLINE, &cs->flags);
	if (is_spread_page(parent))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (is_spread_slab(parent))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	static_key_slow_inc(&cpusets_enabled_key);
	if (!test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags))
		return 0;
	// Clone the parent's sets, unless an exclusive sibling could then
	// overlap them.
	{
		RcuReadGuard rcu;
		for (struct cgroup_subsys_state *pos = css_next_child(nullptr, &parent->css); pos;
		     pos = css_next_child(pos, &parent->css)) {
			struct cpuset *tmp = css_cs(pos);
			if (tmp != cs && is_cpuset_online(tmp) && (is_mem_exclusive(tmp) || is_cpu_exclusive(tmp)))
				return 0;
		}
	}
	MutexGuard cb(callback_mutex);
	cs->mems_allowed = parent->mems_allowed;
	cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
	return 0;
}

void cpuset_css_offline(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);
	MutexGuard guard(cpuset_mutex);
	if (is_sched_load_balance(cs))
		update_flag(CS_SCHED_LOAD_BALANCE, cs, false);
	static_key_slow_dec(&cpusets_enabled_key);
	clear_bit(CS_ONLINE, &cs->flags);
}

void cpuset_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_cs(css));
}

int cpuset_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct cpuset *cs = css_cs(css);
	MutexGuard guard(cpuset_mutex);
	cpuset_attach_old_cs = task_cs(cgroup_taskset_first(tset));
	if (!sane_behavior(cs) && (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed)))
		return -ENOSPC;
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		// Per-processor threads must stay where they are.
		if (task->flags & PF_NO_SETAFFINITY)
			return -EINVAL;
		if (int err = security_task_setscheduler(task))
			return err;
	}
	cs->attach_in_progress++;
	return 0;
}

void cpuset_attach_done(struct cpuset *cs)
{
	if (!--cs->attach_in_progress)
		wake_up(&cpuset_attach_wq);
}

void cpuset_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
	MutexGuard guard(cpuset_mutex);
	cpuset_attach_done(css_cs(css));
}

void cpuset_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct cpuset *cs = css_cs(css);
	MutexGuard guard(cpuset_mutex);
	// The top cpuset gives every possible processor: a task moved there
	// keeps the affinity it sets itself.
	if (cs == &top_cpuset)
		cpumask_copy(&cpus_attach, cpu_possible_mask);
	else
		guarantee_online_cpus(effective_cpumask_cpuset(cs), &cpus_attach);
	nodemask_t newmems;
	guarantee_online_mems(effective_nodemask_cpuset(cs), &newmems);
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
		cpuset_change_task_nodemask(task, &newmems);
		cpuset_update_task_spread_flag(cs, task);
	}
	// The leader's mappings follow the cpuset's nodes, and with
	// memory_migrate its pages too.
	if (struct task_struct *leader = cgroup_taskset_first(tset)) {
		if (struct mm_struct *mm = get_task_mm(leader)) {
			mpol_rebind_mm(mm, &cs->mems_allowed);
			if (is_memory_migrate(cs))
				cpuset_migrate_mm(mm, &effective_nodemask_cpuset(cpuset_attach_old_cs)->old_mems_allowed,
						  &cs->mems_allowed);
			mmput(mm);
		}
	}
	cs->old_mems_allowed = newmems;
	cpuset_attach_done(cs);
}

// ---- hot-plug ----

// Brings one cpuset in line with the processors and nodes left, moving
// its tasks to an ancestor when it has none left.
void cpuset_hotplug_update_tasks(struct cpuset *cs)
{
	bool is_empty;
	for (;;) {
		wait_event(cpuset_attach_wq, cs->attach_in_progress == 0);
		MutexGuard guard(cpuset_mutex);
		// A migration may have started while we waited.
		if (cs->attach_in_progress)
			continue;
		struct cpumask off_cpus;
		nodemask_t off_mems;
		cpumask_andnot(&off_cpus, &cs->cpus_allowed, &top_cpuset.cpus_allowed);
		nodes_andnot(off_mems, cs->mems_allowed, top_cpuset.mems_allowed);
		{
			MutexGuard cb(callback_mutex);
			cpumask_andnot(&cs->cpus_allowed, &cs->cpus_allowed, &off_cpus);
			nodes_andnot(cs->mems_allowed, cs->mems_allowed, off_mems);
		}
		// With sane behaviour an emptied set makes the tasks use the
		// ancestor's; otherwise they leave (below).
		if ((sane_behavior(cs) && cpumask_empty(&cs->cpus_allowed)) ||
		    (!cpumask_empty(&off_cpus) && !cpumask_empty(&cs->cpus_allowed)))
			update_tasks_cpumask(cs);
		if ((sane_behavior(cs) && nodes_empty(cs->mems_allowed)) ||
		    (!nodes_empty(off_mems) && !nodes_empty(cs->mems_allowed)))
			update_tasks_nodemask(cs);
		is_empty = cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed);
		break;
	}
	if (!sane_behavior(cs) && is_empty) {
		struct cpuset *parent = parent_cs(cs);
		while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(parent->mems_allowed))
			parent = parent_cs(parent);
		if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
			pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
			pr_cont_kernfs_name(cs->css.cgroup->kn);
			pr_cont("\n");
		}
	}
}

void cpuset_hotplug_workfn(struct work_struct *)
{
	bool cpus_updated;
	bool mems_updated;
	{
		MutexGuard guard(cpuset_mutex);
		struct cpumask new_cpus;
		cpumask_copy(&new_cpus, cpu_active_mask);
		const nodemask_t new_mems = node_states[N_MEMORY];
		cpus_updated = !cpumask_equal(&top_cpuset.cpus_allowed, &new_cpus);
		mems_updated = !nodes_equal(top_cpuset.mems_allowed, new_mems);
		// The top cpuset's tasks keep the processors they chose.
		if (cpus_updated) {
			MutexGuard cb(callback_mutex);
			cpumask_copy(&top_cpuset.cpus_allowed, &new_cpus);
		}
		if (mems_updated) {
			{
				MutexGuard cb(callback_mutex);
				top_cpuset.mems_allowed = new_mems;
			}
			update_tasks_nodemask(&top_cpuset);
		}
	}
	if (cpus_updated || mems_updated) {
		RcuReadGuard rcu;
		struct cgroup_subsys_state *pos = css_next_descendant_pre(nullptr, &top_cpuset.css);
		for (; pos; pos = css_next_descendant_pre(pos, &top_cpuset.css)) {
			struct cpuset *cs = css_cs(pos);
			if (cs == &top_cpuset || !css_tryget_online(pos))
				continue;
			rcu_read_unlock();
			cpuset_hotplug_update_tasks(cs);
			rcu_read_lock();
			css_put(pos);
		}
	}
	if (cpus_updated)
		rebuild_sched_domains();
}

int cpuset_track_online_nodes(struct notifier_block *, unsigned long, void *)
{
	schedule_work(&cpuset_hotplug_work);
	return NOTIFY_OK;
}

// ---- the "cpuset" file-system type ----

struct dentry *cpuset_mount(struct file_system_type *, int flags, const char *unused_dev_name, void *)
{
	struct file_system_type *cgroup_fs = get_fs_type("cgroup");
	if (!cgroup_fs)
		return ERR_PTR<struct dentry>(-ENODEV);
	char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
	struct dentry *ret = cgroup_fs->mount(cgroup_fs, flags, unused_dev_name, mountopts);
	put_filesystem(cgroup_fs);
	return ret;
}

constinit struct file_system_type cpuset_fs_type = {
	.name = "cpuset",
	.mount = cpuset_mount,
};

// The rotor's next node of the current task's set, wrapping to the first.
// A rotor not used before starts at a random node of the set, so that
// tasks do not all begin on one node. A task whose set is empty gets the
// first node with memory rather than a node number beyond every node.
int cpuset_spread_node(int *rotor)
{
	const nodemask_t &mems = current->mems_allowed;
	if (nodes_empty(mems))
		return first_node(node_states[N_MEMORY]);
	if (*rotor == NUMA_NO_NODE)
		*rotor = node_random(&mems);
	// A rotor left on a node the task has since lost still moves on to
	// the next node of the set after it.
	int node = *rotor >= 0 && *rotor < MAX_NUMNODES ? next_node(*rotor, mems) : MAX_NUMNODES;
	if (node >= MAX_NUMNODES)
		node = first_node(mems);
	*rotor = node;
	return node;
}

DEFINE_SPINLOCK(cpuset_print_lock);

} // namespace

extern "C" {

constinit struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cpuset_css_alloc,
	.css_online = cpuset_css_online,
	.css_offline = cpuset_css_offline,
	.css_free = cpuset_css_free,
	.can_attach = cpuset_can_attach,
	.cancel_attach = cpuset_cancel_attach,
	.attach = cpuset_attach,
	.early_init = 1,
	.base_cftypes = files,
};

int __init cpuset_init(void)
{
	cpumask_setall(&top_cpuset.cpus_allowed);
	nodes_setall(top_cpuset.mems_allowed);
	fmeter_init(&top_cpuset.fmeter);
	// The top cpuset is online from the start, and exclusive: it owns
	// everything, so that its children may be exclusive too.
	top_cpuset.flags = 1UL << CS_ONLINE | 1UL << CS_CPU_EXCLUSIVE | 1UL << CS_MEM_EXCLUSIVE |
			   1UL << CS_SCHED_LOAD_BALANCE;
	top_cpuset.relax_domain_level = -1;
	INIT_WORK(&cpuset_hotplug_work, cpuset_hotplug_workfn);
	BUG_ON(register_filesystem(&cpuset_fs_type));
	return 0;
}

void __init cpuset_init_smp(void)
{
	cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
	top_cpuset.mems_allowed = node_states[N_MEMORY];
	top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
	static struct notifier_block memory_notifier = {cpuset_track_online_nodes, nullptr, 10};
	register_memory_notifier(&memory_notifier);
}

// The scheduler's processor notifiers, with the hotplug lock held: one
// partition of every active processor now, the cpusets' own partitions
// once the work item has brought them up to date.
void cpuset_update_active_cpus(bool)
{
	partition_sched_domains(1, nullptr, nullptr);
	schedule_work(&cpuset_hotplug_work);
}

// Waits until the cpusets have caught up with the last processor or node
// change.
void cpuset_wait_for_hotplug(void)
{
	flush_work(&cpuset_hotplug_work);
}

void rebuild_sched_domains(void)
{
	MutexGuard guard(cpuset_mutex);
	rebuild_sched_domains_locked();
}

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
	MutexGuard guard(callback_mutex);
	RcuReadGuard rcu;
	guarantee_online_cpus(task_cs(tsk), pmask);
}

// For the scheduler, with run-queue locks held: takes no mutex.
void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
	RcuReadGuard rcu;
	do_set_cpus_allowed(tsk, &effective_cpumask_cpuset(task_cs(tsk))->cpus_allowed);
}

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	nodemask_t mask;
	MutexGuard guard(callback_mutex);
	RcuReadGuard rcu;
	guarantee_online_mems(task_cs(tsk), &mask);
	return mask;
}

void cpuset_init_current_mems_allowed(void)
{
	nodes_setall(current->mems_allowed);
}

bool cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask)
{
	return nodes_intersects(*nodemask, current->mems_allowed);
}

bool cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
	return nodes_intersects(tsk1->mems_allowed, tsk2->mems_allowed);
}

bool __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
	if (in_interrupt() || (gfp_mask & GFP_THISNODE))
		return true;
	if (node_isset(node, current->mems_allowed))
		return true;
	// The out-of-memory victim may take what it needs to exit.
	if (unlikely(test_ti_thread_flag(task_thread_info(current), TIF_MEMDIE)))
		return true;
	if (gfp_mask & GFP_HARDWALL)
		return false;
	if (current->flags & PF_EXITING)
		return true;
	// Beyond its own nodes a task may use those of its nearest hardwalled
	// or memory-exclusive ancestor.
	MutexGuard guard(callback_mutex);
	RcuReadGuard rcu;
	struct cpuset *cs = task_cs(current);
	while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
		cs = parent_cs(cs);
	return node_isset(node, cs->mems_allowed);
}

bool __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
	if (in_interrupt() || (gfp_mask & GFP_THISNODE))
		return true;
	if (node_isset(node, current->mems_allowed))
		return true;
	return unlikely(test_ti_thread_flag(task_thread_info(current), TIF_MEMDIE));
}

bool current_cpuset_is_being_rebound(void)
{
	RcuReadGuard rcu;
	return task_cs(current) == cpuset_being_rebound;
}

int cpuset_mem_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_mem_spread_rotor);
}
EXPORT_SYMBOL_GPL(cpuset_mem_spread_node);

int cpuset_slab_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_slab_spread_rotor);
}

void __cpuset_memory_pressure_bump(void)
{
	RcuReadGuard rcu;
	fmeter_markevent(&task_cs(current)->fmeter);
}

void cpuset_print_task_mems_allowed(struct task_struct *tsk)
{
	// Out-of-memory reports may come from any context: a static buffer
	// under a spinning lock instead of an allocation.
	static char cpuset_nodelist[256];
	SpinLockGuard guard(cpuset_print_lock);
	RcuReadGuard rcu;
	struct cgroup *cgrp = task_cs(tsk)->css.cgroup;
	nodelist_scnprintf(cpuset_nodelist, sizeof(cpuset_nodelist), tsk->mems_allowed);
	pr_info("%s cpuset=", tsk->comm);
	pr_cont_kernfs_name(cgrp->kn);
	pr_cont(" mems_allowed=%s\n", cpuset_nodelist);
}

// /proc/<pid>/cpuset: the path of the task's cpuset in its hierarchy. The
// seq file's data is the pid.
int proc_cpuset_show(struct seq_file *m, void *)
{
	return cgroup_proc_task_show(m, [](struct seq_file *sf, struct task_struct *tsk, char *buf) {
		char *path;
		{
			RcuReadGuard rcu;
			path = kernfs_path(task_cs(tsk)->css.cgroup->kn, buf, PATH_MAX);
		}
		return cgroup_proc_put_path(sf, path);
	});
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	seq_puts(m, "Mems_allowed:\t");
	seq_bitmap(m, task->mems_allowed.bits, static_cast<unsigned>(nr_node_ids));
	seq_puts(m, "\nMems_allowed_list:\t");
	seq_bitmap_list(m, task->mems_allowed.bits, static_cast<unsigned>(nr_node_ids));
	seq_putc(m, '\n');
}

} // extern "C"
