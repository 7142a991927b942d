// The text rules of the /proc/sys value handlers: number bases and
// separators, element bounds and conversions, how much of a write is
// consumed, and the refusals that replace silent truncation and skipping.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../../kernel/sysctl_vec.h"

namespace {

using sysctl_vec::IntConv;

// Writes text into n 32-bit elements with the given conversion and bounds.
struct IntWrite {
	std::vector<int> data;
	sysctl_vec::VecResult res;
};

IntWrite write_ints(const char *text, size_t n, IntConv conv = IntConv::plain, const int *min = nullptr,
		    const int *max = nullptr)
{
	IntWrite w{std::vector<int>(n, -7), {}};
	std::string copy(text);
	w.res = sysctl_vec::write_vec(copy.c_str(), copy.size(), n, [&](size_t i, bool neg, unsigned long lval) {
		int val;
		if (!sysctl_vec::int_to_element(conv, neg, lval, &val))
			return false;
		if ((min && val < *min) || (max && val > *max))
			return false;
		w.data[i] = val;
		return true;
	});
	return w;
}

struct Row {
	const char *text;
	int err;	 // 0 or the error
	size_t consumed; // when err is 0
	int value;	 // element 0 when err is 0
};

TEST(SysctlIntWrite, BasesSeparatorsAndRefusals)
{
	const Row rows[] = {
		{"5", 0, 1, 5},
		{"5\n", 0, 2, 5},
		{" 0x10\n", 0, 6, 16},
		{"010", 0, 3, 8},
		{"-3", 0, 2, -3},
		{"2147483647", 0, 10, INT_MAX},
		{"-2147483648", 0, 11, INT_MIN},
		// One element: the rest after the separator stays unconsumed.
		{"1 2", 0, 2, 1},
		{"1\t2", 0, 2, 1},
		// Refused rather than truncated to 32 bits.
		{"4294967296", -EINVAL, 0, 0},
		{"2147483648", -EINVAL, 0, 0},
		{"-2147483649", -EINVAL, 0, 0},
		// Beyond 64 bits: refused rather than wrapped.
		{"18446744073709551616", -EINVAL, 0, 0},
		// All 21 characters used.
		{"000000000000000000001", -EINVAL, 0, 0},
		{"08", -EINVAL, 0, 0},
		{"x", -EINVAL, 0, 0},
		{"5x", -EINVAL, 0, 0},
		{"5,", -EINVAL, 0, 0},
		{"", -EINVAL, 0, 0},
		{"   ", -EINVAL, 0, 0},
		{"-", -EINVAL, 0, 0},
	};
	for (const Row &row : rows) {
		IntWrite w = write_ints(row.text, 1);
		EXPECT_EQ(w.res.err, row.err) << '"' << row.text << '"';
		if (!row.err) {
			EXPECT_EQ(w.res.len, row.consumed) << '"' << row.text << '"';
			EXPECT_EQ(w.data[0], row.value) << '"' << row.text << '"';
		}
	}
}

TEST(SysctlIntWrite, VectorsFillInOrderAndStopAtTheFirstBadElement)
{
	IntWrite w = write_ints("1 2\t3\n", 3);
	EXPECT_EQ(w.res.err, 0);
	EXPECT_EQ(w.res.len, 6u);
	EXPECT_EQ(w.data, (std::vector<int>{1, 2, 3}));

	// The first element is stored; the error of the second is reported.
	w = write_ints("1 x", 3);
	EXPECT_EQ(w.res.err, -EINVAL);
	EXPECT_EQ(w.data[0], 1);
	EXPECT_EQ(w.data[1], -7);

	// Fewer values than elements leave the rest alone.
	w = write_ints("4", 3);
	EXPECT_EQ(w.res.err, 0);
	EXPECT_EQ(w.data, (std::vector<int>{4, -7, -7}));
}

TEST(SysctlIntWrite, BoundsAreInclusive)
{
	const int min = 301, max = 4194304;
	EXPECT_EQ(write_ints("5", 1, IntConv::plain, &min, &max).res.err, -EINVAL);
	EXPECT_EQ(write_ints("301", 1, IntConv::plain, &min, &max).res.err, 0);
	EXPECT_EQ(write_ints("4194304", 1, IntConv::plain, &min, &max).res.err, 0);
	EXPECT_EQ(write_ints("4194305", 1, IntConv::plain, &min, &max).res.err, -EINVAL);
	// threads-max: at least one.
	const int one = 1;
	EXPECT_EQ(write_ints("0", 1, IntConv::plain, &one).res.err, -EINVAL);
	EXPECT_EQ(write_ints("-1", 1, IntConv::plain, &one).res.err, -EINVAL);
	EXPECT_EQ(write_ints("1", 1, IntConv::plain, &one).res.err, 0);
}

TEST(SysctlIntWrite, JiffiesConversions)
{
	// Seconds, clock ticks and milliseconds to 250 Hz jiffies.
	EXPECT_EQ(write_ints("2", 1, IntConv::jiffies).data[0], 500);
	EXPECT_EQ(write_ints("100", 1, IntConv::userhz_jiffies).data[0], 250);
	EXPECT_EQ(write_ints("1", 1, IntConv::ms_jiffies).data[0], 1); // rounded up
	EXPECT_EQ(write_ints("8", 1, IntConv::ms_jiffies).data[0], 2);
	// Results that do not fit the element are refused, not truncated.
	EXPECT_EQ(write_ints("8589935", 1, IntConv::jiffies).res.err, -EINVAL);
	EXPECT_EQ(write_ints("36893488147419104", 1, IntConv::jiffies).res.err, -EINVAL);
	EXPECT_EQ(write_ints("3689348814741910301", 1, IntConv::userhz_jiffies).res.err, -EINVAL);
	EXPECT_EQ(write_ints("8589934592", 1, IntConv::ms_jiffies).res.err, -EINVAL);
}

std::string read_ints(const std::vector<int> &data, IntConv conv, size_t room = 256)
{
	std::vector<char> out(room + 1, 0);
	size_t n = sysctl_vec::read_vec(out.data(), room, data.size(), [&](size_t i, bool *neg, unsigned long *lval) {
		sysctl_vec::int_from_element(conv, data[i], neg, lval);
	});
	return std::string(out.data(), n);
}

TEST(SysctlIntRead, TabsBetweenElementsAndANewlineAfter)
{
	EXPECT_EQ(read_ints({4, 4, 1, 7}, IntConv::plain), "4\t4\t1\t7\n");
	EXPECT_EQ(read_ints({-5}, IntConv::plain), "-5\n");
	EXPECT_EQ(read_ints({INT_MIN}, IntConv::plain), "-2147483648\n");
	EXPECT_EQ(read_ints({1250}, IntConv::jiffies), "5\n"); // printk_ratelimit
	EXPECT_EQ(read_ints({251}, IntConv::jiffies), "1\n");	// rounded down
	EXPECT_EQ(read_ints({250}, IntConv::userhz_jiffies), "100\n");
	EXPECT_EQ(read_ints({2}, IntConv::ms_jiffies), "8\n");
	// A short buffer takes what fits.
	EXPECT_EQ(read_ints({12345}, IntConv::plain, 3), "123");
}

// The unsigned-long elements: negative values refused like the integer
// handlers refuse theirs, instead of skipped with success.
TEST(SysctlUlongWrite, NegativeValuesAreRefused)
{
	unsigned long data = 7;
	std::string text = "-1";
	auto res = sysctl_vec::write_vec(text.c_str(), text.size(), 1, [&](size_t, bool neg, unsigned long v) {
		if (neg && v)
			return false;
		data = v;
		return true;
	});
	EXPECT_EQ(res.err, -EINVAL);
	EXPECT_EQ(data, 7ul);
}

} // namespace
