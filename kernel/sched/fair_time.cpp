// The fair class's arithmetic of time: weights and their fixed-point
// inverses, periods and slices, the timeline tree and placement against a
// queue's floor. Everything here works on one queue under its run queue's
// lock, and none of it reads a clock.
#include <varno/kernel.h>
#include <varno/rbtree.h>
#include <varno/sched/fair_tunables.h>

#include "fair_time.h"

// Weight of each nice level (-20 to 19): about 1.25 times per step, 1024
// at nice 0.
constexpr int prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

// 2^32 / weight, rounded, for each row above.
constexpr u32 prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

static_assert(prio_to_weight[20] == NICE_0_LOAD);
static_assert(prio_to_wmult[20] == (1UL << 32) / NICE_0_LOAD);

// Written by the sysctl handler without a lock, read without one.
unsigned int sysctl_sched_latency = 6000000U;
unsigned int sysctl_sched_min_granularity = 750000U;
unsigned int sysctl_sched_wakeup_granularity = 1000000U;
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_migration_cost = 500000U;
// ceiling(latency / min_granularity).
unsigned int sched_nr_latency = 8;
unsigned int normalized_sysctl_sched_latency = 6000000U;
unsigned int normalized_sysctl_sched_min_granularity = 750000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;

constexpr unsigned int feature_bit(SchedFeature f)
{
	return 1U << static_cast<unsigned>(f);
}
// The defaults; NUMA is off until NUMA balancing is switched on.
constexpr unsigned int default_features =
	feature_bit(SchedFeature::GENTLE_FAIR_SLEEPERS) | feature_bit(SchedFeature::START_DEBIT) |
	feature_bit(SchedFeature::LAST_BUDDY) | feature_bit(SchedFeature::CACHE_HOT_BUDDY) |
	feature_bit(SchedFeature::WAKEUP_PREEMPTION) | feature_bit(SchedFeature::ARCH_CAPACITY) |
	feature_bit(SchedFeature::LB_BIAS) | feature_bit(SchedFeature::NONTASK_CAPACITY) |
	feature_bit(SchedFeature::TTWU_QUEUE) | feature_bit(SchedFeature::RT_RUNTIME_SHARE) |
	feature_bit(SchedFeature::NUMA_FAVOUR_HIGHER);
static_assert(default_features == 0x12E7B);
unsigned int sysctl_sched_features = default_features;

static void __update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = lw->weight;
	if (unlikely(w >= WMULT_CONST))
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = static_cast<u32>(WMULT_CONST / w);
}

// delta_exec * weight / lw->weight, without a division once lw's inverse is
// cached: the factors are kept within 32 bits by shifting, and the final
// product is taken to 128 bits.
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = weight;
	int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inv_weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	unsigned __int128 product = static_cast<unsigned __int128>(delta_exec) * fact;
	return static_cast<u64>(product >> shift);
}

// The time within which each of nr_running entities runs once: the latency
// target, stretched when the queue holds more entities than fit.
u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return nr_running * static_cast<u64>(sysctl_sched_min_granularity);
	return sysctl_sched_latency;
}

// The entity's share of the period in real nanoseconds, by its weight at
// every level of the hierarchy.
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);

	for (; se; se = se->parent) {
		struct cfs_rq *q = se->cfs_rq ? se->cfs_rq : cfs_rq;
		struct load_weight *load = &q->load;
		struct load_weight lw;
		if (unlikely(!se->on_rq)) {
			lw = q->load;
			update_load_add(&lw, se->load.weight);
			load = &lw;
		}
		slice = __calc_delta(slice, se->load.weight, load);
	}
	return slice;
}

u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	struct rb_node *next = rb_next(&se->run_node);
	return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline);
	return last ? rb_entry(last, struct sched_entity, run_node) : nullptr;
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT;
	// Starts just below the wrap, so that wrap-around is exercised early.
	cfs_rq->min_vruntime = static_cast<u64>(-(1LL << 20));
	atomic64_set(&cfs_rq->decay_counter, 1);
	atomic_long_set(&cfs_rq->removed_load, 0);
}

unsigned int sched_tunable_factor(enum sched_tunable_scaling scaling, unsigned int cpus)
{
	// A count of 0 (not yet counted) as 1: the factor divides.
	cpus = cpus < 1 ? 1 : cpus < 8 ? cpus : 8;
	switch (scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	default: {
		// 1 + floor(log2 cpus).
		unsigned int factor = 1;
		while (cpus >>= 1)
			factor++;
		return factor;
	}
	}
}

// factor times value, held within [low, high]. The value for one processor
// is the live value divided at a write, so a rescale under another factor
// can land anywhere: the product is taken in 64 bits and kept within what
// a write may store, so that it neither wraps nor reaches 0.
static unsigned int scaled_within(unsigned int factor, unsigned int value, unsigned int low, unsigned int high)
{
	const u64 scaled = static_cast<u64>(factor) * value;
	if (scaled < low)
		return low;
	return scaled > high ? high : static_cast<unsigned int>(scaled);
}

void sched_tunables_scale(unsigned int factor)
{
	sysctl_sched_min_granularity = scaled_within(factor, normalized_sysctl_sched_min_granularity,
						     sched_granularity_min_ns, sched_granularity_max_ns);
	sysctl_sched_latency = scaled_within(factor, normalized_sysctl_sched_latency, sched_granularity_min_ns,
					     sched_granularity_max_ns);
	sysctl_sched_wakeup_granularity =
		scaled_within(factor, normalized_sysctl_sched_wakeup_granularity, sched_wakeup_granularity_min_ns,
			      sched_wakeup_granularity_max_ns);
}

void sched_tunables_written(unsigned int factor)
{
	// The live minimum granularity is never below its bound, which is
	// above 0: a write is bounded, and a rescale keeps within the bounds.
	sched_nr_latency = (sysctl_sched_latency + sysctl_sched_min_granularity - 1) / sysctl_sched_min_granularity;
	normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
	normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
	normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
}
