// The flow of an IPv4 socket's own route, at connect and when a
// connection's route is looked up again once its cached one is gone
// (inet_sk_rebuild_header).
#include <uapi/varno/fcntl.h>
#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/route.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>

#include "route_ktest.h"

namespace {

using route_ktest::GatewayNet;
using route_ktest::ip4;
using route_ktest::SourceRoute;

// A TCP socket and a test device with local/24 for it to route through;
// the socket goes before the device.
struct TcpOnDevice {
	route_ktest::LocalDevice link;
	KtestKernelSocket tcp{AF_INET, SOCK_STREAM, IPPROTO_TCP};

	explicit TcpOnDevice(u32 local) : link(local) {}
	bool ok() const { return link.dev && tcp.ok(); }
};

} // namespace

// A source route's packets go to its first hop, as connecting routed them.
KTEST(inet_sock, a_rebuilt_route_leads_to_the_first_hop_of_a_source_route)
{
	const u32 local = ip4(10, 73, 6, 1), hop = ip4(10, 73, 6, 9), far = ip4(203, 0, 113, 9);
	const TcpOnDevice fixture(local);
	KT_ASSERT(fixture.ok());
	struct net_device *dev = fixture.link.dev;
	struct socket *sock = fixture.tcp.sock;
	struct sock *sk = sock->sk;
	inet_sk(sk)->inet_saddr = local;
	sk->skc_daddr = far;
	sk->skc_dport = htons(7);
	// Nothing routes the far end itself.
	KT_EXPECT_EQ(inet_sk_rebuild_header(sk), -ENETUNREACH);
	KT_EXPECT(!__sk_dst_get(sk));

	// A loose source route through a neighbour on the test device.
	KT_ASSERT_EQ(SourceRoute(false, hop).set_on(sock), 0);
	KT_ASSERT_EQ(inet_sk_rebuild_header(sk), 0);
	const auto *rt = reinterpret_cast<const struct rtable *>(__sk_dst_get(sk));
	KT_ASSERT(rt);
	KT_EXPECT(rt->dst.dev == dev);
	KT_EXPECT_EQ(rt_nexthop(rt, hop), hop);
}

namespace {

// Connects a new UDP socket to addr:9, with SO_DONTROUTE or without.
int connect_udp(u32 addr, bool dontroute)
{
	struct socket *sock = nullptr;
	if (const int err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return err;
	int one = 1;
	int err = dontroute ? kernel_setsockopt(sock, SOL_SOCKET, SO_DONTROUTE, reinterpret_cast<char *>(&one),
						sizeof(one))
			    : 0;
	if (!err) {
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(9);
		to.sin_addr.s_addr = addr;
		err = kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0);
	}
	sock_release(sock);
	return err;
}

} // namespace

// SO_DONTROUTE keeps a socket's own flow on its links: connecting and
// rebuilding a connection's route find only on-link destinations.
KTEST(inet_sock, a_socket_that_may_not_route_reaches_only_hosts_on_its_links)
{
	GatewayNet net(ip4(10, 73, 7, 0), ip4(198, 51, 100, 0));
	KT_ASSERT(net.dev);

	KT_EXPECT_EQ(connect_udp(net.remote, false), 0);
	KT_EXPECT_EQ(connect_udp(net.remote, true), -ENETUNREACH);
	KT_EXPECT_EQ(connect_udp(net.neighbour, true), 0);

	KtestKernelSocket tcp(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	KT_ASSERT(tcp.ok());
	struct sock *sk = tcp.sock->sk;
	inet_sk(sk)->inet_saddr = net.local;
	sk->skc_daddr = net.remote;
	sk->skc_dport = htons(7);
	sock_set_flag(sk, SOCK_LOCALROUTE);
	KT_EXPECT_EQ(inet_sk_rebuild_header(sk), -ENETUNREACH);
	sock_reset_flag(sk, SOCK_LOCALROUTE);
	KT_EXPECT_EQ(inet_sk_rebuild_header(sk), 0);
}

// Each send of an unconnected SO_DONTROUTE socket is held to its links too.
KTEST(inet_sock, a_send_of_a_socket_that_may_not_route_reaches_only_hosts_on_its_links)
{
	GatewayNet net(ip4(10, 73, 8, 0), ip4(198, 51, 101, 0));
	KT_ASSERT(net.dev);
	KtestKernelSocket udp(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(udp.ok());
	int one = 1;
	KT_ASSERT_EQ(kernel_setsockopt(udp.sock, SOL_SOCKET, SO_DONTROUTE, reinterpret_cast<char *>(&one), sizeof(one)),
		     0);
	char byte = 'x';
	KT_EXPECT_EQ(route_ktest::send_to(udp.sock, net.remote, 9, &byte, 1), -ENETUNREACH);
}

// A connection through a loose source route is routed to its first hop
// and keeps the far end as its peer; its segments carry the options.
KTEST(inet_sock, a_connection_through_a_source_route_is_routed_to_its_first_hop)
{
	const u32 local = ip4(10, 73, 9, 1), hop = ip4(10, 73, 9, 9), far = ip4(203, 0, 113, 19);
	const TcpOnDevice fixture(local);
	KT_ASSERT(fixture.ok());
	struct net_device *dev = fixture.link.dev;
	struct socket *sock = fixture.tcp.sock;
	KT_ASSERT_EQ(SourceRoute(false, hop).set_on(sock), 0);
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(7);
	to.sin_addr.s_addr = far;
	// The SYN waits for the hop's link address: the connect is under way.
	KT_EXPECT_EQ(kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), O_NONBLOCK), -EINPROGRESS);
	struct sock *sk = sock->sk;
	KT_EXPECT_EQ(sk->skc_daddr, far);
	KT_EXPECT_EQ(inet_sk(sk)->inet_saddr, local);
	KT_EXPECT_EQ(inet_csk(sk)->icsk_ext_hdr_len, 8U);
	const auto *rt = reinterpret_cast<const struct rtable *>(__sk_dst_get(sk));
	KT_ASSERT(rt);
	KT_EXPECT(rt->dst.dev == dev);
}
