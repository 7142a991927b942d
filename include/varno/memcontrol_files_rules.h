// The pure rules of the memory controller's control files and events,
// shared by the kernel and its host tests: usage-threshold arrays and
// their crossings, the event-control line, the ordering of the two limits,
// the OOM killer's measure of a group, and memory-pressure levels.
#pragma once

#include <varno/types.h>

struct eventfd_ctx;

// One usage threshold: the eventfd signalled when usage crosses it.
struct mem_cgroup_threshold {
	struct eventfd_ctx *eventfd;
	u64 threshold; // bytes
};

// Pressure levels, by how hard reclaim works for what it gets back.
enum vmpressure_levels {
	VMPRESSURE_LOW = 0,
	VMPRESSURE_MEDIUM = 1,
	VMPRESSURE_CRITICAL = 2,
	VMPRESSURE_NUM_LEVELS = 3,
};

inline constexpr unsigned long vmpressure_win = 512; // pages scanned a window
inline constexpr unsigned long vmpressure_level_med = 60; // percent
inline constexpr unsigned long vmpressure_level_critical = 95; // percent
inline constexpr int vmpressure_level_critical_prio = 3; // reclaim priority

extern "C" {
// Sorts thresholds ascending (unsigned); equal ones keep their order.
void mem_cgroup_threshold_sort(struct mem_cgroup_threshold *entries, unsigned int size);

// The index of the last threshold at or below usage in a sorted array,
// -1 when none is.
int mem_cgroup_threshold_index(const struct mem_cgroup_threshold *entries, unsigned int size, u64 usage);

// Signals, through signal(eventfd, arg), every threshold of a sorted array
// that usage passed in either direction since the check that left
// last (-1 for none), once each, and returns the new index.
int mem_cgroup_threshold_cross(const struct mem_cgroup_threshold *entries, unsigned int size, int last, u64 usage,
			       void (*signal)(struct eventfd_ctx *eventfd, void *arg), void *arg);

// Splits an event-control line (blanks around it already removed) into
// the event descriptor, the control descriptor and the argument text
// (empty when the control descriptor ends the line). 0 or -EINVAL.
int memcg_parse_event_control(const char *text, unsigned int *efd, unsigned int *cfd, const char **args);

// Whether a new limit keeps the memory limit at or below the memory-plus-
// swap limit: for the memory counter, other is the memory-plus-swap limit;
// for the memory-plus-swap counter, other is the memory limit. 0 or -EINVAL.
int mem_cgroup_limit_order_check(bool memsw, u64 value, u64 other);

// The pages the OOM killer measures a group's tasks against: the memory
// limit; with swappiness, that plus all swap space (saturating), but no
// more than the memory-plus-swap limit. At least 1.
unsigned long mem_cgroup_limit_pages(u64 mem_limit, u64 memsw_limit, int swappiness, unsigned long total_swap_pages);

// Pressure in percent for a window: 0 when all scanned pages came back,
// 100 when none did. A window that reclaimed at least what it scanned
// reads as 0.
unsigned long vmpressure_pressure(unsigned long scanned, unsigned long reclaimed);
enum vmpressure_levels vmpressure_level(unsigned long pressure);
// The level a level name (exactly "low", "medium" or "critical") names;
// -EINVAL for anything else.
int vmpressure_parse_level(const char *name);
}
