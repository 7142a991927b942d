// The fair class's queue and the arithmetic of its time and load: the
// part of the scheduler that needs no processor, lock or clock, shared by
// kernel/sched/ and its host tests.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/rbtree_augmented.h>
#include <varno/sched/entity.h>
#include <varno/types.h>

struct rq;
struct task_group;

// The weight of a nice-0 task, and the capacity of one full processor.
#define NICE_0_LOAD 1024UL
#define NICE_0_SHIFT 10
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765U
#define WMULT_CONST 0xffffffffUL
#define WMULT_SHIFT 32

// The fair-class queue of one task group on one processor; the root
// group's is the run queue's own cfs.
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_running;
	u64 exec_clock;
	// Floor of virtual runtime; only rises (by signed difference).
	u64 min_vruntime;
	struct rb_root tasks_timeline;
	struct rb_node *rb_leftmost;
	// The running entity, kept out of the tree while it runs.
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_entity *last;
	struct sched_entity *skip;
	unsigned int nr_spread_over;
	unsigned long runnable_load_avg;
	unsigned long blocked_load_avg;
	atomic64_t decay_counter;
	u64 last_decay;
	atomic_long_t removed_load;
	u32 tg_runnable_contrib;
	unsigned long tg_load_contrib;
	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;
	struct rq *rq;
	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;
};

// Nice-to-weight tables, indexed by nice + 20.
extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];

// Tunables of the fair class (ns) and the real-time round-robin slice.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sched_nr_latency;
extern "C" int sched_rr_timeslice;

// How the fair tunables scale with the processor count. The underlying
// type is fixed so that the sysctl table can name the variable without
// this header.
enum sched_tunable_scaling : unsigned int {
	SCHED_TUNABLESCALING_NONE,
	SCHED_TUNABLESCALING_LOG,
	SCHED_TUNABLESCALING_LINEAR,
	SCHED_TUNABLESCALING_END,
};
extern enum sched_tunable_scaling sysctl_sched_tunable_scaling;
// The three latency tunables for one processor, from which the live values
// are scaled.
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;

// The factor the latency tunables scale by with cpus online processors:
// 1, the count, or 1 + log2 of it, the count capped at 8.
unsigned int sched_tunable_factor(enum sched_tunable_scaling scaling, unsigned int cpus);
// Sets the three live values to factor times their values for one
// processor, held within the bounds a write may store; sched_nr_latency
// stays.
void sched_tunables_scale(unsigned int factor);
// After a write of a live value: sched_nr_latency and the values for one
// processor follow the live values as they now stand.
void sched_tunables_written(unsigned int factor);

// Scheduler features: bit i of sysctl_sched_features is feature i, in
// the order of the names /sys/kernel/debug/sched_features shows
// (kernel/sched/features.cpp).
enum class SchedFeature : unsigned {
	GENTLE_FAIR_SLEEPERS,
	START_DEBIT,
	NEXT_BUDDY,
	LAST_BUDDY,
	CACHE_HOT_BUDDY,
	WAKEUP_PREEMPTION,
	ARCH_CAPACITY,
	HRTICK,
	DOUBLE_TICK,
	LB_BIAS,
	NONTASK_CAPACITY,
	TTWU_QUEUE,
	FORCE_SD_OVERLAP,
	RT_RUNTIME_SHARE,
	LB_MIN,
	NUMA,
	NUMA_FAVOUR_HIGHER,
	NUMA_RESIST_LOWER,
	NR, // the count, and sched_feat_set's answer for an unknown name
};
extern unsigned int sysctl_sched_features;
static inline bool sched_feat(SchedFeature f)
{
	return (__atomic_load_n(&sysctl_sched_features, __ATOMIC_RELAXED) >> static_cast<unsigned>(f)) & 1;
}
// Applies one word ("NAME" or "NO_NAME"): the feature's index, or NR.
extern "C" int sched_feat_set(char *cmp);

// Fixed-point weighting and the fair class's time arithmetic
// (kernel/sched/fair_time.cpp).
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 __sched_period(unsigned long nr_running);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_next_entity(struct sched_entity *se);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
void init_cfs_rq(struct cfs_rq *cfs_rq);

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}

static inline u64 max_vruntime(u64 max_vruntime, u64 vruntime)
{
	s64 delta = static_cast<s64>(vruntime - max_vruntime);
	return delta > 0 ? vruntime : max_vruntime;
}

static inline u64 min_vruntime(u64 min_vruntime, u64 vruntime)
{
	s64 delta = static_cast<s64>(vruntime - min_vruntime);
	return delta < 0 ? vruntime : min_vruntime;
}

// The small steps of the hot paths, inline: they run several times in
// every switch and wake-up.

inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

inline void update_load_set(struct load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}

// delta in the entity's virtual time.
inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

// Raises the queue's floor to the smaller of the running entity's and the
// leftmost queued entity's virtual runtime; never lowers it.
inline void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	u64 vruntime = cfs_rq->min_vruntime;
	bool have = false;

	if (cfs_rq->curr) {
		vruntime = cfs_rq->curr->vruntime;
		have = true;
	}
	if (cfs_rq->rb_leftmost) {
		auto *se = rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node);
		vruntime = have ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
		have = true;
	}
	if (have)
		cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

// Inserts into the timeline; equal keys go after the ones already there.
inline void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		auto *entry = rb_entry(parent, struct sched_entity, run_node);
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		cfs_rq->rb_leftmost = &se->run_node;
	rb_link_node(&se->run_node, parent, link);
	// Into an empty timeline (a processor with one other task, at each
	// switch): the entity is the whole tree, a black root, which is all
	// rb_insert_color would make of it.
	if (!parent) {
		rb_set_parent_color(&se->run_node, nullptr, RB_BLACK);
		return;
	}
	rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

inline void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node *node = &se->run_node;
	// The only entity queued: the timeline becomes empty, with no entity
	// after it to be leftmost and nothing to rebalance, as rb_next and
	// rb_erase would find.
	if (cfs_rq->tasks_timeline.rb_node == node && !node->rb_left && !node->rb_right) {
		cfs_rq->tasks_timeline.rb_node = nullptr;
		cfs_rq->rb_leftmost = nullptr;
		return;
	}
	if (cfs_rq->rb_leftmost == node)
		cfs_rq->rb_leftmost = rb_next(node);
	rb_erase(node, &cfs_rq->tasks_timeline);
}

inline struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = cfs_rq->rb_leftmost;
	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

// Places an entity against the queue's floor: a new task one virtual slice
// behind it, a waking sleeper at most (half) a latency ahead of it. Never
// moves an entity backwards, so a short sleep gains nothing.
inline void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (initial && sched_feat(SchedFeature::START_DEBIT))
		vruntime += sched_vslice(cfs_rq, se);
	if (!initial) {
		unsigned long thresh = sysctl_sched_latency;
		if (sched_feat(SchedFeature::GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// Buddies and the pick among one queue's entities. A buddy is set on
// every level of the hierarchy at once, so it is cleared upwards too.

// Clears one buddy pointer upwards while it still names that level's
// entity.
template <struct sched_entity *cfs_rq::*Buddy>
inline void clear_buddy(struct sched_entity *se)
{
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = se->cfs_rq;
		if (cfs_rq->*Buddy != se)
			break;
		cfs_rq->*Buddy = nullptr;
	}
}

__always_inline void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se)
		clear_buddy<&cfs_rq::last>(se);
	if (cfs_rq->next == se)
		clear_buddy<&cfs_rq::next>(se);
	if (cfs_rq->skip == se)
		clear_buddy<&cfs_rq::skip>(se);
}

// The wake-up granularity in se's virtual time: a heavier se preempts more
// easily.
__always_inline u64 wakeup_gran(struct sched_entity *, struct sched_entity *se)
{
	return calc_delta_fair(sysctl_sched_wakeup_granularity, se);
}

// -1: se is not ahead of curr; 0: ahead within the granularity; 1: ahead
// by more.
__always_inline int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	s64 gran = static_cast<s64>(wakeup_gran(curr, se));
	return vdiff > gran ? 1 : 0;
}

// The entity to run next on cfs_rq: the leftmost (or curr, the queue's
// running entity while it is still queued, when it is before it), passed
// over for the skip buddy and replaced by the last, then the next buddy,
// each only while within the wake-up granularity of the leftmost. The
// chosen entity's buddies are cleared.
__always_inline struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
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

// Takes a contribution out of the queue's blocked load, clamped at 0: the
// queue's sum and each sleeper's share decay apart, so a share taken out
// may exceed what is left of the sum.
inline void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, long load_contrib)
{
	if (likely(static_cast<unsigned long>(load_contrib) < cfs_rq->blocked_load_avg))
		cfs_rq->blocked_load_avg -= load_contrib;
	else
		cfs_rq->blocked_load_avg = 0;
}

// A blocked entity's contribution moved by change. A group entity's can
// grow while it sleeps (its group's load elsewhere fell): that growth is
// added, never taken as a huge decrease that would wipe every sleeper's
// share out of the queue's blocked load.
inline void apply_blocked_load_change(struct cfs_rq *cfs_rq, long change)
{
	if (change > 0)
		cfs_rq->blocked_load_avg += static_cast<unsigned long>(change);
	else
		subtract_blocked_load_contrib(cfs_rq, -change);
}

// Per-entity load tracking arithmetic (kernel/sched/load_avg.cpp).
#define LOAD_AVG_PERIOD 32
#define LOAD_AVG_MAX 47742
#define LOAD_AVG_MAX_N 345
u64 decay_load(u64 val, u64 n);
u32 __compute_runnable_contrib(u64 n);
int runnable_avg_cross_periods(struct sched_avg *sa, u64 delta, int runnable);

// Advances one average to now. Returns 1 when a period boundary was
// crossed. A fraction of a unit carries over to the next call. Inline:
// most updates stay within the current period.
inline int __update_entity_runnable_avg(u64 now, struct sched_avg *sa, int runnable)
{
	u64 delta = now - sa->last_runnable_update;
	if (static_cast<s64>(delta) < 0) {
		sa->last_runnable_update = now;
		return 0;
	}
	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_runnable_update = now;
	if (delta + sa->runnable_avg_period % 1024 >= 1024)
		return runnable_avg_cross_periods(sa, delta, runnable);
	if (runnable)
		sa->runnable_avg_sum += static_cast<u32>(delta);
	sa->runnable_avg_period += static_cast<u32>(delta);
	return 0;
}

// A task's contribution: its weight scaled by the share of time it was
// runnable, in 32-bit arithmetic.
inline void __update_task_entity_contrib(struct sched_entity *se)
{
	u32 contrib = se->avg.runnable_avg_sum * static_cast<u32>(se->load.weight);
	contrib /= (se->avg.runnable_avg_period + 1);
	se->avg.load_avg_contrib = contrib;
}

