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
