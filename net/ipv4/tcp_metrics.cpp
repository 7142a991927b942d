// What TCP would learn per destination for later connections. No entries
// are kept yet: a new connection starts from the defaults and a closing
// one stores nothing, but both go through here so that the cache can be
// filled in without touching the state machine.
#include <varno/tcp.h>

#include <varno/jiffies.h>
#include <varno/dst.h>

// A handshake that gave no RTT sample waits 3 s before its first
// retransmission (RFC 6298 5.7); more than one lost SYN or SYN-ACK starts
// the window at one segment.
extern "C" void tcp_init_metrics(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	constexpr u32 fallback_rtt_us = 3 * USEC_PER_SEC;

	if (tp->srtt_us == 0) {
		tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = fallback_rtt_us;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	if (tp->total_retrans > 1)
		tp->snd_cwnd = 1;
	else
		tp->snd_cwnd = tcp_init_cwnd(tp, sk->sk_dst_cache);
	tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
}

extern "C" void tcp_update_metrics(struct sock *) {}
