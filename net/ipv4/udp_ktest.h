// Fixture of the UDP in-kernel tests: sockets bound on 127.0.0.1 (or an
// address of a test device) at a port of their own, and what the tests do
// with them.
#pragma once

#include <uapi/varno/in.h>
#include <varno/inet_sock.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/uio.h>

namespace udp_ktest {

inline constexpr u32 LOOPBACK = 0x7F000001;

inline struct sockaddr_in address_port(u32 addr, u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = addr;
	return sin;
}

inline struct sockaddr_in loopback_port(u16 port) { return address_port(htonl(LOOPBACK), port); }

// A UDP socket bound to addr (127.0.0.1 by default) on a port of its own;
// released at the end.
struct BoundSocket {
	struct socket *sock = nullptr;
	u16 port = 0;
	explicit BoundSocket(u32 addr = htonl(LOOPBACK))
	{
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock)) {
			sock = nullptr;
			return;
		}
		struct sockaddr_in sin = address_port(addr, 0);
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

	int connect_to(u32 addr, u16 port)
	{
		struct sockaddr_in to = address_port(addr, port);
		return sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0);
	}
	// What a read that does not wait returns.
	int read_now()
	{
		char buf[64];
		KernelAddrLimitGuard kernel;
		struct iovec iov = {buf, sizeof(buf)};
		struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
		return sock_recvmsg(sock, &msg, sizeof(buf), MSG_NOWAIT);
	}
	int send(const void *buf, size_t len, const struct sockaddr_in *to, unsigned int flags)
	{
		KernelAddrLimitGuard kernel;
		// No address: to the connected peer.
		struct sockaddr_in addr = to ? *to : sockaddr_in{};
		struct iovec iov = {const_cast<void *>(buf), len};
		struct msghdr msg = {to ? &addr : nullptr, to ? static_cast<int>(sizeof(addr)) : 0, &iov, 1, nullptr, 0, flags};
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

inline void bring_loopback_up()
{
	RtnlGuard rtnl;
	struct net_device *lo = init_net.loopback_dev;
	if (!(lo->flags & IFF_UP))
		dev_change_flags(lo, lo->flags | IFF_UP);
}

} // namespace udp_ktest
