// Fixtures of the route tests and benchmark: Ethernet devices of the
// test's own with one IPv4 address, and routes in the main table.
#pragma once

#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/ip_options_rules.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_tpair.h>
#include <varno/net_namespace.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uio.h>

namespace route_ktest {

using ktest_netdev::remove_device;
using ktest_netdev::test_dev_setup;

inline u32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d); }

// A registered, up Ethernet device with address local/24.
inline struct net_device *new_device(u32 local)
{
	struct net_device *dev = ktest_netdev::register_device("rtt%d", test_dev_setup, [local](struct net_device *d) {
		const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x52, static_cast<u8>(ntohl(local))};
		memcpy(d->dev_addr, mac, ETH_ALEN);
	});
	if (!dev)
		return nullptr;
	RtnlGuard rtnl;
	if (!dev_open(dev))
		ktest_add_ipv4_address(dev, ntohl(local), ntohl(local) | 0xff);
	return dev;
}

// A device from new_device, removed when the fixture goes; dev is null
// when it could not be made.
struct LocalDevice {
	struct net_device *const dev;

	explicit LocalDevice(u32 local) : dev(new_device(local)) {}
	~LocalDevice()
	{
		if (dev)
			remove_device(dev);
	}
	LocalDevice(const LocalDevice &) = delete;
	LocalDevice &operator=(const LocalDevice &) = delete;
};

// A static route of type in the main table, with a metric; a unicast
// route without a gateway is on the link.
inline struct fib_config main_route_config(u8 type, u32 dst, int plen, struct net_device *dev, u32 gw,
					   u32 priority = 0)
{
	struct fib_config cfg = {};
	cfg.fc_dst = dst;
	cfg.fc_dst_len = static_cast<u8>(plen);
	cfg.fc_type = type;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_protocol = 4; // static
	cfg.fc_scope = type == RTN_UNICAST && !gw ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	cfg.fc_oif = dev ? dev->ifindex : 0;
	cfg.fc_gw = gw;
	cfg.fc_priority = priority;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

// Adds (or deletes) the route cfg in the main table, under RTNL.
inline int change_main_route(bool add, struct fib_config cfg)
{
	cfg.fc_nlflags = add ? 0x400 | 0x200 : 0; // create, exclusive
	RtnlGuard rtnl;
	struct fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	if (!tb)
		return -ENOBUFS;
	return add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
}

// Adds (or deletes) a route of type in the main table, with a metric.
inline int main_route(bool add, u8 type, u32 dst, int plen, struct net_device *dev, u32 gw, u32 priority = 0)
{
	return change_main_route(add, main_route_config(type, dst, plen, dev, gw, priority));
}

// Host n of the /24 network net.
inline u32 host(u32 net, u8 n) { return htonl(ntohl(net) | n); }

// A test device with host 1 of link/24, a gateway on it (host 254) and the
// network remote_net/24 behind the gateway; everything is taken down again
// when the fixture goes. dev is null when it could not be set up.
struct GatewayNet {
	u32 local, gateway, neighbour, remote_net, remote;
	struct net_device *dev;
	GatewayNet(u32 link, u32 remote_net)
		: local(host(link, 1)), gateway(host(link, 254)), neighbour(host(link, 9)), remote_net(remote_net),
		  remote(host(remote_net, 5)), dev(new_device(local))
	{
		if (dev && main_route(true, RTN_UNICAST, remote_net, 24, dev, gateway)) {
			remove_device(dev);
			dev = nullptr;
		}
	}
	~GatewayNet()
	{
		if (!dev)
			return;
		main_route(false, RTN_UNICAST, remote_net, 24, dev, gateway);
		remove_device(dev);
	}
	GatewayNet(const GatewayNet &) = delete;
	GatewayNet &operator=(const GatewayNet &) = delete;
};

// A source-route option through hop, as a socket or a request holds it.
struct SourceRoute {
	char bytes[8];
	SourceRoute(bool strict, u32 hop) : bytes{static_cast<char>(strict ? IPOPT_SSRR : IPOPT_LSRR), 7, 4}
	{
		memcpy(bytes + 3, &hop, sizeof(hop));
		bytes[7] = IPOPT_END;
	}
	// Gives sock the route (IP_OPTIONS).
	int set_on(struct socket *sock)
	{
		return kernel_setsockopt(sock, IPPROTO_IP, IPSO_OPTIONS, bytes, sizeof(bytes));
	}
};

// Sends the len bytes at data from sock to addr:port; the send's result.
inline int send_to(struct socket *sock, u32 addr, u16 port, void *data, size_t len)
{
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = addr;
	struct kvec vec = {data, len};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

} // namespace route_ktest
