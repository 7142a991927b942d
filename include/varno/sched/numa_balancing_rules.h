// The arithmetic of NUMA balancing's scan rate, shared with the host
// tests: how many windows an address space takes, the bounds of the scan
// period, how a pass's faults move the period, and when a node enters or
// leaves a group's active set. kernel/sched/fair_numa.cpp calls these.
#pragma once

#include <varno/types.h>

namespace numa_balancing_rules {

// Scan windows are capped so that at most this many MB go by a second.
inline constexpr unsigned int max_scan_window_mb = 2560;
// 4 KiB pages in one MB.
inline constexpr unsigned long pages_per_mb = 256;

// Windows of scan_size_mb that cover rss_pages resident pages (one for an
// empty space, or when the scan size is 0).
constexpr unsigned int scan_windows(unsigned long rss_pages, unsigned int scan_size_mb)
{
	const unsigned long window = scan_size_mb * pages_per_mb;
	if (!window)
		return 1;
	if (!rss_pages)
		rss_pages = window;
	return static_cast<unsigned int>((rss_pages + window - 1) / window);
}

// The fastest period, in ms: the whole space in period_min_ms, but no more
// than max_scan_window_mb a second.
constexpr unsigned int scan_period_min(unsigned int scan_size_mb, unsigned int period_min_ms, unsigned int windows)
{
	unsigned int per_second = 1;
	if (scan_size_mb && scan_size_mb < max_scan_window_mb)
		per_second = max_scan_window_mb / scan_size_mb;
	const unsigned int floor = 1000 / per_second;
	const unsigned int scan = period_min_ms / windows;
	return floor > scan ? floor : scan;
}

constexpr unsigned int scan_period_max(unsigned int period_min, unsigned int period_max_ms, unsigned int windows)
{
	const unsigned int scan = period_max_ms / windows;
	return period_min > scan ? period_min : scan;
}

// A pass with no faults of interest: twice the period, up to the bound.
constexpr unsigned int idle_scan_period(unsigned int period, unsigned int period_max)
{
	const unsigned int doubled = period << 1;
	return doubled < period_max ? doubled : period_max;
}

// A pass with faults: slower the more of them were local (three tenths
// and up), faster the more were remote, the speed-up scaled by the
// private share, since shared faults say little about where the task's
// own memory should be. Kept within the bounds.
constexpr unsigned int next_scan_period(unsigned int period, unsigned int period_min, unsigned int period_max,
					unsigned long local, unsigned long remote, unsigned long shared,
					unsigned long priv)
{
	const long slot = static_cast<long>((period + 9) / 10);
	const unsigned long faults = local + remote;
	long ratio = faults ? static_cast<long>((local * 10) / faults) : 0;
	long diff;
	if (ratio >= 3) {
		const long slots = ratio - 3;
		diff = (slots ? slots : 1) * slot;
	} else {
		diff = -(3 - ratio) * slot;
		const unsigned long all = priv + shared;
		ratio = all ? static_cast<long>((priv * 10 + all - 1) / all) : 10;
		diff = (diff * ratio) / 10;
	}
	long next = static_cast<long>(period) + diff;
	if (next < static_cast<long>(period_min))
		next = period_min;
	if (next > static_cast<long>(period_max))
		next = period_max;
	return static_cast<unsigned int>(next);
}

// A node enters a group's active set above 6/16 of the busiest node's CPU
// faults and leaves it below 3/16: between the two it stays as it was.
constexpr bool node_becomes_active(unsigned long faults, unsigned long max_faults)
{
	return faults > max_faults * 6 / 16;
}
constexpr bool node_becomes_inactive(unsigned long faults, unsigned long max_faults)
{
	return faults < max_faults * 3 / 16;
}

} // namespace numa_balancing_rules
