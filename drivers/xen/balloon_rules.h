// The balloon's arithmetic apart from pages and hypercalls: the credit
// toward the target, which step the worker takes, its back-off after a
// step, the region hot-plug adds, the pages of a boot-time extra region
// and the kilobyte conversions. The kernel's balloon worker
// (drivers/xen/balloon.cpp) calls these with balloon_mutex held.
#pragma once

#include <varno/types.h>
#include <varno/xen/balloon.h>

namespace balloon_rules {

// Pages handed to or taken from the hypervisor in one step.
inline constexpr unsigned long BATCH_PAGES = 512;
// A memory section of hot-plug: 128 MiB of 4 KiB pages.
inline constexpr unsigned long SECTION_PAGES = 32768;


// The result of one worker step.
enum bp_state { BP_DONE = 0, BP_EAGAIN = 1, BP_ECANCELED = 2 };

// Pages still to take back (positive) or to give away (negative).
constexpr long current_credit(const struct balloon_stats &s)
{
	return static_cast<long>(s.target_pages - s.current_pages - s.hotplug_pages);
}

enum class step : u8 { none, deflate, use_hotplugged, hotplug, inflate };

constexpr step choose_step(const struct balloon_stats &s)
{
	const long credit = current_credit(s);
	if (credit > 0) {
		if (s.balloon_low || s.balloon_high)
			return step::deflate;
		if (s.balloon_hotplug)
			return step::use_hotplugged;
		return step::hotplug;
	}
	return credit < 0 ? step::inflate : step::none;
}

constexpr unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }

// After a step: a done step resets the back-off; a retry grows it, and
// gives up (cancelled) once retries are limited and used up. The state
// the worker goes on with.
constexpr bp_state update_schedule(struct balloon_stats &s, bp_state state)
{
	if (state == BP_ECANCELED)
		return state;
	if (state == BP_DONE) {
		s.schedule_delay = 1;
		s.retry_count = 1;
		return BP_DONE;
	}
	++s.retry_count;
	if (s.max_retry_count && s.retry_count > s.max_retry_count) {
		s.schedule_delay = 1;
		s.retry_count = 1;
		return BP_ECANCELED;
	}
	s.schedule_delay = min_ul(s.schedule_delay * 2, s.max_schedule_delay);
	return BP_EAGAIN;
}

// The memory hot-plug adds for a credit: from max_pfn rounded up to a
// section, whole sections.
struct hotplug_region {
	unsigned long start_pfn;
	unsigned long nr_pages;
};
constexpr hotplug_region hotplug_region_for(unsigned long max_pfn, unsigned long credit)
{
	return {(max_pfn + SECTION_PAGES - 1) / SECTION_PAGES * SECTION_PAGES,
		(credit + SECTION_PAGES - 1) / SECTION_PAGES * SECTION_PAGES};
}

// The pages of a boot-time extra region of bytes [start, start + size):
// the start rounded up to a page, the size down, the end capped at max_pfn.
struct pfn_range {
	unsigned long start;
	unsigned long end;
};
constexpr pfn_range extra_region_pages(u64 start, u64 size, unsigned long max_pfn)
{
	const unsigned long first = static_cast<unsigned long>((start + 4095) >> 12);
	const unsigned long end = first + static_cast<unsigned long>(size >> 12);
	return {first, end < max_pfn ? end : (first < max_pfn ? max_pfn : first)};
}

constexpr unsigned long kb_to_pages(unsigned long long kb) { return static_cast<unsigned long>(kb >> 2); }
constexpr unsigned long pages_to_kb(unsigned long pages) { return pages << 2; }
constexpr unsigned long bytes_to_pages(unsigned long long bytes) { return static_cast<unsigned long>(bytes >> 12); }
constexpr unsigned long long pages_to_bytes(unsigned long pages) { return static_cast<unsigned long long>(pages) << 12; }

} // namespace balloon_rules
