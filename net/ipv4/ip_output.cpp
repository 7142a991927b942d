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
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/string.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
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

// Fragmentation comes later: a datagram above the MTU is refused. One that
// forbids fragmenting is answered as it will be then, with "fragmentation
// needed" and the MTU.
int ip_fragment(struct sk_buff *skb, int (*)(struct sk_buff *))
{
	const unsigned int mtu = packet_mtu(skb);
	ip_inc_stats(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_FRAGFAILS);
	if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && !skb->ignore_df)
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
	kfree_skb(skb);
	return -EMSGSIZE;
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
int build_header_and_send(struct sock *sk, struct sk_buff *skb, u32 saddr, u32 daddr, bool df, int segs)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct dst_entry *dst = skb_dst(skb);
	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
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
	u32 saddr = inet->inet_saddr;
	u32 daddr = sk->skc_daddr;
	if (!dst) {
		dst = sk->sk_dst_cache;
		if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, 0))) {
			sk_dst_reset(sk);
			dst = nullptr;
		}
		if (!dst) {
			flowi4_init_output(fl4, sk->skc_bound_dev_if, sk->sk_mark, static_cast<u8>(inet->tos & 0x1e),
					   RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
					   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, sk->skc_daddr,
					   inet->inet_saddr, sk->skc_dport, inet->inet_sport);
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
	const int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
	const bool df = socket_dont_fragment(inet, dst) && !skb->ignore_df;
	return build_header_and_send(sk, skb, saddr, daddr, df, segs);
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr)
{
	const bool df = socket_dont_fragment(inet_sk(sk), skb_dst(skb));
	return build_header_and_send(sk, skb, saddr, daddr, df, 1);
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);

int ip_send_unicast_reply(struct net *net, struct sk_buff *skb, u32 daddr, u32 saddr,
			  const struct ip_reply_arg *arg, unsigned int len)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, arg->bound_dev_if, 0, arg->tos, RT_SCOPE_UNIVERSE, ip_hdr(skb)->protocol,
			   arg->flags & IP_REPLY_ARG_NOSRCCHECK ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr,
			   arg->dport, arg->sport);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return PTR_ERR(rt);
	struct net_device *dev = rt->dst.dev;
	const unsigned int hh_len = ll_reserved_space(dev);
	struct sk_buff *nskb = alloc_skb(hh_len + sizeof(struct iphdr) + len, GFP_ATOMIC);
	if (!nskb) {
		ip_rt_put(rt);
		return -ENOMEM;
	}
	skb_reserve(nskb, hh_len + sizeof(struct iphdr));
	u8 *payload = skb_put(nskb, len);
	memcpy(payload, arg->data, len);
	// Complete the transport checksum from the caller's seed.
	__wsum csum = csum_partial(payload, static_cast<int>(len), arg->csum);
	*reinterpret_cast<u16 *>(payload + arg->csumoffset) = csum_fold(csum);
	nskb->ip_summed = CHECKSUM_NONE;
	nskb->transport_header = static_cast<u16>(nskb->data - nskb->head);
	skb_dst_set(nskb, &rt->dst);
	skb_push(nskb, sizeof(struct iphdr));
	skb_reset_network_header(nskb);
	struct iphdr *iph = ip_hdr(nskb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = arg->tos;
	iph->frag_off = htons(IP_DF);
	iph->ttl = static_cast<u8>(sysctl_ip_default_ttl);
	iph->protocol = ip_hdr(skb)->protocol;
	iph->saddr = fl4.saddr;
	iph->daddr = fl4.daddr;
	iph->id = 0;
	nskb->priority = 0;
	return ip_local_out_sk(nullptr, nskb);
}
EXPORT_SYMBOL_GPL(ip_send_unicast_reply);

} // extern "C"

