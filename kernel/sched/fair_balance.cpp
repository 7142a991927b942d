// The fair class's load balancing: the periodic balance of the domains,
// the balance of a processor about to go idle, the active push by a busy
// processor's stopper and the balancing of tickless idle processors on
// their behalf; the class itself is in fair.cpp.
#include <asm/smp.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/notifier.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/sched/clock.h>
#include <varno/bitops.h>
#include <varno/printk.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include "sched.h"
#include "fair_internal.h"

// Load balancing. The balancing processor always pulls: it compares the
// groups of each of its domains, lowest first, by load per capacity, and
// takes queued (not running, not cache-hot) fair tasks from the busiest
// run queue of the busiest group, as much load as brings both towards
// the domain's average. Tasks pinned away from it may go to another
// processor of its group instead. When balancing keeps failing because
// only the running task could move, the source's stopper pushes it
// (active balance).

// A task's share of its processor's load, seen from the root queue: each
// group level passes down the part of its load its entity carries. The
// figures are refreshed at most once a jiffy, under the run queue's lock.
static void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of_cfs_rq(cfs_rq)];
	const u64 now = jiffies;
	if (cfs_rq->last_h_load_update == now)
		return;
	cfs_rq->h_load_next = nullptr;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_load_next = se;
		if (cfs_rq->last_h_load_update == now)
			break;
	}
	if (!se) {
		cfs_rq = &rq->cfs;
		cfs_rq->h_load = cfs_rq->runnable_load_avg;
		cfs_rq->last_h_load_update = now;
	}
	while ((se = cfs_rq->h_load_next) != nullptr) {
		const unsigned long load =
			static_cast<unsigned long>(static_cast<u64>(cfs_rq->h_load) * se->avg.load_avg_contrib /
						   (cfs_rq->runnable_load_avg + 1));
		cfs_rq = group_cfs_rq(se);
		cfs_rq->h_load = load;
		cfs_rq->last_h_load_update = now;
	}
}

unsigned long task_h_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);
	update_cfs_rq_h_load(cfs_rq);
	return static_cast<unsigned long>(static_cast<u64>(cfs_rq->h_load) * p->se.avg.load_avg_contrib /
					  (cfs_rq->runnable_load_avg + 1));
}

// Scratch mask of the candidate sources of the balance running here.
static DEFINE_PER_CPU(struct cpumask, load_balance_mask);

extern "C" {
unsigned int sysctl_sched_nr_migrate = 32;
extern unsigned int sysctl_sched_time_avg;
}

// The cap on every balance interval, in jiffies: a tenth of a second per
// online processor (one processor until the first recount).
unsigned long max_load_balance_interval = HZ / 10;

void update_max_interval(void)
{
	WRITE_ONCE(max_load_balance_interval, sched_balance::max_balance_interval(HZ, num_online_cpus()));
}

constinit DEFINE_RAW_SPINLOCK(balancing);

using sched_balance::sd_lb_stats;
using sched_balance::sg_lb_stats;

namespace {

// The locks are let go of after this many tasks examined.
constexpr unsigned int sched_nr_migrate_break = 32;

// The ceiling of a domain's balance interval (ms) while all its tasks are pinned.
constexpr unsigned int MAX_PINNED_INTERVAL = 512;

constexpr unsigned long SCHED_CAPACITY_SCALE = sched_balance::capacity_scale;

unsigned int get_sd_load_idx(const struct sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return sd->newidle_idx;
	default:
		return sd->idle_idx;
	}
}

// Capacity. Processor frequency is not scaled here.
unsigned long arch_scale_freq_capacity(struct sched_domain *, int)
{
	return SCHED_CAPACITY_SCALE;
}

unsigned long default_scale_smt_capacity(const struct sched_domain *sd, int)
{
	return sd->smt_gain / sd->span_weight;
}

unsigned long arch_scale_smt_capacity(const struct sched_domain *sd, int cpu)
{
	return default_scale_smt_capacity(sd, cpu);
}

// The part of the recent averaging period (in 1024ths) that real-time and
// interrupt work left to the fair class.
unsigned long scale_rt_capacity(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	const u64 age_stamp = READ_ONCE(rq->age_stamp);
	const u64 avg = READ_ONCE(rq->rt_avg);
	s64 delta = static_cast<s64>(rq_clock(rq) - age_stamp);
	if (unlikely(delta < 0))
		delta = 0;
	u64 total = static_cast<u64>(READ_ONCE(sysctl_sched_time_avg)) * 500000ULL + static_cast<u64>(delta);
	const u64 available = likely(total > avg) ? total - avg : 0;
	if (unlikely(total < SCHED_CAPACITY_SCALE))
		total = SCHED_CAPACITY_SCALE;
	total /= SCHED_CAPACITY_SCALE;
	return static_cast<unsigned long>(available / static_cast<u32>(total));
}

void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_group_capacity *sgc = sd->groups->sgc;
	unsigned long capacity = SCHED_CAPACITY_SCALE;
	if ((sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1) {
		// The same formula with ARCH_CAPACITY off: no architecture
		// supplies its own.
		capacity *= arch_scale_smt_capacity(sd, cpu);
		capacity >>= 10;
	}
	WRITE_ONCE(sgc->capacity_orig, capacity);
	capacity *= arch_scale_freq_capacity(sd, cpu);
	capacity >>= 10;
	capacity *= scale_rt_capacity(cpu);
	capacity >>= 10;
	if (!capacity)
		capacity = 1;
	WRITE_ONCE(cpu_rq(cpu)->cpu_capacity, capacity);
	WRITE_ONCE(sgc->capacity, capacity);
}

unsigned int sg_capacity_factor(const struct lb_env *env, const struct sched_group *group)
{
	return sched_balance::sg_capacity_factor(group->group_weight, READ_ONCE(group->sgc->capacity),
						 READ_ONCE(group->sgc->capacity_orig),
						 env->sd->flags & SD_SHARE_CPUCAPACITY);
}

// Fills sgs over the group's candidate processors.
void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, unsigned int load_idx, bool local_group,
			struct sg_lb_stats *sgs)
{
	*sgs = {};
	unsigned int i;
	for_each_cpu_and(i, &group->cpumask, env->cpus) {
		const int cpu = static_cast<int>(i);
		struct rq *rq = cpu_rq(i);
		sgs->group_load += local_group ? target_load(cpu, load_idx) : source_load(cpu, load_idx);
		sgs->sum_nr_running += READ_ONCE(rq->nr_running);
		sgs->nr_numa_running += READ_ONCE(rq->nr_numa_running);
		sgs->nr_preferred_running += READ_ONCE(rq->nr_preferred_running);
		sgs->sum_weighted_load += weighted_cpuload(cpu);
		if (idle_cpu(cpu))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = READ_ONCE(group->sgc->capacity);
	sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_imb = READ_ONCE(group->sgc->imbalance);
	sgs->group_capacity_factor = sg_capacity_factor(env, group);
	if (sgs->group_capacity_factor > sgs->sum_nr_running)
		sgs->group_has_free_capacity = 1;
}

// Whether sg, with statistics sgs, is busier than the busiest so far.
bool update_sd_pick_busiest(const struct lb_env *env, const struct sd_lb_stats *sds, struct sched_group *sg,
			    const struct sg_lb_stats *sgs)
{
	if (sgs->avg_load <= sds->busiest_stat.avg_load)
		return false;
	if (sgs->sum_nr_running > sgs->group_capacity_factor)
		return true;
	if (sgs->group_imb)
		return true;
	// Asymmetric packing: lower processors are preferred, so a group
	// above the destination that runs anything gives it work.
	if ((env->sd->flags & SD_ASYM_PACKING) && sgs->sum_nr_running &&
	    env->dst_cpu < static_cast<int>(group_balance_cpu(sg))) {
		if (!sds->busiest)
			return true;
		if (group_balance_cpu(sds->busiest) > group_balance_cpu(sg))
			return true;
	}
	return false;
}

// With asymmetric packing, an idle lower processor takes all the load of
// the busiest group above it.
bool check_asym_packing(struct lb_env *env, const struct sd_lb_stats *sds)
{
	if (!(env->sd->flags & SD_ASYM_PACKING) || env->idle == CPU_NOT_IDLE || !sds->busiest)
		return false;
	if (env->dst_cpu > static_cast<int>(group_balance_cpu(sds->busiest)))
		return false;
	env->imbalance = static_cast<long>(
		(sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity + SCHED_CAPACITY_SCALE / 2) /
		SCHED_CAPACITY_SCALE);
	return true;
}

} // namespace

// The run queue of the group that most deserves to give load: the highest
// load per capacity, leaving out a queue whose single task alone is
// heavier than the imbalance (moving it would only move the imbalance).
struct rq *find_busiest_queue(struct lb_env *env, const struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0;
	unsigned long busiest_capacity = 1;
	unsigned int i;
	for_each_cpu_and(i, &group->cpumask, env->cpus) {
		struct rq *rq = cpu_rq(i);
		if (fbq_classify_rq(rq) > env->fbq_type)
			continue;
		const unsigned long capacity = READ_ONCE(rq->cpu_capacity);
		unsigned long capacity_factor = (capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE;
		if (!capacity_factor)
			capacity_factor = sched_balance::fix_small_capacity(env->sd->flags & SD_SHARE_CPUCAPACITY,
									    READ_ONCE(group->sgc->capacity),
									    READ_ONCE(group->sgc->capacity_orig));
		const unsigned long wl = weighted_cpuload(static_cast<int>(i));
		if (capacity_factor && READ_ONCE(rq->nr_running) == 1 && wl > static_cast<unsigned long>(env->imbalance))
			continue;
		if (wl * busiest_capacity > busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

namespace {

// Only one processor of the destination's group balances it at this
// level: its first idle one, else its designated one. A new-idle
// balance always may.
bool should_we_balance(const struct lb_env *env)
{
	if (env->idle == CPU_NEWLY_IDLE)
		return true;
	const struct sched_group *sg = env->sd->groups;
	unsigned int balance_cpu = group_balance_cpu(sg);
	unsigned int cpu;
	for_each_cpu_and(cpu, &sg->cpumask, env->cpus) {
		// Of an overlapping group, only the processors it is balanced
		// for (its balance mask).
		if (!cpumask_test_cpu(cpu, &sg->sgc->cpumask))
			continue;
		if (idle_cpu(static_cast<int>(cpu))) {
			balance_cpu = cpu;
			break;
		}
	}
	return static_cast<int>(balance_cpu) == env->dst_cpu;
}

} // namespace

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group_capacity *sgc = sd->groups->sgc;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);
	interval = clamp(interval, 1UL, max_load_balance_interval);
	WRITE_ONCE(sgc->next_update, jiffies + interval);
	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	unsigned long capacity_orig = 0;
	unsigned long capacity = 0;
	if (child->flags & SD_OVERLAP) {
		// Overlapping groups are not the child's groups: sum each
		// processor's own lowest group instead.
		unsigned int i;
		for_each_cpu(i, &sd->groups->cpumask) {
			struct sched_domain *lowest = rcu_dereference_sched(cpu_rq(i)->sd);
			if (lowest) {
				capacity_orig += READ_ONCE(lowest->groups->sgc->capacity_orig);
				capacity += READ_ONCE(lowest->groups->sgc->capacity);
			} else {
				capacity_orig += READ_ONCE(cpu_rq(i)->cpu_capacity);
				capacity += READ_ONCE(cpu_rq(i)->cpu_capacity);
			}
		}
	} else {
		const struct sched_group *group = child->groups;
		do {
			capacity_orig += READ_ONCE(group->sgc->capacity_orig);
			capacity += READ_ONCE(group->sgc->capacity);
			group = group->next;
		} while (group != child->groups);
	}
	WRITE_ONCE(sgc->capacity_orig, capacity_orig);
	WRITE_ONCE(sgc->capacity, capacity);
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	const struct sched_domain *child = env->sd->child;
	const unsigned int load_idx = get_sd_load_idx(env->sd, env->idle);
	const bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
	struct sched_group *sg = env->sd->groups;
	do {
		struct sg_lb_stats tmp;
		struct sg_lb_stats *sgs = &tmp;
		const bool local_group = cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), &sg->cpumask);
		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, READ_ONCE(sg->sgc->next_update)))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, load_idx, local_group, sgs);
		if (!local_group) {
			// The siblings' tasks are better spread one to a group
			// while the local group has room.
			if (prefer_sibling && sds->local && sds->local_stat.group_has_free_capacity)
				sgs->group_capacity_factor = min(sgs->group_capacity_factor, 1U);
			if (update_sd_pick_busiest(env, sds, sg, sgs)) {
				sds->busiest = sg;
				sds->busiest_stat = *sgs;
			}
		}
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);
}

struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sd_lb_stats sds = {};
	update_sd_lb_stats(env, &sds);
	// Across nodes, take first from queues whose tasks do not care where
	// they run, then from those with tasks away from their node.
	if (env->sd->flags & SD_NUMA)
		env->fbq_type = fbq_classify_group(&sds.busiest_stat);
	if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
		return sds.busiest;
	if (!sds.busiest || sds.busiest_stat.sum_nr_running == 0 || !sds.total_capacity) {
		env->imbalance = 0;
		return nullptr;
	}
	sds.avg_load = SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity;
	if (sched_balance::domain_is_balanced(sds, env->idle, env->sd->imbalance_pct)) {
		env->imbalance = 0;
		return nullptr;
	}
	env->imbalance = static_cast<long>(sched_balance::calculate_imbalance(sds, cpu_avg_load_per_task(env->dst_cpu)));
	return sds.busiest;
}

bool task_hot(struct task_struct *p, u64 now, const struct lb_env *)
{
	if (p->sched_class != &fair_sched_class)
		return false;
	struct sched_entity *se = &p->se;
	const struct cfs_rq *cfs_rq = cfs_rq_of(se);
	// A buddy is about to run where it is: moving it loses that. The
	// queue that must have tasks is the one of the processor running
	// this code, not the destination: they differ once a pinned task
	// sends the attempt to another processor of the group, and in the
	// busy processor's push.
	const bool buddy = sched_feat(SchedFeature::CACHE_HOT_BUDDY) && READ_ONCE(this_rq()->nr_running) &&
			   (cfs_rq->next == se || cfs_rq->last == se);
	return sched_balance::task_is_cache_hot(p->policy != SCHED_IDLE, buddy, now, se->exec_start,
						static_cast<int>(READ_ONCE(sysctl_sched_migration_cost)));
}

int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if (!cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), &p->cpus_allowed)) {
		env->flags |= LBF_SOME_PINNED;
		// Another processor of the destination's group may take it in
		// the same attempt; the first one found is kept.
		if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
			return 0;
		unsigned int cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, &p->cpus_allowed)) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = static_cast<int>(cpu);
				break;
			}
		}
		return 0;
	}
	// At least one task could run on the destination.
	env->flags &= ~LBF_ALL_PINNED;
	if (task_running(env->src_rq, p))
		return 0;
	// A move that takes a task away from its memory counts as cache hot
	// (when asked for); one that brings it nearer always may. Repeated
	// failures make even a hot task movable.
	bool hot = task_hot(p, rq_clock_task(env->src_rq), env);
	if (!hot && sched_feat(SchedFeature::NUMA) && sched_feat(SchedFeature::NUMA_RESIST_LOWER))
		hot = migrate_degrades_locality(p, env);
	if (sched_feat(SchedFeature::NUMA_FAVOUR_HIGHER) && migrate_improves_locality(p, env))
		return 1;
	if (!hot)
		return 1;
	return env->sd->nr_balance_failed > env->sd->cache_nice_tries ? 1 : 0;
}

namespace {

void move_task(struct task_struct *p, struct lb_env *env)
{
	deactivate_task(env->src_rq, p, 0);
	set_task_cpu(p, static_cast<unsigned>(env->dst_cpu));
	activate_task(env->dst_rq, p, 0);
	check_preempt_curr(env->dst_rq, p, 0);
}

// Both run queues locked. Moves tasks from the head of the source's list
// while the imbalance lasts; a task that may not go, or is too heavy for
// what is left, goes to the tail. The number moved.
int move_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int pulled = 0;
	if (env->imbalance <= 0)
		return 0;
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
		env->loop++;
		if (env->loop > env->loop_max)
			break;
		// Let the locks go for a moment.
		if (env->loop > env->loop_break) {
			env->loop_break += sched_nr_migrate_break;
			env->flags |= LBF_NEED_BREAK;
			break;
		}
		if (can_migrate_task(p, env)) {
			const unsigned long load = task_h_load(p);
			const bool too_light = sched_feat(SchedFeature::LB_MIN) && load < 16 &&
					       !env->sd->nr_balance_failed;
			if (!too_light && static_cast<long>(load / 2) <= env->imbalance) {
				move_task(p, env);
				pulled++;
				env->imbalance -= static_cast<long>(load);
				if (env->imbalance <= 0)
					break;
				continue;
			}
		}
		list_move_tail(&p->se.group_node, tasks);
	}
	return pulled;
}

// Both run queues locked: moves the first queued task that may go; for
// the stopper, whose own running keeps every fair task queued.
bool move_one_task(struct lb_env *env)
{
	struct task_struct *p;
	struct task_struct *n;
	list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
		if (!can_migrate_task(p, env))
			continue;
		move_task(p, env);
		return true;
	}
	return false;
}

// The busy processor should push its running task: periodic balancing
// failed often enough, or asymmetric packing wants the task lower.
bool need_active_balance(const struct lb_env *env)
{
	const struct sched_domain *sd = env->sd;
	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
		return true;
	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

} // namespace

// The active balance, in the busy processor's stopper: everything fair
// there is queued now, so the first task that may run on the requester
// goes to it. The request is over whatever happens.
int active_load_balance_cpu_stop(void *data)
{
	auto *busiest_rq = static_cast<struct rq *>(data);
	const int busiest_cpu = busiest_rq->cpu;
	RawSpinLockIrqGuard guard(busiest_rq->lock);
	const int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	if (busiest_cpu == static_cast<int>(smp_processor_id()) && busiest_rq->active_balance &&
	    busiest_rq->nr_running > 1) {
		BUG_ON(busiest_rq == target_rq);
		double_lock_balance(busiest_rq, target_rq);
		// A target gone from the domains (going down) finds none here.
		struct sched_domain *sd;
		for_each_domain(target_cpu, sd) {
			if ((sd->flags & SD_LOAD_BALANCE) &&
			    cpumask_test_cpu(static_cast<unsigned>(busiest_cpu), sched_domain_span(sd)))
				break;
		}
		if (likely(sd)) {
			struct lb_env env = {};
			env.sd = sd;
			env.src_rq = busiest_rq;
			env.src_cpu = busiest_cpu;
			env.dst_cpu = target_cpu;
			env.dst_rq = target_rq;
			env.new_dst_cpu = -1;
			env.idle = CPU_IDLE;
			env.fbq_type = fbq_type::all;
			update_rq_clock(busiest_rq);
			update_rq_clock(target_rq);
			move_one_task(&env);
		}
		double_unlock_balance(busiest_rq, target_rq);
	}
	busiest_rq->active_balance = 0;
	return 0;
}

ActiveBalanceStart start_active_balance(struct rq *busiest, int this_cpu)
{
	bool queue = false;
	{
		RawSpinLockIrqSaveGuard guard(busiest->lock);
		// Pushing the running task here is no use if it may not run here.
		if (!cpumask_test_cpu(static_cast<unsigned>(this_cpu), &busiest->curr->cpus_allowed))
			return ActiveBalanceStart::pinned;
		if (!busiest->active_balance) {
			busiest->active_balance = 1;
			busiest->push_cpu = this_cpu;
			queue = true;
		}
	}
	// active_balance set by this call makes the work record ours until
	// the stopper clears it.
	if (!queue)
		return ActiveBalanceStart::pending;
	stop_one_cpu_nowait(static_cast<unsigned>(busiest->cpu), active_load_balance_cpu_stop, busiest,
			    &busiest->active_balance_work);
	return ActiveBalanceStart::started;
}

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		 int *continue_balancing)
{
	struct sched_domain *sd_parent = sd->parent;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	cpumask_copy(cpus, cpu_active_mask);
	struct lb_env env = {};
	env.sd = sd;
	env.src_cpu = -1;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : &sd->groups->cpumask;
	env.new_dst_cpu = -1;
	env.idle = idle;
	env.cpus = cpus;
	env.loop_break = sched_nr_migrate_break;
	env.fbq_type = fbq_type::all;
	int ld_moved = 0;
	bool active_balance = false;
	struct rq *busiest;

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	{
		struct sched_group *group = find_busiest_group(&env);
		if (!group)
			goto out_balanced;
		busiest = find_busiest_queue(&env, group);
		if (!busiest)
			goto out_balanced;
	}
	BUG_ON(busiest == env.dst_rq);
	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;
	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
	more_balance:
		int cur_ld_moved;
		{
			DoubleRqLockGuard locked(env.dst_rq, busiest);
			update_rq_clock(busiest);
			update_rq_clock(env.dst_rq);
			cur_ld_moved = move_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		if (cur_ld_moved && env.dst_cpu != static_cast<int>(smp_processor_id()))
			resched_cpu(env.dst_cpu);
		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}
		// Tasks pinned away from the destination may go to the other
		// processor of its group that one of them allows, from the same
		// source, in this same attempt.
		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu(static_cast<unsigned>(env.dst_cpu), env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = sched_nr_migrate_break;
			goto more_balance;
		}
		// Tell the level above that affinity left this one unbalanced,
		// so that it moves load off the whole group.
		if (sd_parent) {
			int *group_imbalance = &sd_parent->groups->sgc->imbalance;
			if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
				WRITE_ONCE(*group_imbalance, 1);
			else if (READ_ONCE(*group_imbalance))
				WRITE_ONCE(*group_imbalance, 0);
		}
		// Everything there is pinned away from us: try the others.
		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu(static_cast<unsigned>(busiest->cpu), cpus);
			if (!cpumask_empty(cpus)) {
				env.loop = 0;
				env.loop_break = sched_nr_migrate_break;
				goto redo;
			}
			goto out_balanced;
		}
	}

	if (!ld_moved) {
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			switch (start_active_balance(busiest, this_cpu)) {
			case ActiveBalanceStart::pinned:
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			case ActiveBalanceStart::started:
				active_balance = true;
				break;
			case ActiveBalanceStart::pending:
				break;
			}
			// Not again before the push has had its chance.
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}
	if (likely(!active_balance))
		sd->balance_interval = static_cast<unsigned int>(sd->min_interval);
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return ld_moved;

out_balanced:
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

namespace {

unsigned long balance_interval_jiffies(const struct sched_domain *sd, bool busy)
{
	const unsigned long ms = sched_balance::domain_interval_ms(sd->balance_interval, sd->busy_factor, busy);
	return sched_balance::clamp_balance_interval(msecs_to_jiffies(static_cast<unsigned int>(ms)),
						      READ_ONCE(max_load_balance_interval));
}

// Brings *next_balance forward to when sd is due, counted idle.
void update_next_balance(const struct sched_domain *sd, unsigned long *next_balance)
{
	const unsigned long next = sd->last_balance + balance_interval_jiffies(sd, false);
	if (time_after(*next_balance, next))
		*next_balance = next;
}


} // namespace

// Each domain whose interval has passed, lowest first. On the way the
// domains' new-idle costs decay, and the run queue's largest cost follows
// them, so that a cost measured once on a bad day does not keep the
// new-idle balance off for good.
void rebalance_domain_chain(struct rq *rq, struct sched_domain *lowest, enum cpu_idle_type idle)
{
	const int cpu = rq->cpu;
	unsigned long next_balance = jiffies + 60 * HZ;
	bool update_next = false;
	bool need_decay = false;
	u64 max_cost = 0;
	int continue_balancing = 1;
	for (struct sched_domain *sd = lowest; sd; sd = sd->parent) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = sched_balance::decayed_newidle_cost(sd->max_newidle_lb_cost);
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = true;
		}
		max_cost = sched_balance::saturating_add(max_cost, sd->max_newidle_lb_cost);
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		// Another processor balances this one's group from here up;
		// the walk goes on only to decay the costs above.
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		unsigned long interval = balance_interval_jiffies(sd, idle != CPU_IDLE);
		// The serialised levels are balanced by one processor at a
		// time; one that finds another at it tries at its next due time.
		auto balance_if_due = [&] {
			if (!time_after_eq(jiffies, sd->last_balance + interval))
				return;
			if (load_balance(cpu, rq, sd, idle, &continue_balancing))
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
			sd->last_balance = jiffies;
			interval = balance_interval_jiffies(sd, idle != CPU_IDLE);
		};
		if (!(sd->flags & SD_SERIALIZE)) {
			balance_if_due();
		} else if (RawSpinLockGuard serialized(balancing, try_to_lock); serialized.owns_lock()) {
			balance_if_due();
		}
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next = true;
		}
	}
	if (need_decay) {
		const int migration_cost = static_cast<int>(READ_ONCE(sysctl_sched_migration_cost));
		WRITE_ONCE(rq->max_idle_balance_cost, sched_balance::idle_balance_cost(max_cost, migration_cost));
	}
	// Without a balancing domain the next balance stays where it was,
	// not a minute away.
	if (update_next)
		rq->next_balance = next_balance;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	update_blocked_averages(rq->cpu);
	PreemptDisableGuard domains_held;
	rebalance_domain_chain(rq, rcu_dereference_sched(rq->sd), idle);
}

namespace {

// No-tick idle balancing: idle processors whose tick is stopped are
// balanced by one of them, kicked by a busy processor's tick, instead of
// each waking for its own periodic balance.

constexpr unsigned int NOHZ_TICK_STOPPED = 0; // counted in nohz below
constexpr unsigned int NOHZ_BALANCE_KICK = 1; // a kick is pending

struct alignas(64) nohz_idle_set {
	struct cpumask idle_cpus_mask; // idle with the tick stopped (atomic bits)
	atomic_t nr_cpus;              // their number
	unsigned long next_balance;    // jiffies of the next no-tick balance
};
constinit nohz_idle_set nohz;

void nohz_balance_exit_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (unlikely(test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))) {
		if (likely(cpumask_test_cpu(static_cast<unsigned>(cpu), &nohz.idle_cpus_mask))) {
			cpumask_clear_cpu(static_cast<unsigned>(cpu), &nohz.idle_cpus_mask);
			atomic_dec(&nohz.nr_cpus);
		}
		clear_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
	}
}

// The first idle processor with a stopped tick, or nr_cpu_ids.
int find_new_ilb()
{
	unsigned int ilb = cpumask_first(&nohz.idle_cpus_mask);
	if (ilb < static_cast<unsigned>(nr_cpu_ids) && idle_cpu(static_cast<int>(ilb)))
		return static_cast<int>(ilb);
	return nr_cpu_ids;
}

// One kick at a time per balancer: the bit stays set until its softirq ran.
void nohz_balancer_kick()
{
	nohz.next_balance++;
	int ilb = find_new_ilb();
	if (ilb >= nr_cpu_ids)
		return;
	if (test_and_set_bit(NOHZ_BALANCE_KICK, &cpu_rq(ilb)->nohz_flags))
		return;
	smp_send_reschedule(ilb);
}

bool nohz_kick_needed(struct rq *rq)
{
	if (unlikely(rq->idle_balance))
		return false;
	// The first busy tick after a tickless idle period.
	set_cpu_sd_state_busy();
	nohz_balance_exit_idle(rq->cpu);
	sched_balance::nohz_kick_view view = {};
	view.nohz_cpus = static_cast<unsigned int>(atomic_read(&nohz.nr_cpus));
	view.now = jiffies;
	view.next_balance = READ_ONCE(nohz.next_balance);
	view.nr_running = rq->nr_running;
	view.busy_cpus = -1;
	view.first_asym_idle = ~0U;
	view.this_cpu = static_cast<unsigned int>(rq->cpu);
	PreemptDisableGuard domains;
	if (struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, rq->cpu)))
		view.busy_cpus = atomic_read(&sd->groups->sgc->nr_busy_cpus);
	if (struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_asym, rq->cpu)))
		view.first_asym_idle = cpumask_first_and(&nohz.idle_cpus_mask, sched_domain_span(sd));
	return sched_balance::nohz_kick_wanted(view);
}

// Runs the periodic balance of every tickless idle processor that is due,
// on their behalf, when this processor was kicked.
void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	const int this_cpu = this_rq->cpu;
	if (idle == CPU_IDLE && test_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags)) {
		unsigned int balance_cpu;
		for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
			if (static_cast<int>(balance_cpu) == this_cpu || !idle_cpu(static_cast<int>(balance_cpu)))
				continue;
			// Work arrived here: it goes first; the next kick goes on.
			if (need_resched())
				break;
			struct rq *rq = cpu_rq(balance_cpu);
			if (time_after_eq(jiffies, rq->next_balance)) {
				{
					RawSpinLockIrqGuard guard(rq->lock);
					update_rq_clock(rq);
					update_idle_cpu_load(rq);
				}
				rebalance_domains(rq, CPU_IDLE);
			}
			if (time_after(this_rq->next_balance, rq->next_balance))
				this_rq->next_balance = rq->next_balance;
		}
		nohz.next_balance = this_rq->next_balance;
	}
	clear_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags);
}

// A dying processor leaves the tickless set on its way out.
int sched_ilb_notifier(struct notifier_block *, unsigned long action, void *)
{
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DYING) {
		nohz_balance_exit_idle(smp_processor_id());
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

void run_rebalance_domains(struct softirq_action *)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
	rebalance_domains(this_rq, idle);
	// After its own balance, so that the others' next balance times
	// count against this one's.
	nohz_idle_balance(this_rq, idle);
}

} // namespace

void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!cpu_active(static_cast<unsigned>(cpu)))
		return;
	if (test_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags))
		return;
	// Without domains nothing could be balanced to it.
	if (!rcu_access_pointer(rq->sd))
		return;
	cpumask_set_cpu(static_cast<unsigned>(cpu), &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	set_bit(NOHZ_TICK_STOPPED, &rq->nohz_flags);
}

// A processor counts out of its sd_busy group's busy processors when its
// tick may stop in idle, and back in at its first busy tick. nohz_idle is
// its own domain's and flips by exchange (the tick may come between the
// idle entry's look and its change), so the count moves once each way. A
// rebuild gives fresh domains that count every processor busy.
void set_cpu_sd_state_idle(void)
{
	PreemptDisableGuard domains;
	struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, smp_processor_id()));
	if (!sd || __atomic_exchange_n(&sd->nohz_idle, 1, __ATOMIC_RELAXED))
		return;
	atomic_dec(&sd->groups->sgc->nr_busy_cpus);
}

void set_cpu_sd_state_busy(void)
{
	PreemptDisableGuard domains;
	struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_busy, smp_processor_id()));
	if (!sd || !__atomic_exchange_n(&sd->nohz_idle, 0, __ATOMIC_RELAXED))
		return;
	atomic_inc(&sd->groups->sgc->nr_busy_cpus);
}

// The reschedule interrupt found a kick: balance now if still idle.
bool nohz_kick_pending(struct rq *rq)
{
	return test_bit(NOHZ_BALANCE_KICK, &rq->nohz_flags);
}

void nohz_kick_drop(struct rq *rq)
{
	clear_bit(NOHZ_BALANCE_KICK, &rq->nohz_flags);
}

int nohz_idle_cpus(void)
{
	return atomic_read(&nohz.nr_cpus);
}

void trigger_load_balance(struct rq *rq)
{
	if (!rcu_access_pointer(rq->sd))
		return;
	if (time_after_eq(jiffies, rq->next_balance) && cpu_active(rq->cpu))
		raise_softirq(SCHED_SOFTIRQ);
	if (nohz_kick_needed(rq))
		nohz_balancer_kick();
}

// Called by the fair pick with this_rq locked and nothing to run: pulls
// from the domains that balance on becoming idle, as far as the idle
// time this processor usually has can pay for. The lock is dropped
// meanwhile (the caller holds it for __schedule, interrupts stay off), so
// a higher class may have work afterwards: -1 then, else the number
// pulled (1 when fair tasks arrived by themselves).
int idle_balance(struct rq *this_rq)
{
	lockdep_assert_held(&this_rq->lock);
	const int this_cpu = this_rq->cpu;
	unsigned long next_balance = jiffies + HZ;
	int pulled = 0;
	idle_enter_fair(this_rq);
	// Cleared by the wake-up that ends the idle period, which measures
	// avg_idle from it.
	this_rq->idle_stamp = rq_clock(this_rq);
	const int migration_cost = static_cast<int>(READ_ONCE(sysctl_sched_migration_cost));
	// A dying processor is emptied by the same pick: it must not pull.
	if (!sched_balance::newidle_balance_worth_it(this_rq->avg_idle, migration_cost) ||
	    !cpu_active(static_cast<unsigned>(this_cpu))) {
		PreemptDisableGuard domains_held;
		if (struct sched_domain *sd = rcu_dereference_sched(this_rq->sd))
			update_next_balance(sd, &next_balance);
	} else {
		u64 curr_cost = 0;
		// The pick's own run-queue lock, held by the caller: let go for
		// the balance, which takes other queues' locks, and taken back.
		raw_spin_unlock(&this_rq->lock);
		update_blocked_averages(this_cpu);
		{
			PreemptDisableGuard domains_held;
			struct sched_domain *sd;
			for_each_domain(this_cpu, sd) {
				if (!(sd->flags & SD_LOAD_BALANCE))
					continue;
				if (!sched_balance::newidle_domain_fits(this_rq->avg_idle, curr_cost,
									READ_ONCE(sd->max_newidle_lb_cost))) {
					update_next_balance(sd, &next_balance);
					break;
				}
				if (sd->flags & SD_BALANCE_NEWIDLE) {
					int continue_balancing = 1;
					const u64 t0 = sched_clock_cpu(this_cpu);
					pulled = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
					const u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
					if (domain_cost > sd->max_newidle_lb_cost)
						sd->max_newidle_lb_cost = domain_cost;
					curr_cost = sched_balance::saturating_add(curr_cost, domain_cost);
				}
				update_next_balance(sd, &next_balance);
				if (pulled || READ_ONCE(this_rq->nr_running))
					break;
			}
		}
		// The caller's lock taken back: the pick goes on under it.
		raw_spin_lock(&this_rq->lock);
		if (curr_cost > this_rq->max_idle_balance_cost)
			this_rq->max_idle_balance_cost = curr_cost;
		// A fair task was woken here meanwhile.
		if (this_rq->cfs.h_nr_running && !pulled)
			pulled = 1;
	}
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled = -1;
	if (pulled) {
		idle_exit_fair(this_rq);
		this_rq->idle_stamp = 0;
	}
	return pulled;
}

void init_sched_fair_class(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
	// Start-up runs alone: no need for the hotplug maps lock yet.
	static struct notifier_block ilb_notifier = {sched_ilb_notifier, nullptr, 0};
	__register_cpu_notifier(&ilb_notifier);
}
