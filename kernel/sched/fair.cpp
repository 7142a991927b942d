// The fair class: normal, batch and idle-policy tasks share a processor in
// proportion to their weights, ordered by virtual runtime.
//
// A task's entity sits on its task group's queue on its processor; below
// the root, each group has an entity on its parent's queue whose weight is
// its share of the group's weight (update_cfs_shares). All of it runs
// under the run queue's lock with interrupts off, except where a function
// says otherwise. The load balancing is in fair_balance.cpp.
#include <asm/numa.h>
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
#include <varno/sysctl.h>

#include <trace/events/sched.h>

#include "sched.h"
#include "cpuacct.h"
#include "fair_internal.h"

// Charges the running entity with the time since it was last charged.
// Whether it charged anything, and so brought the queue's floor up to date
// for the running entity and the timeline as they stand.
static __always_inline bool update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return false;
	u64 now = rq_clock_task(rq_of(cfs_rq));
	u64 delta_exec = now - curr->exec_start;
	if (unlikely(static_cast<s64>(delta_exec) <= 0))
		return false;
	curr->exec_start = now;
	curr->sum_exec_runtime += delta_exec;
	curr->vruntime += calc_delta_fair(delta_exec, curr);
	update_min_vruntime(cfs_rq);
	if (entity_is_task(curr)) {
		struct task_struct *curtask = task_of(curr);
		trace_sched_stat_runtime(curtask, delta_exec, curr->vruntime);
		cpuacct_charge(curtask, delta_exec);
		if (unlikely(group_cputimer_running(curtask)))
			account_group_exec_runtime(curtask, delta_exec);
	}
	return true;
}

// The node of the processor p is queued on: what cpu_to_node answers, read
// here without the call, since every enqueue and dequeue asks.
static __always_inline int task_queue_node(const struct task_struct *p)
{
	return per_cpu(numa_node, task_cpu(p));
}

// NUMA counts of the run queue: tasks with a preferred node, and those
// running on it.
static void account_numa_enqueue(struct rq *rq, struct task_struct *p)
{
	rq->nr_numa_running += (p->numa_preferred_nid != -1);
	rq->nr_preferred_running += (p->numa_preferred_nid == task_queue_node(p));
}

static void account_numa_dequeue(struct rq *rq, struct task_struct *p)
{
	rq->nr_numa_running -= (p->numa_preferred_nid != -1);
	rq->nr_preferred_running -= (p->numa_preferred_nid == task_queue_node(p));
}

static __always_inline void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_add(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se)) {
		account_numa_enqueue(rq_of(cfs_rq), task_of(se));
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	}
	cfs_rq->nr_running++;
}

static __always_inline void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se)) {
		account_numa_dequeue(rq_of(cfs_rq), task_of(se));
		list_del_init(&se->group_node);
	}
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
		apply_blocked_load_change(cfs_rq, contrib_delta);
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

// The leaf list of a processor's queues, read under RCU by the walks
// that print and balance them, written under the run queue's lock.

static __always_inline void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->on_list)
		return;
	struct rq *rq = rq_of(cfs_rq);
	// A child queue comes before its parent, so that a walk from the head
	// updates children first.
	struct task_group *tg = cfs_rq->tg;
	int cpu = cpu_of_cfs_rq(cfs_rq);
	if (tg->parent && tg->parent->cfs_rq[cpu]->on_list)
		list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
	else
		list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
	cfs_rq->on_list = 1;
	update_cfs_rq_blocked_load(cfs_rq, 0);
}

// Leaves the entry's own link intact for a reader standing on it.
static inline void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (!cfs_rq->on_list)
		return;
	list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
	cfs_rq->on_list = 0;
}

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
		if (!se->avg.runnable_avg_sum && !cfs_rq->nr_running)
			list_del_leaf_cfs_rq(cfs_rq);
	}
}

void print_cfs_stats(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// The leaf list in its order. Every processor shows its root queue,
	// on the list or not (it is off it until it first holds a task), and
	// shows it once: a root the walk did not meet comes last.
	bool root_shown = false;
	RcuReadGuard rcu;
	struct cfs_rq *cfs_rq;
	list_for_each_entry_rcu(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		root_shown = root_shown || cfs_rq == &rq->cfs;
		print_cfs_rq(m, cpu, cfs_rq);
	}
	if (!root_shown)
		print_cfs_rq(m, cpu, &rq->cfs);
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

	if (cfs_rq->nr_running == 1)
		list_add_leaf_cfs_rq(cfs_rq);
}

static __always_inline void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	const bool charged = update_curr(cfs_rq);
	dequeue_entity_load_avg(cfs_rq, se, flags & DEQUEUE_SLEEP);
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);
	// Moving, not sleeping: keep the lag behind the floor, not the value.
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	// The running entity going to sleep (every sleep from schedule) has
	// left neither the running slot nor the timeline and kept its virtual
	// runtime: the floor update_curr has just raised would come out the
	// same again.
	if (!charged || se != cfs_rq->curr || !(flags & DEQUEUE_SLEEP))
		update_min_vruntime(cfs_rq);
	update_cfs_shares(cfs_rq);
}

// The high-resolution tick (feature HRTICK): with few entities on the
// queue a slice is longer than a tick, and ends late by up to a tick; the
// timer ends it on time. With the feature off each path below pays one
// feature test.

// Arms the tick for the rest of p's slice; p is rq's running task or the
// one just picked for it.
static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	WARN_ON(task_rq(p) != rq);
	if (cfs_rq->nr_running <= 1)
		return;
	const u64 slice = sched_slice(cfs_rq, se);
	const u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
	s64 delta = static_cast<s64>(slice - ran);
	if (delta < 0) {
		if (rq->curr == p)
			resched_task(p);
		return;
	}
	// A task not yet running would otherwise be stopped by a timer that
	// fires before it got the processor.
	constexpr s64 min_delay = 10000;
	if (rq->curr != p && delta < min_delay)
		delta = min_delay;
	hrtick_start(rq, static_cast<u64>(delta));
}

// After an enqueue or dequeue changed the slice of rq's running task.
static noinline void __hrtick_update(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (!hrtick_usable(rq) || curr->sched_class != &fair_sched_class)
		return;
	if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency)
		hrtick_start_fair(rq, curr);
}

static __always_inline void hrtick_update(struct rq *rq)
{
	if (sched_feat(SchedFeature::HRTICK))
		__hrtick_update(rq);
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
	hrtick_update(rq);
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
	hrtick_update(rq);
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

// charged: the caller has just charged cfs_rq's running entity (prev) at
// the current clock, so that update_curr here would find nothing to add.
static __always_inline void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev,
					    bool charged = false)
{
	if (prev->on_rq) {
		if (!charged)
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
		struct task_struct *p = task_of(se);
		if (sched_feat(SchedFeature::HRTICK) && hrtick_usable(rq))
			hrtick_start_fair(rq, p);
		return p;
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
		// The walk down charged this queue's running entity, pse, when
		// it passed: the queue both tasks share lies on the picked path.
		put_prev_entity(cfs_rq_of(pse), pse, true);
		set_next_entity(cfs_rq_of(se), se);
	}
	if (sched_feat(SchedFeature::HRTICK) && hrtick_usable(rq))
		hrtick_start_fair(rq, p);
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
	// An armed high-resolution tick ends the slice on time; the periodic
	// tick checks it as well only under DOUBLE_TICK. The skip also asks
	// for HRTICK, tested first so that with both features off the tick
	// pays one feature test: a tick armed before HRTICK was switched off
	// still fires, but the periodic tick no longer leaves the check to it.
	if (sched_feat(SchedFeature::HRTICK) && !sched_feat(SchedFeature::DOUBLE_TICK) &&
	    hrtimer_active(&rq_of(cfs_rq)->hrtick_timer))
		return;
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	for_each_sched_entity(se) entity_tick(cfs_rq_of(se), se, queued);
	if (sched_feat(SchedFeature::NUMA))
		task_tick_numa(rq, curr);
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

// The change in cpu's root-level load when weight wl joins group tg's
// queue there and wg the group's total: each level passes on how much
// its entity's share moves.
static long effective_load(struct task_group *tg, int cpu, long wl, long wg)
{
	if (!tg->parent)
		return wl;
	struct sched_entity *se = tg->se[cpu];
	for_each_sched_entity(se) {
		struct cfs_rq *q = group_cfs_rq(se);
		struct task_group *g = q->tg;
		const long total = wg + calc_tg_weight(g, q);
		const long w = static_cast<long>(q->load.weight) + wl;
		long shares = static_cast<long>(g->shares);
		if (total > 0 && w < total)
			shares = w * static_cast<long>(g->shares) / total;
		if (shares < static_cast<long>(MIN_SHARES))
			shares = static_cast<long>(MIN_SHARES);
		wl = shares - static_cast<long>(se->load.weight);
		wg = 0;
	}
	return wl;
}

// A waker that wakes many different tasks, more than its cache domain
// has processors and many times more than p does: pulling them all next
// to it would crowd its processor.
static bool wake_wide(struct task_struct *p)
{
	const unsigned long factor = static_cast<unsigned long>(per_cpu(sd_llc_size, smp_processor_id()));
	return p->wakee_flips > factor && current->wakee_flips > factor * p->wakee_flips;
}

// Whether p should wake on this processor rather than the one it ran on:
// this one, with p added (and a sync waker taken out), stays within half
// the domain's imbalance of the other, or is light enough anyway.
static bool wake_affine(struct sched_domain *sd, struct task_struct *p, int sync)
{
	if (wake_wide(p))
		return false;
	const unsigned int idx = sd->wake_idx;
	const int this_cpu = smp_processor_id();
	const int prev_cpu = static_cast<int>(task_cpu(p));
	s64 load = static_cast<s64>(source_load(prev_cpu, idx));
	s64 this_load = static_cast<s64>(target_load(this_cpu, idx));

	if (sync) {
		struct task_group *tg = current->sched_task_group;
		const long weight = static_cast<long>(current->se.load.weight);
		this_load += effective_load(tg, this_cpu, -weight, -weight);
		load += effective_load(tg, prev_cpu, 0, -weight);
	}

	struct task_group *tg = p->sched_task_group;
	const long weight = static_cast<long>(p->se.load.weight);
	bool balanced = true;
	if (this_load > 0) {
		const s64 this_eff = 100 * static_cast<s64>(READ_ONCE(cpu_rq(prev_cpu)->cpu_capacity)) *
				     (this_load + effective_load(tg, this_cpu, weight, weight));
		const s64 prev_eff = (100 + (static_cast<s64>(sd->imbalance_pct) - 100) / 2) *
				     static_cast<s64>(READ_ONCE(cpu_rq(this_cpu)->cpu_capacity)) *
				     (load + effective_load(tg, prev_cpu, 0, weight));
		balanced = this_eff <= prev_eff;
	}
	if (balanced)
		return true;
	const s64 per_task = static_cast<s64>(cpu_avg_load_per_task(this_cpu));
	return this_load <= load && this_load + static_cast<s64>(target_load(prev_cpu, idx)) <= per_task;
}

// The least loaded group of sd that p may use, each group's load taken
// per unit of capacity; none when the local group is within half the
// domain's imbalance of it.
static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu,
					     int)
{
	struct sched_group *idlest = nullptr;
	unsigned long min_load = ~0UL;
	unsigned long this_load = 0;
	const unsigned int idx = sd->forkexec_idx;
	const unsigned long imbalance = 100 + (sd->imbalance_pct - 100) / 2;
	struct sched_group *group = sd->groups;
	do {
		if (!cpumask_intersects(&group->cpumask, &p->cpus_allowed))
			continue;
		const bool local = cpumask_test_cpu(static_cast<unsigned>(this_cpu), &group->cpumask);
		unsigned long avg_load = 0;
		unsigned int cpu;
		for_each_cpu(cpu, &group->cpumask)
			avg_load += local ? source_load(static_cast<int>(cpu), idx) : target_load(static_cast<int>(cpu), idx);
		avg_load = avg_load * sched_balance::capacity_scale / READ_ONCE(group->sgc->capacity);
		if (local) {
			this_load = avg_load;
		} else if (avg_load < min_load) {
			min_load = avg_load;
			idlest = group;
		}
	} while (group = group->next, group != sd->groups);
	if (!idlest || 100 * this_load < imbalance * min_load)
		return nullptr;
	return idlest;
}

// The least loaded processor of group that p may use, this_cpu on a tie,
// or -1. A processor on its way down takes no new task.
static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	int idlest = -1;
	unsigned long min_load = ~0UL;
	unsigned int cpu;
	for_each_cpu(cpu, &group->cpumask) {
		if (!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_active(cpu))
			continue;
		const unsigned long load = weighted_cpuload(static_cast<int>(cpu));
		if (load < min_load || (load == min_load && static_cast<int>(cpu) == this_cpu)) {
			min_load = load;
			idlest = static_cast<int>(cpu);
		}
	}
	return idlest;
}

// Every processor of the group is idle and none of them is target.
static bool group_idle_besides(const struct sched_group *sg, int target)
{
	unsigned int cpu;
	for_each_cpu(cpu, &sg->cpumask) {
		if (static_cast<int>(cpu) == target || !idle_cpu(static_cast<int>(cpu)))
			return false;
	}
	return true;
}

// An idle processor sharing target's cache, or target: target itself
// when idle, then the one p ran on, then the first wholly idle group met
// going down from the cache domain.
static int select_idle_sibling(struct task_struct *p, int target)
{
	if (idle_cpu(target))
		return target;
	const int prev = static_cast<int>(task_cpu(p));
	if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev))
		return prev;
	for (struct sched_domain *sd = rcu_dereference_sched(per_cpu(sd_llc, target)); sd; sd = sd->child) {
		struct sched_group *sg = sd->groups;
		do {
			if (cpumask_intersects(&sg->cpumask, &p->cpus_allowed) && group_idle_besides(sg, target))
				return static_cast<int>(cpumask_first_and(&sg->cpumask, &p->cpus_allowed));
		} while (sg = sg->next, sg != sd->groups);
	}
	return target;
}

// A wake-up goes to an idle processor sharing a cache with the one p ran
// on, or with the waker when the affine test moves it there; a fork or
// exec goes down the domains that place such tasks, to the least loaded
// group and processor at each level.
static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	if (p->nr_cpus_allowed == 1)
		return prev_cpu;
	int cpu = smp_processor_id();
	int new_cpu = cpu;
	bool want_affine = false;
	if (sd_flag & SD_BALANCE_WAKE) {
		want_affine = cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed);
		new_cpu = prev_cpu;
	}

	struct sched_domain *affine_sd = nullptr;
	struct sched_domain *sd = nullptr;
	struct sched_domain *tmp;
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			continue;
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu(static_cast<unsigned>(prev_cpu), sched_domain_span(tmp))) {
			affine_sd = tmp;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
	}
	if (affine_sd && cpu != prev_cpu && wake_affine(affine_sd, p, wake_flags & WF_SYNC))
		prev_cpu = cpu;
	if (sd_flag & SD_BALANCE_WAKE)
		return select_idle_sibling(p, prev_cpu);

	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		const int idlest = find_idlest_cpu(group, p, cpu);
		if (idlest == -1 || idlest == cpu) {
			sd = sd->child;
			continue;
		}
		new_cpu = cpu = idlest;
		// Go on below the level just used, from the new processor.
		const unsigned int weight = sd->span_weight;
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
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
		// On the processor's own node: only that processor walks them.
		const int node = cpu_to_node(static_cast<int>(cpu));
		auto *cfs_rq = static_cast<struct cfs_rq *>(kzalloc_node(sizeof(struct cfs_rq), GFP_KERNEL, node));
		if (!cfs_rq)
			return 0;
		auto *se = static_cast<struct sched_entity *>(kzalloc_node(sizeof(struct sched_entity), GFP_KERNEL, node));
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
	// again meanwhile: an unlisted queue needs no lock. A listed one may
	// still be dropped meanwhile by the blocked-load update of its
	// processor, under the queue lock: look again under it, or the entry
	// would be unlinked twice.
	if (!tg->cfs_rq[cpu]->on_list)
		return;
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSaveGuard guard(rq->lock);
	list_del_leaf_cfs_rq(tg->cfs_rq[cpu]);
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

enum sched_tunable_scaling sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

static unsigned int get_update_sysctl_factor()
{
	return sched_tunable_factor(sysctl_sched_tunable_scaling, num_online_cpus());
}

static void update_sysctl()
{
	sched_tunables_scale(get_update_sysctl_factor());
}

// The files of the three latency tunables and of their scaling. The entry
// points at an unsigned int, or at the scaling's enumeration, so the value
// is parsed into an int of our own and stored only once it is within the
// entry's bounds: a refused write changes nothing.
extern "C" int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos)
{
	const bool scaling = table->data == &sysctl_sched_tunable_scaling;
	int value = scaling ? static_cast<int>(sysctl_sched_tunable_scaling)
			    : static_cast<int>(*static_cast<unsigned int *>(table->data));
	struct ctl_table t = *table;
	t.data = &value;
	t.maxlen = sizeof(value);
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (scaling)
		sysctl_sched_tunable_scaling = static_cast<enum sched_tunable_scaling>(value);
	else
		*static_cast<unsigned int *>(table->data) = static_cast<unsigned int>(value);
	// The factor of the scaling as it now stands: a written scaling
	// applies to the values for one processor at once.
	sched_tunables_written(get_update_sysctl_factor());
	return 0;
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
