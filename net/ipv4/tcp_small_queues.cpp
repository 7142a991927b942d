// TCP small queues: a socket throttled by the limit on bytes waiting below
// TCP resumes sending when one of its buffers leaves the host. tcp_wfree
// runs at device completion on any processor and touches only tsq_flags,
// sk_wmem_alloc and the per-processor list; the tasklet takes the socket's
// spin lock itself. Also the owner's release callback, which runs what
// softirq code deferred while the socket was owned.
#include <varno/bottom_half.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/tcp.h>
#include <varno/sock.h>

namespace {

struct tsq_tasklet {
	struct tasklet_struct tasklet;
	struct list_head head; // sockets linked by tsq_node; under local interrupts off
};
DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

void tcp_tsq_handler(struct sock *sk)
{
	if ((1u << sk->sk_state) &
	    (TCPF_ESTABLISHED | TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_CLOSE_WAIT | TCPF_LAST_ACK))
		tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
}

void tcp_tasklet_func(unsigned long data)
{
	struct tsq_tasklet *tsq = reinterpret_cast<struct tsq_tasklet *>(data);
	LIST_HEAD(list);
	{
		IrqSaveGuard irqs;
		list_splice_init(&tsq->head, &list);
	}
	struct list_head *q, *n;
	list_for_each_safe(q, n, &list) {
		struct tcp_sock *tp = list_entry(q, struct tcp_sock, tsq_node);
		list_del(&tp->tsq_node);
		struct sock *sk = reinterpret_cast<struct sock *>(tp);
		{
			BhSockLockGuard guard(sk);
			if (!sock_owned_by_user(sk))
				tcp_tsq_handler(sk);
			else
				set_bit(TCP_TSQ_DEFERRED, &tp->tsq_flags); // the owner runs it on release
		}
		clear_bit(TSQ_QUEUED, &tp->tsq_flags);
		// The unit of sk_wmem_alloc kept by tcp_wfree.
		sk_free(sk);
	}
}

} // namespace

extern "C" {

void tcp_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	if (test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) && !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
		// Keep one unit of sk_wmem_alloc: it holds the socket until the
		// tasklet ran.
		atomic_sub(static_cast<int>(skb->truesize) - 1, &sk->sk_wmem_alloc);
		IrqSaveGuard irqs;
		struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
		list_add(&tp->tsq_node, &tsq->head);
		tasklet_schedule(&tsq->tasklet);
		return;
	}
	sock_wfree(skb);
}

void tcp_release_cb(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	constexpr unsigned long deferred = (1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) |
	                                   (1UL << TCP_DELACK_TIMER_DEFERRED) | (1UL << TCP_MTU_REDUCED_DEFERRED);
	unsigned long flags, nflags;
	do {
		flags = tp->tsq_flags;
		if (!(flags & deferred))
			return;
		nflags = flags & ~deferred;
	} while (cmpxchg(&tp->tsq_flags, flags, nflags) != flags);

	if (flags & (1UL << TCP_TSQ_DEFERRED))
		tcp_tsq_handler(sk);

	// The timer handlers run as softirq code would: the owner mark is
	// dropped first, with the spin lock held and bottom halves off.
	sk->sk_lock.owned = 0;
	if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
		tcp_write_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
		tcp_delack_timer_handler(sk);
		__sock_put(sk);
	}
	if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
		inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
		__sock_put(sk);
	}
}

void __init tcp_tasklet_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, cpu);
		INIT_LIST_HEAD(&tsq->head);
		tasklet_init(&tsq->tasklet, tcp_tasklet_func, reinterpret_cast<unsigned long>(tsq));
	}
}

} // extern "C"
