// Memory decisions of a socket of the test's own: a charge refused above
// the protocol's hard limit (the trace event and the roll-back), a send
// buffer orphaned all but one byte, and the emergency-reserve mark of
// sockets that serve swapping.
#include <trace/events/sock.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sock_mem.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

namespace {

struct ExceedSeen {
	struct sock *sk;
	int events;
	long allocated;
};

void note_exceed(void *data, struct sock *sk, struct proto *, long allocated)
{
	auto *seen = static_cast<ExceedSeen *>(data);
	if (sk != seen->sk)
		return;
	seen->events++;
	seen->allocated = allocated;
}

} // namespace

KTEST(sock_mem, a_charge_above_the_hard_limit_is_refused_and_taken_back)
{
	// A protocol of the test's own, already above all three limits, with
	// no pressure flag; the socket holds more than its receive minimum.
	KtestAccountedSocket accounted("KTESTMEM", 5, 2);
	KT_ASSERT(accounted.ok());
	struct sock *sk = accounted.sk();
	const int forward = accounted.forward();

	ExceedSeen seen = {sk, 0, 0};
	KT_ASSERT_EQ(trace_sock_exceed_buf_limit.register_probe(note_exceed, &seen), 0);
	const int granted = __sk_mem_schedule(sk, 100, SK_MEM_RECV);
	trace_sock_exceed_buf_limit.unregister_probe(note_exceed, &seen);
	KT_EXPECT_EQ(granted, 0);
	KT_EXPECT_EQ(seen.events, 1);
	KT_EXPECT_EQ(seen.allocated, 6L);
	KT_EXPECT_EQ(accounted.pages(), 5L);
	KT_EXPECT_EQ(sk->sk_forward_alloc, forward);

	// Below the low limit the same charge is granted.
	accounted.set_limits(100);
	KT_EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
	KT_EXPECT_EQ(accounted.pages(), 6L);
	KT_EXPECT_EQ(sk->sk_forward_alloc, forward + SK_MEM_QUANTUM);
	__sk_mem_reclaim(sk);
	KT_EXPECT_EQ(accounted.pages(), 5L);
}

KTEST(sock_mem, a_partly_orphaned_send_buffer_keeps_one_byte_of_its_charge)
{
	KtestKernelSocket socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(socket.ok());
	struct sock *sk = socket.sock->sk;
	const int base = atomic_read(&sk->sk_wmem_alloc);
	struct sk_buff *skb = sock_wmalloc(sk, 500, 1, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), base + static_cast<int>(skb->truesize));
	skb_orphan_partial(skb);
	KT_EXPECT(skb->sk == sk);
	KT_EXPECT_EQ(skb->truesize, 1U);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), base + 1);
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), base);

	// A buffer charged to the receive side is orphaned whole.
	skb = alloc_skb(100, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_set_owner_r(skb, sk);
	skb_orphan_partial(skb);
	KT_EXPECT(skb->sk == nullptr);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
	kfree_skb(skb);
}

KTEST(sock_mem, a_socket_serving_swap_may_use_the_reserves_until_cleared)
{
	KtestKernelSocket socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(socket.ok());
	struct sock *sk = socket.sock->sk;
	const gfp_t mode = sk->sk_allocation;
	sk_set_memalloc(sk);
	KT_EXPECT(sock_flag(sk, SOCK_MEMALLOC));
	KT_EXPECT(sk->sk_allocation & GFP_MEMALLOC);
	// While this socket is marked, hot paths know some socket is.
	KT_EXPECT(sk_memalloc_socks());
	KT_EXPECT(static_key_count(&memalloc_socks) >= 1);
	sk_clear_memalloc(sk);
	KT_EXPECT(!sock_flag(sk, SOCK_MEMALLOC));
	KT_EXPECT_EQ(sk->sk_allocation, mode);
}

namespace {

int write_space_calls;

void count_write_space(struct sock *)
{
	write_space_calls++;
}

} // namespace

// A freed send buffer gives its charge back and tells the socket of the
// space, unless the socket hands out write space from its own write queue.
KTEST(sock_mem, a_freed_send_buffer_wakes_writers_unless_the_socket_uses_its_write_queue)
{
	KtestKernelSocket socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(socket.ok());
	struct sock *sk = socket.sock->sk;
	void (*const real)(struct sock *) = sk->sk_write_space;
	sk->sk_write_space = count_write_space;
	ScopeExit restore([sk, real] { sk->sk_write_space = real; });

	for (int pass = 0; pass < 2; pass++) {
		const bool own_queue = pass == 1;
		if (own_queue)
			sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		write_space_calls = 0;
		const int before = atomic_read(&sk->sk_wmem_alloc);
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_set_owner_w(skb, sk);
		KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), before + static_cast<int>(skb->truesize));
		kfree_skb(skb);
		KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), before);
		KT_EXPECT_EQ(write_space_calls, own_queue ? 0 : 1);
	}
	sock_reset_flag(sk, SOCK_USE_WRITE_QUEUE);
}
