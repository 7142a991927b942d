// The AGP arithmetic: the memory limit, the aperture left beside the GART
// IOMMU, range checks, the mode negotiation of AGP 2.x and 3.0 with its
// fix-ups and errata, the isochronous allocation of AGP 3.5, and the
// agpgart request gate.
#include <gtest/gtest.h>

#include "../../drivers/char/agp/agp_rules.h"

namespace {

using namespace agp_rules;

TEST(agp_rules, memory_limit_interpolates_between_points)
{
	struct Case {
		u64 ram_mb;
		int agp_mb;
	} cases[] = {
		{0, 0},	    {16, 2},	  {32, 4},	{48, 16},     {64, 28},	    {128, 96},
		{256, 204}, {1024, 942}, {2048, 1920}, {4096, 3932}, {8192, 7956}, // beyond: the last segment
	};
	for (const Case &c : cases)
		EXPECT_EQ(max_memory_pages(c.ram_mb << 8), c.agp_mb << 8) << c.ram_mb << " MB";
}

TEST(agp_rules, allocation_limit_and_overflow)
{
	EXPECT_FALSE(exceeds_limit(0, 512, 512));
	EXPECT_TRUE(exceeds_limit(1, 512, 512));
	EXPECT_TRUE(exceeds_limit(0, 513, 512));
	EXPECT_TRUE(exceeds_limit(10, ~static_cast<size_t>(0), 512));
	EXPECT_TRUE(exceeds_limit(0, ~static_cast<size_t>(0) - 5, 0x7fffffff));
}

TEST(agp_rules, gart_reservation_shrinks_the_aperture)
{
	// A 4 MiB reservation: 1,024 entries and 4 MB fewer.
	EXPECT_EQ(usable_entries(16384, 4 << 20), 16384 - 1024);
	EXPECT_EQ(usable_aperture_mb(64, 4 << 20), 60u);
	EXPECT_EQ(usable_entries(1024, 0), 1024);
	EXPECT_EQ(usable_entries(512, 4 << 20), 0);
	EXPECT_EQ(usable_aperture_mb(2, 4 << 20), 0u);
}

TEST(agp_rules, ranges_of_the_aperture)
{
	EXPECT_TRUE(range_fits(0, 1024, 1024));
	EXPECT_FALSE(range_fits(1, 1024, 1024));
	EXPECT_FALSE(range_fits(-1, 1, 1024));
	EXPECT_FALSE(range_fits(0x7fffffffffffffffL, 2, 1024));
	EXPECT_TRUE(client_range_ok(4096, 4096, 8192));
	EXPECT_FALSE(client_range_ok(4096, 8192, 8192));
	EXPECT_FALSE(client_range_ok(~0ULL - 4095, 8192, 0xffffffffu));
}

TEST(agp_rules, register_fields)
{
	EXPECT_EQ(header_major(0x00300002), 3u);
	EXPECT_EQ(header_minor(0x00350002), 5u);
	EXPECT_EQ(reported_mode(0xffffffff), 0xFF00FF3Bu);
	EXPECT_EQ(reported_mode(0xfffffff7), 0xFF000337u);
	EXPECT_EQ(displayed_rate(0x2, true), 8u);
	EXPECT_EQ(displayed_rate(0x4, false), 4u);
	EXPECT_EQ(with_queue_depth(0x12345678, 0x9a), 0x9a345678u);
	EXPECT_EQ(with_isoch_n(with_isoch_y(0x3f, 2), 0x11), 0x11bfu);
	EXPECT_EQ(queue_depth(0x1f000000), 0x1fu);
	EXPECT_EQ(isoch_maxbw(0x00210000), 0x21u);
}

constexpr u32 rq(u32 depth) { return depth << 24; }

struct NegotiationCase {
	const char *name;
	u32 requested, bridge, vga, bridge_mode;
	int errata;
	u32 want;
	int events;
	mode_note first;
};

TEST(agp_rules, mode_negotiation)
{
	const u32 v3 = mode_3_0;
	const NegotiationCase cases[] = {
		// AGP 3.0: 8x requested, the card has only 4x: 4x, and fast
		// writes stay though the errata would clear them.
		{"3.0 card lacks 8x", v3 | rate_2 | fast_writes | rq(32), v3 | rate_1 | rate_2 | fast_writes | rq(32),
		 v3 | rate_1 | fast_writes | rq(16), v3, 1, v3 | rate_1 | fast_writes | sideband | rq(16), 1,
		 mode_note::x8_card_incapable},
		{"3.0 bridge lacks 8x", v3 | rate_2 | rq(8), v3 | rate_1 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3, 0,
		 v3 | rate_1 | sideband | rq(8), 1, mode_note::x8_bridge_incapable},
		{"3.0 8x both capable", v3 | rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8),
		 v3, 0, v3 | rate_2 | sideband | rq(8), 0, mode_note::reserved_bits},
		{"3.0 rate 0 becomes 4x", v3 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3, 0,
		 v3 | rate_1 | sideband | rq(8), 1, mode_note::rate_x0_agp3},
		{"3.0 rate 3 becomes 8x", v3 | 0x3 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8),
		 v3, 0, v3 | rate_2 | sideband | rq(8), 1, mode_note::rate_high_agp3},
		// 0x4 is reserved in 3.0 mode: cleared, which leaves rate 0.
		{"3.0 rate 4 is reserved", v3 | rate_4 | rq(8), v3 | rate_1 | rate_2 | rq(8),
		 v3 | rate_1 | rate_2 | rq(8), v3, 0, v3 | rate_1 | sideband | rq(8), 2, mode_note::reserved_bits},
		{"3.0 with 2.x flags", rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3 | rate_1 | rate_2 | rq(8), v3, 0,
		 v3 | rate_1 | sideband | rq(8), 1, mode_note::broken_agp2_flags},
		{"3.0 errata", v3 | rate_2 | fast_writes | rq(8), v3 | rate_1 | rate_2 | fast_writes | rq(8),
		 v3 | rate_1 | rate_2 | fast_writes | rq(8), v3, 7, v3 | rate_1 | rq(8), 0, mode_note::reserved_bits},
		{"3.0 reserved bits", v3 | rate_2 | 0x40 | rq(8), v3 | rate_1 | rate_2 | rq(8),
		 v3 | rate_1 | rate_2 | rq(8), v3, 0, v3 | rate_2 | sideband | rq(8), 1, mode_note::reserved_bits},
		// AGP 2.x.
		{"2.x request 7 all rates", 0x7 | sideband | rq(4), 0x7 | sideband | rq(4), 0x7 | sideband | rq(4), 0,
		 0, rate_4 | sideband | rq(4), 0, mode_note::reserved_bits},
		{"2.x request 0", fast_writes | rq(4), 0x7 | fast_writes | rq(4), 0x7 | fast_writes | rq(4), 0, 0,
		 rate_1 | rq(4), 1, mode_note::rate_x0_agp2},
		{"2.x bridge reports only 4x", rate_2 | rq(4), rate_4 | rq(4), rate_1 | rate_2 | rq(4), 0, 0,
		 rate_2 | rq(4), 1, mode_note::bios_x4_only},
		{"2.x bridge reports only 2x", rate_1 | rq(4), rate_2 | rq(4), rate_1 | rq(4), 0, 0, rate_1 | rq(4), 1,
		 mode_note::bios_x2_only},
		{"2.x request 3 becomes 2x", 0x3 | fast_writes | rq(4), 0x7 | fast_writes | rq(4),
		 0x7 | fast_writes | rq(4), 0, 0, rate_2 | fast_writes | rq(4), 0, mode_note::reserved_bits},
		{"2.x errata 1x clears fast writes", 0x7 | fast_writes | rq(4), 0x7 | fast_writes | rq(4),
		 0x7 | fast_writes | rq(4), 0, 4, rate_1 | rq(4), 0, mode_note::reserved_bits},
		{"2.x reserved bits", 0x4 | 0x8 | rq(4), 0x7 | rq(4), 0x7 | rq(4), 0, 0, rate_4 | rq(4), 1,
		 mode_note::reserved_bits},
		{"2.x shallowest queue", 0x4 | rq(31), 0x7 | rq(7), 0x7 | rq(12), 0, 0, rate_4 | rq(7), 0,
		 mode_note::reserved_bits},
	};
	for (const NegotiationCase &c : cases) {
		const mode_result r = negotiate_mode(c.requested, c.bridge, c.vga, c.bridge_mode, c.errata);
		EXPECT_EQ(r.status, c.want) << c.name;
		EXPECT_EQ(r.count, c.events) << c.name;
		if (c.events && r.count) {
			EXPECT_EQ(r.events[0].note, c.first) << c.name;
		}
	}
}

TEST(agp_rules, agp3_request_and_calibration_fields)
{
	// Request size: the larger of bridge and card; calibration: the
	// smaller.
	const u32 bridge = mode_3_0 | rate_1 | (3u << 13) | (1u << 10) | rq(8);
	const u32 vga = mode_3_0 | rate_1 | (5u << 13) | (4u << 10) | rq(8);
	const mode_result r = negotiate_mode(mode_3_0 | rate_1 | rq(8), bridge, vga, mode_3_0, 0);
	EXPECT_EQ(r.status & request_size_mask, 5u << 13);
	EXPECT_EQ(r.status & calibration_mask, 1u << 10);
	EXPECT_TRUE(r.status & sideband);
}

TEST(agp_rules, reserved_bits_note_carries_bits_and_mode)
{
	const u32 requested = rate_4 | 0x00010008;
	const mode_result r = negotiate_mode(requested, 0x7, 0x7, 0, 0);
	ASSERT_EQ(r.count, 1);
	EXPECT_EQ(r.events[0].a, 0x00010008u);
	EXPECT_EQ(r.events[0].b, requested);
}

struct Dev {
	u32 maxbw, n, y, rq;
	int tag;
};

TEST(agp_rules, isochronous_sort_keeps_equals_in_order)
{
	Dev d[] = {{8, 0, 0, 0, 0}, {4, 0, 0, 0, 1}, {8, 0, 0, 0, 2}, {1, 0, 0, 0, 3}, {4, 0, 0, 0, 4}};
	sort_by_bandwidth(d, 5);
	const int order[] = {3, 1, 4, 0, 2};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(d[i].tag, order[i]) << i;
}

TEST(agp_rules, isochronous_allocation_shares_the_bridge)
{
	Dev d[] = {{4, 0, 0, 0, 0}, {8, 0, 2, 0, 1}};
	u32 ymax = 0;
	// Bridge: bandwidth 20, Y 1.
	ASSERT_EQ(isoch_payload(d, 2, (20u << 16) | (1u << 6), &ymax), isoch_error::none);
	EXPECT_EQ(ymax, 2u);
	ASSERT_EQ(isoch_allocate(d, 2, 10, 32, ymax), isoch_error::none);
	EXPECT_EQ(d[0].y, 2u);
	EXPECT_EQ(d[0].n, 1u);	// 4 / 3
	EXPECT_EQ(d[1].n, 9u);	// 8 / 3, and the 7 left over
	EXPECT_EQ(d[0].rq, 8u); // 1 << 1, and 6 of the 12 asynchronous slots
	// 2 << 1, its 6 slots, and the 14 isochronous slots left over.
	EXPECT_EQ(d[1].rq, 24u);
	EXPECT_EQ(d[0].rq + d[1].rq, 32u);
}

TEST(agp_rules, isochronous_allocation_refusals)
{
	Dev over_bw[] = {{12, 0, 0, 0, 0}, {12, 0, 0, 0, 1}};
	u32 ymax = 0;
	EXPECT_EQ(isoch_payload(over_bw, 2, 20u << 16, &ymax), isoch_error::bandwidth);

	Dev many_n[] = {{10, 0, 0, 0, 0}, {10, 0, 0, 0, 1}};
	EXPECT_EQ(isoch_allocate(many_n, 2, 9, 32, 0), isoch_error::transactions);
}

TEST(agp_rules, isochronous_slots_follow_from_transactions)
{
	// Every device takes the common payload code, so requests that pass
	// the transactions check also fit the bridge's isochronous slots;
	// what is left of them goes to the last device.
	for (u32 y = 0; y < 4; y++) {
		for (u32 target_n = 0; target_n < 40; target_n++) {
			Dev d[] = {{6, 0, 0, 0, 0}, {9, 0, 0, 0, 1}, {30, 0, 0, 0, 2}};
			const isoch_error e = isoch_allocate(d, 3, target_n, 255, y);
			EXPECT_NE(e, isoch_error::queue_slots) << y << " " << target_n;
			if (e == isoch_error::none) {
				EXPECT_EQ(d[0].rq + d[1].rq + d[2].rq, 255u) << y << " " << target_n;
			}
		}
	}
}

TEST(agp_rules, shallow_bridge_queue_gives_no_asynchronous_share)
{
	// Target N 6, Y 1: 6 isochronous slots for a queue of 4. The
	// asynchronous share is 0 rather than a wrapped count.
	Dev d[] = {{6, 0, 0, 0, 0}, {6, 0, 0, 0, 1}};
	ASSERT_EQ(isoch_allocate(d, 2, 6, 4, 1), isoch_error::none);
	EXPECT_EQ(d[0].rq, 3u);
	EXPECT_EQ(d[1].rq, 3u);
}

TEST(agp_rules, plain_queue_shares)
{
	EXPECT_EQ(queue_share(32, 0, 3), 10u);
	EXPECT_EQ(queue_share(32, 1, 3), 10u);
	EXPECT_EQ(queue_share(32, 2, 3), 12u);
	EXPECT_EQ(queue_share(7, 0, 1), 7u);
}

TEST(agp_rules, request_gate)
{
	struct Case {
		gate_state s;
		bool acquire;
		int want;
	} cases[] = {
		{{false, false, 0, false}, true, 0},
		{{false, false, is_controller, true}, false, -EINVAL},
		{{true, false, is_controller, true}, false, -EBUSY},
		{{true, false, 0, false}, true, 0},
		{{true, true, allow_controller, true}, false, -EPERM},
		{{true, true, is_controller, false}, false, -EBUSY},
		{{true, true, is_controller, true}, false, 0},
		{{true, true, 0, false}, true, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(gate(c.s, c.acquire), c.want);
}

TEST(agp_rules, segment_count_limits_stay_within_32_bits)
{
	EXPECT_LT(static_cast<u64>(max_segment_count_64 - 1) * 24, 1ULL << 32);
	EXPECT_LT(static_cast<u64>(max_segment_count_32 - 1) * 12, 1ULL << 32);
	EXPECT_EQ(max_segments, 16383u);
}

} // namespace
