// TCP's part in software segmentation and receive aggregation over IPv4.
//
// Segmentation cuts a send buffer of several segments (built by the send
// path for a route that offloads segmentation) into wire-sized segments
// when the device cannot: every segment gets its own sequence number and
// checksum, only the last keeps FIN and PSH, only the first may keep CWR.
// The checksums are adjusted from the super-packet's pseudo-header sum
// instead of being recomputed. Segments of a socket's buffer stay charged
// to the socket, and its small-queue callback runs when the last one
// leaves.
//
// Aggregation merges in-order segments of one flow whose headers differ
// in nothing but the sequence number, FIN, PSH and the checksum, so that
// TCP sees one buffer for many segments; a segment that ends a burst
// (PSH, FIN, a short payload) sends the merged packet up.
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/kernel.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <asm/checksum.h>

#include "tcp_offload_family.h"

namespace {

// The segmentation types a device that segments TCP itself may be handed
// (besides TCP over IPv4 or IPv6, which one of must be set).
constexpr unsigned int TSO_DEVICE_TYPES = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
					  SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_MPLS |
					  SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM;

// Flag bits within the 32-bit word at header offset 12, as it lies in
// memory (network order).
constexpr u32 flag_bit(u8 flag) { return htonl(static_cast<u32>(flag) << 16); }
constexpr u32 TCP_FLAG_FIN = flag_bit(TCPHDR_FIN);
constexpr u32 TCP_FLAG_SYN = flag_bit(TCPHDR_SYN);
constexpr u32 TCP_FLAG_RST = flag_bit(TCPHDR_RST);
constexpr u32 TCP_FLAG_PSH = flag_bit(TCPHDR_PSH);
constexpr u32 TCP_FLAG_URG = flag_bit(TCPHDR_URG);
constexpr u32 TCP_FLAG_CWR = flag_bit(TCPHDR_CWR);

u32 *flag_word(struct tcphdr *th) { return reinterpret_cast<u32 *>(th) + 3; }

u32 read_word(const void *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// A checksum field plus a length change, in one's complement arithmetic
// (delta is the change in network order).
u16 adjust_check(u16 check, u32 delta)
{
	return static_cast<u16>(~csum_fold(static_cast<__wsum>(static_cast<u32>(check) + delta)));
}

// The segment's checksum finished in software: its header summed onto the
// payload sum skb_segment left in csum.
void finish_check(struct sk_buff *seg, struct tcphdr *th, unsigned int thlen)
{
	if (seg->ip_summed != CHECKSUM_PARTIAL)
		th->check = csum_fold(csum_partial(th, static_cast<int>(thlen), seg->csum));
}

} // namespace

extern "C" {

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return ERR_PTR<struct sk_buff>(-EINVAL);
	const unsigned int thlen = tcp_hdrlen(skb);
	if (thlen < sizeof(struct tcphdr) || !pskb_may_pull(skb, thlen))
		return ERR_PTR<struct sk_buff>(-EINVAL);

	const u32 oldlen = static_cast<u16>(~skb->len);
	skb_pull(skb, thlen);
	const unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss) [[unlikely]]
		return ERR_PTR<struct sk_buff>(-EINVAL);

	const netdev_features_t device = features | NETIF_F_GSO_ROBUST;
	const netdev_features_t need = netif_gso_features(skb_shinfo(skb)->gso_type);
	if ((device & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		// The device segments it; the request came from a source that
		// is not trusted (a virtual device, say), so its type is
		// checked and its count recomputed.
		const unsigned int type = skb_shinfo(skb)->gso_type;
		if ((type & ~TSO_DEVICE_TYPES) || !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			return ERR_PTR<struct sk_buff>(-EINVAL);
		skb_shinfo(skb)->gso_segs = static_cast<u16>(DIV_ROUND_UP(skb->len, mss));
		return nullptr;
	}

	struct sk_buff *gso_skb = skb;
	const bool copy_destructor = gso_skb->destructor == tcp_wfree;
	const bool ooo_okay = gso_skb->ooo_okay;
	// Only the first segment may leave through another queue.
	skb->ooo_okay = 0;
	struct sk_buff *segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;
	segs->ooo_okay = ooo_okay;

	// The super-packet's checksum field holds the pseudo-header sum over
	// its whole length; a full segment's is over thlen + mss.
	u32 delta = htonl(oldlen + thlen + mss);
	struct sk_buff *seg = segs;
	struct tcphdr *th = tcp_hdr(seg);
	u32 seq = ntohl(th->seq);
	const u16 newcheck = adjust_check(th->check, delta);
	unsigned int sum_truesize = 0;
	while (seg->next) {
		th->fin = 0;
		th->psh = 0;
		th->check = newcheck;
		finish_check(seg, th, thlen);
		seq += mss;
		if (copy_destructor) {
			seg->destructor = gso_skb->destructor;
			seg->sk = gso_skb->sk;
			sum_truesize += seg->truesize;
		}
		seg = seg->next;
		th = tcp_hdr(seg);
		th->seq = htonl(seq);
		th->cwr = 0;
	}

	if (copy_destructor) {
		// The super-packet is freed after the segments went out: the
		// last segment takes over its charge and its callback, and
		// the socket is charged what the segments really hold.
		struct sock *sk = gso_skb->sk;
		gso_skb->sk = seg->sk;
		seg->sk = sk;
		void (*destructor)(struct sk_buff *) = gso_skb->destructor;
		gso_skb->destructor = seg->destructor;
		seg->destructor = destructor;
		sum_truesize += seg->truesize;
		atomic_add(static_cast<int>(sum_truesize - gso_skb->truesize), &sk->sk_wmem_alloc);
	}

	// The last segment is as long as what is left.
	delta = htonl(oldlen + static_cast<u32>(skb_tail_pointer(seg) - skb_transport_header(seg)) + seg->data_len);
	th->check = adjust_check(th->check, delta);
	finish_check(seg, th, thlen);
	return segs;
}
EXPORT_SYMBOL(tcp_gso_segment);

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff **pp = nullptr;
	struct sk_buff *p = nullptr;
	unsigned int mss = 1;
	u32 flush = 1;

	const unsigned int off = skb_gro_offset(skb);
	auto *th = static_cast<struct tcphdr *>(skb_gro_header(skb, off + sizeof(struct tcphdr), off));
	if (!th) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	const unsigned int thlen = th->doff * 4u;
	if (thlen < sizeof(struct tcphdr)) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	if (skb_gro_header_hard(skb, off + thlen)) {
		th = static_cast<struct tcphdr *>(skb_gro_header_slow(skb, off + thlen, off));
		if (!th) {
			NAPI_GRO_CB(skb)->flush |= 1;
			return nullptr;
		}
	}
	skb_gro_pull(skb, thlen);
	const unsigned int len = skb_gro_len(skb);
	const u32 flags = tcp_flag_word(th);

	// The first held packet of the same ports; the IP layer already
	// cleared the candidates of other addresses.
	for (; (p = *head); head = &p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (read_word(&th->source) != read_word(&tcp_hdr(p)->source)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		break;
	}

	if (p) {
		struct tcphdr *th2 = tcp_hdr(p);
		flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
		flush |= flags & TCP_FLAG_CWR;
		flush |= (flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
		flush |= th->ack_seq ^ th2->ack_seq;
		for (unsigned int i = sizeof(struct tcphdr); i < thlen; i += 4)
			flush |= read_word(reinterpret_cast<const u8 *>(th) + i) ^
				 read_word(reinterpret_cast<const u8 *>(th2) + i);
		mss = skb_shinfo(p)->gso_size;
		flush |= (len - 1) >= mss;
		flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);
		if (flush || skb_gro_receive(head, skb)) {
			mss = 1;
		} else {
			// The merged packet ends where this one does.
			p = *head;
			*flag_word(tcp_hdr(p)) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);
		}
	}

	flush = len < mss;
	flush |= flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN);
	if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
		pp = head;
	NAPI_GRO_CB(skb)->flush |= flush != 0;
	return pp;
}
EXPORT_SYMBOL(tcp_gro_receive);

int tcp_gro_complete(struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
	if (th->cwr)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

int tcp_v4_gso_send_check(struct sk_buff *skb)
{
	return tcp_family_gso_send_check(
		skb, [skb] { __tcp_v4_send_check(skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr); });
}

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	return tcp_family_gro_receive<struct iphdr>(
		head, skb,
		[](const struct iphdr *iph, unsigned int len, __wsum sum) {
			return csum_tcpudp_magic(iph->saddr, iph->daddr, len, IPPROTO_TCP, sum);
		},
		[](const struct iphdr *iph, unsigned int len) {
			return csum_tcpudp_nofold(iph->saddr, iph->daddr, len, IPPROTO_TCP, 0);
		});
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	return tcp_family_gro_complete(
		skb,
		static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - static_cast<unsigned int>(thoff),
						    IPPROTO_TCP, 0)),
		SKB_GSO_TCPV4);
}

} // extern "C"

namespace {

constexpr struct net_offload tcpv4_offload = {
	.callbacks =
		{
			.gso_segment = tcp_gso_segment,
			.gso_send_check = tcp_v4_gso_send_check,
			.gro_receive = tcp4_gro_receive,
			.gro_complete = tcp4_gro_complete,
		},
	.flags = 0,
};

} // namespace

extern "C" int tcpv4_offload_init(void)
{
	return inet_add_offload(&tcpv4_offload, IPPROTO_TCP);
}
