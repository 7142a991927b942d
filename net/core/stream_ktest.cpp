// The stream socket waits and clean-up on real connection sockets: a
// connect wait on a closed socket ends at once, a sender short of system
// memory (its socket has room) sleeps a few ticks and pays only for them,
// the send error keeps its signal to itself with MSG_NOSIGNAL and gives the
// pending socket error first, the writers' wake-up respects the transport's
// own memory test, and a dying socket's error queue goes with it.
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

KTEST(stream, waiting_for_a_connect_on_a_closed_socket_fails_at_once)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	SockLockGuard own(sk);
	KT_ASSERT_EQ(sk->sk_state, TCP_CLOSE);
	long timeo = 1000;
	KT_EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE);
	KT_EXPECT_EQ(timeo, 1000);
	KT_EXPECT_EQ(sk->sk_write_pending, 0);
}

KTEST(stream, a_sender_short_of_system_memory_pays_only_for_the_ticks_slept)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	SockLockGuard own(sk);
	KT_ASSERT(sk_stream_memory_free(sk));
	constexpr long given = 100000;
	long timeo = given;
	const unsigned long start = jiffies;
	KT_EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
	const long slept = static_cast<long>(jiffies - start);
	// At least the shortest random wait went by, and the charge is what
	// the wait took (2 to 51 ticks), not the caller's whole time-out.
	KT_EXPECT(slept >= 2);
	KT_EXPECT(given - timeo >= 2);
	KT_EXPECT(given - timeo <= 51);
	KT_EXPECT_EQ(sk->sk_write_pending, 0);
	KT_EXPECT(!test_bit(SOCKF_ASYNC_NOSPACE, &sock->flags));

	// No time-out: stays infinite.
	timeo = MAX_SCHEDULE_TIMEOUT;
	KT_EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
	KT_EXPECT_EQ(timeo, MAX_SCHEDULE_TIMEOUT);
}

KTEST(stream, a_full_send_buffer_without_time_fails_with_eagain_and_a_closed_side_with_epipe)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	SockLockGuard own(sk);
	const int queued = sk->sk_wmem_queued;
	sk->sk_wmem_queued = sk->sk_sndbuf;
	long timeo = 0;
	const int full = sk_stream_wait_memory(sk, &timeo);
	const bool nospace = test_bit(SOCK_NOSPACE, &sock->flags);
	sk->sk_shutdown |= SEND_SHUTDOWN;
	timeo = 10;
	const int shut = sk_stream_wait_memory(sk, &timeo);
	sk->sk_shutdown &= static_cast<unsigned char>(~SEND_SHUTDOWN);
	sk->sk_wmem_queued = queued;
	KT_EXPECT_EQ(full, -EAGAIN);
	// The asynchronous no-space mark stays for the write-space wake-up.
	KT_EXPECT(test_bit(SOCKF_ASYNC_NOSPACE, &sock->flags));
	KT_EXPECT(!nospace);
	KT_EXPECT_EQ(shut, -EPIPE);
	clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
}

KTEST(stream, a_send_error_gives_the_socket_error_first_and_no_signal_when_asked)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	KT_EXPECT_EQ(sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
	KT_EXPECT(!sigismember(&current->pending.signal, SIGPIPE));
	sk->sk_err = ECONNRESET;
	KT_EXPECT_EQ(sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -ECONNRESET);
	KT_EXPECT_EQ(sk->sk_err, 0);
	// Another error passes through untouched.
	KT_EXPECT_EQ(sk_stream_error(sk, 0, -EAGAIN), -EAGAIN);
}

namespace {
bool no_transport_memory(const struct sock *) { return false; }
} // namespace

KTEST(stream, writers_are_not_woken_while_the_transport_has_no_memory)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	// A transport record of the test's own, so that the shared one is
	// never changed under other sockets.
	struct proto prot = *sk->sk_prot;
	struct proto *real = sk->sk_prot;
	prot.stream_memory_free = no_transport_memory;
	set_bit(SOCK_NOSPACE, &sock->flags);
	sk->sk_prot = &prot;
	sk_stream_write_space(sk);
	const bool kept = test_bit(SOCK_NOSPACE, &sock->flags);
	sk->sk_prot = real;
	sk_stream_write_space(sk);
	KT_EXPECT(kept);
	KT_EXPECT(!test_bit(SOCK_NOSPACE, &sock->flags));
}

KTEST(stream, a_dying_socket_frees_its_error_queue)
{
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
	KT_EXPECT(atomic_read(&sk->sk_rmem_alloc) > 0);
	{
		SockLockGuard own(sk);
		sk_stream_kill_queues(sk);
	}
	KT_EXPECT(skb_queue_empty(&sk->sk_error_queue));
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
}
