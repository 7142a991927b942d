// The argument rules of the memory calls: madvise's advice table, range
// checks and flag changes; mincore's and msync's range checks; the mlock
// family's rounding, mlockall flags and population errors; fadvise64's
// byte and page ranges.
#include <gtest/gtest.h>

#include "../../mm/fadvise_range.h"
#include "../../mm/madvise_advice.h"
#include "../../mm/mincore_range.h"
#include "../../mm/mlock_range.h"
#include "../../mm/msync_args.h"

namespace {

constexpr unsigned long kPage = 4096;

TEST(MadviseRules, AdviceTableAndLocks)
{
	struct {
		int advice;
		bool valid;
		bool write_lock;
	} cases[] = {
		{ADV_NORMAL, true, true},	{ADV_RANDOM, true, true},	  {ADV_SEQUENTIAL, true, true},
		{ADV_WILLNEED, true, false},	{ADV_DONTNEED, true, false},	  {5, false, true},
		{8, false, true},		{ADV_REMOVE, true, false},	  {ADV_DONTFORK, true, true},
		{ADV_DOFORK, true, true},	{ADV_MERGEABLE, true, true},	  {ADV_UNMERGEABLE, true, true},
		{ADV_HUGEPAGE, true, true},	{ADV_NOHUGEPAGE, true, true},	  {ADV_DONTDUMP, true, true},
		{ADV_DODUMP, true, true},	{18, false, true},		  {-1, false, true},
		{ADV_HWPOISON, false, true},	{ADV_SOFT_OFFLINE, false, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(madvise_rules::advice_valid(c.advice), c.valid) << c.advice;
		EXPECT_EQ(madvise_rules::advice_needs_write_lock(c.advice), c.write_lock) << c.advice;
	}
}

TEST(MadviseRules, RangeChecks)
{
	struct {
		unsigned long start, len;
		long error;
		unsigned long end;
	} cases[] = {
		{0x10000, 0, 0, 0x10000},		  // empty: nothing to do
		{0x10000, 1, 0, 0x11000},		  // rounded up
		{0x10000, kPage, 0, 0x11000},
		{0x10001, kPage, -EINVAL, 0},		  // unaligned start
		{0x10000, ~0UL, -EINVAL, 0},		  // rounding wraps to 0
		{~0UL - 2 * kPage + 1, 4 * kPage, -EINVAL, 0}, // end wraps below start
	};
	for (const auto &c : cases) {
		const auto r = madvise_rules::check_range(c.start, c.len);
		EXPECT_EQ(r.error, c.error) << c.start << " " << c.len;
		if (!c.error) {
			EXPECT_EQ(r.end, c.end);
		}
	}
}

TEST(MadviseRules, FlagAdvice)
{
	using namespace madvise_rules;
	struct {
		unsigned long flags;
		int advice;
		long error;
		unsigned long result;
	} cases[] = {
		{SEQ_READ | RAND_READ | 1, ADV_NORMAL, 0, 1},
		{SEQ_READ, ADV_RANDOM, 0, RAND_READ},
		{RAND_READ, ADV_SEQUENTIAL, 0, SEQ_READ},
		{0, ADV_DONTFORK, 0, DONT_COPY},
		{DONT_COPY, ADV_DOFORK, 0, 0},
		{DONT_COPY | IO, ADV_DOFORK, -EINVAL, DONT_COPY | IO},
		{0, ADV_DONTDUMP, 0, DONT_DUMP},
		{DONT_DUMP, ADV_DODUMP, 0, 0},
		{DONT_DUMP | 0x400, ADV_DODUMP, -EINVAL, DONT_DUMP | 0x400}, // raw-frame mapping
		{DONT_DUMP | 0x10000000, ADV_DODUMP, -EINVAL, DONT_DUMP | 0x10000000},
	};
	for (const auto &c : cases) {
		const auto r = flag_advice(c.flags, c.advice);
		EXPECT_EQ(r.error, c.error) << c.advice;
		EXPECT_EQ(r.flags, c.result) << c.advice;
	}
}

TEST(MincoreRules, RangeChecks)
{
	constexpr unsigned long limit = 0x7ffffffff000UL;
	struct {
		unsigned long start, len;
		long error;
		unsigned long pages;
	} cases[] = {
		{0x10000, 0, 0, 0},
		{0x10000, 1, 0, 1},		       // a partial page counts
		{0x10000, kPage, 0, 1},
		{0x10000, kPage + 1, 0, 2},
		{0x10001, kPage, -EINVAL, 0},
		{limit - kPage, kPage, 0, 1},	       // ends at the limit
		{limit - kPage, kPage + 1, -ENOMEM, 0}, // past it
		{0x10000, ~0UL - 0x1000, -ENOMEM, 0},  // wraps
		{limit + kPage, 0, -ENOMEM, 0},
	};
	for (const auto &c : cases) {
		const auto r = mincore_check(c.start, c.len, limit);
		EXPECT_EQ(r.error, c.error) << c.start << " " << c.len;
		EXPECT_EQ(r.pages, c.pages) << c.start << " " << c.len;
	}
}

TEST(MsyncRules, FlagsAndRange)
{
	struct {
		unsigned long start, len;
		int flags;
		long error;
		unsigned long end;
	} cases[] = {
		{0x10000, 1, MSF_SYNC, 0, 0x11000},
		{0x10000, 1, MSF_ASYNC | MSF_INVALIDATE, 0, 0x11000},
		{0x10000, 0, 0, 0, 0x10000},
		{0x10000, 1, MSF_SYNC | MSF_ASYNC, -EINVAL, 0},
		{0x10000, 1, 8, -EINVAL, 0},
		{0x10000, 1, -1, -EINVAL, 0},
		{0x10800, 1, MSF_SYNC, -EINVAL, 0},
		{0x10000, ~0UL - 2 * kPage, MSF_SYNC, -ENOMEM, 0}, // wraps below start
		{0x10000, ~0UL, MSF_SYNC, -ENOMEM, 0},		    // the rounding wraps
	};
	for (const auto &c : cases) {
		const auto r = msync_check(c.start, c.len, c.flags);
		EXPECT_EQ(r.error, c.error) << c.flags;
		if (!c.error) {
			EXPECT_EQ(r.end, c.end);
		}
	}
}

TEST(MlockRules, RoundingFlagsAndErrors)
{
	struct {
		unsigned long start, len, rstart, rlen;
		bool wraps;
	} ranges[] = {
		{0x10000, 0, 0x10000, 0, false},
		{0x10000, 1, 0x10000, kPage, false},
		{0x10ff0, 0x20, 0x10000, 2 * kPage, false}, // straddles a page boundary
		{0x10010, kPage, 0x10000, 2 * kPage, false},
		{0x10000, 2 * kPage, 0x10000, 2 * kPage, false},
		{0x10000, ~0UL, 0x10000, 0, true},	     // rounding wraps
		{0x10010, ~0UL - 0x100, 0x10000, 0, true},  // with the offset
	};
	for (const auto &c : ranges) {
		const auto r = mlock_round_range(c.start, c.len);
		EXPECT_EQ(r.start, c.rstart);
		EXPECT_EQ(r.wraps, c.wraps) << c.len;
		if (!c.wraps) {
			EXPECT_EQ(r.len, c.rlen);
		}
	}
	for (int flags = -1; flags < 16; flags++)
		EXPECT_EQ(mlockall_flags_valid(flags), flags >= 1 && flags <= 3) << flags;
	EXPECT_EQ(populate_error(-EFAULT), -ENOMEM);
	EXPECT_EQ(populate_error(-ENOMEM), -EAGAIN);
	EXPECT_EQ(populate_error(-EINTR), -EINTR);
}

TEST(FadviseRules, EndByteAndPages)
{
	const unsigned long long all = ~0ULL;
	EXPECT_EQ(fadvise_endbyte(0, 0), all);
	EXPECT_EQ(fadvise_endbyte(100, 1), 100u);
	EXPECT_EQ(fadvise_endbyte(0x7fffffffffffffffLL, 2), all); // overflows
	for (int advice = -1; advice < 8; advice++)
		EXPECT_EQ(fadvise_advice_valid(advice), advice >= 0 && advice <= 5) << advice;

	struct {
		unsigned long long offset, endbyte;
		unsigned long wstart, wcount, dstart, dcount;
	} cases[] = {
		// Whole pages 1 and 2.
		{kPage, 3 * kPage - 1, 1, 2, 1, 2},
		// Mid-page start and end: will-need reads both partial pages,
		// do-not-need keeps them.
		{kPage / 2, 2 * kPage + 10, 0, 3, 1, 1},
		// Inside one page: nothing whole to drop.
		{10, 20, 0, 1, 1, 0},
		// To the end of the file.
		// To the end of the file: will-need reaches the largest index
		// (from index 0 the count wraps and is the largest),
		// do-not-need the last index a byte offset can name.
		{kPage + 1, all, 1, ~0UL, 2, (1UL << 52) - 2},
		{0, all, 0, ~0UL, 0, 1UL << 52},
	};
	for (const auto &c : cases) {
		const auto w = fadvise_willneed_pages(c.offset, c.endbyte);
		EXPECT_EQ(w.start, c.wstart) << c.offset;
		EXPECT_EQ(w.count, c.wcount) << c.offset;
		const auto d = fadvise_dontneed_pages(c.offset, c.endbyte);
		EXPECT_EQ(d.start, c.dstart) << c.offset;
		EXPECT_EQ(d.count, c.dcount) << c.offset;
	}
}

} // namespace
