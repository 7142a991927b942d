// The PTP event-message classifier over a corpus of frames: each
// transport, general messages, other ports and protocols, fragments,
// tags and frames cut short, run through the program the kernel builds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "skbuff_support.h"

#include <varno/ptp_classify.h>

// Named: the test files of this program are built as one unit.
namespace ptp_classifier_test {

using namespace skb_host;
using Bytes = std::vector<u8>;

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

Bytes be16(u16 v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }

Bytes ether(u16 type) { return Bytes(12, 0x02) + be16(type); }

Bytes ipv4_udp(u16 dport, u16 frag = 0x4000, u8 ihl = 5, u8 proto = 17)
{
	Bytes h = {static_cast<u8>(0x40 | ihl), 0, 0, 0, 0, 0, static_cast<u8>(frag >> 8), static_cast<u8>(frag),
		   64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	h.resize(ihl * 4U, 0);
	return h + be16(1000) + be16(dport) + be16(0) + be16(0);
}

Bytes ipv6_udp(u16 dport, u8 nexthdr = 17)
{
	Bytes h(40, 0);
	h[0] = 0x60;
	h[6] = nexthdr;
	return h + be16(1000) + be16(dport) + be16(0) + be16(0);
}

// The start of a PTP header: message type (bit 3 set: general), version.
Bytes ptp(u8 type, u8 version) { return Bytes{type, version} + Bytes(32, 0); }

struct Case {
	const char *name;
	Bytes frame;
	unsigned int want;
};

std::vector<Case> corpus()
{
	return {
		{"IPv4 event message, version 2", ether(0x0800) + ipv4_udp(319) + ptp(0x0, 0x2), 0x12},
		{"IPv4 with options", ether(0x0800) + ipv4_udp(319, 0x4000, 7) + ptp(0x0, 0x2), 0x12},
		{"IPv4 general port 320", ether(0x0800) + ipv4_udp(320) + ptp(0x0, 0x2), 0},
		{"IPv4 later fragment", ether(0x0800) + ipv4_udp(319, 0x0010) + ptp(0x0, 0x2), 0},
		{"IPv4 first fragment with more to come", ether(0x0800) + ipv4_udp(319, 0x2000) + ptp(0x0, 0x2), 0x12},
		{"IPv4 TCP to 319", ether(0x0800) + ipv4_udp(319, 0x4000, 5, 6) + ptp(0x0, 0x2), 0},
		{"IPv6 event message, version 1", ether(0x86DD) + ipv6_udp(319) + ptp(0x0, 0x1), 0x21},
		{"IPv6 behind an extension header", ether(0x86DD) + ipv6_udp(319, 0) + ptp(0x0, 0x2), 0},
		{"IPv6 port 320", ether(0x86DD) + ipv6_udp(320) + ptp(0x0, 0x2), 0},
		{"Ethernet event message, version 2", ether(0x88F7) + ptp(0x0, 0x2), 0x32},
		{"Ethernet version nibble only", ether(0x88F7) + ptp(0x3, 0xf2), 0x32},
		{"Ethernet general message", ether(0x88F7) + ptp(0x8, 0x2), 0},
		{"tagged event message", ether(0x8100) + be16(5) + be16(0x88F7) + ptp(0x0, 0x2), 0x42},
		{"tagged general message", ether(0x8100) + be16(5) + be16(0x88F7) + ptp(0xb, 0x2), 0},
		{"tagged IPv4", ether(0x8100) + be16(5) + be16(0x0800) + ipv4_udp(319) + ptp(0x0, 0x2), 0},
		{"ARP", ether(0x0806) + Bytes(28, 0), 0},
		{"IPv4 cut before the PTP header", ether(0x0800) + ipv4_udp(319), 0},
		{"Ethernet header alone", ether(0x88F7), 0},
		{"half an Ethernet header", Bytes(7, 0), 0},
	};
}

struct sk_buff *make_frame(const Bytes &bytes)
{
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(bytes.size()) + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
	skb_reset_mac_header(skb);
	return skb;
}

class PtpClassifier : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ptp_classifier_init(); }
	void SetUp() override { reset_pages(); }
};

TEST_F(PtpClassifier, corpus_gives_each_frame_its_class)
{
	for (const Case &c : corpus()) {
		struct sk_buff *skb = make_frame(c.frame);
		ASSERT_NE(skb, nullptr) << c.name;
		EXPECT_EQ(ptp_classify_raw(skb), c.want) << c.name;
		kfree_skb(skb);
	}
}

} // namespace ptp_classifier_test
