// Corked UDP datagrams over lo: pieces sent with MSG_MORE, or while the
// cork option is set, leave as one datagram when the last piece comes or
// the option is cleared; a corked datagram keeps the destination it began
// with.
#include <initializer_list>

#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>

namespace {

constexpr u32 LOOPBACK = 0x7F000001;

struct sockaddr_in loopback_port(u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(LOOPBACK);
	return sin;
}

// A UDP socket bound to 127.0.0.1 on a port of its own; released at the end.
struct BoundSocket {
	struct socket *sock = nullptr;
	u16 port = 0;
	BoundSocket()
	{
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock)) {
			sock = nullptr;
			return;
		}
		struct sockaddr_in sin = loopback_port(0);
		if (sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)))
			return;
		port = ntohs(inet_sk(sock->sk)->inet_sport);
	}
	~BoundSocket()
	{
		if (sock)
			sock_release(sock);
	}
	BoundSocket(const BoundSocket &) = delete;
	BoundSocket &operator=(const BoundSocket &) = delete;

	int send(const void *buf, size_t len, const struct sockaddr_in *to, unsigned int flags)
	{
		KernelAddrLimitGuard kernel;
		struct sockaddr_in addr = *to;
		struct iovec iov = {const_cast<void *>(buf), len};
		struct msghdr msg = {&addr, sizeof(addr), &iov, 1, nullptr, 0, flags};
		return sock_sendmsg(sock, &msg, len);
	}
	int cork(int on)
	{
		KernelAddrLimitGuard kernel;
		return sock->ops->setsockopt(sock, SOL_UDP, UDP_CORK, reinterpret_cast<char __user *>(&on), sizeof(on));
	}
	// Waits for a datagram and leaves it queued: its UDP header's length
	// field and its length from the header on.
	bool peek(u16 *len_field, unsigned int *len)
	{
		char byte;
		KernelAddrLimitGuard kernel;
		struct iovec iov = {&byte, 1};
		struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
		if (sock_recvmsg(sock, &msg, 1, MSG_PEEK) < 0)
			return false;
		struct sk_buff_head *queue = &sock->sk->sk_receive_queue;
		SpinLockIrqSaveGuard guard(queue->lock);
		struct sk_buff *skb = skb_peek(queue);
		if (!skb)
			return false;
		*len_field = ntohs(udp_hdr(skb)->len);
		*len = skb->len;
		return true;
	}
	int recv(void *buf, size_t len, unsigned int flags)
	{
		KernelAddrLimitGuard kernel;
		struct iovec iov = {buf, len};
		struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
		return sock_recvmsg(sock, &msg, len, flags);
	}
};

void bring_loopback_up()
{
	RtnlGuard rtnl;
	struct net_device *lo = init_net.loopback_dev;
	if (!(lo->flags & IFF_UP))
		dev_change_flags(lo, lo->flags | IFF_UP);
}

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
KTEST(udp_cork, pending_buffers_end_at_fragment_boundaries)
{
	bring_loopback_up();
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
	// The first buffer was allocated for the loopback MTU and holds the
	// first 1000 bytes plus header; appends fill it to the new MTU, the
	// rest goes into buffers that end at the 1500-byte boundary.
	KT_EXPECT_EQ(count, 3u);
	KT_EXPECT_EQ(lens[0], 1500u);
	KT_EXPECT_EQ(lens[1], 1500u);
	KT_EXPECT_EQ(lens[2], 20u + 3008u - 1480u - 1480u);
	KT_EXPECT(skb_queue_empty(&sk->sk_write_queue));
	KT_EXPECT_EQ(udp_sk(sk)->pending, 0);
}
