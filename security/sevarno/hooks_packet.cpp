// SEVarno's packet hooks: each packet delivered to a local socket, each
// forwarded packet and each packet leaving the host is checked against the
// receiving or sending socket, the interface and the remote node, by its
// packet label (secmark, set by packet-filter rules) and its peer label
// (the labelled IPsec associations it passed through). The receive check
// runs from the socket filter step; the others from packet-filter hooks.
// Without the network-peer-controls capability the older, compatible
// checks apply instead.
//
// Everything here runs in softirq or process context with bottom halves
// off, and takes no SEVarno lock beyond those of the label caches.
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/kernel.h>
#include <varno/lsm_audit.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ipv6.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/net_hooks.h"
#include "include/netif.h"
#include "include/netnode.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/xfrm.h"
#include "packet_rules.h"

static_assert(PACKET__SEND == 0x1 && PACKET__RECV == 0x2 && PACKET__RELABELTO == 0x4 &&
	      PACKET__FORWARD_IN == 0x8 && PACKET__FORWARD_OUT == 0x10);
static_assert(PEER__RECV == 0x1 && NETIF__INGRESS == 0x100 && NETIF__EGRESS == 0x200 && NODE__RECVFROM == 0x200 &&
	      NODE__SENDTO == 0x400);

atomic_t sevarno_secmark_refcount = ATOMIC_INIT(0);

extern "C" int sevarno_secmark_enabled(void)
{
	return packet_rules::secmark_enabled(sevarno_policycap_alwaysnetwork, atomic_read(&sevarno_secmark_refcount));
}

extern "C" int sevarno_peerlbl_enabled(void)
{
	return packet_rules::peerlbl_enabled(sevarno_policycap_alwaysnetwork, atomic_read(&sevarno_xfrm_refcount));
}

namespace {

// The drop verdict that reports -ECONNREFUSED to the sender.
constexpr unsigned int NF_DROP_CONNREFUSED = nf_drop_verdict(-ECONNREFUSED);
static_assert(NF_DROP_CONNREFUSED == 0x6f0000);

// A "network" record of a packet passing an interface, naming the socket
// that receives or sends it when there is one.
struct packet_audit {
	struct common_audit_data ad = {};
	struct lsm_network_audit net = {};

	packet_audit(int ifindex, u16 family, struct sock *sk = nullptr)
	{
		ad.type = LSM_AUDIT_DATA_NET;
		ad.u.net = &net;
		net.netif = ifindex;
		net.family = family;
		net.sk = sk;
	}
};

// The ports of a TCP, UDP or DCCP header at offset; an unreadable header
// leaves them unset.
void parse_ports(struct sk_buff *skb, int offset, u8 protocol, struct lsm_network_audit *net)
{
	const int len = packet_rules::transport_header_len(protocol);
	if (len == 0)
		return;
	u8 buffer[20];
	const auto *ports = static_cast<const u16 *>(skb_header_pointer(skb, offset, len, buffer));
	if (!ports)
		return;
	net->sport = ports[0];
	net->dport = ports[1];
}

int parse_ipv4_packet(struct sk_buff *skb, struct lsm_network_audit *net, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct iphdr header;
	const auto *iph = static_cast<const struct iphdr *>(skb_header_pointer(skb, offset, sizeof(header), &header));
	if (!iph)
		return -EINVAL;
	const packet_rules::ipv4_header_view view = packet_rules::view_ipv4_header(*iph);
	if (view.error)
		return view.error;
	net->fam.v4.saddr = iph->saddr;
	net->fam.v4.daddr = iph->daddr;
	if (proto)
		*proto = iph->protocol;
	// Only the first fragment carries the transport header.
	if (view.first_fragment)
		parse_ports(skb, offset + view.header_len, iph->protocol, net);
	return 0;
}

int parse_ipv6_packet(struct sk_buff *skb, struct lsm_network_audit *net, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct ipv6hdr header;
	const auto *ip6 = static_cast<const struct ipv6hdr *>(skb_header_pointer(skb, offset, sizeof(header), &header));
	if (!ip6)
		return -EINVAL;
	net->fam.v6.saddr = ip6->saddr;
	net->fam.v6.daddr = ip6->daddr;
	u8 nexthdr = ip6->nexthdr;
	u16 frag_off;
	offset = ipv6_skip_exthdr(skb, offset + static_cast<int>(sizeof(header)), &nexthdr, &frag_off);
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	parse_ports(skb, offset, nexthdr, net);
	return 0;
}

// The peer and node checks of a packet coming in: the interface and the
// source node must let the peer in.
int sevarno_inet_sys_rcv_skb(int ifindex, const char *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad)
{
	u32 if_sid;
	if (const int err = sel_netif_sid(ifindex, &if_sid))
		return err;
	if (const int err = avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad))
		return err;
	u32 node_sid;
	if (const int err = sel_netnode_sid(addrp, family, &node_sid))
		return err;
	return avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

// The receive checks without the network-peer-controls capability.
int compatible_sock_rcv_skb(struct sock *sk, struct sk_buff *skb, u16 family)
{
	const u32 sk_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
	packet_audit a(skb->skb_iif, family, sk);
	char *addrp;
	if (const int err = sevarno_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
		return err;
	if (sevarno_secmark_enabled()) {
		if (const int err = avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &a.ad))
			return err;
	}
	return sevarno_xfrm_sock_rcv_skb(sk_sid, skb, &a.ad);
}

unsigned int sevarno_ip_forward(struct sk_buff *skb, int ifindex, u16 family)
{
	if (!sevarno_policycap_netpeer)
		return NF_ACCEPT;
	const bool secmark_active = sevarno_secmark_enabled();
	const bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;

	u32 peer_sid;
	if (sevarno_skb_peerlbl_sid(skb, family, &peer_sid))
		return NF_DROP;
	packet_audit a(ifindex, family);
	char *addrp;
	if (sevarno_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
		return NF_DROP;
	if (peerlbl_active && sevarno_inet_sys_rcv_skb(ifindex, addrp, family, peer_sid, &a.ad))
		return NF_DROP;
	if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &a.ad))
		return NF_DROP;
	return NF_ACCEPT;
}

// The send checks without the network-peer-controls capability.
unsigned int compatible_ip_postroute(struct sk_buff *skb, int ifindex, u16 family)
{
	struct sock *sk = skb->sk;
	if (!sk)
		return NF_ACCEPT;
	const u32 sk_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
	packet_audit a(ifindex, family, sk);
	char *addrp;
	u8 proto = 0;
	if (sevarno_parse_skb(skb, &a.ad, &addrp, 0, &proto))
		return NF_DROP;
	if (sevarno_secmark_enabled() && avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &a.ad))
		return NF_DROP_CONNREFUSED;
	if (sevarno_xfrm_postroute_last(sk_sid, skb, &a.ad, proto))
		return NF_DROP_CONNREFUSED;
	return NF_ACCEPT;
}

// Whether the packet already went through an IPsec transformation here.
bool skb_xfrm_transformed(struct sk_buff *skb, u16 family)
{
	if (family == AF_INET)
		return IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED;
	return IP6CB(skb)->flags & IP6_PARM_XFRM_DONE;
}

unsigned int sevarno_ip_postroute(struct sk_buff *skb, int ifindex, u16 family)
{
	if (!sevarno_policycap_netpeer)
		return compatible_ip_postroute(skb, ifindex, family);
	const bool secmark_active = sevarno_secmark_enabled();
	const bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;

	struct sock *sk = skb->sk;
	// A packet still to be transformed is checked after its transformation,
	// except a listener's reply, whose association label would be lost.
	const struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->xfrm && !(sk && sk->sk_state == TCP_LISTEN))
		return NF_ACCEPT;

	u32 peer_sid;
	u32 secmark_perm = PACKET__SEND;
	if (!sk) {
		if (skb->skb_iif) {
			// Forwarded.
			secmark_perm = PACKET__FORWARD_OUT;
			if (sevarno_skb_peerlbl_sid(skb, family, &peer_sid))
				return NF_DROP;
		} else {
			// Sent by the kernel itself.
			peer_sid = SECINITSID_KERNEL;
		}
	} else if (sk->sk_state == TCP_LISTEN) {
		// A connection reply speaks for the connection being made.
		const u32 sk_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
		u32 skb_sid;
		if (sevarno_skb_peerlbl_sid(skb, family, &skb_sid))
			return NF_DROP;
		if (skb_sid == SECSID_NULL && skb_xfrm_transformed(skb, family))
			return NF_ACCEPT;
		if (sevarno_conn_sid(sk_sid, skb_sid, &peer_sid))
			return NF_DROP;
	} else {
		peer_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
	}

	packet_audit a(ifindex, family, sk);
	char *addrp;
	if (sevarno_parse_skb(skb, &a.ad, &addrp, 0, nullptr))
		return NF_DROP;
	if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, secmark_perm, &a.ad))
		return NF_DROP_CONNREFUSED;
	if (peerlbl_active) {
		u32 if_sid;
		if (sel_netif_sid(ifindex, &if_sid))
			return NF_DROP;
		if (avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &a.ad))
			return NF_DROP_CONNREFUSED;
		u32 node_sid;
		if (sel_netnode_sid(addrp, family, &node_sid))
			return NF_DROP;
		if (avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &a.ad))
			return NF_DROP_CONNREFUSED;
	}
	return NF_ACCEPT;
}

} // namespace

extern "C" unsigned int sevarno_ipv4_forward(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *, nf_okfn)
{
	return sevarno_ip_forward(skb, in->ifindex, AF_INET);
}

extern "C" unsigned int sevarno_ipv4_postroute(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
				    const struct net_device *out, nf_okfn)
{
	return sevarno_ip_postroute(skb, out->ifindex, AF_INET);
}

extern "C" unsigned int sevarno_ipv4_output(const struct nf_hook_ops *, struct sk_buff *, const struct net_device *,
				 const struct net_device *, nf_okfn)
{
	return NF_ACCEPT;
}

extern "C" unsigned int sevarno_ipv6_forward(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *, nf_okfn)
{
	return sevarno_ip_forward(skb, in->ifindex, AF_INET6);
}

extern "C" unsigned int sevarno_ipv6_postroute(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
				    const struct net_device *out, nf_okfn)
{
	return sevarno_ip_postroute(skb, out->ifindex, AF_INET6);
}

namespace {

constexpr struct nf_hook_ops hook_op(nf_hookfn hook, u8 pf, unsigned int hooknum, int priority)
{
	struct nf_hook_ops ops = {};
	ops.hook = hook;
	ops.pf = pf;
	ops.hooknum = hooknum;
	ops.priority = priority;
	return ops;
}

// Registered once at start-up and never removed.
constinit struct nf_hook_ops sevarno_ipv4_ops[] = {
	hook_op(sevarno_ipv4_postroute, NFPROTO_IPV4, NF_INET_POST_ROUTING, NF_IP_PRI_SEVARNO_LAST),
	hook_op(sevarno_ipv4_forward, NFPROTO_IPV4, NF_INET_FORWARD, NF_IP_PRI_SEVARNO_FIRST),
	hook_op(sevarno_ipv4_output, NFPROTO_IPV4, NF_INET_LOCAL_OUT, NF_IP_PRI_SEVARNO_FIRST),
};

constinit struct nf_hook_ops sevarno_ipv6_ops[] = {
	hook_op(sevarno_ipv6_postroute, NFPROTO_IPV6, NF_INET_POST_ROUTING, NF_IP6_PRI_SEVARNO_LAST),
	hook_op(sevarno_ipv6_forward, NFPROTO_IPV6, NF_INET_FORWARD, NF_IP6_PRI_SEVARNO_FIRST),
};

} // namespace

extern "C" int sevarno_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto)
{
	struct lsm_network_audit *net = ad->u.net;
	int err;
	char *addr;
	switch (net->family) {
	case AF_INET:
		err = parse_ipv4_packet(skb, net, proto);
		addr = reinterpret_cast<char *>(src ? &net->fam.v4.saddr : &net->fam.v4.daddr);
		break;
	case AF_INET6:
		err = parse_ipv6_packet(skb, net, proto);
		addr = reinterpret_cast<char *>(src ? &net->fam.v6.saddr : &net->fam.v6.daddr);
		break;
	default:
		err = 0;
		addr = nullptr;
		break;
	}
	if (err) {
		printk(KERN_WARNING "SEVarno: failure in sevarno_parse_skb(), unable to parse packet\n");
		return err;
	}
	if (addrp)
		*addrp = addr;
	return 0;
}

extern "C" int sevarno_skb_peerlbl_sid(struct sk_buff *skb, u16, u32 *sid)
{
	u32 xfrm_sid;
	if (sevarno_xfrm_skb_sid(skb, &xfrm_sid))
		return -EACCES;
	// IPsec is the only peer-labelling scheme: no second label to resolve.
	if (security_net_peersid_resolve(SECSID_NULL, 0, xfrm_sid, sid)) {
		printk(KERN_WARNING "SEVarno: failure in sevarno_skb_peerlbl_sid(), unable to determine packet's peer "
				    "label\n");
		return -EACCES;
	}
	return 0;
}

extern "C" int sevarno_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid)
{
	if (skb_sid == SECSID_NULL) {
		*conn_sid = sk_sid;
		return 0;
	}
	return security_sid_mls_copy(sk_sid, skb_sid, conn_sid);
}

extern "C" int sevarno_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	u16 family = sk->sk_family;
	if (family != AF_INET && family != AF_INET6)
		return 0;
	// An IPv4 packet on an IPv6 socket is checked as IPv4.
	if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
		family = AF_INET;
	if (!sevarno_policycap_netpeer)
		return compatible_sock_rcv_skb(sk, skb, family);
	const bool secmark_active = sevarno_secmark_enabled();
	const bool peerlbl_active = sevarno_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return 0;

	const u32 sk_sid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
	packet_audit a(skb->skb_iif, family, sk);
	char *addrp;
	if (const int err = sevarno_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
		return err;
	if (peerlbl_active) {
		u32 peer_sid;
		if (const int err = sevarno_skb_peerlbl_sid(skb, family, &peer_sid))
			return err;
		if (const int err = sevarno_inet_sys_rcv_skb(skb->skb_iif, addrp, family, peer_sid, &a.ad))
			return err;
		if (const int err = avc_has_perm(sk_sid, peer_sid, SECCLASS_PEER, PEER__RECV, &a.ad))
			return err;
	}
	if (secmark_active)
		return avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &a.ad);
	return 0;
}

extern "C" int sevarno_secmark_relabel_packet(u32 sid)
{
	return avc_has_perm(current_sid(), sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

extern "C" void sevarno_secmark_refcount_inc(void) { atomic_inc(&sevarno_secmark_refcount); }

extern "C" void sevarno_secmark_refcount_dec(void) { atomic_dec(&sevarno_secmark_refcount); }

extern "C" void sevarno_skb_owned_by(struct sk_buff *skb, struct sock *sk) { skb_set_owner_w(skb, sk); }

extern "C" int __init sevarno_nf_ip_init(void)
{
	if (!sevarno_enabled)
		return 0;
	printk(KERN_DEBUG "SEVarno:  Registering netfilter hooks\n");
	if (const int err = nf_register_hooks(sevarno_ipv4_ops, ARRAY_SIZE(sevarno_ipv4_ops)))
		panic("SEVarno: nf_register_hooks for IPv4: error %d\n", err);
	if (const int err = nf_register_hooks(sevarno_ipv6_ops, ARRAY_SIZE(sevarno_ipv6_ops)))
		panic("SEVarno: nf_register_hooks for IPv6: error %d\n", err);
	return 0;
}
