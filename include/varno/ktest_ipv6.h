// IPv6 set-up the in-kernel tests share: a test device brought up with an
// address of its own, its counters, and a test's handler of a next-header
// value.
#pragma once

#include <varno/addrconf.h>
#include <varno/dst.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ipv6.h>

namespace ktest_ipv6 {

// The address of the 16-bit words w0, w1, w2 and w7, the others zero.
inline struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w7 = 0)
{
	struct in6_addr a{};
	a.s6_addr16[0] = htons(w0);
	a.s6_addr16[1] = htons(w1);
	a.s6_addr16[2] = htons(w2);
	a.s6_addr16[7] = htons(w7);
	return a;
}

// Writes at at an IPv6 header from src to dst with a hop limit of 64.
inline void put_header(u8 *at, const struct in6_addr &src, const struct in6_addr &dst, u16 payload_len,
		       u8 nexthdr)
{
	auto *h = reinterpret_cast<struct ipv6hdr *>(at);
	memset(h, 0, sizeof(*h));
	h->version = 6;
	h->payload_len = htons(payload_len);
	h->nexthdr = nexthdr;
	h->hop_limit = 64;
	h->saddr = src;
	h->daddr = dst;
}

// Writes at at an IPv6 header from ::1 to ::1 with a hop limit of 64.
inline void put_loopback_header(u8 *at, u16 payload_len, u8 nexthdr)
{
	struct in6_addr loopback{};
	loopback.s6_addr[15] = 1;
	put_header(at, loopback, loopback, payload_len, nexthdr);
}

// A buffer with 64 bytes of headroom that starts, at its network header,
// with an IPv6 header from src to dst (put_header), and has room for
// `room` bytes more; nullptr when memory is short.
inline struct sk_buff *alloc_with_header(const struct in6_addr &src, const struct in6_addr &dst, u8 nexthdr,
					 u16 payload_len, unsigned int room)
{
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct ipv6hdr) + room, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	put_header(static_cast<u8 *>(skb_put(skb, sizeof(struct ipv6hdr))), src, dst, payload_len, nexthdr);
	return skb;
}

// Hands skb, an IPv6 header of 40 bytes at its network header and what
// follows it, over as receive on loopback does to the next protocol: the
// data at that protocol's header, the sum taken as verified.
inline struct sk_buff *received_on_loopback(struct sk_buff *skb)
{
	skb_set_transport_header(skb, 40);
	skb_pull(skb, 40);
	skb->dev = init_net.loopback_dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
	return skb;
}

// Brings dev up with addr/64, duplicate detection skipped, and waits until
// the address's host route has entered the local table (it does when the
// skipped detection finishes): whether the address was added.
inline bool up_with_address(struct net_device *dev, const struct in6_addr &addr)
{
	bool added;
	{
		RtnlGuard rtnl;
		dev_change_flags(dev, dev->flags | IFF_UP);
		added = inet6_addr_add(&init_net, dev->ifindex, &addr, nullptr, 64, IFA_F_NODAD, INFINITY_LIFE_TIME6,
				       INFINITY_LIFE_TIME6) == 0;
	}
	while (added) {
		struct rt6_info *rt = rt6_lookup(&init_net, &addr, nullptr, 0, 0);
		const bool local = rt && (rt->rt6i_flags & RT6F_LOCAL);
		if (rt)
			ip6_rt_put(rt);
		if (local)
			break;
		schedule_timeout_uninterruptible(1);
	}
	return added;
}

// A host route to dst through dev of the given MTU, held by the caller
// (ip6_rt_put); its rt6i_idev is nullptr when the device has no IPv6
// state. nullptr when memory is short.
inline struct rt6_info *host_route(struct net_device *dev, const struct in6_addr &dst, u32 mtu)
{
	struct rt6_info *rt = ip6_dst_alloc(&init_net, dev, DST_NOCACHE, nullptr);
	if (!rt)
		return nullptr;
	dst_hold(&rt->dst);
	rt->rt6i_idev = in6_dev_get(dev);
	rt->rt6i_dst.addr = dst;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_gateway = dst;
	dst_metric_set(&rt->dst, RTAX_MTU, mtu);
	return rt;
}

// One of the device's IPv6 counters (IPSTATS_MIB_...); 0 without IPv6
// state.
inline u64 counter(struct net_device *dev, int field)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	return idev && idev->stats.ipv6 ? snmp_fold_field(idev->stats.ipv6, field) : 0;
}

// A test's receive handler in the slot of next-header value num for the
// life of the scope, so that no later test meets it whatever way the case
// ends; ok() says whether the slot was free.
class ProtocolSlot {
public:
	ProtocolSlot(const struct inet6_protocol *protocol, u8 num)
		: protocol_(protocol), num_(num), added_(inet6_add_protocol(protocol, num) == 0)
	{
	}
	~ProtocolSlot()
	{
		if (added_)
			inet6_del_protocol(protocol_, num_);
	}
	ProtocolSlot(const ProtocolSlot &) = delete;
	ProtocolSlot &operator=(const ProtocolSlot &) = delete;

	bool ok() const { return added_; }

private:
	const struct inet6_protocol *const protocol_;
	const u8 num_;
	const bool added_;
};

} // namespace ktest_ipv6
