// IPsec's IPv6 policy routines: a packet's flow key (through its
// extension headers), routes to tunnel end points and the source chosen
// for them, bundle levels filled from the IPv6 route below them with
// their destination operations and the "xfrm6_gc_thresh" setting, and
// IPv6's IPsec start-up from IPv6 routing start-up.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/inetpeer.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/xfrm.h>

namespace {

struct dst_entry *xfrm6_dst_lookup(struct net *net, int, const union xfrm_address_t *saddr,
				   const union xfrm_address_t *daddr)
{
	struct flowi6 fl6 = {};
	fl6.daddr = daddr->in6;
	if (saddr)
		fl6.saddr = saddr->in6;
	struct dst_entry *dst = &ip6_route_output(net, nullptr, &fl6)->dst;
	if (const int err = dst->error) {
		dst_release(dst);
		return ERR_PTR<struct dst_entry>(err);
	}
	return dst;
}

int xfrm6_get_saddr(struct net *net, union xfrm_address_t *saddr, union xfrm_address_t *daddr)
{
	struct dst_entry *dst = xfrm6_dst_lookup(net, 0, nullptr, daddr);
	if (IS_ERR(dst))
		return -EHOSTUNREACH;
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);
	ipv6_dev_get_saddr(net, rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr, &daddr->in6, 0, &saddr->in6);
	dst_release(dst);
	return 0;
}

int xfrm6_get_tos(const struct flowi *) { return 0; }

// A level starts with the namespace's peer base, not a peer.
void xfrm6_init_dst(struct net *net, struct xfrm_dst *xdst)
{
	xdst->u.rt6._rt6i_peer = reinterpret_cast<unsigned long>(net->ipv6->peers) | 1;
}

int xfrm6_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	if (dst->ops->family == AF_INET6) {
		const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);
		if (rt->rt6i_node)
			path->path_cookie = rt->rt6i_node->fn_sernum;
	}
	path->u.rt6.rt6i_nfheader_len = static_cast<u16>(nfheader_len);
	return 0;
}

struct inet_peer *bound_peer(unsigned long value)
{
	return (value & 1) ? nullptr : reinterpret_cast<struct inet_peer *>(value);
}

int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(xdst->route);
	xdst->u.dst.dev = dev;
	dev_hold(dev);
	xdst->u.rt6.rt6i_idev = in6_dev_get(dev);
	if (!xdst->u.rt6.rt6i_idev) {
		dev_put(dev);
		xdst->u.dst.dev = nullptr;
		return -ENODEV;
	}
	// The route's peer, shared with a reference when it is one.
	xdst->u.rt6._rt6i_peer = rt->_rt6i_peer;
	if (struct inet_peer *peer = bound_peer(rt->_rt6i_peer))
		atomic_inc(&peer->refcnt);
	xdst->u.rt6.rt6i_flags = rt->rt6i_flags & (RT6F_ANYCAST | RT6F_LOCAL);
	xdst->u.rt6.rt6i_metric = rt->rt6i_metric;
	xdst->u.rt6.rt6i_node = rt->rt6i_node;
	if (rt->rt6i_node)
		xdst->route_cookie = rt->rt6i_node->fn_sernum;
	xdst->u.rt6.rt6i_gateway = rt->rt6i_gateway;
	xdst->u.rt6.rt6i_dst = rt->rt6i_dst;
	xdst->u.rt6.rt6i_src = rt->rt6i_src;
	return 0;
}

// Whether len bytes from offset past the network header are in the
// linear part (pulled in when they are not).
bool have(struct sk_buff *skb, unsigned int offset, unsigned int len)
{
	const unsigned char *end = skb_network_header(skb) + offset + len;
	return end <= skb_tail_pointer(skb) || pskb_may_pull(skb, static_cast<unsigned int>(end - skb->data));
}

void _decode_session6(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	struct flowi6 *fl6 = &fl->u.ip6;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	unsigned int offset = static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
	u16 nhoff = IP6CB(skb)->nhoff;
	if (!nhoff)
		nhoff = __builtin_offsetof(struct ipv6hdr, nexthdr);
	u8 nexthdr = skb_network_header(skb)[nhoff];
	const int oif = skb_dst(skb) && skb_dst(skb)->dev ? skb_dst(skb)->dev->ifindex : 0;
	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_mark = skb->mark;
	fl6->flowi6_oif = reverse ? skb->skb_iif : oif;
	fl6->daddr = reverse ? hdr->saddr : hdr->daddr;
	fl6->saddr = reverse ? hdr->daddr : hdr->saddr;
	bool onlyproto = false;
	while (have(skb, offset, 1)) {
		const u8 *at = skb_network_header(skb) + offset;
		switch (nexthdr) {
		case NEXTHDR_FRAGMENT:
			onlyproto = true;
			[[fallthrough]];
		case NEXTHDR_ROUTING:
		case NEXTHDR_HOP:
		case NEXTHDR_DEST:
			offset += static_cast<unsigned int>(ipv6_optlen(at));
			nexthdr = at[0];
			continue;
		case IPPROTO_UDP:
		case IPPROTO_UDPLITE:
		case IPPROTO_TCP:
		case IPPROTO_SCTP:
		case IPPROTO_DCCP:
			if (!onlyproto && have(skb, offset, 4)) {
				u16 ports[2];
				memcpy(ports, skb_network_header(skb) + offset, sizeof(ports));
				fl6->uli.ports.sport = ports[reverse ? 1 : 0];
				fl6->uli.ports.dport = ports[reverse ? 0 : 1];
			}
			fl6->flowi6_proto = nexthdr;
			return;
		case NEXTHDR_ICMP:
			if (!onlyproto && have(skb, offset, 2)) {
				const u8 *icmp = skb_network_header(skb) + offset;
				fl6->uli.icmpt.type = icmp[0];
				fl6->uli.icmpt.code = icmp[1];
			}
			fl6->flowi6_proto = nexthdr;
			return;
		case NEXTHDR_MOBILITY:
			if (!onlyproto && have(skb, offset, 3))
				fl6->uli.mht.type = skb_network_header(skb)[offset + 2];
			fl6->flowi6_proto = nexthdr;
			return;
		default:
			// ESP, AH and compression too: no SPI in the IPv6 key.
			fl6->uli.spi = 0;
			fl6->flowi6_proto = nexthdr;
			return;
		}
	}
}

struct xfrm_policy_afinfo *registered_afinfo;

int xfrm6_garbage_collect(struct dst_ops *ops)
{
	struct netns_xfrm *nx = container_of(ops, struct netns_xfrm, xfrm6_dst_ops);
	if (registered_afinfo && registered_afinfo->garbage_collect)
		registered_afinfo->garbage_collect(nx->net);
	return dst_entries_get_fast(ops) > static_cast<int>(ops->gc_thresh * 2);
}

void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
	path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
	path->ops->redirect(path, sk, skb);
}

void xfrm6_dst_destroy(struct dst_entry *dst)
{
	auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
	if (xdst->u.rt6.rt6i_idev)
		in6_dev_put(xdst->u.rt6.rt6i_idev);
	dst_destroy_metrics_generic(dst);
	if (struct inet_peer *peer = bound_peer(xdst->u.rt6._rt6i_peer))
		inet_putpeer(peer);
	xfrm_dst_destroy(xdst);
}

void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (!unregister)
		return;
	auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
	struct inet6_dev *loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);
	BUG_ON(!loopback_idev);
	if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev) {
		// Every transform level below moves to loopback's state.
		do {
			in6_dev_put(xdst->u.rt6.rt6i_idev);
			xdst->u.rt6.rt6i_idev = loopback_idev;
			in6_dev_hold(loopback_idev);
			xdst = reinterpret_cast<struct xfrm_dst *>(xdst->u.dst.child);
		} while (xdst->u.dst.xfrm);
	}
	in6_dev_put(loopback_idev);
	xfrm_dst_ifdown(dst, dev);
}

struct dst_ops xfrm6_dst_ops = {
	.family = AF_INET6,
	.protocol = htons(ETH_P_IPV6),
	.gc_thresh = 32768,
	.gc = xfrm6_garbage_collect,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = nullptr,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm6_dst_destroy,
	.ifdown = xfrm6_dst_ifdown,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = xfrm6_update_pmtu,
	.redirect = xfrm6_redirect,
	.local_out = __ip6_local_out,
	.neigh_lookup = nullptr,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
	.family = AF_INET6,
	.dst_ops = &xfrm6_dst_ops,
	.garbage_collect = nullptr,
	.dst_lookup = xfrm6_dst_lookup,
	.get_saddr = xfrm6_get_saddr,
	.decode_session = _decode_session6,
	.get_tos = xfrm6_get_tos,
	.init_dst = xfrm6_init_dst,
	.init_path = xfrm6_init_path,
	.fill_dst = xfrm6_fill_dst,
	.blackhole_route = ip6_blackhole_route,
};

struct ctl_table xfrm6_policy_table[] = {
	{.procname = "xfrm6_gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

struct xfrm6_net {
	struct ctl_table_header *sysctl_hdr;
};
int xfrm6_net_id;

int xfrm6_net_init(struct net *net)
{
	struct ctl_table *table = xfrm6_policy_table;
	if (net != &init_net) {
		table = static_cast<struct ctl_table *>(kmemdup(table, sizeof(xfrm6_policy_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
	}
	table[0].data = &net_xfrm(net)->xfrm6_dst_ops.gc_thresh;
	struct ctl_table_header *hdr = register_net_sysctl(net, "net/ipv6", table);
	if (!hdr) {
		if (table != xfrm6_policy_table)
			kfree(table);
		return -ENOMEM;
	}
	static_cast<struct xfrm6_net *>(net_generic(net, xfrm6_net_id))->sysctl_hdr = hdr;
	return 0;
}

void xfrm6_net_exit(struct net *net)
{
	auto *xn = static_cast<struct xfrm6_net *>(net_generic(net, xfrm6_net_id));
	if (!xn->sysctl_hdr)
		return;
	struct ctl_table *table = xn->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(xn->sysctl_hdr);
	if (table != xfrm6_policy_table)
		kfree(table);
}

struct pernet_operations xfrm6_net_ops = {
	.list = LIST_HEAD_INIT(xfrm6_net_ops.list),
	.init = xfrm6_net_init,
	.exit = xfrm6_net_exit,
	.exit_batch = nullptr,
	.id = &xfrm6_net_id,
	.size = sizeof(struct xfrm6_net),
};

} // namespace

extern "C" {

// The protocol dispatch of IPv6's IPsec input comes with the protocol
// handlers; the rest stands.
int xfrm6_init(void)
{
	if (const int err = dst_entries_init(&xfrm6_dst_ops))
		return err;
	if (const int err = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo)) {
		dst_entries_destroy(&xfrm6_dst_ops);
		return err;
	}
	registered_afinfo = &xfrm6_policy_afinfo;
	if (const int err = xfrm6_state_init()) {
		xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
		registered_afinfo = nullptr;
		dst_entries_destroy(&xfrm6_dst_ops);
		return err;
	}
	if (const int err = xfrm6_protocol_init()) {
		xfrm6_state_fini();
		xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
		registered_afinfo = nullptr;
		dst_entries_destroy(&xfrm6_dst_ops);
		return err;
	}
	register_pernet_subsys(&xfrm6_net_ops);
	return 0;
}

void xfrm6_fini(void)
{
	unregister_pernet_subsys(&xfrm6_net_ops);
	xfrm6_protocol_fini();
	xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
	registered_afinfo = nullptr;
	xfrm6_state_fini();
	dst_entries_destroy(&xfrm6_dst_ops);
}

} // extern "C"
