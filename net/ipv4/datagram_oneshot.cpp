// One datagram built in one buffer: see datagram_oneshot.h.
#include <asm/checksum.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ip.h>

#include "datagram_oneshot.h"

namespace datagram_oneshot {

struct sk_buff *alloc(struct sock *sk, const struct flowi4 *fl4, struct rtable *rt, unsigned int len, int ttl,
		      int tos, unsigned int msg_flags, int *err)
{
	const struct inet_sock *inet = inet_sk(sk);
	const unsigned int total = sizeof(struct iphdr) + len;
	if (total > IP_MAX_MTU) {
		*err = -EMSGSIZE;
		return nullptr;
	}
	const unsigned int mtu = dst_mtu(&rt->dst);
	// A socket that forbids fragmenting learns at once that the datagram
	// cannot leave whole.
	if (total > mtu && inet->pmtudisc >= IP_PMTUDISC_DO) {
		*err = -EMSGSIZE;
		return nullptr;
	}
	struct net_device *dev = rt->dst.dev;
	const unsigned int hh_len = ll_reserved_space(dev);
	struct sk_buff *skb = sock_alloc_send_skb(sk, hh_len + total + dev->needed_tailroom + 15,
						  (msg_flags & MSG_NOWAIT) != 0, err);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hh_len);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, total));
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));

	if (ttl <= 0)
		ttl = ipv4_is_multicast(fl4->daddr) ? inet->mc_ttl : inet->uc_ttl;
	if (ttl <= 0) {
		const u32 hoplimit = dst_metric(&rt->dst, RTAX_HOPLIMIT);
		ttl = hoplimit ? static_cast<int>(hoplimit) : sysctl_ip_default_ttl;
	}
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = static_cast<u8>(tos >= 0 ? tos : inet->tos);
	// Don't-fragment: always when the socket asks for it; when it only
	// wants path-MTU discovery, for a datagram that fits the path.
	const bool df = inet->pmtudisc >= IP_PMTUDISC_DO ||
			(inet->pmtudisc == IP_PMTUDISC_WANT && total <= mtu && !dst_metric_locked(&rt->dst, RTAX_MTU));
	iph->frag_off = df ? htons(IP_DF) : 0;
	iph->ttl = static_cast<u8>(ttl);
	iph->protocol = fl4->flowi4_proto;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	iph->check = 0;
	__ip_select_ident(iph, 1);

	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_NONE;
	skb_dst_set(skb, dst_clone(&rt->dst));
	return skb;
}

int send(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	int err = ip_local_out(skb);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		ip_inc_stats(net, IPSTATS_MIB_OUTDISCARDS);
	return err;
}

} // namespace datagram_oneshot
