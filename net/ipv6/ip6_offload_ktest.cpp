// The IPv6 segmentation and aggregation handlers on hand-built packets. A
// recording transport of the test's own (next header 253) stands behind
// the IPv6 layer: aggregation verdicts for a held packet and a new one
// that differ in one field, completion of a merged packet, segmentation
// of a packet with a hop-by-hop header, and UDP fragmentation offload
// cut into fragments with running offsets and one identification.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_gro.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/udp.h>

extern "C" {
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
}

namespace {

constexpr u8 TEST_NEXTHDR = 253;
constexpr unsigned int PAYLOAD = 32;

struct Seen {
	int receives;
	unsigned int offset;
	int completes;
	int nhoff;
	int segments;
};
constinit Seen seen;

struct sk_buff **record_receive(struct sk_buff **, struct sk_buff *skb)
{
	seen.receives++;
	seen.offset = skb_gro_offset(skb);
	return nullptr;
}

int record_complete(struct sk_buff *, int nhoff)
{
	seen.completes++;
	seen.nhoff = nhoff;
	return 0;
}

struct sk_buff *record_segment(struct sk_buff *skb, netdev_features_t features)
{
	seen.segments++;
	return skb_segment(skb, features);
}

constexpr struct net_offload test_offload = {
	.callbacks = {record_segment, nullptr, record_receive, record_complete},
	.flags = 0,
};

class Registered {
public:
	Registered()
	{
		seen = {};
		ok_ = inet6_add_offload(&test_offload, TEST_NEXTHDR) == 0;
	}
	~Registered()
	{
		if (ok_) {
			inet6_del_offload(&test_offload, TEST_NEXTHDR);
			synchronize_net();
		}
	}
	Registered(const Registered &) = delete;
	Registered &operator=(const Registered &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_ = false;
};

struct Spec {
	u8 tclass = 0;
	u32 flow = 0x12345;
	u8 hop_limit = 64;
	bool hop_by_hop = false;
	u8 hbh_pad = 0; // a byte inside the hop-by-hop header
	int padding = 0; // bytes after the payload the length does not count
};

// A received packet: the IPv6 header at data, then the hop-by-hop header
// if asked, then PAYLOAD bytes for the test transport.
struct sk_buff *build(const Spec &s)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	const unsigned int ext = s.hop_by_hop ? 8 : 0;
	u8 *p = skb_put(skb, 40 + ext + PAYLOAD + static_cast<unsigned int>(s.padding));
	memset(p, 0, 40 + ext);
	const u32 first = htonl(0x60000000 | static_cast<u32>(s.tclass) << 20 | s.flow);
	memcpy(p, &first, 4);
	const u16 plen = htons(static_cast<u16>(ext + PAYLOAD));
	memcpy(p + 4, &plen, 2);
	p[6] = s.hop_by_hop ? static_cast<u8>(NEXTHDR_HOP) : TEST_NEXTHDR;
	p[7] = s.hop_limit;
	p[8] = 0x20;
	p[23] = 1;
	p[24] = 0x20;
	p[39] = 2;
	if (s.hop_by_hop) {
		p[40] = TEST_NEXTHDR;
		p[42] = 1; // PadN of 4
		p[43] = 4;
		p[44] = s.hbh_pad;
	}
	memset(p + 40 + ext, 0x5A, PAYLOAD + static_cast<unsigned int>(s.padding));
	skb->protocol = htons(ETH_P_IPV6);
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	return skb;
}

// A packet with the hop-by-hop header and nothing else asked for.
constexpr Spec WITH_HOP_BY_HOP = [] {
	Spec s;
	s.hop_by_hop = true;
	return s;
}();

} // namespace

KTEST(ipv6_offload, held_and_new_packet_verdicts)
{
	Registered r;
	KT_ASSERT(r.ok());
	struct Case {
		const char *name;
		Spec held, next;
		bool same_flow, held_flush, flush;
	} cases[] = {
		{"alike", {}, {}, true, false, false},
		{"traffic class", {}, {.tclass = 4}, true, true, false},
		{"flow label", {}, {.flow = 0x54321}, false, false, false},
		{"hop limit", {}, {.hop_limit = 63}, false, false, false},
		{"hop-by-hop alike", {.hop_by_hop = true}, {.hop_by_hop = true}, true, false, false},
		{"hop-by-hop byte", {.hop_by_hop = true}, {.hop_by_hop = true, .hbh_pad = 1}, false, false, false},
		{"padding after the payload", {}, {.padding = 8}, true, true, true},
	};
	for (const Case &c : cases) {
		struct sk_buff *held = build(c.held);
		struct sk_buff *skb = build(c.next);
		KT_ASSERT(held && skb);
		struct sk_buff *head = nullptr;
		KT_EXPECT(ktest_gro_feed(&head, held) == nullptr);
		NAPI_GRO_CB(held)->count = 1;
		held->next = nullptr;
		head = held;
		seen = {};
		KT_EXPECT(ktest_gro_feed(&head, skb) == nullptr);
		const bool ok = seen.receives == 1 && seen.offset == 40u + (c.next.hop_by_hop ? 8 : 0) &&
				(NAPI_GRO_CB(held)->same_flow != 0) == c.same_flow &&
				(NAPI_GRO_CB(held)->flush != 0) == c.held_flush &&
				(NAPI_GRO_CB(skb)->flush != 0) == c.flush && NAPI_GRO_CB(skb)->proto == TEST_NEXTHDR;
		if (!ok)
			KT_EXPECT(!c.name);
		held->next = nullptr;
		kfree_skb(held);
		kfree_skb(skb);
	}
}

KTEST(ipv6_offload, completion_writes_the_length_past_extension_headers)
{
	Registered r;
	KT_ASSERT(r.ok());
	struct sk_buff *skb = build(WITH_HOP_BY_HOP);
	KT_ASSERT(skb);
	// As if a second packet's payload had been merged in.
	memset(skb_put(skb, PAYLOAD), 0x5A, PAYLOAD);
	KT_EXPECT_EQ(ipv6_gro_complete(skb, 0), 0);
	KT_EXPECT_EQ(ntohs(ipv6_hdr(skb)->payload_len), 8 + 2 * PAYLOAD);
	KT_EXPECT_EQ(seen.completes, 1);
	KT_EXPECT_EQ(seen.nhoff, 48);
	kfree_skb(skb);
}

KTEST(ipv6_offload, segments_carry_the_hop_by_hop_header)
{
	Registered r;
	KT_ASSERT(r.ok());
	struct sk_buff *skb = build(WITH_HOP_BY_HOP);
	KT_ASSERT(skb);
	skb_shinfo(skb)->gso_size = 8;
	skb_shinfo(skb)->gso_type = SKB_GSO_DODGY;
	struct sk_buff *segs = ipv6_gso_segment(skb, NETIF_F_SG);
	KT_ASSERT(!IS_ERR_OR_NULL(segs));
	KT_EXPECT_EQ(seen.segments, 1);
	int n = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
		const u8 *nh = skb_network_header(seg);
		KT_EXPECT_EQ(seg->len, 40u + 8 + 8);
		KT_EXPECT_EQ(nh[6], NEXTHDR_HOP);
		KT_EXPECT_EQ(nh[40], TEST_NEXTHDR);
		KT_EXPECT_EQ(ntohs(reinterpret_cast<const struct ipv6hdr *>(nh)->payload_len), 16);
	}
	KT_EXPECT_EQ(n, static_cast<int>(PAYLOAD / 8));
	kfree_skb_list(segs);
	kfree_skb(skb);

	// A type this layer does not pass on is refused.
	skb = build(WITH_HOP_BY_HOP);
	KT_ASSERT(skb);
	skb_shinfo(skb)->gso_size = 8;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	KT_EXPECT(PTR_ERR(ipv6_gso_segment(skb, 0)) == -EINVAL);
	kfree_skb(skb);
}

KTEST(ipv6_offload, udp_fragmentation_offload_cuts_fragments)
{
	// A 14-byte link header, the IPv6 header and a UDP datagram of
	// 8 + 3 × 64 bytes to be cut into 64-byte pieces after the headers.
	constexpr unsigned int n = 64;
	constexpr unsigned int udp_len = 3 * n; // the UDP header rides in the first piece
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_reserve(skb, 128);
	u8 *p = skb_put(skb, 14 + 40 + udp_len);
	memset(p, 0, 14 + 40 + 8);
	p[12] = 0x86;
	p[13] = 0xDD;
	u8 *nh = p + 14;
	nh[0] = 0x60;
	nh[4] = static_cast<u8>(udp_len >> 8);
	nh[5] = static_cast<u8>(udp_len);
	nh[6] = IPPROTO_UDP;
	nh[7] = 64;
	nh[8] = 0x20;
	nh[23] = 1;
	nh[24] = 0x20;
	nh[39] = 2;
	for (unsigned int i = 8; i < udp_len; i++)
		nh[40 + i] = static_cast<u8>(i);
	skb->protocol = htons(ETH_P_IPV6);
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 40);
	skb_shinfo(skb)->gso_size = n;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	skb_shinfo(skb)->ip6_frag_id = htonl(0x76767676);
	// The send check readies the checksum for the cut.
	{
		RcuReadGuard rcu;
		const struct net_offload *udp = rcu_dereference(inet6_offloads[IPPROTO_UDP]);
		KT_ASSERT(udp && udp->callbacks.gso_send_check);
		skb_pull(skb, 40);
		KT_EXPECT_EQ(udp->callbacks.gso_send_check(skb), 0);
		skb_push(skb, 40);
	}
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	struct sk_buff *segs = ipv6_gso_segment(skb, NETIF_F_SG);
	KT_ASSERT(!IS_ERR_OR_NULL(segs));
	unsigned int i = 0;
	for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
		const u8 *h = skb_network_header(seg);
		const auto *fh = reinterpret_cast<const struct frag_hdr *>(h + 40);
		KT_EXPECT_EQ(h[6], NEXTHDR_FRAGMENT);
		KT_EXPECT_EQ(fh->nexthdr, IPPROTO_UDP);
		KT_EXPECT_EQ(fh->identification, htonl(0x76767676));
		KT_EXPECT_EQ(ntohs(fh->frag_off) & 0xFFF8u, i * n);
		KT_EXPECT_EQ((ntohs(fh->frag_off) & 1) != 0, seg->next != nullptr);
		KT_EXPECT_EQ(ntohs(reinterpret_cast<const struct ipv6hdr *>(h)->payload_len), 8 + n);
	}
	KT_EXPECT_EQ(i, 3u);
	kfree_skb_list(segs);
	kfree_skb(skb);
}

namespace {

// A received UDP or UDP-Lite datagram over IPv6 of `len` bytes with the
// data at its UDP header, as the transport's receive sees it.
struct sk_buff *udp_datagram(unsigned int len, u16 len_field)
{
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *nh = skb_put(skb, 40 + len);
	memset(nh, 0, 40);
	nh[0] = 0x60;
	nh[8] = 0x20;
	nh[23] = 1;
	nh[24] = 0x20;
	nh[39] = 2;
	for (unsigned int i = 0; i < len; i++)
		nh[40 + i] = static_cast<u8>(i * 3 + 1);
	skb_reset_network_header(skb);
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data);
	uh->len = htons(len_field);
	uh->check = 0;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

// The checksum of the first `cov` bytes with the pseudo-header of the
// whole datagram.
u16 checksum_over(struct sk_buff *skb, unsigned int cov, int proto)
{
	const struct ipv6hdr *h = ipv6_hdr(skb);
	return csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, static_cast<unsigned short>(proto),
			       csum_partial(skb->data, static_cast<int>(cov), 0));
}

} // namespace

KTEST(ipv6_offload, udp_checksum_set_up)
{
	struct Case {
		const char *name;
		int proto;
		unsigned int len;
		u16 len_field;
		int check; // 0: none, 1: right over the coverage, 2: wrong
		unsigned int cov;
		bool drop;
	} cases[] = {
		{"UDP with a zero checksum", IPPROTO_UDP, 60, 60, 0, 60, false},
		{"UDP with a right checksum", IPPROTO_UDP, 60, 60, 1, 60, false},
		{"UDP with a wrong checksum", IPPROTO_UDP, 60, 60, 2, 60, true},
		{"UDP-Lite with a zero checksum", IPPROTO_UDPLITE, 60, 0, 0, 60, true},
		{"UDP-Lite with coverage 4", IPPROTO_UDPLITE, 60, 4, 1, 60, true},
		{"UDP-Lite with coverage beyond the datagram", IPPROTO_UDPLITE, 60, 61, 1, 60, true},
		{"UDP-Lite with coverage 0, summed whole", IPPROTO_UDPLITE, 60, 0, 1, 60, false},
		{"UDP-Lite covering 20 of 60 bytes", IPPROTO_UDPLITE, 60, 20, 1, 20, false},
	};
	for (const Case &c : cases) {
		struct sk_buff *skb = udp_datagram(c.len, c.len_field);
		KT_ASSERT(skb);
		auto *uh = reinterpret_cast<struct udphdr *>(skb->data);
		if (c.check) {
			uh->check = checksum_over(skb, c.cov, c.proto);
			if (c.check == 2)
				uh->check ^= 0x0101;
		}
		// Bytes outside the coverage do not matter.
		if (c.cov < c.len)
			skb->data[c.len - 1] ^= 0xFF;
		const int verdict = udp6_csum_init(skb, uh, c.proto);
		if ((verdict != 0) != c.drop)
			KT_EXPECT(!c.name);
		kfree_skb(skb);
	}
}

KTEST(ipv6_offload, a_zero_sum_is_sent_as_all_ones)
{
	struct sk_buff *skb = udp_datagram(40, 40);
	KT_ASSERT(skb);
	const struct ipv6hdr *h = ipv6_hdr(skb);
	// Choose the last two bytes so that the sum comes out as zero.
	memset(skb->data + 38, 0, 2);
	const u16 folded = static_cast<u16>(~checksum_over(skb, 40, IPPROTO_UDP));
	const u16 fill = static_cast<u16>(0xFFFF - folded);
	memcpy(skb->data + 38, &fill, 2);
	KT_ASSERT_EQ(checksum_over(skb, 40, IPPROTO_UDP), 0);
	udp6_set_csum(false, skb, &h->saddr, &h->daddr, 40);
	KT_EXPECT_EQ(reinterpret_cast<struct udphdr *>(skb->data)->check, 0xFFFF);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
	// Without a checksum: zero; a segmentation packet: the pseudo-header
	// sum for the segmenting code.
	udp6_set_csum(true, skb, &h->saddr, &h->daddr, 40);
	KT_EXPECT_EQ(reinterpret_cast<struct udphdr *>(skb->data)->check, 0);
	skb_shinfo(skb)->gso_size = 8;
	udp6_set_csum(false, skb, &h->saddr, &h->daddr, 40);
	KT_EXPECT_EQ(reinterpret_cast<struct udphdr *>(skb->data)->check,
		     static_cast<u16>(~csum_ipv6_magic(&h->saddr, &h->daddr, 40, IPPROTO_UDP, 0)));
	skb_shinfo(skb)->gso_size = 0;
	kfree_skb(skb);
}
