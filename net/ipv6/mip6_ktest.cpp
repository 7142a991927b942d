// Mobile IPv6's transform types on hand-built packets and states: state
// set-up refusals, where the headers go and what output writes, the input
// check of the care-of address, one report per rejected packet, and
// start-up and tear-down undoing each other.
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/mip6.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

constexpr u8 PAYLOAD_PROTO = 17;

struct in6_addr addr(u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[15] = last;
	return a;
}

// A route-optimisation state of the type with care-of address 2001:db8::c0.
struct State {
	struct xfrm_state x = {};
	union xfrm_address_t coaddr = {};
	explicit State(const struct xfrm_type *type)
	{
		spin_lock_init(&x.lock);
		x.xs_net = &init_net;
		x.type = type;
		x.props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
		x.props.family = AF_INET6;
		coaddr.in6 = addr(0xc0);
		x.coaddr = &coaddr;
	}
};

// A packet from 2001:db8::1 to 2001:db8::2 with the given extension
// headers (each 8 bytes, of the next-header values in exts, the last
// naming PAYLOAD_PROTO), 8 payload bytes, and 64 bytes of headroom.
struct sk_buff *packet(const u8 *exts, int n)
{
	// Tail room to spare for the headers the tests insert.
	struct sk_buff *skb = ktest_ipv6::alloc_with_header(addr(1), addr(2), n ? exts[0] : PAYLOAD_PROTO,
							    static_cast<u16>(8 * n + 8), 256 - 64 - sizeof(struct ipv6hdr));
	if (!skb)
		return nullptr;
	for (int i = 0; i < n; i++) {
		u8 *e = skb_put(skb, 8);
		memset(e, 0, 8);
		e[0] = i + 1 < n ? exts[i + 1] : PAYLOAD_PROTO;
		e[1] = 0;
		if (exts[i] == NEXTHDR_DEST || exts[i] == NEXTHDR_HOP) {
			e[2] = 1; // PadN of 4
			e[3] = 4;
		}
	}
	memset(skb_put(skb, 8), 0x55, 8);
	return skb;
}

// Makes room for the inserted header at offset as the framework's
// route-optimisation mode does: the headers before it move forward, the
// link-layer mark is left at the byte to patch and the transport mark at
// the gap, with the data at the gap.
void make_room(struct sk_buff *skb, int offset, u8 *prevhdr, int len)
{
	const long patch = prevhdr - skb->data;
	skb_push(skb, static_cast<unsigned int>(len));
	memmove(skb->data, skb->data + len, static_cast<size_t>(offset));
	skb_reset_network_header(skb);
	skb_set_mac_header(skb, static_cast<int>(patch));
	skb_set_transport_header(skb, offset);
	skb_pull(skb, static_cast<unsigned int>(offset));
}

} // namespace

KTEST(mip6, states_other_than_route_optimisation_without_spi_are_refused)
{
	const struct xfrm_type *types[] = {xfrm_get_type(NEXTHDR_DEST, AF_INET6), xfrm_get_type(NEXTHDR_ROUTING, AF_INET6)};
	for (const struct xfrm_type *type : types) {
		KT_ASSERT(type);
		State spi(type);
		spi.x.id.spi = htonl(5);
		KT_EXPECT_EQ(type->init_state(&spi.x), -EINVAL);
		State tunnel(type);
		tunnel.x.props.mode = XFRM_MODE_TUNNEL;
		KT_EXPECT_EQ(tunnel.x.type->init_state(&tunnel.x), -EINVAL);
		State ok(type);
		KT_EXPECT_EQ(type->init_state(&ok.x), 0);
		KT_EXPECT_EQ(ok.x.props.header_len, 24);
	}
	KT_EXPECT_STREQ(types[0]->description, "MIP6DESTOPT");
	KT_EXPECT_EQ(types[0]->flags, 5);
	KT_EXPECT_STREQ(types[1]->description, "MIP6RT");
	KT_EXPECT_EQ(types[1]->flags, 9);
}

KTEST(mip6, the_home_address_option_goes_after_hop_by_hop_and_routing_headers)
{
	const struct xfrm_type *type = xfrm_get_type(NEXTHDR_DEST, AF_INET6);
	KT_ASSERT(type);
	State s(type);
	KT_ASSERT_EQ(type->init_state(&s.x), 0);

	// Hop-by-hop, routing, destination options: before the last.
	const u8 exts[] = {NEXTHDR_HOP, NEXTHDR_ROUTING, NEXTHDR_DEST};
	struct sk_buff *skb = packet(exts, 3);
	KT_ASSERT(skb);
	u8 *prevhdr = nullptr;
	const int offset = type->hdr_offset(&s.x, skb, &prevhdr);
	KT_EXPECT_EQ(offset, 40 + 16);
	KT_EXPECT(prevhdr == skb_network_header(skb) + 48); // the routing header's next header
	make_room(skb, offset, prevhdr, 24);
	KT_EXPECT_EQ(type->output(&s.x, skb), 0);
	const u8 *nh = skb_network_header(skb);
	KT_EXPECT_EQ(nh[48], NEXTHDR_DEST);         // the routing header names the new header
	KT_EXPECT_EQ(nh[56], NEXTHDR_DEST);         // which names the old destination options
	KT_EXPECT_EQ(nh[57], 2);
	KT_EXPECT(nh[58] == 1 && nh[59] == 2 && nh[62] == 201 && nh[63] == 16);
	const struct in6_addr home = addr(1), coa = addr(0xc0);
	KT_EXPECT(memcmp(nh + 64, &home, 16) == 0);
	KT_EXPECT(ipv6_addr_equal(&ipv6_hdr(skb)->saddr, &coa));
	kfree_skb(skb);

	// Only hop-by-hop options: after them.
	const u8 hop_only[] = {NEXTHDR_HOP};
	skb = packet(hop_only, 1);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(type->hdr_offset(&s.x, skb, &prevhdr), 48);
	KT_EXPECT(prevhdr == skb_network_header(skb) + 40);
	kfree_skb(skb);

	// A length byte beyond the data ends the walk there.
	skb = packet(hop_only, 1);
	KT_ASSERT(skb);
	skb_trim(skb, 41);
	KT_EXPECT_EQ(type->hdr_offset(&s.x, skb, &prevhdr), 40);
	kfree_skb(skb);
}

KTEST(mip6, the_type_2_routing_header_carries_the_destination)
{
	const struct xfrm_type *type = xfrm_get_type(NEXTHDR_ROUTING, AF_INET6);
	KT_ASSERT(type);
	State s(type);
	KT_ASSERT_EQ(type->init_state(&s.x), 0);
	const u8 exts[] = {NEXTHDR_DEST};
	struct sk_buff *skb = packet(exts, 1);
	KT_ASSERT(skb);
	u8 *prevhdr = nullptr;
	const int offset = type->hdr_offset(&s.x, skb, &prevhdr);
	KT_EXPECT_EQ(offset, 48); // after destination options without a home address
	make_room(skb, offset, prevhdr, 24);
	KT_EXPECT_EQ(type->output(&s.x, skb), 0);
	const u8 *nh = skb_network_header(skb);
	KT_EXPECT_EQ(nh[40], NEXTHDR_ROUTING);
	KT_EXPECT(nh[48] == PAYLOAD_PROTO && nh[49] == 2 && nh[50] == 2 && nh[51] == 1);
	const struct in6_addr home = addr(2), coa = addr(0xc0);
	KT_EXPECT(memcmp(nh + 56, &home, 16) == 0);
	KT_EXPECT(ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &coa));
	kfree_skb(skb);
}

KTEST(mip6, input_takes_only_the_care_of_address_and_rejects_report_once)
{
	const struct xfrm_type *type = xfrm_get_type(NEXTHDR_DEST, AF_INET6);
	KT_ASSERT(type);
	State s(type);
	const u8 exts[] = {NEXTHDR_DEST};
	struct sk_buff *skb = packet(exts, 1);
	KT_ASSERT(skb);
	skb_pull(skb, 40); // the data at the destination options
	KT_EXPECT_EQ(type->input(&s.x, skb), -ENOENT); // travelled from 2001:db8::1, not the care-of address
	ipv6_hdr(skb)->saddr = addr(0xc0);
	KT_EXPECT_EQ(type->input(&s.x, skb), PAYLOAD_PROTO);
	s.x.coaddr = nullptr; // a state naming no care-of address takes any
	ipv6_hdr(skb)->saddr = addr(7);
	KT_EXPECT_EQ(type->input(&s.x, skb), PAYLOAD_PROTO);

	// Mobility signalling is not reported; another packet is, once.
	struct flowi fl = {};
	fl.u.ip6.flowi6_proto = NEXTHDR_MOBILITY;
	fl.u.ip6.uli.mht.type = 5;
	KT_EXPECT_EQ(type->reject(&s.x, skb, &fl), 0);
	fl.u.ip6.flowi6_proto = PAYLOAD_PROTO;
	skb->tstamp = 0x7676;
	KT_EXPECT_EQ(type->reject(&s.x, skb, &fl), -EINVAL); // reported; no key manager heard it
	KT_EXPECT_EQ(type->reject(&s.x, skb, &fl), 0);       // the same packet again: no report
	kfree_skb(skb);
}

KTEST(mip6, tear_down_and_start_up_undo_each_other)
{
	const struct xfrm_type *destopt = xfrm_get_type(NEXTHDR_DEST, AF_INET6);
	KT_ASSERT(destopt);
	mip6_fini();
	KT_EXPECT(xfrm_get_type(NEXTHDR_DEST, AF_INET6) == nullptr);
	KT_EXPECT(xfrm_get_type(NEXTHDR_ROUTING, AF_INET6) == nullptr);
	KT_ASSERT_EQ(mip6_init(), 0);
	KT_EXPECT(xfrm_get_type(NEXTHDR_DEST, AF_INET6) == destopt);
	KT_EXPECT(xfrm_get_type(NEXTHDR_ROUTING, AF_INET6) != nullptr);
	// A second start-up finds its types taken and undoes itself.
	KT_EXPECT_EQ(mip6_init(), -EAGAIN);
	KT_EXPECT(xfrm_get_type(NEXTHDR_DEST, AF_INET6) == destopt);
}
