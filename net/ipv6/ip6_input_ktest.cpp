// IPv6 receive on a device of the test's own holding 2001:db8:7711::1:
// malformed fixed headers dropped and counted, trimming to the payload
// length, the chain of next headers through the test's own handlers,
// unknown next headers, hop-by-hop, destination options and routing
// headers, and the extension-header walkers over malformed chains.
#include <uapi/varno/if_ether.h>
#include <varno/addrconf.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/snmp.h>
#include <varno/string.h>


namespace {

using ktest_netdev::test_dev_setup;

// Next-header values of the test's handlers: FINAL takes the packet,
// STEP skips 8 bytes and hands on to the header they name.
constexpr u8 FINAL = 253;
constexpr u8 STEP = 254;
constexpr u8 UNKNOWN = 252;

constexpr struct in6_addr LOCAL = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr PEER = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

// What the FINAL handler saw last.
struct Seen {
	int packets;
	unsigned int len;
	u16 flags;
	u16 ra;
	u16 nhoff;
	u16 hop, dst1, srcrt;
};
Seen seen;

int final_rcv(struct sk_buff *skb)
{
	seen.packets++;
	seen.len = skb->len;
	seen.flags = IP6CB(skb)->flags;
	seen.ra = IP6CB(skb)->ra;
	seen.nhoff = IP6CB(skb)->nhoff;
	seen.hop = IP6CB(skb)->hop;
	seen.dst1 = IP6CB(skb)->dst1;
	seen.srcrt = IP6CB(skb)->srcrt;
	kfree_skb(skb);
	return 0;
}

int step_rcv(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, 8)) {
		kfree_skb(skb);
		return -1;
	}
	IP6CB(skb)->nhoff = static_cast<u16>(skb_transport_header(skb) - skb_network_header(skb));
	skb->transport_header = static_cast<u16>(skb->transport_header + 8);
	return 1;
}

const struct inet6_protocol final_protocol = {nullptr, final_rcv, nullptr, PROTO6_NO_POLICY | PROTO6_FINAL};
const struct inet6_protocol step_protocol = {nullptr, step_rcv, nullptr, PROTO6_NO_POLICY};

// An up test device with LOCAL/64 usable, and the test handlers in place.
class Host {
public:
	Host()
	{
		if (!dev_)
			return;
		added_ = ktest_ipv6::up_with_address(dev_, LOCAL);
	}
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	bool ok() const { return dev_ && added_ && final_.ok() && step_.ok(); }
	struct net_device *dev() const { return dev_; }

	u64 counter(int field) const { return ktest_ipv6::counter(dev_, field); }

	// Hands the packet to the receive path as this device's.
	int receive(struct sk_buff *skb, u8 pkt_type = PACKET_HOST) const
	{
		skb->dev = dev_;
		skb->protocol = htons(ETH_P_IPV6);
		skb->pkt_type = pkt_type;
		skb_reset_network_header(skb);
		local_bh_disable();
		const int ret = ipv6_rcv(skb, dev_, nullptr, dev_);
		local_bh_enable();
		return ret;
	}

private:
	// Unregistered after the protocols are taken out.
	ktest_netdev::Registered device_{"i6r%d"};
	struct net_device *const dev_ = device_.get();
	bool added_ = false;
	ktest_ipv6::ProtocolSlot final_{&final_protocol, FINAL};
	ktest_ipv6::ProtocolSlot step_{&step_protocol, STEP};
};

// A packet: the fixed header, then `body` as the payload, then `extra`
// bytes of link padding; the payload length field says `plen` (or the
// body's length when negative).
struct sk_buff *packet(const struct in6_addr &src, const struct in6_addr &dst, u8 nexthdr, const u8 *body,
		       unsigned int body_len, int plen = -1, unsigned int extra = 0)
{
	const u16 payload_len = static_cast<u16>(plen < 0 ? body_len : static_cast<unsigned int>(plen));
	struct sk_buff *skb = ktest_ipv6::alloc_with_header(src, dst, nexthdr, payload_len, body_len + extra);
	if (!skb)
		return nullptr;
	if (body_len)
		memcpy(skb_put(skb, body_len), body, body_len);
	if (extra)
		memset(skb_put(skb, extra), 0, extra);
	return skb;
}

} // namespace

KTEST(ipv6_input, malformed_fixed_headers_are_counted_and_dropped)
{
	Host h;
	KT_ASSERT(h.ok());
	const u8 body[8] = {};
	struct {
		const char *what;
		struct in6_addr src, dst;
		int plen;
		unsigned int trim_to; // 0: keep
		u8 version;
		int counter;
	} cases[] = {
		{"39 bytes", PEER, LOCAL, -1, 39, 6, IPSTATS_MIB_INHDRERRORS},
		{"version 4", PEER, LOCAL, -1, 0, 4, IPSTATS_MIB_INHDRERRORS},
		{"payload beyond the packet", PEER, LOCAL, 100, 0, 6, IPSTATS_MIB_INTRUNCATEDPKTS},
		{"::1 from Ethernet", PEER, ktest_ipv6::a6(0, 0, 0, 1), -1, 0, 6, IPSTATS_MIB_INHDRERRORS},
		{"interface-local multicast from Ethernet", PEER, ktest_ipv6::a6(0xFF01, 0, 0, 1), -1, 0, 6,
		 IPSTATS_MIB_INHDRERRORS},
		{"multicast of scope 0", PEER, ktest_ipv6::a6(0xFF00, 0, 0, 1), -1, 0, 6, IPSTATS_MIB_INHDRERRORS},
		{"multicast source", ktest_ipv6::a6(0xFF02, 0, 0, 1), LOCAL, -1, 0, 6, IPSTATS_MIB_INHDRERRORS},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(c.src, c.dst, FINAL, body, sizeof(body), c.plen);
		KT_ASSERT(skb);
		ipv6_hdr(skb)->version = c.version;
		if (c.trim_to)
			pskb_trim(skb, c.trim_to);
		const u64 before = h.counter(c.counter);
		const int packets = seen.packets;
		const int ret = h.receive(skb);
		if (ret != NET_RX_DROP)
			pr_info("ipv6_input: not dropped: %s\n", c.what);
		KT_EXPECT_EQ(ret, NET_RX_DROP);
		KT_EXPECT_EQ(h.counter(c.counter), before + 1);
		KT_EXPECT_EQ(seen.packets, packets);
	}

	// Another station's frame is not counted at all.
	const u64 in = h.counter(IPSTATS_MIB_INPKTS);
	struct sk_buff *skb = packet(PEER, LOCAL, FINAL, body, sizeof(body));
	KT_ASSERT(skb);
	KT_EXPECT_EQ(h.receive(skb, PACKET_OTHERHOST), NET_RX_DROP);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INPKTS), in);
}

KTEST(ipv6_input, packets_are_trimmed_and_walk_the_next_header_chain)
{
	Host h;
	KT_ASSERT(h.ok());
	u8 body[16] = {};

	// Link padding is cut to the payload length; the handler sees the
	// payload alone and the delivery is counted.
	u64 delivered = h.counter(IPSTATS_MIB_INDELIVERS);
	struct sk_buff *skb = packet(PEER, LOCAL, FINAL, body, 8, -1, 30);
	KT_ASSERT(skb);
	h.receive(skb);
	KT_EXPECT_EQ(seen.len, 8u);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INDELIVERS), delivered + 1);

	// A payload length of 0 leaves the 40-byte header alone.
	skb = packet(PEER, LOCAL, FINAL, body, 16, 0);
	KT_ASSERT(skb);
	h.receive(skb);
	KT_EXPECT_EQ(seen.len, 0u);

	// A handler that asks for the next header hands the packet on.
	body[0] = FINAL;
	skb = packet(PEER, LOCAL, STEP, body, 16);
	KT_ASSERT(skb);
	const int packets = seen.packets;
	h.receive(skb);
	KT_EXPECT_EQ(seen.packets, packets + 1);
	KT_EXPECT_EQ(seen.len, 8u);
	KT_EXPECT_EQ(seen.nhoff, 40u);

	// Nobody takes an unknown next header: counted, dropped.
	const u64 unknown = h.counter(IPSTATS_MIB_INUNKNOWNPROTOS);
	skb = packet(PEER, LOCAL, UNKNOWN, body, 8);
	KT_ASSERT(skb);
	h.receive(skb);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INUNKNOWNPROTOS), unknown + 1);

	// No next header: taken without delivery to anyone.
	delivered = h.counter(IPSTATS_MIB_INDELIVERS);
	skb = packet(PEER, LOCAL, NEXTHDR_NONE, body, 8);
	KT_ASSERT(skb);
	h.receive(skb);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INDELIVERS), delivered + 1);

	// A second handler for a taken value is refused; the first stays.
	KT_EXPECT_EQ(inet6_add_protocol(&step_protocol, FINAL), -1);
	KT_EXPECT(inet6_protos[FINAL] == &final_protocol);
	KT_EXPECT_EQ(inet6_del_protocol(&step_protocol, FINAL), -1);
	KT_EXPECT(inet6_protos[FINAL] == &final_protocol);
}

KTEST(ipv6_input, hop_by_hop_options_follow_their_rules)
{
	Host h;
	KT_ASSERT(h.ok());
	// Each case is the 6 option bytes of an 8-byte hop-by-hop header.
	struct {
		const char *what;
		u8 opts[6];
		bool delivered;
	} cases[] = {
		{"PadN of 4", {1, 4, 0, 0, 0, 0}, true},
		{"four Pad1 and an empty PadN", {0, 0, 0, 0, 1, 0}, true},
		{"PadN with a non-zero byte", {1, 4, 0, 0, 7, 0}, false},
		{"router alert 0", {5, 2, 0, 0, 1, 0}, true},
		{"router alert of length 4", {5, 4, 0, 0, 0, 0}, false},
		{"unknown 0x3E: skipped", {0x3E, 2, 0, 0, 1, 0}, true},
		{"unknown 0x7E: dropped", {0x7E, 2, 0, 0, 1, 0}, false},
		{"unknown 0xBE: answered", {0xBE, 2, 0, 0, 1, 0}, false},
		{"unknown 0xFE: answered", {0xFE, 2, 0, 0, 1, 0}, false},
		{"option past the header", {0x3E, 9, 0, 0, 0, 0}, false},
		{"jumbo with a payload length", {0xC2, 4, 0, 1, 0, 0}, false},
	};
	for (const auto &c : cases) {
		u8 body[16] = {FINAL, 0};
		memcpy(body + 2, c.opts, 6);
		struct sk_buff *skb = packet(PEER, LOCAL, NEXTHDR_HOP, body, sizeof(body));
		KT_ASSERT(skb);
		const int packets = seen.packets;
		const u64 errors = h.counter(IPSTATS_MIB_INHDRERRORS);
		h.receive(skb);
		if (c.delivered) {
			KT_EXPECT_EQ(seen.packets, packets + 1);
			KT_EXPECT_EQ(seen.len, 8u);
			KT_EXPECT_EQ(seen.hop, 40u);
		} else {
			KT_EXPECT_EQ(seen.packets, packets);
			KT_EXPECT(h.counter(IPSTATS_MIB_INHDRERRORS) > errors);
		}
	}

	// Seven padding bytes in a row pass, eight do not.
	for (int pads = 7; pads <= 8; pads++) {
		u8 body[24] = {FINAL, 1};
		// 16-byte header: Pad1 x pads, then PadN filling the rest.
		for (int i = 0; i < pads; i++)
			body[2 + i] = 0;
		body[2 + pads] = 0x3E; // a skipped option ends the run
		body[3 + pads] = static_cast<u8>(14 - pads - 2);
		struct sk_buff *skb = packet(PEER, LOCAL, NEXTHDR_HOP, body, sizeof(body));
		KT_ASSERT(skb);
		const int packets = seen.packets;
		h.receive(skb);
		KT_EXPECT_EQ(seen.packets, packets + (pads == 7 ? 1 : 0));
	}

	// A router alert is recorded for the handler.
	u8 body[16] = {FINAL, 0, 5, 2, 0x12, 0x34, 1, 0};
	struct sk_buff *skb = packet(PEER, LOCAL, NEXTHDR_HOP, body, sizeof(body));
	KT_ASSERT(skb);
	h.receive(skb);
	KT_EXPECT(seen.flags & IP6_PARM_ROUTER_ALERT);
	KT_EXPECT_EQ(seen.ra, htons(0x1234));

	// A header longer than the packet.
	u8 longer[8] = {FINAL, 5, 1, 4, 0, 0, 0, 0};
	skb = packet(PEER, LOCAL, NEXTHDR_HOP, longer, sizeof(longer));
	KT_ASSERT(skb);
	const int packets = seen.packets;
	h.receive(skb);
	KT_EXPECT_EQ(seen.packets, packets);
}

KTEST(ipv6_input, destination_options_and_routing_headers)
{
	Host h;
	KT_ASSERT(h.ok());

	// Destination options, then the handler: the header's offset is kept.
	u8 dest[16] = {FINAL, 0, 1, 4, 0, 0, 0, 0};
	struct sk_buff *skb = packet(PEER, LOCAL, NEXTHDR_DEST, dest, sizeof(dest));
	KT_ASSERT(skb);
	int packets = seen.packets;
	h.receive(skb);
	KT_EXPECT_EQ(seen.packets, packets + 1);
	KT_EXPECT_EQ(seen.dst1, 40u);
	KT_EXPECT_EQ(seen.nhoff, 40u);

	// A type-0 routing header with no segments left is skipped; with one
	// left it is refused as a header error.
	for (u8 left = 0; left <= 1; left++) {
		u8 rh[32] = {FINAL, 2, 0, left};
		skb = packet(PEER, LOCAL, NEXTHDR_ROUTING, rh, 24 + 8);
		KT_ASSERT(skb);
		packets = seen.packets;
		const u64 errors = h.counter(IPSTATS_MIB_INHDRERRORS);
		h.receive(skb);
		if (left == 0) {
			KT_EXPECT_EQ(seen.packets, packets + 1);
			KT_EXPECT_EQ(seen.srcrt, 40u);
		} else {
			KT_EXPECT_EQ(seen.packets, packets);
			KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INHDRERRORS), errors + 1);
		}
	}

	// A type-2 header whose address is no home address of this host.
	u8 rh2[32] = {FINAL, 2, 2, 1};
	memcpy(rh2 + 8, &PEER, 16);
	skb = packet(PEER, LOCAL, NEXTHDR_ROUTING, rh2, sizeof(rh2));
	KT_ASSERT(skb);
	packets = seen.packets;
	const u64 addr_errors = h.counter(IPSTATS_MIB_INADDRERRORS);
	h.receive(skb);
	KT_EXPECT_EQ(seen.packets, packets);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INADDRERRORS), addr_errors + 1);
}

KTEST(ipv6_input, walkers_skip_and_find_headers)
{
	// hop-by-hop (8) -> destination options (16, with a router alert at
	// offset 2 of it) -> fragment (8, offset 0) -> FINAL
	u8 chain[40] = {};
	chain[0] = NEXTHDR_DEST;
	chain[2] = 1;
	chain[3] = 4;
	chain[8] = NEXTHDR_FRAGMENT;
	chain[9] = 1;
	chain[10] = 5;
	chain[11] = 2;
	chain[14] = 1;
	chain[15] = 8; // PadN of 10 covering the rest
	chain[24] = FINAL;
	struct sk_buff *skb = packet(PEER, LOCAL, NEXTHDR_HOP, chain, 32);
	KT_ASSERT(skb);

	u8 nexthdr = NEXTHDR_HOP;
	u16 frag_off = 0xFFFF;
	KT_EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), 72);
	KT_EXPECT_EQ(nexthdr, FINAL);
	KT_EXPECT_EQ(frag_off, 0);

	unsigned int offset = 0;
	int flags = 0;
	KT_EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, &flags), FINAL);
	KT_EXPECT_EQ(offset, 72u);
	KT_EXPECT(flags & IP6_FH_F_FRAG);
	offset = 0;
	KT_EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_DEST, nullptr, nullptr), NEXTHDR_DEST);
	KT_EXPECT_EQ(offset, 48u);
	offset = 0;
	KT_EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_ROUTING, nullptr, nullptr), -ENOENT);

	KT_EXPECT_EQ(ipv6_find_tlv(skb, 48, 5), 50);
	KT_EXPECT_EQ(ipv6_find_tlv(skb, 48, 194), -1);

	// A non-first fragment stops the walk with its offset.
	skb->data[64 + 2] = 0x01; // offset field 0x0100
	nexthdr = NEXTHDR_HOP;
	KT_EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), 64);
	KT_EXPECT_EQ(ntohs(frag_off), 0x0100);
	KT_EXPECT_EQ(nexthdr, NEXTHDR_FRAGMENT);
	unsigned short fragoff = 0;
	offset = 0;
	KT_EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, &fragoff, nullptr), FINAL);
	KT_EXPECT_EQ(fragoff, 0x0100);

	// Chains that run past the packet or end in no next header.
	skb->data[64 + 2] = 0;
	skb->data[48 + 1] = 40; // the destination options claim 328 bytes
	nexthdr = NEXTHDR_HOP;
	KT_EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), -1);
	offset = 0;
	KT_EXPECT_EQ(ipv6_find_hdr(skb, &offset, FINAL, nullptr, nullptr), -EBADMSG);
	KT_EXPECT_EQ(ipv6_find_tlv(skb, 48, 5), -1);
	skb->data[48 + 1] = 1;
	skb->data[48] = NEXTHDR_NONE;
	nexthdr = NEXTHDR_HOP;
	KT_EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), -1);
	kfree_skb(skb);
}
