// The IPv6 receive lookup of the UDP tables when a port holds more than
// ten sockets and lookups go through the secondary (address and port)
// hash: a socket whose local address connect filled in must have moved to
// the secondary chain of that address, for UDP-Lite as for UDP.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/inet6.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_loopback.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/udp.h>
#include <varno/icmpv6.h>
#include <varno/ipv6_proto.h>
#include <uapi/varno/if_ether.h>
#include <initializer_list>
#include <varno/dst.h>
#include <varno/uio.h>

namespace {

constexpr u8 LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 ANY[16] = {};

struct sockaddr_in6 addr6(const u8 (&bytes)[16], u16 port)
{
	struct sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	memcpy(&a.sin6_addr, bytes, 16);
	return a;
}

int bind6(struct socket *sock, struct sockaddr_in6 a)
{
	return sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
}

int connect6(struct socket *sock, struct sockaddr_in6 a)
{
	return sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a), 0);
}

constexpr int SOCKETS = 11;

// Eleven sockets share the port on ::; one connects to a peer over ::1,
// which fills in its local address. A datagram from that peer must find
// the connected socket; one from elsewhere an unconnected one.
void eleven_on_a_port(struct ktest *__kt, int protocol, struct udp_table *table, u16 port, u16 peer_port)
{
	KT_ASSERT(ktest_loopback_up(&init_net));
	struct net_device *lo = init_net.loopback_dev;
	// Released at the end of the scope, whatever check stops the test.
	struct Sockets {
		struct socket *sock[SOCKETS] = {};
		~Sockets()
		{
			for (struct socket *s : sock)
				if (s)
					sock_release(s);
		}
	} socks;
	for (int i = 0; i < SOCKETS; i++) {
		KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, protocol, &socks.sock[i]), 0);
		socks.sock[i]->sk->skc_reuse = 1;
		KT_ASSERT_EQ(bind6(socks.sock[i], addr6(ANY, port)), 0);
	}
	constexpr int CONNECTED = 4;
	struct sock *connected = socks.sock[CONNECTED]->sk;
	KT_ASSERT_EQ(connect6(socks.sock[CONNECTED], addr6(LOOPBACK, peer_port)), 0);
	const struct in6_addr loopback = addr6(LOOPBACK, 0).sin6_addr;
	KT_EXPECT(ipv6_addr_equal(&connected->skc_v6_rcv_saddr, &loopback));

	// Its secondary key follows the new address: the lookup below could
	// not tell when the two addresses' slots happen to coincide.
	KT_EXPECT_EQ(connected->skc_u16hashes[1], static_cast<u16>(udp6_portaddr_hash(&init_net, &loopback, port)));
	struct sock *found = __udp6_lib_lookup(&init_net, &loopback, htons(peer_port), &loopback, htons(port),
					       lo->ifindex, table);
	KT_ASSERT(found);
	KT_EXPECT(found == connected);
	sock_put(found);

	found = __udp6_lib_lookup(&init_net, &loopback, htons(peer_port + 1), &loopback, htons(port), lo->ifindex,
				  table);
	KT_ASSERT(found);
	KT_EXPECT(found != connected);
	sock_put(found);
}

} // namespace

KTEST(udp6, eleven_udplite_sockets_on_a_port_keep_the_connected_one_found)
{
	eleven_on_a_port(__kt, IPPROTO_UDPLITE, &udplite_table, 47611, 47612);
}

KTEST(udp6, eleven_udp_sockets_on_a_port_keep_the_connected_one_found)
{
	eleven_on_a_port(__kt, IPPROTO_UDP, &udp_table, 47613, 47614);
}

namespace {

// One 8-byte datagram on a connected socket, taken off its receiver.
int send_and_take(struct ktest *__kt, struct socket *tx, struct socket *rx)
{
	u8 buf[8] = {};
	struct kvec iov = {buf, sizeof(buf)};
	struct msghdr msg{};
	KT_EXPECT_EQ(kernel_sendmsg(tx, &msg, &iov, 1, sizeof(buf)), 8);
	struct msghdr in{};
	return kernel_recvmsg(rx, &in, &iov, 1, sizeof(buf), 0);
}

} // namespace

// A connected socket's sends go out on the route its cache keeps, and
// leave no reference of theirs on it.
KTEST(udp6, connected_sends_keep_the_cached_route_without_taking_references)
{
	KT_ASSERT(ktest_loopback_up(&init_net));
	struct Sockets {
		struct socket *sock[2] = {};
		~Sockets()
		{
			for (struct socket *s : sock)
				if (s)
					sock_release(s);
		}
	} socks;
	for (auto &s : socks.sock)
		KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
	KT_ASSERT_EQ(bind6(socks.sock[0], addr6(LOOPBACK, 47615)), 0);
	KT_ASSERT_EQ(connect6(socks.sock[1], addr6(LOOPBACK, 47615)), 0);
	KT_ASSERT_EQ(send_and_take(__kt, socks.sock[1], socks.sock[0]), 8);
	struct dst_entry *dst = socks.sock[1]->sk->sk_dst_cache;
	KT_ASSERT(dst);
	const int refs = atomic_read(&dst->__refcnt);
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(send_and_take(__kt, socks.sock[1], socks.sock[0]), 8);
	KT_EXPECT(socks.sock[1]->sk->sk_dst_cache == dst);
	KT_EXPECT_EQ(atomic_read(&dst->__refcnt), refs);
}

namespace {

constexpr u16 ERR_LOCAL_PORT = 47631;
constexpr u16 ERR_PEER_PORT = 47632;

// An ICMPv6 error as receive hands it over (data at its header, the sum
// taken as verified), quoting a datagram from ERR_LOCAL_PORT to
// ERR_PEER_PORT over ::1.
struct sk_buff *icmpv6_error(u8 type, u8 code, u32 info)
{
	constexpr unsigned int len = 8 + 40 + 16;
	struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	ktest_ipv6::put_loopback_header(skb_put(skb, 40), len, NEXTHDR_ICMP);
	u8 *m = skb_put(skb, len);
	memset(m, 0, len);
	m[0] = type;
	m[1] = code;
	const u32 info_be = htonl(info);
	memcpy(m + 4, &info_be, 4);
	ktest_ipv6::put_loopback_header(m + 8, 16, NEXTHDR_UDP);
	auto *uh = reinterpret_cast<struct udphdr *>(m + 48);
	uh->source = htons(ERR_LOCAL_PORT);
	uh->dest = htons(ERR_PEER_PORT);
	uh->len = htons(16);
	return ktest_ipv6::received_on_loopback(skb);
}

} // namespace

// ICMPv6 errors about a connected socket's datagram: packet too big is
// ignored entirely in the path-MTU modes "interface" and "omit"; a port
// unreachable is its error and, with the error switch on, queued.
KTEST(udp6, icmpv6_errors_follow_the_socket_modes)
{
	KT_ASSERT(ktest_loopback_up(&init_net));
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct Release {
		struct socket *sock;
		~Release() { sock_release(sock); }
	} release{sock};
	struct sock *sk = sock->sk;
	KT_ASSERT_EQ(bind6(sock, addr6(LOOPBACK, ERR_LOCAL_PORT)), 0);
	KT_ASSERT_EQ(connect6(sock, addr6(LOOPBACK, ERR_PEER_PORT)), 0);
	struct ipv6_pinfo *np = inet6_sk(sk);
	np->recverr = 1;
	for (const int mode : {IP_PMTUDISC_INTERFACE, IP_PMTUDISC_OMIT}) {
		np->pmtudisc = mode;
		struct sk_buff *skb = icmpv6_error(ICMPV6_PKT_TOOBIG, 0, 1280);
		KT_ASSERT(skb);
		icmpv6_rcv(skb);
		KT_EXPECT_EQ(sk->sk_err, 0);
		KT_EXPECT(skb_queue_empty(&sk->sk_error_queue));
	}
	np->pmtudisc = IP_PMTUDISC_WANT;
	struct sk_buff *skb = icmpv6_error(ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	KT_ASSERT(skb);
	icmpv6_rcv(skb);
	KT_EXPECT_EQ(sk->sk_err, ECONNREFUSED);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
}

namespace {

// The socket whose flows the test's security module counts.
struct sock *classified_sk;
int classified;

void count_classified(struct sock *sk, u32 *secid)
{
	if (sk && sk == classified_sk)
		classified++;
	*secid = 0;
}

int send_to(struct socket *sock, struct sockaddr_in6 to)
{
	u8 byte = 0;
	struct kvec iov = {&byte, 1};
	struct msghdr msg{};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	return kernel_sendmsg(sock, &msg, &iov, 1, 1);
}

} // namespace

// An IPv6 datagram socket's own flows go to the security module before
// they are routed: at connect, at a send and when the route is rebuilt,
// for UDP as for raw sockets.
KTEST(udp6, a_sockets_flows_are_classified_before_they_are_routed)
{
	KT_ASSERT(ktest_loopback_up(&init_net));
	struct socket *udp = nullptr, *raw = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
	ScopeExit release_udp([udp] { sock_release(udp); });
	KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_RAW, 253, &raw), 0);
	ScopeExit release_raw([raw] { sock_release(raw); });
	static struct security_operations ops = {.name = "udp6_kt"};
	ops.sk_getsecid = count_classified;
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	ScopeExit unregister([] {
		reset_security_ops();
		classified_sk = nullptr;
	});

	classified_sk = udp->sk;
	classified = 0;
	KT_ASSERT_EQ(connect6(udp, addr6(LOOPBACK, 47650)), 0);
	KT_EXPECT_EQ(classified, 1);
	KT_EXPECT_EQ(send_to(udp, addr6(LOOPBACK, 47651)), 1);
	KT_EXPECT_EQ(classified, 2);
	sk_dst_reset(udp->sk);
	KT_EXPECT_EQ(inet6_sk_rebuild_header(udp->sk), 0);
	KT_EXPECT_EQ(classified, 3);

	classified_sk = raw->sk;
	classified = 0;
	KT_EXPECT_EQ(send_to(raw, addr6(LOOPBACK, 0)), 1);
	KT_EXPECT_EQ(classified, 1);
}
