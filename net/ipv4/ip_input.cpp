// IPv4 receive: header validation and counting, input routing, and local
// delivery to raw sockets and the protocol handler of the packet's protocol
// number.
//
// Every step takes over the packet it is given: it frees it when it drops
// it. ip_rcv and ip_rcv_finish return NET_RX_DROP for a drop here.
#include <uapi/varno/if_ether.h>
#include <varno/xfrm.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/icmp.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/net_namespace.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/raw.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/snmp.h>
#include <varno/string.h>

#include "route_internal.h"


extern "C" {
int sysctl_ip_early_demux = 1;
}

namespace {

int drop(struct sk_buff *skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

int header_error(struct net *net, struct sk_buff *skb)
{
	ip_inc_stats(net, IPSTATS_MIB_INHDRERRORS);
	return drop(skb);
}

// Cuts link-layer padding off the end. A checksum the device summed over
// the whole frame no longer matches the data and is forgotten.
int trim_padding(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return pskb_trim(skb, len);
}

// Received buffers are charged to nobody from here on.
void orphan_buffer(struct sk_buff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	}
}

void set_transport_header(struct sk_buff *skb, unsigned int offset_from_network)
{
	skb->transport_header = static_cast<u16>(skb->network_header + offset_from_network);
}

// Parses a received header's options into the control block and follows a
// source route. False when the packet was dropped (and freed) for them.
bool receive_options(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	// Parsing writes into the header (recorded addresses and times): the
	// header must be ours alone.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		ip_inc_stats(net, IPSTATS_MIB_INDISCARDS);
		drop(skb);
		return false;
	}
	const struct iphdr *iph = ip_hdr(skb);
	struct ip_options *opt = &IPCB(skb)->opt;
	opt->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(struct iphdr));
	if (ip_options_compile(net, opt, skb)) {
		header_error(net, skb);
		return false;
	}
	if (!opt->srr)
		return true;

	{
		RcuReadGuard rcu;
		const struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && !in_dev_conf_both(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
			if (in_dev_conf_any(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
				printk(KERN_INFO "IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
			drop(skb);
			return false;
		}
	}
	if (ip_options_rcv_srr(skb)) {
		drop(skb);
		return false;
	}
	return true;
}

unsigned int gso_segment_count(const struct sk_buff *skb)
{
	const unsigned int segs = skb_shinfo(skb)->gso_segs;
	return segs ? segs : 1;
}

} // namespace

extern "C" {

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	// Frames for another station's link address reach us only in
	// promiscuous mode; they are not ours to count.
	if (skb->pkt_type == PACKET_OTHERHOST)
		return drop(skb);

	struct net *net = dev_net(dev);
	ip_inc_stats(net, IPSTATS_MIB_INPKTS);
	ip_add_stats(net, IPSTATS_MIB_INOCTETS, skb->len);

	skb = skb_make_private(skb);
	if (!skb) {
		ip_inc_stats(net, IPSTATS_MIB_INDISCARDS);
		return NET_RX_DROP;
	}

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return header_error(net, skb);
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		return header_error(net, skb);

	ip_add_stats(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3), gso_segment_count(skb));

	const unsigned int header_len = iph->ihl * 4U;
	if (!pskb_may_pull(skb, header_len))
		return header_error(net, skb);
	iph = ip_hdr(skb); // the pull may have moved the header
	if (ip_fast_csum(iph, iph->ihl) != 0) {
		ip_inc_stats(net, IPSTATS_MIB_CSUMERRORS);
		return header_error(net, skb);
	}

	const unsigned int len = ntohs(iph->tot_len);
	if (skb->len < len) {
		ip_inc_stats(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		return drop(skb);
	}
	if (len < header_len)
		return header_error(net, skb);
	if (trim_padding(skb, len)) {
		ip_inc_stats(net, IPSTATS_MIB_INDISCARDS);
		return drop(skb);
	}

	set_transport_header(skb, header_len);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	orphan_buffer(skb);

	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
}

int ip_rcv_finish(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	// A fragment, the first one included, is not yet its datagram: what
	// follows its header may be no transport header at all, and a socket
	// found for it would be held while it waits for reassembly. The
	// reassembled datagram is looked up on its own at local delivery.
	if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
		const struct net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
		if (ipprot && ipprot->early_demux) {
			ipprot->early_demux(skb);
			iph = ip_hdr(skb); // the demultiplexer may move the data
		}
	}

	if (!skb_dst(skb)) {
		const int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
		if (err) {
			if (err == -EXDEV)
				net_stats_inc(dev_net(skb->dev), VARNO_MIB_IPRPFILTER);
			return drop(skb);
		}
	}

	// Traffic of the route's realms: the low byte of the tag counts out,
	// the third byte in.
	if (const u32 tclassid = skb_dst(skb)->tclassid) {
		struct ip_rt_acct *acct = this_cpu_ptr(ip_rt_acct);
		acct[tclassid & 0xFF].o_packets++;
		acct[tclassid & 0xFF].o_bytes += skb->len;
		acct[(tclassid >> 16) & 0xFF].i_packets++;
		acct[(tclassid >> 16) & 0xFF].i_bytes += skb->len;
	}

	if (iph->ihl > 5 && !receive_options(skb))
		return NET_RX_DROP;

	const struct rtable *rt = skb_rtable(skb);
	if (rt->rt_type == RTN_MULTICAST) {
		ip_inc_stats(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTPKTS);
		ip_add_stats(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		ip_inc_stats(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTPKTS);
		ip_add_stats(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTOCTETS, skb->len);
	}

	return dst_input(skb);
}

bool ip_call_ra_chain(struct sk_buff *skb)
{
	const u8 protocol = ip_hdr(skb)->protocol;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *last = nullptr;

	RcuReadGuard rcu;
	for (struct ip_ra_chain *ra = rcu_dereference(ip_ra_chain); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = READ_ONCE(ra->sk);
		if (!sk || sk->skc_num != protocol ||
		    (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dev->ifindex) || !net_eq(sock_net(sk), net))
			continue;
		// The sockets see whole datagrams: a fragment waits for the
		// rest, and reassembly holds it meanwhile.
		if (!last && ip_is_fragment(ip_hdr(skb)) && ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
			return true;
		// The packet itself goes to the last socket; each earlier one
		// gets a copy.
		if (last) {
			if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
				raw_rcv(last, clone);
		}
		last = sk;
	}
	if (!last)
		return false;
	raw_rcv(last, skb);
	return true;
}

int ip_local_deliver(struct sk_buff *skb)
{
	if (ip_is_fragment(ip_hdr(skb))) {
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

int ip_local_deliver_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	// The IP header leaves the data; its offset stays recorded.
	skb_pull(skb, static_cast<unsigned int>(skb_transport_header(skb) - skb->data));

	RcuReadGuard rcu;
	int protocol = ip_hdr(skb)->protocol;
	for (;;) {
		const int raw = raw_local_deliver(skb, protocol);

		const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
		if (ipprot) {
			// Protocols that check their own sockets' policies say so.
			if (!ipprot->no_policy) {
				if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
					kfree_skb(skb);
					return 0;
				}
				// Past the policies the packet leaves the firewall's
				// and the bridge's keeping.
				nf_reset(skb);
			}
			const int ret = ipprot->handler(skb);
			if (ret < 0) {
				protocol = -ret;
				continue;
			}
			ip_inc_stats(net, IPSTATS_MIB_INDELIVERS);
			return 0;
		}

		if (raw) {
			ip_inc_stats(net, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
			return 0;
		}
		// Only a packet the policies let in hears that nobody takes it.
		if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
			ip_inc_stats(net, IPSTATS_MIB_INUNKNOWNPROTOS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
		}
		kfree_skb(skb);
		return 0;
	}
}

}

// The INET family's start-up will register the IPv4 packet type with its
// protocols; until it does, the receive path registers itself, once the
// namespaces' IPv4 state exists.
static struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.dev = nullptr,
	.func = ip_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {nullptr, nullptr},
};

static int __init ip_receive_start(void)
{
	dev_add_pack(&ip_packet_type);
	return 0;
}
fs_initcall_sync(ip_receive_start);
