// fanotify's argument checks and record mask as the kernel runs them.
#include <gtest/gtest.h>

#include <cstdint>

#include "../../fs/notify/fanotify/fanotify_rules.h"

namespace {

using namespace fanotify_rules;

TEST(FanotifyRules, InitFlags)
{
	struct Case {
		u32 flags, event_f_flags;
		int error;
	} cases[] = {
		{0, 0, 0},           {0x3F & ~0x0C, 0, 0},   {0x04, 0, 0},        {0x08, 0, 0},
		{0x0C, 0, -EINVAL},  {0x40, 0, -EINVAL},     {0, 2, 0},           {0, 3, -EINVAL},
		{0, 0x001C9C03 & ~1u, 0}, {0, 0x00000040, -EINVAL}, {0, 0x00200000, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check_init(c.flags, c.event_f_flags), c.error) << std::hex << c.flags << " " << c.event_f_flags;
	EXPECT_EQ(class_priority(0), 0u);
	EXPECT_EQ(class_priority(0x04), 1u);
	EXPECT_EQ(class_priority(0x08), 2u);
}

TEST(FanotifyRules, MarkArguments)
{
	struct Case {
		u32 flags;
		u64 mask;
		int error;
		u32 out_flags, out_mask;
	} cases[] = {
		{0x01, 0x20, 0, 0x01, 0x20},
		{0x02, 0x3B, 0, 0x02, 0x3B},
		{0x01, 0x40000020, 0, 0x101, 0x20},       // the directory bit becomes a flag
		{0x01, 0x08000001, 0, 0x01, 0x08000001},  // children's events
		{0x03, 0x20, -EINVAL, 0, 0},              // add and remove
		{0x01, 0, -EINVAL, 0, 0},                 // nothing to add
		{0x00, 0x20, -EINVAL, 0, 0},              // no operation
		{0x80, 0, 0, 0x80, 0},                    // flush
		{0x90, 0, 0, 0x90, 0},                    // flush mount marks
		{0xA0, 0, -EINVAL, 0, 0},                 // flush with another flag
		{0x81, 0x20, -EINVAL, 0, 0},              // flush and add
		{0x100, 0x20, -EINVAL, 0, 0},             // unknown flag
		{0x01, 0x10000, -EINVAL, 0, 0},           // permission event
		{0x01, 0x20000, -EINVAL, 0, 0},           // permission event
		{0x01, 0x100, -EINVAL, 0, 0},             // not a fanotify event
		{0x01, 1ull << 32, -EINVAL, 0, 0},        // upper half
	};
	for (const auto &c : cases) {
		const MarkArgs a = check_mark(c.flags, c.mask);
		EXPECT_EQ(a.error, c.error) << std::hex << c.flags << " " << c.mask;
		if (!c.error) {
			EXPECT_EQ(a.flags, c.out_flags);
			EXPECT_EQ(a.mask, c.out_mask);
		}
	}
}

TEST(FanotifyRules, RecordMask)
{
	EXPECT_EQ(record_mask(0x08000020), 0x20u);
	EXPECT_EQ(record_mask(0x40000001), 0x1u);
	EXPECT_EQ(record_mask(0x00004000), 0x4000u);
	EXPECT_EQ(record_mask(0x0000001B), 0x1Bu);
}

TEST(FanotifyRules, MetadataLayout)
{
	EXPECT_EQ(sizeof(fanotify_event_metadata), 24u);
	EXPECT_EQ(offsetof(fanotify_event_metadata, mask), 8u);
	EXPECT_EQ(offsetof(fanotify_event_metadata, fd), 16u);
	EXPECT_EQ(offsetof(fanotify_event_metadata, pid), 20u);
}

} // namespace
