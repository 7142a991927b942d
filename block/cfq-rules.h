// CFQ's arithmetic, free of kernel state: slice lengths by priority, the
// keys of the service trees, the think-time estimator, the choice between
// two requests, the slice scaling under the latency target and the
// parsing of tunables. The scheduler calls these; the host tests check
// them against the figures the scheduler must produce.
#pragma once

namespace cfq_rules {

// Ticks per second of the scheduler's clock.
constexpr unsigned long ticks_per_second = 250;

// A slice of level 0 (highest) to 7 from the base slice of its direction
// class: a fifth of the base more or less per level away from 4.
constexpr long prio_slice(unsigned int base, unsigned short level)
{
	return static_cast<long>(base) + static_cast<long>(base / 5) * (4 - static_cast<long>(level));
}

// a before b, wrap-safe, for tick values and tree keys.
constexpr bool before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

// The key of a queue placed in its service tree, not at the front: behind
// now by the gap between the best slice and its own for each other busy
// queue of its group, with the slice left over (or overrun) last time.
constexpr unsigned long service_key(unsigned long now, int group_busy, long best_slice, long own_slice,
				    long slice_resid)
{
	return now + static_cast<unsigned long>((group_busy - 1) * (best_slice - own_slice)) -
	       static_cast<unsigned long>(slice_resid);
}

// Keys of the idle tree: 50 ticks behind its last queue (or now).
constexpr unsigned long idle_delay = 50;
constexpr unsigned long idle_key(bool have_last, unsigned long last_key, unsigned long now)
{
	return (have_last ? last_key : now) + idle_delay;
}

// A preempting queue goes a second before the first of its tree (or now).
constexpr unsigned long front_key(bool have_first, unsigned long first_key, unsigned long now)
{
	return (have_first ? first_key : now) - ticks_per_second;
}

// The think-time estimator: exponentially weighted with 7/8 on the old
// value, 256 standing for one sample.
struct think_time {
	unsigned long last_end_request;
	unsigned long ttime_total;
	unsigned long ttime_samples;
	unsigned long ttime_mean;
};

constexpr void update_think_time(think_time &t, unsigned long now, unsigned long limit)
{
	unsigned long elapsed = now - t.last_end_request;
	if (elapsed > 2 * limit)
		elapsed = 2 * limit;
	t.ttime_samples = (7 * t.ttime_samples + 256) / 8;
	t.ttime_total = (7 * t.ttime_total + 256 * elapsed) / 8;
	t.ttime_mean = (t.ttime_total + 128) / t.ttime_samples;
}

constexpr bool think_time_valid(const think_time &t) { return t.ttime_samples > 80; }

// Seeky: 5 or more of the last 32 requests were seeks.
constexpr bool seeky(unsigned int seek_history)
{
	int seeks = 0;
	for (; seek_history; seek_history &= seek_history - 1)
		seeks++;
	return seeks >= 5;
}

// A request far enough from the last one to count as a seek.
constexpr unsigned long long seek_threshold = 800;
// A request close enough to the head to be served by a cooperator.
constexpr unsigned long long close_threshold = 8192;

// What the choice between two requests looks at.
struct candidate {
	unsigned long long sector;
	bool sync;
	bool prio;
};

// 1 or 2: the request to serve next after the head at `last`. Sync
// before async, then marked priority; then the nearer, a request behind
// the head within 2 * back_max_kib sectors counting back_penalty times its
// distance, one further back counting as wrapped.
constexpr int choose(const candidate &r1, const candidate &r2, unsigned long long last, unsigned int back_max_kib,
		     unsigned int back_penalty)
{
	if (r1.sync != r2.sync)
		return r1.sync ? 1 : 2;
	if (r1.prio != r2.prio)
		return r1.prio ? 1 : 2;
	const unsigned long long back_max = 2ULL * back_max_kib;
	unsigned long long d1 = 0, d2 = 0;
	bool wrap1 = false, wrap2 = false;
	if (r1.sector >= last)
		d1 = r1.sector - last;
	else if (r1.sector + back_max >= last)
		d1 = (last - r1.sector) * back_penalty;
	else
		wrap1 = true;
	if (r2.sector >= last)
		d2 = r2.sector - last;
	else if (r2.sector + back_max >= last)
		d2 = (last - r2.sector) * back_penalty;
	else
		wrap2 = true;
	if (!wrap1 && !wrap2) {
		if (d1 < d2)
			return 1;
		if (d2 < d1)
			return 2;
		return r1.sector >= r2.sector ? 1 : 2;
	}
	if (wrap1 != wrap2)
		return wrap1 ? 2 : 1;
	return r1.sector <= r2.sector ? 1 : 2;
}

// A group's share of the latency target: vfraction is its part of the
// disk with 4096 standing for all of it.
constexpr unsigned long group_slice(unsigned int target_latency, unsigned int vfraction)
{
	return (static_cast<unsigned long long>(target_latency) * vfraction) >> 12;
}

// The average of busy queues of a class, weighted towards the larger of
// the old average and the current count.
constexpr unsigned int busy_queues_average(unsigned int avg, unsigned int busy)
{
	unsigned int hi = avg > busy ? avg : busy;
	unsigned int lo = avg > busy ? busy : avg;
	return (3 * hi + lo + 2) / 4;
}

// The slice under the latency target: when iq queues of a slice_sync each
// would overrun the group's slice, the slice shrinks in proportion, but
// not below twice the idle time scaled by the slice's own weight.
constexpr unsigned long scaled_slice(unsigned long slice, unsigned long group_slice, unsigned int slice_sync,
				     unsigned int slice_idle, unsigned int iq)
{
	unsigned long expect = static_cast<unsigned long>(slice_sync) * iq;
	if (expect <= group_slice)
		return slice;
	unsigned long base_low = 2UL * slice_idle * slice / slice_sync;
	unsigned long low = slice < base_low ? slice : base_low;
	unsigned long scaled = slice * group_slice / expect;
	return scaled > low ? scaled : low;
}

// Requests an async queue may dispatch in its slice while others wait.
constexpr unsigned int async_dispatch_limit(unsigned int slice_async_rq, unsigned short level)
{
	return 2 * slice_async_rq * (8 - level);
}

// A tunable as written: an unsigned decimal number; text that does not
// begin with one reads as 0, the rest of the text is ignored.
constexpr unsigned int parse_tunable(const char *s)
{
	unsigned long long v = 0;
	while (*s >= '0' && *s <= '9') {
		v = v * 10 + static_cast<unsigned int>(*s++ - '0');
		v &= 0xFFFFFFFFULL;
	}
	return static_cast<unsigned int>(v);
}

// Milliseconds to ticks rounding up, and back.
constexpr unsigned int ms_to_ticks(unsigned int ms)
{
	return static_cast<unsigned int>((static_cast<unsigned long long>(ms) * ticks_per_second + 999) / 1000);
}
constexpr unsigned int ticks_to_ms(unsigned int ticks)
{
	return static_cast<unsigned int>(static_cast<unsigned long long>(ticks) * 1000 / ticks_per_second);
}

// ---- Groups ----

// Group weights, among siblings and for a group's own queues.
constexpr unsigned int weight_min = 10;
constexpr unsigned int weight_max = 1000;
constexpr unsigned int weight_default = 500;
constexpr unsigned int weight_root = 1000;
constexpr bool weight_valid(unsigned long long v) { return v >= weight_min && v <= weight_max; }
// A per-device weight: 0 clears the device's own setting.
constexpr bool device_weight_valid(unsigned long long v) { return v == 0 || weight_valid(v); }

// A share of the disk in fixed point: 4096 is all of it.
constexpr unsigned int vfraction_shift = 12;
constexpr unsigned long long vfraction_all = 1ULL << vfraction_shift;

// The share of a group's own queues among its active entities.
constexpr unsigned long long leaf_share(unsigned int leaf_weight, unsigned int children_weight)
{
	return children_weight ? vfraction_all * leaf_weight / children_weight : 0;
}

// A share one level up: scaled by the group's weight among the active
// entities of its parent.
constexpr unsigned long long parent_share(unsigned long long vfr, unsigned int weight,
					  unsigned int parent_children_weight)
{
	return parent_children_weight ? vfr * weight / parent_children_weight : 0;
}

// The stored share: never 0 for an active group.
constexpr unsigned int vfraction_of(unsigned long long vfr) { return vfr > 1 ? static_cast<unsigned int>(vfr) : 1; }

// Virtual disk time a charge in ticks (or requests) costs a group of the
// given share: the less of the disk it has, the more time passes for it.
constexpr unsigned long long vdisktime_charge(unsigned int charge, unsigned int vfraction)
{
	return (static_cast<unsigned long long>(charge) << 24) / (vfraction ? vfraction : 1);
}

// A group getting its first busy queue goes behind the last waiting group
// (by the idle delay), or to the tree's minimum when none waits.
constexpr unsigned long long group_entry_vdisktime(bool have_last, unsigned long long last_vdisktime,
						   unsigned long long min_vdisktime)
{
	return have_last ? last_vdisktime + idle_delay : min_vdisktime;
}

// The minimum of the group tree follows the first group forward only
// (wrap-safe).
constexpr unsigned long long advance_min_vdisktime(unsigned long long min_vdisktime, unsigned long long vdisktime)
{
	return static_cast<long long>(vdisktime - min_vdisktime) > 0 ? vdisktime : min_vdisktime;
}

// The key of a group in the tree: its distance from the minimum.
constexpr long long group_key(unsigned long long vdisktime, unsigned long long min_vdisktime)
{
	return static_cast<long long>(vdisktime - min_vdisktime);
}

} // namespace cfq_rules
