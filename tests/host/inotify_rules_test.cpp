// inotify's arithmetic as the kernel runs it: the watch-mask check, the mark
// mask, the mask a record shows, the padded name area and the merge rule.
#include <gtest/gtest.h>

#include <cstdint>

#include "../../fs/notify/inotify/inotify_rules.h"

namespace {

using namespace inotify_rules;

TEST(InotifyRules, MaskCheckNeedsOneKnownBit)
{
	struct Case {
		u32 mask;
		bool valid;
	} cases[] = {
		{0, false},          {0x00100000, false}, {0x08000000, false}, {0x00000001, true},
		{0x00000800, true},  {0x00002000, true},  {0x01000000, true},  {0x20000000, true},
		{0x80000000, true},  {0x40000000, true},  {0x00010000, false}, {0x10100000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mask_valid(c.mask), c.valid) << std::hex << c.mask;
}

TEST(InotifyRules, MarkMaskKeepsEventsOneShotAndExcludeUnlinked)
{
	EXPECT_EQ(mark_mask(0x00000100), 0x0800A100u);
	EXPECT_EQ(mark_mask(0x00000FFF), 0x0800AFFFu);
	// Only-directory, do-not-follow and mask-add steer the call only.
	EXPECT_EQ(mark_mask(0x23000001), 0x0800A001u);
	EXPECT_EQ(mark_mask(0x84000002), 0x8C00A002u);
}

TEST(InotifyRules, RecordMaskDropsTheChildBit)
{
	EXPECT_EQ(user_mask(0x08000100), 0x00000100u);
	EXPECT_EQ(user_mask(0x48000200), 0x40000200u);
	EXPECT_EQ(user_mask(0x00004000), 0x00004000u);
	EXPECT_EQ(user_mask(0x00008000), 0x00008000u);
	EXPECT_EQ(user_mask(0x10000040), 0x00000040u);
}

TEST(InotifyRules, NameAreaIsPaddedToSixteen)
{
	struct Case {
		u32 len, area;
	} cases[] = {{0, 0}, {1, 16}, {14, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {255, 256}};
	for (const auto &c : cases)
		EXPECT_EQ(name_area(c.len), c.area) << c.len;
}

TEST(InotifyRules, MergeOnlyIdenticalEventsAndNeverARemovalNotice)
{
	int a = 0, b = 0;
	EXPECT_TRUE(events_merge(0x1, &a, 3, "abc", 0x1, &a, 3, "abc"));
	EXPECT_TRUE(events_merge(0x2, &a, 0, nullptr, 0x2, &a, 0, nullptr));
	EXPECT_FALSE(events_merge(0x1, &a, 3, "abc", 0x2, &a, 3, "abc"));
	EXPECT_FALSE(events_merge(0x1, &a, 3, "abc", 0x1, &b, 3, "abc"));
	EXPECT_FALSE(events_merge(0x1, &a, 3, "abc", 0x1, &a, 3, "abd"));
	EXPECT_FALSE(events_merge(0x1, &a, 3, "abc", 0x1, &a, 2, "ab"));
	EXPECT_FALSE(events_merge(0x8000, nullptr, 0, nullptr, 0x8000, nullptr, 0, nullptr));
}

} // namespace
