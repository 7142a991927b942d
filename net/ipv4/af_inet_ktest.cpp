// A connection socket's route looked up again once its cached one is gone
// (inet_sk_rebuild_header): a source route's packets go to its first hop,
// as connecting routed them.
#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/ip_options_rules.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/route.h>
#include <varno/scope_exit.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>

#include "route_ktest.h"

KTEST(inet_sock, a_rebuilt_route_leads_to_the_first_hop_of_a_source_route)
{
	using route_ktest::ip4;
	const u32 local = ip4(10, 73, 6, 1), hop = ip4(10, 73, 6, 9), far = ip4(203, 0, 113, 9);
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	inet_sk(sk)->inet_saddr = local;
	sk->skc_daddr = far;
	sk->skc_dport = htons(7);
	// Nothing routes the far end itself.
	KT_EXPECT_EQ(inet_sk_rebuild_header(sk), -ENETUNREACH);
	KT_EXPECT(!__sk_dst_get(sk));

	// A loose source route through a neighbour on the test device.
	char lsrr[8] = {static_cast<char>(IPOPT_LSRR), 7, 4};
	memcpy(lsrr + 3, &hop, sizeof(hop));
	lsrr[7] = IPOPT_END;
	KT_ASSERT_EQ(kernel_setsockopt(sock, IPPROTO_IP, IPSO_OPTIONS, lsrr, sizeof(lsrr)), 0);
	KT_ASSERT_EQ(inet_sk_rebuild_header(sk), 0);
	const auto *rt = reinterpret_cast<const struct rtable *>(__sk_dst_get(sk));
	KT_ASSERT(rt);
	KT_EXPECT(rt->dst.dev == dev);
	KT_EXPECT_EQ(rt_nexthop(rt, hop), hop);
}
