// The grant table's arithmetic and free list: frames and list pages for a
// number of references, the flags refused for sub-page and transitive
// grants, taking and putting back references, and the retry of a
// paged-out target.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/xen/grant_table_rules.h"

namespace {

using namespace grant_table_rules;

struct Links {
	std::vector<u32> v;
	explicit Links(size_t n) : v(n, 0xDEADBEEF) {}
	auto fn()
	{
		return [this](u32 r) -> u32 & { return v.at(r); };
	}
};

std::vector<u32> walk(Links &l, u32 head)
{
	std::vector<u32> out;
	for (u32 r = head; r != LIST_END; r = l.v.at(r)) {
		out.push_back(r);
		if (out.size() > l.v.size())
			break;
	}
	return out;
}

TEST(grant_table_rules, sizes)
{
	struct Case {
		unsigned int frames, per_frame, list, status;
	} cases[] = {
		{1, 512, 1, 1}, {4, 512, 2, 1}, {3, 512, 2, 1}, {4, 256, 1, 1},
		{8, 256, 2, 1}, {9, 256, 3, 2}, {32, 512, 16, 4}, {0, 512, 0, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(list_pages(c.frames, c.per_frame), c.list) << c.frames << "x" << c.per_frame;
		EXPECT_EQ(status_frames(c.frames), c.status) << c.frames;
	}
}

TEST(grant_table_rules, extra_frames_cover_the_shortfall)
{
	EXPECT_EQ(extra_frames(600, 504, 512), 1u);
	EXPECT_EQ(extra_frames(504, 504, 512), 0u);
	EXPECT_EQ(extra_frames(1, 0, 512), 1u);
	EXPECT_EQ(extra_frames(1017, 504, 512), 2u);
	EXPECT_EQ(extra_frames(1016, 504, 512), 1u);
	EXPECT_EQ(extra_frames(300, 0, 256), 2u);
}

TEST(grant_table_rules, refused_flags)
{
	struct Case {
		int flags;
		bool subpage, trans;
	} cases[] = {
		{0, true, true},	  {0x4, true, true},   {0x1, false, true}, {0x2, false, false},
		{0x3, false, false},	  {0x8, false, false}, {0x10, false, false},
		{0x100, true, false},	  {0x20, true, true},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(subpage_flags_allowed(c.flags), c.subpage) << c.flags;
		EXPECT_EQ(trans_flags_allowed(c.flags), c.trans) << c.flags;
	}
}

TEST(grant_table_rules, boot_chain_and_take)
{
	Links l(512);
	chain(l.fn(), 8, 512 - 8, LIST_END);
	u32 head = 8;
	EXPECT_EQ(walk(l, head).size(), 504u);
	EXPECT_EQ(take(l.fn(), head, 1), 8u);
	EXPECT_EQ(l.v[8], LIST_END);
	EXPECT_EQ(head, 9u);
	const u32 first = take(l.fn(), head, 3);
	EXPECT_EQ(first, 9u);
	EXPECT_EQ(walk(l, first), (std::vector<u32>{9, 10, 11}));
	EXPECT_EQ(head, 12u);
}

TEST(grant_table_rules, growth_links_new_references_before_the_old_head)
{
	// One frame with 504 free, then one more frame: 600 are taken, the
	// new references come first and the old free list follows.
	Links l(1024);
	chain(l.fn(), 8, 504, LIST_END);
	u32 head = 8;
	chain(l.fn(), 512, 512, head);
	head = 512;
	const u32 first = take(l.fn(), head, 600);
	const std::vector<u32> got = walk(l, first);
	ASSERT_EQ(got.size(), 600u);
	EXPECT_EQ(got.front(), 512u);
	EXPECT_EQ(got[511], 1023u);
	EXPECT_EQ(got[512], 8u);
	EXPECT_EQ(got.back(), 95u);
	EXPECT_EQ(l.v[95], LIST_END);
	EXPECT_EQ(head, 96u);
	EXPECT_EQ(walk(l, head).size(), 416u);
}

TEST(grant_table_rules, put_back_counts_and_links_in_front)
{
	Links l(64);
	chain(l.fn(), 8, 56, LIST_END);
	u32 head = 8;
	const u32 mine = take(l.fn(), head, 5);
	EXPECT_EQ(put_list(l.fn(), head, LIST_END), 0u);
	EXPECT_EQ(head, 13u);
	EXPECT_EQ(put_list(l.fn(), head, mine), 5u);
	EXPECT_EQ(head, 8u);
	EXPECT_EQ(walk(l, head).size(), 56u);
}

TEST(grant_table_rules, retry_of_a_paged_out_target)
{
	struct Case {
		int eagains; // tries that answer -12 before the answer
		s16 answer;
		s16 final_status;
		bool gave_up;
		unsigned int tries, slept;
	} cases[] = {
		{0, 0, 0, false, 1, 0},
		{1, 0, 0, false, 2, 1},
		{3, -3, -3, false, 4, 1 + 2 + 3},
		{254, 0, 0, false, 255, 254 * 255 / 2},
		{255, 0, -9, true, 255, 255 * 256 / 2},
		{1000, 0, -9, true, 255, 255 * 256 / 2},
	};
	for (const Case &c : cases) {
		unsigned int tries = 0, slept = 0;
		bool gave_up = false;
		const s16 s = retry_eagain(
			[&]() -> s16 { return tries++ < static_cast<unsigned int>(c.eagains) ? STATUS_EAGAIN : c.answer; },
			[&](unsigned int ms) { slept += ms; }, &gave_up);
		EXPECT_EQ(s, c.final_status) << c.eagains;
		EXPECT_EQ(gave_up, c.gave_up) << c.eagains;
		EXPECT_EQ(tries, c.tries) << c.eagains;
		EXPECT_EQ(slept, c.slept) << c.eagains;
	}
}

} // namespace
