// Neighbour discovery: the IPv6 neighbour table with its defaults and the
// entries it makes.
//
// Entries that need no resolution work: multicast keys map to their link
// address, the loopback and no-ARP devices use their own, point-to-point
// links their broadcast address. No message goes out yet: a solicitation
// asked for is not sent, so other neighbours stay unresolved, DAD probes
// pass unanswered and router solicitations find no router.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/addrconf.h>
#include <varno/dst.h>
#include <asm/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/if_inet6.h>
#include <varno/ipv6_proto.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>

extern "C" u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key[4];
	memcpy(key, pkey, sizeof(key));
	const unsigned long id = reinterpret_cast<unsigned long>(dev);
	return ((key[0] ^ static_cast<u32>((id >> 32) ^ id)) * hash_rnd[0]) + key[1] * hash_rnd[1] +
	       key[2] * hash_rnd[2] + key[3] * hash_rnd[3];
}

extern "C" int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI: {
		const u8 mapped[6] = {0x33, 0x33, addr->s6_addr[12], addr->s6_addr[13], addr->s6_addr[14],
				      addr->s6_addr[15]};
		memcpy(buf, mapped, sizeof(mapped));
		return 0;
	}
	case ARPHRD_ARCNET:
		buf[0] = 0;
		return 0;
	case ARPHRD_INFINIBAND: {
		const u8 *bc = dev->broadcast;
		const u8 head[10] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<u8>((bc[5] & 0x0F) | 0x10), 0x60, 0x1B,
				     bc[8], bc[9]};
		memcpy(buf, head, sizeof(head));
		memcpy(buf + 10, addr->s6_addr + 6, 10);
		return 0;
	}
	case ARPHRD_IPGRE: {
		u32 bcast;
		memcpy(&bcast, dev->broadcast, 4);
		if (bcast) {
			memcpy(buf, dev->broadcast, 4);
			return 0;
		}
		if (ipv6_addr_type(addr) & ADDRTYPE_MAPPED) {
			memcpy(buf, addr->s6_addr + 12, 4);
			return 0;
		}
		return -EINVAL;
	}
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
		return -EINVAL;
	}
}

// Resolution of a unicast neighbour: unicast probes to the target first,
// then the user-space resolver, then the solicited-node group.
static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct in6_addr target;
	memcpy(&target, neigh->primary_key, sizeof(target));
	struct net_device *dev = neigh->dev;
	const struct in6_addr *saddr = nullptr;
	if (skb) {
		const struct in6_addr *src = &ipv6_hdr(skb)->saddr;
		if (ipv6_chk_addr(dev_net(dev), src, dev, 1))
			saddr = src;
	}
	const int probes = atomic_read(&neigh->probes);
	const int ucast = static_cast<int>(neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES));
	if (probes < ucast) {
		if (!(neigh->nud_state & NUD_VALID) && net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", "ndisc_solicit",
			       &target);
		ndisc_send_ns(dev, neigh, &target, &target, saddr);
	} else if (probes - ucast < static_cast<int>(neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES))) {
		neigh_app_ns(neigh);
	} else {
		struct in6_addr mcaddr;
		addrconf_addr_solict_mult(&target, &mcaddr);
		ndisc_send_ns(dev, nullptr, &target, &mcaddr, saddr);
	}
}

static void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
	if (struct dst_entry *dst = skb_dst(skb); dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

static const struct neigh_ops ndisc_generic_ops = {
	.family = 10,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static const struct neigh_ops ndisc_hh_ops = {
	.family = 10,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

static const struct neigh_ops ndisc_direct_ops = {
	.family = 10,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

extern "C" int ndisc_constructor(struct neighbour *neigh)
{
	struct in6_addr addr;
	memcpy(&addr, neigh->primary_key, sizeof(addr));
	struct net_device *dev = neigh->dev;

	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	neigh_parms_put(neigh->parms);
	neigh->parms = neigh_parms_clone(idev->nd_parms);

	const bool is_multicast = ipv6_addr_is_multicast(&addr);
	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (is_multicast) {
		neigh->nud_state = NUD_NOARP;
		ndisc_mc_map(&addr, reinterpret_cast<char *>(neigh->ha), dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFF_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFF_POINTOPOINT) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

// ---------------------------------------------------------------- sending

namespace {

enum : u8 {
	NDISC_ROUTER_SOLICITATION = 133,
	NDISC_NEIGHBOUR_SOLICITATION = 135,
};

enum : u8 {
	ND_OPT_SOURCE_LL_ADDR = 1,
};

// Writes a link-layer address option and returns the byte after it.
u8 *ndisc_fill_addr_option(u8 *opt, u8 type, const struct net_device *dev)
{
	const int space = ndisc_opt_addr_space(dev);
	const int pad = ndisc_addr_option_pad(dev->type);
	memset(opt, 0, static_cast<size_t>(space));
	opt[0] = type;
	opt[1] = static_cast<u8>(space >> 3);
	memcpy(opt + 2 + pad, dev->dev_addr, dev->addr_len);
	return opt + space;
}

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	const int hlen = static_cast<int>(((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16);
	const int tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(hlen + static_cast<int>(sizeof(struct ipv6hdr)) + len + tlen),
					GFP_ATOMIC);
	if (!skb) {
		if (net_ratelimit())
			printk(KERN_ERR "ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
		return nullptr;
	}
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, static_cast<unsigned int>(hlen + static_cast<int>(sizeof(struct ipv6hdr))));
	skb_reset_transport_header(skb);
	return skb;
}

// Routes, checksums, heads and sends a message built at the transport
// position.
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const u8 type = skb_transport_header(skb)[0];
	if (!skb_dst(skb)) {
		struct flowi6 fl6;
		icmpv6_flow_init(nullptr, &fl6, type, saddr, daddr, dev->ifindex);
		struct rt6_info *rt = icmp6_dst_alloc(dev, &fl6);
		if (IS_ERR(rt)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, &rt->dst);
	}
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_dev *idev = reinterpret_cast<struct rt6_info *>(dst)->rt6i_idev;

	const u32 len = skb->len;
	u8 *msg = skb_transport_header(skb);
	msg[2] = msg[3] = 0;
	const __sum16 sum = csum_ipv6_magic(saddr, daddr, len, NEXTHDR_ICMP, csum_partial(msg, static_cast<int>(len), 0));
	memcpy(msg + 2, &sum, sizeof(sum));

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons(static_cast<u16>(len));
	hdr->nexthdr = NEXTHDR_ICMP;
	hdr->hop_limit = 255; // the neighbour discovery socket's hop limit
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;

	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTPKTS);
	ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	// No LOCAL_OUT hook can be registered yet: the route's output at once.
	const int err = dst_output_sk(nullptr, skb);
	if (!err && idev) {
		if (idev->stats.icmpv6msgdev)
			atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + type]);
		if (idev->stats.icmpv6dev)
			atomic_long_inc(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]);
	}
}

} // namespace

extern "C" void ndisc_send_ns(struct net_device *dev, struct neighbour *, const struct in6_addr *solicit,
			      const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct in6_addr addr_buf;
	if (!saddr) {
		if (ipv6_get_lladdr(dev, &addr_buf, ADDRF_TENTATIVE | ADDRF_OPTIMISTIC))
			return;
		saddr = &addr_buf;
	}
	const bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
	const int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
	struct sk_buff *skb = ndisc_alloc_skb(dev, 24 + optlen);
	if (!skb)
		return;
	u8 *msg = skb_put(skb, static_cast<unsigned int>(24 + optlen));
	memset(msg, 0, 24);
	msg[0] = NDISC_NEIGHBOUR_SOLICITATION;
	memcpy(msg + 8, solicit, sizeof(struct in6_addr));
	if (inc_opt)
		ndisc_fill_addr_option(msg + 24, ND_OPT_SOURCE_LL_ADDR, dev);
	ndisc_send_skb(skb, daddr, saddr);
}

extern "C" void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	bool send_sllao = dev->addr_len != 0;
	if (send_sllao) {
		// An optimistic source must not announce its link address.
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
		if (!ifp || (ifp->flags & ADDRF_OPTIMISTIC))
			send_sllao = false;
		if (ifp)
			in6_ifa_put(ifp);
	}
	const int optlen = send_sllao ? ndisc_opt_addr_space(dev) : 0;
	struct sk_buff *skb = ndisc_alloc_skb(dev, 8 + optlen);
	if (!skb)
		return;
	u8 *msg = skb_put(skb, static_cast<unsigned int>(8 + optlen));
	memset(msg, 0, 8);
	msg[0] = NDISC_ROUTER_SOLICITATION;
	if (send_sllao)
		ndisc_fill_addr_option(msg + 8, ND_OPT_SOURCE_LL_ADDR, dev);
	ndisc_send_skb(skb, daddr, saddr);
}

static constexpr struct neigh_parms nd_default_parms()
{
	struct neigh_parms p{};
	p.reachable_time = 30 * HZ;
	p.data[NEIGH_VAR_MCAST_PROBES] = 3;
	p.data[NEIGH_VAR_UCAST_PROBES] = 3;
	p.data[NEIGH_VAR_APP_PROBES] = 0;
	p.data[NEIGH_VAR_RETRANS_TIME] = 1 * HZ;
	p.data[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
	p.data[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
	p.data[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	p.data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
	p.data[NEIGH_VAR_PROXY_QLEN] = 64;
	p.data[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ;
	p.data[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
	p.data[NEIGH_VAR_LOCKTIME] = 0;
	return p;
}

static constexpr struct neigh_table make_nd_tbl()
{
	struct neigh_table t{};
	t.family = 10;
	t.key_len = 16;
	t.hash = ndisc_hash;
	t.constructor = ndisc_constructor;
	t.id = "ndisc_cache";
	t.parms = nd_default_parms();
	t.parms.tbl = &nd_tbl;
	t.gc_interval = 30 * HZ;
	t.gc_thresh1 = 128;
	t.gc_thresh2 = 512;
	t.gc_thresh3 = 1024;
	return t;
}

extern "C" {
constinit struct neigh_table nd_tbl = make_nd_tbl();

// The receive entry of discovery messages. Their processing is not built
// yet: every message is left for the caller to free.
int ndisc_rcv(struct sk_buff *) { return 0; }

int ndisc_init(void)
{
	neigh_table_init(&nd_tbl);
	return 0;
}
}
