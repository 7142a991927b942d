// The arithmetic of load balancing: the statistics of one balancing
// attempt and the decisions taken from them alone, with no run queue or
// lock in sight, so that the host tests can drive them with tables.
//
// Loads are in weight units (1024 is one nice-0 task); capacities are
// scaled so that 1024 is one full processor. Averages are loads per 1024
// of capacity, so groups of different sizes compare directly.
#pragma once

#include <varno/jiffies.h>

struct sched_group;

// What the balancing processor is doing.
enum cpu_idle_type {
	CPU_IDLE,	// idle
	CPU_NOT_IDLE,	// busy: the periodic balance
	CPU_NEWLY_IDLE, // about to go idle: the new-idle balance
	CPU_MAX_IDLE_TYPES,
};

namespace sched_balance {

constexpr unsigned long capacity_scale = 1024;
// One nice-0 task's weight.
constexpr unsigned long nice_0_load = 1024;

// One group's figures over the processors still candidates.
struct sg_lb_stats {
	unsigned long avg_load;		 // group_load per capacity_scale of capacity
	unsigned long group_load;	 // source loads (target loads for the local group)
	unsigned long sum_weighted_load; // current loads
	unsigned long load_per_task;	 // sum_weighted_load / sum_nr_running
	unsigned long group_capacity;
	unsigned int sum_nr_running;
	unsigned int group_capacity_factor; // tasks the group runs at full speed
	unsigned int idle_cpus;
	unsigned int group_weight;
	int group_imb;			 // affinity kept the level below unbalanced
	int group_has_free_capacity;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
};

// One domain's figures: its busiest and local groups and the totals.
struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load; // total_load per capacity_scale of total_capacity
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

template <typename T>
constexpr T lesser(T a, T b)
{
	return a < b ? a : b;
}

// A group whose capacity rounds to no whole processor still counts one
// when its hardware threads have about nine tenths of a processor left
// between them.
constexpr unsigned int fix_small_capacity(bool shares_cpu_capacity, unsigned long capacity,
					  unsigned long capacity_orig)
{
	return shares_cpu_capacity && capacity * 32 > capacity_orig * 29 ? 1 : 0;
}

// How many tasks a group of `weight` processors runs at full speed:
// hardware threads of one core count as one, and capacity taken by
// real-time work counts against it.
constexpr unsigned int sg_capacity_factor(unsigned int weight, unsigned long capacity,
					  unsigned long capacity_orig, bool shares_cpu_capacity)
{
	if (!capacity_orig)
		return 0;
	const unsigned long smt = (capacity_scale * weight + capacity_orig - 1) / capacity_orig;
	const unsigned long cores = smt ? weight / smt : 0;
	unsigned int factor = static_cast<unsigned int>(
		lesser(cores, (capacity + capacity_scale / 2) / capacity_scale));
	if (!factor)
		factor = fix_small_capacity(shares_cpu_capacity, capacity, capacity_orig);
	return factor;
}

// The busiest group's imbalance is too small to move a whole task by the
// plain rule: move one task of the busiest's average size when that
// evens the groups out, or raises their combined throughput. The local
// group's load per task is set here when it runs nothing, from the
// destination's own (dst_load_per_task).
constexpr unsigned long fix_small_imbalance(sd_lb_stats &sds, unsigned long dst_load_per_task,
					    unsigned long imbalance)
{
	sg_lb_stats &local = sds.local_stat;
	sg_lb_stats &busiest = sds.busiest_stat;
	if (!busiest.group_capacity || !local.group_capacity)
		return imbalance;
	unsigned long imbn = 2;
	if (!local.sum_nr_running)
		local.load_per_task = dst_load_per_task;
	else if (busiest.load_per_task > local.load_per_task)
		imbn = 1;
	const unsigned long scaled = busiest.load_per_task * capacity_scale / busiest.group_capacity;
	if (busiest.avg_load + scaled >= local.avg_load + scaled * imbn)
		return busiest.load_per_task;

	// Throughput now and with one task moved, in capacity-weighted load.
	unsigned long now = busiest.group_capacity * lesser(busiest.load_per_task, busiest.avg_load);
	now += local.group_capacity * lesser(local.load_per_task, local.avg_load);
	now /= capacity_scale;

	unsigned long moved = 0;
	if (busiest.avg_load > scaled)
		moved += busiest.group_capacity * lesser(busiest.load_per_task, busiest.avg_load - scaled);
	const unsigned long gained = lesser(busiest.avg_load * busiest.group_capacity,
					    busiest.load_per_task * capacity_scale) /
				     local.group_capacity;
	moved += local.group_capacity * lesser(local.load_per_task, local.avg_load + gained);
	moved /= capacity_scale;
	return moved > now ? busiest.load_per_task : imbalance;
}

// The load to move from the busiest group to the local one: what brings
// both towards the domain average without pushing the busiest below it,
// bounded by the load the busiest runs beyond its capacity.
constexpr unsigned long calculate_imbalance(sd_lb_stats &sds, unsigned long dst_load_per_task)
{
	sg_lb_stats &local = sds.local_stat;
	sg_lb_stats &busiest = sds.busiest_stat;
	// Affinity made the busiest uneven within itself: its average task
	// says little, so do not let it demand more than the average.
	if (busiest.group_imb)
		busiest.load_per_task = lesser(busiest.load_per_task, sds.avg_load);
	if (busiest.avg_load <= sds.avg_load || local.avg_load >= sds.avg_load)
		return fix_small_imbalance(sds, dst_load_per_task, 0);
	unsigned long load_above_capacity = ~0UL;
	if (!busiest.group_imb && busiest.group_capacity) {
		// A 32-bit difference: a group running fewer tasks than its
		// factor (asymmetric packing) gets a bound that does not limit.
		load_above_capacity = static_cast<unsigned int>(busiest.sum_nr_running - busiest.group_capacity_factor);
		load_above_capacity *= nice_0_load * capacity_scale;
		load_above_capacity /= busiest.group_capacity;
	}
	const unsigned long max_pull = lesser(busiest.avg_load - sds.avg_load, load_above_capacity);
	const unsigned long imbalance = lesser(max_pull * busiest.group_capacity,
					       (sds.avg_load - local.avg_load) * local.group_capacity) /
					capacity_scale;
	if (imbalance < busiest.load_per_task)
		return fix_small_imbalance(sds, dst_load_per_task, imbalance);
	return imbalance;
}

// Whether the domain needs no balancing, given the busiest group found
// (it runs tasks) and the domain average computed. Forced imbalance
// comes first: a busiest group uneven by affinity, or a newly idle
// destination with room while the busiest has none.
constexpr bool domain_is_balanced(const sd_lb_stats &sds, cpu_idle_type idle, unsigned int imbalance_pct)
{
	const sg_lb_stats &local = sds.local_stat;
	const sg_lb_stats &busiest = sds.busiest_stat;
	if (busiest.group_imb)
		return false;
	if (idle == CPU_NEWLY_IDLE && local.group_has_free_capacity && !busiest.group_has_free_capacity)
		return false;
	if (local.avg_load >= busiest.avg_load)
		return true;
	if (local.avg_load >= sds.avg_load)
		return true;
	if (idle == CPU_IDLE) {
		// The busiest has idle processors of its own to run its tasks.
		return local.idle_cpus < busiest.idle_cpus && busiest.sum_nr_running <= busiest.group_weight;
	}
	return 100 * busiest.avg_load <= static_cast<unsigned long>(imbalance_pct) * local.avg_load;
}

// Whether a task is cache hot: it ran on its processor less than
// migration_cost ns before now (never when the cost is 0, always when it
// is -1), or it is a buddy its queue is about to run. Only fair tasks of
// a policy other than the idle one are ever hot.
constexpr bool task_is_cache_hot(bool fair_not_idle_policy, bool buddy_about_to_run, unsigned long long now,
				 unsigned long long exec_start, int migration_cost)
{
	if (!fair_not_idle_policy)
		return false;
	if (buddy_about_to_run)
		return true;
	if (migration_cost == -1)
		return true;
	if (migration_cost == 0)
		return false;
	return static_cast<long long>(now - exec_start) < static_cast<long long>(migration_cost);
}

// When balancing runs, and how much of an idle period it may spend.
// Jiffies compare with wrap-around (time_after).

// The cap on every balance interval (jiffies): a tenth of a second per
// online processor, so that large machines balance their wide domains
// less often.
constexpr unsigned long max_balance_interval(unsigned long hz, unsigned int online_cpus)
{
	return hz * online_cpus / 10;
}

// A domain's balance interval in ms: stretched by busy_factor while the
// processor is busy, since a busy processor has less to gain.
constexpr unsigned long domain_interval_ms(unsigned int balance_interval, unsigned int busy_factor, bool busy)
{
	const unsigned long ms = balance_interval;
	return busy ? ms * busy_factor : ms;
}

// An interval in jiffies, kept to 1..max_interval.
constexpr unsigned long clamp_balance_interval(unsigned long interval, unsigned long max_interval)
{
	if (interval < 1)
		interval = 1;
	if (interval > max_interval)
		interval = max_interval;
	return interval;
}

// One step of the decay of a domain's largest new-idle balance cost:
// 253/256, about 1% a second. Computed in two parts so that a cost
// written large through the domain's setting cannot wrap and come back
// small.
constexpr unsigned long long decayed_newidle_cost(unsigned long long cost)
{
	return cost / 256 * 253 + cost % 256 * 253 / 256;
}

// Costs add up without wrapping: a sum that would wrap is as large as
// can be, which is what every comparison below needs.
constexpr unsigned long long saturating_add(unsigned long long a, unsigned long long b)
{
	return a + b < a ? ~0ULL : a + b;
}

// The migration-cost setting (ns) as read by new-idle balancing. -1
// makes every task cache hot (task_is_cache_hot): a pull always costs
// more than any idle period can pay, so there is no new-idle balance.
// Any other negative value makes no task hot, as it does there: a pull
// costs nothing.
constexpr bool migration_always_hot(int migration_cost)
{
	return migration_cost == -1;
}

constexpr unsigned long long migration_cost_ns(int migration_cost)
{
	return migration_cost < 0 ? 0 : static_cast<unsigned long long>(migration_cost);
}

// Whether a processor about to go idle tries to pull at all: only when
// it idles on average at least the migration cost.
constexpr bool newidle_balance_worth_it(unsigned long long avg_idle, int migration_cost)
{
	if (migration_always_hot(migration_cost))
		return false;
	return avg_idle >= migration_cost_ns(migration_cost);
}

// Whether one more domain's balance fits in the idle time expected, given
// what the domains below already cost in this pass and the most that
// domain has cost recently.
constexpr bool newidle_domain_fits(unsigned long long avg_idle, unsigned long long cost_so_far,
				   unsigned long long domain_cost)
{
	return avg_idle >= saturating_add(cost_so_far, domain_cost);
}

// The run queue's largest new-idle cost after a decay: the sum of its
// domains' costs, never below the migration cost. Under an always-hot
// setting the figure stays what was measured: it bounds avg_idle, which
// must remain a measurement for when the setting changes back.
constexpr unsigned long long idle_balance_cost(unsigned long long domains_cost, int migration_cost)
{
	if (migration_always_hot(migration_cost))
		return domains_cost;
	const unsigned long long floor = migration_cost_ns(migration_cost);
	return domains_cost > floor ? domains_cost : floor;
}

// avg_idle after an idle period of `idle` ns ended with a wake-up: an
// eighth of the way towards it, and never above twice the largest
// new-idle cost (an idle period much longer than any balance tells
// nothing more).
constexpr unsigned long long next_avg_idle(unsigned long long avg_idle, unsigned long long idle,
					   unsigned long long max_idle_balance_cost)
{
	const long long diff = static_cast<long long>(idle - avg_idle);
	avg_idle += static_cast<unsigned long long>(diff >> 3);
	const unsigned long long limit = saturating_add(max_idle_balance_cost, max_idle_balance_cost);
	return avg_idle > limit ? limit : avg_idle;
}

// What a busy processor's tick sees when it decides whether to kick an
// idle processor with a stopped tick into balancing for all of them.
struct nohz_kick_view {
	unsigned int nohz_cpus;	      // idle processors with a stopped tick
	unsigned long now;	      // jiffies
	unsigned long next_balance;   // of the no-tick balance
	unsigned int nr_running;      // on the busy processor
	int busy_cpus;		      // of its sd_busy group; -1 without sd_busy
	unsigned int first_asym_idle; // first tickless processor of sd_asym's span; ~0U without sd_asym
	unsigned int this_cpu;
};

constexpr bool nohz_kick_wanted(const nohz_kick_view &v)
{
	if (!v.nohz_cpus || time_after(v.next_balance, v.now))
		return false;
	// More than this processor can run.
	if (v.nr_running >= 2)
		return true;
	// Another processor sharing this one's package is busy too: the idle
	// ones of the level above could take some of it.
	if (v.busy_cpus > 1)
		return true;
	// Asymmetric packing wants work on the lowest processors.
	return v.first_asym_idle < v.this_cpu;
}

} // namespace sched_balance
