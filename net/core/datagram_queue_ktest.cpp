// The datagram queue's reader side on a socket of its own: a bad packet
// killed after a peek (and the -ENOENT when another reader took it
// first), the const copy that leaves the vector as it was, and the
// reader's wake-up, which ignores wake-ups for writers.
#include <varno/datagram.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/wait.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

namespace {

// Queues a datagram of `len` bytes, each byte its offset plus `seed`.
bool queue_datagram(struct sock *sk, unsigned int len, u8 seed)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return false;
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	for (unsigned int i = 0; i < len; i++)
		p[i] = static_cast<u8>(seed + i);
	if (sock_queue_rcv_skb(sk, skb)) {
		kfree_skb(skb);
		return false;
	}
	return true;
}

struct sk_buff *peek(struct sock *sk)
{
	int peeked = 0, off = 0, err = 0;
	return __skb_recv_datagram(sk, MSG_PEEK | MSG_NOWAIT, &peeked, &off, &err);
}

// A packet of 128 bytes, each its offset: 8 in the linear part, 100 in a
// page fragment, 20 in a chained buffer.
struct sk_buff *three_part_packet()
{
	struct sk_buff *skb = alloc_skb(8, GFP_KERNEL);
	struct sk_buff *chained = alloc_skb(20, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!skb || !chained || !page) {
		kfree_skb(skb);
		kfree_skb(chained);
		if (page)
			__free_pages(page, 0);
		return nullptr;
	}
	u8 *p = static_cast<u8 *>(skb_put(skb, 8));
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<u8>(i);
	u8 *frag = static_cast<u8 *>(page_address(page)) + 16;
	for (int i = 0; i < 100; i++)
		frag[i] = static_cast<u8>(8 + i);
	skb_fill_page_desc(skb, 0, page, 16, 100);
	p = static_cast<u8 *>(skb_put(chained, 20));
	for (int i = 0; i < 20; i++)
		p[i] = static_cast<u8>(108 + i);
	skb_shinfo(skb)->frag_list = chained;
	skb->len += 100 + chained->len;
	skb->data_len += 100 + chained->len;
	skb->truesize += PAGE_SIZE + chained->truesize;
	return skb;
}

} // namespace

KTEST(datagram_queue, a_paged_and_chained_packet_goes_to_the_vector_whole)
{
	struct sk_buff *skb = three_part_packet();
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });

	KernelAddrLimitGuard kds;
	u8 a[50] = {}, b[80] = {};
	// Bytes 5..124: three from the linear part, all of the fragment, 17
	// of the chained buffer, across both entries.
	struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	KT_EXPECT_EQ(skb_copy_datagram_iovec(skb, 5, iov, 120), 0);
	for (int i = 0; i < 50; i++)
		KT_EXPECT_EQ(a[i], 5 + i);
	for (int i = 0; i < 70; i++)
		KT_EXPECT_EQ(b[i], 55 + i);
	KT_EXPECT_EQ(b[70], 0);
	// The vector is used up by what went over.
	KT_EXPECT(iov[0].iov_base == a + 50 && iov[0].iov_len == 0U);
	KT_EXPECT(iov[1].iov_base == b + 70 && iov[1].iov_len == 10U);

	// The const copy from inside the chained buffer, into the vector's
	// middle.
	u8 c[8] = {};
	const struct iovec civ[2] = {{a, 2}, {c, sizeof(c)}};
	KT_EXPECT_EQ(skb_copy_datagram_const_iovec(skb, 110, civ, 3, 6), 0);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(c[1 + i], 110 + i);

	// A second entry that faults: -EFAULT, and the vector as it was.
	memset(a, 0, sizeof(a));
	auto *unmapped = reinterpret_cast<void __user *>(0x00007fff00000000UL);
	struct iovec bad[2] = {{a, sizeof(a)}, {unmapped, 100}};
	KT_EXPECT_EQ(skb_copy_datagram_iovec(skb, 0, bad, 128), -EFAULT);
	KT_EXPECT(bad[0].iov_base == a && bad[0].iov_len == sizeof(a));
	KT_EXPECT(bad[1].iov_base == unmapped && bad[1].iov_len == 100U);
	KT_EXPECT_EQ(a[49], 49);
}

KTEST(datagram_queue, a_killed_peeked_packet_leaves_the_queue_once)
{
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	KT_ASSERT(queue_datagram(sk, 10, 1));
	KT_ASSERT(queue_datagram(sk, 20, 2));
	const int drops = atomic_read(&sk->sk_drops);

	// Peeked and killed: it leaves the queue; the next one is the head.
	struct sk_buff *skb = peek(sk);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(skb->len, 10U);
	KT_EXPECT_EQ(skb_kill_datagram(sk, skb, MSG_PEEK), 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1U);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);

	// Peeked, then taken by another reader: killing it finds it gone.
	skb = peek(sk);
	KT_ASSERT(skb);
	int err = 0;
	struct sk_buff *taken = skb_recv_datagram(sk, 0, 1, &err);
	KT_ASSERT(taken == skb);
	KT_EXPECT_EQ(skb_kill_datagram(sk, skb, MSG_PEEK), -ENOENT);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 2);
	// The reader's own hold is all that is left; it frees the packet.
	KT_EXPECT_EQ(atomic_read(&taken->users), 1);
	skb_free_datagram_locked(sk, taken);
	KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
}

KTEST(datagram_queue, a_const_copy_leaves_the_vector_and_starts_inside_it)
{
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	KT_ASSERT(queue_datagram(sk, 12, 0x40));
	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, 0, 1, &err);
	KT_ASSERT(skb);
	ScopeExit free_skb([sk, skb] { skb_free_datagram(sk, skb); });

	KernelAddrLimitGuard kds;
	u8 a[4] = {}, b[16] = {};
	// The vector's length is the caller's to keep: past a and b its last
	// entry points at an address nothing maps.
	void *const unmapped = reinterpret_cast<void *>(0x10);
	const struct iovec iov[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {unmapped, 16}};
	// Bytes 2..9 of the packet, 3 bytes into the vector: one lands in a,
	// seven in b.
	KT_EXPECT_EQ(skb_copy_datagram_const_iovec(skb, 2, iov, 3, 8), 0);
	KT_EXPECT_EQ(a[3], 0x42);
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(b[i], 0x43 + i);
	KT_EXPECT(iov[0].iov_base == a && iov[0].iov_len == sizeof(a));
	KT_EXPECT(iov[1].iov_base == b && iov[1].iov_len == sizeof(b));
	// Beyond the packet, or into the unmapped entry: -EFAULT.
	KT_EXPECT_EQ(skb_copy_datagram_const_iovec(skb, 6, iov, 0, 7), -EFAULT);
	KT_EXPECT_EQ(skb_copy_datagram_const_iovec(skb, 0, iov, 10, 12), -EFAULT);
	KT_EXPECT_EQ(skb_copy_datagram_const_iovec(skb, -1, iov, 0, 1), -EFAULT);
}

KTEST(datagram_queue, a_waiting_reader_ignores_wake_ups_for_writers)
{
	wait_queue_head_t head;
	init_waitqueue_head(&head);
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);
	// The waiter is this task, set to sleep as a reader would before it
	// calls the scheduler: a wake-up that concerns it makes it runnable
	// and takes the entry off the queue.
	struct Case {
		unsigned long key;
		bool wakes;
	};
	constexpr Case cases[] = {
		{POLLOUT | POLLWRNORM | POLLWRBAND, false},
		{POLLIN | POLLRDNORM, true},
		{POLLERR, true},
		{0, true}, // no key: concerns everybody
	};
	for (const Case &c : cases) {
		set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&head, &wait);
		__wake_up(&head, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(c.key));
		const bool removed = list_empty(&wait.task_list);
		__set_current_state(TASK_RUNNING);
		if (!removed)
			remove_wait_queue(&head, &wait);
		KT_EXPECT_EQ(removed, c.wakes);
	}
}
