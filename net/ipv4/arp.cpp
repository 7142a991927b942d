// ARP: the IPv4 member of the neighbour cache. The table arp_tbl with its
// defaults, the entry constructor that picks how an entry resolves, the
// solicitation that sends requests, and the receive side that answers
// requests for local (and proxied) addresses and learns senders.
//
// Receive runs in the receive softirq under RCU for the device's IPv4
// state; entries are changed only through the neighbour core, which takes
// the entry locks. Nothing received is ever reported back to its sender:
// what does not fit is dropped silently.
#include <varno/arp.h>
#include <varno/arp_rules.h>
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/flow.h>
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/in.h>
#include <uapi/varno/sockios.h>

// ---------------------------------------------------------------- settings

namespace {

int conf_all(struct net *net, int index) { return ipv4_devconf_get(net_ipv4(net)->devconf_all, index); }

// A switch that is on when the namespace-wide or the device's value is.
bool conf_either(const struct in_device *in_dev, int index)
{
	return conf_all(dev_net(in_dev->dev), index) || in_dev_conf(in_dev, index);
}

// A level: the larger of the namespace-wide and the device's value.
int conf_max(const struct in_device *in_dev, int index)
{
	const int all = conf_all(dev_net(in_dev->dev), index);
	const int own = in_dev_conf(in_dev, index);
	return all > own ? all : own;
}

u32 key_of(const struct neighbour *n)
{
	u32 key;
	memcpy(&key, n->primary_key, sizeof(key));
	return key;
}

} // namespace

// ---------------------------------------------------------------- the table

static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
static int arp_constructor(struct neighbour *n);
static void arp_solicit(struct neighbour *n, struct sk_buff *skb);
static void arp_error_report(struct neighbour *n, struct sk_buff *skb);
static void parp_redo(struct sk_buff *skb);

static constexpr struct neigh_ops arp_generic_ops =
	neigh_resolving_ops(AF_INET, arp_solicit, arp_error_report, false);
static constexpr struct neigh_ops arp_hh_ops = neigh_resolving_ops(AF_INET, arp_solicit, arp_error_report, true);
static constexpr struct neigh_ops arp_direct_ops = neigh_direct_ops(AF_INET);

static const struct neigh_ops arp_broken_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_compat_output,
	.connected_output = neigh_compat_output,
};

static constexpr struct neigh_table make_arp_tbl()
{
	// ARP keeps a resolved address for a second against a competing reply.
	struct neigh_table t = neigh_default_table(&arp_tbl, 1 * HZ);
	t.family = AF_INET;
	t.key_len = 4;
	t.hash = arp_hash;
	t.constructor = arp_constructor;
	t.proxy_redo = parp_redo;
	t.id = "arp_cache";
	return t;
}

extern "C" {
constinit struct neigh_table arp_tbl = make_arp_tbl();
}

static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key;
	memcpy(&key, pkey, sizeof(key));
	return arp_hashfn(key, dev, hash_rnd[0]);
}

extern "C" int arp_mc_map(u32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		ip_eth_mc_map(addr, haddr);
		return 0;
	case ARPHRD_INFINIBAND:
		ip_ib_mc_map(addr, dev->broadcast, haddr);
		return 0;
	case ARPHRD_IPGRE:
		ip_ipgre_mc_map(addr, dev->broadcast, haddr);
		return 0;
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

static int arp_constructor(struct neighbour *n)
{
	const u32 addr = key_of(n);
	struct net_device *dev = n->dev;

	RcuReadGuard rcu;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return -EINVAL;

	n->type = static_cast<u8>(inet_addr_type(dev_net(dev), addr));
	if (struct neigh_parms *own = in_dev->arp_parms) {
		neigh_parms_put(n->parms);
		n->parms = neigh_parms_clone(own);
	}

	if (!dev->header_ops) {
		n->nud_state = NUD_NOARP;
		n->ops = &arp_direct_ops;
		n->output = neigh_direct_output;
		return 0;
	}
	// Link types that still build their headers at transmit time.
	if (dev->type == ARPHRD_NETROM || dev->type == ARPHRD_AX25 || dev->type == ARPHRD_ROSE) {
		n->ops = &arp_broken_ops;
		n->output = n->ops->output;
		return 0;
	}

	if (n->type == RTN_MULTICAST) {
		n->nud_state = NUD_NOARP;
		arp_mc_map(addr, n->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->dev_addr, dev->addr_len);
	} else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->broadcast, dev->addr_len);
	}
	n->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
	return 0;
}

static void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	if (struct dst_entry *dst = skb_dst(skb); dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

// ---------------------------------------------------------------- sending

extern "C" struct sk_buff *arp_create(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
				      const unsigned char *dest_hw, const unsigned char *src_hw,
				      const unsigned char *target_hw)
{
	const unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1U)) + HH_DATA_MOD;
	const unsigned int tlen = dev->needed_tailroom;
	const unsigned int len = arp_hdr_len(dev);
	struct sk_buff *skb = alloc_skb(len + hlen + tlen, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	auto *arp = reinterpret_cast<struct arphdr *>(skb_put(skb, len));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev_hard_header(skb, dev, static_cast<unsigned short>(ptype), dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}

	const arp_wire_types types = arp_types_for_device(dev->type);
	arp->ar_hrd = htons(types.hrd);
	arp->ar_pro = htons(types.pro);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons(static_cast<u16>(type));

	unsigned char *p = reinterpret_cast<unsigned char *>(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (dev->type != ARPHRD_IEEE1394) {
		if (target_hw)
			memcpy(p, target_hw, dev->addr_len);
		else
			memset(p, 0, dev->addr_len);
		p += dev->addr_len;
	}
	memcpy(p, &dest_ip, 4);
	return skb;
}

static int arp_xmit_finish(struct sk_buff *skb) { return dev_queue_xmit(skb); }

extern "C" void arp_xmit(struct sk_buff *skb)
{
	NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, arp_xmit_finish);
}

extern "C" void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip,
			 const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return;
	if (struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw))
		arp_xmit(skb);
}

static void arp_solicit(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;
	const u32 target = key_of(n);
	u32 saddr = 0;
	{
		RcuReadGuard rcu;
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			return;
		const u32 pkt_src = skb ? ip_hdr(skb)->saddr : 0;
		switch (conf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
		case 1:
			if (skb && inet_addr_type(dev_net(dev), pkt_src) == RTN_LOCAL &&
			    inet_addr_onlink(in_dev, target, pkt_src))
				saddr = pkt_src;
			break;
		case 2:
			break;
		default:
			if (skb && inet_addr_type(dev_net(dev), pkt_src) == RTN_LOCAL)
				saddr = pkt_src;
			break;
		}
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	int probes = atomic_read(&n->probes);
	probes -= neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES);
	const unsigned char *dst_hw = nullptr;
	unsigned char dst_ha[MAX_ADDR_LEN];
	if (probes < 0) {
		if (!(n->nud_state & NUD_VALID))
			pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
		neigh_ha_snapshot(reinterpret_cast<char *>(dst_ha), n, dev);
		dst_hw = dst_ha;
	} else {
		probes -= neigh_var(n->parms, NEIGH_VAR_APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(n);
			return;
		}
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

// ---------------------------------------------------------------- receiving

namespace {

// Whether arp_ignore lets this host answer for tip asked by sip.
bool arp_ignore(struct in_device *in_dev, u32 sip, u32 tip)
{
	struct net *net = dev_net(in_dev->dev);
	switch (conf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
	case 1: // only addresses of the incoming device
		return !inet_confirm_addr(net, in_dev, 0, tip, RT_SCOPE_HOST);
	case 2: // and only from the address's own subnet
		return !inet_confirm_addr(net, in_dev, sip, tip, RT_SCOPE_HOST);
	case 3: // only addresses of link scope or wider
		return !inet_confirm_addr(net, nullptr, 0, tip, RT_SCOPE_LINK);
	case 8:
		return true;
	default:
		return false;
	}
}

// arp_filter: answer only when the reply would leave through the device
// the request came in on.
bool arp_filter(u32 sip, u32 tip, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct flowi4 fl4 = {};
	fl4.daddr = sip;
	fl4.saddr = tip;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return true;
	bool refuse = false;
	if (rt->dst.dev != dev) {
		net_stats_inc(net, VARNO_MIB_ARPFILTER);
		refuse = true;
	}
	ip_rt_put(rt);
	return refuse;
}

// Whether proxying between the incoming and the outgoing device's media
// is allowed.
bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
	if (rt->dst.dev == dev)
		return false;
	if (!conf_either(in_dev, IPV4_DEVCONF_PROXY_ARP))
		return false;
	const int imi = in_dev_conf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	struct in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!out_dev)
		return false;
	const int omi = in_dev_conf(out_dev, IPV4_DEVCONF_MEDIUM_ID);
	return omi != imi && omi != -1;
}

// Private-VLAN proxying: hosts on one port that may not talk directly
// reach each other through this host.
bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, u32 sip, u32 tip)
{
	if (rt->dst.dev != dev)
		return false;
	if (sip == tip)
		return false;
	return in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN) != 0;
}

bool arp_fwd_proxy_or_pneigh(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, u32 tip)
{
	if (arp_fwd_proxy(in_dev, dev, rt))
		return true;
	return rt->dst.dev != dev && pneigh_lookup(&arp_tbl, dev_net(dev), &tip, dev, 0);
}

void arp_reply(struct net_device *dev, u32 sip, u32 tip, const unsigned char *sha)
{
	arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
}

} // namespace

static int arp_process(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	// Every path ends here: the packet is consumed (unless the proxy
	// queue took it over) and the result is 0.
	RcuReadGuard rcu;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		kfree_skb(skb);
		return 0;
	}

	const struct arphdr *arp = arp_hdr(skb);
	if (!arp_types_accepted(dev->type, ntohs(arp->ar_hrd), ntohs(arp->ar_pro))) {
		kfree_skb(skb);
		return 0;
	}
	const u16 op = ntohs(arp->ar_op);
	if (op != ARPOP_REQUEST && op != ARPOP_REPLY) {
		kfree_skb(skb);
		return 0;
	}

	// Addresses by the header's layout; the lengths were checked on
	// receive.
	const unsigned char *p = reinterpret_cast<const unsigned char *>(arp + 1);
	const unsigned char *sha = p;
	p += dev->addr_len;
	u32 sip, tip;
	memcpy(&sip, p, 4);
	p += 4;
	if (dev->type != ARPHRD_IEEE1394)
		p += dev->addr_len;
	memcpy(&tip, p, 4);

	if (ipv4_is_multicast(tip) ||
	    (!conf_either(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip))) {
		kfree_skb(skb);
		return 0;
	}
	if (dev->type == ARPHRD_DLCI)
		sha = dev->broadcast;

	// A duplicate-address probe: answer for a local address, remember
	// nothing about a sender that has no address yet.
	if (sip == 0) {
		if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL && !arp_ignore(in_dev, sip, tip))
			arp_reply(dev, sip, tip, sha);
		kfree_skb(skb);
		return 0;
	}

	if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
		struct rtable *rt = skb_rtable(skb);
		if (rt->rt_type == RTN_LOCAL) {
			if (arp_ignore(in_dev, sip, tip) ||
			    (conf_either(in_dev, IPV4_DEVCONF_ARPFILTER) && arp_filter(sip, tip, dev))) {
				kfree_skb(skb);
				return 0;
			}
			if (struct neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev)) {
				arp_reply(dev, sip, tip, sha);
				neigh_release(n);
			}
			kfree_skb(skb);
			return 0;
		}
		if (rt->rt_type == RTN_UNICAST && in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING) &&
		    (arp_fwd_proxy_or_pneigh(in_dev, dev, rt, tip) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip))) {
			if (struct neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev))
				neigh_release(n);
			// Every IPv4 device has its own ARP parameters.
			struct neigh_parms *parms = in_dev->arp_parms;
			if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
			    neigh_var(parms, NEIGH_VAR_PROXY_DELAY) == 0) {
				arp_reply(dev, sip, tip, sha);
				kfree_skb(skb);
			} else {
				pneigh_enqueue(&arp_tbl, parms, skb);
			}
			return 0;
		}
	}

	// Learn the sender.
	struct neighbour *n = __ipv4_neigh_lookup(dev, sip);
	bool gratuitous = false;
	if (conf_either(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
		// An announcement of one's own address, unasked.
		gratuitous = op == ARPOP_REQUEST && tip == sip && inet_addr_type(net, sip) == RTN_UNICAST;
		if (!n && (gratuitous || (op == ARPOP_REPLY && inet_addr_type(net, sip) == RTN_UNICAST))) {
			n = __neigh_create(&arp_tbl, &sip, dev, true);
			if (IS_ERR(n))
				n = nullptr;
		}
	}
	if (n) {
		// Within locktime of the last change only an announcement may
		// replace the address: the first of several answers wins.
		const bool override =
			time_after(jiffies, n->updated + static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_LOCKTIME))) ||
			gratuitous;
		const u8 state = (op == ARPOP_REPLY && skb->pkt_type == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
		neigh_update(n, sha, state, override ? static_cast<u32>(NEIGH_UPDATE_F_OVERRIDE) : 0U);
		neigh_release(n);
	}
	kfree_skb(skb);
	return 0;
}

static void parp_redo(struct sk_buff *skb) { arp_process(skb); }

static int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
		kfree_skb(skb);
		return 0;
	}
	skb = skb_make_private(skb);
	if (!skb)
		return 0;
	if (!pskb_may_pull(skb, arp_hdr_len(dev))) {
		kfree_skb(skb);
		return 0;
	}
	const struct arphdr *arp = arp_hdr(skb);
	if (!arp_lengths_accepted(dev->addr_len, arp->ar_hln, arp->ar_pln)) {
		kfree_skb(skb);
		return 0;
	}
	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
}

static constinit struct packet_type arp_packet_type = {
	.type = __builtin_bswap16(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {nullptr, nullptr},
};

// ---------------------------------------------------------------- resolution at transmit time

// Addresses whose hardware address follows from the address itself.
static bool arp_set_predefined(unsigned int addr_hint, unsigned char *haddr, u32 paddr, struct net_device *dev)
{
	switch (addr_hint) {
	case RTN_LOCAL:
		pr_debug("arp: arp called for own IP address\n");
		memcpy(haddr, dev->dev_addr, dev->addr_len);
		return true;
	case RTN_MULTICAST:
		arp_mc_map(paddr, haddr, dev, 1);
		return true;
	case RTN_BROADCAST:
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return true;
	}
	return false;
}

extern "C" int arp_find(unsigned char *haddr, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	if (!skb_dst(skb)) {
		pr_debug("arp: arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	struct rtable *rt = skb_rtable(skb);
	const u32 paddr = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
	if (arp_set_predefined(inet_addr_type(dev_net(dev), paddr), haddr, paddr, dev))
		return 0;

	struct neighbour *n = __ipv4_neigh_lookup(dev, paddr);
	if (!n) {
		n = __neigh_create(&arp_tbl, &paddr, dev, true);
		if (IS_ERR(n)) {
			kfree_skb(skb);
			return 1;
		}
	}
	n->used = jiffies;
	if ((n->nud_state & NUD_VALID) || !neigh_event_send(n, skb)) {
		neigh_ha_snapshot(reinterpret_cast<char *>(haddr), n, dev);
		neigh_release(n);
		return 0;
	}
	neigh_release(n);
	return 1;
}

extern "C" void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE:
		if (static_cast<struct netdev_notifier_change_info *>(ptr)->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

// ---------------------------------------------------------------- table ioctls

namespace {

u32 sockaddr_in_addr(const struct sockaddr &sa)
{
	return reinterpret_cast<const struct sockaddr_in *>(&sa)->sin_addr.s_addr;
}

int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
	if (!dev) {
		ipv4_devconf_set(net_ipv4(net)->devconf_all, IPV4_DEVCONF_PROXY_ARP, on);
		return 0;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENXIO;
	ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_PROXY_ARP, on);
	return 0;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	const u32 ip = sockaddr_in_addr(r->arp_pa);
	const u32 mask = sockaddr_in_addr(r->arp_netmask);
	if (mask && mask != htonl(0xFFFFFFFF))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		RcuReadGuard rcu;
		dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_req_set_proxy(net, dev, 1);
}

// The device of the on-link route to ip.
int arp_route_device(struct net *net, u32 ip, struct net_device **devp)
{
	struct flowi4 fl4 = {};
	fl4.daddr = ip;
	fl4.flowi4_tos = RTO_ONLINK;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	*devp = rt->dst.dev;
	ip_rt_put(rt);
	return *devp ? 0 : -EINVAL;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);
	const u32 ip = sockaddr_in_addr(r->arp_pa);
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		if (const int err = arp_route_device(net, ip, &dev))
			return err;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		// FDDI carries Ethernet and IEEE 802 addresses as well.
		if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
		    r->arp_ha.sa_family != ARPHRD_IEEE802)
			return -EINVAL;
		break;
	default:
		if (r->arp_ha.sa_family != dev->type)
			return -EINVAL;
		break;
	}
	struct neighbour *n = __ipv4_neigh_lookup(dev, ip);
	if (!n) {
		n = __neigh_create(&arp_tbl, &ip, dev, true);
		if (IS_ERR(n))
			return static_cast<int>(PTR_ERR(n));
	}
	const u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
	const int err = neigh_update(n, (r->arp_flags & ATF_COM) ? reinterpret_cast<const u8 *>(r->arp_ha.sa_data) : nullptr,
				     state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	const u32 ip = sockaddr_in_addr(r->arp_pa);
	struct neighbour *n = __ipv4_neigh_lookup(dev, ip);
	if (!n)
		return -ENXIO;
	{
		ReadLockBhGuard g(n->lock);
		// Longer addresses run on past sa_data into the fields after it,
		// as the record's users expect.
		memcpy(r->arp_ha.sa_data, n->ha, dev->addr_len);
		r->arp_flags = arp_state_to_flags(n->nud_state);
	}
	neigh_release(n);
	r->arp_ha.sa_family = dev->type;
	strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	return 0;
}

int arp_req_delete_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	const u32 ip = sockaddr_in_addr(r->arp_pa);
	const u32 mask = sockaddr_in_addr(r->arp_netmask);
	if (mask == htonl(0xFFFFFFFF))
		return pneigh_delete(&arp_tbl, net, &ip, dev);
	if (mask)
		return -EINVAL;
	return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_delete_public(net, r, dev);
	const u32 ip = sockaddr_in_addr(r->arp_pa);
	if (!dev) {
		if (const int err = arp_route_device(net, ip, &dev))
			return err;
	}
	struct neighbour *n = __ipv4_neigh_lookup(dev, ip);
	if (!n)
		return -ENXIO;
	int err = -ENXIO;
	if (n->nud_state & ~NUD_NOARP)
		err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

} // namespace

extern "C" int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCGARP:
		break;
	default:
		return -EINVAL;
	}

	struct arpreq r;
	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		reinterpret_cast<struct sockaddr_in *>(&r.arp_netmask)->sin_addr.s_addr = htonl(0xFFFFFFFF);

	int err;
	{
		RtnlGuard rtnl;
		struct net_device *dev = nullptr;
		if (r.arp_dev[0]) {
			// The name may fill all 16 bytes.
			char name[IFNAMSIZ + 1];
			memcpy(name, r.arp_dev, IFNAMSIZ);
			name[IFNAMSIZ] = '\0';
			dev = __dev_get_by_name(net, name);
			if (!dev)
				return -ENODEV;
			if (!r.arp_ha.sa_family)
				r.arp_ha.sa_family = dev->type;
			if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
				return -EINVAL;
		} else if (cmd == SIOCGARP) {
			return -ENODEV;
		}
		switch (cmd) {
		case SIOCDARP:
			err = arp_req_delete(net, &r, dev);
			break;
		case SIOCSARP:
			err = arp_req_set(net, &r, dev);
			break;
		default:
			err = arp_req_get(&r, dev);
			break;
		}
	}
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}

// ---------------------------------------------------------------- /proc/net/arp

namespace {

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	struct net_device *dev = n->dev;
	char hbuffer[ARP_HW_TEXT_LEN > 10 ? ARP_HW_TEXT_LEN : 10];
	int flags;
	{
		ReadLockBhGuard g(n->lock);
		if (dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM)
			ax2asc2(n->ha, hbuffer);
		else
			arp_hw_text(n->ha, dev->addr_len, hbuffer);
		flags = arp_state_to_flags(n->nud_state);
	}
	const u32 ip = key_of(n);
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", &ip);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev->type, flags, hbuffer, dev->name);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *pn)
{
	struct net_device *dev = pn->dev;
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", pn->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? dev->type : 0, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
		return 0;
	}
	auto *state = static_cast<struct neigh_seq_state *>(seq->private_);
	if (state->flags & NEIGH_SEQ_IS_PNEIGH)
		arp_format_pneigh_entry(seq, static_cast<struct pneigh_entry *>(v));
	else
		arp_format_neigh_entry(seq, static_cast<struct neighbour *>(v));
	return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const struct seq_operations arp_seq_ops = {arp_seq_start, neigh_seq_stop, neigh_seq_next, arp_seq_show};

constexpr const struct file_operations &arp_seq_fops = proc_net_seq_fops<&arp_seq_ops, sizeof(struct neigh_seq_state)>;

constexpr char arp_proc_name[] = "arp";
constinit struct pernet_operations arp_net_ops = proc_net_file_ops<arp_proc_name, &arp_seq_fops>();

int arp_proc_init() { return register_pernet_subsys(&arp_net_ops); }

} // namespace

// ---------------------------------------------------------------- start-up

extern "C" void __init arp_init(void)
{
	neigh_table_init(&arp_tbl);
	dev_add_pack(&arp_packet_type);
	if (arp_proc_init())
		pr_err("arp: cannot create /proc/net/arp\n");
	neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
}

// The IPv4 family's start-up will call arp_init once INET sockets exist.
// Until then it runs on its own, one level earlier than the IPv4 routing
// core, which gives every device its copy of the table's parameters and
// so needs the table ready.
static int __init arp_start(void)
{
	arp_init();
	return 0;
}
subsys_initcall(arp_start);
