// Freeing a datagram a reader is done with: the socket's spare transport
// memory goes back once it passes a quantum, and a quantum or less stays
// for the next packet.
#include <varno/datagram.h>
#include <varno/ktest.h>
#include <varno/ktest_sock_mem.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

KTEST(datagram_free, freeing_a_datagram_gives_spare_pages_back_past_a_quantum)
{
	// A transport of the test's own that accounts pages, far below its
	// limits, so that every charge is granted.
	KtestAccountedSocket accounted("KTESTFREE", 0, 1000);
	KT_ASSERT(accounted.ok());
	struct sock *sk = accounted.sk();
	sk->sk_forward_alloc = 0;

	// One quantum spare: kept.
	KT_ASSERT_EQ(__sk_mem_schedule(sk, SK_MEM_QUANTUM, SK_MEM_RECV), 1);
	KT_ASSERT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_free_datagram(sk, skb);
	KT_EXPECT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM);
	KT_EXPECT_EQ(accounted.pages(), 1L);

	// Past a quantum: every whole page goes back.
	KT_ASSERT_EQ(__sk_mem_schedule(sk, 2 * SK_MEM_QUANTUM, SK_MEM_RECV), 1);
	KT_ASSERT_EQ(sk->sk_forward_alloc, 3 * SK_MEM_QUANTUM);
	skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_free_datagram(sk, skb);
	KT_EXPECT_EQ(sk->sk_forward_alloc, 0);
	KT_EXPECT_EQ(accounted.pages(), 0L);
}
