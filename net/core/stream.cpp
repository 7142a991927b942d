// Stream sockets: the waits of a connection socket (connect, send-buffer
// room, received data, close), its write-space wake-up, and the memory
// its transport charges in quanta.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/sock.h>
#include <varno/wait.h>

namespace {

// Sleeps on the socket's wait queue with the socket released until cond
// holds, a signal comes or *timeo runs out; returns cond's last value.
template <typename Cond>
bool sk_wait_event(struct sock *sk, long *timeo, Cond cond)
{
	struct socket_wq *wq = sk->sk_wq;
	if (!wq)
		return cond();
	DEFINE_WAIT(wait);
	prepare_to_wait(&wq->wait, &wait, TASK_INTERRUPTIBLE);
	bool done = cond();
	if (!done && *timeo && !signal_pending(current)) {
		release_sock(sk);
		*timeo = schedule_timeout(*timeo);
		lock_sock(sk);
		done = cond();
	}
	finish_wait(&wq->wait, &wait);
	return done;
}

} // namespace

extern "C" {

void sk_stream_write_space(struct sock *sk)
{
	if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk->sk_socket) {
		clear_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sock_wake(sk, POLLOUT | POLLWRNORM | POLLWRBAND, true);
	}
}
EXPORT_SYMBOL(sk_stream_write_space);

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	for (;;) {
		if (int err = sock_error(sk))
			return err;
		if ((1u << sk->sk_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		if (sk_wait_event(sk, timeo_p, [&] {
			    return !sk->sk_err && !((1u << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT));
		    }))
			return 0;
	}
}
EXPORT_SYMBOL(sk_stream_wait_connect);

void sk_stream_wait_close(struct sock *sk, long timeout)
{
	auto closing = [&] {
		return !((1u << sk->sk_state) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK));
	};
	while (timeout && !signal_pending(current)) {
		if (sk_wait_event(sk, &timeout, closing))
			break;
	}
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	for (;;) {
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		if (sk_stream_memory_free(sk))
			return 0;
		if (sk->sk_socket)
			set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sk_wait_event(sk, timeo_p, [&] {
			return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || sk_stream_memory_free(sk);
		});
	}
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_wait_data(struct sock *sk, long *timeo)
{
	return sk_wait_event(sk, timeo, [&] { return !skb_queue_empty(&sk->sk_receive_queue); });
}
EXPORT_SYMBOL(sk_wait_data);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	if (err == -EPIPE)
		err = sock_error(sk) ?: -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	sk->sk_wmem_queued -= static_cast<int>(skb->truesize);
	sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
	__kfree_skb(skb);
}
EXPORT_SYMBOL(sk_wmem_free_skb);

void sk_stream_kill_queues(struct sock *sk)
{
	skb_queue_purge(&sk->sk_receive_queue);
	while (struct sk_buff *skb = __skb_dequeue(&sk->sk_write_queue))
		sk_wmem_free_skb(sk, skb);
	sk->sk_send_head = nullptr;
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(sk->sk_wmem_queued);
	sk_mem_reclaim(sk);
}
EXPORT_SYMBOL(sk_stream_kill_queues);

void sk_reset_txq(struct sock *) {}

long sk_memory_allocated(const struct sock *sk)
{
	return atomic_long_read(sk->sk_prot->memory_allocated);
}
EXPORT_SYMBOL(sk_memory_allocated);

// Charges size bytes (in whole quanta) to the transport for a send or
// receive; 1 when allowed. The rules: below the low limit always; above
// the hard limit never; between, while this socket holds less than its
// minimum buffer, or while memory pressure leaves room for every socket.
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	struct proto *prot = sk->sk_prot;
	const int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	const long allocated = atomic_long_add_return(amt, prot->memory_allocated);

	if (allocated <= prot->sysctl_mem[0]) {
		if (prot->memory_pressure && *prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure)
		prot->enter_memory_pressure(sk);
	if (allocated <= prot->sysctl_mem[2]) {
		if (kind == SK_MEM_RECV) {
			if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
				return 1;
		} else if (sk->sk_wmem_queued < prot->sysctl_wmem[0]) {
			return 1;
		}
		if (!sk_under_memory_pressure(sk))
			return 1;
	}
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		// Shrink the send buffer to what is queued, so the writer waits.
		const int queued = sk->sk_wmem_queued;
		if (queued < sk->sk_sndbuf && queued / 2 > SOCK_MIN_SNDBUF)
			sk->sk_sndbuf = queued / 2 > SOCK_MIN_SNDBUF ? queued / 2 : SOCK_MIN_SNDBUF;
	}
	sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
	atomic_long_sub(amt, prot->memory_allocated);
	return 0;
}
EXPORT_SYMBOL(__sk_mem_schedule);

void __sk_mem_reclaim(struct sock *sk)
{
	struct proto *prot = sk->sk_prot;
	atomic_long_sub(sk->sk_forward_alloc / SK_MEM_QUANTUM, prot->memory_allocated);
	sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
	if (prot->memory_pressure && *prot->memory_pressure &&
	    atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0])
		*prot->memory_pressure = 0;
}
EXPORT_SYMBOL(__sk_mem_reclaim);

} // extern "C"
