// IPv6 reassembly through the receive path of a device of the test's own
// holding 2001:db8:76f2::1: fragments in and out of order rebuilt into one
// packet for the test's handler, whole packets in one fragment, and the
// sequences that are refused (overlaps and duplicates discarding the
// packet, bad lengths, an end beyond 65,535, empty fragments, fragments
// nested in a reassembled packet).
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
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/snmp.h>
#include <varno/string.h>


namespace {

constexpr u8 FINAL = 250;
constexpr struct in6_addr LOCAL = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr PEER = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

u8 pattern(unsigned int i) { return static_cast<u8>(i * 13 + 5); }

// What the handler saw.
struct Seen {
	int packets;
	unsigned int len;
	u16 flags;
	u16 nhoff;
	u16 payload_len;
	u8 ecn;
	bool data_ok;
};
Seen seen;

int final_rcv(struct sk_buff *skb)
{
	seen.packets++;
	seen.len = skb->len;
	seen.flags = IP6CB(skb)->flags;
	seen.nhoff = IP6CB(skb)->nhoff;
	seen.payload_len = ntohs(ipv6_hdr(skb)->payload_len);
	seen.ecn = static_cast<u8>((reinterpret_cast<const u8 *>(ipv6_hdr(skb))[1] >> 4) & 3);
	seen.data_ok = true;
	for (unsigned int i = 0; i < skb->len; i++) {
		u8 b;
		if (skb_copy_bits(skb, static_cast<int>(i), &b, 1) || b != pattern(i)) {
			seen.data_ok = false;
			break;
		}
	}
	kfree_skb(skb);
	return 0;
}

const struct inet6_protocol final_protocol = {nullptr, final_rcv, nullptr, PROTO6_NO_POLICY | PROTO6_FINAL};

class Host {
public:
	Host()
	{
		seen = {};
		if (!dev_)
			return;
		added_ = ktest_ipv6::up_with_address(dev_, LOCAL);
	}
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;
	bool ok() const { return dev_ && added_ && final_.ok(); }

	u64 counter(int field) const { return ktest_ipv6::counter(dev_, field); }

	// A fragment of packet `id`: `len` bytes of the pattern from `offset`
	// on, after a fragment header naming `inner`; the field may be given
	// whole.
	void fragment(u32 id, unsigned int offset, unsigned int len, bool more, u8 inner = FINAL, int field = -1,
		      u8 ecn = 0) const
	{
		struct sk_buff *skb = alloc_skb(64 + 48 + len, GFP_KERNEL);
		if (!skb)
			return;
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
		memset(h, 0, sizeof(*h));
		h->version = 6;
		reinterpret_cast<u8 *>(h)[1] = static_cast<u8>(ecn << 4);
		h->nexthdr = NEXTHDR_FRAGMENT;
		h->hop_limit = 64;
		h->payload_len = htons(static_cast<u16>(8 + len));
		h->saddr = PEER;
		h->daddr = LOCAL;
		auto *fh = reinterpret_cast<struct frag_hdr *>(skb_put(skb, sizeof(struct frag_hdr)));
		fh->nexthdr = inner;
		fh->reserved = 0;
		fh->frag_off = htons(field >= 0 ? static_cast<u16>(field) : static_cast<u16>(offset | (more ? 1 : 0)));
		fh->identification = htonl(id);
		u8 *d = skb_put(skb, len);
		for (unsigned int i = 0; i < len; i++)
			d[i] = pattern(offset + i);
		skb->dev = dev_;
		skb->protocol = htons(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		local_bh_disable();
		ipv6_rcv(skb, dev_, nullptr, dev_);
		local_bh_enable();
	}

private:
	// Unregistered after the protocol is taken out.
	ktest_netdev::Registered device_{"i6q%d"};
	struct net_device *const dev_ = device_.get();
	bool added_ = false;
	ktest_ipv6::ProtocolSlot final_{&final_protocol, FINAL};
};

// Identifications of this test's own.
constexpr u32 ID = 0x76F20000;

} // namespace

KTEST(ipv6_reassembly, fragments_in_any_order_make_one_packet)
{
	Host h;
	KT_ASSERT(h.ok());
	struct Piece {
		unsigned int offset, len;
		bool more;
	};
	const Piece in_order[] = {{0, 1448, true}, {1448, 1448, true}, {2896, 64, false}};
	const Piece reversed[] = {{2896, 64, false}, {1448, 1448, true}, {0, 1448, true}};
	const Piece middle_last[] = {{1448, 1448, true}, {0, 1448, true}, {2896, 64, false}};
	const Piece *orders[] = {in_order, reversed, middle_last};
	for (unsigned int o = 0; o < 3; o++) {
		seen = {};
		const u64 oks = h.counter(IPSTATS_MIB_REASMOKS);
		for (unsigned int i = 0; i < 3; i++) {
			KT_EXPECT_EQ(seen.packets, 0);
			h.fragment(ID + o, orders[o][i].offset, orders[o][i].len, orders[o][i].more);
		}
		KT_EXPECT_EQ(seen.packets, 1);
		KT_EXPECT_EQ(seen.len, 2960u);
		KT_EXPECT(seen.data_ok);
		KT_EXPECT_EQ(seen.payload_len, 2960);
		KT_EXPECT_EQ(seen.nhoff, 6);
		KT_EXPECT(seen.flags & IP6_PARM_REASSEMBLED);
		KT_EXPECT_EQ(h.counter(IPSTATS_MIB_REASMOKS), oks + 1);
	}
}

KTEST(ipv6_reassembly, a_whole_packet_in_one_fragment_passes)
{
	Host h;
	KT_ASSERT(h.ok());
	const u64 oks = h.counter(IPSTATS_MIB_REASMOKS);
	h.fragment(ID + 10, 0, 100, false);
	KT_EXPECT_EQ(seen.packets, 1);
	KT_EXPECT_EQ(seen.len, 100u);
	KT_EXPECT(seen.data_ok);
	KT_EXPECT_EQ(seen.nhoff, 40);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_REASMOKS), oks + 1);
}

KTEST(ipv6_reassembly, overlaps_discard_the_whole_packet)
{
	Host h;
	KT_ASSERT(h.ok());
	// Overlapping by 8 bytes, and an exact duplicate: in each case the
	// fragments that came before are gone too, so the pieces that would
	// have completed them do not.
	const u64 fails = h.counter(IPSTATS_MIB_REASMFAILS);
	h.fragment(ID + 20, 0, 1448, true);
	h.fragment(ID + 20, 1440, 1448, true);
	h.fragment(ID + 20, 1448, 1448, true);
	h.fragment(ID + 20, 2896, 64, false);
	KT_EXPECT_EQ(seen.packets, 0);

	h.fragment(ID + 21, 0, 1448, true);
	h.fragment(ID + 21, 0, 1448, true);
	h.fragment(ID + 21, 1448, 64, false);
	KT_EXPECT_EQ(seen.packets, 0);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_REASMFAILS), fails + 2);
	// The queues left behind hold no first fragment: their time-out sends
	// nothing. A fresh packet still goes through.
	h.fragment(ID + 22, 0, 8, true);
	h.fragment(ID + 22, 8, 8, false);
	KT_EXPECT_EQ(seen.packets, 1);
	KT_EXPECT_EQ(seen.len, 16u);
}

KTEST(ipv6_reassembly, bad_fragments_get_the_answers)
{
	Host h;
	KT_ASSERT(h.ok());
	struct Case {
		const char *what;
		unsigned int offset, len;
		bool more;
		int field;
		int hdr_errors; // answered with a parameter problem
		int fails;      // dropped quietly
	} cases[] = {
		{"a middle fragment not ending on 8", 0, 100, true, -1, 1, 0},
		{"an end beyond 65,535", 65528, 16, false, -1, 1, 0},
		{"an empty middle fragment", 8, 0, true, -1, 0, 1},
		{"an empty last fragment", 8, 0, false, -1, 0, 1},
	};
	u32 id = ID + 30;
	for (const Case &c : cases) {
		const u64 hdr = h.counter(IPSTATS_MIB_INHDRERRORS);
		const u64 fails = h.counter(IPSTATS_MIB_REASMFAILS);
		h.fragment(id++, c.offset, c.len, c.more, FINAL, c.field);
		if (h.counter(IPSTATS_MIB_INHDRERRORS) != hdr + static_cast<u64>(c.hdr_errors) ||
		    h.counter(IPSTATS_MIB_REASMFAILS) != fails + static_cast<u64>(c.fails))
			KT_EXPECT(!c.what);
	}
	// A last fragment short of data already held, and a second last one
	// that disagrees.
	const u64 fails = h.counter(IPSTATS_MIB_REASMFAILS);
	h.fragment(id, 64, 64, true);
	h.fragment(id, 8, 16, false);
	h.fragment(id + 1, 16, 16, false);
	h.fragment(id + 1, 16, 24, false);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_REASMFAILS), fails + 2);
	KT_EXPECT_EQ(seen.packets, 0);

	// Fragments nested in a reassembled packet are refused.
	const u64 hdr = h.counter(IPSTATS_MIB_INHDRERRORS);
	h.fragment(id + 2, 0, 16, true, NEXTHDR_FRAGMENT);
	h.fragment(id + 2, 16, 16, false, NEXTHDR_FRAGMENT);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_INHDRERRORS), hdr + 1);
	KT_EXPECT_EQ(seen.packets, 0);
}

KTEST(ipv6_reassembly, ecn_marks_combine_or_refuse)
{
	Host h;
	KT_ASSERT(h.ok());
	// Not-ECT mixed with ECT(0): the packet is dropped at reassembly.
	const u64 fails = h.counter(IPSTATS_MIB_REASMFAILS);
	h.fragment(ID + 40, 0, 8, true, FINAL, -1, 2);
	h.fragment(ID + 40, 8, 8, false, FINAL, -1, 0);
	KT_EXPECT_EQ(seen.packets, 0);
	KT_EXPECT_EQ(h.counter(IPSTATS_MIB_REASMFAILS), fails + 1);
	// ECT(0) with congestion experienced: delivered, marked as such.
	h.fragment(ID + 41, 0, 8, true, FINAL, -1, 2);
	h.fragment(ID + 41, 8, 8, false, FINAL, -1, 3);
	KT_EXPECT_EQ(seen.packets, 1);
	KT_EXPECT_EQ(seen.ecn, 3);
}
