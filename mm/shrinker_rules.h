// How hard reclaim presses on a shrinker's cache: the objects to scan for
// the pages scanned on the LRU lists, with the work earlier callers left
// undone, and the batches that scan runs in. Plain values in and out, so
// that the host tests check the arithmetic the kernel runs.
#pragma once

#include <varno/types.h>

namespace shrinker_rules {

// The work for one call on one node.
struct scan_plan {
	// The fresh pressure from this call alone.
	unsigned long long delta;
	// Objects to scan, deferred work included.
	long total_scan;
	// The sum came out negative (a broken count): the cache size was used.
	bool negative;
};

// deferred: work taken over from earlier callers; nr_pages_scanned and
// lru_pages: the pages reclaim looked at and the pages it could have;
// freeable: what count_objects reported (not 0).
constexpr scan_plan plan_scan(long deferred, unsigned long nr_pages_scanned, int seeks, unsigned long freeable,
			      unsigned long lru_pages)
{
	scan_plan plan{};
	// A shrinker without a cost is taken as the cheapest, not divided by.
	const unsigned long long divisor = seeks > 0 ? static_cast<unsigned long long>(seeks) : 1;
	plan.delta = 4ULL * nr_pages_scanned / divisor;
	plan.delta *= freeable;
	// The whole 64-bit count: truncated to 32 bits, lru_pages + 1 can
	// come out 0.
	const unsigned long long lru = static_cast<unsigned long long>(lru_pages) + 1;
	plan.delta /= lru ? lru : 1;
	plan.total_scan = deferred + static_cast<long>(plan.delta);
	if (plan.total_scan < 0) {
		plan.negative = true;
		plan.total_scan = static_cast<long>(freeable);
	}
	// Little fresh pressure: a backlog alone may take at most half the
	// cache in one call, so that a shrinker that kept stopping is not
	// emptied at once.
	if (plan.delta < freeable / 4 && plan.total_scan > static_cast<long>(freeable / 2))
		plan.total_scan = static_cast<long>(freeable / 2);
	if (plan.total_scan > static_cast<long>(freeable * 2))
		plan.total_scan = static_cast<long>(freeable * 2);
	return plan;
}

// The all-ones answer of scan_objects: no progress possible now.
inline constexpr unsigned long scan_stopped = ~0UL;

struct scan_result {
	unsigned long freed;
	// Work not done, to be deferred to a later caller.
	long left;
};

// Runs the plan in batches through scan(n), which returns the objects
// freed or scan_stopped; a cache smaller than a batch is still scanned
// when the plan covers all of it. after_batch(n) runs after each batch.
template <typename Scan, typename AfterBatch>
scan_result run_batches(long total_scan, unsigned long batch, unsigned long freeable, Scan scan,
			AfterBatch after_batch)
{
	scan_result result{0, total_scan};
	if (batch == 0)
		batch = 128;
	while (result.left > 0 && (static_cast<unsigned long>(result.left) >= batch ||
				   static_cast<unsigned long>(result.left) >= freeable)) {
		const unsigned long n =
			static_cast<unsigned long>(result.left) < batch ? static_cast<unsigned long>(result.left) : batch;
		const unsigned long ret = scan(n);
		if (ret == scan_stopped)
			break;
		result.freed += ret;
		result.left -= static_cast<long>(n);
		after_batch(n);
	}
	return result;
}

} // namespace shrinker_rules
