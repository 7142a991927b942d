// UDP memory accounting: a queued datagram is charged, in whole pages, to
// the count of all UDP sockets of both families (UDP-Lite charges none);
// reads, peeks, failed copies and the close give every page back; and a
// datagram the limits refuse is dropped and counted, unless the socket is
// still below the receive minimum every socket may hold.
#include <initializer_list>

#include <uapi/varno/socket.h>
#include <varno/bottom_half.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/scope_exit.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>

#include "udp_ktest.h"

namespace {

using udp_ktest::BoundSocket;
using udp_ktest::bring_loopback_up;
using udp_ktest::LOOPBACK;
constexpr unsigned int PAYLOAD = 24;

unsigned long udp_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->udp_statistics, field); }

long udp_pages() { return atomic_long_read(&udp_memory_allocated); }

// A datagram without a checksum from 127.0.0.1:9 to 127.0.0.1:dport as
// UDP receive takes it from lo: data at the UDP header.
struct sk_buff *datagram_to(u16 dport)
{
	const unsigned int len = sizeof(struct udphdr) + PAYLOAD;
	struct sk_buff *skb = ktest_ipv4_skb_between(IPPROTO_UDP, len, htonl(LOOPBACK), htonl(LOOPBACK));
	if (!skb)
		return nullptr;
	skb->transport_header = static_cast<u16>(skb->network_header + sizeof(struct iphdr));
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, len));
	memset(uh, 0, len);
	uh->source = htons(9);
	uh->dest = htons(dport);
	uh->len = htons(static_cast<u16>(len));
	skb->dev = init_net.loopback_dev;
	skb->skb_iif = init_net.loopback_dev->ifindex;
	skb->pkt_type = PACKET_HOST;
	skb->protocol = htons(0x0800);
	skb->ip_summed = CHECKSUM_NONE;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	skb_pull(skb, sizeof(struct iphdr));
	return skb;
}

// Delivers one datagram to rx as the softirq would; false when none could
// be built.
bool deliver(BoundSocket &rx)
{
	struct sk_buff *skb = datagram_to(rx.port);
	if (!skb)
		return false;
	BottomHalvesOff bh;
	__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
	return true;
}

// What the socket holds charged, received and in advance: always whole
// pages.
long socket_bytes(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc; }

// The limits as udp_init left them, back at the end of a test that
// changed them.
struct SavedUdpLimits {
	long mem[3] = {sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2]};
	int rmem_min = sysctl_udp_rmem_min;
	~SavedUdpLimits()
	{
		for (int i = 0; i < 3; i++)
			sysctl_udp_mem[i] = mem[i];
		sysctl_udp_rmem_min = rmem_min;
	}
};

} // namespace

KTEST(udp_mem, both_families_share_one_count_and_udplite_charges_none)
{
	for (const struct proto *prot : {&udp_prot, &udpv6_prot}) {
		KT_EXPECT(prot->memory_allocated == &udp_memory_allocated);
		KT_EXPECT(prot->sysctl_mem == sysctl_udp_mem);
		KT_EXPECT(prot->sysctl_rmem == &sysctl_udp_rmem_min);
		KT_EXPECT(prot->sysctl_wmem == &sysctl_udp_wmem_min);
		KT_EXPECT(prot->memory_pressure == nullptr);
	}
	for (const struct proto *prot : {&udplite_prot, &udplitev6_prot}) {
		KT_EXPECT(prot->memory_allocated == nullptr);
		KT_EXPECT(prot->sysctl_mem == nullptr);
	}
	// udp_init's defaults: three quarters of the limit, the limit, twice
	// the first.
	KT_EXPECT(sysctl_udp_mem[0] >= 96);
	KT_EXPECT_EQ(sysctl_udp_mem[2], sysctl_udp_mem[0] * 2);
	KT_EXPECT_EQ(sysctl_udp_rmem_min, 4096);
	KT_EXPECT_EQ(sysctl_udp_wmem_min, 4096);
}

KTEST(udp_mem, queued_datagrams_are_charged_and_reads_and_the_close_give_the_pages_back)
{
	bring_loopback_up();
	const long before = udp_pages();
	{
		BoundSocket rx;
		KT_ASSERT(rx.sock && rx.port);
		struct sock *sk = rx.sock->sk;
		for (int i = 0; i < 3; i++)
			KT_ASSERT(deliver(rx));
		KT_ASSERT_EQ(skb_queue_len(&sk->sk_receive_queue), 3u);
		const int rmem = atomic_read(&sk->sk_rmem_alloc);
		KT_EXPECT(rmem > 0);
		KT_EXPECT(sk->sk_forward_alloc >= 0);
		// The pages in the count are exactly what the socket holds.
		KT_EXPECT_EQ(socket_bytes(sk) % SK_MEM_QUANTUM, 0L);
		KT_EXPECT_EQ(udp_pages() - before, socket_bytes(sk) / SK_MEM_QUANTUM);
		KT_EXPECT(udp_pages() - before >= 1);

		// A peek takes nothing.
		char buf[64];
		KT_EXPECT_EQ(rx.recv(buf, sizeof(buf), MSG_PEEK | MSG_NOWAIT), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), rmem);
		KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 3u);

		// A read that cannot copy loses the datagram, and its charge.
		const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
		{
			const unsigned long limit = get_fs();
			set_fs(USER_ADDR_LIMIT);
			struct iovec iov = {buf, sizeof(buf)};
			struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
			const int ret = sock_recvmsg(rx.sock, &msg, sizeof(buf), MSG_NOWAIT);
			set_fs(limit);
			KT_EXPECT_EQ(ret, -EFAULT);
		}
		KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
		KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
		KT_EXPECT(atomic_read(&sk->sk_rmem_alloc) < rmem);
		KT_EXPECT_EQ(udp_pages() - before, socket_bytes(sk) / SK_MEM_QUANTUM);

		// Reads keep at most one page in advance for what comes next.
		KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(udp_pages() - before, socket_bytes(sk) / SK_MEM_QUANTUM);
		KT_EXPECT_EQ(rx.read_now(), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
		KT_EXPECT(sk->sk_forward_alloc <= SK_MEM_QUANTUM);
		KT_EXPECT_EQ(udp_pages() - before, socket_bytes(sk) / SK_MEM_QUANTUM);

		// Two more left queued at the close.
		KT_ASSERT(deliver(rx));
		KT_ASSERT(deliver(rx));
		KT_EXPECT(udp_pages() > before);
	}
	KT_EXPECT_EQ(udp_pages(), before);
}

KTEST(udp_mem, above_the_hard_limit_a_datagram_is_dropped_unless_the_socket_is_below_its_minimum)
{
	bring_loopback_up();
	SavedUdpLimits saved;
	const long before = udp_pages();
	{
		BoundSocket rx;
		KT_ASSERT(rx.sock && rx.port);
		struct sock *sk = rx.sock->sk;
		// Queue until the page in advance has no room for another: the
		// next datagram must ask UDP for more.
		struct sk_buff *probe = datagram_to(rx.port);
		KT_ASSERT(probe);
		const int truesize = static_cast<int>(probe->truesize);
		kfree_skb(probe);
		KT_ASSERT(deliver(rx));
		for (int i = 0; i < 64 && sk->sk_forward_alloc >= truesize; i++)
			KT_ASSERT(deliver(rx));
		KT_ASSERT(sk->sk_forward_alloc < truesize);
		const unsigned int queued = skb_queue_len(&sk->sk_receive_queue);
		const int rmem = atomic_read(&sk->sk_rmem_alloc);
		const long pages = udp_pages();

		const unsigned long rcvbuf_errors = udp_counter(UDP_MIB_RCVBUFERRORS);
		const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
		const int drops = atomic_read(&sk->sk_drops);
		auto expect_refused = [&](unsigned long nth) {
			KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), queued);
			KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), rmem);
			KT_EXPECT_EQ(udp_pages(), pages); // the refused charge rolled back
			KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, nth);
			KT_EXPECT_EQ(atomic_read(&sk->sk_drops) - drops, static_cast<int>(nth));
			// Memory, not the receive buffer, refused it.
			KT_EXPECT_EQ(udp_counter(UDP_MIB_RCVBUFERRORS) - rcvbuf_errors, 0ul);
		};

		// The hard limit below what is in use: refused, even though the
		// socket is below its minimum.
		sysctl_udp_mem[0] = sysctl_udp_mem[1] = 0;
		sysctl_udp_mem[2] = pages - 1;
		sysctl_udp_rmem_min = rmem + 1;
		KT_ASSERT(deliver(rx));
		expect_refused(1);

		// Between the low and the hard limit UDP, which has no pressure
		// state, grants only a socket below the receive minimum.
		sysctl_udp_mem[2] = pages + 64;
		sysctl_udp_rmem_min = rmem;
		KT_ASSERT(deliver(rx));
		expect_refused(2);
		sysctl_udp_rmem_min = rmem + 1;
		KT_ASSERT(deliver(rx));
		KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), queued + 1);
		KT_EXPECT_EQ(udp_pages(), pages + 1);
		KT_EXPECT_EQ(udp_pages() - before, socket_bytes(sk) / SK_MEM_QUANTUM);
	}
	KT_EXPECT_EQ(udp_pages(), before);
}
