// The balloon's arithmetic: the credit, the step the worker takes, its
// back-off, the hot-plug region, the extra regions and kilobytes.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/xen/balloon_rules.h"

using namespace balloon_rules;

namespace {

struct balloon_stats start_stats(unsigned long pages)
{
	struct balloon_stats s = {};
	s.current_pages = s.target_pages = pages;
	s.schedule_delay = 1;
	s.max_schedule_delay = 32;
	s.retry_count = 1;
	return s;
}

TEST(XenBalloonRules, StepFollowsTheCredit)
{
	struct Case {
		unsigned long target, current, hotplug_pages, balloon_low, balloon_hotplug;
		step expected;
		long credit;
	} cases[] = {
		{1000, 1000, 0, 0, 0, step::none, 0},
		{900, 1000, 0, 0, 0, step::inflate, -100},
		{1100, 1000, 0, 50, 0, step::deflate, 100},
		{1100, 1000, 0, 0, 30, step::use_hotplugged, 100},
		{1100, 1000, 0, 0, 0, step::hotplug, 100},
		{1100, 1000, 100, 0, 0, step::none, 0},
		{1100, 1000, 150, 0, 0, step::inflate, -50},
	};
	for (const Case &c : cases) {
		struct balloon_stats s = start_stats(c.current);
		s.target_pages = c.target;
		s.hotplug_pages = c.hotplug_pages;
		s.balloon_low = c.balloon_low;
		s.balloon_hotplug = c.balloon_hotplug;
		EXPECT_EQ(current_credit(s), c.credit) << c.target << " " << c.current;
		EXPECT_EQ(choose_step(s), c.expected) << c.target << " " << c.current;
	}
}

TEST(XenBalloonRules, LimitedRetriesStopAfterThreeFailures)
{
	struct balloon_stats s = start_stats(100);
	s.max_retry_count = 3;
	EXPECT_EQ(update_schedule(s, BP_EAGAIN), BP_EAGAIN);
	EXPECT_EQ(update_schedule(s, BP_EAGAIN), BP_EAGAIN);
	EXPECT_EQ(update_schedule(s, BP_EAGAIN), BP_ECANCELED);
	EXPECT_EQ(s.retry_count, 1u);
	EXPECT_EQ(s.schedule_delay, 1u);
}

TEST(XenBalloonRules, UnlimitedRetriesDoubleTheDelayUpToTheCap)
{
	struct balloon_stats s = start_stats(100);
	std::vector<unsigned long> delays;
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(update_schedule(s, BP_EAGAIN), BP_EAGAIN);
		delays.push_back(s.schedule_delay);
	}
	EXPECT_EQ(delays, (std::vector<unsigned long>{2, 4, 8, 16, 32, 32, 32, 32}));
	// A success resets both.
	EXPECT_EQ(update_schedule(s, BP_DONE), BP_DONE);
	EXPECT_EQ(s.schedule_delay, 1u);
	EXPECT_EQ(s.retry_count, 1u);
	// A cancelled step stays cancelled and changes nothing.
	s.retry_count = 5;
	EXPECT_EQ(update_schedule(s, BP_ECANCELED), BP_ECANCELED);
	EXPECT_EQ(s.retry_count, 5u);
}

TEST(XenBalloonRules, HotplugAddsWholeSectionsFromTheNextSection)
{
	struct Case {
		unsigned long max_pfn, credit, start, pages;
	} cases[] = {
		{65536, 1, 65536, 32768},
		{65537, 32768, 98304, 32768},
		{70000, 32769, 98304, 65536},
		{0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		const hotplug_region r = hotplug_region_for(c.max_pfn, c.credit);
		EXPECT_EQ(r.start_pfn, c.start) << c.max_pfn;
		EXPECT_EQ(r.nr_pages, c.pages) << c.credit;
	}
}

TEST(XenBalloonRules, ExtraRegionPages)
{
	struct Case {
		u64 start, size;
		unsigned long max_pfn, first, end;
	} cases[] = {
		{0x100000, 0x10000, 1000, 256, 272},
		{0x100001, 0x10fff, 1000, 257, 273},
		{0x100000, 0x100000, 300, 256, 300},
		{0x200000, 0x1000, 100, 512, 512}, // beyond max_pfn: empty
	};
	for (const Case &c : cases) {
		const pfn_range r = extra_region_pages(c.start, c.size, c.max_pfn);
		EXPECT_EQ(r.start, c.first) << c.start;
		EXPECT_EQ(r.end, c.end) << c.start;
	}
}

TEST(XenBalloonRules, Kilobytes)
{
	EXPECT_EQ(kb_to_pages(1024), 256u);
	EXPECT_EQ(pages_to_bytes(kb_to_pages(1024)), 1048576u);
	EXPECT_EQ(pages_to_kb(256), 1024u);
	EXPECT_EQ(bytes_to_pages(1ull << 30), 262144u);
	EXPECT_EQ(kb_to_pages(3), 0u);
}

} // namespace
