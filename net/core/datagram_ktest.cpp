// The poll mask of the datagram families: UDP, raw and netlink sockets are
// writable by one rule, while less than half their send buffer is in use;
// at half, no longer, and the socket notes that a sender found no room.
#include <varno/bitops.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/scope_exit.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/netlink.h>

KTEST(datagram, poll_is_writable_below_half_the_send_buffer_in_every_family)
{
	struct Family {
		int family, type, protocol;
	};
	constexpr Family families[] = {
		{AF_INET, SOCK_DGRAM, IPPROTO_UDP},
		{AF_INET, SOCK_RAW, IPPROTO_ICMP},
		{AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK},
	};
	for (const Family &f : families) {
		struct socket *sock = nullptr;
		KT_ASSERT_EQ(sock_create_kern(f.family, f.type, f.protocol, &sock), 0);
		ScopeExit release([sock] { sock_release(sock); });
		struct sock *sk = sock->sk;
		const int held = atomic_read(&sk->sk_wmem_alloc);
		const int saved_sndbuf = sk->sk_sndbuf;
		ScopeExit restore([sk, held, saved_sndbuf] {
			atomic_set(&sk->sk_wmem_alloc, held);
			sk->sk_sndbuf = saved_sndbuf;
		});
		constexpr unsigned int writable = POLLOUT | POLLWRNORM | POLLWRBAND;
		sk->sk_sndbuf = 2 * (held + 1000);

		atomic_set(&sk->sk_wmem_alloc, held + 999);
		clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
		KT_EXPECT_EQ(sock->ops->poll(nullptr, sock, nullptr) & writable, writable);
		KT_EXPECT(!test_bit(SOCKF_ASYNC_NOSPACE, &sock->flags));

		atomic_set(&sk->sk_wmem_alloc, held + 1000);
		KT_EXPECT_EQ(sock->ops->poll(nullptr, sock, nullptr) & writable, 0U);
		KT_EXPECT(test_bit(SOCKF_ASYNC_NOSPACE, &sock->flags));
	}
}
