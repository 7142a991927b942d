// TCP segmentation and receive aggregation over IPv4, through the device
// layer's offload table as a sender and a receiving device reach them.
//
// Segmentation: super-packets of several shapes (linear or in pages, with
// options, FIN, PSH and CWR) are cut for a device with and without
// scatter-gather and checksum offload; every segment must carry the next
// sequence number, FIN and PSH only on the last, CWR only on the first,
// a right IPv4 header and a TCP checksum that verifies, and the payload in
// order. A device that segments itself gets the packet back whole, unless
// its type is not TCP's.
//
// Aggregation: segments are fed to a hand-built list of held packets the
// way the receive engine feeds them; the verdicts (merged or not, which
// held packet goes up now) are checked per case, and merged packets are
// completed and compared byte by byte with what was sent.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_gro.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp.h>

namespace {

constexpr u32 SADDR = 0x0A000001; // host order
constexpr u32 DADDR = 0x0A000002;
constexpr u16 SPORT = 40000;
constexpr u16 DPORT = 5001;
constexpr u32 SEQ = 0x10000000;
constexpr u32 ACK_SEQ = 0x20000000;
constexpr unsigned int HEADERS = sizeof(struct iphdr) + sizeof(struct tcphdr) + 12; // room with options

// The payload byte at a sequence offset: a pattern that shows a byte out
// of place.
u8 payload_byte(u32 off) { return static_cast<u8>(off * 7 + (off >> 8)); }

struct tcp_spec {
	u32 seq_off = 0; // from SEQ
	u32 ack_seq = ACK_SEQ;
	u8 flags = TCPHDR_ACK;
	u16 window = 1000;
	u16 sport = SPORT;
	bool timestamps = false; // 12 bytes of options
	u32 tsval = 1;
	unsigned int payload = 0;
	bool paged = false;           // IPv4 and TCP headers and payload in one page
	u8 ip_summed = CHECKSUM_NONE; // how a received packet arrives
	bool bad_sum = false;         // its TCP checksum is off
	// Segments of this payload follow each other: the IPv4
	// identification counts them, as a sender's does.
	u32 stride = 1448;
};

// Writes the IPv4 and TCP headers and the payload; the TCP checksum is
// the full one over the pseudo-header. Returns the packet's length.
unsigned int build(const tcp_spec &s, u8 *out)
{
	const unsigned int thlen = sizeof(struct tcphdr) + (s.timestamps ? 12 : 0);
	const unsigned int len = sizeof(struct iphdr) + thlen + s.payload;
	struct tcphdr *th = ktest_put_tcp4_headers(
		out, {SADDR, DADDR, s.sport, DPORT, SEQ + s.seq_off, s.ack_seq, static_cast<u16>(1 + s.seq_off / s.stride),
		      s.flags, s.window, s.timestamps ? 12u : 0u, s.payload});
	if (s.timestamps) {
		u8 *opt = reinterpret_cast<u8 *>(th + 1);
		const u8 head[4] = {1, 1, 8, 10};
		memcpy(opt, head, 4);
		const u32 tsval = htonl(s.tsval), tsecr = htonl(7);
		memcpy(opt + 4, &tsval, 4);
		memcpy(opt + 8, &tsecr, 4);
	}
	u8 *data = reinterpret_cast<u8 *>(th) + thlen;
	for (unsigned int i = 0; i < s.payload; i++)
		data[i] = payload_byte(s.seq_off + i);
	ktest_tcp4_checksum(out);
	if (s.bad_sum)
		th->check ^= 1;
	return len;
}

// Big enough for the largest case's packet.
constexpr unsigned int MAX_PACKET = 20000;
u8 packet_bytes[MAX_PACKET];

// A received frame as a driver hands it up (data at the network header).
struct sk_buff *forge_received(const tcp_spec &s)
{
	const unsigned int len = build(s, packet_bytes);
	return ktest_gro_received_ipv4(packet_bytes, len, s.paged, s.ip_summed);
}

// ---- segmentation ----

// A super-packet as TCP hands it to IPv4 and IPv4 to the device: link,
// IPv4 and TCP headers linear, the payload linear or in page fragments
// of up to a page each, the checksum left to the device over the
// pseudo-header sum.
struct sk_buff *forge_super(const tcp_spec &s, unsigned int mss)
{
	const unsigned int len = build(s, packet_bytes);
	const unsigned int hlen = len - s.payload;
	const unsigned int linear = s.paged ? hlen : len;
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + linear, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	memcpy(skb_put(skb, linear), packet_bytes, linear);
	for (unsigned int done = linear, i = 0; done < len; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		const unsigned int n = min(len - done, static_cast<unsigned int>(PAGE_SIZE));
		memcpy(page_address(page), packet_bytes + done, n);
		skb_fill_page_desc(skb, static_cast<int>(i), page, 0, static_cast<int>(n));
		skb->len += n;
		skb->data_len += n;
		skb->truesize += n;
		done += n;
	}
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	memset(skb->data, 0, ETH_HLEN);
	const u16 proto = htons(ETH_P_IP);
	memcpy(skb->data + 12, &proto, 2);
	skb_pull(skb, ETH_HLEN);
	skb->protocol = htons(ETH_P_IP);
	// As TCP leaves it: the pseudo-header sum over the TCP length in the
	// checksum field.
	const struct iphdr *iph = ip_hdr(skb);
	tcp_hdr(skb)->check = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_pull(skb, sizeof(struct iphdr));
	__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
	skb_push(skb, sizeof(struct iphdr) + ETH_HLEN);
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb_shinfo(skb)->gso_segs = static_cast<u16>(DIV_ROUND_UP(s.payload, mss));
	return skb;
}

struct segment_case {
	const char *name;
	unsigned int payload;
	unsigned int mss;
	u8 flags;
	bool timestamps;
	bool paged;
	netdev_features_t features;
};

constexpr netdev_features_t SUMMING = NETIF_F_SG | NETIF_F_HW_CSUM;

const segment_case segment_cases[] = {
	{"ten full segments with FIN and PSH", 10 * 1448, 1448, TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH, false, true,
	 SUMMING},
	{"short last segment", 3000, 1448, TCPHDR_ACK | TCPHDR_PSH, false, false, SUMMING},
	{"CWR on the first segment only", 4 * 1000, 1000, TCPHDR_ACK | TCPHDR_CWR | TCPHDR_PSH, true, true,
	 SUMMING},
	{"summed in software, linear", 5 * 536 + 17, 536, TCPHDR_ACK | TCPHDR_FIN, true, false, 0},
	{"summed in software, in pages", 7 * 1448 + 1, 1448, TCPHDR_ACK | TCPHDR_PSH, false, true, 0},
	{"smallest segments", 40 * 36, 36, TCPHDR_ACK | TCPHDR_PSH, true, true, SUMMING},
};

// The TCP checksum of a segment verifies; one the device is to fill in
// must hold the pseudo-header sum for the segment's own length, and say
// where the device sums from and writes to.
bool segment_sum_ok(const struct sk_buff *seg)
{
	const struct iphdr *iph = ip_hdr(seg);
	const unsigned int off = skb_transport_offset(seg);
	const unsigned int tlen = seg->len - off;
	if (seg->ip_summed == CHECKSUM_PARTIAL) {
		const u16 pseudo = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, tlen, IPPROTO_TCP, 0));
		return tcp_hdr(seg)->check == pseudo && seg->csum_start == skb_transport_header(seg) - seg->head &&
		       seg->csum_offset == __builtin_offsetof(struct tcphdr, check);
	}
	const __wsum sum = skb_checksum(seg, static_cast<int>(off), static_cast<int>(tlen), 0);
	return csum_tcpudp_magic(iph->saddr, iph->daddr, tlen, IPPROTO_TCP, sum) == 0;
}

u8 segment_bytes[2048];

} // namespace

KTEST(tcp_offload, segments_carry_sequence_flags_and_checksums)
{
	for (const segment_case &c : segment_cases) {
		const tcp_spec spec{.flags = c.flags, .timestamps = c.timestamps, .payload = c.payload, .paged = c.paged};
		struct sk_buff *skb = forge_super(spec, c.mss);
		KT_ASSERT(skb);
		struct sk_buff *segs = skb_gso_segment(skb, c.features);
		KT_EXPECT_ROW(c.name, IS_ERR_OR_NULL(segs), false);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}
		const unsigned int thlen = sizeof(struct tcphdr) + (c.timestamps ? 12 : 0);
		const unsigned int want = DIV_ROUND_UP(c.payload, c.mss);
		unsigned int n = 0, off = 0;
		u16 ip_id = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, n++) {
			const bool last = !seg->next;
			const struct iphdr *iph = ip_hdr(seg);
			const struct tcphdr *th = tcp_hdr(seg);
			const unsigned int plen = last ? c.payload - off : c.mss;
			KT_EXPECT_ROW(c.name, seg->len - skb_network_offset(seg), sizeof(struct iphdr) + thlen + plen);
			KT_EXPECT_ROW(c.name, ntohs(iph->tot_len), sizeof(struct iphdr) + thlen + plen);
			KT_EXPECT_ROW(c.name, ip_fast_csum(iph, 5), 0);
			if (n)
				KT_EXPECT_ROW(c.name, ntohs(iph->id), static_cast<u16>(ip_id + 1));
			ip_id = ntohs(iph->id);
			KT_EXPECT_ROW(c.name, ntohl(th->seq), SEQ + off);
			KT_EXPECT_ROW(c.name, ntohl(th->ack_seq), ACK_SEQ);
			KT_EXPECT_ROW(c.name, th->fin, last ? (c.flags & TCPHDR_FIN) != 0 : 0);
			KT_EXPECT_ROW(c.name, th->psh, last ? (c.flags & TCPHDR_PSH) != 0 : 0);
			KT_EXPECT_ROW(c.name, th->cwr, n == 0 ? (c.flags & TCPHDR_CWR) != 0 : 0);
			KT_EXPECT_ROW(c.name, th->ack, 1);
			KT_EXPECT_ROW(c.name, th->doff * 4u, thlen);
			KT_EXPECT_ROW(c.name, segment_sum_ok(seg), true);
			KT_ASSERT(plen <= sizeof(segment_bytes));
			const unsigned int data_at = skb_transport_offset(seg) + thlen;
			KT_ASSERT(skb_copy_bits(seg, static_cast<int>(data_at), segment_bytes, static_cast<int>(plen)) == 0);
			unsigned int wrong = 0;
			for (unsigned int i = 0; i < plen; i++)
				wrong += segment_bytes[i] != payload_byte(off + i);
			KT_EXPECT_ROW(c.name, wrong, 0);
			off += plen;
		}
		KT_EXPECT_ROW(c.name, n, want);
		KT_EXPECT_ROW(c.name, off, c.payload);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

// A device that segments TCP itself gets the super-packet whole, with its
// segment count recomputed; a TCP packet that says it is something else
// is refused.
KTEST(tcp_offload, device_segmentation_and_foreign_types)
{
	struct type_case {
		const char *name;
		unsigned int type;
		netdev_features_t features;
		int err; // 0: returned whole
	};
	const type_case cases[] = {
		{"TCP over IPv4 to a segmenting device", SKB_GSO_TCPV4, NETIF_F_TSO | SUMMING, 0},
		{"untrusted TCP over IPv4", SKB_GSO_TCPV4 | SKB_GSO_DODGY, NETIF_F_TSO | SUMMING, 0},
		{"TCP with ECN", SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, NETIF_F_TSO | NETIF_F_TSO_ECN | SUMMING, 0},
		{"UDP type on a TCP packet", SKB_GSO_UDP, NETIF_F_UFO | SUMMING, -EINVAL},
		{"no TCP bit", SKB_GSO_DODGY, SUMMING, -EINVAL},
	};
	for (const type_case &c : cases) {
		const tcp_spec spec{.payload = 5000, .paged = true};
		struct sk_buff *skb = forge_super(spec, 1000);
		KT_ASSERT(skb);
		skb_shinfo(skb)->gso_type = static_cast<u16>(c.type);
		skb_shinfo(skb)->gso_segs = 1; // as a virtual device might claim
		// Straight to TCP, the headers below already taken off.
		skb_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)));
		struct sk_buff *segs = tcp_gso_segment(skb, c.features);
		if (c.err) {
			KT_EXPECT_ROW(c.name, IS_ERR(segs) ? PTR_ERR(segs) : 0, c.err);
		} else {
			KT_EXPECT_ROW(c.name, segs == nullptr, true);
			KT_EXPECT_ROW(c.name, skb_shinfo(skb)->gso_segs, 5);
		}
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
	// A packet not longer than one segment is no segmentation request.
	const tcp_spec small{.payload = 1000};
	struct sk_buff *skb = forge_super(small, 1000);
	KT_ASSERT(skb);
	skb_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)));
	struct sk_buff *segs = tcp_gso_segment(skb, SUMMING);
	KT_EXPECT_EQ(IS_ERR(segs) ? PTR_ERR(segs) : 0, -EINVAL);
	kfree_skb(skb);
}

// ---- aggregation ----

namespace {

struct merge_case {
	const char *name;
	tcp_spec held;
	tcp_spec fresh;
	bool merged;     // the new packet's payload joined the held packet
	bool flush_held; // the held packet is returned to go up now
	bool flush_new;  // the new packet must not be held
	bool same_flow;  // the held packet is still the new packet's flow
};

constexpr unsigned int FULL = 1448;
constexpr tcp_spec HELD = {.payload = FULL};
constexpr tcp_spec NEXT = {.seq_off = FULL, .payload = FULL};

const merge_case merge_cases[] = {
	{"next in-order segment", HELD, NEXT, true, false, false, true},
	{"next segment in a page", HELD, {.seq_off = FULL, .payload = FULL, .paged = true}, true, false, false, true},
	{"both in pages", {.payload = FULL, .paged = true}, {.seq_off = FULL, .payload = FULL, .paged = true}, true,
	 false, false, true},
	{"other window", HELD, {.seq_off = FULL, .window = 999, .payload = FULL}, false, true, false, true},
	{"other acknowledgement", HELD, {.seq_off = FULL, .ack_seq = ACK_SEQ + 1, .payload = FULL}, false, true,
	 false, true},
	{"other option value", {.timestamps = true, .payload = FULL},
	 {.seq_off = FULL, .timestamps = true, .tsval = 2, .payload = FULL}, false, true, false, true},
	{"options on one only", HELD, {.seq_off = FULL, .timestamps = true, .payload = FULL}, false, true, false,
	 true},
	{"sequence gap", HELD, {.seq_off = FULL + 1, .payload = FULL}, false, true, false, true},
	{"longer than the held segment", HELD, {.seq_off = FULL, .payload = FULL + 1}, false, true, false, true},
	{"no payload", HELD, {.seq_off = FULL}, false, true, true, true},
	{"short tail merged, then up", HELD, {.seq_off = FULL, .payload = 100}, true, true, true, true},
	{"PSH merged, then up", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_PSH, .payload = FULL}, true,
	 true, true, true},
	{"FIN merged, then up", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_FIN, .payload = FULL}, true,
	 true, true, true},
	{"CWR never merged", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_CWR, .payload = FULL}, false, true,
	 false, true},
	{"SYN never merged", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_SYN, .payload = FULL}, false, true,
	 true, true},
	{"RST never merged", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_RST, .payload = FULL}, false, true,
	 true, true},
	{"URG never merged", HELD, {.seq_off = FULL, .flags = TCPHDR_ACK | TCPHDR_URG, .payload = FULL}, false, true,
	 true, true},
	{"other source port", HELD, {.seq_off = FULL, .sport = SPORT + 1, .payload = FULL}, false, false, false,
	 false},
	{"bad checksum", HELD, {.seq_off = FULL, .payload = FULL, .bad_sum = true}, false, false, true, true},
	{"device sum verified", HELD, {.seq_off = FULL, .payload = FULL, .ip_summed = CHECKSUM_COMPLETE}, true,
	 false, false, true},
	{"device sum of a bad segment", HELD,
	 {.seq_off = FULL, .payload = FULL, .ip_summed = CHECKSUM_COMPLETE, .bad_sum = true}, false, false, true,
	 true},
};

} // namespace

KTEST(tcp_offload, receive_merge_and_flush_decisions)
{
	for (const merge_case &c : merge_cases) {
		struct sk_buff *head = nullptr;
		struct sk_buff *held = forge_received(c.held);
		KT_ASSERT(held);
		KT_EXPECT(ktest_gro_feed(&head, held) == nullptr);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(held)->flush, 0);
		ktest_gro_hold(&head, held);

		struct sk_buff *skb = forge_received(c.fresh);
		KT_ASSERT(skb);
		struct sk_buff **pp = ktest_gro_feed(&head, skb);
		const bool merged = NAPI_GRO_CB(skb)->same_flow;
		KT_EXPECT_ROW(c.name, merged, c.merged);
		KT_EXPECT_ROW(c.name, pp != nullptr, c.flush_held);
		if (pp)
			KT_EXPECT_ROW(c.name, pp == &head, true);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(skb)->flush != 0, c.flush_new);
		// The held packet may have a new head now.
		struct sk_buff *p = head;
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(p)->same_flow, c.same_flow);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(p)->count, merged ? 2 : 1);
		const unsigned int held_len =
			sizeof(struct iphdr) + sizeof(struct tcphdr) + (c.held.timestamps ? 12 : 0) + c.held.payload;
		KT_EXPECT_ROW(c.name, p->len, held_len + (merged ? c.fresh.payload : 0));
		if (merged) {
			ktest_gro_release_merged(skb);
			// FIN and PSH of the last segment end the merged packet.
			const u8 want_flags = static_cast<u8>(TCPHDR_ACK | (c.fresh.flags & (TCPHDR_FIN | TCPHDR_PSH)));
			KT_EXPECT_ROW(c.name, tcp_flag_byte(tcp_hdr(p)), want_flags);
		} else {
			kfree_skb(skb);
		}
		kfree_skb(p);
	}
}

// Many in-order segments make one packet that completes into a single
// super-packet: lengths, counts, the checksum field and every byte.
KTEST(tcp_offload, merged_packet_completes_whole)
{
	struct shape_case {
		const char *name;
		bool paged;
		unsigned int segments;
		unsigned int payload;
	};
	const shape_case cases[] = {
		{"linear segments chain", false, 12, 1448},
		{"page segments share fragments", true, 12, 1448},
		{"small segments", true, 30, 100},
	};
	for (const shape_case &c : cases) {
		struct sk_buff *head = nullptr;
		tcp_spec spec{.payload = c.payload, .paged = c.paged, .ip_summed = CHECKSUM_COMPLETE, .stride = c.payload};
		struct sk_buff *first = forge_received(spec);
		KT_ASSERT(first);
		KT_EXPECT(ktest_gro_feed(&head, first) == nullptr);
		const unsigned int thoff = skb_gro_offset(first) - sizeof(struct tcphdr);
		ktest_gro_hold(&head, first);
		unsigned int merged = 1;
		for (unsigned int k = 1; k < c.segments; k++) {
			spec.seq_off = k * c.payload;
			struct sk_buff *skb = forge_received(spec);
			KT_ASSERT(skb);
			struct sk_buff **pp = ktest_gro_feed(&head, skb);
			if (!NAPI_GRO_CB(skb)->same_flow) {
				// Full (64 KiB): the held packet goes up first.
				KT_EXPECT_ROW(c.name, pp != nullptr, true);
				kfree_skb(skb);
				break;
			}
			ktest_gro_release_merged(skb);
			merged++;
		}
		struct sk_buff *p = head;
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(p)->count, merged);
		const unsigned int payload = merged * c.payload;
		KT_EXPECT_ROW(c.name, p->len, thoff + sizeof(struct tcphdr) + payload);

		{
			RcuReadGuard rcu;
			struct packet_offload *po = gro_find_complete_by_type(p->protocol);
			KT_ASSERT(po);
			KT_EXPECT_EQ(po->callbacks.gro_complete(p, 0), 0);
		}
		const struct iphdr *iph = ip_hdr(p);
		KT_EXPECT_ROW(c.name, ntohs(iph->tot_len), p->len);
		KT_EXPECT_ROW(c.name, ip_fast_csum(iph, 5), 0);
		KT_EXPECT_ROW(c.name, skb_shinfo(p)->gso_segs, merged);
		KT_EXPECT_ROW(c.name, (skb_shinfo(p)->gso_type & SKB_GSO_TCPV4) != 0, true);
		KT_EXPECT_ROW(c.name, skb_shinfo(p)->gso_size, c.payload);
		KT_EXPECT_ROW(c.name, p->ip_summed, CHECKSUM_PARTIAL);
		KT_EXPECT_ROW(c.name, segment_sum_ok(p), true);
		unsigned int wrong = 0;
		for (unsigned int off = 0; off < payload; off += sizeof(segment_bytes)) {
			const unsigned int n = min(payload - off, static_cast<unsigned int>(sizeof(segment_bytes)));
			KT_ASSERT(skb_copy_bits(p, static_cast<int>(thoff + sizeof(struct tcphdr) + off), segment_bytes,
						static_cast<int>(n)) == 0);
			for (unsigned int i = 0; i < n; i++)
				wrong += segment_bytes[i] != payload_byte(off + i);
		}
		KT_EXPECT_ROW(c.name, wrong, 0);
		kfree_skb(p);
	}
}
