// Compaction's decisions on plain values: suitability from the watermarks
// and the fragmentation index, where the scanners start, their steps and
// meeting point, and the finish test.
#include <gtest/gtest.h>

#include "case_with.h"

#include <varno/compaction_rules.h>

namespace {

using namespace compaction_rules;

TEST(compaction_rules, suitability_follows_watermarks_and_the_fragmentation_index)
{
	struct Case {
		const char *name;
		int order;
		bool ok0;
		int fragindex;
		int threshold;
		bool ok_order;
		result expected;
	};
	const Case cases[] = {
		{"whole zone always runs", -1, false, 0, 500, false, COMPACT_CONTINUE},
		{"no room for the copies", 3, false, 900, 500, true, COMPACT_SKIPPED},
		{"lack of memory, not fragmentation", 3, true, 200, 500, false, COMPACT_SKIPPED},
		{"index at the threshold", 3, true, 500, 500, false, COMPACT_SKIPPED},
		{"index just above the threshold", 3, true, 501, 500, false, COMPACT_CONTINUE},
		{"threshold 1000 skips every index", 3, true, 1000, 1000, false, COMPACT_SKIPPED},
		{"threshold 1000, index 0", 3, true, 0, 1000, false, COMPACT_SKIPPED},
		{"a block is free and the order is met", 3, true, FRAGINDEX_BLOCK_FREE, 500, true, COMPACT_PARTIAL},
		{"a block is free but the order is not met", 3, true, FRAGINDEX_BLOCK_FREE, 500, false, COMPACT_CONTINUE},
		{"threshold 1000 still lets -1000 through", 3, true, FRAGINDEX_BLOCK_FREE, 1000, true, COMPACT_PARTIAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(suitability(c.order, c.ok0, c.fragindex, c.threshold, c.ok_order), c.expected) << c.name;
}

TEST(compaction_rules, scanners_start_at_cached_positions_inside_the_zone)
{
	struct Case {
		const char *name;
		unsigned long zone_start, zone_end, cached_migrate, cached_free;
		start_positions expected;
	};
	const Case cases[] = {
		{"both inside", 4096, 32768, 5000, 30000, {5000, 30000, false, false}},
		{"free beyond the end: the end rounded down", 4096, 32700, 5000, 40000, {5000, 32256, true, false}},
		{"free below the start", 4096, 32768, 5000, 100, {5000, 32768, true, false}},
		{"migrate outside: the start", 4096, 32768, 0, 30000, {4096, 30000, false, true}},
		{"both at the bounds are inside", 4096, 32768, 4096, 32768, {4096, 32768, false, false}},
	};
	for (const Case &c : cases) {
		const start_positions s = scanner_start(c.zone_start, c.zone_end, c.cached_migrate, c.cached_free);
		EXPECT_EQ(s.migrate_pfn, c.expected.migrate_pfn) << c.name;
		EXPECT_EQ(s.free_pfn, c.expected.free_pfn) << c.name;
		EXPECT_EQ(s.store_free, c.expected.store_free) << c.name;
		EXPECT_EQ(s.store_migrate, c.expected.store_migrate) << c.name;
	}
}

TEST(compaction_rules, a_migrate_step_ends_at_the_next_block_boundary)
{
	struct Case {
		unsigned long migrate_pfn, zone_start, free_pfn;
		migrate_step expected;
	};
	const Case cases[] = {
		{0, 4096, 32768, {4096, 4608, false}},	   // below the zone: from its start
		{4096, 4096, 32768, {4096, 4608, false}},  // on a boundary: the whole block
		{4100, 4096, 32768, {4100, 4608, false}},  // inside a block: to its end
		{4607, 4096, 32768, {4607, 4608, false}},  // the last page of a block
		{8000, 4096, 8192, {8000, 8192, false}},   // up to the free scanner itself
		{8000, 4096, 8100, {8000, 8192, true}},	   // past the free scanner
	};
	for (const Case &c : cases) {
		const migrate_step s = migrate_scan_step(c.migrate_pfn, c.zone_start, c.free_pfn);
		EXPECT_EQ(s.low, c.expected.low) << c.migrate_pfn;
		EXPECT_EQ(s.end, c.expected.end) << c.migrate_pfn;
		EXPECT_EQ(s.past_free, c.expected.past_free) << c.migrate_pfn;
	}
}

TEST(compaction_rules, the_free_scanner_stops_above_the_migrate_scanners_block)
{
	// From inside a block: that block, clipped to the zone end.
	free_scan f = free_scan_bounds(30000, 5000, 32768);
	EXPECT_EQ(f.block_start, 29696UL);
	EXPECT_EQ(f.block_end, 30208UL);
	EXPECT_EQ(f.low, 5120UL);
	f = free_scan_bounds(32700, 5000, 32700);
	EXPECT_EQ(f.block_start, 32256UL);
	EXPECT_EQ(f.block_end, 32700UL);
	// The migrate scanner on a boundary: its own block is not the free
	// scanner's.
	EXPECT_EQ(free_scan_bounds(30000, 5120, 32768).low, 5632UL);
	EXPECT_EQ(free_scan_bounds(30000, 0, 32768).low, 512UL);
}

finish_state state(unsigned long free_pfn, unsigned long migrate_pfn, int order)
{
	finish_state s = {};
	s.free_pfn = free_pfn;
	s.migrate_pfn = migrate_pfn;
	s.order = order;
	s.watermark_ok = true;
	return s;
}

TEST(compaction_rules, the_finish_test)
{
	struct Case {
		const char *name;
		finish_state s;
		result expected;
	};
	const Case cases[] = {
		{"contended", with(state(9000, 100, 3), [](auto &s) { s.contended_or_fatal = true; }), COMPACT_PARTIAL},
		{"contention wins over meeting", with(state(100, 100, 3), [](auto &s) { s.contended_or_fatal = true; }),
		 COMPACT_PARTIAL},
		{"scanners met", state(4096, 4096, 3), COMPACT_COMPLETE},
		{"free scanner below", state(4000, 4096, -1), COMPACT_COMPLETE},
		{"whole zone goes on", with(state(9000, 100, -1), [](auto &s) { s.wanted_free[5] = true; }),
		 COMPACT_CONTINUE},
		{"watermark not met", with(state(9000, 100, 3), [](auto &s) {
			 s.watermark_ok = false;
			 s.wanted_free[3] = true;
		 }),
		 COMPACT_CONTINUE},
		{"wanted type free at the order", with(state(9000, 100, 3), [](auto &s) { s.wanted_free[3] = true; }),
		 COMPACT_PARTIAL},
		{"wanted type free above", with(state(9000, 100, 3), [](auto &s) { s.wanted_free[7] = true; }),
		 COMPACT_PARTIAL},
		{"wanted type free only below", with(state(9000, 100, 3), [](auto &s) { s.wanted_free[2] = true; }),
		 COMPACT_CONTINUE},
		{"other type free below a page block", with(state(9000, 100, 3), [](auto &s) { s.any_free[8] = true; }),
		 COMPACT_CONTINUE},
		{"any type free at a page block", with(state(9000, 100, 3), [](auto &s) { s.any_free[9] = true; }),
		 COMPACT_PARTIAL},
		{"any type free at the top order", with(state(9000, 100, 10), [](auto &s) { s.any_free[10] = true; }),
		 COMPACT_PARTIAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(finish(c.s), c.expected) << c.name;
}

} // namespace

namespace {

struct zone_counters {
	unsigned int considered = 0;
	unsigned int defer_shift = 0;
	int order_failed = 0;
	deferral view() { return {considered, defer_shift, order_failed}; }
};

TEST(compaction_rules, a_failed_order_is_passed_over_for_twice_as_many_attempts_each_time)
{
	zone_counters z;
	// Nothing failed yet: every attempt runs.
	EXPECT_FALSE(z.view().deferred(3));
	z.order_failed = 11;
	z.considered = 0;
	// Each failure doubles the attempts passed over, up to 64.
	const unsigned int passed_over[] = {1, 3, 7, 15, 31, 63, 63, 63};
	for (unsigned int expected : passed_over) {
		z.view().defer(4);
		EXPECT_EQ(z.order_failed, 4);
		unsigned int skipped = 0;
		while (z.view().deferred(4))
			skipped++;
		EXPECT_EQ(skipped, expected) << "shift " << z.defer_shift;
	}
	EXPECT_EQ(z.defer_shift, COMPACT_MAX_DEFER_SHIFT);
	// Orders below the failed one are never deferred; a lower failure
	// lowers the failed order.
	EXPECT_FALSE(z.view().deferred(3));
	z.view().defer(2);
	EXPECT_EQ(z.order_failed, 2);
	z.view().defer(5);
	EXPECT_EQ(z.order_failed, 2);
}

TEST(compaction_rules, the_counted_attempts_stop_at_the_deferral_limit)
{
	zone_counters z{0, 2, 0};
	for (int i = 0; i < 10; i++)
		z.view().deferred(1);
	EXPECT_EQ(z.considered, 4u);
}

TEST(compaction_rules, an_allocation_after_compaction_clears_the_deferral)
{
	zone_counters z{5, 4, 3};
	z.view().reset(3, true);
	EXPECT_EQ(z.considered, 0u);
	EXPECT_EQ(z.defer_shift, 0u);
	EXPECT_EQ(z.order_failed, 4);
	EXPECT_FALSE(z.view().deferred(3));
	// A success below the failed order leaves that order failed.
	z.order_failed = 6;
	z.view().reset(2, true);
	EXPECT_EQ(z.order_failed, 6);
}

TEST(compaction_rules, a_node_pass_moves_only_the_failed_order)
{
	zone_counters z{5, 4, 3};
	z.view().reset(3, false);
	EXPECT_EQ(z.considered, 5u);
	EXPECT_EQ(z.defer_shift, 4u);
	EXPECT_EQ(z.order_failed, 4);
}

TEST(compaction_rules, a_restart_follows_only_the_longest_deferral)
{
	struct Case {
		const char *name;
		zone_counters z;
		int order;
		bool expected;
	};
	const Case cases[] = {
		{"longest deferral used up", {64, 6, 2}, 2, true},
		{"above the failed order", {64, 6, 2}, 5, true},
		{"below the failed order", {64, 6, 2}, 1, false},
		{"still deferring", {63, 6, 2}, 2, false},
		{"shorter deferral", {64, 5, 2}, 2, false},
	};
	for (const Case &c : cases) {
		zone_counters z = c.z;
		EXPECT_EQ(z.view().restarting(c.order), c.expected) << c.name;
	}
}

} // namespace
