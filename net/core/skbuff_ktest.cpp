// Packet-buffer queues and lifetimes: order kept through appends, unlinks
// from the middle and purges; a buffer with several users freed only by
// the last, its destructor run once; and local socket pairs made and
// released by the kernel leave no socket behind.
#include <varno/af_unix.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/skbuff.h>

namespace {

int destructed;

void count_destructor(struct sk_buff *)
{
	destructed++;
}

struct sk_buff *tagged(unsigned char tag)
{
	struct sk_buff *skb = alloc_skb(4, GFP_KERNEL);
	if (skb) {
		*skb_put(skb, 1) = tag;
		skb->destructor = count_destructor;
	}
	return skb;
}

} // namespace

KTEST(skbuff, queue_keeps_order_through_unlinks_and_purges)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT(!skb_peek(&q));
	struct sk_buff *b[5];
	for (unsigned char i = 0; i < 5; i++) {
		b[i] = tagged(i);
		KT_ASSERT(b[i]);
		skb_queue_tail(&q, b[i]);
	}
	KT_EXPECT_EQ(skb_queue_len(&q), 5u);
	KT_EXPECT(skb_peek(&q) == b[0]);
	KT_EXPECT(skb_peek_tail(&q) == b[4]);

	// Out of the middle: the neighbours close up.
	skb_unlink(b[2], &q);
	KT_EXPECT_EQ(skb_queue_len(&q), 4u);
	KT_EXPECT(skb_peek_next(b[1], &q) == b[3]);
	destructed = 0;
	kfree_skb(b[2]);
	KT_EXPECT_EQ(destructed, 1);

	const unsigned char order[] = {0, 1, 3};
	for (unsigned char want : order) {
		struct sk_buff *skb = skb_dequeue(&q);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(skb->data[0], want);
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(destructed, 4);
	KT_EXPECT(skb_peek_next(b[4], &q) == nullptr);
	skb_queue_purge(&q);
	KT_EXPECT_EQ(destructed, 5);
	KT_EXPECT(skb_queue_empty(&q));
	KT_EXPECT(!skb_dequeue(&q));
}

KTEST(skbuff, last_user_frees_and_destructs_once)
{
	struct sk_buff *skb = tagged(7);
	KT_ASSERT(skb);
	atomic_inc(&skb->users);
	destructed = 0;
	kfree_skb(skb);
	KT_EXPECT_EQ(destructed, 0);
	KT_EXPECT_EQ(atomic_read(&skb->users), 1);
	kfree_skb(skb);
	KT_EXPECT_EQ(destructed, 1);
	// Room is kept: at least what was asked (the allocator's slack is
	// tailroom too), and a buffer never grows past its end.
	struct sk_buff *small = alloc_skb(3, GFP_KERNEL);
	KT_ASSERT(small);
	KT_EXPECT(skb_tailroom(small) >= 3);
	skb_put(small, static_cast<unsigned int>(skb_tailroom(small)));
	KT_EXPECT_EQ(skb_tailroom(small), 0);
	kfree_skb(small);
}

KTEST(af_unix, kernel_pairs_leave_no_socket_behind)
{
	const long before = unix_nr_sockets();
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
	for (int type : types) {
		struct socket *a, *b;
		KT_ASSERT_EQ(sock_create_kern(AF_UNIX, type, 0, &a), 0);
		KT_ASSERT_EQ(sock_create_kern(AF_UNIX, type, 0, &b), 0);
		KT_EXPECT_EQ(unix_nr_sockets(), before + 2);
		KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
		KT_EXPECT(unix_sk(a->sk)->peer == b->sk);
		KT_EXPECT(unix_sk(b->sk)->peer == a->sk);
		sock_release(a);
		// The survivor sees the hang-up of a connected pair.
		if (type != SOCK_DGRAM)
			KT_EXPECT_EQ(b->sk->sk_shutdown, SHUTDOWN_MASK);
		sock_release(b);
		KT_EXPECT_EQ(unix_nr_sockets(), before);
	}
	struct socket *s;
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, 0, 0, &s), -ESOCKTNOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 7, &s), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(sock_create_kern(NPROTO, SOCK_STREAM, 0, &s), -EAFNOSUPPORT);
	KT_EXPECT_EQ(unix_nr_sockets(), before);
}
