// What the fair class's latency tunables (ns) may hold: the bounds that a
// write of their files checks, and that scaling with the processor count
// keeps too, so that no later rescale leaves a value the files refuse.
#pragma once

inline constexpr unsigned int sched_granularity_min_ns = 100000;
inline constexpr unsigned int sched_granularity_max_ns = 1000000000;
inline constexpr unsigned int sched_wakeup_granularity_min_ns = 0;
inline constexpr unsigned int sched_wakeup_granularity_max_ns = 1000000000;

// Each bound fits the int that the files' handler parses into.
static_assert(sched_granularity_max_ns <= 0x7fffffffU && sched_wakeup_granularity_max_ns <= 0x7fffffffU);
static_assert(sched_granularity_min_ns > 0);
