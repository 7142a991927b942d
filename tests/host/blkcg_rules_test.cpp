// Block control groups as user space writes them and throttling counts
// them: the "MAJ:MIN VALUE" setting every per-device file takes, and the
// waits, allowances and slice trims of the throttling policy, with the
// cases worked out by hand beside each row.
#include <gtest/gtest.h>

#include <varno/errno.h>

#include "../../block/blk-cgroup-conf.h"
#include "../../block/blk-throttle-rules.h"

namespace {

TEST(DeviceSetting, Table)
{
	struct {
		const char *input;
		int result;
		unsigned int major, minor;
		unsigned long long v;
	} cases[] = {
		{"8:0 1048576", 0, 8, 0, 1048576},
		{"8:0 1048576\n", 0, 8, 0, 1048576},
		{"  254:16   0", 0, 254, 16, 0},
		{"8:0 18446744073709551615", 0, 8, 0, 18446744073709551615ULL},
		{"8:0 100 trailing words", 0, 8, 0, 100}, // the scan stops after the value
		{"8:0 1048576extra", 0, 8, 0, 1048576},
		{"8:0", -EINVAL},	  // no value
		{"8:0 ", -EINVAL},
		{"8 0 100", -EINVAL},	  // no colon
		{"8:x 100", -EINVAL},
		{"x:0 100", -EINVAL},
		{"", -EINVAL},
		{"8:0 abc", -EINVAL},
		{":0 100", -EINVAL},
	};
	for (const auto &c : cases) {
		unsigned int major = 77, minor = 77;
		u64 v = 77;
		EXPECT_EQ(blkg_conf_parse(c.input, &major, &minor, &v), c.result) << "'" << c.input << "'";
		if (c.result == 0) {
			EXPECT_EQ(major, c.major) << c.input;
			EXPECT_EQ(minor, c.minor) << c.input;
			EXPECT_EQ(v, c.v) << c.input;
		} else {
			EXPECT_EQ(major, 77u) << "nothing stored for '" << c.input << "'";
			EXPECT_EQ(v, 77u);
		}
	}
}

using namespace throtl_rules;

static_assert(slice == 25);

TEST(ThrottleArithmetic, ScaleIsExactAndSaturates)
{
	struct {
		u64 rate, ticks, want;
	} cases[] = {
		{1048576, 25, 104857}, // 1048576 × 25 / 250 = 104857.6
		{1048576, 250, 1048576},
		{1, 25, 0},
		{249, 1, 0},
		{250, 1, 1},
		{~0ULL, 25, ~0ULL / 10},	       // the product overflows 64 bits, the result does not
		{~0ULL, 500, ~0ULL},		       // the result overflows: saturated
		{~0ULL / 250 * 250, 250, ~0ULL / 250 * 250}, // exact just below the top
		{1ULL << 60, 50, (1ULL << 60) / 5},   // 2^60 × 50 overflows 64 bits
		{0, 1000, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scale(c.rate, c.ticks), c.want) << c.rate << " x " << c.ticks;
}

TEST(ThrottleArithmetic, ByteLimitWaits)
{
	constexpr u64 mib = 1048576;
	struct {
		const char *what;
		u64 bps, bytes_disp, size;
		unsigned long elapsed, wait;
	} cases[] = {
		// The first slice allows 104857 bytes: 25 reads of 4 KiB fit.
		{"the 25th 4 KiB read fits", mib, 24 * 4096, 4096, 0, 0},
		// The 26th: 1639 bytes over give 0 ticks, raised to 1, plus the
		// 25 ticks of rounding.
		{"the 26th waits 26 ticks", mib, 25 * 4096, 4096, 0, 26},
		{"later in the slice the rounding shrinks", mib, 25 * 4096, 4096, 10, 16},
		// 10 ticks into a slice round to 25: still 104857 allowed.
		{"exactly the allowance fits", mib, 104857 - 4096, 4096, 10, 0},
		{"one byte over waits one tick plus rounding", mib, 104857 - 4095, 4096, 10, 1 + 15},
		// Two slices in (elapsed 30 rounds to 50): 209715 allowed.
		{"a second slice doubles the allowance", mib, 200000, 9715, 30, 0},
		// (4194304 - 104857) × 250 / 1048576 = 975, plus 25 of rounding.
		{"a large excess waits its whole time", mib, 0, 4 * mib, 0, 1000},
		{"no byte limit", no_bps_limit, 1ULL << 40, 1ULL << 30, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bps_wait(c.bps, c.bytes_disp, c.size, c.elapsed), c.wait) << c.what;
}

TEST(ThrottleArithmetic, OperationLimitWaits)
{
	struct {
		const char *what;
		u32 iops, io_disp;
		unsigned long elapsed, wait;
	} cases[] = {
		// One per second allows nothing in a fresh slice (25 / 250 = 0):
		// (0 + 1) × 250 / 1 + 1 = 251 ticks.
		{"an iops limit of 1 holds even the first I/O", 1, 0, 0, 251},
		{"its wait shrinks with the slice's age", 1, 0, 100, 151},
		{"ten per second allow one per slice", 10, 0, 0, 0},
		{"the second of them waits", 10, 1, 0, 2 * 250 / 10 + 1},
		{"no operation limit", no_iops_limit, 4000000000U, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(iops_wait(c.iops, c.io_disp, c.elapsed), c.wait) << c.what;
}

TEST(ThrottleArithmetic, BothLimitsTakeTheByteWaitFirst)
{
	// Bytes over: their wait, whatever the operations say.
	EXPECT_EQ(dispatch_wait(1048576, 1, 25 * 4096, 0, 4096, 0), 26u);
	// Bytes fine, operations over: the operation wait.
	EXPECT_EQ(dispatch_wait(1048576, 1, 0, 0, 4096, 0), 251u);
	EXPECT_EQ(dispatch_wait(no_bps_limit, no_iops_limit, ~0ULL / 2, ~0U / 2, 1, 0), 0u);
}

TEST(ThrottleArithmetic, TrimGivesBackWholeSlices)
{
	struct {
		u64 bps;
		u32 iops;
		unsigned long n;
		u64 bytes, io;
	} cases[] = {
		{1048576, no_iops_limit, 1, 104857, 429496729},
		{1048576, 10, 4, 419430, 4},
		{no_bps_limit, 1, 1, ~0ULL / 10, 0},
		{1000, 1000, 0, 0, 0},
	};
	for (const auto &c : cases) {
		const trim t = trim_amount(c.bps, c.iops, c.n);
		EXPECT_EQ(t.bytes, c.bytes) << c.bps << " over " << c.n;
		EXPECT_EQ(t.io, c.io) << c.iops << " over " << c.n;
	}
}

TEST(ThrottleArithmetic, TicksAcrossWrapAround)
{
	const unsigned long top = ~0UL - 10;
	EXPECT_TRUE(tick_before(top, top + 20));
	EXPECT_TRUE(tick_in_range(top + 15, top, top + 25));
	EXPECT_FALSE(tick_in_range(top + 26, top, top + 25));
	EXPECT_EQ(round_up_to_slice(0), 0u);
	EXPECT_EQ(round_up_to_slice(1), 25u);
	EXPECT_EQ(round_up_to_slice(25), 25u);
	EXPECT_EQ(round_up_to_slice(26), 50u);
	EXPECT_EQ(counted_ticks(0), 25u);
	EXPECT_EQ(counted_ticks(26), 50u);
}

} // namespace
