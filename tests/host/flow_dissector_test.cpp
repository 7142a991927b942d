// The flow dissector over a corpus of packets: plain, tagged, PPPoE and
// tunnelled, fragments and malformed headers, each read once from a linear
// buffer and once with its headers spread over page fragments; then the
// flow hash (both directions alike, never 0) and the payload offset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "skbuff_support.h"

#include <varno/flow_keys.h>

// The hash seed's source: fixed bytes, so that runs are repeatable.
extern "C" void get_random_bytes(void *buf, int nbytes) { std::memset(buf, 0x5a, static_cast<size_t>(nbytes)); }

namespace {

using namespace skb_host;
using Bytes = std::vector<u8>;

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

Bytes ipv4(u8 proto, u8 last_src, u8 last_dst, u16 frag = 0, u8 ihl = 5)
{
	Bytes h = {static_cast<u8>(0x40 | ihl), 0, 0, 0, 0, 0, static_cast<u8>(frag >> 8), static_cast<u8>(frag),
		   64, proto, 0, 0, 10, 0, 0, last_src, 10, 0, 0, last_dst};
	h.resize(ihl >= 5 ? ihl * 4U : 20U, 0);
	return h;
}

Bytes ipv6(u8 nexthdr)
{
	Bytes h(40, 0);
	h[0] = 0x60;
	h[6] = nexthdr;
	for (int i = 0; i < 16; i++) {
		h[8 + i] = static_cast<u8>(i);      // source
		h[24 + i] = static_cast<u8>(i * 3); // destination
	}
	return h;
}

Bytes ports(u16 src, u16 dst, size_t len)
{
	Bytes h(len, 0);
	h[0] = static_cast<u8>(src >> 8);
	h[1] = static_cast<u8>(src);
	h[2] = static_cast<u8>(dst >> 8);
	h[3] = static_cast<u8>(dst);
	if (len >= 20)
		h[12] = 0x50; // TCP data offset 5
	return h;
}

Bytes be16(u16 v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }

Bytes gre(u16 flags, u16 proto, int optional_words) { return be16(flags) + be16(proto) + Bytes(4 * optional_words, 0); }

u32 word(const Bytes &b, size_t at)
{
	u32 w;
	std::memcpy(&w, b.data() + at, 4);
	return w;
}

u32 v4(u8 last) { return word(Bytes{10, 0, 0, last}, 0); }

u32 v6_fold(bool dst)
{
	const Bytes h = ipv6(0);
	const size_t at = dst ? 24 : 8;
	return word(h, at) ^ word(h, at + 4) ^ word(h, at + 8) ^ word(h, at + 12);
}

u32 port_word(u16 src, u16 dst) { return word(ports(src, dst, 4), 0); }

struct Case {
	const char *name;
	u16 protocol; // Ethernet type, host order
	Bytes packet; // from the network header on
	bool ok;
	u32 src, dst, ports;
	u16 thoff;
	u8 ip_proto;
};

std::vector<Case> corpus()
{
	const Bytes tcp = ports(1000, 80, 20);
	const Bytes vlan_ip = be16(0x0005) + be16(0x0800);
	return {
		{"tcp over IPv4", 0x0800, ipv4(6, 1, 2) + tcp, true, v4(1), v4(2), port_word(1000, 80), 20, 6},
		{"udp over IPv4", 0x0800, ipv4(17, 1, 2) + ports(53, 5353, 8), true, v4(1), v4(2), port_word(53, 5353), 20,
		 17},
		{"two VLAN tags add 8 to the offset", 0x8100, be16(5) + be16(0x88A8) + vlan_ip + ipv4(6, 1, 2) + tcp, true,
		 v4(1), v4(2), port_word(1000, 80), 28, 6},
		{"802.1ad tag", 0x88A8, vlan_ip + ipv4(6, 1, 2) + tcp, true, v4(1), v4(2), port_word(1000, 80), 24, 6},
		{"first fragment: no protocol, no ports", 0x0800, ipv4(17, 1, 2, 0x2000) + ports(53, 53, 8), true, v4(1),
		 v4(2), 0, 20, 0},
		{"later fragment", 0x0800, ipv4(17, 1, 2, 0x00B9) + ports(53, 53, 8), true, v4(1), v4(2), 0, 20, 0},
		{"IPv4 header length 4", 0x0800, ipv4(6, 1, 2, 0, 4) + tcp, false, 0, 0, 0, 0, 0},
		{"IPv4 options move the transport header", 0x0800, ipv4(6, 1, 2, 0, 6) + tcp, true, v4(1), v4(2),
		 port_word(1000, 80), 24, 6},
		{"truncated IPv4 header", 0x0800, Bytes{0x45, 0, 0, 0, 0, 0}, false, 0, 0, 0, 0, 0},
		{"tcp over IPv6", 0x86DD, ipv6(6) + tcp, true, v6_fold(false), v6_fold(true), port_word(1000, 80), 40, 6},
		{"PPPoE session with IPv4", 0x8864, Bytes{0x11, 0, 0, 1, 0, 40} + be16(0x0021) + ipv4(6, 1, 2) + tcp, true,
		 v4(1), v4(2), port_word(1000, 80), 28, 6},
		{"PPPoE session with LCP", 0x8864, Bytes{0x11, 0, 0, 1, 0, 4} + be16(0xC021) + Bytes(4, 0), false, 0, 0, 0,
		 0, 0},
		{"GRE with a key carrying IPv4: the inner keys", 0x0800,
		 ipv4(47, 1, 2) + gre(0x2000, 0x0800, 1) + ipv4(17, 7, 8) + ports(9, 10, 8), true, v4(7), v4(8),
		 port_word(9, 10), 48, 17},
		{"GRE with checksum, key and sequence", 0x0800,
		 ipv4(47, 1, 2) + gre(0xB000, 0x0800, 3) + ipv4(6, 7, 8) + tcp, true, v4(7), v4(8), port_word(1000, 80),
		 56, 6},
		{"GRE with the routing bit: the outer keys", 0x0800, ipv4(47, 1, 2) + gre(0x4000, 0x0800, 0) + ipv4(6, 7, 8),
		 true, v4(1), v4(2), 0, 20, 47},
		{"GRE version 1 is not looked into", 0x0800, ipv4(47, 1, 2) + gre(0x0001, 0x880B, 0), true, v4(1), v4(2), 0,
		 20, 47},
		{"GRE bridging an Ethernet frame", 0x0800,
		 ipv4(47, 1, 2) + gre(0, 0x6558, 0) + Bytes(12, 0xEE) + be16(0x0800) + ipv4(6, 7, 8) + tcp, true, v4(7),
		 v4(8), port_word(1000, 80), 58, 6},
		{"IP in IP", 0x0800, ipv4(4, 1, 2) + ipv4(17, 7, 8) + ports(1, 2, 8), true, v4(7), v4(8), port_word(1, 2),
		 40, 17},
		{"IPv6 in IPv4", 0x0800, ipv4(41, 1, 2) + ipv6(17) + ports(1, 2, 8), true, v6_fold(false), v6_fold(true),
		 port_word(1, 2), 60, 17},
		{"ESP: the SPI as ports", 0x0800, ipv4(50, 1, 2) + Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1}, true, v4(1),
		 v4(2), word(Bytes{0xDE, 0xAD, 0xBE, 0xEF}, 0), 20, 50},
		{"AH: the SPI four bytes in", 0x0800, ipv4(51, 1, 2) + Bytes{6, 4, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE}, true,
		 v4(1), v4(2), word(Bytes{0xCA, 0xFE, 0xBA, 0xBE}, 0), 20, 51},
		{"ICMP has no ports", 0x0800, ipv4(1, 1, 2) + Bytes(8, 0), true, v4(1), v4(2), 0, 20, 1},
		{"ports beyond the end read as 0", 0x0800, ipv4(6, 1, 2) + Bytes{1, 2}, true, v4(1), v4(2), 0, 20, 6},
		{"ARP is not a network header here", 0x0806, Bytes(28, 0), false, 0, 0, 0, 0, 0},
	};
}

// A buffer whose network header is at data, holding `bytes`: all linear,
// or `linear` bytes linear and the rest in page fragments of 7 bytes.
struct sk_buff *make_packet(u16 protocol, const Bytes &bytes, size_t linear)
{
	if (linear > bytes.size())
		linear = bytes.size();
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(linear) + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, static_cast<unsigned int>(linear)), bytes.data(), linear);
	int frag = 0;
	for (size_t at = linear; at < bytes.size(); at += 7, frag++) {
		const size_t n = bytes.size() - at < 7 ? bytes.size() - at : 7;
		struct page *page = take_page();
		if (!page)
			return skb;
		std::memcpy(page_bytes(page) + 5, bytes.data() + at, n);
		skb_add_rx_frag(skb, frag, page, 5, static_cast<int>(n), 4096);
	}
	skb_reset_network_header(skb);
	skb->protocol = static_cast<u16>((protocol >> 8) | (protocol << 8));
	return skb;
}

class FlowDissector : public ::testing::Test {
protected:
	void SetUp() override { reset_pages(); }
};

TEST_F(FlowDissector, corpus_linear_and_paged_give_the_same_keys)
{
	for (const Case &c : corpus()) {
		// Paged: only the first 2 bytes linear, so every header but
		// the first is copied out of the fragments.
		for (size_t linear : {c.packet.size(), size_t{2}}) {
			SCOPED_TRACE(std::string(c.name) + (linear == 2 ? " (paged)" : " (linear)"));
			struct sk_buff *skb = make_packet(c.protocol, c.packet, linear);
			ASSERT_NE(skb, nullptr);
			struct flow_keys keys;
			std::memset(&keys, 0xAB, sizeof(keys));
			EXPECT_EQ(skb_flow_dissect(skb, &keys), c.ok);
			if (c.ok) {
				EXPECT_EQ(keys.src, c.src);
				EXPECT_EQ(keys.dst, c.dst);
				EXPECT_EQ(keys.ports, c.ports);
				EXPECT_EQ(keys.thoff, c.thoff);
				EXPECT_EQ(keys.ip_proto, c.ip_proto);
			}
			kfree_skb(skb);
		}
	}
	EXPECT_TRUE(all_pages_returned());
}

TEST_F(FlowDissector, hash_is_the_same_both_ways_and_marks_transport_flows)
{
	struct {
		Bytes there, back;
		bool l4;
	} const cases[] = {
		{ipv4(6, 1, 2) + ports(1000, 80, 20), ipv4(6, 2, 1) + ports(80, 1000, 20), true},
		{ipv4(17, 9, 9) + ports(7, 5, 8), ipv4(17, 9, 9) + ports(5, 7, 8), true},
		{ipv4(1, 1, 2) + Bytes(8, 0), ipv4(1, 2, 1) + Bytes(8, 0), false},
	};
	for (const auto &c : cases) {
		struct sk_buff *a = make_packet(0x0800, c.there, c.there.size());
		struct sk_buff *b = make_packet(0x0800, c.back, c.back.size());
		ASSERT_TRUE(a && b);
		__skb_get_hash(a);
		__skb_get_hash(b);
		EXPECT_NE(a->hash, 0U);
		EXPECT_EQ(a->hash, b->hash);
		EXPECT_EQ(a->l4_hash, c.l4);
		kfree_skb(a);
		kfree_skb(b);
	}
	// Headers that cannot be dissected leave the buffer alone.
	struct sk_buff *arp = make_packet(0x0806, Bytes(28, 0), 28);
	ASSERT_NE(arp, nullptr);
	__skb_get_hash(arp);
	EXPECT_EQ(arp->hash, 0U);
	kfree_skb(arp);
}

TEST_F(FlowDissector, payload_offset_by_protocol)
{
	Bytes short_doff = ports(1, 2, 20);
	short_doff[12] = 0x30; // data offset 3: counted as 20
	Bytes long_doff = ports(1, 2, 32);
	long_doff[12] = 0x80;
	const struct {
		Bytes packet;
		u32 poff;
	} cases[] = {
		{ipv4(6, 1, 2) + ports(1, 2, 20), 40},
		{ipv4(6, 1, 2) + short_doff, 40},
		{ipv4(6, 1, 2) + long_doff, 52},
		{ipv4(17, 1, 2) + ports(1, 2, 8), 28},
		{ipv4(1, 1, 2) + Bytes(8, 0), 28},
		{ipv4(132, 1, 2) + Bytes(12, 0), 32},
		{ipv4(50, 1, 2) + Bytes(8, 0), 20},
		{Bytes{0x44, 0, 0, 0}, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = make_packet(0x0800, c.packet, c.packet.size());
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(__skb_get_poff(skb), c.poff);
		kfree_skb(skb);
	}
}

} // namespace
