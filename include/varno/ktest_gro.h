// In-kernel test helpers for the receive aggregation handlers, on lists of
// held packets the tests build by hand: the steps the engine takes around
// a protocol's handler, without a device or a NAPI context.
#pragma once

#include <varno/checksum.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <uapi/varno/if_ether.h>

// Reports a mismatch in one row of a table of cases, the row's name
// before what was compared; KT_EXPECT_ROW is the form a test body uses.
inline void ktest_expect_row(struct ktest *t, const char *file, int line, const char *row, const char *what,
			     long long got, long long want)
{
	if (got == want)
		return;
	char text[160];
	snprintf(text, sizeof(text), "%s: %s", row, what);
	ktest_fail_values(t, file, line, text, got, want);
}
#define KT_EXPECT_ROW(row, got, want)                                                \
	ktest_expect_row(KT_CURRENT, __FILE__, __LINE__, row, #got, (long long)(got), (long long)(want))

// The headers of a TCP segment over IPv4 as the aggregation tests send
// it, addresses and ports in host order.
struct ktest_tcp4_segment {
	u32 saddr, daddr;
	u16 sport, dport;
	u32 seq, ack_seq;
	u16 id;      // the IPv4 identification
	u8 flags;    // the TCP flag byte
	u16 window;
	unsigned int options; // bytes of TCP options, zeroed for the caller to write
	unsigned int payload; // bytes after the TCP header
};

// Writes at at the IPv4 header (no options, don't fragment, a TTL of 64,
// its checksum) and the TCP header of s; returns the TCP header. The
// caller writes the options and payload, then ktest_tcp4_checksum.
inline struct tcphdr *ktest_put_tcp4_headers(u8 *at, const ktest_tcp4_segment &s)
{
	const unsigned int thlen = sizeof(struct tcphdr) + s.options;
	memset(at, 0, sizeof(struct iphdr) + thlen);
	auto *iph = reinterpret_cast<struct iphdr *>(at);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(static_cast<u16>(sizeof(struct iphdr) + thlen + s.payload));
	iph->id = htons(s.id);
	iph->frag_off = htons(IP_DF);
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = htonl(s.saddr);
	iph->daddr = htonl(s.daddr);
	iph->check = ip_fast_csum(iph, 5);
	auto *th = reinterpret_cast<struct tcphdr *>(iph + 1);
	th->source = htons(s.sport);
	th->dest = htons(s.dport);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack_seq);
	th->doff = static_cast<u16>(thlen / 4);
	reinterpret_cast<u8 *>(th)[13] = s.flags;
	th->window = htons(s.window);
	return th;
}

// Sets the full TCP checksum, over the pseudo-header, of the segment
// ktest_put_tcp4_headers wrote at at.
inline void ktest_tcp4_checksum(u8 *at)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(at);
	auto *th = reinterpret_cast<struct tcphdr *>(at + sizeof(struct iphdr));
	const unsigned int tcp_len = ntohs(iph->tot_len) - sizeof(struct iphdr);
	th->check = 0;
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, tcp_len, IPPROTO_TCP,
				      csum_partial(th, static_cast<int>(tcp_len), 0));
}

// Every held packet is a candidate of the same flow again, with nothing
// yet asking for a flush: the state the network layer's handler starts
// from.
inline void ktest_gro_candidates(struct sk_buff *head)
{
	for (struct sk_buff *p = head; p; p = p->next) {
		NAPI_GRO_CB(p)->same_flow = 1;
		NAPI_GRO_CB(p)->flush = 0;
		NAPI_GRO_CB(p)->flush_id = 0;
	}
}

// A new packet's aggregation state, reset before any handler parses it.
inline void ktest_gro_start(struct sk_buff *skb)
{
	skb_gro_reset_offset(skb);
	struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
	cb->csum = skb->csum;
	cb->same_flow = cb->free = 0;
	cb->flush = cb->flush_id = cb->udp_mark = 0;
}

// What the engine does with a new packet up to the network layer's
// handler, found by the packet's protocol: returns what the handlers
// returned, or nullptr when no handler takes the protocol.
inline struct sk_buff **ktest_gro_feed(struct sk_buff **head, struct sk_buff *skb)
{
	ktest_gro_candidates(*head);
	ktest_gro_start(skb);
	RcuReadGuard rcu;
	struct packet_offload *po = gro_find_receive_by_type(skb->protocol);
	if (!po)
		return nullptr;
	skb_set_network_header(skb, static_cast<int>(skb_gro_offset(skb)));
	return po->callbacks.gro_receive(head, skb);
}

// A packet nobody merged starts being held: one segment of its length.
inline void ktest_gro_hold(struct sk_buff **head, struct sk_buff *skb)
{
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->last = skb;
	skb_shinfo(skb)->gso_size = static_cast<u16>(skb_gro_len(skb));
	skb->next = *head;
	*head = skb;
}

// After a merge the engine frees what the held packet did not take.
inline void ktest_gro_release_merged(struct sk_buff *skb)
{
	switch (NAPI_GRO_CB(skb)->free) {
	case NAPI_GRO_FREE:
		kfree_skb(skb);
		break;
	case NAPI_GRO_FREE_STOLEN_HEAD:
		kfree_skb_partial(skb, true);
		break;
	default:
		break; // chained on the held packet
	}
}

// A buffer as a driver hands a received frame up: an empty link header
// consumed, and `room` bytes to put at the network header. nullptr when
// memory is short.
inline struct sk_buff *ktest_gro_received_frame(unsigned int room)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + room, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb_reset_mac_header(skb);
	memset(skb_put(skb, ETH_HLEN), 0, ETH_HLEN);
	skb_pull(skb, ETH_HLEN);
	return skb;
}

// A received IPv4 frame as a driver hands it up: the link header consumed
// and data at the network header, the `len` bytes of `pkt` linear (with
// `tailroom` spare after them) or in one page. A device that sums the
// frame reports `pkt`'s sum plus `sum_error`. nullptr when memory is short.
inline struct sk_buff *ktest_gro_received_ipv4(const u8 *pkt, unsigned int len, bool paged, u8 ip_summed,
					       unsigned int tailroom = 0, __wsum sum_error = 0)
{
	struct sk_buff *skb = ktest_gro_received_frame(paged ? 0 : len + tailroom);
	if (!skb)
		return nullptr;
	if (paged) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		memcpy(page_address(page), pkt, len);
		skb_add_rx_frag(skb, 0, page, 0, static_cast<int>(len), PAGE_SIZE);
	} else {
		memcpy(skb_put(skb, len), pkt, len);
	}
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = ip_summed;
	if (ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_partial(pkt, static_cast<int>(len), 0) + sum_error;
	return skb;
}
