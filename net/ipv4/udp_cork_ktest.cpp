// Corked UDP datagrams over lo: pieces sent with MSG_MORE, or while the
// cork option is set, leave as one datagram when the last piece comes or
// the option is cleared; a corked datagram keeps the destination it began
// with. Pages sent to a connected socket join the datagram by reference;
// a datagram larger than the MTU of a device that cuts UDP datagrams
// itself leaves as one buffer. A connected socket's cached route serves
// its sends until the routes change, and is not used after that.
#include <initializer_list>

#include <varno/checksum.h>

#include <varno/dst.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/splice.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>

#include "route_ktest.h"
#include "udp_ktest.h"

namespace {

using udp_ktest::BoundSocket;
using udp_ktest::bring_loopback_up;
using udp_ktest::loopback_port;
using udp_ktest::LOOPBACK;




// sender connected to receiver's port on 127.0.0.1.
int connect_to(BoundSocket &sender, const BoundSocket &receiver)
{
	struct sockaddr_in to = loopback_port(receiver.port);
	return sender.sock->ops->connect(sender.sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0);
}

// Loopback's MTU for the length of a case.
struct LoopbackMtu {
	int saved;
	explicit LoopbackMtu(int mtu)
	{
		RtnlGuard rtnl;
		saved = init_net.loopback_dev->mtu;
		dev_set_mtu(init_net.loopback_dev, mtu);
	}
	~LoopbackMtu()
	{
		RtnlGuard rtnl;
		dev_set_mtu(init_net.loopback_dev, saved);
	}
	LoopbackMtu(const LoopbackMtu &) = delete;
	LoopbackMtu &operator=(const LoopbackMtu &) = delete;
};

// Loopback without UDP fragmentation offload for the length of a case.
struct LoopbackWithoutUfo {
	LoopbackWithoutUfo()
	{
		RtnlGuard rtnl;
		init_net.loopback_dev->features &= ~NETIF_F_UFO;
	}
	~LoopbackWithoutUfo()
	{
		RtnlGuard rtnl;
		init_net.loopback_dev->features |= NETIF_F_UFO;
	}
	LoopbackWithoutUfo(const LoopbackWithoutUfo &) = delete;
	LoopbackWithoutUfo &operator=(const LoopbackWithoutUfo &) = delete;
};

// A page with a known pattern; released at the end.
struct PatternPage {
	struct page *page = alloc_page(GFP_KERNEL);
	PatternPage()
	{
		if (!page)
			return;
		auto *bytes = static_cast<unsigned char *>(page_address(page));
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			bytes[i] = static_cast<unsigned char>(i * 3 + i / 256);
	}
	~PatternPage()
	{
		if (page)
			put_page(page);
	}
	PatternPage(const PatternPage &) = delete;
	PatternPage &operator=(const PatternPage &) = delete;
	const unsigned char *at(unsigned int offset) const
	{
		return static_cast<const unsigned char *>(page_address(page)) + offset;
	}
};

} // namespace

KTEST(udp_cork, three_pieces_leave_as_one_datagram_of_308_bytes)
{
	bring_loopback_up();
	enum class Corking { more_flag, cork_option };
	for (const Corking how : {Corking::more_flag, Corking::cork_option}) {
		BoundSocket sender, receiver, other;
		KT_ASSERT(sender.port && receiver.port && other.port);
		const struct sockaddr_in to = loopback_port(receiver.port);
		const struct sockaddr_in elsewhere = loopback_port(other.port);
		char piece[3][100];
		for (int i = 0; i < 3; i++)
			memset(piece[i], 'a' + i, sizeof(piece[i]));

		const unsigned int more = how == Corking::more_flag ? static_cast<unsigned int>(MSG_MORE) : 0U;
		if (how == Corking::cork_option)
			KT_ASSERT_EQ(sender.cork(1), 0);
		KT_EXPECT_EQ(sender.send(piece[0], 100, &to, more), 100);
		// Later pieces join the datagram begun for the receiver.
		KT_EXPECT_EQ(sender.send(piece[1], 100, &elsewhere, more), 100);
		KT_EXPECT_EQ(udp_sk(sender.sock->sk)->pending, AF_INET);
		KT_EXPECT_EQ(sender.send(piece[2], 100, &to, 0), 100);
		if (how == Corking::cork_option) {
			KT_EXPECT_EQ(udp_sk(sender.sock->sk)->pending, AF_INET);
			KT_ASSERT_EQ(sender.cork(0), 0);
		}
		KT_EXPECT_EQ(udp_sk(sender.sock->sk)->pending, 0);
		KT_EXPECT(skb_queue_empty(&sender.sock->sk->sk_write_queue));

		u16 len_field = 0;
		unsigned int len = 0;
		KT_ASSERT(receiver.peek(&len_field, &len));
		KT_EXPECT_EQ(len_field, 308u);
		KT_EXPECT_EQ(len, 308u);
		char got[400];
		KT_ASSERT_EQ(receiver.recv(got, sizeof(got), 0), 300);
		for (int i = 0; i < 3; i++)
			KT_EXPECT(memcmp(got + 100 * i, piece[i], 100) == 0);
		// Nothing else left for either receiver.
		KT_EXPECT_EQ(receiver.recv(got, sizeof(got), MSG_NOWAIT), -EAGAIN);
		KT_EXPECT_EQ(other.recv(got, sizeof(got), MSG_NOWAIT), -EAGAIN);
	}
}

// A datagram built over several pieces is cut at fragment boundaries: over
// a route of MTU 1500 a corked 3000-byte payload is queued as buffers of
// 1500, 1500 and 68 bytes, the second taking over the first's overflow.
// Loopback's own cutting of UDP datagrams is off meanwhile: with it the
// datagram would stay one buffer.
KTEST(udp_cork, pending_buffers_end_at_fragment_boundaries)
{
	bring_loopback_up();
	LoopbackWithoutUfo no_ufo;
	BoundSocket sender, receiver;
	KT_ASSERT(sender.port && receiver.port);
	struct sock *sk = sender.sock->sk;
	const struct sockaddr_in to = loopback_port(receiver.port);
	static char data[3000];
	KT_ASSERT_EQ(sender.cork(1), 0);
	// The first piece fixes the cork's route and its MTU; cut it to 1500
	// as a device of that MTU would give.
	KT_ASSERT_EQ(sender.send(data, 1000, &to, 0), 1000);
	{
		SockLockGuard lock(sk);
		inet_sk(sk)->cork.base.fragsize = 1500;
	}
	KT_ASSERT_EQ(sender.send(data, 2000, &to, 0), 2000);
	unsigned int lens[4] = {};
	unsigned int count = 0;
	{
		SockLockGuard lock(sk);
		for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb && count < 4;
		     skb = skb_peek_next(skb, &sk->sk_write_queue))
			lens[count++] = skb->len;
		udp_flush_pending_frames(sk);
	}
	// The first buffer holds the first 1000 bytes plus header; appends
	// fill it to the new MTU (in page fragments, loopback gathers), the
	// rest goes into buffers that end at the 1500-byte boundary.
	KT_EXPECT_EQ(count, 3u);
	KT_EXPECT_EQ(lens[0], 1500u);
	KT_EXPECT_EQ(lens[1], 1500u);
	KT_EXPECT_EQ(lens[2], 20u + 3008u - 1480u - 1480u);
	KT_EXPECT(skb_queue_empty(&sk->sk_write_queue));
	KT_EXPECT_EQ(udp_sk(sk)->pending, 0);
}

KTEST(udp_cork, pages_join_the_datagram_by_reference)
{
	bring_loopback_up();
	BoundSocket sender, receiver;
	KT_ASSERT(sender.port && receiver.port);
	KT_ASSERT_EQ(connect_to(sender, receiver), 0);
	PatternPage pattern;
	KT_ASSERT(pattern.page);
	struct sock *sk = sender.sock->sk;

	KT_EXPECT_EQ(kernel_sendpage(sender.sock, pattern.page, 0, 100, MSG_MORE), 100);
	KT_EXPECT_EQ(udp_sk(sk)->pending, AF_INET);
	// Not the last page of a splice: more is to come. The piece continues
	// the last one on the same page, so that fragment grows.
	KT_EXPECT_EQ(kernel_sendpage(sender.sock, pattern.page, 100, 100, SPLICE_MSG_SENDPAGE_NOTLAST), 100);
	{
		SockLockGuard lock(sk);
		struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
		KT_EXPECT(skb_shinfo(skb)->frags[0].page == pattern.page);
		KT_EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 200u);
		KT_EXPECT_EQ(page_count(pattern.page), 2);
	}
	KT_EXPECT_EQ(kernel_sendpage(sender.sock, pattern.page, 1000, 50, 0), 50);
	KT_EXPECT_EQ(udp_sk(sk)->pending, 0);

	u16 len_field = 0;
	unsigned int len = 0;
	KT_ASSERT(receiver.peek(&len_field, &len));
	KT_EXPECT_EQ(len_field, 258u);
	KT_EXPECT_EQ(len, 258u);
	unsigned char got[300];
	KT_ASSERT_EQ(receiver.recv(got, sizeof(got), 0), 250);
	KT_EXPECT(memcmp(got, pattern.at(0), 200) == 0);
	KT_EXPECT(memcmp(got + 200, pattern.at(1000), 50) == 0);
	// The datagram is gone, and its reference on the page with it.
	KT_EXPECT_EQ(page_count(pattern.page), 1);
}

KTEST(udp_cork, page_sends_that_are_refused)
{
	bring_loopback_up();
	BoundSocket sender, receiver;
	KT_ASSERT(sender.port && receiver.port);
	PatternPage pattern;
	KT_ASSERT(pattern.page);
	struct sock *sk = sender.sock->sk;
	// Nowhere to send: a page needs a connected socket.
	KT_EXPECT_EQ(kernel_sendpage(sender.sock, pattern.page, 0, 8, 0), -EDESTADDRREQ);
	KT_EXPECT_EQ(udp_sk(sk)->pending, 0);

	// Seventeen separate pieces fill one buffer; the eighteenth is refused
	// and the datagram dropped.
	KT_ASSERT_EQ(connect_to(sender, receiver), 0);
	for (unsigned int i = 0; i < MAX_SKB_FRAGS; i++)
		KT_ASSERT_EQ(kernel_sendpage(sender.sock, pattern.page, static_cast<int>(16 * i), 8, MSG_MORE), 8);
	KT_EXPECT_EQ(kernel_sendpage(sender.sock, pattern.page, 16 * MAX_SKB_FRAGS, 8, MSG_MORE), -EMSGSIZE);
	KT_EXPECT_EQ(udp_sk(sk)->pending, 0);
	KT_EXPECT(skb_queue_empty(&sk->sk_write_queue));
	KT_EXPECT_EQ(page_count(pattern.page), 1);
	char byte;
	KT_EXPECT_EQ(receiver.recv(&byte, 1, MSG_NOWAIT), -EAGAIN);
}

// Loopback cuts UDP datagrams itself (it passes them whole): a datagram
// above the route's MTU is one buffer with its data in page fragments,
// and arrives as that buffer, not as reassembled fragments.
KTEST(udp_cork, datagram_above_the_mtu_of_a_cutting_device_stays_whole)
{
	bring_loopback_up();
	KT_ASSERT(init_net.loopback_dev->features & NETIF_F_UFO);
	LoopbackMtu mtu(1500);
	BoundSocket sender, receiver;
	KT_ASSERT(sender.port && receiver.port);
	const struct sockaddr_in to = loopback_port(receiver.port);
	static char data[4000], got[5000];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = static_cast<char>(i * 7 + 5);
	const int queues = ip_frag_nqueues(&init_net);
	for (int corked = 0; corked < 2; corked++) {
		if (corked) {
			KT_ASSERT_EQ(sender.send(data, 1000, &to, MSG_MORE), 1000);
			KT_ASSERT_EQ(sender.send(data + 1000, 3000, &to, 0), 3000);
		} else {
			KT_ASSERT_EQ(sender.send(data, sizeof(data), &to, 0), static_cast<int>(sizeof(data)));
		}
		u16 len_field = 0;
		unsigned int len = 0;
		KT_ASSERT(receiver.peek(&len_field, &len));
		KT_EXPECT_EQ(len_field, 4008u);
		{
			struct sk_buff_head *queue = &receiver.sock->sk->sk_receive_queue;
			SpinLockIrqSaveGuard guard(queue->lock);
			struct sk_buff *skb = skb_peek(queue);
			KT_ASSERT(skb);
			KT_EXPECT(!skb_has_frag_list(skb));
			KT_EXPECT(skb_shinfo(skb)->nr_frags > 0);
			KT_EXPECT_EQ(skb_shinfo(skb)->gso_size, 1480u);
		}
		memset(got, 0, sizeof(got));
		KT_ASSERT_EQ(receiver.recv(got, sizeof(got), 0), static_cast<int>(sizeof(data)));
		KT_EXPECT(memcmp(got, data, sizeof(data)) == 0);
	}
	KT_EXPECT_EQ(ip_frag_nqueues(&init_net), queues);
}

// The route cache of a connected socket is checked on every send: a route
// added to the main table makes the cached one stale, and the next send
// goes out on a route looked up afresh, while the stale one is refused by
// its own check.
KTEST(udp_cork, connected_send_drops_its_cached_route_once_the_routes_change)
{
	bring_loopback_up();
	BoundSocket receiver, sender;
	KT_ASSERT(receiver.port && sender.port);
	KT_ASSERT_EQ(connect_to(sender, receiver), 0);
	char byte = 'c';
	KT_ASSERT_EQ(sender.send(&byte, 1, nullptr, 0), 1);
	KT_ASSERT_EQ(receiver.recv(&byte, 1, 0), 1);
	struct dst_entry *cached = sender.sock->sk->sk_dst_cache;
	KT_ASSERT(cached);
	// A second send keeps it: nothing changed.
	KT_ASSERT_EQ(sender.send(&byte, 1, nullptr, 0), 1);
	KT_ASSERT_EQ(receiver.recv(&byte, 1, 0), 1);
	KT_EXPECT(sender.sock->sk->sk_dst_cache == cached);

	// Held here so that its check can be asked after the socket lets go.
	struct HeldRoute {
		struct dst_entry *dst;
		~HeldRoute() { dst_release(dst); }
	} held{cached};
	dst_hold(cached);
	const u32 prefix = route_ktest::ip4(198, 51, 100, 0);
	struct AddedRoute {
		u32 prefix;
		~AddedRoute() { route_ktest::main_route(false, RTN_BLACKHOLE, prefix, 24, nullptr, 0); }
	};
	KT_ASSERT_EQ(route_ktest::main_route(true, RTN_BLACKHOLE, prefix, 24, nullptr, 0), 0);
	AddedRoute added{prefix};

	byte = 'd';
	KT_ASSERT_EQ(sender.send(&byte, 1, nullptr, 0), 1);
	char got = 0;
	KT_ASSERT_EQ(receiver.recv(&got, 1, 0), 1);
	KT_EXPECT_EQ(got, 'd');
	KT_EXPECT(sender.sock->sk->sk_dst_cache != nullptr);
	KT_EXPECT(sender.sock->sk->sk_dst_cache != cached);
	KT_EXPECT(cached->ops->check(cached, 0) == nullptr);
}

namespace {

unsigned long udp_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->udp_statistics, field); }

int encap_destroyed;
void count_encap_destroy(struct sock *) { encap_destroyed++; }

} // namespace

// A send refused for a full send buffer counts as a send-buffer error,
// as one refused by a full queue below does.
KTEST(udp_send, a_full_send_buffer_counts_as_a_send_buffer_error)
{
	bring_loopback_up();
	BoundSocket sender, receiver;
	KT_ASSERT(sender.port && receiver.port);
	const struct sockaddr_in to = loopback_port(receiver.port);
	struct sock *sk = sender.sock->sk;
	const unsigned long errors = udp_counter(UDP_MIB_SNDBUFERRORS);
	const int sndbuf = sk->sk_sndbuf;
	// What the socket already holds fills a buffer of this size.
	sk->sk_sndbuf = atomic_read(&sk->sk_wmem_alloc);
	char data[64] = {};
	KT_EXPECT_EQ(sender.send(data, sizeof(data), &to, MSG_NOWAIT), -EAGAIN);
	sk->sk_sndbuf = sndbuf;
	KT_EXPECT_EQ(udp_counter(UDP_MIB_SNDBUFERRORS) - errors, 1ul);
	KT_EXPECT_EQ(sender.send(data, sizeof(data), &to, MSG_NOWAIT), static_cast<int>(sizeof(data)));
}

// The tunnel that owns an encapsulation socket hears of its end, once; a
// socket of no encapsulation type does not call the handler.
KTEST(udp_send, destroying_an_encapsulation_socket_calls_its_tunnels_handler)
{
	bring_loopback_up();
	for (const int type : {3, 0}) {
		encap_destroyed = 0;
		{
			BoundSocket tunnel;
			KT_ASSERT(tunnel.port);
			int val = type;
			KT_ASSERT_EQ(kernel_setsockopt(tunnel.sock, SOL_UDP, UDP_ENCAP, reinterpret_cast<char *>(&val),
						       sizeof(val)),
				     0);
			udp_sk(tunnel.sock->sk)->encap_destroy = count_encap_destroy;
		}
		KT_EXPECT_EQ(encap_destroyed, type ? 1 : 0);
	}
}

// A datagram a tunnel built: the checksum is none when asked, else one
// the receiver's check accepts, summed here when the route's device
// cannot sum IPv4.
KTEST(udp_send, a_tunnels_datagram_gets_the_checksum_asked_for)
{
	const u32 saddr = htonl(0x0A000001), daddr = htonl(0x0A000002);
	const int len = static_cast<int>(sizeof(struct udphdr)) + 37;
	for (const bool nocheck : {true, false}) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, 32);
		skb_reset_transport_header(skb);
		auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, static_cast<unsigned int>(len)));
		memset(uh, 0x5A, static_cast<size_t>(len));
		uh->source = htons(4789);
		uh->dest = htons(4790);
		uh->len = htons(static_cast<u16>(len));
		uh->check = 0x1234;
		skb->ip_summed = CHECKSUM_NONE;
		udp_set_csum(nocheck, skb, saddr, daddr, len);
		if (nocheck) {
			KT_EXPECT_EQ(uh->check, 0);
		} else {
			KT_EXPECT(uh->check != 0);
			const __wsum sum = skb_checksum(skb, 0, len, 0);
			KT_EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, sum), 0);
			KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
		}
		kfree_skb(skb);
	}
}
