// Freeing a datagram a reader is done with: the socket's spare transport
// memory goes back once it passes a quantum, and a quantum or less stays
// for the next packet.
#include <varno/datagram.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

KTEST(datagram_free, freeing_a_datagram_gives_spare_pages_back_past_a_quantum)
{
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;

	// A transport of the test's own that accounts pages, far below its
	// limits, so that every charge is granted.
	static atomic_long_t pages;
	static long limits[3];
	static int rmem_min[1], wmem_min[1];
	atomic_long_set(&pages, 0);
	limits[0] = limits[1] = limits[2] = 1000;
	static struct proto fake;
	fake.name = "KTESTFREE";
	fake.memory_allocated = &pages;
	fake.sysctl_mem = limits;
	fake.sysctl_rmem = rmem_min;
	fake.sysctl_wmem = wmem_min;
	struct proto *const real = sk->sk_prot;
	const int forward = sk->sk_forward_alloc;
	sk->sk_prot = &fake;
	ScopeExit restore([sk, real, forward] {
		sk->sk_forward_alloc = forward;
		sk->sk_prot = real;
	});
	sk->sk_forward_alloc = 0;

	// One quantum spare: kept.
	KT_ASSERT_EQ(__sk_mem_schedule(sk, SK_MEM_QUANTUM, SK_MEM_RECV), 1);
	KT_ASSERT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_free_datagram(sk, skb);
	KT_EXPECT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM);
	KT_EXPECT_EQ(atomic_long_read(&pages), 1L);

	// Past a quantum: every whole page goes back.
	KT_ASSERT_EQ(__sk_mem_schedule(sk, 2 * SK_MEM_QUANTUM, SK_MEM_RECV), 1);
	KT_ASSERT_EQ(sk->sk_forward_alloc, 3 * SK_MEM_QUANTUM);
	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_free_datagram(sk, skb);
	KT_EXPECT_EQ(sk->sk_forward_alloc, 0);
	KT_EXPECT_EQ(atomic_long_read(&pages), 0L);
}
