// The fair class: normal, batch and idle-policy tasks share a processor in
// proportion to their weights, ordered by virtual runtime.
//
// A task's entity sits on its task group's queue on its processor; below
// the root, each group has an entity on its parent's queue whose weight is
// its share of the group's weight (update_cfs_shares). All of it runs
// under the run queue's lock with interrupts off, except where a function
// says otherwise.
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

#define for_each_sched_entity(se) for (; se; se = se->parent)

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}

static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}

static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

static inline int cpu_of_cfs_rq(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq->cpu;
}

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return p->se.cfs_rq;
}

static inline struct cfs_rq *group_cfs_rq(struct sched_entity *grp)
{
	return grp->my_q;
}

static inline struct sched_entity *parent_entity(struct sched_entity *se)
{
	return se->parent;
}

// Charges the running entity with the time since it was last charged.
static __always_inline void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	u64 now = rq_clock_task(rq_of(cfs_rq));
	u64 delta_exec = now - curr->exec_start;
	if (unlikely(static_cast<s64>(delta_exec) <= 0))
		return;
	curr->exec_start = now;
	curr->sum_exec_runtime += delta_exec;
	curr->vruntime += calc_delta_fair(delta_exec, curr);
	update_min_vruntime(cfs_rq);
	if (entity_is_task(curr)) {
		struct task_struct *curtask = task_of(curr);
		cpuacct_charge(curtask, delta_exec);
		account_group_exec_runtime(curtask, delta_exec);
	}
}

static __always_inline void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_add(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se))
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
}

static __always_inline void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
}

// Group weights.

// The group's load everywhere else plus this queue's weight now.
static long calc_tg_weight(struct task_group *tg, struct cfs_rq *cfs_rq)
{
	long tg_weight = atomic_long_read(&tg->load_avg);
	tg_weight -= static_cast<long>(cfs_rq->tg_load_contrib);
	tg_weight += static_cast<long>(cfs_rq->load.weight);
	return tg_weight;
}

// The group's shares split by the part of its load this queue carries,
// within 2 and the shares.
static long calc_cfs_shares(struct cfs_rq *cfs_rq, struct task_group *tg)
{
	long tg_weight = calc_tg_weight(tg, cfs_rq);
	long load = static_cast<long>(cfs_rq->load.weight);
	long shares = static_cast<long>(tg->shares) * load;
	if (tg_weight)
		shares /= tg_weight;
	if (shares < static_cast<long>(MIN_SHARES))
		shares = MIN_SHARES;
	if (shares > static_cast<long>(tg->shares))
		shares = static_cast<long>(tg->shares);
	return shares;
}

static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	if (se->on_rq) {
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		account_entity_dequeue(cfs_rq, se);
	}
	update_load_set(&se->load, weight);
	if (se->on_rq)
		account_entity_enqueue(cfs_rq, se);
}

// Recomputes the weight of the group entity that owns cfs_rq (the root
// queue has none).
static __always_inline void update_cfs_shares(struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	struct sched_entity *se = tg->se ? tg->se[cpu_of_cfs_rq(cfs_rq)] : nullptr;
	if (!se)
		return;
	reweight_entity(cfs_rq_of(se), se, static_cast<unsigned long>(calc_cfs_shares(cfs_rq, tg)));
}

// Load tracking on the queues.

static inline void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, long load_contrib)
{
	if (likely(static_cast<unsigned long>(load_contrib) < cfs_rq->blocked_load_avg))
		cfs_rq->blocked_load_avg -= load_contrib;
	else
		cfs_rq->blocked_load_avg = 0;
}

// Publishes a queue's share of its group's runnable figure, in units where
// 1024 is one processor busy, when it moved by more than 1/64.
static void __update_tg_runnable_avg(struct sched_avg *sa, struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	long contrib = static_cast<long>((static_cast<u64>(sa->runnable_avg_sum) << NICE_0_SHIFT) /
					 (sa->runnable_avg_period + 1));
	contrib -= cfs_rq->tg_runnable_contrib;
	long limit = static_cast<long>(cfs_rq->tg_runnable_contrib / 64);
	if ((contrib < 0 ? -contrib : contrib) > limit) {
		atomic_add(static_cast<int>(contrib), &tg->runnable_avg);
		cfs_rq->tg_runnable_contrib += static_cast<u32>(contrib);
	}
}

// A group entity weighs its queue's part of the group's load times the
// shares; a group busy less than one processor in all weighs like a task
// running that fraction of the time.
static void __update_group_entity_contrib(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = group_cfs_rq(se);
	struct task_group *tg = cfs_rq->tg;
	u64 contrib = static_cast<u64>(cfs_rq->tg_load_contrib) * tg->shares;
	contrib /= static_cast<u32>(atomic_long_read(&tg->load_avg) + 1);
	int runnable_avg = atomic_read(&tg->runnable_avg);
	if (runnable_avg < static_cast<int>(NICE_0_LOAD)) {
		contrib *= static_cast<u64>(runnable_avg);
		contrib >>= NICE_0_SHIFT;
	}
	se->avg.load_avg_contrib = static_cast<unsigned long>(contrib);
}

static __always_inline long __update_entity_load_avg_contrib(struct sched_entity *se)
{
	long old_contrib = static_cast<long>(se->avg.load_avg_contrib);
	if (entity_is_task(se)) {
		__update_task_entity_contrib(se);
	} else {
		__update_tg_runnable_avg(&se->avg, group_cfs_rq(se));
		__update_group_entity_contrib(se);
	}
	return static_cast<long>(se->avg.load_avg_contrib) - old_contrib;
}

static __always_inline void update_entity_load_avg(struct sched_entity *se, int update_cfs_rq)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 now = rq_clock_task(rq_of(cfs_rq));
	if (!__update_entity_runnable_avg(now, &se->avg, se->on_rq))
		return;
	long contrib_delta = __update_entity_load_avg_contrib(se);
	if (!update_cfs_rq)
		return;
	if (se->on_rq)
		cfs_rq->runnable_load_avg += contrib_delta;
	else
		subtract_blocked_load_contrib(cfs_rq, -contrib_delta);
}

// Decays the queue's blocked load, drops what left it while blocked, and
// publishes the queue's share of its group's load when it moved by more
// than 1/8 (or when forced).
static __always_inline void update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update)
{
	u64 now = rq_clock_task(rq_of(cfs_rq)) >> 20;
	u64 decays = now - cfs_rq->last_decay;
	if (!decays && !force_update)
		return;
	if (atomic_long_read(&cfs_rq->removed_load)) {
		long removed_load = atomic_long_xchg(&cfs_rq->removed_load, 0);
		subtract_blocked_load_contrib(cfs_rq, removed_load);
	}
	if (decays) {
		cfs_rq->blocked_load_avg = decay_load(cfs_rq->blocked_load_avg, decays);
		atomic64_add(static_cast<long>(decays), &cfs_rq->decay_counter);
		cfs_rq->last_decay = now;
	}
	long delta = static_cast<long>(cfs_rq->runnable_load_avg + cfs_rq->blocked_load_avg) -
		     static_cast<long>(cfs_rq->tg_load_contrib);
	if (force_update || (delta < 0 ? -delta : delta) > static_cast<long>(cfs_rq->tg_load_contrib / 8)) {
		atomic_long_add(delta, &cfs_rq->tg->load_avg);
		cfs_rq->tg_load_contrib += delta;
	}
}

// Brings a sleeping entity's contribution up to its queue's decay count.
static u64 __synchronize_entity_decay(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 decays = static_cast<u64>(atomic64_read(&cfs_rq->decay_counter)) - se->avg.decay_count;
	if (!decays)
		return 0;
	se->avg.load_avg_contrib = decay_load(se->avg.load_avg_contrib, decays);
	se->avg.decay_count = 0;
	return decays;
}

static __always_inline void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup)
{
	if (unlikely(se->avg.decay_count <= 0)) {
		se->avg.last_runnable_update = rq_clock_task(rq_of(cfs_rq));
		if (se->avg.decay_count) {
			// Migrated while asleep: the sleep was decayed on the old
			// processor already.
			se->avg.last_runnable_update -= (-se->avg.decay_count) << 20;
			update_entity_load_avg(se, 0);
			se->avg.decay_count = 0;
		}
		wakeup = 0;
	} else {
		__synchronize_entity_decay(se);
	}
	if (wakeup) {
		subtract_blocked_load_contrib(cfs_rq, static_cast<long>(se->avg.load_avg_contrib));
		update_entity_load_avg(se, 0);
	}
	cfs_rq->runnable_load_avg += se->avg.load_avg_contrib;
	update_cfs_rq_blocked_load(cfs_rq, !wakeup);
}

static __always_inline void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep)
{
	update_entity_load_avg(se, 1);
	update_cfs_rq_blocked_load(cfs_rq, !sleep);
	cfs_rq->runnable_load_avg -= se->avg.load_avg_contrib;
	if (sleep) {
		cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
		se->avg.decay_count = atomic64_read(&cfs_rq->decay_counter);
	}
}

void update_rq_runnable_avg(struct rq *rq, int runnable)
{
	__update_entity_runnable_avg(rq_clock_task(rq), &rq->avg, runnable);
	__update_tg_runnable_avg(&rq->avg, &rq->cfs);
}

void idle_enter_fair(struct rq *this_rq)
{
	update_rq_runnable_avg(this_rq, 1);
}

void idle_exit_fair(struct rq *this_rq)
{
	update_rq_runnable_avg(this_rq, 0);
}

// A new task starts as fully runnable over about one slice.
void init_task_runnable_average(struct task_struct *p)
{
	p->se.avg.decay_count = 0;
	u32 slice = static_cast<u32>(sched_slice(task_cfs_rq(p), &p->se) >> 10);
	p->se.avg.runnable_avg_sum = slice;
	p->se.avg.runnable_avg_period = slice;
	__update_task_entity_contrib(&p->se);
}

// Buddies.

static void set_last_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_of(se)->policy == SCHED_IDLE))
		return;
	for_each_sched_entity(se) cfs_rq_of(se)->last = se;
}

static void set_next_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_of(se)->policy == SCHED_IDLE))
		return;
	for_each_sched_entity(se) cfs_rq_of(se)->next = se;
}

static void set_skip_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se) cfs_rq_of(se)->skip = se;
}

// Clears one buddy pointer upwards while it still names that level's
// entity.
template <struct sched_entity *cfs_rq::*Buddy>
static void clear_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->*Buddy != se)
			break;
		cfs_rq->*Buddy = nullptr;
	}
}

static __always_inline void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se)
		clear_buddy<&cfs_rq::last>(se);
	if (cfs_rq->next == se)
		clear_buddy<&cfs_rq::next>(se);
	if (cfs_rq->skip == se)
		clear_buddy<&cfs_rq::skip>(se);
}

// Queueing one entity.

static __always_inline void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	// A relative value becomes absolute on this queue; a wake-up that did
	// not pass task_waking_fair still holds its own queue's absolute value.
	if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
		se->vruntime += cfs_rq->min_vruntime;

	update_curr(cfs_rq);
	enqueue_entity_load_avg(cfs_rq, se, flags & ENQUEUE_WAKEUP);
	account_entity_enqueue(cfs_rq, se);
	update_cfs_shares(cfs_rq);
	if (flags & ENQUEUE_WAKEUP)
		place_entity(cfs_rq, se, 0);
	if (se != cfs_rq->curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;

	if (cfs_rq->nr_running == 1 && !cfs_rq->on_list) {
		struct rq *rq = rq_of(cfs_rq);
		// A child queue comes before its parent, so that a walk from
		// the head updates children first.
		struct task_group *tg = cfs_rq->tg;
		int cpu = cpu_of_cfs_rq(cfs_rq);
		if (tg->parent && tg->parent->cfs_rq[cpu]->on_list)
			list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
		else
			list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
		cfs_rq->on_list = 1;
		update_cfs_rq_blocked_load(cfs_rq, 0);
	}
}

static __always_inline void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	dequeue_entity_load_avg(cfs_rq, se, flags & DEQUEUE_SLEEP);
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);
	// Moving, not sleeping: keep the lag behind the floor, not the value.
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	update_min_vruntime(cfs_rq);
	update_cfs_shares(cfs_rq);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		enqueue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running++;
		flags = ENQUEUE_WAKEUP;
	}
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running++;
		update_cfs_shares(cfs_rq);
		update_entity_load_avg(se, 1);
	}
	update_rq_runnable_avg(rq, rq->nr_running);
	add_nr_running(rq, 1);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	bool task_sleep = flags & DEQUEUE_SLEEP;

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		dequeue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running--;
		if (cfs_rq->load.weight) {
			// The group keeps the processor within its slice.
			if (task_sleep && parent_entity(se))
				set_next_buddy(parent_entity(se));
			se = parent_entity(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
	}
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running--;
		update_cfs_shares(cfs_rq);
		update_entity_load_avg(se, 1);
	}
	sub_nr_running(rq, 1);
	update_rq_runnable_avg(rq, 1);
}

// Selection.

static __always_inline void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_entity_load_avg(se, 1);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// The wake-up granularity in se's virtual time: a heavier se preempts more
// easily.
static __always_inline u64 wakeup_gran(struct sched_entity *, struct sched_entity *se)
{
	return calc_delta_fair(sysctl_sched_wakeup_granularity, se);
}

// -1: se is not ahead of curr; 0: ahead within the granularity; 1: ahead
// by more.
static __always_inline int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	s64 gran = static_cast<s64>(wakeup_gran(curr, se));
	return vdiff > gran ? 1 : 0;
}

static __always_inline struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	struct sched_entity *left = __pick_first_entity(cfs_rq);
	if (!left || (curr && entity_before(curr, left)))
		left = curr;
	struct sched_entity *se = left;

	if (cfs_rq->skip == se) {
		struct sched_entity *second;
		if (se == curr) {
			second = __pick_first_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;
	clear_buddies(cfs_rq, se);
	return se;
}

static __always_inline void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_entity_load_avg(prev, 1);
	}
	cfs_rq->curr = nullptr;
}

static void put_prev_task_fair(struct rq *, struct task_struct *prev)
{
	struct sched_entity *se = &prev->se;
	for_each_sched_entity(se) put_prev_entity(cfs_rq_of(se), se);
}

static struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;

again:
	if (!cfs_rq->nr_running) {
		// Nothing here: pull from a busier processor first.
		int new_tasks = idle_balance(rq);
		if (new_tasks < 0)
			return RETRY_TASK;
		if (new_tasks > 0 && rq->cfs.nr_running)
			goto again;
		return nullptr;
	}

	if (prev->sched_class != &fair_sched_class) {
		prev->sched_class->put_prev_task(rq, prev);
		do {
			se = pick_next_entity(cfs_rq, nullptr);
			set_next_entity(cfs_rq, se);
			cfs_rq = group_cfs_rq(se);
		} while (cfs_rq);
		return task_of(se);
	}

	do {
		struct sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
		}
		se = pick_next_entity(cfs_rq, curr);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);

	struct task_struct *p = task_of(se);
	if (prev != p) {
		struct sched_entity *pse = &prev->se;
		while (cfs_rq_of(se) != cfs_rq_of(pse)) {
			int se_depth = se->depth;
			int pse_depth = pse->depth;
			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = parent_entity(pse);
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se);
				se = parent_entity(se);
			}
		}
		put_prev_entity(cfs_rq_of(pse), pse);
		set_next_entity(cfs_rq_of(se), se);
	}
	return p;
}

// Preemption.

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	if (delta_exec > ideal_runtime) {
		resched_task(rq_of(cfs_rq)->curr);
		// Buddy favours must not elect it again at once.
		clear_buddies(cfs_rq, curr);
		return;
	}
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	s64 delta = static_cast<s64>(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if (static_cast<u64>(delta) > ideal_runtime)
		resched_task(rq_of(cfs_rq)->curr);
}

static void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_entity_load_avg(curr, 1);
	update_cfs_rq_blocked_load(cfs_rq, 1);
	update_cfs_shares(cfs_rq);
	if (queued) {
		resched_task(rq_of(cfs_rq)->curr);
		return;
	}
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	for_each_sched_entity(se) entity_tick(cfs_rq_of(se), se, queued);
	update_rq_runnable_avg(rq, 1);
}

// Walks se and pse up until they sit on one queue.
static void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	int se_depth = (*se)->depth;
	int pse_depth = (*pse)->depth;
	while (se_depth > pse_depth) {
		se_depth--;
		*se = parent_entity(*se);
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = parent_entity(*pse);
	}
	while (cfs_rq_of(*se) != cfs_rq_of(*pse)) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	bool scale = cfs_rq->nr_running >= sched_nr_latency;
	bool next_buddy_marked = false;

	if (unlikely(se == pse))
		return;
	if (sched_feat(SchedFeature::NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
		set_next_buddy(pse);
		next_buddy_marked = true;
	}
	if (test_tsk_need_resched(curr))
		return;
	if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE))
		goto preempt;
	if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(SchedFeature::WAKEUP_PREEMPTION))
		return;

	find_matching_se(&se, &pse);
	update_curr(cfs_rq_of(se));
	if (wakeup_preempt_entity(se, pse) == 1) {
		if (!next_buddy_marked)
			set_next_buddy(pse);
		goto preempt;
	}
	return;

preempt:
	resched_task(curr);
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (sched_feat(SchedFeature::LAST_BUDDY) && scale && entity_is_task(se))
		set_last_buddy(se);
}

// Yielding.

static void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		// The schedule that follows need not read the clock again.
		rq->skip_clock_update = 1;
	}
	set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

// Wake-up and moves.

// Load figures.

static unsigned long weighted_cpuload(int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

// An idle processor sharing target's cache, or target; the one p ran on
// last is preferred when it is idle.
static int select_idle_sibling(struct task_struct *p, int target)
{
	if (idle_cpu(target))
		return target;
	const int prev = static_cast<int>(task_cpu(p));
	if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev))
		return prev;
	struct sched_domain *llc = rcu_dereference_sched(per_cpu(sd_llc, target));
	if (!llc)
		return target;
	unsigned int cpu;
	for_each_cpu(cpu, sched_domain_span(llc)) {
		if (cpumask_test_cpu(cpu, &p->cpus_allowed) && idle_cpu(static_cast<int>(cpu)))
			return static_cast<int>(cpu);
	}
	return target;
}

// The least loaded processor of span that p may use (fewest runnable
// tasks, then least load), or -1.
static int find_idlest_cpu(const struct cpumask *span, struct task_struct *p)
{
	int idlest = -1;
	unsigned long min_nr = ~0UL;
	unsigned long min_load = ~0UL;
	unsigned int cpu;
	for_each_cpu(cpu, span) {
		if (!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_active(cpu))
			continue;
		unsigned long nr = cpu_rq(cpu)->nr_running;
		unsigned long load = weighted_cpuload(static_cast<int>(cpu));
		if (nr < min_nr || (nr == min_nr && load < min_load)) {
			min_nr = nr;
			min_load = load;
			idlest = static_cast<int>(cpu);
		}
	}
	return idlest;
}

// A wake-up goes to an idle processor near where p ran (or near the waker
// when p ran within the waker's domains); a fork or exec goes to the least
// loaded processor of the widest domain that places such tasks.
static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	(void)wake_flags;
	const int cpu = smp_processor_id();
	if (sd_flag & SD_BALANCE_WAKE) {
		int target = prev_cpu;
		if (cpu != prev_cpu && cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed) &&
		    idle_cpu(cpu) && !idle_cpu(prev_cpu) && cpus_share_cache(cpu, prev_cpu))
			target = cpu;
		return select_idle_sibling(p, target);
	}
	struct sched_domain *top = nullptr;
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (sd->flags & sd_flag)
			top = sd;
	}
	if (!top)
		return cpu;
	int idlest = find_idlest_cpu(sched_domain_span(top), p);
	return idlest >= 0 ? idlest : cpu;
}

static void migrate_task_rq_fair(struct task_struct *p, int)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	if (se->avg.decay_count) {
		se->avg.decay_count = -static_cast<s64>(__synchronize_entity_decay(se));
		atomic_long_add(static_cast<long>(se->avg.load_avg_contrib), &cfs_rq->removed_load);
	}
	se->exec_start = 0;
}

static void record_wakee(struct task_struct *p)
{
	if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
		current->wakee_flips >>= 1;
		current->wakee_flip_decay_ts = jiffies;
	}
	if (current->last_wakee != p) {
		current->last_wakee = p;
		current->wakee_flips++;
	}
}

// Called under p's pi_lock before a processor is chosen: the virtual
// runtime becomes relative to the queue p slept on.
static void task_waking_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	se->vruntime -= cfs_rq_of(se)->min_vruntime;
	record_wakee(p);
}

// A new task starts a virtual slice after its queue's floor, or before its
// parent when children run first.
static void task_fork_fair(struct task_struct *p)
{
	struct rq *rq = this_rq();
	RawSpinLockIrqSaveGuard guard(rq->lock);
	update_rq_clock(rq);

	struct cfs_rq *cfs_rq = task_cfs_rq(current);
	struct sched_entity *se = &p->se, *curr = cfs_rq->curr;
	__set_task_cpu(p, rq->cpu);

	update_curr(cfs_rq);
	if (curr)
		se->vruntime = curr->vruntime;
	place_entity(cfs_rq, se, 1);

	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 tmp = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = tmp;
		resched_task(rq->curr);
	}
	se->vruntime -= cfs_rq->min_vruntime;
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!p->se.on_rq)
		return;
	if (rq->curr == p) {
		if (p->prio > oldprio)
			resched_task(rq->curr);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static void switched_from_fair(struct rq *, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	// A sleeper leaving with an absolute value may not bank the sleep.
	if (!p->on_rq && p->state != TASK_RUNNING) {
		place_entity(cfs_rq, se, 0);
		se->vruntime -= cfs_rq->min_vruntime;
	}
	if (se->avg.decay_count) {
		__synchronize_entity_decay(se);
		subtract_blocked_load_contrib(cfs_rq, static_cast<long>(se->avg.load_avg_contrib));
	}
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	se->depth = se->parent ? se->parent->depth + 1 : 0;
	if (!p->se.on_rq)
		return;
	if (rq->curr == p)
		resched_task(rq->curr);
	else
		check_preempt_curr(rq, p, 0);
}

static void set_curr_task_fair(struct rq *rq)
{
	struct sched_entity *se = &rq->curr->se;
	for_each_sched_entity(se) set_next_entity(cfs_rq_of(se), se);
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	struct sched_entity *se = &task->se;
	return static_cast<unsigned int>(sched_slice(cfs_rq_of(se), se) / (1000000000ULL / HZ));
}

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

// Load figures of a processor for balancing. With a history index, a
// source is judged by the lower of its history and its current load and
// a target by the higher, which leans against moving.
unsigned long source_load(int cpu, unsigned int type)
{
	const unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(SchedFeature::LB_BIAS))
		return total;
	return min(READ_ONCE(cpu_rq(cpu)->cpu_load[type - 1]), total);
}

unsigned long target_load(int cpu, unsigned int type)
{
	const unsigned long total = weighted_cpuload(cpu);
	if (type == 0 || !sched_feat(SchedFeature::LB_BIAS))
		return total;
	return max(READ_ONCE(cpu_rq(cpu)->cpu_load[type - 1]), total);
}

unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	const unsigned long nr_running = READ_ONCE(rq->nr_running);
	return nr_running ? READ_ONCE(rq->cfs.runnable_load_avg) / nr_running : 0;
}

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
		// No memory-placement counts are kept: every queue is of the
		// regular class, which any fbq_type admits.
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

bool task_hot(struct task_struct *p, u64 now, const struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return false;
	struct sched_entity *se = &p->se;
	const struct cfs_rq *cfs_rq = cfs_rq_of(se);
	// A buddy is about to run where it is: moving it loses that.
	const bool buddy = sched_feat(SchedFeature::CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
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
	// No memory-placement statistics are kept, so a move neither helps
	// nor hurts locality: only cache hotness counts. Repeated failures
	// make even a hot task movable.
	if (!task_hot(p, rq_clock_task(env->src_rq), env))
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

void update_blocked_averages(int cpu);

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
		if (sched_balance::jiffies_after(jiffies, sd->next_decay_max_lb_cost)) {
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
		} else if (raw_spin_trylock(&balancing)) {
			RawSpinLockGuard serialized(balancing, adopt_lock);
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

// Refreshes every listed queue of cpu, children before parents, and
// drops the group queues whose load has decayed away from the list.
void update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	update_rq_clock(rq);
	struct cfs_rq *cfs_rq;
	struct cfs_rq *next;
	list_for_each_entry_safe(cfs_rq, next, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		update_cfs_rq_blocked_load(cfs_rq, 1);
		struct sched_entity *se = cfs_rq->tg->se[cpu];
		if (!se) {
			update_rq_runnable_avg(rq, static_cast<int>(rq->nr_running));
			continue;
		}
		update_entity_load_avg(se, 1);
		if (!se->avg.runnable_avg_sum && !cfs_rq->nr_running) {
			list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
			cfs_rq->on_list = 0;
		}
	}
}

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

// Moving between groups.

void set_task_rq(struct task_struct *p, unsigned int cpu)
{
	struct task_group *tg = p->sched_task_group;
	p->se.cfs_rq = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
}

// p's group was changed by the CPU controller or its autogroup: it keeps
// its lag behind the floor, not its raw virtual runtime.
static void task_move_group_fair(struct task_struct *p, int queued)
{
	struct sched_entity *se = &p->se;
	// A task not yet run, or being woken, already holds a relative value.
	if (!queued && (!se->sum_exec_runtime || p->state == TASK_WAKING))
		queued = 1;
	if (!queued)
		se->vruntime -= cfs_rq_of(se)->min_vruntime;
	set_task_rq(p, task_cpu(p));
	se->depth = se->parent ? se->parent->depth + 1 : 0;
	if (!queued) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		se->vruntime += cfs_rq->min_vruntime;
		// Its blocked load now decays on the new queue.
		se->avg.decay_count = atomic64_read(&cfs_rq->decay_counter);
		cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
	}
}

// Building and taking down a group's queues and entities.

// Serialises changes of any group's shares.
static DEFINE_MUTEX(shares_mutex);

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent)
{
	struct rq *rq = cpu_rq(cpu);
	cfs_rq->tg = tg;
	cfs_rq->rq = rq;
	tg->cfs_rq[cpu] = cfs_rq;
	tg->se[cpu] = se;
	if (!se)
		return;
	if (!parent) {
		se->cfs_rq = &rq->cfs;
		se->depth = 0;
	} else {
		se->cfs_rq = parent->my_q;
		se->depth = parent->depth + 1;
	}
	se->my_q = cfs_rq;
	update_load_set(&se->load, NICE_0_LOAD);
	se->parent = parent;
}

int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent)
{
	tg->cfs_rq = static_cast<struct cfs_rq **>(kcalloc(nr_cpu_ids, sizeof(struct cfs_rq *), GFP_KERNEL));
	tg->se = static_cast<struct sched_entity **>(kcalloc(nr_cpu_ids, sizeof(struct sched_entity *), GFP_KERNEL));
	if (!tg->cfs_rq || !tg->se)
		return 0;
	tg->shares = NICE_0_LOAD;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		auto *cfs_rq = static_cast<struct cfs_rq *>(kzalloc(sizeof(struct cfs_rq), GFP_KERNEL));
		if (!cfs_rq)
			return 0;
		auto *se = static_cast<struct sched_entity *>(kzalloc(sizeof(struct sched_entity), GFP_KERNEL));
		if (!se) {
			kfree(cfs_rq);
			return 0;
		}
		init_cfs_rq(cfs_rq);
		INIT_LIST_HEAD(&se->group_node);
		init_tg_cfs_entry(tg, cfs_rq, se, static_cast<int>(cpu), parent->se[cpu]);
	}
	return 1;
}

// Also takes a group that alloc_fair_sched_group left half built.
void free_fair_sched_group(struct task_group *tg)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (tg->cfs_rq)
			kfree(tg->cfs_rq[cpu]);
		if (tg->se)
			kfree(tg->se[cpu]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
}

void unregister_fair_sched_group(struct task_group *tg, int cpu)
{
	// A group going away has no tasks, so its queue cannot be listed
	// again meanwhile: a check without the lock suffices.
	if (!tg->cfs_rq[cpu]->on_list)
		return;
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	list_del_rcu(&tg->cfs_rq[cpu]->leaf_cfs_rq_list);
	tg->cfs_rq[cpu]->on_list = 0;
}

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
	// The root group's weight is fixed: it competes with nothing.
	if (!tg->se[0])
		return -EINVAL;
	shares = clamp(shares, MIN_SHARES, MAX_SHARES);
	MutexGuard guard(shares_mutex);
	if (tg->shares == shares)
		return 0;
	tg->shares = shares;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		RawSpinLockIrqSaveGuard rq_guard(rq->lock);
		update_rq_clock(rq);
		for (struct sched_entity *se = tg->se[cpu]; se; se = se->parent)
			update_cfs_shares(group_cfs_rq(se));
	}
	return 0;
}

// Scaling of the tunables with the processor count.

static unsigned int normalized_sysctl_sched_latency = 6000000U;
static unsigned int normalized_sysctl_sched_min_granularity = 750000U;
static unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;

enum sched_tunable_scaling sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

static unsigned int get_update_sysctl_factor()
{
	unsigned int cpus = min(num_online_cpus(), 8U);
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	default:
		return static_cast<unsigned int>(fls(static_cast<int>(cpus)));
	}
}

static void update_sysctl()
{
	unsigned int factor = get_update_sysctl_factor();
	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity(void)
{
	update_sysctl();
}

static void rq_online_fair(struct rq *)
{
	update_sysctl();
}

static void rq_offline_fair(struct rq *)
{
	update_sysctl();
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

extern "C" const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.post_schedule = nullptr,
	.task_waking = task_waking_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = nullptr,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.task_move_group = task_move_group_fair,
};
