// UDP receive over IPv4: a datagram for a socket a process owns waits in
// the socket's backlog, within the receive buffer, and reaches the receive
// queue when the owner lets the socket go. Early demultiplexing attaches a
// connected socket to a datagram of its flow before routing, and the
// socket's cached input route then spares the route lookup; an
// unconnected socket, or a datagram of another flow, gets nothing
// attached, and neither does a fragment. A v6-only socket hears no IPv4
// broadcast.
#include <uapi/varno/icmp.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/bottom_half.h>
#include <varno/dst.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>

#include "route_ktest.h"
#include "udp_ktest.h"

namespace {

using route_ktest::ip4;

using udp_ktest::address_port;
using udp_ktest::BoundSocket;
using udp_ktest::bring_loopback_up;
using udp_ktest::LOOPBACK;
constexpr unsigned int PAYLOAD = 24;




unsigned long udp_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->udp_statistics, field); }

// Marks an IPv4 packet as received on dev for this host, its checksum not
// yet checked and its control block clear.
void arrived_on(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->pkt_type = PACKET_HOST;
	skb->protocol = htons(0x0800);
	skb->ip_summed = CHECKSUM_NONE;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
}

// A datagram without a checksum from saddr:sport to daddr:dport as it
// arrives on dev: data at its IP header, the UDP header the transport
// header.
struct sk_buff *arriving_datagram(struct net_device *dev, u32 saddr, u16 sport, u32 daddr, u16 dport)
{
	const unsigned int len = sizeof(struct udphdr) + PAYLOAD;
	struct sk_buff *skb = ktest_ipv4_skb_between(IPPROTO_UDP, len, saddr, daddr);
	if (!skb)
		return nullptr;
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, len));
	memset(uh, 0, len);
	uh->source = htons(sport);
	uh->dest = htons(dport);
	uh->len = htons(static_cast<u16>(len));
	arrived_on(skb, dev);
	return skb;
}

// A datagram from 127.0.0.1:sport to 127.0.0.1:dport as UDP receive
// takes it from lo: data at the UDP header.
struct sk_buff *datagram_for_udp(u16 sport, u16 dport)
{
	struct sk_buff *skb = arriving_datagram(init_net.loopback_dev, htonl(LOOPBACK), sport, htonl(LOOPBACK), dport);
	if (skb)
		skb_pull(skb, sizeof(struct iphdr));
	return skb;
}

} // namespace

KTEST(udp4, a_datagram_for_an_owned_socket_waits_in_the_backlog_until_the_owner_lets_go)
{
	bring_loopback_up();
	BoundSocket rx;
	KT_ASSERT(rx.sock && rx.port);
	struct sock *sk = rx.sock->sk;
	const unsigned long delivered = udp_counter(UDP_MIB_INDATAGRAMS);
	const int drops = atomic_read(&sk->sk_drops);
	{
		SockLockGuard owner(sk);
		struct sk_buff *skb = datagram_for_udp(9, rx.port);
		KT_ASSERT(skb);
		const int truesize = static_cast<int>(skb->truesize);
		{
			BottomHalvesOff bh;
			KT_EXPECT_EQ(__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP), 0);
		}
		// Parked, not queued: nothing charged to the receive memory yet,
		// the backlog counting it against the receive buffer instead.
		KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
		KT_EXPECT(sk->sk_backlog.tail != nullptr);
		KT_EXPECT_EQ(sk->sk_backlog.len, truesize);
		KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
		KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, 0ul);
	}
	// The owner's release ran the backlog through UDP's queueing.
	KT_EXPECT(sk->sk_backlog.tail == nullptr);
	KT_EXPECT_EQ(sk->sk_backlog.len, 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	KT_EXPECT(atomic_read(&sk->sk_rmem_alloc) > 0);
	// Queued is not yet delivered: the read that takes it counts it.
	KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, 0ul);
	KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
	KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, 1ul);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), drops);
}

KTEST(udp4, the_backlog_and_the_receive_queue_together_stay_within_the_receive_buffer)
{
	bring_loopback_up();
	BoundSocket rx;
	KT_ASSERT(rx.sock && rx.port);
	struct sock *sk = rx.sock->sk;
	struct sk_buff *probe = datagram_for_udp(9, rx.port);
	KT_ASSERT(probe);
	const int truesize = static_cast<int>(probe->truesize);
	kfree_skb(probe);
	// Room for the first datagram only once it waits: the second finds
	// the buffer full and is dropped and counted.
	sk->sk_rcvbuf = truesize / 2;
	const unsigned long rcvbuf_errors = udp_counter(UDP_MIB_RCVBUFERRORS);
	const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
	const int drops = atomic_read(&sk->sk_drops);
	SockLockGuard owner(sk);
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = datagram_for_udp(9, rx.port);
		KT_ASSERT(skb);
		BottomHalvesOff bh;
		KT_EXPECT_EQ(__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP), 0);
	}
	KT_EXPECT_EQ(sk->sk_backlog.len, truesize);
	KT_EXPECT_EQ(udp_counter(UDP_MIB_RCVBUFERRORS) - rcvbuf_errors, 1ul);
	KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops) - drops, 1);
	// Restored before the owner lets go, so that the one waiting is
	// queued.
	sk->sk_rcvbuf = 65536;
}

KTEST(udp4, early_demultiplexing_attaches_a_connected_socket_and_its_cached_route)
{
	const u32 local = ip4(10, 73, 6, 1), peer = ip4(10, 73, 6, 9);
	constexpr u16 peer_port = 5300;
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
	KT_EXPECT(inet_protos[IPPROTO_UDP]->early_demux == udp_v4_early_demux);
	// Early demultiplexing looks only at the newest socket of a slot: the
	// connected socket is bound last, so that it is the newest even when
	// both ports hash to one slot.
	BoundSocket unconnected(local), rx(local);
	KT_ASSERT(rx.sock && rx.port && unconnected.sock && unconnected.port);
	KT_ASSERT_EQ(rx.connect_to(peer, peer_port), 0);
	struct sock *sk = rx.sock->sk;

	// The first datagram of the flow goes the whole way from routing: the
	// socket early demultiplexing attached keeps the input route it was
	// routed by.
	struct sk_buff *first = arriving_datagram(dev, peer, peer_port, local, rx.port);
	KT_ASSERT(first);
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		ip_rcv_finish(first);
	}
	KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
	struct dst_entry *cached = sk->sk_rx_dst;
	KT_ASSERT(cached != nullptr);

	// The next one has the socket and the route before routing.
	const int refs = atomic_read(&sk->sk_refcnt);
	struct sk_buff *next = arriving_datagram(dev, peer, peer_port, local, rx.port);
	KT_ASSERT(next);
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		udp_v4_early_demux(next);
		KT_EXPECT(next->sk == sk);
		KT_EXPECT(next->destructor == sock_edemux);
		KT_EXPECT(skb_dst(next) == cached);
		KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), refs + 1);
		// Delivered to the attached socket, whose reference the receive
		// path takes over and lets go.
		ip_rcv_finish(next);
	}
	KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
	KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
	KT_EXPECT(sk->sk_rx_dst == cached);

	// Another flow to the connected socket's port, any datagram to the
	// unconnected socket, and one that is not for this host are left to
	// the route and socket lookups.
	struct sk_buff *others[] = {
		arriving_datagram(dev, peer, peer_port + 1, local, rx.port),
		arriving_datagram(dev, peer, peer_port, local, unconnected.port),
		arriving_datagram(dev, peer, peer_port, local, rx.port),
	};
	if (others[2])
		others[2]->pkt_type = PACKET_OTHERHOST;
	for (struct sk_buff *skb : others) {
		KT_ASSERT(skb);
		{
			BottomHalvesOff bh;
			RcuReadGuard rcu;
			udp_v4_early_demux(skb);
		}
		KT_EXPECT(skb->sk == nullptr);
		KT_EXPECT(skb_dst(skb) == nullptr);
		kfree_skb(skb);
	}
}

namespace {

constexpr u8 IN6_ANY[16] = {};

// An IPv6 UDP socket bound to :: at port (0: one of its own), v6-only or
// not, sharing the port with others; released at the end.
struct BoundSocket6 {
	struct socket *sock = nullptr;
	u16 port = 0;
	BoundSocket6(int v6only, u16 at)
	{
		if (sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock)) {
			sock = nullptr;
			return;
		}
		sock->sk->skc_reuse = 1;
		if (kernel_setsockopt(sock, SOL_IPV6, IPV6_V6ONLY, reinterpret_cast<char *>(&v6only), sizeof(v6only)))
			return;
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(at);
		memcpy(&sin6.sin6_addr, IN6_ANY, sizeof(IN6_ANY));
		if (sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)))
			return;
		port = ntohs(inet_sk(sock->sk)->inet_sport);
	}
	~BoundSocket6()
	{
		if (sock)
			sock_release(sock);
	}
	BoundSocket6(const BoundSocket6 &) = delete;
	BoundSocket6 &operator=(const BoundSocket6 &) = delete;
	unsigned int queued() const { return skb_queue_len(&sock->sk->sk_receive_queue); }
};

// Runs a datagram through IPv4 receive from the step after the
// pre-routing hook: early demultiplexing, routing, delivery.
void receive(struct sk_buff *skb)
{
	BottomHalvesOff bh;
	RcuReadGuard rcu;
	ip_rcv_finish(skb);
}

} // namespace

// A v6-only socket on :: shares the UDP table with IPv4 sockets but hears
// no IPv4 datagram: a subnet broadcast to its port neither finds it through
// early demultiplexing nor through broadcast delivery, while a dual-stack
// socket on the same port gets the datagram.
KTEST(udp4, a_v6_only_socket_hears_no_ipv4_broadcast)
{
	const u32 local = ip4(10, 73, 7, 1), peer = ip4(10, 73, 7, 9), broadcast = ip4(10, 73, 7, 255);
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
	BoundSocket6 v6only(1, 0);
	KT_ASSERT(v6only.sock && v6only.port);
	auto broadcast_datagram = [&]() {
		struct sk_buff *skb = arriving_datagram(dev, peer, 5301, broadcast, v6only.port);
		if (skb)
			skb->pkt_type = PACKET_BROADCAST;
		return skb;
	};

	// Alone on its port: early demultiplexing attaches nothing.
	struct sk_buff *skb = broadcast_datagram();
	KT_ASSERT(skb);
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		udp_v4_early_demux(skb);
	}
	KT_EXPECT(skb->sk == nullptr);
	kfree_skb(skb);
	skb = broadcast_datagram();
	KT_ASSERT(skb);
	receive(skb);
	KT_EXPECT_EQ(v6only.queued(), 0u);

	// With a dual-stack socket beside it, only that one hears it.
	BoundSocket6 dual(0, v6only.port);
	KT_ASSERT(dual.sock && dual.port == v6only.port);
	skb = broadcast_datagram();
	KT_ASSERT(skb);
	receive(skb);
	KT_EXPECT_EQ(dual.queued(), 1u);
	KT_EXPECT_EQ(v6only.queued(), 0u);
}

namespace {

// A fragment of a UDP datagram without a checksum from saddr to daddr as
// it arrives on dev: `len` bytes of the datagram (UDP header included) at
// `offset`, data at its IP header.
struct sk_buff *arriving_fragment(struct net_device *dev, u32 saddr, u32 daddr, u16 id, const u8 *datagram,
				  unsigned int offset, unsigned int len, bool more)
{
	struct sk_buff *skb = ktest_ipv4_skb_between(IPPROTO_UDP, len, saddr, daddr);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->id = htons(id);
	iph->frag_off = htons(static_cast<u16>((offset / 8) | (more ? IP_MF : 0)));
	ip_send_check(iph);
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));
	memcpy(skb_put(skb, len), datagram + offset, len);
	arrived_on(skb, dev);
	return skb;
}

} // namespace

// A fragment is not yet its datagram: early demultiplexing leaves it alone,
// so that no socket is held while it waits for reassembly, and a later
// fragment whose payload happens to read as a connected flow's ports does
// not find that socket. The reassembled datagram reaches the socket.
KTEST(udp4, fragments_wait_for_reassembly_with_no_socket_attached)
{
	const u32 local = ip4(10, 73, 8, 1), peer = ip4(10, 73, 8, 9);
	constexpr u16 peer_port = 5302;
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
	BoundSocket rx(local);
	KT_ASSERT(rx.sock && rx.port);
	KT_ASSERT_EQ(rx.connect_to(peer, peer_port), 0);
	struct sock *sk = rx.sock->sk;

	// 32 bytes in two fragments of 16; the second starts with the flow's
	// source and destination ports.
	constexpr unsigned int LEN = sizeof(struct udphdr) + PAYLOAD, HALF = LEN / 2;
	static_assert(HALF % 8 == 0 && HALF >= sizeof(struct udphdr));
	u8 datagram[LEN] = {};
	auto *uh = reinterpret_cast<struct udphdr *>(datagram);
	uh->source = htons(peer_port);
	uh->dest = htons(rx.port);
	uh->len = htons(static_cast<u16>(LEN));
	memcpy(datagram + HALF, &uh->source, sizeof(uh->source));
	memcpy(datagram + HALF + 2, &uh->dest, sizeof(uh->dest));

	// Either fragment first: the other one completes the datagram.
	static const bool first_fragment_first[] = {true, false};
	u16 id = 0x5a00;
	for (const bool first_first : first_fragment_first) {
		const int refs = atomic_read(&sk->sk_refcnt);
		++id;
		struct sk_buff *first = arriving_fragment(dev, peer, local, id, datagram, 0, HALF, true);
		struct sk_buff *second = arriving_fragment(dev, peer, local, id, datagram, HALF, LEN - HALF, false);
		KT_ASSERT(first && second);
		struct sk_buff *waits = first_first ? first : second;
		struct sk_buff *completes = first_first ? second : first;
		receive(waits);
		// Queued for reassembly, holding nothing of the socket.
		KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
		KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
		receive(completes);
		KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
	}
}

namespace {

unsigned long icmp_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->icmp_statistics, field); }

// An ICMP error of type/code arriving on lo about a datagram from
// 127.0.0.1:sport to 127.0.0.1:dport: data at the quoted IP header, the
// ICMP header the transport header, as ICMP receive hands it on.
struct sk_buff *icmp_error_about(int type, int code, u16 sport, u16 dport)
{
	const unsigned int quoted = sizeof(struct iphdr) + sizeof(struct udphdr);
	struct sk_buff *skb = ktest_ipv4_skb_between(IPPROTO_ICMP, sizeof(struct icmphdr) + quoted,
						     htonl(LOOPBACK), htonl(LOOPBACK));
	if (!skb)
		return nullptr;
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));
	auto *icmph = reinterpret_cast<struct icmphdr *>(skb_put(skb, sizeof(struct icmphdr)));
	memset(icmph, 0, sizeof(*icmph));
	icmph->type = static_cast<u8>(type);
	icmph->code = static_cast<u8>(code);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, quoted));
	memset(iph, 0, quoted);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->tot_len = htons(static_cast<u16>(quoted + PAYLOAD));
	iph->saddr = htonl(LOOPBACK);
	iph->daddr = htonl(LOOPBACK);
	auto *uh = reinterpret_cast<struct udphdr *>(iph + 1);
	uh->source = htons(sport);
	uh->dest = htons(dport);
	uh->len = htons(static_cast<u16>(sizeof(struct udphdr) + PAYLOAD));
	arrived_on(skb, init_net.loopback_dev);
	skb_pull(skb, sizeof(struct iphdr) + sizeof(struct icmphdr));
	return skb;
}

// Hands the error to UDP as ICMP receive would, then frees it.
void deliver_icmp_error(int type, int code, u16 sport, u16 dport, u32 info)
{
	struct sk_buff *skb = icmp_error_about(type, code, sport, dport);
	if (!skb)
		return;
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		__udp4_lib_err(skb, info, &udp_table);
	}
	kfree_skb(skb);
}

} // namespace

// An ICMP error about a datagram a socket sent becomes the error number
// the message means, hard or soft: a connected socket without extended
// errors hears only the hard ones, a socket with them hears every one
// (queued, too), source quench and redirects are told to nobody, and a
// "fragmentation needed" is not told to a socket that fragments locally.
// An error for which no socket is found counts as a bad ICMP message.
KTEST(udp4, icmp_errors_reach_the_socket_as_the_error_they_mean)
{
	bring_loopback_up();
	constexpr u32 ABOVE_ANY_MTU = 0x7FFFFFFF; // learns nothing about the path
	struct Case {
		int type, code;
		bool connected, recverr;
		u8 pmtudisc;
		int expected; // the socket's error afterwards, 0 for none
		bool queued;
	};
	const Case cases[] = {
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, false, IP_PMTUDISC_WANT, ECONNREFUSED, false},
		{ICMP_DEST_UNREACH, ICMP_NET_UNREACH, true, false, IP_PMTUDISC_WANT, 0, false},
		{ICMP_DEST_UNREACH, ICMP_NET_UNREACH, false, true, IP_PMTUDISC_WANT, ENETUNREACH, true},
		{ICMP_DEST_UNREACH, ICMP_NET_UNKNOWN, true, false, IP_PMTUDISC_WANT, ENETUNREACH, false},
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, false, IP_PMTUDISC_WANT, 0, false},
		{ICMP_DEST_UNREACH, 16, true, false, IP_PMTUDISC_WANT, 0, false},
		{ICMP_DEST_UNREACH, 16, false, true, IP_PMTUDISC_WANT, EHOSTUNREACH, true},
		{ICMP_PARAMETERPROB, 0, true, false, IP_PMTUDISC_WANT, EPROTO, false},
		{ICMP_TIME_EXCEEDED, 0, true, false, IP_PMTUDISC_WANT, 0, false},
		{ICMP_TIME_EXCEEDED, 0, false, true, IP_PMTUDISC_WANT, EHOSTUNREACH, true},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, false, IP_PMTUDISC_WANT, EMSGSIZE, false},
		{ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, true, IP_PMTUDISC_DONT, 0, false},
		{ICMP_SOURCE_QUENCH, 0, true, true, IP_PMTUDISC_WANT, 0, false},
	};
	for (const Case &c : cases) {
		BoundSocket peer;
		BoundSocket sender;
		KT_ASSERT(peer.sock && peer.port && sender.sock && sender.port);
		struct sock *sk = sender.sock->sk;
		if (c.connected)
			KT_ASSERT_EQ(sender.connect_to(htonl(LOOPBACK), peer.port), 0);
		inet_sk(sk)->recverr = c.recverr;
		inet_sk(sk)->pmtudisc = c.pmtudisc;
		deliver_icmp_error(c.type, c.code, sender.port, peer.port, ABOVE_ANY_MTU);
		KT_EXPECT_EQ(sock_error(sk), -c.expected);
		KT_EXPECT_EQ(!skb_queue_empty(&sk->sk_error_queue), c.queued);
	}

	const unsigned long bad = icmp_counter(ICMP_MIB_INERRORS);
	u16 closed;
	{
		BoundSocket gone;
		KT_ASSERT(gone.sock && gone.port);
		closed = gone.port;
	}
	deliver_icmp_error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, closed, 9, 0);
	KT_EXPECT_EQ(icmp_counter(ICMP_MIB_INERRORS) - bad, 1ul);
}
