// Source address selection: every usable address of the namespace scored
// against the destination by the ordered rules, the best one chosen.
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>

namespace {

enum : int {
	IPV6_SADDR_RULE_INIT = 0,
	IPV6_SADDR_RULE_LOCAL,
	IPV6_SADDR_RULE_SCOPE,
	IPV6_SADDR_RULE_PREFERRED,
	IPV6_SADDR_RULE_HOA,
	IPV6_SADDR_RULE_OIF,
	IPV6_SADDR_RULE_LABEL,
	IPV6_SADDR_RULE_PRIVACY,
	IPV6_SADDR_RULE_ORCHID,
	IPV6_SADDR_RULE_PREFIX,
	IPV6_SADDR_RULE_MAX,
};

struct ipv6_saddr_score {
	int rule;
	int addr_type;
	struct inet6_ifaddr *ifa;
	unsigned int scorebits;
	int scopedist;
	int matchlen;
};

struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	u32 label;
	unsigned int prefs;
};

constexpr struct in6_addr orchid_prefix = {{{0x20, 0x01, 0x00, 0x10}}};

bool ipv6_addr_orchid(const struct in6_addr *a) { return ipv6_prefix_equal(a, &orchid_prefix, 28); }

int leading_equal_bits(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 16; i++) {
		const u8 x = a->s6_addr[i] ^ b->s6_addr[i];
		if (x)
			return i * 8 + __builtin_clz(x) - 24;
	}
	return 128;
}

int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score, const struct ipv6_saddr_dst *dst, int i)
{
	if (i <= score->rule) {
		if (i == IPV6_SADDR_RULE_SCOPE)
			return score->scopedist;
		if (i == IPV6_SADDR_RULE_PREFIX)
			return score->matchlen;
		return (score->scorebits >> i) & 1;
	}
	int ret = 0;
	struct inet6_ifaddr *ifa = score->ifa;
	switch (i) {
	case IPV6_SADDR_RULE_INIT:
		ret = ifa != nullptr;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_equal(&ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE: {
		const int s = __ipv6_addr_src_scope(static_cast<u32>(score->addr_type));
		ret = s >= dst->scope ? -s : s - 128;
		score->scopedist = ret;
		break;
	}
	case IPV6_SADDR_RULE_PREFERRED:
		ret = (score->addr_type & (ADDRTYPE_MAPPED | ADDRTYPE_COMPATV4 | ADDRTYPE_LOOPBACK)) ||
		      !(ifa->flags & (ADDRF_DEPRECATED | ADDRF_OPTIMISTIC));
		break;
	case IPV6_SADDR_RULE_HOA: {
		const bool prefer_coa = dst->prefs & IPV6_PREFER_SRC_COA;
		ret = ((ifa->flags & ADDRF_HOMEADDRESS) != 0) != prefer_coa;
		break;
	}
	case IPV6_SADDR_RULE_OIF:
		ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
		break;
	case IPV6_SADDR_RULE_LABEL:
		ret = ipv6_addr_label(net, &ifa->addr, score->addr_type, ifa->idev->dev->ifindex) == dst->label;
		break;
	case IPV6_SADDR_RULE_PRIVACY: {
		bool want_tmp;
		if (dst->prefs & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC))
			want_tmp = dst->prefs & IPV6_PREFER_SRC_TMP;
		else
			want_tmp = ifa->idev->cnf.use_tempaddr >= 2;
		ret = !(ifa->flags & ADDRF_TEMPORARY) != want_tmp;
		break;
	}
	case IPV6_SADDR_RULE_ORCHID:
		ret = !(ipv6_addr_orchid(&ifa->addr) ^ ipv6_addr_orchid(dst->addr));
		break;
	case IPV6_SADDR_RULE_PREFIX: {
		ret = leading_equal_bits(&ifa->addr, dst->addr);
		if (ret > static_cast<int>(ifa->prefix_len))
			ret = static_cast<int>(ifa->prefix_len);
		score->matchlen = ret;
		break;
	}
	}
	if (ret)
		score->scorebits |= 1U << i;
	score->rule = i;
	return ret;
}

} // namespace

extern "C" int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
				  unsigned int prefs, struct in6_addr *saddr)
{
	const int dst_type = static_cast<int>(__ipv6_addr_type(daddr));
	struct ipv6_saddr_dst dst = {daddr, dst_dev ? dst_dev->ifindex : 0,
				     __ipv6_addr_src_scope(static_cast<u32>(dst_type)), 0, prefs};
	dst.label = ipv6_addr_label(net, daddr, dst_type, dst.ifindex);

	struct ipv6_saddr_score scores[2] = {};
	struct ipv6_saddr_score *hiscore = &scores[0], *score = &scores[1];
	hiscore->rule = -1;

	RcuReadGuard rcu;
	struct net_device *dev;
	for_each_netdev_rcu(net, dev) {
		if (((dst_type & ADDRTYPE_MULTICAST) || dst.scope <= ADDRSCOPE_LINKLOCAL) && dst.ifindex &&
		    dev->ifindex != dst.ifindex)
			continue;
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		ReadLockBhGuard g(idev->lock);
		struct inet6_ifaddr *ifa;
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			if ((ifa->flags & ADDRF_TENTATIVE) && !(ifa->flags & ADDRF_OPTIMISTIC))
				continue;
			score->ifa = ifa;
			score->addr_type = static_cast<int>(__ipv6_addr_type(&ifa->addr));
			if (!score->addr_type || (score->addr_type & ADDRTYPE_MULTICAST)) {
				if (net_msg_warn && net_ratelimit())
					printk(KERN_DEBUG
					       "ADDRCONF: unspecified / multicast address assigned as unicast address on %s",
					       dev->name);
				continue;
			}
			score->rule = -1;
			score->scorebits = 0;
			int i;
			for (i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
				const int minihiscore = ipv6_get_saddr_eval(net, hiscore, &dst, i);
				const int miniscore = ipv6_get_saddr_eval(net, score, &dst, i);
				if (minihiscore > miniscore)
					break;
				if (minihiscore < miniscore) {
					if (hiscore->ifa)
						in6_ifa_put(hiscore->ifa);
					in6_ifa_hold(score->ifa);
					struct ipv6_saddr_score *tmp = hiscore;
					hiscore = score;
					score = tmp;
					break;
				}
			}
		}
	}
	if (!hiscore->ifa)
		return -EADDRNOTAVAIL;
	*saddr = hiscore->ifa->addr;
	in6_ifa_put(hiscore->ifa);
	return 0;
}

// The route's preferred source when it has one, else the selection for
// its device.
extern "C" int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr,
				   unsigned int prefs, struct in6_addr *saddr)
{
	if (rt && rt->rt6i_prefsrc.plen) {
		*saddr = rt->rt6i_prefsrc.addr;
		return 0;
	}
	struct inet6_dev *idev = rt ? rt->rt6i_idev : nullptr;
	return ipv6_dev_get_saddr(net, idev ? idev->dev : nullptr, daddr, prefs, saddr);
}
