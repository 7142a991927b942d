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
#include <varno/errno.h>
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

void ndisc_send_ns(struct net_device *, struct neighbour *, const struct in6_addr *, const struct in6_addr *,
		   const struct in6_addr *)
{
}

void ndisc_send_rs(struct net_device *, const struct in6_addr *, const struct in6_addr *) {}

int ndisc_init(void)
{
	neigh_table_init(&nd_tbl);
	return 0;
}
}
