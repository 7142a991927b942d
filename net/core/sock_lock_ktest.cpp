// The socket owner lock, its backlog and the generic receive queueing, on
// socks of a transport of the test's own that records what it is handed:
// input while a task owns the socket waits for release_sock, input during
// the drain is run by the same drain, the backlog counts against the
// receive limit until it is empty, and ownership passes to one waiter.
#include <varno/bottom_half.h>
#include <varno/completion.h>
#include <varno/datagram.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/wait.h>
#include <uapi/varno/socket.h>

namespace {

// What the test transport saw; one sock at a time uses it.
struct lock_record {
	int received;          // packets through backlog_rcv
	struct sk_buff *order[8];
	int owned_at_receive;  // sk_lock.owned as backlog_rcv found it
	int release_cb_calls;
	int slock_held_in_release_cb;
	int received_at_release_cb;
	struct sk_buff *inject; // queued by backlog_rcv on its first packet
	int data_ready;
};

constinit lock_record rec;

int record_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (rec.received < 8)
		rec.order[rec.received] = skb;
	rec.received++;
	rec.owned_at_receive = sk->sk_lock.owned;
	if (struct sk_buff *more = rec.inject) {
		rec.inject = nullptr;
		// Arrives as softirq input would while the owner drains.
		sock_hold(sk);
		sk_receive_skb(sk, more, 0);
	}
	kfree_skb(skb);
	return 0;
}

void record_release_cb(struct sock *sk)
{
	rec.release_cb_calls++;
	rec.slock_held_in_release_cb = spin_is_locked(&sk->sk_lock.slock);
	rec.received_at_release_cb = rec.received;
}

void record_data_ready(struct sock *) { rec.data_ready++; }

constinit struct proto lock_test_proto = [] {
	struct proto p = {};
	p.name = "KTESTLOCK";
	p.obj_size = sizeof(struct sock);
	p.backlog_rcv = record_backlog_rcv;
	p.release_cb = record_release_cb;
	return p;
}();

// A sock of the test transport, freed with its last reference.
class TestSock {
public:
	TestSock() : sk_(sk_alloc(&init_net, AF_INET, GFP_KERNEL, &lock_test_proto))
	{
		rec = {};
		if (sk_) {
			sock_init_data(nullptr, sk_);
			sk_->sk_data_ready = record_data_ready;
		}
	}
	~TestSock()
	{
		if (sk_)
			sock_put(sk_);
	}
	TestSock(const TestSock &) = delete;
	TestSock &operator=(const TestSock &) = delete;
	struct sock *get() const { return sk_; }

private:
	struct sock *sk_;
};

struct sk_buff *packet() { return alloc_skb(64, GFP_KERNEL); }

// Delivers skb as softirq input does, with the reference a lookup takes.
int deliver(struct sock *sk, struct sk_buff *skb)
{
	BottomHalvesOff bh;
	sock_hold(sk);
	return sk_receive_skb(sk, skb, 0);
}

} // namespace

KTEST(sock_lock, lock_sock_fast_on_a_free_socket_keeps_the_spin_lock_and_never_owns)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	const bool slow = lock_sock_fast(sk);
	const bool spin_held = spin_is_locked(&sk->sk_lock.slock);
	const int owned = sk->sk_lock.owned;
	const bool bh_off = in_softirq();
	unlock_sock_fast(sk, slow);
	KT_EXPECT(!slow);
	KT_EXPECT(spin_held);
	KT_EXPECT_EQ(owned, 0);
	KT_EXPECT(bh_off);
	KT_EXPECT(!spin_is_locked(&sk->sk_lock.slock));
	KT_EXPECT(!in_softirq());
}

KTEST(sock_lock, input_while_owned_waits_in_the_backlog_until_release)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *a = packet(), *b = packet();
	KT_ASSERT(a && b);
	{
		SockLockGuard own(sk);
		KT_EXPECT_EQ(sk->sk_lock.owned, 1);
		KT_EXPECT_EQ(deliver(sk, a), NET_RX_SUCCESS);
		KT_EXPECT_EQ(deliver(sk, b), NET_RX_SUCCESS);
		KT_EXPECT_EQ(rec.received, 0);
		KT_EXPECT_EQ(sk->sk_backlog.head, a);
		KT_EXPECT_EQ(sk->sk_backlog.tail, b);
		KT_EXPECT_EQ(sk->sk_backlog.len, static_cast<int>(a->truesize + b->truesize));
	}
	KT_EXPECT_EQ(rec.received, 2);
	KT_EXPECT_EQ(rec.order[0], a);
	KT_EXPECT_EQ(rec.order[1], b);
	// The transport runs the backlog as the socket's owner.
	KT_EXPECT_EQ(rec.owned_at_receive, 1);
	// release_cb comes after the drain, with the spin lock held.
	KT_EXPECT_EQ(rec.release_cb_calls, 1);
	KT_EXPECT_EQ(rec.received_at_release_cb, 2);
	KT_EXPECT(rec.slock_held_in_release_cb);
	KT_EXPECT_EQ(sk->sk_lock.owned, 0);
	KT_EXPECT_EQ(sk->sk_backlog.len, 0);
	KT_EXPECT(!sk->sk_backlog.head && !sk->sk_backlog.tail);
}

KTEST(sock_lock, input_during_the_drain_is_run_by_the_same_release)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *first = packet(), *late = packet();
	KT_ASSERT(first && late);
	rec.inject = late;
	{
		SockLockGuard own(sk);
		deliver(sk, first);
	}
	KT_EXPECT_EQ(rec.received, 2);
	KT_EXPECT_EQ(rec.order[0], first);
	KT_EXPECT_EQ(rec.order[1], late);
	KT_EXPECT_EQ(rec.release_cb_calls, 1);
	KT_EXPECT_EQ(sk->sk_backlog.len, 0);
}

KTEST(sock_lock, input_on_a_free_socket_is_run_at_once)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *skb = packet();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(deliver(sk, skb), NET_RX_SUCCESS);
	KT_EXPECT_EQ(rec.received, 1);
	KT_EXPECT_EQ(rec.owned_at_receive, 0);
	KT_EXPECT_EQ(rec.release_cb_calls, 0);
}

// The backlogged bytes count against sk_rcvbuf even with nothing charged
// to the receive queue: further input is dropped and counted.
KTEST(sock_lock, a_full_backlog_drops_and_counts_with_nothing_charged)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *first = packet();
	KT_ASSERT(first);
	sk->sk_rcvbuf = static_cast<int>(first->truesize);
	struct sk_buff *fills = packet(), *over = packet();
	KT_ASSERT(fills && over);
	{
		SockLockGuard own(sk);
		deliver(sk, first);
		deliver(sk, fills);
		// Backlog len equals sk_rcvbuf: still admitted, the limit is
		// "exceeds".
		KT_EXPECT_EQ(atomic_read(&sk->sk_drops), 0);
		KT_EXPECT_EQ(deliver(sk, over), NET_RX_SUCCESS);
		KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
		KT_EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
		KT_EXPECT_EQ(sk->sk_backlog.tail, fills);
	}
	KT_EXPECT_EQ(rec.received, 2);
	KT_EXPECT_EQ(sk->sk_backlog.len, 0);
}

// The limit is checked before the spin lock: a socket whose charged bytes
// are past sk_rcvbuf drops input even when nobody owns it.
KTEST(sock_lock, input_past_the_receive_limit_is_dropped_before_the_transport_sees_it)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *skb = packet();
	KT_ASSERT(skb);
	sk->sk_rcvbuf = 256;
	atomic_set(&sk->sk_rmem_alloc, 257);
	KT_EXPECT_EQ(deliver(sk, skb), NET_RX_SUCCESS);
	atomic_set(&sk->sk_rmem_alloc, 0);
	KT_EXPECT_EQ(rec.received, 0);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
}

KTEST(sock_lock, a_dead_socket_queues_a_datagram_but_wakes_nobody)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *live = packet(), *dead = packet();
	KT_ASSERT(live && dead);
	KT_ASSERT_EQ(sock_queue_rcv_skb(sk, live), 0);
	KT_EXPECT_EQ(rec.data_ready, 1);
	sock_set_flag(sk, SOCK_DEAD);
	// Queued packets keep no device: it may go before the reader comes.
	dead->dev = init_net.loopback_dev;
	KT_ASSERT_EQ(sock_queue_rcv_skb(sk, dead), 0);
	KT_EXPECT_EQ(rec.data_ready, 1);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
	KT_EXPECT_EQ(dead->sk, sk);
	KT_EXPECT(!dead->dev);
	skb_queue_purge(&sk->sk_receive_queue);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
}

KTEST(sock_lock, a_full_receive_queue_refuses_with_enomem_and_counts_a_drop)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	struct sk_buff *first = packet(), *refused = packet();
	KT_ASSERT(first && refused);
	sk->sk_rcvbuf = 1;
	// Nothing charged yet: one packet may take the count past the limit.
	KT_ASSERT_EQ(sock_queue_rcv_skb(sk, first), 0);
	KT_EXPECT_EQ(sock_queue_rcv_skb(sk, refused), -ENOMEM);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
	KT_EXPECT(!refused->sk);
	kfree_skb(refused);
	KT_EXPECT_EQ(first->dropcount, 0u);
	skb_queue_purge(&sk->sk_receive_queue);
}

namespace {

struct lock_waiter {
	struct sock *sk;
	struct completion owns;
	struct completion let_go;
	int owned_seen;
};

int lock_waiter_fn(void *data)
{
	auto *w = static_cast<lock_waiter *>(data);
	SockLockGuard own(w->sk);
	w->owned_seen = w->sk->sk_lock.owned;
	complete(&w->owns);
	wait_for_completion(&w->let_go);
	return 0;
}

} // namespace

KTEST(sock_lock, a_task_waiting_to_own_the_socket_gets_it_at_release)
{
	TestSock s;
	KT_ASSERT(s.get());
	struct sock *sk = s.get();
	lock_waiter w{sk, {}, {}, 0};
	init_completion(&w.owns);
	init_completion(&w.let_go);
	{
		SockLockGuard own(sk);
		struct task_struct *t = kthread_run(lock_waiter_fn, &w, "ktest-socklock");
		KT_ASSERT(!IS_ERR(t));
		// The waiter sleeps on the owner lock's queue.
		while (!waitqueue_active(&sk->sk_lock.wq))
			schedule();
		KT_EXPECT(!completion_done(&w.owns));
	}
	wait_for_completion(&w.owns);
	KT_EXPECT_EQ(w.owned_seen, 1);
	// Owned by the waiter now: a second owner must wait for it.
	KT_EXPECT_EQ(sk->sk_lock.owned, 1);
	complete(&w.let_go);
	SockLockGuard again(sk);
	KT_EXPECT(!waitqueue_active(&sk->sk_lock.wq));
}
