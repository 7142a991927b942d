// The Xen guest's core rules: multicall batch arithmetic (when a batch is
// sent early, argument alignment, extension) and the compat forms' record
// copies (what goes in, what comes back).
#include <gtest/gtest.h>

#include "../../arch/x86/xen/multicalls_rules.h"
#include "../../drivers/xen/fallback_rules.h"

namespace {

using namespace multicall_rules;
using xen_fallback_rules::compat_call;

TEST(MulticallRules, ArgumentBytesStartOnEightByteBoundaries)
{
	EXPECT_EQ(aligned_args(0), 0u);
	EXPECT_EQ(aligned_args(1), 8u);
	EXPECT_EQ(aligned_args(8), 8u);
	EXPECT_EQ(aligned_args(500), 504u);
}

TEST(MulticallRules, AnEntryFlushesWhenEntriesOrBytesRunOut)
{
	struct Case {
		unsigned int mcidx, argidx;
		size_t args;
		flush_reason expected;
	} cases[] = {
		{0, 0, 0, flush_reason::none},
		{31, 0, 0, flush_reason::none},
		{32, 0, 0, flush_reason::batch},
		{32, 500, 16, flush_reason::batch}, // entries are checked first
		{1, 500, 16, flush_reason::args},   // 504 + 16 passes the end
		{1, 480, 24, flush_reason::none},   // 480 + 24 = 504
		{1, 488, 24, flush_reason::args},   // 488 + 24 reaches 512
		{0, 0, 511, flush_reason::none},
		{0, 0, 512, flush_reason::args},
	};
	for (const Case &c : cases)
		EXPECT_EQ(entry_flush(c.mcidx, c.argidx, c.args), c.expected)
			<< c.mcidx << " " << c.argidx << " " << c.args;
}

TEST(MulticallRules, ExtensionNeedsALastEntryOfTheSameHypercallAndRoom)
{
	EXPECT_EQ(extend_check(0, 0, 1, 0, 16), extend_result::bad_op);
	EXPECT_EQ(extend_check(3, 26, 1, 16, 16), extend_result::bad_op);
	EXPECT_EQ(extend_check(3, 1, 1, 16, 16), extend_result::ok);
	EXPECT_EQ(extend_check(3, 1, 1, 496, 16), extend_result::no_space);
	EXPECT_EQ(extend_check(3, 1, 1, 495, 16), extend_result::ok);
}

TEST(MulticallRules, CallbacksAndIssue)
{
	EXPECT_FALSE(callback_flush(31));
	EXPECT_TRUE(callback_flush(32));
	EXPECT_TRUE(issue_flushes(0, 0));
	EXPECT_TRUE(issue_flushes(0, 1));
	EXPECT_FALSE(issue_flushes(1, 1));
	EXPECT_TRUE(issue_flushes(1, 2));
	EXPECT_FALSE(issue_flushes(2, 2));
	EXPECT_TRUE(issue_flushes(2, 0));
}

TEST(CompatRules, OutputIsCopiedBackOnlyForCommandsThatHaveIt)
{
	struct Case {
		compat_call call;
		int cmd, back, in;
	} cases[] = {
		{compat_call::event_channel, 0, 12, 12}, {compat_call::event_channel, 1, 12, 12},
		{compat_call::event_channel, 2, 12, 12}, {compat_call::event_channel, 3, 0, 4},
		{compat_call::event_channel, 4, 0, 4},	 {compat_call::event_channel, 5, 24, 24},
		{compat_call::event_channel, 6, 8, 8},	 {compat_call::event_channel, 7, 8, 8},
		{compat_call::event_channel, 8, 0, 8},	 {compat_call::event_channel, 9, 0, 4},
		{compat_call::event_channel, 11, xen_fallback_rules::UNKNOWN_COMMAND, 24},
		{compat_call::physdev, 4, 0, 0},	 {compat_call::physdev, 5, 8, 8},
		{compat_call::physdev, 6, 0, 4},	 {compat_call::physdev, 7, 0, 16},
		{compat_call::physdev, 8, 16, 16},	 {compat_call::physdev, 9, 0, 16},
		{compat_call::physdev, 10, 8, 8},
		{compat_call::physdev, 12, xen_fallback_rules::UNKNOWN_COMMAND, 16},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(xen_fallback_rules::copy_back_bytes(c.call, c.cmd), c.back) << c.cmd;
		EXPECT_EQ(xen_fallback_rules::copy_in_bytes(c.call, c.cmd), static_cast<unsigned int>(c.in)) << c.cmd;
	}
}

} // namespace
