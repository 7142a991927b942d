// IPsec's IPv4 policy routines: a packet's flow key, routes to tunnel end
// points and the source they choose, bundle levels filled from the IPv4
// route below them and their destination operations with the
// "xfrm4_gc_thresh" setting, and IPv4's IPsec start-up, right after the
// framework's own from IPv4 routing start-up.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/xfrm.h>

namespace {

struct rtable *route_to(struct net *net, struct flowi4 *fl4, int tos, const union xfrm_address_t *saddr,
			const union xfrm_address_t *daddr)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = daddr->a4;
	fl4->flowi4_tos = static_cast<u8>(tos);
	if (saddr)
		fl4->saddr = saddr->a4;
	return ip_route_output_key(net, fl4);
}

struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, const union xfrm_address_t *saddr,
				   const union xfrm_address_t *daddr)
{
	struct flowi4 fl4;
	struct rtable *rt = route_to(net, &fl4, tos, saddr, daddr);
	if (IS_ERR(rt))
		return reinterpret_cast<struct dst_entry *>(rt);
	return &rt->dst;
}

int xfrm4_get_saddr(struct net *net, union xfrm_address_t *saddr, union xfrm_address_t *daddr)
{
	struct flowi4 fl4;
	struct rtable *rt = route_to(net, &fl4, 0, nullptr, daddr);
	if (IS_ERR(rt))
		return -EHOSTUNREACH;
	saddr->a4 = fl4.saddr;
	dst_release(&rt->dst);
	return 0;
}

int xfrm4_get_tos(const struct flowi *fl) { return fl->u.ip4.flowi4_tos & IPTOS_RT_MASK; }

int xfrm4_init_path(struct xfrm_dst *, struct dst_entry *, int) { return 0; }

int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(xdst->route);
	xdst->u.rt.rt_iif = fl->u.ip4.flowi4_iif;
	xdst->u.dst.dev = dev;
	dev_hold(dev);
	// Only the broadcast, multicast and local kinds carry over.
	xdst->u.rt.rt_is_input = rt->rt_is_input;
	xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
	xdst->u.rt.rt_type = rt->rt_type;
	xdst->u.rt.rt_gateway = rt->rt_gateway;
	xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
	xdst->u.rt.rt_pmtu = rt->rt_pmtu;
	INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
	return 0;
}

// The first bytes of the transport header, when the packet has them.
const u8 *transport_bytes(struct sk_buff *skb, unsigned int offset, unsigned int len)
{
	const unsigned char *at = skb_network_header(skb) + offset;
	if (!pskb_may_pull(skb, static_cast<unsigned int>(at + len - skb->data)))
		return nullptr;
	// The pull may have moved the header.
	return skb_network_header(skb) + offset;
}

void _decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	const struct iphdr *iph = ip_hdr(skb);
	const unsigned int ihl = iph->ihl * 4u;
	struct flowi4 *fl4 = &fl->u.ip4;
	const int oif = reverse ? skb->skb_iif : (skb_dst(skb) && skb_dst(skb)->dev ? skb_dst(skb)->dev->ifindex : 0);
	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_mark = skb->mark;
	fl4->flowi4_oif = oif;
	if (!ip_is_fragment(iph)) {
		switch (iph->protocol) {
		case IPPROTO_UDP:
		case IPPROTO_UDPLITE:
		case IPPROTO_TCP:
		case IPPROTO_SCTP:
		case IPPROTO_DCCP:
			if (const u8 *p = transport_bytes(skb, ihl, 4)) {
				u16 ports[2];
				memcpy(ports, p, sizeof(ports));
				fl4->fl4_sport = ports[reverse ? 1 : 0];
				fl4->fl4_dport = ports[reverse ? 0 : 1];
			}
			break;
		case IPPROTO_ICMP:
			if (const u8 *p = transport_bytes(skb, ihl, 2)) {
				fl4->fl4_icmp_type = p[0];
				fl4->fl4_icmp_code = p[1];
			}
			break;
		case IPPROTO_ESP:
			if (const u8 *p = transport_bytes(skb, ihl, 4))
				memcpy(&fl4->fl4_gre_key, p, 4); // the SPI
			break;
		case IPPROTO_AH:
			if (const u8 *p = transport_bytes(skb, ihl, 8))
				memcpy(&fl4->fl4_gre_key, p + 4, 4);
			break;
		case IPPROTO_COMP:
			if (const u8 *p = transport_bytes(skb, ihl, 4)) {
				u16 cpi;
				memcpy(&cpi, p + 2, 2);
				fl4->fl4_gre_key = htonl(ntohs(cpi));
			}
			break;
		case IPPROTO_GRE:
			if (const u8 *p = transport_bytes(skb, ihl, 12)) {
				u16 gre_flags;
				memcpy(&gre_flags, p, 2);
				if (gre_flags & htons(0x2000)) { // a key follows
					const unsigned int at = gre_flags & htons(0x8000) ? 8 : 4; // after the checksum
					memcpy(&fl4->fl4_gre_key, p + at, 4);
				}
			}
			break;
		default:
			fl4->fl4_gre_key = 0;
			break;
		}
	}
	iph = ip_hdr(skb);
	fl4->flowi4_proto = iph->protocol;
	fl4->daddr = reverse ? iph->saddr : iph->daddr;
	fl4->saddr = reverse ? iph->daddr : iph->saddr;
	fl4->flowi4_tos = iph->tos;
}

// The family's routines once registered (their garbage collection is
// filled in then).
struct xfrm_policy_afinfo *registered_afinfo;

int xfrm4_garbage_collect(struct dst_ops *ops)
{
	struct netns_xfrm *nx = container_of(ops, struct netns_xfrm, xfrm4_dst_ops);
	if (registered_afinfo && registered_afinfo->garbage_collect)
		registered_afinfo->garbage_collect(nx->net);
	return dst_entries_get_slow(ops) > static_cast<int>(ops->gc_thresh * 2);
}

void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
	path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
	path->ops->redirect(path, sk, skb);
}

void xfrm4_dst_destroy(struct dst_entry *dst)
{
	dst_destroy_metrics_generic(dst);
	xfrm_dst_destroy(reinterpret_cast<struct xfrm_dst *>(dst));
}

void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (unregister)
		xfrm_dst_ifdown(dst, dev);
}

struct dst_ops xfrm4_dst_ops = {
	.family = AF_INET,
	.protocol = htons(ETH_P_IP),
	.gc_thresh = 32768,
	.gc = xfrm4_garbage_collect,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = nullptr,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm4_dst_destroy,
	.ifdown = xfrm4_dst_ifdown,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = xfrm4_update_pmtu,
	.redirect = xfrm4_redirect,
	.local_out = __ip_local_out,
	.neigh_lookup = nullptr,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.family = AF_INET,
	.dst_ops = &xfrm4_dst_ops,
	.garbage_collect = nullptr,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.decode_session = _decode_session4,
	.get_tos = xfrm4_get_tos,
	.init_dst = nullptr,
	.init_path = xfrm4_init_path,
	.fill_dst = xfrm4_fill_dst,
	.blackhole_route = ipv4_blackhole_route,
};

// The namespace's "xfrm4_gc_thresh": the initial namespace uses the
// static table, the others a copy pointed at their own threshold.
struct ctl_table xfrm4_policy_table[] = {
	{.procname = "xfrm4_gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

struct xfrm4_net {
	struct ctl_table_header *sysctl_hdr;
};
int xfrm4_net_id;

int xfrm4_net_init(struct net *net)
{
	struct ctl_table *table = xfrm4_policy_table;
	if (net != &init_net) {
		table = static_cast<struct ctl_table *>(kmemdup(table, sizeof(xfrm4_policy_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
	}
	table[0].data = &net_xfrm(net)->xfrm4_dst_ops.gc_thresh;
	struct ctl_table_header *hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!hdr) {
		if (table != xfrm4_policy_table)
			kfree(table);
		return -ENOMEM;
	}
	static_cast<struct xfrm4_net *>(net_generic(net, xfrm4_net_id))->sysctl_hdr = hdr;
	return 0;
}

void xfrm4_net_exit(struct net *net)
{
	auto *xn = static_cast<struct xfrm4_net *>(net_generic(net, xfrm4_net_id));
	if (!xn->sysctl_hdr)
		return;
	struct ctl_table *table = xn->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(xn->sysctl_hdr);
	if (table != xfrm4_policy_table)
		kfree(table);
}

struct pernet_operations xfrm4_net_ops = {
	.list = LIST_HEAD_INIT(xfrm4_net_ops.list),
	.init = xfrm4_net_init,
	.exit = xfrm4_net_exit,
	.exit_batch = nullptr,
	.id = &xfrm4_net_id,
	.size = sizeof(struct xfrm4_net),
};

} // namespace

// The protocol dispatch of IPv4's IPsec input comes with the protocol
// handlers; the rest stands. Results are not checked: IPv4 routing goes
// on without IPsec rather than not at all.
extern "C" void xfrm4_init(void)
{
	dst_entries_init(&xfrm4_dst_ops);
	xfrm4_state_init();
	if (!xfrm_policy_register_afinfo(&xfrm4_policy_afinfo))
		registered_afinfo = &xfrm4_policy_afinfo;
	xfrm4_protocol_init();
	register_pernet_subsys(&xfrm4_net_ops);
}
