// Stream sockets: the waits of a connection socket (connect, send-buffer
// room, received data, close), its write-space wake-up, and the memory
// its transport charges in quanta.
#include <trace/events/sock.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/percpu_counter.h>
#include <varno/prandom.h>
#include <varno/sock.h>
#include <varno/wait.h>

namespace {

// The random wait of a sender short of system memory: 2 to 51 ticks.
constexpr unsigned int stream_vm_wait_spread = 50;
constexpr long stream_vm_wait_min = 2;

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
		{
			SockLockLetGo sleep(sk);
			*timeo = schedule_timeout(*timeo);
		}
		done = cond();
	}
	finish_wait(&wq->wait, &wait);
	return done;
}

} // namespace

extern "C" {

void sk_stream_write_space(struct sock *sk)
{
	if (sk_stream_is_writeable(sk) && sk->sk_socket) {
		clear_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sock_wake(sk, POLLOUT | POLLWRNORM | POLLWRBAND, true);
		if (!(sk->sk_shutdown & SEND_SHUTDOWN))
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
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
		sk->sk_write_pending++;
		const bool done = sk_wait_event(sk, timeo_p, [&] {
			return !sk->sk_err && !((1u << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT));
		});
		sk->sk_write_pending--;
		if (done)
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
	// Room in the socket but a send still failed: the shortage is the
	// system's, and a short random wait lets memory come back without
	// every sender retrying at once.
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = static_cast<long>(prandom_u32() % stream_vm_wait_spread) + stream_vm_wait_min;
	struct socket *sock = sk->sk_socket;
	for (;;) {
		if (sock)
			set_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		if (sock)
			clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
		if (sk_stream_memory_free(sk) && !vm_wait)
			return 0;
		if (sock)
			set_bit(SOCK_NOSPACE, &sock->flags);
		sk->sk_write_pending++;
		sk_wait_event(sk, &current_timeo, [&] {
			return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait);
		});
		sk->sk_write_pending--;
		if (vm_wait) {
			// The caller pays only for the part of the random wait
			// that was slept.
			current_timeo = sock_mem_rules::timeout_after_vm_wait(*timeo_p, vm_wait, current_timeo);
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_wait_data(struct sock *sk, long *timeo)
{
	// The reader's mark for asynchronous notification: data that comes
	// while it sleeps signals the file's owner.
	struct socket *sock = sk->sk_socket;
	if (sock)
		set_bit(SOCKF_ASYNC_WAITDATA, &sock->flags);
	const bool ready = sk_wait_event(sk, timeo, [&] { return !skb_queue_empty(&sk->sk_receive_queue); });
	if (sock)
		clear_bit(SOCKF_ASYNC_WAITDATA, &sock->flags);
	return ready;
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
	skb_queue_purge(&sk->sk_error_queue);
	// The transport's destroy empties the write queue first; whatever it
	// left is still freed here rather than leaked with its charge.
	WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
	while (struct sk_buff *skb = __skb_dequeue(&sk->sk_write_queue))
		sk_wmem_free_skb(sk, skb);
	sk->sk_send_head = nullptr;
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	sk_mem_reclaim(sk);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
}
EXPORT_SYMBOL(sk_stream_kill_queues);

void sk_reset_txq(struct sock *) {}

long sk_memory_allocated(const struct sock *sk)
{
	return atomic_long_read(sk->sk_prot->memory_allocated);
}
EXPORT_SYMBOL(sk_memory_allocated);

namespace {
// The transport's pressure, as the accounting rules ask for it.
struct TransportPressure {
	struct sock *sk;
	struct proto *prot;
	bool has_pressure_flag() const { return prot->memory_pressure; }
	bool under_pressure() const { return prot->memory_pressure && *prot->memory_pressure; }
	void enter_pressure()
	{
		if (prot->enter_memory_pressure)
			prot->enter_memory_pressure(sk);
	}
	long sockets() const
	{
		return prot->sockets_allocated ? static_cast<long>(percpu_counter_read_positive(prot->sockets_allocated)) : 0;
	}
};
} // namespace

// Charges size bytes (in whole quanta) to the transport for a send or
// receive; 1 when allowed (the rules are sock_mem_rules::schedule). A
// refused charge is taken back.
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	struct proto *prot = sk->sk_prot;
	const int amt = sock_mem_rules::quanta(size);
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	const long allocated = atomic_long_add_return(amt, prot->memory_allocated);

	const sock_mem_rules::Limits limits = {
		{prot->sysctl_mem[0], prot->sysctl_mem[1], prot->sysctl_mem[2]},
		prot->sysctl_rmem ? prot->sysctl_rmem[0] : 0,
		prot->sysctl_wmem ? prot->sysctl_wmem[0] : 0,
	};
	const sock_mem_rules::Socket state = {
		sk->sk_type == SOCK_STREAM,
		atomic_read(&sk->sk_rmem_alloc),
		atomic_read(&sk->sk_wmem_alloc),
		sk->sk_wmem_queued,
		sk->sk_forward_alloc,
		sk->sk_sndbuf,
		(sk->sk_userlocks & SOCK_SNDBUF_LOCK) != 0,
	};
	TransportPressure env = {sk, prot};
	const sock_mem_rules::Decision d =
		sock_mem_rules::schedule(allocated, size,
					 kind == SK_MEM_RECV ? sock_mem_rules::Kind::receive : sock_mem_rules::Kind::send,
					 limits, state, env);
	if (d.leave_pressure)
		*prot->memory_pressure = 0;
	sk->sk_sndbuf = d.sndbuf;
	if (d.grant)
		return 1;
	trace_sock_exceed_buf_limit(sk, prot, allocated);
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
