// The arithmetic of the work queue pools and queues, kept free of kernel
// state: when idle workers are too many, which busy-hash bucket an item
// falls in, how flush colours cycle, how a queue's limit is clamped and
// when a drain that does not finish is reported.
#pragma once

#include <varno/hash.h>
#include <varno/minmax.h>
#include <varno/types.h>

namespace workqueue_rules {

// Idle workers beyond two are kept while they are at most a quarter of the
// busy ones.
constexpr int MAX_IDLE_WORKERS_RATIO = 4;

// Whether the idle timer should reap a worker. A manager at work counts as
// idle: it is about to add a worker. Nothing is reaped from an empty idle
// list, whatever the counts say.
constexpr bool too_many_workers(int nr_idle, int nr_workers, bool managing, bool idle_list_empty)
{
	const int idle = nr_idle + (managing ? 1 : 0);
	const int busy = nr_workers - idle;
	return !idle_list_empty && idle > 2 && (idle - 2) * MAX_IDLE_WORKERS_RATIO >= busy;
}

// The busy-hash bucket of an item: golden-ratio multiplication of its
// address, top order bits.
constexpr unsigned int busy_hash_index(u64 key, int order)
{
	return static_cast<unsigned int>(hash_64(key, static_cast<unsigned int>(order)));
}

// Colours cycle 0, 1, ..., nr_colors - 1, 0.
constexpr int next_color(int color, int nr_colors)
{
	return (color + 1) % nr_colors;
}

// The highest limit of an unbound queue: the per-CPU queues' limit, or
// per_cpu_unbound items for every possible CPU when that is more.
constexpr int unbound_max_active(int max_active, int per_cpu_unbound, int nr_possible_cpus)
{
	return max(max_active, per_cpu_unbound * nr_possible_cpus);
}

constexpr bool max_active_in_range(int requested, int limit)
{
	return requested >= 1 && requested <= limit;
}

constexpr int clamp_max_active(int requested, int limit)
{
	return min(max(requested, 1), limit);
}

// A drain that keeps finding items is reported after 10 rounds and every
// 100 rounds up to 1000, then no more.
constexpr bool drain_report_due(unsigned int tries)
{
	return tries == 10 || (tries % 100 == 0 && tries <= 1000);
}

} // namespace workqueue_rules
