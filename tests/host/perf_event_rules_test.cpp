// The pure parts of the performance-event core: attribute sizes and
// checks, the output sizes per sample and read-format bit, free space in
// the output ring with wrap, the overflow split of software events, the
// frequency-to-period computation and its filter, and the bucket hash.
#include <gtest/gtest.h>

#include "../../kernel/events/rules.h"

namespace {

using namespace perf;

perf_event_attr make_attr()
{
	perf_event_attr attr{};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	return attr;
}

TEST(PerfAttr, CopySizes)
{
	struct {
		u32 size;
		int want;
	} cases[] = {{0, 64}, {1, -E2BIG}, {63, -E2BIG}, {64, 64}, {65, 65}, {95, 95},
		     {96, 96}, {200, 200}, {4096, 4096}, {4097, -E2BIG}};
	for (auto c : cases)
		EXPECT_EQ(attr_copy_size(c.size), c.want) << c.size;
}

TEST(PerfAttr, ChecksInOrder)
{
	struct Case {
		const char *what;
		void (*set)(perf_event_attr &);
		int paranoid;
		bool admin;
		int want;
	} cases[] = {
		{"plain", [](perf_event_attr &) {}, 1, false, 0},
		{"reserved flag bit 25", [](perf_event_attr &a) { a.__reserved_1 = 1; }, 1, false, -EINVAL},
		{"sample bit 18", [](perf_event_attr &a) { a.sample_type = 1ULL << 18; }, 1, false, -EINVAL},
		{"sample bit 17", [](perf_event_attr &a) { a.sample_type = 1ULL << 17; }, 1, false, 0},
		{"read format 16", [](perf_event_attr &a) { a.read_format = 16; }, 1, false, -EINVAL},
		{"branch: privilege only", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_BRANCH_STACK;
			 a.branch_sample_type = 3;
		 }, 1, false, -EINVAL},
		{"branch: bit 2048", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_BRANCH_STACK;
			 a.branch_sample_type = 2048 | 8;
		 }, 1, false, -EINVAL},
		{"branch: kernel at paranoia 2", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_BRANCH_STACK;
			 a.branch_sample_type = 8 | 2;
			 a.exclude_kernel = 1;
		 }, 2, false, -EACCES},
		{"user registers: none", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_REGS_USER;
			 a.sample_regs_user = 0;
		 }, 1, false, -EINVAL},
		{"user registers: DS", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_REGS_USER;
			 a.sample_regs_user = 0x1000;
		 }, 1, false, -EINVAL},
		{"user registers: bit 24", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_REGS_USER;
			 a.sample_regs_user = 1ULL << 24;
		 }, 1, false, -EINVAL},
		{"user registers: all saved", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_REGS_USER;
			 a.sample_regs_user = 0xff0fff;
		 }, 1, false, 0},
		{"stack 65528", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_STACK_USER;
			 a.sample_stack_user = 65528;
		 }, 1, false, 0},
		{"stack 65535", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_STACK_USER;
			 a.sample_stack_user = 65535;
		 }, 1, false, -EINVAL},
		{"stack 12", [](perf_event_attr &a) {
			 a.sample_type = PERF_SAMPLE_STACK_USER;
			 a.sample_stack_user = 12;
		 }, 1, false, -EINVAL},
		{"kernel counting at paranoia 2", [](perf_event_attr &) {}, 2, false, -EACCES},
		{"kernel counting at paranoia 2, admin", [](perf_event_attr &) {}, 2, true, 0},
		{"frequency at the limit", [](perf_event_attr &a) {
			 a.freq = 1;
			 a.sample_freq = 100000;
		 }, 1, false, 0},
		{"frequency above the limit", [](perf_event_attr &a) {
			 a.freq = 1;
			 a.sample_freq = 100001;
		 }, 1, false, -EINVAL},
		{"period top bit", [](perf_event_attr &a) { a.sample_period = 1ULL << 63; }, 1, false, -EINVAL},
	};
	for (const Case &c : cases) {
		perf_event_attr attr = make_attr();
		c.set(attr);
		EXPECT_EQ(check_attr(&attr, c.paranoid, c.admin, 100000), c.want) << c.what;
	}
}

TEST(PerfAttr, BranchPrivilegeDerived)
{
	perf_event_attr attr = make_attr();
	attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
	attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
	attr.exclude_user = 1;
	ASSERT_EQ(check_attr(&attr, 1, false, 100000), 0);
	EXPECT_EQ(attr.branch_sample_type,
		  PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV);
}

TEST(PerfSizes, ReadFormat)
{
	struct {
		u64 format;
		int nr;
		u16 want;
	} cases[] = {
		{0, 1, 8},
		{PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING, 1, 24},
		{PERF_FORMAT_ID, 1, 16},
		{PERF_FORMAT_GROUP | PERF_FORMAT_ID, 3, 8 + 3 * 16},
		{PERF_FORMAT_GROUP | PERF_FORMAT_TOTAL_TIME_ENABLED, 2, 8 + 8 + 2 * 8},
	};
	for (auto c : cases)
		EXPECT_EQ(read_size_of(c.format, c.nr), c.want) << c.format;
}

TEST(PerfSizes, SampleHeaders)
{
	// IP|TID|TIME|PERIOD: 8 of header, IP and PERIOD in the body, TID
	// and TIME in the identity part: 40 bytes in all.
	const u64 type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_PERIOD;
	EXPECT_EQ(8 + header_size_of(type, 8) + id_header_size_of(type), 40);
	EXPECT_EQ(header_size_of(PERF_SAMPLE_READ, 56), 56);
	EXPECT_EQ(id_header_size_of(PERF_SAMPLE_TID | PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU |
				    PERF_SAMPLE_IDENTIFIER),
		  40);
	EXPECT_EQ(header_size_of(PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION |
					 PERF_SAMPLE_ADDR,
				 0),
		  32);
}

TEST(PerfRing, SpaceWithWrap)
{
	const u64 size = 4096;
	struct {
		u64 tail, head, want;
	} cases[] = {
		{0, 0, 4095},	    // empty: one byte stays free
		{0, 4095, 0},	    // full
		{100, 100, 4095},   // empty after reading
		{4096, 8000, 191},  // written past the end once
		{8192, 12287, 0},   // full across the wrap
		{8000, 8192, 3903}, // reader behind by 192
	};
	for (auto c : cases)
		EXPECT_EQ(ring_space(c.tail, c.head, size), c.want) << c.tail << " " << c.head;
}

TEST(PerfRing, PageCounts)
{
	for (unsigned long n : {0UL, 1UL, 2UL, 4UL, 8UL, 1024UL})
		EXPECT_TRUE(ring_pages_valid(n)) << n;
	for (unsigned long n : {3UL, 5UL, 6UL, 7UL, 12UL})
		EXPECT_FALSE(ring_pages_valid(n)) << n;
}

TEST(PerfOverflow, Split)
{
	struct {
		u64 period;
		s64 left;
		u64 overflows;
		s64 after;
	} cases[] = {
		{3, -1, 0, -1}, // still counting up
		{3, 0, 1, -3},	// one overflow, a whole period to go
		{3, 2, 1, -1},
		{3, 6, 3, -3},
		{1, 4, 5, -1},
	};
	for (auto c : cases) {
		overflow_split s = split_overflows(c.period, c.left);
		EXPECT_EQ(s.overflows, c.overflows) << c.period << " " << c.left;
		EXPECT_EQ(s.left, c.after) << c.period << " " << c.left;
	}
}

TEST(PerfFrequency, PeriodFor)
{
	// 1000 events in 1 ms at 1000 Hz: a period of 1000.
	EXPECT_EQ(period_for(1000, 1000000, 1000), 1000u);
	// 4000 events in one 4 ms tick at 100 Hz: 10000.
	EXPECT_EQ(period_for(4000, 4000000, 100), 10000u);
	// Large operands still give the quotient (within shortening).
	u64 big = period_for(1ULL << 40, 4000000, 4000);
	EXPECT_NEAR(static_cast<double>(big), (double)(1ULL << 40) * 1e9 / (4000000.0 * 4000.0), big / 1000.0);
	// A zero divisor gives the dividend.
	EXPECT_EQ(period_for(5, 0, 0), 5000000000u);
}

TEST(PerfFrequency, Filter)
{
	EXPECT_EQ(filtered_period(1, 1), 1u);
	EXPECT_EQ(filtered_period(100, 900), 200u);	// (800 + 7) / 8 = 100
	EXPECT_EQ(filtered_period(1000, 0), 876u);	// (-1000 + 7) / 8 = -124
	EXPECT_EQ(filtered_period(1, 0), 1u);		// never 0
}

TEST(PerfSwevent, BucketsSpread)
{
	bool seen[256] = {};
	int distinct = 0;
	for (u32 id = 0; id < 10; id++) {
		unsigned b = swevent_hash(PERF_TYPE_SOFTWARE, id);
		ASSERT_LT(b, 256u);
		if (!seen[b])
			distinct++;
		seen[b] = true;
	}
	EXPECT_EQ(distinct, 10);
	EXPECT_EQ(swevent_hash(1, 2), static_cast<unsigned>((((1ULL << 32) | 2) * 0x9e37fffffffc0001ULL) >> 56));
}

} // namespace
