// Packet-socket rings and fanout: the ring request checks as a table (the
// geometry examples and the sizes that would wrap in 32 bits), frame
// offsets by socket type, the block retire time-out, and the spreading
// arithmetic with the move-on search.
#include <gtest/gtest.h>

#include "../../net/packet/packet_rules.h"

namespace {

using namespace packet_rules;

constexpr unsigned int V1_V2_HDRLEN = 52;
constexpr unsigned int V3_HDRLEN = 68;

TEST(packet_rules, ring_requests)
{
	struct Case {
		const char *what;
		int version;
		unsigned int hdrlen, reserve;
		RingRequest req;
		int want;
	} cases[] = {
		{"one block of two 2048-byte frames", 1, V1_V2_HDRLEN, 0, {4096, 1, 2048, 2, 0}, 0},
		{"frames not a multiple of 16", 1, V1_V2_HDRLEN, 0, {4096, 1, 2040, 2, 0}, -EINVAL},
		{"frames shorter than the header", 1, V1_V2_HDRLEN, 0, {4096, 1, 48, 85, 0}, -EINVAL},
		{"frames shorter than header and reserve", 1, V1_V2_HDRLEN, 2000, {4096, 1, 2048, 2, 0}, -EINVAL},
		{"blocks not whole pages", 1, V1_V2_HDRLEN, 0, {4000, 1, 2048, 2, 0}, -EINVAL},
		{"block size zero", 1, V1_V2_HDRLEN, 0, {0, 1, 2048, 0, 0}, -EINVAL},
		{"block size with the sign bit", 1, V1_V2_HDRLEN, 0, {0x80000000u, 1, 2048, 0x100000, 0}, -EINVAL},
		{"frame larger than the block", 1, V1_V2_HDRLEN, 0, {4096, 1, 8192, 0, 0}, -EINVAL},
		{"frame count disagrees", 1, V1_V2_HDRLEN, 0, {4096, 1, 2048, 3, 0}, -EINVAL},
		{"frame count wraps in 32 bits", 1, V1_V2_HDRLEN, 0, {4096, 0x80000000u, 2048, 0, 0}, -EINVAL},
		{"reserve near 2^32 wraps the frame minimum", 1, V1_V2_HDRLEN, 0xfffffff0u, {4096, 1, 2048, 2, 0}, -EINVAL},
		{"reserve past the 16-bit offsets", 1, V1_V2_HDRLEN, 0xffff - 79, {0x20000, 1, 0x10000, 2, 0}, -EINVAL},
		{"largest reserve that fits", 1, V1_V2_HDRLEN, 0xffff - 80, {0x20000, 1, 0x10000, 2, 0}, 0},
		{"version 3 with a private area", 2, V3_HDRLEN, 0, {8192, 2, 2048, 8, 16}, 0},
		{"version 3 block no larger than descriptor and area", 2, V3_HDRLEN, 0, {4096, 1, 2048, 2, 4096 - 48},
		 -EINVAL},
		{"version 3 private area wrapping when rounded", 2, V3_HDRLEN, 0, {4096, 1, 2048, 2, 0xfffffff9u}, -EINVAL},
		{"version 3 private area past 16 bits", 2, V3_HDRLEN, 0, {0x40000, 1, 2048, 128, 0x10000}, -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_ring_request(c.version, c.hdrlen, c.reserve, c.req), c.want) << c.what;
}

TEST(packet_rules, frame_offsets_by_socket_type)
{
	// A raw 1514-byte Ethernet frame in a version 2 ring: the network
	// header at 80, the link-layer header 14 before it.
	auto raw = frame_offsets(false, V1_V2_HDRLEN, 0, 14);
	EXPECT_EQ(raw.net, 80u);
	EXPECT_EQ(raw.mac, 66u);
	// A link-layer header longer than 16 bytes moves the network header.
	auto long_mac = frame_offsets(false, V1_V2_HDRLEN, 0, 40);
	EXPECT_EQ(long_mac.net, 96u);
	EXPECT_EQ(long_mac.mac, 56u);
	// Datagram sockets: both at the aligned header plus 16 and the reserve.
	auto dgram = frame_offsets(true, V1_V2_HDRLEN, 32, 14);
	EXPECT_EQ(dgram.net, 64u + 16 + 32);
	EXPECT_EQ(dgram.mac, dgram.net);
	auto v3 = frame_offsets(false, V3_HDRLEN, 0, 14);
	EXPECT_EQ(v3.net, 96u);
	EXPECT_EQ(v3.mac, 82u);
}

TEST(packet_rules, block_retire_timeout)
{
	EXPECT_EQ(retire_timeout_ms(false, false, 0, 1 << 20), 8u);
	EXPECT_EQ(retire_timeout_ms(true, false, 0, 1 << 20), 0u);
	EXPECT_EQ(retire_timeout_ms(true, true, 100, 1 << 20), 8u);
	EXPECT_EQ(retire_timeout_ms(true, true, 0xffffffffu, 1 << 20), 8u);
	EXPECT_EQ(retire_timeout_ms(true, true, 1000, 1 << 20), 9u);
	EXPECT_EQ(retire_timeout_ms(true, true, 10000, 1 << 20), 1u);
	EXPECT_EQ(retire_timeout_ms(true, true, 1000, 4 << 20), 33u);
}

TEST(packet_rules, spreading_arithmetic)
{
	EXPECT_EQ(scale_to_members(0, 4), 0u);
	EXPECT_EQ(scale_to_members(0x3fffffffu, 4), 0u);
	EXPECT_EQ(scale_to_members(0x40000000u, 4), 1u);
	EXPECT_EQ(scale_to_members(0xffffffffu, 4), 3u);
	EXPECT_EQ(scale_to_members(0xffffffffu, 1), 0u);
	EXPECT_EQ(next_round_robin(0, 4), 1u);
	EXPECT_EQ(next_round_robin(3, 4), 0u);
	EXPECT_EQ(next_round_robin(0, 1), 0u);
}

TEST(packet_rules, rollover_moves_to_the_next_member_with_room)
{
	bool room[4] = {false, false, true, true};
	auto has_room = [&](unsigned int i) { return room[i]; };
	int hint = 0;
	// Slot 0 is full: the search from its hint finds 2 and remembers it.
	EXPECT_EQ(rollover(0, 0, 4, &hint, has_room), 2u);
	EXPECT_EQ(hint, 2);
	// The next search starts at the remembered member.
	room[2] = false;
	EXPECT_EQ(rollover(0, 0, 4, &hint, has_room), 3u);
	EXPECT_EQ(hint, 3);
	// Nobody has room: the given slot, hint unchanged.
	room[3] = false;
	EXPECT_EQ(rollover(1, 1, 4, &hint, has_room), 1u);
	EXPECT_EQ(hint, 3);
	// A hint beyond the members starts at the last one.
	int far = 9;
	room[0] = true;
	EXPECT_EQ(rollover(1, -1, 4, &far, has_room), 0u);
	EXPECT_EQ(far, 0);
}

} // namespace
