// In-kernel test fixture of the outbound IPsec lookups: a namespace of
// the test's own whose flows to 10.77.3.2 leave by a test pair end with
// 10.77.3.1/24, and the plain route of a flow there.
#pragma once

#include <varno/err.h>
#include <varno/flow.h>
#include <varno/ktest_netns.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>

// A test pair in the namespace, its a end up with 10.77.3.1/24: flows to
// 10.77.3.2 leave by it (lo's routes are never transformed).
struct LookupNet : TestNet {
	struct net_device *a = nullptr;
	int err = -ENODEV;
	LookupNet()
	{
		if (!ok())
			return;
		RtnlGuard rtnl;
		const struct rtnl_link_ops *ops = rtnl_link_ops_get("tpair");
		if (!ops)
			return;
		struct nlattr *tb[IFLA_MAX + 1] = {};
		alignas(4) unsigned char peer_attr[NLA_HDRLEN + IFNAMSIZ] = {};
		auto *peer = reinterpret_cast<struct nlattr *>(peer_attr);
		peer->nla_len = static_cast<u16>(NLA_HDRLEN + sizeof("xfrmb"));
		peer->nla_type = 1; // the other end's name
		memcpy(peer_attr + NLA_HDRLEN, "xfrmb", sizeof("xfrmb"));
		struct nlattr *data[16] = {};
		data[1] = peer;
		struct net_device *dev = rtnl_create_link(net, "xfrma", ops, tb);
		if (IS_ERR(dev))
			return;
		if (ops->newlink(net, dev, tb, data)) {
			free_netdev(dev);
			return;
		}
		rtnl_configure_link(dev, nullptr);
		a = dev;
		err = dev_change_flags(a, a->flags | IFF_UP);
		if (!err && !ktest_add_ipv4_address(a, 0x0a4d0301, 0x0a4d03ff))
			err = -ENOMEM;
	}
	~LookupNet()
	{
		if (a)
			ktest_tpair_delete(a);
	}
};

// The plain route of the flow, as the IP layer finds it before IPsec.
inline struct dst_entry *plain_route(struct net *net, const struct flowi &fl)
{
	struct flowi4 fl4 = fl.u.ip4;
	fl4.flowi4_proto = 0;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	return IS_ERR(rt) ? nullptr : &rt->dst;
}
