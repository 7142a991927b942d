// Automatic NUMA balancing: a running task marks a window of its address
// space for hinting faults now and then; the faults tell, per node, where
// its memory lies and where it runs; from those the task gets a preferred
// node and is moved towards it, while the memory code moves pages towards
// the task. Tasks that share memory form groups whose faults are summed.
//
// Everything here runs only while the scheduler feature NUMA is on.
//
// Locks: a group's lock (interrupts off) guards its statistics and task
// list; two groups' locks are taken in address order. A task's own
// statistics are written only by the task itself. Groups are read under
// RCU and freed after a grace period.
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/huge_mm.h>
#include <varno/hugetlb.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <uapi/varno/sched.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/sched/numa_balancing_rules.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/task_work.h>
#include <varno/time.h>
#include <varno/topology.h>
#include <asm/numa.h>
#include <trace/events/sched.h>

#include "fair_internal.h"
#include "sched.h"

extern "C" {
constinit unsigned int sysctl_numa_balancing_scan_delay = 1000;
constinit unsigned int sysctl_numa_balancing_scan_period_min = 1000;
constinit unsigned int sysctl_numa_balancing_scan_period_max = 60000;
constinit unsigned int sysctl_numa_balancing_scan_size = 256;
}

struct numa_group {
	atomic_t refcount;
	spinlock_t lock; // everything below
	int nr_tasks;
	pid_t gid;
	struct list_head task_list;
	struct callback_head rcu;
	nodemask_t active_nodes;
	unsigned long total_faults;
	// The second half of faults: the members' CPU faults.
	unsigned long *faults_cpu;
	// 4 x nr_node_ids: memory faults, then CPU faults.
	unsigned long faults[];
};

namespace {

// The last access recorded in a page: the low 8 bits of the process id
// and the CPU above them; all ones when none.
constexpr int cpupid_pid_bits = 8;
constexpr int cpupid_pid_mask = (1 << cpupid_pid_bits) - 1;
constexpr int cpupid_cpu_mask = (1 << 9) - 1;
constexpr int cpupid_none = (1 << 17) - 1;

constexpr int cpupid_to_pid(int cpupid) { return cpupid & cpupid_pid_mask; }
constexpr int cpupid_to_cpu(int cpupid) { return (cpupid >> cpupid_pid_bits) & cpupid_cpu_mask; }
constexpr bool cpupid_pid_unset(int cpupid) { return cpupid_to_pid(cpupid) == cpupid_pid_mask; }
constexpr int cpu_pid_to_cpupid(int cpu, int pid)
{
	return ((cpu & cpupid_cpu_mask) << cpupid_pid_bits) | (pid & cpupid_pid_mask);
}
static_assert(cpu_pid_to_cpupid(511, 255) == cpupid_none);
static_assert(cpupid_to_cpu(cpu_pid_to_cpupid(3, 1000)) == 3 && cpupid_to_pid(cpu_pid_to_cpupid(3, 1000)) == 232);

bool cpupid_match_pid(struct task_struct *task, int cpupid)
{
	return (task->pid & cpupid_pid_mask) == cpupid_to_pid(cpupid);
}

int task_node(struct task_struct *p)
{
	return cpu_to_node(static_cast<int>(task_cpu(p)));
}

int task_faults_idx(int nid, int priv)
{
	return 2 * nid + priv;
}

unsigned long task_faults(struct task_struct *p, int nid)
{
	const unsigned long *faults = READ_ONCE(p->numa_faults_memory);
	if (!faults)
		return 0;
	return faults[task_faults_idx(nid, 0)] + faults[task_faults_idx(nid, 1)];
}

// The group pointer is read once: another task's may change meanwhile
// (the caller then holds an RCU read section).
unsigned long group_faults(struct task_struct *p, int nid)
{
	const struct numa_group *ng = READ_ONCE(p->numa_group);
	if (!ng)
		return 0;
	return ng->faults[task_faults_idx(nid, 0)] + ng->faults[task_faults_idx(nid, 1)];
}

unsigned long group_faults_cpu(struct numa_group *group, int nid)
{
	return group->faults_cpu[task_faults_idx(nid, 0)] + group->faults_cpu[task_faults_idx(nid, 1)];
}

// Whether the task has fault statistics of its own: an image after exec
// keeps its (zeroed) array but has none until its first fault.
bool has_numa_faults(const struct task_struct *p)
{
	return p->numa_faults_memory && READ_ONCE(p->total_numa_faults);
}

// Shares of a node in the task's and in its group's faults, per thousand.
// Each figure is read once: for another task the total may change between
// two reads, and a second read of zero would divide by it.
unsigned long task_weight(struct task_struct *p, int nid)
{
	const unsigned long total = READ_ONCE(p->total_numa_faults);
	if (!total)
		return 0;
	return 1000 * task_faults(p, nid) / total;
}

// A node's share in the faults of group `ng`, per thousand; none for no group.
unsigned long group_weight_of(const struct numa_group *ng, int nid)
{
	if (!ng)
		return 0;
	const unsigned long total = READ_ONCE(ng->total_faults);
	if (!total)
		return 0;
	return 1000 * (ng->faults[task_faults_idx(nid, 0)] + ng->faults[task_faults_idx(nid, 1)]) / total;
}

unsigned long group_weight(struct task_struct *p, int nid)
{
	return group_weight_of(READ_ONCE(p->numa_group), nid);
}

unsigned int task_nr_scan_windows(struct task_struct *p)
{
	const long file = get_mm_counter(p->mm, MM_FILEPAGES);
	const long anon = get_mm_counter(p->mm, MM_ANONPAGES);
	const unsigned long rss = static_cast<unsigned long>(max(file, 0L) + max(anon, 0L));
	return numa_balancing_rules::scan_windows(rss, READ_ONCE(sysctl_numa_balancing_scan_size));
}

unsigned int task_scan_min(struct task_struct *p)
{
	return numa_balancing_rules::scan_period_min(READ_ONCE(sysctl_numa_balancing_scan_size),
						     READ_ONCE(sysctl_numa_balancing_scan_period_min),
						     task_nr_scan_windows(p));
}

unsigned int task_scan_max(struct task_struct *p)
{
	return numa_balancing_rules::scan_period_max(
		task_scan_min(p), READ_ONCE(sysctl_numa_balancing_scan_period_max), task_nr_scan_windows(p));
}

bool get_numa_group(struct numa_group *grp)
{
	return atomic_inc_not_zero(&grp->refcount);
}

void free_numa_group(struct callback_head *head)
{
	kfree(container_of(head, struct numa_group, rcu));
}

void put_numa_group(struct numa_group *grp)
{
	if (atomic_dec_and_test(&grp->refcount))
		call_rcu(&grp->rcu, free_numa_group);
}

// ---- the scan ----

void reset_ptenuma_scan(struct task_struct *p)
{
	WRITE_ONCE(p->mm->numa_scan_seq, READ_ONCE(p->mm->numa_scan_seq) + 1);
	p->mm->numa_scan_offset = 0;
}

bool numa_scan_skips(struct task_struct *p, struct vm_area_struct *vma)
{
	if (!vma_migratable(vma) || !vma_policy_mof(p, vma))
		return true;
	// Huge-pool entries take no hinting faults: marking them would only
	// spend the window's budget.
	if (is_vm_hugetlb_page(vma))
		return true;
	if (!vma->vm_mm)
		return true;
	// Shared libraries: their pages would be pulled every way.
	if (vma->vm_file && (vma->vm_flags & (VMA_READ | VMA_WRITE)) == VMA_READ)
		return true;
	return !(vma->vm_flags & (VMA_READ | VMA_EXEC | VMA_WRITE));
}

// ---- the scan period ----

// Slower when most faults are local, faster when they are remote.
void update_task_scan_period(struct task_struct *p, unsigned long shared, unsigned long priv)
{
	const unsigned long remote = p->numa_faults_locality[0];
	const unsigned long local = p->numa_faults_locality[1];
	if (local + shared == 0) {
		p->numa_scan_period =
			numa_balancing_rules::idle_scan_period(p->numa_scan_period, p->numa_scan_period_max);
		p->mm->numa_next_scan = jiffies + msecs_to_jiffies(p->numa_scan_period);
		return;
	}
	p->numa_scan_period = numa_balancing_rules::next_scan_period(p->numa_scan_period, task_scan_min(p),
								     task_scan_max(p), local, remote, shared, priv);
	p->numa_faults_locality[0] = p->numa_faults_locality[1] = 0;
}

// Runtime since the last placement, and the wall period it took.
u64 numa_get_avg_runtime(struct task_struct *p, u64 *period)
{
	const u64 now = p->se.exec_start;
	const u64 runtime = p->se.sum_exec_runtime;
	u64 delta;
	if (p->last_task_numa_placement) {
		delta = runtime - p->last_sum_exec_runtime;
		*period = now - p->last_task_numa_placement;
	} else {
		delta = p->se.avg.runnable_avg_sum;
		*period = p->se.avg.runnable_avg_period;
	}
	p->last_sum_exec_runtime = runtime;
	p->last_task_numa_placement = now;
	return delta;
}

// Nodes join a group's active set above 6/16 of the busiest node's CPU
// faults and leave below 3/16. Under the group's lock.
void update_numa_active_node_mask(struct numa_group *grp)
{
	unsigned long max_faults = 0;
	int nid;
	for_each_online_node(nid) {
		const unsigned long faults = group_faults_cpu(grp, nid);
		if (faults > max_faults)
			max_faults = faults;
	}
	for_each_online_node(nid) {
		const unsigned long faults = group_faults_cpu(grp, nid);
		if (!node_isset(nid, grp->active_nodes)) {
			if (numa_balancing_rules::node_becomes_active(faults, max_faults))
				node_set(nid, grp->active_nodes);
		} else if (numa_balancing_rules::node_becomes_inactive(faults, max_faults)) {
			node_clear(nid, grp->active_nodes);
		}
	}
}

// ---- moving the task ----

struct numa_stats {
	unsigned long nr_running;
	unsigned long load;
	unsigned long compute_capacity;
	unsigned long task_capacity;
	int has_free_capacity;
};

void update_numa_stats(struct numa_stats *ns, int nid)
{
	*ns = {};
	int cpus = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpumask_of_node(nid)) {
		struct rq *rq = cpu_rq(cpu);
		ns->nr_running += rq->nr_running;
		ns->load += weighted_cpuload(static_cast<int>(cpu));
		ns->compute_capacity += READ_ONCE(rq->cpu_capacity);
		cpus++;
	}
	if (!cpus || !ns->compute_capacity)
		return;
	ns->load = ns->load * 1024 / ns->compute_capacity;
	ns->task_capacity = (ns->compute_capacity + 512) / 1024;
	ns->has_free_capacity = ns->nr_running < ns->task_capacity;
}

struct task_numa_env {
	struct task_struct *p;
	int src_cpu, src_nid;
	int dst_cpu, dst_nid;
	struct numa_stats src_stats, dst_stats;
	int imbalance_pct;
	struct task_struct *best_task;
	long best_imp;
	int best_cpu;
};

void task_numa_assign(struct task_numa_env *env, struct task_struct *p, long imp)
{
	if (env->best_task)
		put_task_struct(env->best_task);
	if (p)
		get_task_struct(p);
	env->best_task = p;
	env->best_imp = imp;
	env->best_cpu = env->dst_cpu;
}

bool load_too_imbalanced(long src_load, long dst_load, const struct task_numa_env *env)
{
	long orig_src_load = static_cast<long>(env->src_stats.load);
	long orig_dst_load = static_cast<long>(env->dst_stats.load);
	// The slope of the imbalance matters, not its direction.
	if (dst_load < src_load) {
		const long t = dst_load;
		dst_load = src_load;
		src_load = t;
	}
	const long imb = dst_load * 100 - src_load * env->imbalance_pct;
	if (imb <= 0)
		return false;
	if (orig_dst_load < orig_src_load) {
		const long t = orig_dst_load;
		orig_dst_load = orig_src_load;
		orig_src_load = t;
	}
	const long old_imb = orig_dst_load * 100 - orig_src_load * env->imbalance_pct;
	return imb > old_imb;
}

// The task running on the CPU, referenced; null for an idle CPU.
struct task_struct *numa_running_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	struct task_struct *cur = rq->curr;
	if (!cur || cur->pid == 0 || (cur->flags & PF_EXITING))
		return nullptr;
	get_task_struct(cur);
	return cur;
}

void task_numa_compare(struct task_numa_env *env, long taskimp, long groupimp)
{
	struct rq *src_rq = cpu_rq(env->src_cpu);
	struct rq *dst_rq = cpu_rq(env->dst_cpu);
	struct task_struct *cur = numa_running_task(env->dst_cpu);
	long imp = groupimp > 0 ? groupimp : taskimp;
	struct Drop {
		struct task_struct *t;
		~Drop()
		{
			if (t)
				put_task_struct(t);
		}
	} drop{cur};

	if (cur) {
		if (!cpumask_test_cpu(static_cast<unsigned int>(env->src_cpu), &cur->cpus_allowed))
			return;
		// cur's group changes under cur alone, and the one it leaves is
		// freed after a grace period: its faults are read inside one.
		// cur may join or leave a group meanwhile: its group is read once.
		RcuReadGuard rcu;
		const struct numa_group *cur_group = rcu_dereference(cur->numa_group);
		if (cur_group == env->p->numa_group) {
			imp = taskimp + static_cast<long>(task_weight(cur, env->src_nid)) -
			      static_cast<long>(task_weight(cur, env->dst_nid));
			// Some hysteresis against flip-flopping within a group.
			if (cur_group)
				imp -= imp / 16;
		} else {
			imp = env->p->numa_group ? groupimp : taskimp;
			if (cur_group)
				imp += static_cast<long>(group_weight_of(cur_group, env->src_nid)) -
				       static_cast<long>(group_weight_of(cur_group, env->dst_nid));
			else
				imp += static_cast<long>(task_weight(cur, env->src_nid)) -
				       static_cast<long>(task_weight(cur, env->dst_nid));
		}
	}
	if (imp < env->best_imp)
		return;
	if (!cur) {
		if (env->src_stats.has_free_capacity && !env->dst_stats.has_free_capacity)
			return;
	} else if (src_rq->nr_running == 1 && dst_rq->nr_running == 1) {
		task_numa_assign(env, cur, imp);
		return;
	}
	const long load = static_cast<long>(task_h_load(env->p));
	long dst_load = static_cast<long>(env->dst_stats.load) + load;
	long src_load = static_cast<long>(env->src_stats.load) - load;
	if (cur) {
		const long cur_load = static_cast<long>(task_h_load(cur));
		dst_load -= cur_load;
		src_load += cur_load;
	}
	if (load_too_imbalanced(src_load, dst_load, env))
		return;
	task_numa_assign(env, cur, imp);
}

void task_numa_find_cpu(struct task_numa_env *env, long taskimp, long groupimp)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpumask_of_node(env->dst_nid)) {
		if (!cpumask_test_cpu(cpu, &env->p->cpus_allowed))
			continue;
		env->dst_cpu = static_cast<int>(cpu);
		task_numa_compare(env, taskimp, groupimp);
	}
}

} // namespace

int task_numa_migrate(struct task_struct *p)
{
	struct task_numa_env env = {};
	env.p = p;
	env.src_cpu = static_cast<int>(task_cpu(p));
	env.src_nid = task_node(p);
	env.imbalance_pct = 112;
	env.best_cpu = -1;
	bool has_numa_level = false;
	{
		RcuReadGuard rcu;
		struct sched_domain *sd = rcu_dereference(per_cpu(sd_numa, env.src_cpu));
		if (sd) {
			has_numa_level = true;
			env.imbalance_pct = 100 + (static_cast<int>(sd->imbalance_pct) - 100) / 2;
		}
	}
	if (!has_numa_level) {
		// Without a NUMA level there is nowhere to go: the task stays,
		// and its memory follows it instead.
		sched_setnuma(p, task_node(p));
		return -EINVAL;
	}
	const long taskweight = static_cast<long>(task_weight(p, env.src_nid));
	const long groupweight = static_cast<long>(group_weight(p, env.src_nid));
	update_numa_stats(&env.src_stats, env.src_nid);
	env.dst_nid = p->numa_preferred_nid;
	long taskimp = static_cast<long>(task_weight(p, env.dst_nid)) - taskweight;
	long groupimp = static_cast<long>(group_weight(p, env.dst_nid)) - groupweight;
	update_numa_stats(&env.dst_stats, env.dst_nid);
	if (env.dst_stats.has_free_capacity)
		task_numa_find_cpu(&env, taskimp, groupimp);
	if (env.best_cpu == -1) {
		int nid;
		for_each_online_node(nid) {
			if (nid == env.src_nid || nid == p->numa_preferred_nid)
				continue;
			taskimp = static_cast<long>(task_weight(p, nid)) - taskweight;
			groupimp = static_cast<long>(group_weight(p, nid)) - groupweight;
			if (taskimp < 0 && groupimp < 0)
				continue;
			env.dst_nid = nid;
			update_numa_stats(&env.dst_stats, nid);
			task_numa_find_cpu(&env, taskimp, groupimp);
		}
	}
	if (env.best_cpu == -1)
		return -EAGAIN;
	const int best_nid = cpu_to_node(env.best_cpu);
	if (p->numa_group && node_isset(best_nid, p->numa_group->active_nodes))
		sched_setnuma(p, best_nid);
	p->numa_scan_period = task_scan_min(p);
	int ret;
	if (!env.best_task) {
		ret = migrate_task_to(p, env.best_cpu);
	} else {
		ret = migrate_swap(p, env.best_task);
		put_task_struct(env.best_task);
	}
	if (ret)
		trace_sched_stick_numa(p, env.src_cpu, env.best_cpu);
	return ret;
}

namespace {

void numa_migrate_preferred(struct task_struct *p)
{
	if (p->numa_preferred_nid == -1 || !has_numa_faults(p))
		return;
	const unsigned long interval =
		min(static_cast<unsigned long>(HZ), msecs_to_jiffies(p->numa_scan_period) / 16);
	p->numa_migrate_retry = jiffies + interval;
	if (task_node(p) == p->numa_preferred_nid)
		return;
	task_numa_migrate(p);
}

// ---- placement, once per completed scan pass ----

void task_numa_placement(struct task_struct *p)
{
	const int seq = READ_ONCE(p->mm->numa_scan_seq);
	if (p->numa_scan_seq == seq)
		return;
	p->numa_scan_seq = seq;
	p->numa_scan_period_max = task_scan_max(p);

	const unsigned long total_faults = p->numa_faults_locality[0] + p->numa_faults_locality[1] + 1;
	u64 period;
	const u64 runtime = numa_get_avg_runtime(p, &period);
	const u64 f_weight = (runtime << 16) / (period + 1);

	struct numa_group *ng = p->numa_group;
	unsigned long fault_types[2] = {0, 0};
	unsigned long max_faults = 0, max_group_faults = 0;
	int max_nid = -1, max_group_nid = -1;
	// Folds the pass's faults into the decayed counts (and the group's),
	// finding the busiest node of each. Under the group's lock if any.
	auto fold = [&]() {
		int nid;
		for_each_online_node(nid) {
			unsigned long faults = 0, grp_faults = 0;
			for (int priv = 0; priv < 2; priv++) {
				const int i = task_faults_idx(nid, priv);
				const long diff = static_cast<long>(p->numa_faults_buffer_memory[i]) -
						  static_cast<long>(p->numa_faults_memory[i] / 2);
				fault_types[priv] += p->numa_faults_buffer_memory[i];
				p->numa_faults_buffer_memory[i] = 0;
				const u64 f_faults = (f_weight * p->numa_faults_buffer_cpu[i]) / total_faults;
				const long fdiff =
					static_cast<long>(f_faults) - static_cast<long>(p->numa_faults_cpu[i] / 2);
				p->numa_faults_buffer_cpu[i] = 0;
				p->numa_faults_memory[i] += static_cast<unsigned long>(diff);
				p->numa_faults_cpu[i] += static_cast<unsigned long>(fdiff);
				p->total_numa_faults += static_cast<unsigned long>(diff);
				faults += p->numa_faults_memory[i];
				if (ng) {
					ng->faults[i] += static_cast<unsigned long>(diff);
					ng->faults_cpu[i] += static_cast<unsigned long>(fdiff);
					ng->total_faults += static_cast<unsigned long>(diff);
					grp_faults += ng->faults[i];
				}
			}
			if (faults > max_faults) {
				max_faults = faults;
				max_nid = nid;
			}
			if (grp_faults > max_group_faults) {
				max_group_faults = grp_faults;
				max_group_nid = nid;
			}
		}
		update_task_scan_period(p, fault_types[0], fault_types[1]);
	};
	if (!ng) {
		fold();
	} else {
		SpinLockIrqGuard guard(ng->lock);
		fold();
		update_numa_active_node_mask(ng);
		if (max_nid != max_group_nid) {
			max_faults = 0;
			int nid;
			for_each_online_node(nid) {
				const unsigned long weight = task_weight(p, nid) + group_weight(p, nid);
				if (weight > max_faults) {
					max_faults = weight;
					max_nid = nid;
				}
			}
		}
	}
	if (max_faults && max_nid != p->numa_preferred_nid) {
		sched_setnuma(p, max_nid);
		numa_migrate_preferred(p);
	}
}

// ---- groups ----

void task_numa_group(struct task_struct *p, int cpupid, int flags, int *priv)
{
	const int size = static_cast<int>(sizeof(struct numa_group) + 4 * nr_node_ids * sizeof(unsigned long));
	if (!p->numa_group) {
		auto *grp = static_cast<struct numa_group *>(kzalloc(static_cast<size_t>(size), static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
		if (!grp)
			return;
		atomic_set(&grp->refcount, 1);
		spin_lock_init(&grp->lock);
		INIT_LIST_HEAD(&grp->task_list);
		grp->gid = p->pid;
		grp->faults_cpu = grp->faults + 2 * nr_node_ids;
		node_set(cpu_to_node(raw_smp_processor_id()), grp->active_nodes);
		for (int i = 0; i < 4 * nr_node_ids; i++)
			grp->faults[i] = p->numa_faults_memory[i];
		grp->total_faults = p->total_numa_faults;
		list_add(&p->numa_entry, &grp->task_list);
		grp->nr_tasks++;
		rcu_assign_pointer(p->numa_group, grp);
	}

	struct numa_group *my_grp = p->numa_group;
	struct numa_group *grp = nullptr;
	const int cpu = cpupid_to_cpu(cpupid);
	if (cpu >= nr_cpu_ids || !cpu_online(static_cast<unsigned int>(cpu)))
		return;
	{
		RcuReadGuard rcu;
		struct task_struct *tsk = READ_ONCE(cpu_rq(cpu)->curr);
		if (!tsk || !cpupid_match_pid(tsk, cpupid))
			return;
		grp = rcu_dereference(tsk->numa_group);
		if (!grp || grp == my_grp)
			return;
		// Only the smaller group's member joins the larger; on a tie,
		// the lower-addressed group's.
		if (my_grp->nr_tasks > grp->nr_tasks)
			return;
		if (my_grp->nr_tasks == grp->nr_tasks && my_grp > grp)
			return;
		bool join = false;
		if (tsk->mm == current->mm)
			join = true;
		if (flags & NHF_SHARED)
			join = true;
		*priv = !join;
		if (!join || !get_numa_group(grp))
			return;
	}
	{
		// Both groups' locks, in address order, interrupts off.
		IrqSaveGuard irqs_off;
		SpinLockGuard first((my_grp < grp ? my_grp : grp)->lock);
		SpinLockGuard second((my_grp < grp ? grp : my_grp)->lock);
		for (int i = 0; i < 4 * nr_node_ids; i++) {
			my_grp->faults[i] -= p->numa_faults_memory[i];
			grp->faults[i] += p->numa_faults_memory[i];
		}
		my_grp->total_faults -= p->total_numa_faults;
		grp->total_faults += p->total_numa_faults;
		list_move(&p->numa_entry, &grp->task_list);
		my_grp->nr_tasks--;
		grp->nr_tasks++;
	}
	rcu_assign_pointer(p->numa_group, grp);
	put_numa_group(my_grp);
}

} // namespace

// A move between two nodes of a NUMA domain, by a task with fault
// statistics: the source and destination nodes, else false.
static bool numa_move_nodes(struct task_struct *p, const struct lb_env *env, int *src_nid, int *dst_nid)
{
	if (!has_numa_faults(p) || !(env->sd->flags & SD_NUMA))
		return false;
	*src_nid = cpu_to_node(env->src_cpu);
	*dst_nid = cpu_to_node(env->dst_cpu);
	return *src_nid != *dst_nid;
}

// Whether a task moving from node `from` to node `to` goes nearer its
// memory (its group's, when it has one).
static bool nearer_memory(struct task_struct *p, int from, int to)
{
	if (struct numa_group *ng = p->numa_group) {
		if (node_isset(from, ng->active_nodes))
			return false;
		if (node_isset(to, ng->active_nodes))
			return true;
		return group_faults(p, to) > group_faults(p, from);
	}
	if (to == p->numa_preferred_nid)
		return true;
	return task_faults(p, to) > task_faults(p, from);
}

bool migrate_improves_locality(struct task_struct *p, const struct lb_env *env)
{
	int src_nid, dst_nid;
	return numa_move_nodes(p, env, &src_nid, &dst_nid) && nearer_memory(p, src_nid, dst_nid);
}

// The same test the other way round: the move would be an improvement
// if made back.
bool migrate_degrades_locality(struct task_struct *p, const struct lb_env *env)
{
	int src_nid, dst_nid;
	return numa_move_nodes(p, env, &src_nid, &dst_nid) && nearer_memory(p, dst_nid, src_nid);
}

extern "C" void task_numa_free(struct task_struct *p)
{
	struct numa_group *grp = p->numa_group;
	if (grp) {
		{
			SpinLockIrqSaveGuard guard(grp->lock);
			for (int i = 0; i < 4 * nr_node_ids; i++)
				grp->faults[i] -= p->numa_faults_memory[i];
			grp->total_faults -= p->total_numa_faults;
			list_del(&p->numa_entry);
			grp->nr_tasks--;
		}
		RCU_INIT_POINTER(p->numa_group, nullptr);
		put_numa_group(grp);
	}
	unsigned long *faults = p->numa_faults_memory;
	if (p == current) {
		// A live task (after exec) keeps its array, zeroed: another
		// processor weighing a swap with it reads the array holding
		// only a reference to the task, so it is freed with the task.
		p->total_numa_faults = 0;
		p->numa_faults_locality[0] = p->numa_faults_locality[1] = 0;
		if (faults)
			memset(faults, 0, sizeof(*faults) * 8 * static_cast<size_t>(nr_node_ids));
		return;
	}
	p->numa_faults_memory = nullptr;
	p->numa_faults_buffer_memory = nullptr;
	p->numa_faults_cpu = nullptr;
	p->numa_faults_buffer_cpu = nullptr;
	kfree(faults);
}

// Under the caller's RCU read section: the group is freed after a grace
// period, and the pointer is read once.
extern "C" pid_t task_numa_group_id(struct task_struct *p)
{
	struct numa_group *ng = rcu_dereference(p->numa_group);
	return ng ? ng->gid : 0;
}

extern "C" void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags)
{
	struct task_struct *p = current;
	if (!numabalancing_enabled())
		return;
	if (!p->mm || p->state == TASK_DEAD)
		return;
	if (mem_node < 0 || mem_node >= nr_node_ids)
		return;
	const int cpu_node = task_node(current);
	int local = !!(flags & NHF_LOCAL);

	if (unlikely(!p->numa_faults_memory)) {
		const size_t size = sizeof(*p->numa_faults_memory) * 8 * static_cast<size_t>(nr_node_ids);
		p->numa_faults_memory = static_cast<unsigned long *>(kzalloc(size, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
		if (!p->numa_faults_memory)
			return;
		p->numa_faults_cpu = p->numa_faults_memory + 2 * nr_node_ids;
		p->numa_faults_buffer_memory = p->numa_faults_memory + 4 * nr_node_ids;
		p->numa_faults_buffer_cpu = p->numa_faults_memory + 6 * nr_node_ids;
		p->total_numa_faults = 0;
		p->numa_faults_locality[0] = p->numa_faults_locality[1] = 0;
	}

	int priv;
	if (unlikely(last_cpupid == cpupid_none)) {
		priv = 1;
	} else {
		priv = cpupid_match_pid(p, last_cpupid);
		if (!priv && !(flags & NHF_NO_GROUP))
			task_numa_group(p, last_cpupid, flags, &priv);
	}
	// A settled multi-node group counts its shared faults on its active
	// nodes as local, so that its scanning slows down.
	struct numa_group *ng = p->numa_group;
	if (!priv && !local && ng && node_isset(cpu_node, ng->active_nodes) && node_isset(mem_node, ng->active_nodes))
		local = 1;

	task_numa_placement(p);
	if (time_after(jiffies, p->numa_migrate_retry))
		numa_migrate_preferred(p);
	if (flags & NHF_MIGRATED)
		p->numa_pages_migrated += static_cast<unsigned long>(pages);
	p->numa_faults_buffer_memory[task_faults_idx(mem_node, priv)] += static_cast<unsigned long>(pages);
	p->numa_faults_buffer_cpu[task_faults_idx(cpu_node, priv)] += static_cast<unsigned long>(pages);
	p->numa_faults_locality[local] += static_cast<unsigned long>(pages);
}

extern "C" bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu)
{
	struct numa_group *ng = p->numa_group;
	const int dst_nid = cpu_to_node(dst_cpu);
	const int this_cpupid = cpu_pid_to_cpupid(dst_cpu, current->pid);
	const int last_cpupid = page_cpupid_xchg_last(page, this_cpupid);
	// Two faults in a row from one node before a page moves: one stray
	// access does not drag it across.
	if (!cpupid_pid_unset(last_cpupid) && cpu_to_node(cpupid_to_cpu(last_cpupid)) != dst_nid)
		return false;
	if (cpupid_match_pid(p, last_cpupid))
		return true;
	if (!ng)
		return true;
	if (!node_isset(dst_nid, ng->active_nodes))
		return false;
	if (!node_isset(src_nid, ng->active_nodes))
		return true;
	return group_faults(p, dst_nid) < group_faults(p, src_nid) * 3 / 4;
}

extern "C" void task_numa_work(struct callback_head *work)
{
	struct task_struct *p = current;
	struct mm_struct *mm = p->mm;
	WARN_ON_ONCE(p != container_of(work, struct task_struct, numa_work));
	work->next = work;
	if (p->flags & PF_EXITING)
		return;
	const unsigned long now = jiffies;
	if (!mm->numa_next_scan)
		mm->numa_next_scan = now + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);
	const unsigned long migrate = mm->numa_next_scan;
	if (time_before(now, migrate))
		return;
	if (p->numa_scan_period == 0) {
		p->numa_scan_period_max = task_scan_max(p);
		p->numa_scan_period = task_scan_min(p);
	}
	const unsigned long next_scan = now + msecs_to_jiffies(p->numa_scan_period);
	unsigned long expected = migrate;
	if (!__atomic_compare_exchange_n(&mm->numa_next_scan, &expected, next_scan, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return;
	// Another thread of the space will likely win the next round.
	p->node_stamp += 2 * TICK_NSEC;

	static_assert(numa_balancing_rules::pages_per_mb == 1UL << (20 - PAGE_SHIFT));
	long pages = static_cast<long>(sysctl_numa_balancing_scan_size * numa_balancing_rules::pages_per_mb);
	if (!pages)
		return;
	unsigned long start = mm->numa_scan_offset;
	unsigned long nr_pte_updates = 0;
	ReadSemGuard sem(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma) {
		reset_ptenuma_scan(p);
		start = 0;
		vma = mm->mmap;
	}
	bool done = false;
	for (; vma && !done; vma = done ? vma : vma->vm_next) {
		if (numa_scan_skips(p, vma))
			continue;
		unsigned long end;
		do {
			start = max(start, vma->vm_start);
			end = ALIGN(start + (static_cast<unsigned long>(pages) << PAGE_SHIFT), HPAGE_PMD_SIZE);
			end = min(end, vma->vm_end);
			nr_pte_updates += change_prot_numa(vma, start, end);
			// Ranges with nothing mapped cost nothing.
			if (nr_pte_updates)
				pages -= static_cast<long>((end - start) >> PAGE_SHIFT);
			start = end;
			if (pages <= 0) {
				done = true;
				break;
			}
			cond_resched();
		} while (end != vma->vm_end);
	}
	// A mapping left over: the next scan starts where this one stopped.
	if (vma)
		mm->numa_scan_offset = start;
	else
		reset_ptenuma_scan(p);
}

// From the fair tick: queue the scan once the task has run a period.
void task_tick_numa(struct rq *, struct task_struct *curr)
{
	struct callback_head *work = &curr->numa_work;
	if (!curr->mm || (curr->flags & PF_EXITING) || work->next != work)
		return;
	const u64 now = curr->se.sum_exec_runtime;
	const u64 period = static_cast<u64>(curr->numa_scan_period) * NSEC_PER_MSEC;
	if (now - curr->node_stamp > period) {
		if (!curr->node_stamp)
			curr->numa_scan_period = task_scan_min(curr);
		curr->node_stamp += period;
		if (!time_before(jiffies, curr->mm->numa_next_scan)) {
			init_task_work(work, task_numa_work);
			task_work_add(curr, work, true);
		}
	}
}

extern "C" void init_numa_balancing(unsigned long clone_flags, struct task_struct *p)
{
	if (p->mm && atomic_read(&p->mm->mm_users) == 1) {
		p->mm->numa_next_scan = jiffies + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);
		p->mm->numa_scan_seq = 0;
	}
	if (clone_flags & CLONE_VM)
		p->numa_preferred_nid = current->numa_preferred_nid;
	else
		p->numa_preferred_nid = -1;
	p->node_stamp = 0;
	p->numa_scan_seq = p->mm ? p->mm->numa_scan_seq : 0;
	p->numa_scan_period = sysctl_numa_balancing_scan_delay;
	p->numa_scan_period_max = 0;
	p->numa_migrate_retry = 0;
	p->numa_work.next = &p->numa_work;
	p->numa_faults_memory = nullptr;
	p->numa_faults_buffer_memory = nullptr;
	p->numa_faults_cpu = nullptr;
	p->numa_faults_buffer_cpu = nullptr;
	p->total_numa_faults = 0;
	p->numa_faults_locality[0] = p->numa_faults_locality[1] = 0;
	p->numa_pages_migrated = 0;
	p->last_task_numa_placement = 0;
	p->last_sum_exec_runtime = 0;
	INIT_LIST_HEAD(&p->numa_entry);
	p->numa_group = nullptr;
}

// ---- the switch ----

extern "C" bool numabalancing_enabled(void)
{
	return sched_feat(SchedFeature::NUMA);
}

extern "C" void set_numabalancing_state(bool enabled)
{
	char on[] = "NUMA";
	char off[] = "NO_NUMA";
	sched_feat_set(enabled ? on : off);
}

extern "C" int sysctl_numa_balancing(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int state = numabalancing_enabled() ? 1 : 0;
	static constexpr int zero = 0;
	static constexpr int one = 1;
	struct ctl_table t = *table;
	t.data = &state;
	t.extra1 = const_cast<int *>(&zero);
	t.extra2 = const_cast<int *>(&one);
	const int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		set_numabalancing_state(state != 0);
	return err;
}
