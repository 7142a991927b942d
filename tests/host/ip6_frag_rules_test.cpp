// IPv6 fragment arithmetic: the offset field, the hash that picks the
// identifier bucket, and the walk to the first fragmentable header, over
// header chains that end exactly at the packet's end so that any read
// past it is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <varno/ip6_frag_rules.h>

namespace {

using namespace ip6_frag_rules;

TEST(Ip6FragField, OffsetAndMoreFragments)
{
	EXPECT_EQ(fragment_field(0, true), 0x0001);
	EXPECT_EQ(fragment_field(1448, true), 1448 | 1);
	EXPECT_EQ(fragment_field(2896, false), 2896);
	// The cut of a 2,960-byte payload over a 1,500-byte link: room
	// 1500 − 40 − 8 = 1452, rounded to 1448.
	unsigned int left = 2960, offset = 0;
	std::vector<unsigned int> sizes;
	while (left) {
		const unsigned int len = left <= 1452 ? left : 1452 & ~7U;
		sizes.push_back(len);
		EXPECT_EQ(fragment_field(offset, left > len) & offset_mask, offset);
		offset += len;
		left -= len;
	}
	EXPECT_EQ(sizes, (std::vector<unsigned int>{1448, 1448, 64}));
}

TEST(Ip6FragIdent, HashFoldsTheFirstTwoWordsAndChainsTheSource)
{
	const u32 d[4] = {0x01b80d20, 0, 0, 0x02000000};
	const u32 s[4] = {0x01b80d20, 0, 0, 0x01000000};
	const u32 seed = 0x12345678;
	EXPECT_EQ(addr_hash(d, seed), jhash_3words(d[0] ^ d[1], d[2], d[3], seed));
	EXPECT_EQ(ident_hash(d, s, seed), addr_hash(s, addr_hash(d, seed)));
	// Swapping the words that are xored together does not change it;
	// swapping the addresses does.
	const u32 d_swapped[4] = {d[1], d[0], d[2], d[3]};
	EXPECT_EQ(addr_hash(d_swapped, seed), addr_hash(d, seed));
	EXPECT_NE(ident_hash(d, s, seed), ident_hash(s, d, seed));
	EXPECT_NE(ident_hash(d, s, seed), ident_hash(d, s, seed + 1));
}

// A packet of exactly the given bytes on the heap.
struct Packet {
	std::unique_ptr<u8[]> bytes;
	unsigned int len;
};

// The fixed header with `first` as next header, then each header of the
// chain as {type, length byte, hao}: 8 × (length byte + 1) bytes with the
// next one's type in its first byte, then `tail` bytes.
struct Hdr {
	u8 type;
	u8 len;
	bool hao;
};
Packet build(const std::vector<Hdr> &chain, u8 last, unsigned int tail)
{
	std::vector<u8> v(40, 0);
	v[0] = 0x60;
	v[6] = chain.empty() ? last : chain[0].type;
	for (size_t i = 0; i < chain.size(); i++) {
		const size_t at = v.size();
		v.resize(at + (chain[i].len + 1U) * 8U, 0);
		v[at] = i + 1 < chain.size() ? chain[i + 1].type : last;
		v[at + 1] = chain[i].len;
		if (chain[i].hao)
			v[at + 2] = 201;
	}
	v.resize(v.size() + tail, 0xEE);
	Packet p{std::make_unique<u8[]>(v.size()), static_cast<unsigned int>(v.size())};
	std::memcpy(p.bytes.get(), v.data(), v.size());
	return p;
}

FirstFrag walk(const Packet &p)
{
	const u8 *nh = p.bytes.get();
	return find_first_fragmentable(nh, p.len, [nh](unsigned int off) { return nh[off + 2] == 201; });
}

TEST(Ip6FirstFrag, WellFormedChains)
{
	struct Case {
		std::vector<Hdr> chain;
		int offset;
		unsigned int nh;
	} cases[] = {
		{{}, 40, 6},
		{{{nexthdr_hop, 0, false}}, 48, 40},
		{{{nexthdr_hop, 0, false}, {nexthdr_routing, 2, false}}, 72, 48},
		// Destination options before a routing header are unfragmentable,
		// after one fragmentable unless they carry a home address.
		{{{nexthdr_dest, 0, false}, {nexthdr_routing, 0, false}}, 56, 48},
		{{{nexthdr_routing, 0, false}, {nexthdr_dest, 0, false}}, 48, 40},
		{{{nexthdr_routing, 0, false}, {nexthdr_dest, 0, true}}, 56, 48},
		{{{nexthdr_dest, 1, false}}, 56, 40},
	};
	for (const Case &c : cases) {
		const Packet p = build(c.chain, 17, 16);
		const FirstFrag f = walk(p);
		EXPECT_EQ(f.offset, c.offset);
		EXPECT_EQ(f.nh, c.nh);
	}
	// A chain that ends with the packet stops there.
	const Packet p = build({{nexthdr_hop, 0, false}}, nexthdr_hop, 0);
	EXPECT_EQ(walk(p).offset, 48);
}

TEST(Ip6FirstFrag, ChainsThatRunPastThePacketAreRefused)
{
	// A hop-by-hop header whose length byte lies past the end.
	Packet p = build({}, nexthdr_hop, 1);
	EXPECT_EQ(walk(p).offset, -EINVAL);
	// A header whose stated length ends past the end, by one block and
	// by the largest length.
	p = build({}, nexthdr_hop, 16);
	p.bytes[41] = 2;
	EXPECT_EQ(walk(p).offset, -EINVAL);
	p.bytes[41] = 255;
	EXPECT_EQ(walk(p).offset, -EINVAL);
	// A destination options header cut short after a routing header.
	p = build({{nexthdr_routing, 0, false}}, nexthdr_dest, 4);
	EXPECT_EQ(walk(p).offset, -EINVAL);
}

TEST(Ip6FirstFrag, OffsetsBeyond65535AreRefused)
{
	// 33 routing headers of 2,048 bytes would reach 67,624 bytes; the
	// walk stops at the one that would pass 65,535.
	std::vector<Hdr> chain(33, Hdr{nexthdr_routing, 255, false});
	const Packet p = build(chain, 17, 8);
	EXPECT_EQ(walk(p).offset, -EINVAL);
	// 31 of them end at 63,528: still fine.
	std::vector<Hdr> shorter(31, Hdr{nexthdr_routing, 255, false});
	const Packet q = build(shorter, 17, 8);
	EXPECT_EQ(walk(q).offset, 40 + 31 * 2048);
}

TEST(Ip6FragQueue, PlacementVerdicts)
{
	struct Case {
		u16 field;
		int data, len;
		bool last_seen;
		Verdict verdict;
		int new_len;
		bool new_last;
	} cases[] = {
		{0x0001, 1448, 0, false, Verdict::place, 1448, false},
		{1448 | 1, 1448, 1448, false, Verdict::place, 2896, false},
		{2896, 64, 2896, false, Verdict::place, 2960, true},
		// A middle fragment not ending on 8: pointer at the payload length.
		{0x0001, 100, 0, false, Verdict::prob_payload_len, 0, false},
		// An end beyond 65,535: pointer at the offset field.
		{65528, 16, 0, false, Verdict::prob_offset, 0, false},
		{65520 | 1, 8, 0, false, Verdict::place, 65528, false},
		{65528 | 1, 8, 0, false, Verdict::prob_offset, 0, false},
		// A last fragment short of what is held, a second one that
		// disagrees, a middle one beyond a known end.
		{8, 16, 128, false, Verdict::drop, 128, false},
		{16, 24, 32, true, Verdict::drop, 32, true},
		{64 | 1, 64, 32, true, Verdict::drop, 32, true},
		// Empty fragments.
		{8 | 1, 0, 0, false, Verdict::drop, 8, false},
		{8, 0, 0, false, Verdict::drop, 8, true},
	};
	for (const Case &c : cases) {
		const Placement p = place_fragment(c.field, c.data, c.len, c.last_seen);
		EXPECT_EQ(p.verdict, c.verdict) << c.field << "/" << c.data;
		if (c.verdict == Verdict::place) {
			EXPECT_EQ(p.len, c.new_len);
			EXPECT_EQ(p.last_seen, c.new_last);
			EXPECT_EQ(p.offset, c.field & offset_mask);
			EXPECT_EQ(p.end, p.offset + c.data);
		}
	}
}

TEST(Ip6FragQueue, OverlapsAndDuplicates)
{
	EXPECT_FALSE(overlaps(0, -1, 0, 1448));     // first into an empty queue
	EXPECT_FALSE(overlaps(1448, 2896, 1448, 2896)); // fits exactly between
	EXPECT_TRUE(overlaps(1448, -1, 1440, 2888));  // one block into the one before
	EXPECT_TRUE(overlaps(0, 1448, 8, 1456));      // into the one after
	EXPECT_TRUE(overlaps(0, 0, 0, 1448));         // a duplicate of the first
	EXPECT_TRUE(overlaps(1449, -1, 1448, 1456));  // by a single byte
}

TEST(Ip6FragQueue, BucketsFoldTheAddresses)
{
	const u32 s[4] = {0x01b80d20, 0x11, 0x22, 0x01000000};
	const u32 d[4] = {0x01b80d20, 0x33, 0x44, 0x02000000};
	const unsigned int b = frag_bucket(0x1234, s, d, 0xabcdef);
	EXPECT_LE(b, 1023u);
	EXPECT_EQ(b, jhash_3words(s[0] ^ s[1] ^ s[2] ^ s[3], d[0] ^ d[1] ^ d[2] ^ d[3], 0x1234, 0xabcdef) & 1023);
	// Words that fold alike land alike; the identification separates.
	const u32 s2[4] = {s[2], s[3], s[0], s[1]};
	EXPECT_EQ(frag_bucket(0x1234, s2, d, 0xabcdef), b);
	int differ = 0;
	for (u32 id = 0; id < 64; id++)
		differ += frag_bucket(id, s, d, 0xabcdef) != b;
	EXPECT_GT(differ, 50);
}

} // namespace
