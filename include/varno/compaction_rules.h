// The decisions of memory compaction as plain rules: where its two
// scanners start, how far each step goes, when they have met and when a
// run is finished. The kernel feeds them its zone's figures; the host
// tests tables of them.
#pragma once

namespace compaction_rules {

// Results of a compaction attempt, ordered so that the larger is the
// better news.
enum result : int {
	COMPACT_SKIPPED = 0,  // not possible or not useful
	COMPACT_CONTINUE = 1, // should run, or ran without finishing
	COMPACT_PARTIAL = 2,  // an allocation of the order can succeed now, or the run was cut short
	COMPACT_COMPLETE = 3, // the scanners met
};

inline constexpr unsigned long PAGEBLOCK_PAGES = 512;
// The free block order from which a free list alone satisfies any migrate type.
inline constexpr int PAGEBLOCK_ORDER = 9;
inline constexpr int NR_ORDERS = 11;
// A fragmentation index saying that a free block of the order exists.
inline constexpr int FRAGINDEX_BLOCK_FREE = -1000;

constexpr unsigned long pageblock_start(unsigned long pfn) { return pfn & ~(PAGEBLOCK_PAGES - 1); }
constexpr unsigned long pageblock_round_up(unsigned long pfn)
{
	return (pfn + PAGEBLOCK_PAGES - 1) & ~(PAGEBLOCK_PAGES - 1);
}

// Whether compaction could make a block of the order: watermark_ok_order0
// answers whether the zone meets its low watermark plus 2 << order at order
// 0 (room for the copies), watermark_ok_at_order whether it meets that mark
// at the order itself.
constexpr result suitability(int order, bool watermark_ok_order0, int fragindex, int extfrag_threshold,
			     bool watermark_ok_at_order)
{
	if (order < 0)
		return COMPACT_CONTINUE;
	if (!watermark_ok_order0)
		return COMPACT_SKIPPED;
	// Near 0 a failure would be for lack of memory, not fragmentation.
	if (fragindex >= 0 && fragindex <= extfrag_threshold)
		return COMPACT_SKIPPED;
	if (fragindex == FRAGINDEX_BLOCK_FREE && watermark_ok_at_order)
		return COMPACT_PARTIAL;
	return COMPACT_CONTINUE;
}

// Where a run's scanners start, and which cached positions it stores.
struct start_positions {
	unsigned long migrate_pfn;
	unsigned long free_pfn;
	bool store_free;    // the free position was reset to the zone end
	bool store_migrate; // the migrate position was reset to the zone start
};

constexpr start_positions scanner_start(unsigned long zone_start, unsigned long zone_end,
					unsigned long cached_migrate, unsigned long cached_free)
{
	start_positions s{cached_migrate, cached_free, false, false};
	if (cached_free < zone_start || cached_free > zone_end) {
		s.free_pfn = pageblock_start(zone_end);
		s.store_free = true;
	}
	if (cached_migrate < zone_start || cached_migrate > zone_end) {
		s.migrate_pfn = zone_start;
		s.store_migrate = true;
	}
	return s;
}

// The scanners have met: the zone has been gone through.
constexpr bool scanners_met(unsigned long free_pfn, unsigned long migrate_pfn) { return free_pfn <= migrate_pfn; }

// One migrate-scanner step: [low, end) within one page block.
struct migrate_step {
	unsigned long low;
	unsigned long end;
	bool past_free; // end beyond the free scanner: no isolation, skip to end
};

constexpr migrate_step migrate_scan_step(unsigned long migrate_pfn, unsigned long zone_start, unsigned long free_pfn)
{
	const unsigned long low = migrate_pfn > zone_start ? migrate_pfn : zone_start;
	const unsigned long end = pageblock_round_up(low + 1);
	return {low, end, end > free_pfn};
}

// The free scanner's first block and the lowest block start it may take.
struct free_scan {
	unsigned long block_start;
	unsigned long block_end;
	unsigned long low;
};

constexpr free_scan free_scan_bounds(unsigned long free_pfn, unsigned long migrate_pfn, unsigned long zone_end)
{
	const unsigned long start = pageblock_start(free_pfn);
	const unsigned long end = start + PAGEBLOCK_PAGES < zone_end ? start + PAGEBLOCK_PAGES : zone_end;
	return {start, end, pageblock_round_up(migrate_pfn + 1)};
}

// The finish test's view of the zone.
struct finish_state {
	bool contended_or_fatal;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	int order;
	bool watermark_ok; // low watermark + 2^order met at the order
	// Per order: the wanted migrate type's list holds a block, any list does.
	bool wanted_free[NR_ORDERS];
	bool any_free[NR_ORDERS];
};

constexpr result finish(const finish_state &s)
{
	if (s.contended_or_fatal)
		return COMPACT_PARTIAL;
	if (scanners_met(s.free_pfn, s.migrate_pfn))
		return COMPACT_COMPLETE;
	if (s.order < 0 || !s.watermark_ok)
		return COMPACT_CONTINUE;
	for (int o = s.order; o < NR_ORDERS; o++) {
		if (s.wanted_free[o])
			return COMPACT_PARTIAL;
		if (o >= PAGEBLOCK_ORDER && s.any_free[o])
			return COMPACT_PARTIAL;
	}
	return COMPACT_CONTINUE;
}

// Deferral of failing compaction at an order, kept on the allocation's
// preferred zone: after a failure the order and those above it are passed
// over for 2^shift attempts. The counters are hints shared without locks.
inline constexpr unsigned int COMPACT_MAX_DEFER_SHIFT = 6;

struct deferral {
	unsigned int &considered;
	unsigned int &defer_shift;
	int &order_failed;

	// A compaction at order failed.
	constexpr void defer(int order)
	{
		considered = 0;
		if (++defer_shift > COMPACT_MAX_DEFER_SHIFT)
			defer_shift = COMPACT_MAX_DEFER_SHIFT;
		if (order < order_failed)
			order_failed = order;
	}

	// Before an attempt: whether it is passed over. Counts the attempt.
	constexpr bool deferred(int order)
	{
		const unsigned long limit = 1UL << defer_shift;
		if (order < order_failed)
			return false;
		if (++considered > limit)
			considered = static_cast<unsigned int>(limit);
		return considered < limit;
	}

	// An allocation of order succeeded (alloc_success) or a node pass
	// left the order's watermark met (only the failed order moves).
	constexpr void reset(int order, bool alloc_success)
	{
		if (alloc_success) {
			considered = 0;
			defer_shift = 0;
		}
		if (order >= order_failed)
			order_failed = order + 1;
	}

	// An attempt after the longest deferral: the caller starts it with
	// fresh skip hints.
	constexpr bool restarting(int order) const
	{
		if (order < order_failed)
			return false;
		return defer_shift == COMPACT_MAX_DEFER_SHIFT && considered >= 1UL << COMPACT_MAX_DEFER_SHIFT;
	}
};

} // namespace compaction_rules
