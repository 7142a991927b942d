// The vvar page's time data: the writer's steps against a reader model.
// A reader that starts or ends inside an update, or whose two reads of
// the sequence count differ, retries; one that passes sees a consistent
// record; the monotonic fields are normalised.
#include <gtest/gtest.h>

#include <vector>

#include <asm/vgtod_rules.h>

namespace {

vgtod_source source(__INT64_TYPE__ sec, __UINT64_TYPE__ snsec)
{
	return {1, 1000, ~0ULL, 1u << 20, 20, sec, snsec, -100, 999999999};
}

} // namespace

TEST(VgtodRules, SequenceIsOddOnlyDuringTheUpdate)
{
	vsyscall_gtod_data g{};
	std::vector<__UINT32_TYPE__> seen;
	vgtod_update(g, source(5000, 7ULL << 20), [&] { seen.push_back(g.seq); });
	// The first barrier sees the odd count, the second the fields written
	// under it, and the count ends even, two further on.
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], 1u);
	EXPECT_EQ(seen[1], 1u);
	EXPECT_EQ(g.seq, 2u);
	EXPECT_TRUE(gtod_seq_stable(2, 2));
}

TEST(VgtodRules, ReaderModelRetriesAcrossAnUpdate)
{
	struct row {
		__UINT32_TYPE__ start, end;
		bool stable;
	};
	const row rows[] = {
		{2, 2, true},  // no writer
		{1, 2, false}, // began inside an update
		{2, 4, false}, // an update ran during the read
		{2, 3, false}, // ended inside an update
		{0xfffffffe, 0xfffffffe, true},
		{0xfffffffe, 0, false}, // the count wrapped
	};
	for (const row &r : rows)
		EXPECT_EQ(gtod_seq_stable(r.start, r.end), r.stable) << r.start << " " << r.end;

	// A reader interleaved with the writer at each barrier never passes
	// with a half-written record.
	vsyscall_gtod_data g{};
	vgtod_update(g, source(100, 1ULL << 20), [] {});
	const __UINT32_TYPE__ before = g.seq;
	__UINT32_TYPE__ mid = 0;
	vgtod_update(g, source(200, 2ULL << 20), [&] { mid = g.seq; });
	EXPECT_FALSE(gtod_seq_stable(mid, g.seq));
	EXPECT_FALSE(gtod_seq_stable(before, g.seq));
	EXPECT_EQ(g.wall_time_sec, 200);
}

TEST(VgtodRules, MonotonicFieldsAreNormalised)
{
	vsyscall_gtod_data g{};
	// wall 5000 s + 0.5 s; wall-to-monotonic -100 s + 0.999999999 s.
	vgtod_update(g, source(5000, 500000000ULL << 20), [] {});
	EXPECT_EQ(g.wall_time_sec, 5000);
	EXPECT_EQ(g.wall_time_snsec, 500000000ULL << 20);
	EXPECT_EQ(g.monotonic_time_sec, 4901);
	EXPECT_EQ(g.monotonic_time_snsec, 499999999ULL << 20);
	EXPECT_EQ(g.wall_time_coarse_sec, 5000);
	EXPECT_EQ(g.wall_time_coarse_nsec, 500000000);
	EXPECT_EQ(g.monotonic_time_coarse_sec, 4901);
	EXPECT_EQ(g.monotonic_time_coarse_nsec, 499999999);
	EXPECT_EQ(g.vclock_mode, 1);
	EXPECT_EQ(g.mult, 1u << 20);
	EXPECT_EQ(g.cycle_last, 1000u);
}
