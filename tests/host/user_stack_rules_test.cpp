// The recorder's walk of a user frame-pointer chain: where it stops, and
// that it never writes past the array.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <asm/user_stack_rules.h>

namespace {

using user_stack_rules::record_user_frames;
using user_stack_rules::user_frame;

constexpr unsigned long LIMIT = 0x00007ffffffff000UL;

// A user stack made of frames at chosen addresses; anything else reads
// as a fault.
struct fake_stack {
	std::map<unsigned long, user_frame> frames;
	bool operator()(unsigned long at, user_frame &out) const
	{
		auto it = frames.find(at);
		if (it == frames.end())
			return false;
		out = it->second;
		return true;
	}
};

std::vector<unsigned long> walk(const fake_stack &s, unsigned long bp, unsigned long sp,
				unsigned int max, unsigned long limit = LIMIT)
{
	std::vector<unsigned long> entries(max + 1, 0xdeadUL);
	unsigned int nr = 0;
	record_user_frames(entries.data(), nr, max, 0x401000, bp, sp, limit, s);
	EXPECT_EQ(entries[max], 0xdeadUL) << "wrote past the array";
	entries.resize(nr);
	return entries;
}

} // namespace

TEST(UserStackRules, FollowsTheChainUntilAFrameCannotBeRead)
{
	fake_stack s{{{0x7000, {0x7100, 0x401111}}, {0x7100, {0x7200, 0x402222}}}};
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 16),
		  (std::vector<unsigned long>{0x401000, 0x401111, 0x402222}));
}

TEST(UserStackRules, AFrameThatPointsToItselfIsRecordedOnce)
{
	fake_stack s{{{0x7000, {0x7100, 0x401111}}, {0x7100, {0x7100, 0x402222}}}};
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 16),
		  (std::vector<unsigned long>{0x401000, 0x401111, 0x402222}));
}

TEST(UserStackRules, ALoopThroughTwoFramesEndsWhenTheArrayIsFull)
{
	fake_stack s{{{0x7000, {0x7100, 0x401111}}, {0x7100, {0x7000, 0x402222}}}};
	auto got = walk(s, 0x7000, 0x6f00, 5);
	EXPECT_EQ(got, (std::vector<unsigned long>{0x401000, 0x401111, 0x402222, 0x401111, 0x402222}));
}

TEST(UserStackRules, StopsAtAFrameBelowTheStackPointer)
{
	fake_stack s{{{0x7000, {0x6000, 0x401111}}, {0x6000, {0x7200, 0x402222}}}};
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 16), (std::vector<unsigned long>{0x401000, 0x401111}));
}

TEST(UserStackRules, StopsAtAFrameReachingPastTheLimit)
{
	const unsigned long top = LIMIT - 8;
	fake_stack s{{{0x7000, {top, 0x401111}}, {top, {0x7000, 0x402222}}}};
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 16), (std::vector<unsigned long>{0x401000, 0x401111}));
	// A frame pointer near the top of the address space does not wrap
	// past the limit check.
	fake_stack wrap{{{~0UL - 7, {0x7000, 0x401111}}}};
	EXPECT_EQ(walk(wrap, ~0UL - 7, 0x6f00, 16), (std::vector<unsigned long>{0x401000}));
}

TEST(UserStackRules, ZeroReturnAddressesAreLeftOut)
{
	fake_stack s{{{0x7000, {0x7100, 0}}, {0x7100, {0x7100, 0x402222}}}};
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 16), (std::vector<unsigned long>{0x401000, 0x402222}));
}

TEST(UserStackRules, AFullArrayTakesNothing)
{
	fake_stack s{{{0x7000, {0x7100, 0x401111}}}};
	EXPECT_TRUE(walk(s, 0x7000, 0x6f00, 0).empty());
	EXPECT_EQ(walk(s, 0x7000, 0x6f00, 1), (std::vector<unsigned long>{0x401000}));
}
