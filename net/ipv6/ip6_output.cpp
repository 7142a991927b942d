// IPv6 output: segments of connection sockets sent whole by ip6_xmit,
// datagrams gathered on the socket's write queue by ip6_append_data and
// sent by ip6_push_pending_frames, and the path every local packet takes
// through the route's output to the neighbour layer. Also the sockets'
// route lookups and the hop-limit default.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/inetpeer.h>
#include <varno/jhash.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/if_inet6.h>
#include <varno/ip6_frag_rules.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/mroute6.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/netns_ipv6.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

struct inet6_dev *dst_idev(const struct dst_entry *dst)
{
	return reinterpret_cast<const struct rt6_info *>(dst)->rt6i_idev;
}

void count_dst(const struct dst_entry *dst, int field)
{
	ip6_inc_stats(dev_net(dst->dev), dst_idev(dst), field);
}

// A socket ignores DF, and its datagrams may be fragmented here, in modes
// never, want and omit.
bool ignores_df(const struct sock *sk)
{
	const u8 mode = inet6_sk(sk)->pmtudisc;
	return mode == IP_PMTUDISC_DONT || mode == IP_PMTUDISC_WANT || mode == IP_PMTUDISC_OMIT;
}

unsigned int finish_output_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	if (skb->sk && inet6_sk(skb->sk) && inet6_sk(skb->sk)->pmtudisc >= IP_PMTUDISC_PROBE &&
	    !dev_recursion_level())
		return dst->dev->mtu;
	return dst_mtu(dst);
}

// The first 32 bits of the header: version 6, traffic class, flow label
// (already in network order).
void ip6_flow_hdr(struct ipv6hdr *hdr, unsigned int tclass, u32 flowlabel)
{
	const u32 word = htonl(0x60000000 | (tclass << 20)) | flowlabel;
	memcpy(hdr, &word, sizeof(word));
}

int hh_len_of(const struct net_device *dev)
{
	return static_cast<int>(((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16);
}

struct ipv6_opt_hdr *dup_header(const void *hdr, gfp_t gfp)
{
	if (!hdr)
		return nullptr;
	const size_t len = static_cast<size_t>(ipv6_optlen(hdr));
	auto *copy = static_cast<struct ipv6_opt_hdr *>(kmalloc(len, gfp));
	if (copy)
		memcpy(copy, hdr, len);
	return copy;
}

void ip6_cork_release(struct inet_sock *inet, struct ipv6_pinfo *np)
{
	if (struct ipv6_txoptions *opt = np->cork.opt) {
		kfree(opt->dst0opt);
		kfree(opt->dst1opt);
		kfree(opt->hopopt);
		kfree(opt->srcrt);
		kfree(opt);
		np->cork.opt = nullptr;
	}
	if (inet->cork.base.dst) {
		dst_release(inet->cork.base.dst);
		inet->cork.base.dst = nullptr;
		inet->cork.base.flags &= ~IPCORK_ALLFRAG;
	}
	memset(&inet->cork.fl6, 0, sizeof(inet->cork.fl6));
}

} // namespace

extern "C" {

// The identification of a datagram's fragments: the shared IPv4
// identifier buckets, chosen by a keyed hash of the route's addresses.
void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt)
{
	static u32 ip6_idents_hashrnd;
	net_get_random_once(&ip6_idents_hashrnd, sizeof(ip6_idents_hashrnd));
	const u32 hash = ip6_frag_rules::ident_hash(rt->rt6i_dst.addr.s6_addr32, rt->rt6i_src.addr.s6_addr32,
						    ip6_idents_hashrnd);
	fhdr->identification = htonl(ip_idents_reserve(hash, 1));
}

// The identification of a packet built elsewhere that segmentation offload
// will cut into fragments, kept in its segmentation information.
void ipv6_proxy_select_ident(struct sk_buff *skb)
{
	static u32 ip6_proxy_idents_hashrnd;
	struct in6_addr buf[2];
	const auto *addrs = static_cast<const struct in6_addr *>(
		skb_header_pointer(skb, skb_network_offset(skb) + 8, sizeof(buf), buf));
	if (!addrs)
		return;
	net_get_random_once(&ip6_proxy_idents_hashrnd, sizeof(ip6_proxy_idents_hashrnd));
	const u32 hash =
		ip6_frag_rules::ident_hash(addrs[1].s6_addr32, addrs[0].s6_addr32, ip6_proxy_idents_hashrnd);
	skb_shinfo(skb)->ip6_frag_id = htonl(ip_idents_reserve(hash, 1));
}

int ip6_dst_hoplimit(struct dst_entry *dst)
{
	if (const int hoplimit = static_cast<int>(dst_metric_raw(dst, RTAX_HOPLIMIT)))
		return hoplimit;
	RcuReadGuard rcu;
	if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
		return idev->cnf.hop_limit;
	return dev_net(dst->dev)->ipv6->devconf_all->hop_limit;
}

void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_set(to, dst_clone(skb_dst(from)));
	to->dev = from->dev;
	to->mark = from->mark;
	to->tc_index = from->tc_index;
	to->secmark = from->secmark;
}

int __ip6_local_out(struct sk_buff *skb)
{
	int len = static_cast<int>(skb->len) - static_cast<int>(sizeof(struct ipv6hdr));
	if (len > 0xFFFF)
		len = 0; // a jumbogram: the length is in its option
	ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(len));
	IP6CB(skb)->nhoff = __builtin_offsetof(struct ipv6hdr, nexthdr);
	// 1 lets the caller go on to the route's output itself.
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip6_local_out(struct sk_buff *skb)
{
	const int err = __ip6_local_out(skb);
	if (err != 1)
		return err;
	return dst_output_sk(skb->sk, skb);
}

int ip6_output(struct sock *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct inet6_dev *idev = dst_idev(dst);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	if (idev && idev->cnf.disable_ipv6) {
		ip6_inc_stats(dev_net(dev), idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return 0;
	}
	if (IP6CB(skb)->flags & IP6_PARM_REROUTED)
		return ip6_finish_output(skb);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, skb, nullptr, dev, ip6_finish_output);
}

int ip6_finish_output(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if ((skb->len > finish_output_mtu(skb) && !skb_is_gso(skb)) ||
	    (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG) ||
	    (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
		return ip6_fragment(skb, ip6_finish_output2);
	return ip6_finish_output2(skb);
}

int ip6_finish_output2(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = dst_idev(dst);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;

	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (ipv6_addr_is_multicast(&hdr->daddr)) {
		// Local members, or the multicast-routing daemon for a packet
		// of this host's own, hear it as if it had come in.
		const bool to_daemon = mroute6_socket(net, skb) && !(IP6CB(skb)->flags & IP6_PARM_FORWARDED);
		if (!(dev->flags & IFF_LOOPBACK) && (!skb->sk || sk_mc_loop(skb->sk)) &&
		    (to_daemon || ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr))) {
			if (struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC))
				NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, copy, nullptr, copy->dev,
					dev_loopback_xmit);
			if (hdr->hop_limit == 0) {
				ip6_inc_stats(net, idev, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return 0;
			}
		}
		ip6_inc_stats(net, idev, IPSTATS_MIB_OUTMCASTPKTS);
		ip6_add_stats(net, idev, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
		if (ipv6_addr_mc_scope(&hdr->daddr) <= ADDRSCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
			kfree_skb(skb);
			return 0;
		}
	}

	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	const struct in6_addr *nexthop = &rt->rt6i_gateway;
	rcu_read_lock_bh();
	struct neighbour *neigh = __ipv6_neigh_lookup_noref(dev, nexthop);
	if (!neigh)
		neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
	if (!IS_ERR_OR_NULL(neigh)) {
		if (dst->pending_confirm) {
			dst->pending_confirm = 0;
			if (neigh->confirmed != jiffies)
				neigh->confirmed = jiffies;
		}
		const int ret = neigh_output(neigh, skb);
		rcu_read_unlock_bh();
		return ret;
	}
	rcu_read_unlock_bh();
	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EINVAL;
}

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
	u8 *nh = skb_network_header(skb);
	const long linear = skb_tail_pointer(skb) - nh;
	const unsigned int len = linear > 0 ? static_cast<unsigned int>(linear) : 0;
	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	if (len < sizeof(struct ipv6hdr))
		return -EINVAL;
	const ip6_frag_rules::FirstFrag found = ip6_frag_rules::find_first_fragmentable(
		nh, len, [skb](unsigned int off) { return ipv6_find_tlv(skb, static_cast<int>(off), IPV6_TLV_HAO) >= 0; });
	if (found.offset >= 0)
		*nexthdr = nh + found.nh;
	return found.offset;
}

}

namespace {

// The fragment header written after the unfragmentable part.
void write_frag_hdr(struct frag_hdr *fh, u8 nexthdr, unsigned int offset, bool more, u32 ident)
{
	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = htons(ip6_frag_rules::fragment_field(offset, more));
	fh->identification = ident;
}

constexpr int chain_not_fit = 1;

// Sends a packet whose chained buffers are already cut at fragment
// boundaries (the corked builder and reassembly make them so): each gets
// the header and a fragment header in its headroom and leaves as it is.
// chain_not_fit, the packet untouched, when a buffer does not fit.
int fragment_chain(struct sk_buff *skb, int (*output)(struct sk_buff *), struct rt6_info *rt, u8 *prevhdr,
		   unsigned int hlen, unsigned int room)
{
	struct net *net = dev_net(rt->dst.dev);
	struct inet6_dev *idev = rt->rt6i_idev;
	const unsigned int first_len = skb_pagelen(skb);
	if (first_len < hlen || first_len - hlen > room || ((first_len - hlen) & 7) || skb_cloned(skb) ||
	    skb_headroom(skb) < sizeof(struct frag_hdr))
		return chain_not_fit;

	if (!ip_frag_chain_claim(skb, room, hlen + sizeof(struct frag_hdr)))
		return chain_not_fit;

	const u8 nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;
	auto *tmp_hdr = static_cast<u8 *>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
	if (!tmp_hdr) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb); // the chain goes with it
		return -ENOMEM;
	}
	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;

	// Room for the fragment header between the unfragmentable part and
	// the rest: the header moves 8 bytes to the front.
	skb_pull(skb, hlen);
	auto *fh = reinterpret_cast<struct frag_hdr *>(skb_push(skb, sizeof(struct frag_hdr)));
	skb_push(skb, hlen);
	skb_reset_network_header(skb);
	memcpy(skb_network_header(skb), tmp_hdr, hlen);
	struct frag_hdr first_fh;
	ipv6_select_ident(&first_fh, rt);
	const u32 ident = first_fh.identification;
	write_frag_hdr(fh, nexthdr, 0, true, ident);
	const unsigned int len = skb_pagelen(skb);
	skb->data_len = len - skb_headlen(skb);
	skb->len = len;
	ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(len - sizeof(struct ipv6hdr)));
	dst_hold(&rt->dst);

	unsigned int offset = 0;
	int err = 0;
	for (;;) {
		// The next buffer is made ready before the current one leaves:
		// its header is copied from the saved one.
		if (frag) {
			frag->ip_summed = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			auto *ffh = reinterpret_cast<struct frag_hdr *>(skb_push(frag, sizeof(struct frag_hdr)));
			skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), tmp_hdr, hlen);
			offset += skb->len - hlen - sizeof(struct frag_hdr);
			write_frag_hdr(ffh, nexthdr, offset, frag->next != nullptr, ident);
			ipv6_hdr(frag)->payload_len = htons(static_cast<u16>(frag->len - sizeof(struct ipv6hdr)));
			ip6_copy_metadata(frag, skb);
		}
		err = output(skb);
		if (!err)
			ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	kfree(tmp_hdr);
	if (!err) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGOKS);
		ip6_rt_put(rt);
		return 0;
	}
	while (frag) {
		struct sk_buff *next = frag->next;
		kfree_skb(frag);
		frag = next;
	}
	ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
	ip6_rt_put(rt);
	return err;
}

// Cuts the packet into new buffers, copying every byte once. The packet
// itself is only read: the next-header byte is patched in the copies.
int fragment_by_copy(struct sk_buff *skb, int (*output)(struct sk_buff *), struct rt6_info *rt, u8 *prevhdr,
		     unsigned int hlen, unsigned int room)
{
	struct net *net = dev_net(rt->dst.dev);
	struct inet6_dev *idev = rt->rt6i_idev;
	int err = 0;
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		err = skb_checksum_help(skb);
	if (err) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return err;
	}
	const unsigned int prev_off = static_cast<unsigned int>(prevhdr - skb_network_header(skb));
	const u8 nexthdr = *prevhdr;
	struct net_device *dev = rt->dst.dev;
	const unsigned int hroom = static_cast<unsigned int>(hh_len_of(dev));
	const unsigned int troom = dev->needed_tailroom;
	const int nh_off = skb_network_offset(skb);
	unsigned int left = skb->len - static_cast<unsigned int>(nh_off) - hlen;
	unsigned int ptr = hlen;
	u32 ident = 0;

	while (left > 0) {
		const unsigned int len = left <= room ? left : room & ~7U;
		struct sk_buff *frag = alloc_skb(len + hlen + sizeof(struct frag_hdr) + hroom + troom, GFP_ATOMIC);
		if (!frag) {
			if (net_msg_warn)
				printk(KERN_INFO "IPv6: frag: no memory for new fragment!\n");
			err = -ENOMEM;
			break;
		}
		ip6_copy_metadata(frag, skb);
		skb_reserve(frag, hroom);
		skb_put(frag, len + hlen + sizeof(struct frag_hdr));
		skb_reset_network_header(frag);
		frag->transport_header = static_cast<u16>(frag->network_header + hlen + sizeof(struct frag_hdr));
		if (skb->sk)
			skb_set_owner_w(frag, skb->sk);
		u8 *nh = skb_network_header(frag);
		memcpy(nh, skb_network_header(skb), hlen);
		nh[prev_off] = NEXTHDR_FRAGMENT;
		if (ptr == hlen) {
			struct frag_hdr first_fh;
			ipv6_select_ident(&first_fh, rt);
			ident = first_fh.identification;
		}
		write_frag_hdr(reinterpret_cast<struct frag_hdr *>(nh + hlen), nexthdr, ptr - hlen, left - len > 0,
			       ident);
		ipv6_hdr(frag)->payload_len = htons(static_cast<u16>(frag->len - sizeof(struct ipv6hdr)));
		if (skb_copy_bits(skb, nh_off + static_cast<int>(ptr), skb_transport_header(frag), static_cast<int>(len)))
			BUG();
		left -= len;
		ptr += len;
		err = output(frag);
		if (err)
			break;
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGCREATES);
	}
	if (err) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return err;
	}
	ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGOKS);
	consume_skb(skb);
	return 0;
}

} // namespace

extern "C" {

int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
	auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb));
	struct net *net = dev_net(rt->dst.dev);
	struct inet6_dev *idev = rt->rt6i_idev;
	u8 *prevhdr = nullptr;
	const int hlen = ip6_find_1stfragopt(skb, &prevhdr);
	if (hlen < 0) {
		// A header chain that runs past the packet: nothing can be cut.
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return hlen;
	}

	unsigned int mtu = finish_output_mtu(skb);
	if ((!skb->ignore_df && skb->len > mtu) || (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)) {
		if (skb->sk && (dst_metric_raw(&rt->dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
			sk_nocaps_add(skb->sk, NETIF_F_GSO_MASK);
		skb->dev = rt->dst.dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	if (skb->sk && inet6_sk(skb->sk) && inet6_sk(skb->sk)->frag_size && inet6_sk(skb->sk)->frag_size < mtu)
		mtu = inet6_sk(skb->sk)->frag_size;
	// At least 8 bytes of data must fit after the headers, or no cut
	// would make progress.
	if (mtu < static_cast<unsigned int>(hlen) + sizeof(struct frag_hdr) + 8) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	const unsigned int room = mtu - static_cast<unsigned int>(hlen) - sizeof(struct frag_hdr);

	if (skb_has_frag_list(skb) && skb->data == skb_network_header(skb)) {
		const int err = fragment_chain(skb, output, rt, prevhdr, static_cast<unsigned int>(hlen), room);
		if (err != chain_not_fit)
			return err;
	}
	return fragment_by_copy(skb, output, rt, prevhdr, static_cast<unsigned int>(hlen), room);
}

}

namespace {

// The raw sockets that asked for router-alert packets of this value see
// the packet instead of it being forwarded; whether any took it.
bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
	struct sock *last = nullptr;
	ReadLockGuard g(ip6_ra_lock);
	for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
		struct sock *sk = ra->sk;
		if (!sk || ra->sel != sel)
			continue;
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != skb->dev->ifindex)
			continue;
		if (last) {
			if (struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC))
				rawv6_rcv(last, copy);
		}
		last = sk;
	}
	if (!last)
		return false;
	rawv6_rcv(last, skb);
	return true;
}

// Neighbour discovery messages to a proxied address are handled here;
// -1 when the packet is not one.
int ip6_forward_proxy_check(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	u8 nexthdr = hdr->nexthdr;
	int offset = static_cast<int>(sizeof(struct ipv6hdr));
	if (ipv6_ext_hdr(nexthdr)) {
		u16 frag_off;
		offset = ipv6_skip_exthdr(skb, offset, &nexthdr, &frag_off);
	}
	// A chain that cannot be walked is no neighbour discovery message.
	if (offset >= 0 && nexthdr == NEXTHDR_ICMP) {
		u8 type_buf;
		const auto *type = static_cast<const u8 *>(
			skb_header_pointer(skb, skb_network_offset(skb) + offset, sizeof(type_buf), &type_buf));
		if (type && *type >= NDISC_ROUTER_SOLICITATION && *type <= NDISC_REDIRECT)
			return 1;
	}
	// A link-local destination cannot be proxied.
	if (ipv6_addr_type(&hdr->daddr) & ADDRTYPE_LINKLOCAL) {
		dst_link_failure(skb);
		return -1;
	}
	return 0;
}

bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	const u16 frag_max = reinterpret_cast<const struct inet6_skb_parm *>(skb->cb)->frag_max_size;
	if (frag_max && frag_max > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (skb_is_gso(skb) && gso_network_segment_length(skb) <= mtu)
		return false;
	return true;
}

unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
	if (dst_metric_locked(dst, RTAX_MTU)) {
		if (const u32 mtu = dst_metric_raw(dst, RTAX_MTU))
			return mtu;
	}
	unsigned int mtu = IPV6_MIN_MTU;
	RcuReadGuard rcu;
	if (struct inet6_dev *idev = __in6_dev_get(dst->dev))
		mtu = static_cast<unsigned int>(idev->cnf.mtu6);
	return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

// One redirect per destination and second.
bool redirect_allowed(struct net *net, const struct rt6_info *rt)
{
	struct inet_peer_base *peers = net->ipv6->peers;
	if (!peers)
		return false;
	struct inetpeer_addr key{};
	memcpy(key.a4, &rt->rt6i_dst.addr, sizeof(key.a4));
	key.family = 10;
	struct inet_peer *peer = inet_getpeer(peers, &key, 1);
	const bool allowed = inet_peer_xrlim_allow(peer, 1 * HZ);
	if (peer)
		inet_putpeer(peer);
	return allowed;
}

int forward_drop(struct sk_buff *skb, struct net *net, struct inet6_dev *idev, int field)
{
	if (field >= 0)
		ip6_inc_stats(net, idev, field);
	kfree_skb(skb);
	return -EINVAL;
}

} // namespace

extern "C" {

int ip6_forward_finish(struct sk_buff *skb)
{
	return dst_output_sk(nullptr, skb);
}

int ip6_forward(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = dst_idev(dst);
	struct inet6_skb_parm *opt = IP6CB(skb);

	if (!net->ipv6->devconf_all->forwarding)
		return forward_drop(skb, net, idev, IPSTATS_MIB_INADDRERRORS);
	if (skb->pkt_type != PACKET_HOST)
		return forward_drop(skb, net, idev, -1);
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		return forward_drop(skb, net, idev, -1);
	}
	if (!xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		return forward_drop(skb, net, idev, IPSTATS_MIB_INDISCARDS);
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	if ((opt->flags & IP6_PARM_ROUTER_ALERT) && ip6_call_ra_chain(skb, ntohs(opt->ra)))
		return 0;

	struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (hdr->hop_limit <= 1) {
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		ip6_inc_stats(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -ETIMEDOUT;
	}

	if (net->ipv6->devconf_all->proxy_ndp && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
		const int proxied = ip6_forward_proxy_check(skb);
		if (proxied > 0)
			return ip6_input(skb);
		if (proxied < 0)
			return forward_drop(skb, net, idev, IPSTATS_MIB_INDISCARDS);
	}

	// The forward policies may give the packet a bundle as its route.
	if (!xfrm6_route_forward(skb))
		return forward_drop(skb, net, idev, IPSTATS_MIB_INDISCARDS);
	dst = skb_dst(skb);
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);

	if (skb->dev == dst->dev && opt->srcrt == 0 && !skb->sp) {
		// It leaves by the link it came in on: the sender learns the
		// better first hop, and the packet goes on anyway.
		const struct in6_addr *target = (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
		if (redirect_allowed(net, rt))
			ndisc_send_redirect(skb, target);
	} else {
		const int addrtype = ipv6_addr_type(&hdr->saddr);
		if (addrtype == ADDRTYPE_ANY || (addrtype & (ADDRTYPE_MULTICAST | ADDRTYPE_LOOPBACK)))
			return forward_drop(skb, net, idev, IPSTATS_MIB_INADDRERRORS);
		if (addrtype & ADDRTYPE_LINKLOCAL) {
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
			return forward_drop(skb, net, idev, IPSTATS_MIB_INADDRERRORS);
		}
	}

	const unsigned int mtu = ip6_dst_mtu_forward(dst);
	if (ip6_pkt_too_big(skb, mtu)) {
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		ip6_inc_stats(net, idev, IPSTATS_MIB_INTOOBIGERRORS);
		ip6_inc_stats(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	if (skb_cow(skb, dst->dev->hard_header_len))
		return forward_drop(skb, net, idev, IPSTATS_MIB_OUTDISCARDS);
	hdr = ipv6_hdr(skb);
	// Only now, on a header of its own.
	hdr->hop_limit--;

	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTFORWDATAGRAMS);
	ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, skb, skb->dev, dst->dev, ip6_forward_finish);
}

int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, struct ipv6_txoptions *opt, int tclass)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = skb_dst(skb);
	struct in6_addr *first_hop = &fl6->daddr;
	u8 proto = fl6->flowi6_proto;
	unsigned int seg_len = skb->len;

	if (opt) {
		seg_len += opt->opt_flen + opt->opt_nflen;
		const unsigned int head_room =
			opt->opt_flen + opt->opt_nflen + sizeof(struct ipv6hdr) + static_cast<unsigned int>(hh_len_of(dst->dev));
		if (skb_headroom(skb) < head_room) {
			struct sk_buff *copy = skb_realloc_headroom(skb, head_room);
			if (!copy) {
				count_dst(dst, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return -ENOBUFS;
			}
			consume_skb(skb);
			skb = copy;
			skb_set_owner_w(skb, sk);
		}
		if (opt->opt_flen)
			ipv6_push_frag_opts(skb, opt, &proto);
		if (opt->opt_nflen)
			ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
	}

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	int hlimit = np ? np->hop_limit : -1;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	ip6_flow_hdr(hdr, static_cast<unsigned int>(tclass), fl6->flowlabel);
	hdr->payload_len = htons(static_cast<u16>(seg_len));
	hdr->nexthdr = proto;
	hdr->hop_limit = static_cast<u8>(hlimit);
	hdr->saddr = fl6->saddr;
	hdr->daddr = *first_hop;

	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;

	const unsigned int mtu = dst_mtu(dst);
	if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
		ip6_inc_stats(dev_net(dst->dev), dst_idev(dst), IPSTATS_MIB_OUTPKTS);
		ip6_add_stats(dev_net(dst->dev), dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
		return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, nullptr, dst->dev,
			       [](struct sk_buff *s) { return dst_output_sk(s->sk, s); });
	}

	skb->dev = dst->dev;
	ipv6_local_error(sk, EMSGSIZE, fl6, mtu);
	count_dst(dst, IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return -EMSGSIZE;
}

}

// ---------------------------------------------------------------- route lookups of sockets

namespace {

int ip6_dst_lookup_tail(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	struct net *net = sk ? sock_net(sk) : nullptr;
	int err;
	if (!*dst) {
		*dst = &ip6_route_output(net, sk, fl6)->dst;
	}
	err = (*dst)->error;
	if (err)
		goto out_err_release;

	if (ipv6_addr_any(&fl6->saddr)) {
		const unsigned int prefs = sk && inet6_sk(sk) ? inet6_sk(sk)->srcprefs : 0;
		err = ip6_route_get_saddr(net, reinterpret_cast<struct rt6_info *>(*dst), &fl6->daddr, prefs,
					  &fl6->saddr);
		if (err)
			goto out_err_release;
	}

	{
		// An optimistic source must not be the source a neighbour
		// learns before DAD ends: such packets go to a default router.
		auto *rt = reinterpret_cast<struct rt6_info *>(*dst);
		rcu_read_lock_bh();
		struct neighbour *n = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
		const bool unresolved = n && !(n->nud_state & NUD_VALID);
		rcu_read_unlock_bh();
		if (unresolved) {
			struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &fl6->saddr, (*dst)->dev, 1);
			const bool optimistic = ifp && (ifp->flags & ADDRF_OPTIMISTIC);
			if (ifp)
				in6_ifa_put(ifp);
			if (optimistic) {
				dst_release(*dst);
				struct flowi6 fl_gw6 = *fl6;
				memset(&fl_gw6.daddr, 0, sizeof(struct in6_addr));
				*dst = &ip6_route_output(net, sk, &fl_gw6)->dst;
				err = (*dst)->error;
				if (err)
					goto out_err_release;
			}
		}
	}
	return 0;

out_err_release:
	if (err == -ENETUNREACH && net)
		ip6_inc_stats(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
	dst_release(*dst);
	*dst = nullptr;
	return err;
}

// Whether a cached route was made for other addresses than key names.
bool ip6_rt_check(const struct rt6key *rt_key, const struct in6_addr *fl_addr, const struct in6_addr *addr_cache)
{
	return (rt_key->plen != 128 || !ipv6_addr_equal(fl_addr, &rt_key->addr)) &&
	       (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	if (!dst)
		return nullptr;
	const struct ipv6_pinfo *np = inet6_sk(sk);
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	if (dst->ops->family != 10 || ip6_rt_check(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
	    ip6_rt_check(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
	    (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

} // namespace

extern "C" {

int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	*dst = nullptr;
	return ip6_dst_lookup_tail(sk, dst, fl6);
}

struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
	struct dst_entry *dst = nullptr;
	const int err = ip6_dst_lookup_tail(sk, &dst, fl6);
	if (err)
		return static_cast<struct dst_entry *>(ERR_PTR(err));
	if (final_dst)
		fl6->daddr = *final_dst;
	return xfrm_lookup_route(sk ? sock_net(sk) : dev_net(dst->dev), dst, flowi6_to_flowi(fl6), sk, 0);
}

struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
	struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
	dst = ip6_sk_dst_check(sk, dst, fl6);
	const int err = ip6_dst_lookup_tail(sk, &dst, fl6);
	if (err)
		return static_cast<struct dst_entry *>(ERR_PTR(err));
	if (final_dst)
		fl6->daddr = *final_dst;
	return xfrm_lookup_route(sock_net(sk), dst, flowi6_to_flowi(fl6), sk, 0);
}

// ---------------------------------------------------------------- corking

// Keeps a copy of the sender's options for the whole corked datagram.
static int ip6_cork_options(struct sock *sk, struct ipv6_pinfo *np, const struct ipv6_txoptions *opt)
{
	if (np->cork.opt) {
		WARN_ON(1);
		return -EINVAL;
	}
	auto *copy = static_cast<struct ipv6_txoptions *>(kzalloc(static_cast<size_t>(opt->tot_len), sk->sk_allocation));
	if (!copy)
		return -ENOBUFS;
	np->cork.opt = copy;
	copy->tot_len = opt->tot_len;
	copy->opt_flen = opt->opt_flen;
	copy->opt_nflen = opt->opt_nflen;
	copy->dst0opt = dup_header(opt->dst0opt, sk->sk_allocation);
	if (opt->dst0opt && !copy->dst0opt)
		return -ENOBUFS;
	copy->dst1opt = dup_header(opt->dst1opt, sk->sk_allocation);
	if (opt->dst1opt && !copy->dst1opt)
		return -ENOBUFS;
	copy->hopopt = dup_header(opt->hopopt, sk->sk_allocation);
	if (opt->hopopt && !copy->hopopt)
		return -ENOBUFS;
	copy->srcrt = reinterpret_cast<struct ipv6_rt_hdr *>(dup_header(opt->srcrt, sk->sk_allocation));
	if (opt->srcrt && !copy->srcrt)
		return -ENOBUFS;
	return 0;
}

// The whole datagram in one buffer, for a device that cuts UDP datagrams
// itself; skb is the queue's tail, if any.
static int ip6_ufo_append_data(struct sock *sk, struct sk_buff *skb, ip_getfrag_t getfrag, void *from, int length,
			       int hh_len, int fragheaderlen, int transhdrlen, int mtu, unsigned int flags,
			       struct rt6_info *rt)
{
	if (!skb) {
		int err = 0;
		skb = ip_ufo_alloc_queued(sk, &sk->sk_write_queue, hh_len, fragheaderlen, transhdrlen, flags, &err);
		if (!skb)
			return err;
		skb->protocol = htons(ETH_P_IPV6);
	}
	if (!skb_is_gso(skb)) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size =
			static_cast<u16>((mtu - fragheaderlen - static_cast<int>(sizeof(struct frag_hdr))) & ~7);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
		struct frag_hdr fhdr;
		ipv6_select_ident(&fhdr, rt);
		skb_shinfo(skb)->ip6_frag_id = fhdr.identification;
	}
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// A datagram that cannot be sent whole where it must be: the sender hears
// the path MTU (or the error queue gets it) and the answer is -EMSGSIZE.
static int ip6_check_datagram_size(struct sock *sk, const struct inet_cork *cork, int length, int mtu,
				   const struct ipv6_txoptions *opt, struct rt6_info *rt, struct flowi6 *fl6, int dontfrag)
{
	if (mtu > static_cast<int>(sizeof(struct ipv6hdr)) + 0xFFFF)
		return 0;
	const int headersize = static_cast<int>(sizeof(struct ipv6hdr)) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
			       ((dst_metric_raw(&rt->dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG)
					? static_cast<int>(sizeof(struct frag_hdr))
					: 0) +
			       rt->rt6i_nfheader_len;
	const int maxnonfragsize = ignores_df(sk) ? static_cast<int>(sizeof(struct ipv6hdr)) + 0xFFFF : mtu;
	bool too_big = false;
	if (cork->length + length > mtu - headersize && dontfrag &&
	    (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW)) {
		ipv6_local_rxpmtu(sk, fl6, static_cast<u32>(mtu - headersize + static_cast<int>(sizeof(struct ipv6hdr))));
		too_big = true;
	} else if (cork->length + length > maxnonfragsize - headersize) {
		too_big = true;
	}
	if (too_big) {
		ipv6_local_error(sk, EMSGSIZE, fl6,
				 static_cast<u32>(mtu - headersize + static_cast<int>(sizeof(struct ipv6hdr))));
		return -EMSGSIZE;
	}
	return 0;
}

// A new buffer of size bytes for the write queue: the first of a datagram
// is charged against the send buffer (and may wait for room), the others
// are allocated while the socket is under twice its send buffer.
static struct sk_buff *ip6_alloc_queue_skb(struct sock *sk, unsigned long size, bool first, unsigned int flags,
					   int *err)
{
	if (first)
		return sock_alloc_send_skb(sk, size, (flags & MSG_NOWAIT) != 0, err);
	struct sk_buff *skb = nullptr;
	if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
		skb = alloc_skb(static_cast<unsigned int>(size), sk->sk_allocation);
	if (!skb) {
		*err = -ENOBUFS;
		return nullptr;
	}
	skb_set_owner_w(skb, sk);
	return skb;
}

// The fragment size of a datagram corked on the route.
static int ip6_cork_mtu(const struct ipv6_pinfo *np, const struct rt6_info *rt)
{
	int mtu;
	if (np->pmtudisc >= IP_PMTUDISC_PROBE)
		mtu = static_cast<int>(rt->dst.dev->mtu);
	else
		mtu = static_cast<int>(dst_mtu(rt->dst.path ? rt->dst.path : &rt->dst));
	if (np->frag_size && np->frag_size < static_cast<u32>(mtu))
		mtu = static_cast<int>(np->frag_size);
	return mtu;
}

// Starts a corked datagram: its options, route, flow, hop limit, class
// and fragment size are kept until it is sent or flushed.
static int ip6_setup_cork(struct sock *sk, const struct ipv6_txoptions *opt, const struct flowi6 *fl6,
			  struct rt6_info *rt, int hlimit, int tclass)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_cork *cork = &inet->cork.base;
	if (opt) {
		if (const int err = ip6_cork_options(sk, np, opt))
			return err;
	}
	// A sender that failed before without flushing left its route here.
	if (cork->dst)
		dst_release(cork->dst);
	dst_hold(&rt->dst);
	cork->dst = &rt->dst;
	inet->cork.fl6 = *fl6;
	np->cork.hop_limit = static_cast<u8>(hlimit);
	np->cork.tclass = static_cast<u8>(tclass);
	cork->fragsize = static_cast<unsigned int>(ip6_cork_mtu(np, rt));
	const struct dst_entry *path = rt->dst.path ? rt->dst.path : &rt->dst;
	if (dst_metric_raw(path, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG)
		cork->flags |= IPCORK_ALLFRAG;
	cork->length = 0;
	return 0;
}

int ip6_append_data(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen, int hlimit,
		    int tclass, struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
		    unsigned int flags, int dontfrag)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_cork *cork = &inet->cork.base;
	int exthdrlen = 0, dst_exthdrlen = 0;
	int mtu;

	if (flags & MSG_PROBE)
		return 0;

	if (skb_queue_empty(&sk->sk_write_queue)) {
		if (const int err = ip6_setup_cork(sk, opt, fl6, rt, hlimit, tclass))
			return err;
		mtu = static_cast<int>(cork->fragsize);
		exthdrlen = opt ? opt->opt_flen : 0;
		length += exthdrlen;
		transhdrlen += exthdrlen;
		dst_exthdrlen = rt->dst.header_len - rt->rt6i_nfheader_len;
	} else {
		rt = reinterpret_cast<struct rt6_info *>(cork->dst);
		fl6 = &inet->cork.fl6;
		opt = np->cork.opt;
		transhdrlen = 0;
		exthdrlen = 0;
		dst_exthdrlen = 0;
		mtu = static_cast<int>(cork->fragsize);
	}
	const int orig_mtu = mtu;
	struct net_device *dev = rt->dst.dev;
	const int hh_len = hh_len_of(dev);
	const int fragheaderlen =
		static_cast<int>(sizeof(struct ipv6hdr)) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - static_cast<int>(sizeof(struct frag_hdr));

	if (const int err = ip6_check_datagram_size(sk, cork, length, mtu, opt, rt, fl6, dontfrag))
		return err;

	u8 tx_flags = 0;
	if (sk->sk_type == SOCK_DGRAM)
		sock_tx_timestamp(sk, &tx_flags);

	cork->length += length;
	auto fail = [&](int err) {
		cork->length -= length;
		count_dst(&rt->dst, IPSTATS_MIB_OUTDISCARDS);
		return err;
	};

	struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);

	// A device that cuts UDP datagrams itself gets one buffer.
	if ((length > mtu || (skb && skb_is_gso(skb))) && sk->sk_protocol == IPPROTO_UDP &&
	    sk->sk_type == SOCK_DGRAM && (dev->features & NETIF_F_UFO)) {
		if (const int err = ip6_ufo_append_data(sk, skb, getfrag, from, length, hh_len, fragheaderlen, transhdrlen,
						       mtu, flags, rt))
			return fail(err);
		return 0;
	}

	const bool scatter_gather = (dev->features & NETIF_F_SG) != 0;
	const bool allfrag = (cork->flags & IPCORK_ALLFRAG) != 0;
	int offset = 0;
	int copy = 0;
	if (skb)
		copy = (cork->length <= mtu && !allfrag ? mtu : maxfraglen) - static_cast<int>(skb->len);
	while (length > 0) {
		if (skb) {
			copy = (cork->length <= mtu && !allfrag ? mtu : maxfraglen) - static_cast<int>(skb->len);
			if (copy < length)
				copy = maxfraglen - static_cast<int>(skb->len);
		}
		if (!skb || copy <= 0) {
			const int fraggap = skb ? static_cast<int>(skb->len) - maxfraglen : 0;
			// The first buffer leaves room for what a transform adds.
			if (!skb || !skb_peek_tail(&sk->sk_write_queue)->prev ||
			    skb_queue_len(&sk->sk_write_queue) <= 1) {
				mtu = skb ? orig_mtu : orig_mtu - rt->dst.header_len;
				maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen -
					     static_cast<int>(sizeof(struct frag_hdr));
			}
			int datalen = length + (fraggap > 0 ? fraggap : 0);
			const int limit = (cork->length <= mtu && !allfrag ? mtu : maxfraglen) - fragheaderlen;
			if (datalen > limit)
				datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
			int alloclen = (flags & MSG_MORE) && !scatter_gather ? mtu : datalen + fragheaderlen;
			alloclen += dst_exthdrlen;
			if (datalen != length + (fraggap > 0 ? fraggap : 0))
				datalen += rt->dst.trailer_len;
			alloclen += rt->dst.trailer_len;
			const int fraglen = datalen + fragheaderlen;
			alloclen += static_cast<int>(sizeof(struct frag_hdr));

			int err = 0;
			struct sk_buff *nskb =
				ip6_alloc_queue_skb(sk, static_cast<unsigned long>(alloclen + hh_len), transhdrlen != 0, flags, &err);
			if (!nskb)
				return fail(err);
			nskb->protocol = htons(ETH_P_IPV6);
			nskb->ip_summed = CHECKSUM_NONE;
			nskb->csum = 0;
			skb_reserve(nskb, static_cast<unsigned int>(hh_len + static_cast<int>(sizeof(struct frag_hdr)) +
								    dst_exthdrlen));
			skb_shinfo(nskb)->tx_flags = tx_flags;
			tx_flags = 0;
			unsigned char *data = skb_put(nskb, static_cast<unsigned int>(fraglen));
			skb_set_network_header(nskb, exthdrlen);
			data += fragheaderlen;
			nskb->transport_header = static_cast<u16>(nskb->network_header + fragheaderlen);
			if (fraggap > 0) {
				nskb->csum = skb_copy_and_csum_bits(skb, maxfraglen, data + transhdrlen, fraggap, 0);
				skb->csum = csum_sub(skb->csum, nskb->csum);
				data += fraggap;
				pskb_trim(skb, static_cast<unsigned int>(maxfraglen));
			}
			copy = datalen - transhdrlen - (fraggap > 0 ? fraggap : 0);
			if (copy < 0) {
				kfree_skb(nskb);
				return fail(-EINVAL);
			}
			if (copy > 0 &&
			    getfrag(from, reinterpret_cast<char *>(data + transhdrlen), offset, copy,
				    fraggap > 0 ? fraggap : 0, nskb) < 0) {
				kfree_skb(nskb);
				return fail(-EFAULT);
			}
			offset += copy;
			length -= datalen - (fraggap > 0 ? fraggap : 0);
			transhdrlen = 0;
			exthdrlen = 0;
			dst_exthdrlen = 0;
			__skb_queue_tail(&sk->sk_write_queue, nskb);
			skb = nskb;
			continue;
		}

		if (copy > length)
			copy = length;
		copy = scatter_gather ? ip_append_to_page_frags(sk, skb, sk_page_frag(sk), getfrag, from, offset, copy)
				      : ip_append_to_linear(skb, getfrag, from, offset, copy);
		if (copy < 0)
			return fail(copy);
		offset += copy;
		length -= copy;
	}
	return 0;
}

int ip6_push_pending_frames(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = __skb_dequeue(&sk->sk_write_queue);
	if (!skb) {
		ip6_cork_release(inet, np);
		return 0;
	}
	struct ipv6_txoptions *opt = np->cork.opt;
	auto *rt = reinterpret_cast<struct rt6_info *>(inet->cork.base.dst);
	struct flowi6 *fl6 = &inet->cork.fl6;
	struct net *net = sock_net(sk);

	ip_chain_queued(skb, &sk->sk_write_queue);
	skb->ignore_df = ignores_df(sk);

	struct in6_addr final_dst = fl6->daddr;
	struct in6_addr *first_hop = &final_dst;
	skb_pull(skb, static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb)));
	u8 proto = fl6->flowi6_proto;
	if (opt && opt->opt_flen)
		ipv6_push_frag_opts(skb, opt, &proto);
	if (opt && opt->opt_nflen)
		ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	ip6_flow_hdr(hdr, np->cork.tclass, fl6->flowlabel);
	hdr->hop_limit = np->cork.hop_limit;
	hdr->nexthdr = proto;
	hdr->saddr = fl6->saddr;
	hdr->daddr = *first_hop;

	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb_dst_set(skb, dst_clone(&rt->dst));
	ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTPKTS);
	ip6_add_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	if (proto == NEXTHDR_ICMP) {
		icmp6_msg_inc(net, rt->rt6i_idev, true, skb_transport_header(skb)[0]);
		icmp6_inc_stats(net, rt->rt6i_idev, ICMP6_MIB_OUTMSGS);
	}

	int err = ip6_local_out(skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
	ip6_cork_release(inet, np);
	return err;
}

void ip6_flush_pending_frames(struct sock *sk)
{
	while (struct sk_buff *skb = __skb_dequeue_tail(&sk->sk_write_queue)) {
		if (struct dst_entry *dst = skb_dst(skb))
			count_dst(dst, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
	}
	ip6_cork_release(inet_sk(sk), inet6_sk(sk));
}

}
