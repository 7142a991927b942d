// The readahead window arithmetic over a fake cache: a set of cached page
// indices answers the hole probes.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "../../mm/readahead-window.h"

namespace {

struct ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	long prev_pos;
};

struct fake_cache {
	std::set<unsigned long> cached;
	unsigned long next_hole(unsigned long index, unsigned long max_scan)
	{
		for (unsigned long i = 0; i < max_scan; i++) {
			if (!cached.count(index))
				break;
			if (++index == 0)
				break;
		}
		return index;
	}
	unsigned long prev_hole(unsigned long index, unsigned long max_scan)
	{
		for (unsigned long i = 0; i < max_scan; i++) {
			if (!cached.count(index))
				break;
			if (--index == ~0UL)
				break;
		}
		return index;
	}
};

ra_state fresh(unsigned int ra_pages) { return ra_state{0, 0, 0, ra_pages, 0, -1}; }

// The window a decision left: its first page, its size and the pages of it
// read ahead asynchronously, compared in one check.
using window = std::tuple<unsigned long, unsigned int, unsigned int>;
window window_of(const ra_state &ra) { return {ra.start, ra.size, ra.async_size}; }

} // namespace

TEST(ReadaheadWindow, SizesGrowFromTheRequest)
{
	// Initial: 4x for small requests, 2x for medium, else the maximum.
	EXPECT_EQ(get_init_ra_size(1, 32), 4UL);
	EXPECT_EQ(get_init_ra_size(3, 32), 8UL);
	EXPECT_EQ(get_init_ra_size(8, 32), 16UL);
	EXPECT_EQ(get_init_ra_size(9, 32), 32UL);
	EXPECT_EQ(get_init_ra_size(1, 512), 4UL);
	EXPECT_EQ(get_init_ra_size(16, 512), 64UL);
	// Next: 4x below a sixteenth of the maximum, else 2x, capped.
	EXPECT_EQ(get_next_ra_size(1, 32), 4UL);
	EXPECT_EQ(get_next_ra_size(4, 32), 8UL);
	EXPECT_EQ(get_next_ra_size(16, 32), 32UL);
	EXPECT_EQ(get_next_ra_size(31, 32), 32UL);
}

TEST(ReadaheadWindow, FirstReadThenMarkHit)
{
	fake_cache cache;
	ra_state ra = fresh(32);
	auto d = readahead_decide(ra, 32, false, 0, 1, cache);
	EXPECT_EQ(d.kind, readahead_decision::window);
	EXPECT_EQ(window_of(ra), window(0, 4, 3));

	// The mark sits at start + size - async_size = 1.
	d = readahead_decide(ra, 32, true, 1, 1, cache);
	EXPECT_EQ(d.kind, readahead_decision::window);
	EXPECT_EQ(window_of(ra), window(4, 8, 8));
}

TEST(ReadaheadWindow, OversizeRequestMerges)
{
	fake_cache cache;
	ra_state ra = fresh(32);
	ra.prev_pos = 100 * 4096;
	const auto d = readahead_decide(ra, 32, false, 10, 64, cache);
	EXPECT_EQ(d.kind, readahead_decision::window);
	EXPECT_EQ(window_of(ra), window(10, 64, 32));
}

TEST(ReadaheadWindow, RandomReadLeavesTheWindow)
{
	fake_cache cache;
	ra_state ra = fresh(32);
	ra.start = 4;
	ra.size = 8;
	ra.async_size = 8;
	ra.prev_pos = 0;
	const auto d = readahead_decide(ra, 32, false, 40, 1, cache);
	EXPECT_EQ(d.kind, readahead_decision::random);
	EXPECT_EQ(ra.start, 4UL);
	EXPECT_EQ(ra.size, 8U);
}

TEST(ReadaheadWindow, SequentialMissAfterPreviousPosition)
{
	fake_cache cache;
	for (const long prev : {40L * 4096, 41L * 4096 - 1, 40L * 4096 + 17}) {
		ra_state ra = fresh(32);
		ra.start = 100;
		ra.size = 4;
		ra.async_size = 2;
		ra.prev_pos = prev;
		const auto d = readahead_decide(ra, 32, false, 41, 2, cache);
		EXPECT_EQ(d.kind, readahead_decision::window) << prev;
		EXPECT_EQ(window_of(ra), window(41, 4, 2)) << prev; // size: twice the two-page request
	}
}

TEST(ReadaheadWindow, ContextReadaheadFollowsCachedHistory)
{
	fake_cache cache;
	for (unsigned long i = 20; i < 30; i++)
		cache.cached.insert(i);
	ra_state ra = fresh(32);
	ra.prev_pos = 0;
	const auto d = readahead_decide(ra, 32, false, 30, 2, cache);
	EXPECT_EQ(d.kind, readahead_decision::window);
	EXPECT_EQ(window_of(ra), window(30, 12, 1)); // size: ten pages of history plus the request

	// History reaching the start of the file counts double.
	fake_cache from_zero;
	for (unsigned long i = 0; i < 5; i++)
		from_zero.cached.insert(i);
	ra = fresh(32);
	ra.prev_pos = 1000 * 4096;
	readahead_decide(ra, 32, false, 5, 1, from_zero);
	EXPECT_EQ(ra.size, 11U);
}

TEST(ReadaheadWindow, MarkerWithoutStateReadsOnFromTheHole)
{
	fake_cache cache;
	for (unsigned long i = 50; i < 58; i++)
		cache.cached.insert(i);
	ra_state ra = fresh(32);
	ra.prev_pos = 0;
	auto d = readahead_decide(ra, 32, true, 50, 1, cache);
	EXPECT_EQ(d.kind, readahead_decision::window);
	EXPECT_EQ(window_of(ra), window(58, 18, 18)); // size: the next size of 8 + 1

	// Too far ahead already: nothing.
	for (unsigned long i = 58; i < 100; i++)
		cache.cached.insert(i);
	ra = fresh(32);
	ra.prev_pos = 0;
	d = readahead_decide(ra, 32, true, 50, 1, cache);
	EXPECT_EQ(d.kind, readahead_decision::none);
}
