// IPv4 local output and transmit: the common tail every locally built
// packet passes (length, checksum, the LOCAL_OUT hook), the route output
// functions, the MTU decision and the hand-off to the next hop's neighbour
// entry; and the building of datagrams from pieces for the datagram
// transports (corked or in one go) and of replies without a full socket.
//
// Every step takes over the packet it is given, whether it succeeds or
// fails.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/arp.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/ip_fib.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/ip_frag_rules.h>
#include <varno/string.h>
#include <varno/neighbour.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/security.h>
#include <varno/sock.h>
#include <varno/snmp.h>
#include <varno/slab.h>
#include <varno/uio.h>

extern "C" {
int sysctl_ip_default_ttl = IPDEFTTL;
}

namespace {

// The MTU a packet leaving on its route is measured against.
unsigned int packet_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	const unsigned int device_mtu = dst->dev->mtu < IP_MAX_MTU ? dst->dev->mtu : IP_MAX_MTU;
	// A socket probing the path measures against the device, not against
	// what the path has reported so far.
	if (skb->sk && inet_sk(skb->sk)->pmtudisc >= IP_PMTUDISC_PROBE)
		return device_mtu;
	// A packet of this host's own, the usual case, is decided by the first
	// test alone.
	if (!(IPCB(const_cast<struct sk_buff *>(skb))->flags & IPSKB_FORWARDED) ||
	    net_ipv4(dev_net(dst->dev))->sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU))
		return dst_mtu(dst);
	return device_mtu;
}

void count_output(struct net *net, const struct sk_buff *skb)
{
	ip_inc_stats(net, IPSTATS_MIB_OUTPKTS);
	ip_add_stats(net, IPSTATS_MIB_OUTOCTETS, skb->len);
}

// Sends a copy of a multicast or broadcast packet back in as received.
void loop_back_copy(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
	if (copy)
		NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, copy, nullptr, dev, dev_loopback_xmit);
}


// An aggregate leaves whole when this host built it (its sender sized the
// segments for the route) or when each of its segments fits the MTU. One
// received on a link of a larger MTU and forwarded is cut into its
// segments here, each then fragmented, or refused, like any datagram.
int finish_output_gso(struct sk_buff *skb, unsigned int mtu)
{
	// Locally built aggregates are the common case: they skip the
	// segment-length walk.
	if (!(IPCB(skb)->flags & IPSKB_FORWARDED))
		return ip_finish_output2(skb);
	const unsigned int network_seglen =
		skb_gso_transport_seglen(skb) + static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
	if (network_seglen <= mtu)
		return ip_finish_output2(skb);
	const netdev_features_t features = netif_skb_features(skb);
	struct sk_buff *segs = skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);
	int ret = 0;
	while (segs) {
		struct sk_buff *next = segs->next;
		segs->next = nullptr;
		if (const int err = ip_fragment(segs, ip_finish_output2); err && !ret)
			ret = err;
		segs = next;
	}
	return ret;
}

// The result of fragment_chain when the chain cannot be sent in place.
constexpr int chain_not_fit = 1;

// Hands out a datagram whose chained buffers are already cut at fragment
// boundaries (the corked builder makes them so): each member gets a copy
// of the header in its headroom and goes out as it is. chain_not_fit (the
// datagram untouched) when a member does not fit.
int fragment_chain(struct sk_buff *skb, int (*output)(struct sk_buff *), struct net *net, unsigned int hlen,
		   unsigned int space)
{
	const unsigned int first_len = skb_pagelen(skb);
	const struct iphdr *iph = ip_hdr(skb);
	if (first_len - hlen > space || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb))
		return chain_not_fit;

	if (!ip_frag_chain_claim(skb, space, hlen))
		return chain_not_fit;

	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	struct iphdr *head = ip_hdr(skb);
	head->tot_len = htons(static_cast<u16>(first_len));
	head->frag_off = htons(IP_MF);
	ip_send_check(head);

	unsigned int offset = 0;
	int err = 0;
	for (;;) {
		// Prepare the next member before the current one leaves: its header
		// is copied from the current one.
		if (frag) {
			frag->ip_summed = CHECKSUM_NONE;
			frag->transport_header = static_cast<u16>(frag->data - frag->head);
			skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), ip_hdr(skb), hlen);
			struct iphdr *fiph = ip_hdr(frag);
			fiph->tot_len = htons(static_cast<u16>(frag->len));
			ip_copy_metadata(frag, skb);
			if (offset == 0) {
				// The header just copied carries the datagram's options.
				IPCB(frag)->opt.optlen = static_cast<u8>(hlen - sizeof(struct iphdr));
				ip_options_fragment(frag);
			}
			offset += skb->len - hlen;
			fiph->frag_off = htons(static_cast<u16>(offset >> 3));
			if (frag->next)
				fiph->frag_off |= htons(IP_MF);
			ip_send_check(fiph);
		}
		err = output(skb);
		if (!err)
			ip_inc_stats(net, IPSTATS_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	if (!err) {
		ip_inc_stats(net, IPSTATS_MIB_FRAGOKS);
		return 0;
	}
	while (frag) {
		struct sk_buff *next = frag->next;
		kfree_skb(frag);
		frag = next;
	}
	ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}

// Leaves the checksum a device was to fill in done in software: the
// fragments are sent separately and no device sees the whole datagram.
int complete_checksum(struct sk_buff *skb)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		return 0;
	const int start = skb->csum_start - static_cast<int>(skb_headroom(skb));
	const int field = start + skb->csum_offset;
	if (start < 0 || field + 2 > static_cast<int>(skb_headlen(skb)))
		return -EINVAL;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	const __wsum sum = skb_checksum(skb, start, static_cast<int>(skb->len) - start, 0);
	u16 folded = csum_fold(sum);
	if (folded == 0 && ip_hdr(skb)->protocol == IPPROTO_UDP)
		folded = 0xFFFF;
	memcpy(skb->data + field, &folded, sizeof(folded));
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

// Cuts the datagram into new buffers, copying every byte once.
int fragment_by_copy(struct sk_buff *skb, int (*output)(struct sk_buff *), struct net *net, unsigned int hlen,
		     unsigned int space)
{
	const int csum_err = complete_checksum(skb);
	if (csum_err) {
		kfree_skb(skb);
		ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
		return csum_err;
	}

	struct iphdr *iph = ip_hdr(skb);
	const unsigned int reserve = ll_reserved_space(skb_rtable(skb)->dst.dev);
	const u16 field = ntohs(iph->frag_off);
	unsigned int offset = (field & IP_OFFSET) * 8U;
	const bool not_last = (field & IP_MF) != 0;
	unsigned int left = skb->len - hlen;
	unsigned int pos = hlen;
	u8 header[sizeof(struct iphdr) + IP_OPTIONS_MAX];
	memcpy(header, skb_network_header(skb), hlen);

	while (left > 0) {
		const unsigned int len = ip_frag_rules::next_fragment_len(left, space);
		struct sk_buff *frag = alloc_skb(len + hlen + reserve, GFP_ATOMIC);
		if (!frag) {
			if (net_msg_warn)
				printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
			kfree_skb(skb);
			ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
			return -ENOMEM;
		}
		ip_copy_metadata(frag, skb);
		skb_reserve(frag, reserve);
		skb_put(frag, len + hlen);
		skb_reset_network_header(frag);
		frag->transport_header = static_cast<u16>(frag->network_header + hlen);
		if (skb->sk)
			skb_set_owner_w(frag, skb->sk);
		memcpy(skb_network_header(frag), header, hlen);
		if (skb_copy_bits(skb, static_cast<int>(pos), skb_transport_header(frag), static_cast<int>(len)))
			BUG();
		left -= len;

		struct iphdr *fiph = ip_hdr(frag);
		fiph->frag_off = htons(ip_frag_rules::fragment_field(offset, left > 0, not_last));
		// The fragments after the first lose the options not meant for
		// every fragment. The cleaning works on a copy of the header: the
		// datagram's data may be shared with a clone.
		if (offset == 0)
			ip_options_rules::clean_for_fragment(header + sizeof(struct iphdr),
							     static_cast<int>(hlen - sizeof(struct iphdr)));
		fiph->tot_len = htons(static_cast<u16>(len + hlen));
		ip_send_check(fiph);

		const int err = output(frag);
		if (err) {
			kfree_skb(skb);
			ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
			return err;
		}
		ip_inc_stats(net, IPSTATS_MIB_FRAGCREATES);
		pos += len;
		offset += len;
	}
	consume_skb(skb);
	ip_inc_stats(net, IPSTATS_MIB_FRAGOKS);
	return 0;
}
} // namespace

// Zero for a header whose checksum field is right; otherwise the value the
// field must take when it holds zero.
// The header's 32-bit words are added in 64 bits and folded: the same sum
// as over its 16-bit words, in a few instructions for the usual 5 words.
u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const auto *p = static_cast<const u8 *>(iph);
	auto word = [p](unsigned int i) {
		u32 w;
		__builtin_memcpy(&w, p + 4 * i, sizeof(w));
		return static_cast<u64>(w);
	};
	u64 s;
	if (ihl == 5) {
		// A header without options, nearly every one: no loop.
		s = word(0) + word(1) + word(2) + word(3) + word(4);
	} else {
		s = 0;
		for (unsigned int i = 0; i < ihl; i++)
			s += word(i);
	}
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return csum_fold(static_cast<__wsum>(s));
}

extern "C" {

int __ip_local_out(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	// 1 lets the caller go on to the route's output itself.
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
	const int err = __ip_local_out(skb);
	if (err != 1)
		return err;
	return dst_output_sk(sk, skb);
}

int ip_local_out(struct sk_buff *skb) { return ip_local_out_sk(skb->sk, skb); }

int ip_output(struct sock *, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;
	count_output(dev_net(dev), skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	// A packet re-routed after the POST_ROUTING hook must not see it again.
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output);
}

int ip_mc_output(struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	count_output(dev_net(dev), skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);

	// A sender that turned IP_MULTICAST_LOOP off does not hear its own
	// groups; forwarded packets are looped only to a local member.
	if (rt->rt_flags & RTCF_MULTICAST) {
		if (sk_mc_loop(sk) &&
		    ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
			loop_back_copy(skb, dev);
		// TTL 0: the packet must not leave the host.
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST)
		loop_back_copy(skb, dev);

	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output);
}

int ip_finish_output(struct sk_buff *skb)
{
	// The hooks' address translation may have led a policy lookup to a
	// transform: the packet leaves through that route, and must not pass
	// the POST_ROUTING hook a second time.
	if (skb_dst(skb)->xfrm) [[unlikely]] {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(skb);
	}
	const unsigned int mtu = packet_mtu(skb);
	if (skb_shinfo(skb)->gso_size)
		return finish_output_gso(skb, mtu);
	if (skb->len > mtu)
		return ip_fragment(skb, ip_finish_output2);
	return ip_finish_output2(skb);
}

int ip_finish_output2(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	const unsigned int hh_len = ll_reserved_space(dev);

	if (rt->rt_type == RTN_MULTICAST) {
		ip_inc_stats(dev_net(dev), IPSTATS_MIB_OUTMCASTPKTS);
		ip_add_stats(dev_net(dev), IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		ip_inc_stats(dev_net(dev), IPSTATS_MIB_OUTBCASTPKTS);
		ip_add_stats(dev_net(dev), IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
	}

	if (skb_headroom(skb) < hh_len && dev->header_ops) {
		struct sk_buff *copy = skb_realloc_headroom(skb, hh_len);
		if (!copy) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		if (skb->sk)
			skb_set_owner_w(copy, skb->sk);
		consume_skb(skb);
		skb = copy;
	}

	rcu_read_lock_bh();
	const u32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
	struct neighbour *neigh = __ipv4_neigh_lookup_noref(dev, nexthop);
	if (!neigh)
		neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
	if (!IS_ERR_OR_NULL(neigh)) {
		if (rt->dst.pending_confirm) {
			rt->dst.pending_confirm = 0;
			if (neigh->confirmed != jiffies)
				neigh->confirmed = jiffies;
		}
		const int res = neigh_output(neigh, skb);
		rcu_read_unlock_bh();
		return res;
	}
	rcu_read_unlock_bh();

	if (net_ratelimit())
		printk(KERN_DEBUG "%s: No header cache and no neighbour!\n", "ip_finish_output2");
	kfree_skb(skb);
	return -EINVAL;
}

void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_copy(to, from);
	to->dev = from->dev;
	to->mark = from->mark;
	IPCB(to)->flags = IPCB(from)->flags;
	to->tc_index = from->tc_index;
	to->secmark = from->secmark;
}

bool ip_frag_chain_claim(struct sk_buff *skb, unsigned int space, unsigned int headroom)
{
	struct sock *sk = skb->sk;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		if (frag->len > space || ((frag->len & 7) && frag->next) || skb_headroom(frag) < headroom ||
		    skb_shared(frag)) {
			// Give back what the members already visited took over: the
			// true size moved off the datagram whether or not a socket
			// owns it.
			for (struct sk_buff *undo = skb_shinfo(skb)->frag_list; undo != frag; undo = undo->next) {
				if (sk) {
					undo->sk = nullptr;
					undo->destructor = nullptr;
				}
				skb->truesize += undo->truesize;
			}
			return false;
		}
		if (sk) {
			frag->sk = sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}
	return true;
}
EXPORT_SYMBOL(ip_frag_chain_claim);

// Splits a datagram larger than its MTU into fragments and hands each to
// output. The datagram is always consumed.
int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct iphdr *iph = ip_hdr(skb);
	const unsigned int mtu = packet_mtu(skb);

	if (((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) ||
	    (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)) {
		ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	const unsigned int hlen = iph->ihl * 4U;
	if (mtu < hlen + ip_frag_rules::offset_unit) {
		// Not even 8 bytes of data fit after the header.
		ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	const unsigned int space = mtu - hlen;
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

	if (skb_has_frag_list(skb)) {
		const int err = fragment_chain(skb, output, net, hlen, space);
		if (err != chain_not_fit)
			return err;
	}
	return fragment_by_copy(skb, output, net, hlen, space);
}

}

// ---- datagrams built from pieces ----
//
// A datagram is collected as a queue of buffers, each cut so that it can
// later leave as one fragment without copying: every buffer holds room
// for the link header, the IP header and its share of the data, and ends
// at a fragment boundary. The last buffer may run past that boundary only
// while it is the last: the next append moves the overflow (the gap) into
// a new buffer.

namespace {

// Whether this host may cut the socket's datagrams itself.
bool local_fragmentation_allowed(const struct sock *sk)
{
	const u8 mode = inet_sk(sk)->pmtudisc;
	return mode == IP_PMTUDISC_DONT || mode == IP_PMTUDISC_WANT || mode == IP_PMTUDISC_OMIT;
}

bool device_checksums_ipv4(const struct net_device *dev)
{
	return (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) != 0;
}

gfp_t socket_gfp() { return in_interrupt() ? GFP_ATOMIC : GFP_KERNEL; }

void ip_cork_release(struct inet_cork *cork)
{
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->opt);
	cork->opt = nullptr;
	if (cork->dst) {
		dst_release(cork->dst);
		cork->dst = nullptr;
	}
}

int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
	if (inet->uc_ttl >= 0)
		return inet->uc_ttl;
	if (const u32 hoplimit = dst_metric(dst, RTAX_HOPLIMIT))
		return static_cast<int>(hoplimit);
	return sysctl_ip_default_ttl;
}

bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	const u8 mode = inet_sk(sk)->pmtudisc;
	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

// A UDP datagram larger than the route's MTU for a device that cuts it
// itself: one buffer holding the headers, the data in page fragments, and
// the size of the pieces the device is to cut.
int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, ip_getfrag_t getfrag, void *from, int length,
		       int hh_len, int fragheaderlen, int transhdrlen, int maxfraglen, unsigned int flags)
{
	struct sk_buff *skb = skb_peek_tail(queue);
	if (!skb) {
		int err = 0;
		skb = ip_ufo_alloc_queued(sk, queue, hh_len, fragheaderlen, transhdrlen, flags, &err);
		if (!skb)
			return err;
	}
	if (!skb_is_gso(skb)) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = static_cast<u16>(maxfraglen - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

} // namespace

extern "C" {

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *iov = static_cast<const struct iovec *>(from);
	if (memcpy_fromiovecend(reinterpret_cast<unsigned char *>(to), iov, offset, len) < 0)
		return -EFAULT;
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

// from: one kernel vector.
int ip_reply_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	const auto *iov = static_cast<const struct iovec *>(from);
	const __wsum sum =
		csum_partial_copy_nocheck(static_cast<const char *>(iov->iov_base) + offset, to, len, 0);
	skb->csum = csum_block_add(skb->csum, sum, odd);
	return 0;
}

int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
	struct rtable *rt = rtp ? *rtp : nullptr;
	if (!rt)
		return -EFAULT;
	if (ipc->opt) {
		// A private copy: the socket's options may change before the
		// datagram is pushed.
		const unsigned int optlen = ipc->opt->opt.optlen;
		if (!cork->opt) {
			cork->opt = static_cast<struct ip_options *>(
				kmalloc(sizeof(struct ip_options) + IP_OPTIONS_MAX, sk->sk_allocation));
			if (!cork->opt)
				return -ENOBUFS;
		}
		memcpy(cork->opt, &ipc->opt->opt, sizeof(struct ip_options) + optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}
	cork->dst = &rt->dst;
	*rtp = nullptr;
	cork->fragsize = inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->priority = ipc->priority;
	cork->tx_flags = ipc->tx_flags;
	return 0;
}

extern "C" {

int ip_append_to_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			    void *from, int offset, int copy)
{
	const int off = static_cast<int>(skb->len);
	const int i = skb_shinfo(skb)->nr_frags;
	if (!sk_page_frag_refill(sk, pfrag))
		return -ENOMEM;
	if (!skb_can_coalesce(skb, i, pfrag->page, static_cast<int>(pfrag->offset))) {
		if (i == static_cast<int>(MAX_SKB_FRAGS))
			return -EMSGSIZE;
		skb_fill_page_desc(skb, i, pfrag->page, static_cast<int>(pfrag->offset), 0);
		get_page(pfrag->page);
	}
	const int room = static_cast<int>(pfrag->size - pfrag->offset);
	copy = copy < room ? copy : room;
	char *to = static_cast<char *>(page_address(pfrag->page)) + pfrag->offset;
	if (getfrag(from, to, offset, copy, off, skb) < 0)
		return -EFAULT;
	pfrag->offset += static_cast<u32>(copy);
	skb_shinfo(skb)->frags[skb_shinfo(skb)->nr_frags - 1].size += static_cast<u32>(copy);
	skb->len += static_cast<unsigned int>(copy);
	skb->data_len += static_cast<unsigned int>(copy);
	skb->truesize += static_cast<unsigned int>(copy);
	atomic_add(copy, &sk->sk_wmem_alloc);
	return copy;
}

struct sk_buff *ip_ufo_alloc_queued(struct sock *sk, struct sk_buff_head *queue, int hh_len, int fragheaderlen,
				    int transhdrlen, unsigned int flags, int *err)
{
	const auto size = static_cast<unsigned long>(hh_len + fragheaderlen + transhdrlen + 20);
	struct sk_buff *skb = sock_alloc_send_skb(sk, size, (flags & MSG_NOWAIT) != 0, err);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<unsigned int>(hh_len));
	skb_put(skb, static_cast<unsigned int>(fragheaderlen + transhdrlen));
	skb_reset_network_header(skb);
	skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
	skb->csum = 0;
	__skb_queue_tail(queue, skb);
	return skb;
}

int ip_append_to_linear(struct sk_buff *skb, ip_getfrag_t getfrag, void *from, int offset, int copy)
{
	const int off = static_cast<int>(skb->len);
	if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(copy))), offset, copy, off,
		    skb) < 0) {
		skb_trim(skb, static_cast<unsigned int>(off));
		return -EFAULT;
	}
	return copy;
}

void ip_chain_queued(struct sk_buff *skb, struct sk_buff_head *queue)
{
	// Room a transform asked for in front is not part of the datagram.
	if (skb->data < skb_network_header(skb))
		skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	const unsigned int header_space = skb->transport_header - skb->network_header;
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
	while (struct sk_buff *tmp = __skb_dequeue(queue)) {
		skb_pull(tmp, header_space);
		*tail = tmp;
		tail = &tmp->next;
		skb->len += tmp->len;
		skb->data_len += tmp->len;
		skb->truesize += tmp->truesize;
		// The head carries the whole charge from here on.
		tmp->destructor = nullptr;
		tmp->sk = nullptr;
	}
}

} // extern "C"

namespace {

// How a corked datagram is cut: fragments of at most maxfraglen bytes,
// each behind fragheaderlen bytes of IP header and hh_len of link room.
struct append_geometry {
	int mtu;
	int hh_len;
	int fragheaderlen;
	int maxfraglen;
};

// Queues a new buffer for the next fragment, taking over what the last
// buffer holds beyond the fragment boundary, and fills it from *offset;
// *length is what remains to append. Returns the buffer or an error.
struct sk_buff *ip_append_new_buffer(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork,
				     const append_geometry &g, struct sk_buff *skb, ip_getfrag_t getfrag,
				     void *from, int *offset, int *length, int transhdrlen, int exthdrlen,
				     u8 csummode, unsigned int flags)
{
	auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
	const bool scatter_gather = (rt->dst.dev->features & NETIF_F_SG) != 0;
	const int last_len = skb ? static_cast<int>(skb->len) : 0;
	const int fraggap = last_len > g.maxfraglen ? last_len - g.maxfraglen : 0;
	int datalen = *length + fraggap;
	if (datalen > g.mtu - g.fragheaderlen)
		datalen = g.maxfraglen - g.fragheaderlen;
	const int fraglen = datalen + g.fragheaderlen;
	// More pieces to come: room for a whole fragment, unless they can go
	// into page fragments.
	int alloclen = (flags & MSG_MORE) && !scatter_gather ? g.mtu : fraglen;
	alloclen += exthdrlen;
	if (datalen == *length + fraggap)
		alloclen += rt->dst.trailer_len;
	const unsigned long size = static_cast<unsigned long>(alloclen + g.hh_len + 15);

	struct sk_buff *nskb = nullptr;
	if (transhdrlen) {
		int err = 0;
		nskb = sock_alloc_send_skb(sk, size, (flags & MSG_NOWAIT) != 0, &err);
		if (!nskb)
			return static_cast<struct sk_buff *>(ERR_PTR(err));
	} else {
		if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
			nskb = alloc_skb(static_cast<unsigned int>(size), socket_gfp());
		if (!nskb)
			return static_cast<struct sk_buff *>(ERR_PTR(-ENOBUFS));
		skb_set_owner_w(nskb, sk);
		// Only the first buffer is time-stamped.
		cork->tx_flags = 0;
	}
	nskb->ip_summed = csummode;
	nskb->csum = 0;
	skb_reserve(nskb, static_cast<unsigned int>(g.hh_len));
	skb_shinfo(nskb)->tx_flags = cork->tx_flags;
	unsigned char *data = skb_put(nskb, static_cast<unsigned int>(fraglen + exthdrlen));
	nskb->network_header = static_cast<u16>(nskb->data - nskb->head + exthdrlen);
	nskb->transport_header = static_cast<u16>(nskb->network_header + g.fragheaderlen);
	data += g.fragheaderlen + exthdrlen;
	if (fraggap > 0) {
		nskb->csum = skb_copy_and_csum_bits(skb, g.maxfraglen, data + transhdrlen, fraggap, 0);
		skb->csum = csum_sub(skb->csum, nskb->csum);
		data += fraggap;
		// Ours alone, so cutting page fragments needs no copy.
		pskb_trim(skb, static_cast<unsigned int>(g.maxfraglen));
	}
	const int copy = datalen - transhdrlen - fraggap;
	if (copy > 0 &&
	    getfrag(from, reinterpret_cast<char *>(data + transhdrlen), *offset, copy, fraggap, nskb) < 0) {
		kfree_skb(nskb);
		return static_cast<struct sk_buff *>(ERR_PTR(-EFAULT));
	}
	*offset += copy;
	*length -= datalen - fraggap;
	__skb_queue_tail(queue, nskb);
	return nskb;
}

} // namespace

int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		     unsigned int flags)
{
	auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
	struct net_device *dev = rt->dst.dev;
	struct sk_buff *skb = skb_peek_tail(queue);
	int exthdrlen = skb ? 0 : rt->dst.header_len;
	const int mtu = static_cast<int>(cork->fragsize);
	const int optlen = (cork->flags & IPCORK_OPT) ? cork->opt->optlen : 0;
	const int fragheaderlen = static_cast<int>(sizeof(struct iphdr)) + optlen;
	const append_geometry g{mtu, static_cast<int>(ll_reserved_space(dev)), fragheaderlen,
				((mtu - fragheaderlen) & ~7) + fragheaderlen};
	const int maxnonfragsize = local_fragmentation_allowed(sk) ? IP_MAX_MTU : mtu;

	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, static_cast<u32>(mtu - optlen));
		return -EMSGSIZE;
	}
	u8 csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= mtu && device_checksums_ipv4(dev) && !exthdrlen)
		csummode = CHECKSUM_PARTIAL;
	cork->length += length;

	// What was not appended is taken back; the buffers already queued stay
	// for the caller to push or flush.
	auto fail = [&](int err) {
		cork->length -= length;
		ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
		return err;
	};

	// A device that cuts UDP datagrams itself gets one buffer whatever the
	// size: the data goes into page fragments after the headers.
	if ((length > mtu || (skb && skb_is_gso(skb))) && sk->sk_protocol == IPPROTO_UDP &&
	    sk->sk_type == SOCK_DGRAM && (dev->features & NETIF_F_UFO) && !rt->dst.header_len) {
		if (const int err = ip_ufo_append_data(sk, queue, getfrag, from, length, g.hh_len, fragheaderlen,
						       transhdrlen, g.maxfraglen, flags))
			return fail(err);
		return 0;
	}

	const bool scatter_gather = (dev->features & NETIF_F_SG) != 0;
	int offset = 0;
	while (length > 0) {
		int copy = skb ? mtu - static_cast<int>(skb->len) : 0;
		if (skb && copy < length)
			copy = g.maxfraglen - static_cast<int>(skb->len);
		// Without scatter-gather a buffer also ends where its linear
		// room does.
		if (skb && !scatter_gather && copy > skb_tailroom(skb))
			copy = skb_tailroom(skb);
		if (copy > 0) {
			copy = copy < length ? copy : length;
			copy = scatter_gather ? ip_append_to_page_frags(sk, skb, pfrag, getfrag, from, offset, copy)
					      : ip_append_to_linear(skb, getfrag, from, offset, copy);
			if (copy < 0)
				return fail(copy);
			offset += copy;
			length -= copy;
			continue;
		}

		struct sk_buff *nskb = ip_append_new_buffer(sk, queue, cork, g, skb, getfrag, from, &offset, &length,
							    transhdrlen, exthdrlen, csummode, flags);
		if (IS_ERR(nskb))
			return fail(static_cast<int>(PTR_ERR(nskb)));
		transhdrlen = 0;
		exthdrlen = 0;
		csummode = CHECKSUM_NONE;
		skb = nskb;
	}
	return 0;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
	if (flags & MSG_PROBE)
		return 0;
	struct inet_sock *inet = inet_sk(sk);
	if (skb_queue_empty(&sk->sk_write_queue)) {
		if (const int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp))
			return err;
	} else {
		transhdrlen = 0;
	}
	return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, sk_page_frag(sk), getfrag, from,
				length, transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;
	struct inet_cork *cork = &inet->cork.base;
	auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
	struct net_device *dev = rt->dst.dev;
	if (!(dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;

	const int hh_len = static_cast<int>(ll_reserved_space(dev));
	const int mtu = static_cast<int>(cork->fragsize);
	const int optlen = (cork->flags & IPCORK_OPT) ? cork->opt->optlen : 0;
	const int fragheaderlen = static_cast<int>(sizeof(struct iphdr)) + optlen;
	const int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	const int maxnonfragsize = local_fragmentation_allowed(sk) ? IP_MAX_MTU : mtu;
	if (cork->length + size > static_cast<size_t>(maxnonfragsize - fragheaderlen)) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, static_cast<u32>(mtu - optlen));
		return -EMSGSIZE;
	}
	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	cork->length += static_cast<unsigned int>(size);
	if (size + skb->len > static_cast<size_t>(mtu) && sk->sk_protocol == IPPROTO_UDP &&
	    (dev->features & NETIF_F_UFO)) {
		skb_shinfo(skb)->gso_size = static_cast<u16>(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}

	auto fail = [&](int err) {
		cork->length -= static_cast<unsigned int>(size);
		ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
		return err;
	};

	while (size > 0) {
		long len;
		if (skb_is_gso(skb)) {
			len = static_cast<long>(size);
		} else {
			len = mtu - static_cast<long>(skb->len);
			if (len < static_cast<long>(size))
				len = maxfraglen - static_cast<long>(skb->len);
		}
		if (len <= 0) {
			// The last buffer reached a fragment boundary: a new one
			// takes over what lies beyond it.
			struct sk_buff *prev = skb;
			const int fraggap = static_cast<int>(prev->len) - maxfraglen;
			skb = sock_wmalloc(sk, static_cast<unsigned long>(fragheaderlen + hh_len + fraggap + 15), 1,
					   sk->sk_allocation);
			if (!skb)
				return fail(-ENOBUFS);
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, static_cast<unsigned int>(hh_len));
			skb_put(skb, static_cast<unsigned int>(fragheaderlen + fraggap));
			skb_reset_network_header(skb);
			skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
				prev->csum = csum_sub(prev->csum, skb->csum);
				pskb_trim(prev, static_cast<unsigned int>(maxfraglen));
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}
		if (len > static_cast<long>(size))
			len = static_cast<long>(size);
		const int i = skb_shinfo(skb)->nr_frags;
		if (skb_can_coalesce(skb, i, page, offset)) {
			skb_shinfo(skb)->frags[i - 1].size += static_cast<u32>(len);
		} else if (i < static_cast<int>(MAX_SKB_FRAGS)) {
			// Fragments hold their reference on the compound head.
			get_page(compound_head(page));
			skb_fill_page_desc(skb, i, page, offset, static_cast<int>(len));
		} else {
			return fail(-EMSGSIZE);
		}
		if (skb->ip_summed == CHECKSUM_NONE) {
			const char *bytes = static_cast<const char *>(page_address(page)) + offset;
			skb->csum = csum_block_add(skb->csum, csum_partial(bytes, static_cast<int>(len), 0),
						   static_cast<int>(skb->len));
		}
		skb->len += static_cast<unsigned int>(len);
		skb->data_len += static_cast<unsigned int>(len);
		skb->truesize += static_cast<unsigned int>(len);
		atomic_add(static_cast<int>(len), &sk->sk_wmem_alloc);
		offset += static_cast<int>(len);
		size -= static_cast<size_t>(len);
	}
	return 0;
}
EXPORT_SYMBOL(ip_append_page);

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			      struct inet_cork *cork)
{
	struct sk_buff *skb = __skb_dequeue(queue);
	if (!skb) {
		ip_cork_release(cork);
		return nullptr;
	}
	ip_chain_queued(skb, queue);

	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	auto *rt = reinterpret_cast<struct rtable *>(cork->dst);
	skb->ignore_df = local_fragmentation_allowed(sk);
	u16 df = 0;
	if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
	    (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
		df = htons(IP_DF);

	int ttl;
	if (cork->ttl)
		ttl = cork->ttl;
	else if (rt->rt_type == RTN_MULTICAST)
		ttl = inet->mc_ttl;
	else
		ttl = ip_select_ttl(inet, &rt->dst);

	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = static_cast<u8>(cork->tos != -1 ? cork->tos : inet->tos);
	iph->frag_off = df;
	iph->ttl = static_cast<u8>(ttl);
	iph->protocol = static_cast<u8>(sk->sk_protocol);
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	if (df && !skb->ignore_df) {
		// Never fragmented: a connected socket numbers its datagrams,
		// others need no number.
		iph->id = sk->skc_daddr ? htons(inet->inet_id++) : 0;
	} else {
		__ip_select_ident(iph, 1);
	}
	if (cork->flags & IPCORK_OPT) {
		// The buffers were cut with room for the options after the
		// 20-byte header.
		iph->ihl = static_cast<u8>(iph->ihl + cork->opt->optlen / 4);
		ip_options_build(skb, cork->opt, cork->addr, rt, 0);
	}

	skb->priority = cork->tos != -1 ? static_cast<u32>(cork->priority) : sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->protocol = htons(ETH_P_IP);
	// The cork's route reference moves to the datagram.
	skb_dst_set(skb, cork->dst);
	cork->dst = nullptr;
	if (iph->protocol == IPPROTO_ICMP)
		icmp_out_count(net, skb_transport_header(skb)[0]);
	ip_cork_release(cork);
	return skb;
}

struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4)
{
	return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_finish_skb);

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	int err = ip_local_out(skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		ip_inc_stats(net, IPSTATS_MIB_OUTDISCARDS);
	return err;
}

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = ip_finish_skb(sk, fl4);
	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

void __ip_flush_pending_frames(struct sock *, struct sk_buff_head *queue, struct inet_cork *cork)
{
	while (struct sk_buff *skb = __skb_dequeue_tail(queue))
		kfree_skb(skb);
	ip_cork_release(cork);
}

void ip_flush_pending_frames(struct sock *sk)
{
	__ip_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
	if (flags & MSG_PROBE)
		return nullptr;
	struct sk_buff_head queue;
	skb_queue_head_init(&queue);
	struct inet_cork cork = {};
	if (const int err = ip_setup_cork(sk, &cork, ipc, rtp))
		return static_cast<struct sk_buff *>(ERR_PTR(err));
	if (const int err = __ip_append_data(sk, fl4, &queue, &cork, &current->task_frag, getfrag, from, length,
					     transhdrlen, flags)) {
		__ip_flush_pending_frames(sk, &queue, &cork);
		return static_cast<struct sk_buff *>(ERR_PTR(err));
	}
	return __ip_make_skb(sk, fl4, &queue, &cork);
}
EXPORT_SYMBOL(ip_make_skb);

// The control socket is the caller's, used with bottom halves off. The
// reply carries the received options reversed; a packet whose options
// cannot be reversed gets no reply.
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, u32 daddr, u32 saddr,
			   const struct ip_reply_arg *arg, unsigned int len)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct ip_options_data replyopts;
	if (ip_options_echo(&replyopts.opt.opt, skb))
		return;
	struct ipcm_cookie ipc = {};
	ipc.addr = daddr;
	ipc.tos = -1;
	if (replyopts.opt.opt.optlen) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.opt.srr)
			daddr = replyopts.opt.opt.faddr;
	}

	const auto *th = reinterpret_cast<const u16 *>(skb_transport_header(skb));
	struct flowi4 fl4;
	flowi4_init_output(&fl4, arg->bound_dev_if, net_ipv4(net)->sysctl_fwmark_reflect ? skb->mark : 0,
			   static_cast<u8>(arg->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE, ip_hdr(skb)->protocol,
			   (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, th[0], th[1]);
	security_skb_classify_flow(skb, flowi4_to_flowi(&fl4));
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return;

	struct inet_sock *inet = inet_sk(sk);
	inet->tos = arg->tos;
	// The reply keeps the class of the packet it answers.
	sk->sk_priority = skb->priority;
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->skc_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	const int err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov, static_cast<int>(len), 0, &ipc, &rt,
				       MSG_NOWAIT);
	if (err) {
		ip_flush_pending_frames(sk);
	} else if (struct sk_buff *nskb = skb_peek(&sk->sk_write_queue)) {
		if (arg->csumoffset >= 0) {
			auto *field = reinterpret_cast<u16 *>(skb_transport_header(nskb)) + arg->csumoffset;
			*field = csum_fold(csum_add(nskb->csum, arg->csum));
		}
		nskb->ip_summed = CHECKSUM_NONE;
		nskb->queue_mapping = skb->queue_mapping;
		ip_push_pending_frames(sk, &fl4);
	}
	if (rt)
		ip_rt_put(rt);
}

}

// ---- Locally built packets of connection sockets ----

namespace {

// The TTL of a socket's packets on a route.
u8 socket_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
	if (inet->uc_ttl >= 0)
		return static_cast<u8>(inet->uc_ttl);
	if (const u32 hoplimit = dst_metric_raw(dst, RTAX_HOPLIMIT))
		return static_cast<u8>(hoplimit);
	return static_cast<u8>(sysctl_ip_default_ttl);
}

// Whether the socket's packets on this route carry don't-fragment.
bool socket_dont_fragment(const struct inet_sock *inet, const struct dst_entry *dst)
{
	return inet->pmtudisc == IP_PMTUDISC_DO ||
	       (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

// Pushes and fills the IPv4 header of a transport segment from sk, then
// sends it on the attached route.
// opt: the options to send (read under RCU), or null; final_daddr: the
// destination a source route's last slot gets.
int build_header_and_send(struct sock *sk, struct sk_buff *skb, u32 saddr, u32 daddr, bool df, int segs,
			  struct ip_options *opt, u32 final_daddr)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct dst_entry *dst = skb_dst(skb);
	const unsigned int optlen = opt ? opt->optlen : 0;
	// The control block held the transport's own state until now; what
	// output reads from it (flags, options) must start clean.
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	skb_push(skb, sizeof(struct iphdr) + optlen);
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = static_cast<u8>(5 + optlen / 4);
	iph->tos = inet->tos;
	iph->frag_off = df ? htons(IP_DF) : 0;
	iph->ttl = socket_ttl(inet, dst);
	iph->protocol = static_cast<u8>(sk->sk_protocol);
	iph->saddr = saddr;
	iph->daddr = daddr;
	if (df) {
		if (sk->skc_daddr) {
			iph->id = htons(inet->inet_id);
			inet->inet_id = static_cast<u16>(inet->inet_id + segs);
		} else {
			iph->id = 0;
		}
	} else {
		__ip_select_ident(iph, segs);
	}
	if (optlen) {
		// A source route's last slot gets the final destination; the
		// header carries the first hop.
		ip_options_build(skb, opt, final_daddr, skb_rtable(skb), 0);
	}
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	return ip_local_out_sk(sk, skb);
}

} // namespace

extern "C" {

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 local_fl4;
	struct flowi4 *fl4 = fl ? &fl->u.ip4 : &local_fl4;
	RcuReadGuard rcu;
	struct dst_entry *dst = skb_dst(skb);
	struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	struct ip_options *opt = inet_opt && inet_opt->opt.optlen ? &inet_opt->opt : nullptr;
	u32 saddr = inet->inet_saddr;
	u32 daddr = opt && opt->srr ? opt->faddr : sk->skc_daddr;
	if (!dst) {
		dst = sk->sk_dst_cache;
		if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, 0))) {
			sk_dst_reset(sk);
			dst = nullptr;
		}
		if (!dst) {
			// A source route is routed toward its first hop.
			const u32 target = opt && opt->srr ? opt->faddr : sk->skc_daddr;
			flowi4_init_output(fl4, sk->skc_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk),
					   RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
					   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, target,
					   inet->inet_saddr, sk->skc_dport, inet->inet_sport);
			security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
			struct rtable *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
			if (IS_ERR(rt)) {
				ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
				kfree_skb(skb);
				return -EHOSTUNREACH;
			}
			dst = &rt->dst;
			sk_setup_caps(sk, dst);
			saddr = fl4->saddr;
			daddr = fl4->daddr;
		}
		skb_dst_set_noref(skb, dst);
	}
	// A strict source route names every hop: no gateway may come between.
	if (opt && opt->is_strictroute && reinterpret_cast<struct rtable *>(dst)->rt_uses_gateway) {
		ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		kfree_skb(skb);
		return -EHOSTUNREACH;
	}
	const int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
	const bool df = socket_dont_fragment(inet, dst) && !skb->ignore_df;
	return build_header_and_send(sk, skb, saddr, daddr, df, segs, opt, sk->skc_daddr);
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_options_rcu *opt)
{
	const bool df = socket_dont_fragment(inet_sk(sk), skb_dst(skb));
	// The options given (a request's, reversed from its SYN): a source
	// route's first hop is the header's destination, daddr its last slot.
	struct ip_options *options = opt && opt->opt.optlen ? &opt->opt : nullptr;
	const u32 first_hop = options && options->srr ? options->faddr : daddr;
	return build_header_and_send(sk, skb, saddr, first_hop, df, 1, options, daddr);
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);


} // extern "C"

