// The "crashkernel=" grammar: the plain, ranges and suffixed forms, and
// which occurrence counts.
#include <gtest/gtest.h>

#include "case_names.h"

#include <string>

#include "arch_setup_support.h"
#include <varno/errno.h>
#include <varno/crash_reserve.h>

namespace {

constexpr unsigned long long M = 1ULL << 20, G = 1ULL << 30;

enum class Form { plain, high, low };

struct Case {
	const char *name;
	const char *cmdline;
	Form form;
	unsigned long long ram;
	int result;
	unsigned long long size, base;
	const char *message; // expected warning, or nullptr for none
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Crashkernel : public ::testing::TestWithParam<Case> {};

TEST_P(Crashkernel, ParsesSizeAndBase)
{
	const Case &c = GetParam();
	std::string line = c.cmdline;
	unsigned long long size = 99, base = 99;
	captured_log().clear();
	int (*parse)(char *, unsigned long long, unsigned long long *, unsigned long long *) =
		c.form == Form::plain ? parse_crashkernel
		: c.form == Form::high ? parse_crashkernel_high
				       : parse_crashkernel_low;
	EXPECT_EQ(parse(line.data(), c.ram, &size, &base), c.result);
	if (c.result == 0) {
		EXPECT_EQ(size, c.size);
		EXPECT_EQ(base, c.base);
	}
	if (c.message)
		EXPECT_EQ(captured_log(), c.message);
	else
		EXPECT_EQ(captured_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Crashkernel,
	::testing::Values(
		Case{"size_only", "ro crashkernel=256M quiet", Form::plain, 4 * G, 0, 256 * M, 0, nullptr},
		Case{"size_at_offset", "crashkernel=64M@16M", Form::plain, 4 * G, 0, 64 * M, 16 * M, nullptr},
		Case{"at_without_number_is_offset_zero", "crashkernel=64M@", Form::plain, 4 * G, 0, 64 * M, 0, nullptr},
		Case{"offset_past_64_bits_is_refused", "crashkernel=16M@18446744073726328832", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
		Case{"ranges_pick_the_one_holding_ram", "crashkernel=512M-2G:64M,2G-:128M", Form::plain, 1 * G, 0, 64 * M, 0, nullptr},
		Case{"open_range_matches_large_ram", "crashkernel=512M-2G:64M,2G-:128M", Form::plain, 4 * G, 0, 128 * M, 0, nullptr},
		Case{"no_range_matches_small_ram", "crashkernel=512M-2G:64M,2G-:128M", Form::plain, 256 * M, 0, 0, 0, nullptr},
		Case{"ranges_with_offset", "crashkernel=0-:32M@48M", Form::plain, 1 * G, 0, 32 * M, 48 * M, nullptr},
		Case{"size_checked_on_every_range", "crashkernel=1G-2G:3G", Form::plain, 1536 * M, -EINVAL, 0, 0, "crashkernel: invalid size\n"},
		Case{"end_not_above_start", "crashkernel=2G-1G:64M", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: end <= start\n"},
		Case{"missing_dash", "crashkernel=2G:64M", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: '-' expected\n"},
		Case{"missing_colon", "crashkernel=1G-2G,64M:1", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: ':' expected\n"},
		Case{"missing_range_start", "crashkernel=x-2G:64M", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: Memory value expected\n"},
		Case{"missing_range_size", "crashkernel=1G-:x", Form::plain, 4 * G, -EINVAL, 0, 0, "Memory value expected\n"},
		Case{"missing_offset_after_ranges", "crashkernel=1G-:64M@", Form::plain, 4 * G, -EINVAL, 0, 0, "Memory value expected after '@'\n"},
		Case{"stray_character", "crashkernel=256Mx", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: unrecognized char\n"},
		Case{"no_number", "crashkernel=abc", Form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
		Case{"absent", "ro quiet", Form::plain, 4 * G, -EINVAL, 0, 0, nullptr},
		Case{"last_occurrence_counts", "crashkernel=256M crashkernel=128M", Form::plain, 4 * G, 0, 128 * M, 0, nullptr},
		Case{"plain_skips_high", "crashkernel=128M crashkernel=256M,high", Form::plain, 4 * G, 0, 128 * M, 0, nullptr},
		Case{"high_reads_only_high", "crashkernel=128M crashkernel=256M,high", Form::high, 4 * G, 0, 256 * M, 0, nullptr},
		Case{"high_absent", "crashkernel=128M", Form::high, 4 * G, -EINVAL, 0, 0, nullptr},
		Case{"low_form", "crashkernel=256M,high crashkernel=72M,low", Form::low, 4 * G, 0, 72 * M, 0, nullptr},
		Case{"low_without_number", "crashkernel=,low", Form::low, 4 * G, -EINVAL, 0, 0, "crashkernel: memory value expected\n"}),
	CaseName{});

} // namespace
