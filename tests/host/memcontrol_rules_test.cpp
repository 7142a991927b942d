// Memory-cgroup charge arithmetic: the batch a charge takes and the stock
// it leaves, which charges the stock serves, the margin under a limit, the
// retry and OOM-order rules, the event ratelimits across a wrapping clock,
// which uncharges a batch gathers, the anonymous list balance, and the
// places of swap records.
#include <gtest/gtest.h>

#include "../../mm/memcontrol_rules.h"

namespace {

using namespace memcontrol_rules;

TEST(memcg_charge, batch_and_the_stock_it_leaves)
{
	struct Case {
		unsigned int nr, batch, spare;
	} cases[] = {
		{1, 32, 31}, {8, 32, 24}, {31, 32, 1}, {32, 32, 0}, {33, 33, 0}, {512, 512, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nr);
		EXPECT_EQ(charge_batch(c.nr), c.batch);
		EXPECT_EQ(stock_refill(charge_batch(c.nr), c.nr), c.spare);
		// The retry after a failed batched attempt asks for nr alone.
		EXPECT_EQ(stock_refill(c.nr, c.nr), 0u);
	}
}

TEST(memcg_charge, the_stock_serves_small_charges_of_its_own_group)
{
	struct Case {
		bool same;
		unsigned int stock, nr;
		bool serves;
	} cases[] = {
		{true, 31, 1, true},   {true, 31, 31, true},  {true, 31, 32, false}, {true, 40, 33, false},
		{false, 31, 1, false}, {true, 0, 1, false},   {true, 32, 32, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.same << " " << c.stock << " " << c.nr);
		EXPECT_EQ(stock_serves(c.same, c.stock, c.nr), c.serves);
	}
}

// A run of one-page charges against a counter, as the kernel makes them:
// every 32nd goes to the counter, the others come from the stock, and
// usage is always what was charged plus what the stock holds.
TEST(memcg_charge, one_page_charges_touch_the_counter_once_per_batch)
{
	unsigned long long usage = 0;
	unsigned int stock = 0;
	int counter_charges = 0;
	for (unsigned int i = 1; i <= 100; i++) {
		if (stock_serves(true, stock, 1)) {
			stock -= 1;
		} else {
			const unsigned int batch = charge_batch(1);
			usage += batch * PAGE_BYTES;
			stock += stock_refill(batch, 1);
			counter_charges++;
		}
		EXPECT_EQ(usage, (i + stock) * PAGE_BYTES);
	}
	EXPECT_EQ(counter_charges, 4);
	EXPECT_EQ(stock, 28u);
}

TEST(memcg_charge, margin_in_whole_pages)
{
	struct Case {
		unsigned long long usage, limit, pages;
	} cases[] = {
		{0, 4096, 1}, {0, 4095, 0}, {4096, 4096, 0}, {8192, 4096, 0}, {0, ~0ULL, ~0ULL / 4096}, {100, 8292, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.usage);
		EXPECT_EQ(margin_pages(c.usage, c.limit), c.pages);
	}
}

TEST(memcg_charge, retries_and_oom_order)
{
	EXPECT_TRUE(retry_on_progress(1, 1));
	EXPECT_TRUE(retry_on_progress(5, 8));
	EXPECT_FALSE(retry_on_progress(5, 9));
	EXPECT_FALSE(retry_on_progress(0, 1));
	EXPECT_FALSE(retry_on_progress(100, 512));
	struct Case {
		unsigned int nr;
		int order;
	} cases[] = {{1, 0}, {2, 1}, {3, 2}, {32, 5}, {33, 6}, {512, 9}};
	for (const Case &c : cases)
		EXPECT_EQ(charge_order(c.nr), c.order) << c.nr;
}

TEST(memcg_events, targets_fire_once_per_step_across_a_wrapping_clock)
{
	for (unsigned long start : {0UL, ~0UL - 300}) {
		SCOPED_TRACE(start);
		unsigned long target = start;
		int fired = 0;
		unsigned long clock = start;
		for (int i = 0; i < 1024; i++) {
			clock++;
			fired += event_target_fires(clock, target, 128);
		}
		// The first page event passes the target; each firing sets the
		// next 128 events ahead, and the one after those fires.
		EXPECT_EQ(fired, 8);
		EXPECT_EQ(target - clock, 8UL);
	}
}

TEST(memcg_uncharge, a_batch_gathers_small_pages_of_its_group)
{
	struct Case {
		int do_batch;
		bool victim;
		unsigned int nr;
		bool group, gathers;
	} cases[] = {
		{1, false, 1, true, true},   {2, false, 1, true, true},  {0, false, 1, true, false},
		{1, true, 1, true, false},   {1, false, 512, true, false}, {1, false, 1, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.do_batch << c.victim << c.nr << c.group);
		EXPECT_EQ(uncharge_gathers(c.do_batch, c.victim, c.nr, c.group), c.gathers);
	}
}

TEST(memcg_lru, inactive_anon_ratio_grows_with_the_square_root_of_size)
{
	constexpr unsigned long GB = 1UL << 18; // pages
	struct Case {
		unsigned long inactive, active;
		bool low;
	} cases[] = {
		{100, 100, false}, {99, 100, true}, {0, 1, true}, {0, 0, false},
		// 1 GiB: ratio 3 (sqrt 10).
		{GB / 4, GB - GB / 4, false}, {GB / 4 - 1, GB - GB / 4 + 1, true},
		// 10 GiB: ratio 10; 11 GiB: still 10.
		{GB, 9 * GB, false}, {GB, 10 * GB + 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.inactive << " " << c.active);
		EXPECT_EQ(inactive_anon_low(c.inactive, c.active), c.low);
	}
}

TEST(swap_cgroup, records_per_page_and_their_places)
{
	struct Case {
		unsigned long max_pages, table_pages;
	} cases[] = {{1, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {0, 0}};
	for (const Case &c : cases)
		EXPECT_EQ(swap_table_pages(c.max_pages), c.table_pages) << c.max_pages;
	EXPECT_EQ(swap_record_page(2047), 0UL);
	EXPECT_EQ(swap_record_index(2047), 2047UL);
	EXPECT_EQ(swap_record_page(2048), 1UL);
	EXPECT_EQ(swap_record_index(2048), 0UL);
}

} // namespace
