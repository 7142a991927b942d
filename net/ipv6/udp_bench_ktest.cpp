// The cost of UDP over IPv6, asked for by name and printed, never judged:
// under QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions.
//   ktest=udp6_bench.datagram_over_loopback: one 64-byte datagram sent on
//   a kernel socket to another over ::1 and received there.
//   ktest=udp6_bench.ipv6_rcv_to_socket: one datagram handed to ipv6_rcv
//   as received on a test pair end and queued on the socket it is for.
#include <asm/timex.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_tpair.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/udp.h>
#include <varno/uio.h>


namespace {

constexpr int rounds = 200;
constexpr unsigned int PAYLOAD = 64;

constexpr struct in6_addr LOOPBACK = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr LOCAL = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr PEER = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

struct sockaddr_in6 addr6(const struct in6_addr &a, u16 port)
{
	struct sockaddr_in6 s{};
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(port);
	s.sin6_addr = a;
	return s;
}

// Kernel UDP sockets released at the end of the scope.
template <int N> struct Sockets {
	struct socket *sock[N] = {};
	~Sockets()
	{
		for (struct socket *s : sock)
			if (s)
				sock_release(s);
	}
};

int bind6(struct socket *sock, struct sockaddr_in6 a)
{
	return sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
}

// One datagram taken off the socket's queue; its length or an error.
int receive(struct socket *sock, int flags)
{
	u8 buf[PAYLOAD];
	struct kvec iov = {buf, sizeof(buf)};
	struct msghdr msg{};
	return kernel_recvmsg(sock, &msg, &iov, 1, sizeof(buf), flags);
}

// The UDP datagram from PEER:9 to LOCAL:port as the wire carries it.
struct sk_buff *datagram(u16 port)
{
	constexpr unsigned int len = sizeof(struct udphdr) + PAYLOAD;
	struct sk_buff *skb = ktest_ipv6::alloc_with_header(PEER, LOCAL, NEXTHDR_UDP, len, len);
	if (!skb)
		return nullptr;
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, len));
	uh->source = htons(9);
	uh->dest = htons(port);
	uh->len = htons(len);
	uh->check = 0;
	memset(uh + 1, 0x5A, PAYLOAD);
	uh->check = csum_ipv6_magic(&PEER, &LOCAL, len, IPPROTO_UDP, csum_partial(uh, len, 0));
	if (!uh->check)
		uh->check = 0xFFFF;
	return skb;
}

} // namespace

KTEST_MANUAL(udp6_bench, datagram_over_loopback)
{
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo);
	if (!(lo->flags & IFF_UP)) {
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	Sockets<2> s;
	for (auto &sock : s.sock)
		KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	KT_ASSERT_EQ(bind6(s.sock[1], addr6(LOOPBACK, 47621)), 0);
	struct sockaddr_in6 to = addr6(LOOPBACK, 47621);
	u8 payload[PAYLOAD];
	memset(payload, 0x5A, sizeof(payload));
	u64 total = 0;
	int received = 0;
	for (int i = 0; i < rounds; i++) {
		struct kvec iov = {payload, sizeof(payload)};
		struct msghdr msg{};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		const u64 start = get_cycles();
		const int sent = kernel_sendmsg(s.sock[0], &msg, &iov, 1, sizeof(payload));
		const int got = sent == static_cast<int>(PAYLOAD) ? receive(s.sock[1], 0) : sent;
		total += get_cycles() - start;
		received += got == static_cast<int>(PAYLOAD);
	}
	KT_EXPECT_EQ(received, rounds);
	printk("bench: one 64-byte UDP datagram sent and received over ::1: %llu instructions\n",
	       static_cast<unsigned long long>(total / rounds));
}

KTEST_MANUAL(udp6_bench, ipv6_rcv_to_socket)
{
	struct net_device *a;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("u6ba", "u6bb");
		KT_ASSERT(a);
	}
	struct Pair {
		struct net_device *a;
		~Pair() { ktest_tpair_delete(a); }
	} pair{a};
	KT_ASSERT(ktest_ipv6::up_with_address(a, LOCAL));
	Sockets<1> s;
	KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s.sock[0]), 0);
	KT_ASSERT_EQ(bind6(s.sock[0], addr6(LOCAL, 47622)), 0);
	u64 total = 0;
	int received = 0;
	for (int i = 0; i < rounds; i++) {
		struct sk_buff *skb = datagram(47622);
		KT_ASSERT(skb);
		skb->dev = a;
		skb->protocol = htons(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		local_bh_disable();
		const u64 start = get_cycles();
		ipv6_rcv(skb, a, nullptr, a);
		total += get_cycles() - start;
		local_bh_enable();
		received += receive(s.sock[0], MSG_NOWAIT) == static_cast<int>(PAYLOAD);
	}
	KT_EXPECT_EQ(received, rounds);
	printk("bench: one UDP datagram from ipv6_rcv on a test pair end to its socket's queue: %llu instructions\n",
	       static_cast<unsigned long long>(total / rounds));
}
