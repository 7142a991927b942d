// The IPv6 family's own bind and local name, through a datagram transport
// of the test's own registered in the IPv6 switch for the test's span:
// address lengths and families, mapped addresses and ipv6only, scopes,
// addresses not on the host, and the IPv4 fields an IPv6 binding leaves.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/inet6.h>
#include <varno/ktest.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

constexpr int TEST_PROTO = 200;

struct test6_sock {
	struct inet_sock inet;
	struct ipv6_pinfo inet6; // last, as every IPv6 transport's
};

int test_get_port(struct sock *sk, unsigned short snum)
{
	sk->skc_num = snum ? snum : 40123;
	return 0;
}
void test_close(struct sock *sk, long) { sk_common_release(sk); }
void test_hash(struct sock *) {}
void test_unhash(struct sock *) {}
void test_destroy(struct sock *sk) { inet6_destroy_sock(sk); }

constinit struct proto test_prot = {
	.name = "TESTv6",
	.obj_size = sizeof(struct test6_sock),
	.init = nullptr,
	.destroy = test_destroy,
	.close = test_close,
	.hash = test_hash,
	.unhash = test_unhash,
	.get_port = test_get_port,
};

constinit struct inet_protosw test_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_DGRAM,
	.protocol = TEST_PROTO,
	.prot = &test_prot,
	.ops = &inet6_dgram_ops,
	.flags = 0,
};

struct sockaddr_in6 addr6(const u8 (&bytes)[16], u16 port = 0, u32 scope = 0)
{
	struct sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	memcpy(&a.sin6_addr, bytes, 16);
	a.sin6_scope_id = scope;
	return a;
}

// A socket of the test transport, released at the end of its scope.
class TestSocket : public KtestKernelSocket {
public:
	TestSocket() : KtestKernelSocket(AF_INET6, SOCK_DGRAM, TEST_PROTO) {}
	struct sock *sk() const { return sock->sk; }
	int bind(const struct sockaddr_in6 &a, int len = sizeof(struct sockaddr_in6))
	{
		auto copy = a;
		return sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&copy), len);
	}
	int name(struct sockaddr_in6 *out, int peer)
	{
		int len = 0;
		return sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(out), &len, peer) ?: len;
	}
};

constexpr u8 LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 ANY[16] = {};
constexpr u8 MAPPED_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
constexpr u8 NOT_HERE[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
constexpr u8 LINK_LOCAL[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

} // namespace

KTEST(ipv6_family, bind_follows_the_address_rules)
{
	KT_ASSERT(init_net.loopback_dev);
	KT_ASSERT(ktest_loopback_up(&init_net));
	KT_ASSERT_EQ(proto_register(&test_prot, 0), 0);
	KT_ASSERT_EQ(inet6_register_protosw(&test_protosw), 0);
	{
		// Lengths and families.
		TestSocket s;
		KT_ASSERT(s.ok());
		KT_EXPECT(inet6_sk(s.sk()) == &reinterpret_cast<struct test6_sock *>(s.sk())->inet6);
		KT_EXPECT_EQ(inet6_sk(s.sk())->hop_limit, -1);
		KT_EXPECT_EQ(inet6_sk(s.sk())->mcast_hops, 1);
		KT_EXPECT_EQ(s.bind(addr6(LOOPBACK), 23), -EINVAL);
		auto wrong_family = addr6(LOOPBACK);
		wrong_family.sin6_family = AF_INET;
		KT_EXPECT_EQ(s.bind(wrong_family), -EAFNOSUPPORT);
		KT_EXPECT_EQ(s.bind(addr6(NOT_HERE)), -EADDRNOTAVAIL);
		// A link-local address needs an interface, and a known one.
		KT_EXPECT_EQ(s.bind(addr6(LINK_LOCAL)), -EINVAL);
		KT_EXPECT_EQ(s.bind(addr6(LINK_LOCAL, 0, 0x7FFFFFF0)), -ENODEV);
		KT_EXPECT_EQ(s.sk()->skc_bound_dev_if, 0);
		// A 24-byte loopback address binds, sets ipv6only and shows the
		// IPv4 marker.
		KT_EXPECT_EQ(s.bind(addr6(LOOPBACK, 7000), 24), 0);
		KT_EXPECT(inet6_sk(s.sk())->ipv6only);
		KT_EXPECT_EQ(s.sk()->skc_rcv_saddr, LOOPBACK4_IPV6);
		struct sockaddr_in6 name{};
		KT_EXPECT_EQ(s.name(&name, 0), static_cast<int>(sizeof(name)));
		KT_EXPECT_EQ(memcmp(&name.sin6_addr, LOOPBACK, 16), 0);
		KT_EXPECT_EQ(ntohs(name.sin6_port), 7000);
		KT_EXPECT_EQ(s.name(&name, 1), -ENOTCONN);
		// Bound once.
		KT_EXPECT_EQ(s.bind(addr6(LOOPBACK, 7001)), -EINVAL);
	}
	{
		// The unspecified address leaves ipv6only off and the IPv4
		// fields 0; the transport chose the port.
		TestSocket s;
		KT_ASSERT(s.ok());
		KT_EXPECT_EQ(s.bind(addr6(ANY)), 0);
		KT_EXPECT(!inet6_sk(s.sk())->ipv6only);
		KT_EXPECT_EQ(s.sk()->skc_rcv_saddr, 0u);
		KT_EXPECT_EQ(ntohs(inet_sk(s.sk())->inet_sport), 40123);
	}
	{
		// A mapped address binds through the IPv4 rules, and not on an
		// ipv6only socket.
		TestSocket s;
		KT_ASSERT(s.ok());
		inet6_sk(s.sk())->ipv6only = 1;
		KT_EXPECT_EQ(s.bind(addr6(MAPPED_LOOPBACK)), -EINVAL);
		inet6_sk(s.sk())->ipv6only = 0;
		KT_EXPECT_EQ(s.bind(addr6(MAPPED_LOOPBACK)), 0);
		KT_EXPECT_EQ(s.sk()->skc_rcv_saddr, htonl(0x7F000001));
		KT_EXPECT(!inet6_sk(s.sk())->ipv6only);
	}
	inet6_unregister_protosw(&test_protosw);
	proto_unregister(&test_prot);
}

// With "ipv6.disable=1" on the command line the family is not registered:
// no IPv6 socket can be made. Booted that way by its own boot test.
KTEST(ipv6_disabled, no_ipv6_socket_can_be_made)
{
	struct socket *sock = nullptr;
	const int err = sock_create_kern(AF_INET6, SOCK_RAW, NEXTHDR_ICMP, &sock);
	if (!err) {
		sock_release(sock);
		KT_SKIP("IPv6 is enabled: this case needs ipv6.disable=1");
	}
	KT_EXPECT_EQ(err, -EAFNOSUPPORT);
}
