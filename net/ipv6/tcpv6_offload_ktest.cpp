// TCP aggregation and segmentation set-up over IPv6, on hand-built lists
// of held packets: in-order segments of one flow merge and complete into
// one super-packet with the IPv6 pseudo-header sum, bad checksums and
// other flows do not merge, and a super-packet's checksum is prepared for
// the device.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_gro.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_ipv6.h>

namespace {

constexpr u16 SPORT = 40000;
constexpr u16 DPORT = 5001;
constexpr u32 SEQ = 0x10000000;
constexpr unsigned int IP6H = sizeof(struct ipv6hdr);
constexpr unsigned int TH = sizeof(struct tcphdr);

u8 payload_byte(u32 off) { return static_cast<u8>(off * 13 + (off >> 8)); }

struct seg_spec {
	u32 seq_off = 0;
	u16 sport = SPORT;
	u8 flags = TCPHDR_ACK;
	unsigned int payload = 1000;
	u8 ip_summed = CHECKSUM_NONE;
	bool bad_sum = false;
};

void addresses(struct ipv6hdr *h)
{
	memset(&h->saddr, 0, 16);
	memset(&h->daddr, 0, 16);
	h->saddr.s6_addr[0] = 0xfd;
	h->saddr.s6_addr[15] = 2;
	h->daddr.s6_addr[0] = 0xfd;
	h->daddr.s6_addr[15] = 1;
}

// A received IPv6 segment with data at its network header, as the IPv6
// offload layer hands it to TCP: parsed up to the TCP header.
struct sk_buff *forge(const seg_spec &s)
{
	const unsigned int len = IP6H + TH + s.payload;
	struct sk_buff *skb = ktest_gro_received_frame(len);
	if (!skb)
		return nullptr;
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	memset(p, 0, IP6H + TH);
	auto *h = reinterpret_cast<struct ipv6hdr *>(p);
	p[0] = 0x60;
	h->payload_len = htons(static_cast<u16>(TH + s.payload));
	h->nexthdr = IPPROTO_TCP;
	h->hop_limit = 64;
	addresses(h);
	auto *th = reinterpret_cast<struct tcphdr *>(p + IP6H);
	th->source = htons(s.sport);
	th->dest = htons(DPORT);
	th->seq = htonl(SEQ + s.seq_off);
	th->ack_seq = htonl(7);
	th->doff = TH / 4;
	reinterpret_cast<u8 *>(th)[13] = s.flags;
	th->window = htons(1000);
	for (unsigned int i = 0; i < s.payload; i++)
		p[IP6H + TH + i] = payload_byte(s.seq_off + i);
	th->check = csum_ipv6_magic(&h->saddr, &h->daddr, TH + s.payload, IPPROTO_TCP,
				    csum_partial(th, static_cast<int>(TH + s.payload), 0));
	if (s.bad_sum)
		th->check ^= 1;
	skb->protocol = htons(ETH_P_IPV6);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, IP6H);
	skb->ip_summed = s.ip_summed;
	if (s.ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_partial(p + IP6H, static_cast<int>(TH + s.payload), 0);

	ktest_gro_start(skb);
	skb_gro_pull(skb, IP6H);
	return skb;
}

// What the engine and IPv6 do with a new packet before TCP's handler.
struct sk_buff **feed(struct sk_buff **head, struct sk_buff *skb)
{
	ktest_gro_candidates(*head);
	return tcp6_gro_receive(head, skb);
}

} // namespace

KTEST(tcpv6_offload, merge_decisions)
{
	struct merge_case {
		const char *name;
		seg_spec fresh;
		bool merged;
		bool flush_new;
	};
	const merge_case cases[] = {
		{"next segment", {.seq_off = 1000}, true, false},
		{"next segment, device sum", {.seq_off = 1000, .ip_summed = CHECKSUM_COMPLETE}, true, false},
		{"bad checksum", {.seq_off = 1000, .bad_sum = true}, false, true},
		{"bad device sum", {.seq_off = 1000, .ip_summed = CHECKSUM_COMPLETE, .bad_sum = true}, false, true},
		{"other flow", {.seq_off = 1000, .sport = SPORT + 1}, false, false},
		{"gap", {.seq_off = 1001}, false, false},
		{"SYN", {.seq_off = 1000, .flags = TCPHDR_ACK | TCPHDR_SYN}, false, true},
	};
	for (const merge_case &c : cases) {
		struct sk_buff *head = nullptr;
		struct sk_buff *held = forge({});
		KT_ASSERT(held);
		KT_EXPECT(feed(&head, held) == nullptr);
		KT_EXPECT_EQ(NAPI_GRO_CB(held)->flush, 0);
		ktest_gro_hold(&head, held);
		struct sk_buff *skb = forge(c.fresh);
		KT_ASSERT(skb);
		feed(&head, skb);
		const bool merged = NAPI_GRO_CB(skb)->same_flow;
		if (merged != c.merged || (NAPI_GRO_CB(skb)->flush != 0) != c.flush_new)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, merged, c.merged);
		KT_EXPECT_EQ(NAPI_GRO_CB(head)->count, merged ? 2u : 1u);
		if (merged)
			ktest_gro_release_merged(skb);
		else
			kfree_skb(skb);
		kfree_skb(head);
	}
}

KTEST(tcpv6_offload, merged_packet_completes)
{
	struct sk_buff *head = nullptr;
	struct sk_buff *first = forge({});
	KT_ASSERT(first);
	KT_EXPECT(feed(&head, first) == nullptr);
	ktest_gro_hold(&head, first);
	constexpr unsigned int SEGS = 8;
	for (unsigned int k = 1; k < SEGS; k++) {
		struct sk_buff *skb = forge({.seq_off = k * 1000});
		KT_ASSERT(skb);
		feed(&head, skb);
		KT_ASSERT(NAPI_GRO_CB(skb)->same_flow);
		ktest_gro_release_merged(skb);
	}
	struct sk_buff *p = head;
	KT_EXPECT_EQ(NAPI_GRO_CB(p)->count, SEGS);
	KT_EXPECT_EQ(p->len, IP6H + TH + SEGS * 1000);
	KT_EXPECT_EQ(tcp6_gro_complete(p, static_cast<int>(IP6H)), 0);
	KT_EXPECT((skb_shinfo(p)->gso_type & SKB_GSO_TCPV6) != 0);
	KT_EXPECT_EQ(skb_shinfo(p)->gso_segs, SEGS);
	KT_EXPECT_EQ(p->ip_summed, CHECKSUM_PARTIAL);
	const struct ipv6hdr *h = ipv6_hdr(p);
	const u16 pseudo = static_cast<u16>(~csum_ipv6_magic(&h->saddr, &h->daddr, TH + SEGS * 1000, IPPROTO_TCP, 0));
	KT_EXPECT_EQ(tcp_hdr(p)->check, pseudo);
	u8 byte;
	unsigned int wrong = 0;
	for (unsigned int off = 0; off < SEGS * 1000; off += 97) {
		KT_ASSERT(skb_copy_bits(p, static_cast<int>(IP6H + TH + off), &byte, 1) == 0);
		wrong += byte != payload_byte(off);
	}
	KT_EXPECT_EQ(wrong, 0u);
	kfree_skb(p);
}

// A super-packet's checksum is left to the device over the pseudo-header:
// finishing it the way a device does gives a segment that verifies.
KTEST(tcpv6_offload, send_check_prepares_the_pseudo_header)
{
	struct sk_buff *skb = forge({.payload = 300});
	KT_ASSERT(skb);
	skb_pull(skb, IP6H);
	KT_EXPECT_EQ(tcp_v6_gso_send_check(skb), 0);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	KT_EXPECT_EQ(skb->csum_start, skb_transport_header(skb) - skb->head);
	KT_EXPECT_EQ(skb->csum_offset, 16u);
	struct tcphdr *th = tcp_hdr(skb);
	th->check = csum_fold(csum_partial(th, static_cast<int>(skb->len), 0));
	const struct ipv6hdr *h = ipv6_hdr(skb);
	KT_EXPECT_EQ(csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, IPPROTO_TCP,
				     csum_partial(th, static_cast<int>(skb->len), 0)),
		     0);
	kfree_skb(skb);
}
