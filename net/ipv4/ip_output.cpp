// IPv4 local output and transmit: the common tail every locally built
// packet passes (length, checksum, the LOCAL_OUT hook), the route output
// functions, the MTU decision and the hand-off to the next hop's neighbour
// entry.
//
// Every step takes over the packet it is given, whether it succeeds or
// fails.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <varno/arp.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/icmp.h>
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
#include <varno/sock.h>
#include <varno/snmp.h>

extern "C" {
int sysctl_ip_default_ttl = IPDEFTTL;
}

namespace {

// The MTU a packet leaving on its route is measured against.
unsigned int packet_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	if (!(IPCB(const_cast<struct sk_buff *>(skb))->flags & IPSKB_FORWARDED) || dst_metric_locked(dst, RTAX_MTU))
		return dst_mtu(dst);
	return dst->dev->mtu < IP_MAX_MTU ? dst->dev->mtu : IP_MAX_MTU;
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


// The datagram's bytes without its chained buffers: the linear part and
// the pages.
unsigned int skb_pagelen_without_chain(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);
	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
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
	const unsigned int first_len = skb_pagelen_without_chain(skb);
	const struct iphdr *iph = ip_hdr(skb);
	if (first_len - hlen > space || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb))
		return chain_not_fit;

	struct sock *sk = skb->sk;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		if (frag->len > space || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen ||
		    skb_shared(frag)) {
			// Give back what the members already visited took over.
			for (struct sk_buff *undo = skb_shinfo(skb)->frag_list; undo != frag; undo = undo->next) {
				if (sk) {
					undo->sk = nullptr;
					undo->destructor = nullptr;
					skb->truesize += undo->truesize;
				}
			}
			return chain_not_fit;
		}
		if (sk) {
			frag->sk = sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}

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
u16 ip_fast_csum(const void *iph, unsigned int ihl) { return csum_fold(csum_partial(iph, static_cast<int>(ihl * 4), 0)); }

extern "C" {

int __ip_local_out(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	// No LOCAL_OUT hook can be registered yet: the caller goes on to the
	// route's output at once.
	return 1;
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

int ip_mc_output(struct sock *, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	count_output(dev_net(dev), skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);

	// Sockets that turned their own multicast off come with the INET
	// family; until then every sender hears its own groups.
	if (rt->rt_flags & RTCF_MULTICAST) {
		if ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED))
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
	// Aggregates are built only by local senders here, and local senders
	// size them for the route: they go out whole.
	if (skb_shinfo(skb)->gso_size)
		return ip_finish_output2(skb);
	if (skb->len > packet_mtu(skb))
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
	if (mtu <= hlen + ip_frag_rules::offset_unit) {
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
