// The Nehalem-EX and Westmere-EX uncore field arithmetic: an M-box event
// moved between the four FVC fields keeps its field's bits and the
// common part, its inc_sel follows; the register is shared under the
// common part and the fields in use; the R-box's paired positions and
// their QLX bytes; the slot packing of M-box events; the B-box events that
// use match and mask.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/perf_event_intel_uncore_nhmex_rules.h"

using namespace nhmex_rules;

namespace {

TEST(UncoreNhmexFvc, FieldMasksPerModel)
{
	EXPECT_EQ(fvc_field_mask(NHMEX_FVC, 0), 0x3800ULL);
	EXPECT_EQ(fvc_field_mask(NHMEX_FVC, 3), 0x7ULL << 20);
	EXPECT_EQ(fvc_field_mask(WSMEX_FVC, 0), 0x7000ULL);
	EXPECT_EQ(fvc_field_mask(WSMEX_FVC, 3), 0x7ULL << 21);
	// The fields and the common part never overlap.
	for (const fvc_layout &l : {NHMEX_FVC, WSMEX_FVC})
		for (int n = 0; n < NHMEX_M_FVC_FIELDS; n++)
			EXPECT_EQ(fvc_field_mask(l, n) & l.common, 0u) << n;
}

struct move_case {
	const char *name;
	fvc_layout layout;
	u64 value;
	int from, to;
	u64 moved;
};

TEST(UncoreNhmexFvc, MoveValueTable)
{
	const move_case cases[] = {
		// The Nehalem-EX alias bbox_cmds_read (fvc=0x2800: field 0 holds
		// 5) to field 1: 5 << 14.
		{"nhmex read 0->1", NHMEX_FVC, 0x2800, 0, 1, 0x14000},
		{"nhmex write 0->1", NHMEX_FVC, 0x2820, 0, 1, 0x14020},
		{"nhmex 0->3", NHMEX_FVC, 0x2800, 0, 3, 0x500000},
		{"nhmex 3->0 wraps back", NHMEX_FVC, 0x500000 | 0x7ff, 3, 0, 0x2800 | 0x7ff},
		// Bits of the other fields are dropped; the common part stays
		// (bit 23 is common on Nehalem-EX).
		{"nhmex other fields dropped", NHMEX_FVC, 0x800000 | 0x4000 | 0x2800, 0, 2, 0x800000 | 0xa0000},
		{"wsmex read 0->1", WSMEX_FVC, 0x5000, 0, 1, 0x28000},
		{"wsmex write 0->2", WSMEX_FVC, 0x5040, 0, 2, 0x140040},
		{"wsmex common bit 24", WSMEX_FVC, 0x1000000 | 0x5000, 0, 3, 0x1000000 | 0xa00000},
	};
	for (const move_case &c : cases)
		EXPECT_EQ(fvc_move_value(c.layout, c.value, c.from, c.to), c.moved) << c.name;
}

TEST(UncoreNhmexFvc, IncSelFollowsTheField)
{
	const u64 inc_sel_d = 0xdULL << 9;
	EXPECT_EQ(fvc_move_config(inc_sel_d, 0, 1), 0xeULL << 9);
	EXPECT_EQ(fvc_move_config(inc_sel_d, 0, 3), 0x10ULL << 9);
	EXPECT_EQ(fvc_move_config(0x10ULL << 9, 3, 0), inc_sel_d);
	EXPECT_EQ(fvc_move_config(inc_sel_d | 0x7, 0, 2), (0xfULL << 9) | 0x7);
}

TEST(UncoreNhmexFvc, SharingUnderCommonPartAndUsedFields)
{
	const fvc_layout l = NHMEX_FVC;
	// An unused register takes anything.
	EXPECT_TRUE(fvc_compatible(l, 0x12345, 0x2800, 0, false, false));
	// Field 0 taken with 5: another value there conflicts, the same
	// value joins.
	EXPECT_FALSE(fvc_compatible(l, 0x2800, 0x2000, 0, true, true));
	EXPECT_TRUE(fvc_compatible(l, 0x2800, 0x2800, 0, true, true));
	// A free field joins whatever its bits, as long as the common part
	// agrees.
	EXPECT_TRUE(fvc_compatible(l, 0x2800, 0x4000, 1, true, false));
	EXPECT_FALSE(fvc_compatible(l, 0x2800 | 0x20, 0x4000, 1, true, false));
	// Joining keeps the other fields and takes the common part and the
	// field.
	EXPECT_EQ(fvc_join(l, 0x2800, 0x4000 | 0x1f, 1), 0x2800u | 0x4000u | 0x1fu);
	EXPECT_EQ(fvc_join(l, 0x2800 | 0x7ff, 0x1000, 0), 0x1000u);
}

TEST(UncoreNhmexFvc, UserCountsPackedPerField)
{
	int ref = 0;
	ref += fvc_user_unit(0);
	ref += fvc_user_unit(2);
	ref += fvc_user_unit(2);
	EXPECT_EQ(fvc_users(ref, 0), 1);
	EXPECT_EQ(fvc_users(ref, 1), 0);
	EXPECT_EQ(fvc_users(ref, 2), 2);
	EXPECT_EQ(fvc_users(ref, 3), 0);
}

TEST(UncoreNhmexMbox, SlotPacking)
{
	int idx = (MBOX_SLOT_EMPTY << 8) | MBOX_SLOT_EMPTY;
	idx = mbox_set_slot_idx(idx, 0, EXTRA_REG_NHMEX_M_ISS);
	idx = mbox_set_slot_idx(idx, 1, EXTRA_REG_NHMEX_M_PLD);
	EXPECT_EQ(mbox_slot_idx(idx, 0), EXTRA_REG_NHMEX_M_ISS);
	EXPECT_EQ(mbox_slot_idx(idx, 1), EXTRA_REG_NHMEX_M_PLD);
	unsigned int reg = mbox_set_slot_reg(0, 0, 0xca6);
	reg = mbox_set_slot_reg(reg, 1, 0xcaa);
	EXPECT_EQ(reg, 0x0caa0ca6u);
	EXPECT_EQ(mbox_slot_reg(reg, 1), 0xcaau);
	EXPECT_EQ(mbox_slot_value(0x1111222233334444ULL, 0), 0x33334444ULL);
	EXPECT_EQ(mbox_slot_value(0x1111222233334444ULL, 1), 0x11112222ULL);
	const u64 filter = NHMEX_M_FILTER_EN | (0x5ULL << 34) | 0x3ffffffffULL;
	EXPECT_EQ(mbox_filter_match(filter), 0x3ffffffffULL);
	EXPECT_EQ(mbox_filter_mask(filter), 0x5ULL);
}

TEST(UncoreNhmexRbox, SharedIndexPerPosition)
{
	// Positions 0..5 of set 0 use registers 0, 1, 2, 2, 3, 4; set 3 adds 15.
	const int expected[] = {0, 1, 2, 2, 3, 4};
	for (int p = 0; p < NHMEX_R_SET_EVENTS; p++) {
		EXPECT_EQ(rbox_shared_index(p), expected[p]) << p;
		EXPECT_EQ(rbox_shared_index(18 + p), 15 + expected[p]) << p;
	}
	EXPECT_EQ(rbox_event(0x2eULL), 23);
	EXPECT_EQ(rbox_event(0x30ULL), 24);
}

TEST(UncoreNhmexRbox, PairMovesTable)
{
	struct {
		int event;
		u64 value;
		int pair;
		u64 moved;
	} const cases[] = {
		{2, 0x12, 3, 0x1200},   // QLX byte 0 becomes byte 1
		{3, 0x3400, 2, 0x34},   // and back
		{8, 0x12, 9, 0x1200},   // set 1
		{0, 0xc4, 1, 0xc4},     // iperf positions keep the value
		{4, 0xdead, 5, 0xdead}, // crossbar positions too
	};
	for (const auto &c : cases) {
		EXPECT_EQ(rbox_pair(c.event), c.pair) << c.event;
		EXPECT_EQ(rbox_move_value(c.value, c.event, c.pair), c.moved) << c.event;
		if (rbox_position(c.event) == 2 || rbox_position(c.event) == 3) {
			EXPECT_EQ(rbox_qlx_byte(rbox_move_value(c.value, c.event, c.pair), c.pair),
				  rbox_qlx_byte(c.value, c.event))
				<< c.event;
		}
	}
	// The event select follows: config bits 1-5.
	EXPECT_EQ(rbox_move_config(2u << 1, 2, 3), 3u << 1);
	EXPECT_EQ(rbox_move_config(3u << 1, 3, 2), 2u << 1);
	EXPECT_EQ(rbox_port(7, 0), 1u);
	EXPECT_EQ(rbox_port(7, 1), 5u);
}

TEST(UncoreNhmexBbox, MatchUseTable)
{
	struct {
		int counter, event;
		bool uses;
	} const cases[] = {
		{0, 0, true}, {0, 3, true}, {0, 4, false}, {1, 6, true}, {1, 7, false},
		{2, 4, true}, {2, 3, false}, {3, 0, false},
	};
	for (const auto &c : cases) {
		const u64 config = (static_cast<u64>(c.counter) << 6) | (static_cast<u64>(c.event) << 1);
		EXPECT_EQ(bbox_uses_match(config), c.uses) << c.counter << "/" << c.event;
	}
}

} // namespace
