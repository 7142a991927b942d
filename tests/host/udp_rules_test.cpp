// The arithmetic of the UDP socket table: the size the boot option asks
// for, when the secondary hash is taken, and the ephemeral search, which
// must offer every port of the range once and stay in its slot.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "../../net/ipv4/udp_rules.h"

namespace {

using namespace udp_rules;

TEST(udp_rules, uhash_entries_request)
{
	struct Case {
		unsigned long value, request;
	} cases[] = {
		{0, 0}, // sized by memory
		{1, 256},
		{100, 256},
		{255, 256},
		{256, 256},
		{4096, 4096},
		{65536, 65536},
	};
	for (const auto &c : cases)
		EXPECT_EQ(uhash_request(c.value), c.request) << c.value;
}

TEST(udp_rules, secondary_hash_choice)
{
	struct Case {
		int primary, secondary;
		bool secondary_taken;
	} cases[] = {
		{0, 0, false},
		{10, 0, false},  // ten sockets: the primary chain is short enough
		{11, 0, true},
		{11, 11, true},  // not longer than the secondary chain
		{11, 12, false}, // the primary chain is the shorter walk
		{200, 3, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(use_secondary(c.primary, c.secondary), c.secondary_taken) << c.primary << " " << c.secondary;
}

TEST(udp_rules, primary_slot_mixes_namespace)
{
	EXPECT_EQ(hashfn(0, 53, 255), 53u);
	EXPECT_EQ(hashfn(1, 53, 255), 54u);
	EXPECT_EQ(hashfn(0, 256 + 53, 255), 53u);
	EXPECT_EQ(hashfn(0xFFFFFFFF, 1, 255), 0u);
}

// Walks the search the way the table does and collects every port offered
// in the range, in order.
std::vector<int> offered(int low, int high, u32 rand, unsigned int mask)
{
	const auto walk = ephemeral_walk(low, high, rand, mask);
	std::vector<int> ports;
	u16 start = walk.first;
	do {
		u16 port = start;
		do {
			EXPECT_EQ(port & mask, start & mask) << "the step left the slot";
			if (in_range(port, low, high))
				ports.push_back(port);
			port = static_cast<u16>(port + walk.step);
		} while (port != start);
	} while (++start != walk.last);
	return ports;
}

TEST(udp_rules, ephemeral_search_offers_each_port_once)
{
	struct Case {
		int low, high;
		u32 rand;
		unsigned int mask;
	} cases[] = {
		{32768, 61000, 0, 255},
		{32768, 61000, 0xFFFFFFFF, 255},
		{32768, 61000, 0x12345678, 1023},
		{1, 65535, 0x9E3779B9, 255},
		{1024, 1024, 0xDEADBEEF, 255}, // a single port
		{60000, 60010, 7, 65535},
	};
	for (const auto &c : cases) {
		const auto ports = offered(c.low, c.high, c.rand, c.mask);
		const std::set<int> unique(ports.begin(), ports.end());
		EXPECT_EQ(ports.size(), unique.size()) << "a port offered twice";
		EXPECT_EQ(unique.size(), static_cast<size_t>(c.high - c.low + 1));
		EXPECT_EQ(*unique.begin(), c.low);
		EXPECT_EQ(*unique.rbegin(), c.high);
	}
}

TEST(udp_rules, ephemeral_search_starts_inside_the_range)
{
	for (u32 rand : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
		const auto walk = ephemeral_walk(32768, 61000, rand, 255);
		EXPECT_GE(walk.first, 32768);
		EXPECT_LE(walk.first, 61000);
		EXPECT_EQ(walk.step % 256, 0);
		EXPECT_EQ((walk.step / 256) % 2, 1) << "the step must be an odd multiple of the table size";
	}
}

TEST(udp_rules, slot_bitmap_bit)
{
	// 65536 ports over 256 slots: 256 ports share a slot, one bit each.
	EXPECT_EQ(slot_bit(0, 8), 0u);
	EXPECT_EQ(slot_bit(65535, 8), 255u);
	EXPECT_EQ(slot_bit(65535, 16), 0u);
}

} // namespace
