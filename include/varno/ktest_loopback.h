// In-kernel test fixture: a namespace's loopback device brought up, and
// its route to 127.0.0.1.
#pragma once

#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>

// Brings net's loopback device up (it starts down in a new namespace);
// whether it is up.
inline bool ktest_loopback_up(struct net *net)
{
	RtnlGuard rtnl;
	struct net_device *lo = net->loopback_dev;
	return (lo->flags & IFF_UP) || !dev_change_flags(lo, lo->flags | IFF_UP);
}

// The route to 127.0.0.1 in net, with a reference, or nullptr.
inline struct dst_entry *ktest_loopback_route(struct net *net)
{
	if (!ktest_loopback_up(net))
		return nullptr;
	struct flowi4 fl4 = {};
	fl4.daddr = htonl(0x7f000001);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	return IS_ERR(rt) ? nullptr : &rt->dst;
}
