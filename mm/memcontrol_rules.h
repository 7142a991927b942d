// The arithmetic of memory-cgroup charging: the batch a charge takes from
// the counters, the per-CPU stock it draws on and refills, the margin
// under a limit, the ratelimits of the event checks, which uncharges a
// batch gathers, the inactive/active balance of a group's anonymous
// lists, and where a swap slot's record lies. Pure functions over plain
// numbers, used by mm/memcontrol.cpp and mm/page_cgroup.cpp and checked on
// the host.
#pragma once

#include <varno/types.h>

namespace memcontrol_rules {

// Pages a charge takes from the counters at once; the spare ones go to the
// stock.
inline constexpr unsigned int CHARGE_BATCH = 32;
// Charges this small retry on any reclaim progress.
inline constexpr unsigned int CHARGE_RETRY_ON_PROGRESS = 8;
inline constexpr unsigned long long PAGE_BYTES = 4096;

// The pages a charge of nr_pages asks the counters for.
constexpr unsigned int charge_batch(unsigned int nr_pages)
{
	return nr_pages > CHARGE_BATCH ? nr_pages : CHARGE_BATCH;
}

// Pages a successful batched charge leaves in the stock.
constexpr unsigned int stock_refill(unsigned int batch, unsigned int nr_pages)
{
	return batch > nr_pages ? batch - nr_pages : 0;
}

// Whether a stock holding stock_pages of the charging group (same_group)
// serves a charge of nr_pages; a charge above the batch never uses it.
constexpr bool stock_serves(bool same_group, unsigned int stock_pages, unsigned int nr_pages)
{
	return nr_pages <= CHARGE_BATCH && same_group && stock_pages >= nr_pages;
}

// Whole pages left under a limit.
constexpr unsigned long long margin_pages(unsigned long long usage, unsigned long long limit)
{
	return usage < limit ? (limit - usage) / PAGE_BYTES : 0;
}

// Whether a charge retries after reclaim that left it short: only small
// charges retry on partial progress.
constexpr bool retry_on_progress(unsigned long reclaimed, unsigned int batch)
{
	return reclaimed && batch <= CHARGE_RETRY_ON_PROGRESS;
}

// The allocation order of nr_pages: the smallest k with 2^k >= nr_pages.
constexpr int charge_order(unsigned int nr_pages)
{
	int order = 0;
	while ((1ULL << order) < nr_pages)
		order++;
	return order;
}

// An event target fires once the page-event clock passed it; it then moves
// one step past the clock. The comparison is signed, so the clock may wrap.
constexpr bool event_target_fires(unsigned long clock, unsigned long &target, unsigned long step)
{
	if (static_cast<long>(target - clock) < 0) {
		target = clock + step;
		return true;
	}
	return false;
}

// Whether an uncharge joins the task's open batch rather than going to the
// counters at once: a batch is open, the task is not an OOM victim, the
// page is a small one and the batch gathers for its group.
constexpr bool uncharge_gathers(int do_batch, bool oom_victim, unsigned int nr_pages, bool batch_group)
{
	return do_batch > 0 && !oom_victim && nr_pages == 1 && batch_group;
}

// Whether a group's inactive anonymous list is short against its active
// one: the ratio grows with the square root of the list size in GiB.
constexpr bool inactive_anon_low(unsigned long inactive, unsigned long active)
{
	const unsigned long gb = (inactive + active) >> (30 - 12);
	unsigned long ratio = 1;
	if (gb) {
		// The integer square root of 10 x gb.
		ratio = 0;
		while ((ratio + 1) * (ratio + 1) <= 10 * gb)
			ratio++;
	}
	return inactive * ratio < active;
}

// Swap records: 2048 to a 4 KiB page.
inline constexpr unsigned long SWAP_RECORDS_PER_PAGE = 2048;
constexpr unsigned long swap_table_pages(unsigned long max_pages)
{
	return (max_pages + SWAP_RECORDS_PER_PAGE - 1) / SWAP_RECORDS_PER_PAGE;
}
constexpr unsigned long swap_record_page(unsigned long offset) { return offset / SWAP_RECORDS_PER_PAGE; }
constexpr unsigned long swap_record_index(unsigned long offset) { return offset % SWAP_RECORDS_PER_PAGE; }

} // namespace memcontrol_rules
