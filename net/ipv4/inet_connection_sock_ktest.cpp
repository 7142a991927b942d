// The routes of connection sockets: a request answered along its source
// route, a strict source route that would pass a gateway refused, the
// listener's on-link flag and security label carried into the flow, and a
// child's flow kept in its cork.
#include <uapi/varno/in.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/inet_connection_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/request_sock.h>
#include <varno/route.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>

#include "route_ktest.h"

namespace {

using route_ktest::GatewayNet;
using route_ktest::ip4;
using route_ktest::SourceRoute;

u64 no_routes() { return snmp_fold_field(net_ipv4(&init_net)->ip_statistics, IPSTATS_MIB_OUTNOROUTES); }

// A connection request from peer to local, holding a copy of route when
// one is given (the request frees it).
struct request_sock *new_request(u32 peer, u32 local, const SourceRoute *route)
{
	struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
	if (!req)
		return nullptr;
	ir_rmt_addr(req) = peer;
	ir_loc_addr(req) = local;
	ir_rmt_port(req) = htons(40000);
	if (route) {
		char bytes[sizeof(route->bytes)];
		memcpy(bytes, route->bytes, sizeof(bytes));
		if (ip_options_get(&init_net, &inet_rsk(req)->opt, reinterpret_cast<unsigned char *>(bytes),
				   sizeof(bytes))) {
			reqsk_free(req);
			return nullptr;
		}
	}
	return req;
}

// A request of new_request's, freed when the test ends; req is null when
// it could not be made.
struct TestRequest {
	struct request_sock *req;
	TestRequest(u32 peer, u32 local, const SourceRoute *route) : req(new_request(peer, local, route)) {}
	~TestRequest()
	{
		if (req)
			reqsk_free(req);
	}
	TestRequest(const TestRequest &) = delete;
	TestRequest &operator=(const TestRequest &) = delete;
};

// A TCP socket of the test's own, released when the test ends.
struct TcpSocket : KtestKernelSocket {
	TcpSocket() : KtestKernelSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP) {}
};

void label_request(const struct request_sock *, struct flowi *fl) { fl->u.__fl_common.flowic_secid = 0x7e57; }
void label_socket(struct sock *, u32 *secid) { *secid = 0x50c; }

} // namespace

// A request's answer follows its source route: routed to the first hop; a
// strict route may reach that hop only directly, never through a gateway.
KTEST(inet_csk, a_request_is_answered_along_its_source_route)
{
	GatewayNet net(ip4(10, 74, 1, 0), ip4(198, 51, 1, 0));
	KT_ASSERT(net.dev);
	TcpSocket listener;
	KT_ASSERT(listener.ok());
	struct sock *sk = listener.sock->sk;

	const SourceRoute loose(false, net.neighbour);
	TestRequest req(ip4(203, 0, 113, 9), net.local, &loose);
	KT_ASSERT(req.req);
	struct flowi4 fl4;
	struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req.req);
	KT_ASSERT(dst);
	KT_EXPECT_EQ(fl4.daddr, net.neighbour);
	KT_EXPECT(dst->dev == net.dev);
	dst_release(dst);

	const SourceRoute strict_far(true, net.remote);
	TestRequest far_req(ip4(203, 0, 113, 9), net.local, &strict_far);
	KT_ASSERT(far_req.req);
	const u64 before = no_routes();
	KT_EXPECT(inet_csk_route_req(sk, &fl4, far_req.req) == nullptr);
	KT_EXPECT_EQ(no_routes(), before + 1);

	// The same first hop reached loosely goes through the gateway.
	const SourceRoute loose_far(false, net.remote);
	TestRequest loose_req(ip4(203, 0, 113, 9), net.local, &loose_far);
	KT_ASSERT(loose_req.req);
	dst = inet_csk_route_req(sk, &fl4, loose_req.req);
	KT_ASSERT(dst);
	KT_EXPECT_EQ(fl4.daddr, net.remote);
	KT_EXPECT(reinterpret_cast<struct rtable *>(dst)->rt_uses_gateway);
	dst_release(dst);
}

// A listener that may not route answers only hosts on its links.
KTEST(inet_csk, a_listener_that_may_not_route_answers_only_hosts_on_its_links)
{
	GatewayNet net(ip4(10, 74, 2, 0), ip4(198, 51, 2, 0));
	KT_ASSERT(net.dev);
	TcpSocket listener;
	KT_ASSERT(listener.ok());
	struct sock *sk = listener.sock->sk;
	TestRequest far(net.remote, net.local, nullptr);
	KT_ASSERT(far.req);
	TestRequest near(net.neighbour, net.local, nullptr);
	KT_ASSERT(near.req);

	struct flowi4 fl4;
	struct dst_entry *dst = inet_csk_route_req(sk, &fl4, far.req);
	KT_ASSERT(dst);
	dst_release(dst);
	sock_set_flag(sk, SOCK_LOCALROUTE);
	KT_EXPECT(inet_csk_route_req(sk, &fl4, far.req) == nullptr);
	KT_EXPECT_EQ(fl4.flowi4_scope, RT_SCOPE_LINK);
	dst = inet_csk_route_req(sk, &fl4, near.req);
	KT_ASSERT(dst);
	dst_release(dst);
}

// The child is routed by its own options, in its own cork, with the
// request's security label; a strict route through a gateway is refused.
KTEST(inet_csk, a_child_is_routed_along_its_own_source_route_in_its_cork)
{
	GatewayNet net(ip4(10, 74, 3, 0), ip4(198, 51, 3, 0));
	KT_ASSERT(net.dev);
	TcpSocket listener;
	KT_ASSERT(listener.ok());
	TcpSocket child;
	KT_ASSERT(child.ok());
	TestRequest req(ip4(203, 0, 113, 9), net.local, nullptr);
	KT_ASSERT(req.req);

	SourceRoute strict_near(true, net.neighbour);
	KT_ASSERT_EQ(strict_near.set_on(child.sock), 0);
	static struct security_operations ops = {.name = "cskt_req"};
	ops.req_classify_flow = label_request;
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	struct dst_entry *dst;
	{
		ScopeExit unregister([] { reset_security_ops(); });
		dst = inet_csk_route_child_sock(listener.sock->sk, child.sock->sk, req.req);
	}
	KT_ASSERT(dst);
	const struct flowi4 &cork = inet_sk(child.sock->sk)->cork.fl4;
	KT_EXPECT_EQ(cork.daddr, net.neighbour);
	KT_EXPECT_EQ(cork.flowi4_secid, 0x7e57u);
	KT_EXPECT(dst->dev == net.dev);
	dst_release(dst);

	SourceRoute strict_far(true, net.remote);
	KT_ASSERT_EQ(strict_far.set_on(child.sock), 0);
	const u64 before = no_routes();
	KT_EXPECT(inet_csk_route_child_sock(listener.sock->sk, child.sock->sk, req.req) == nullptr);
	KT_EXPECT_EQ(no_routes(), before + 1);
}

// A connection's route rebuilt after a path-MTU change leads to the first
// hop of its source route, in its cork, with its security label.
KTEST(inet_csk, a_rebuilt_connection_route_follows_its_source_route)
{
	GatewayNet net(ip4(10, 74, 4, 0), ip4(198, 51, 4, 0));
	KT_ASSERT(net.dev);
	TcpSocket sock;
	KT_ASSERT(sock.ok());
	struct sock *sk = sock.sock->sk;
	inet_sk(sk)->inet_saddr = net.local;
	sk->skc_daddr = ip4(203, 0, 113, 9);
	sk->skc_dport = htons(7);
	SourceRoute loose(false, net.neighbour);
	KT_ASSERT_EQ(loose.set_on(sock.sock), 0);
	static struct security_operations ops = {.name = "cskt_sk"};
	ops.sk_getsecid = label_socket;
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	struct dst_entry *dst;
	{
		ScopeExit unregister([] { reset_security_ops(); });
		dst = inet_csk_update_pmtu(sk, 1400);
	}
	KT_ASSERT(dst);
	KT_EXPECT(dst == __sk_dst_get(sk));
	KT_EXPECT(dst->dev == net.dev);
	const struct flowi4 &cork = inet_sk(sk)->cork.fl4;
	KT_EXPECT_EQ(cork.daddr, net.neighbour);
	KT_EXPECT_EQ(cork.flowi4_secid, 0x50cu);
}
