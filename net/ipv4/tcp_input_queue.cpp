// TCP's receiving side, continued: receive memory and buffer sizing,
// pruning and collapsing the queues under memory pressure, the SACK blocks
// describing received data, and queueing data in order and out of order.
// The socket lock is held throughout, as in tcp_input.cpp.
#include <varno/inet_ecn.h>
#include <varno/tcp.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/string.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/net.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/tcp_output.h>
#include <varno/timekeeping.h>
#include <varno/uio.h>
#include <asm/checksum.h>
#include "tcp_input_rules.h"

#include "tcp_input_internal.h"

using namespace tcp_input_internal;

// ---------------------------------------------------------------------------
// Receive memory, window growth and buffer sizing.

static int tcp_full_space(const struct sock *sk)
{
	return rules::win_from_space(sk->sk_rcvbuf, sysctl_tcp_adv_win_scale);
}

static int tcp_space(const struct sock *sk)
{
	return rules::win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc), sysctl_tcp_adv_win_scale);
}

void tcp_input_internal::tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->rcv_ssthresh >= tp->window_clamp || static_cast<int>(tp->rcv_ssthresh) >= tcp_space(sk) ||
	    sk_under_memory_pressure(sk))
		return;
	const u32 incr = rules::grow_window_increment(skb->len, skb->truesize, tp->rcv_ssthresh, tp->advmss,
						      inet_csk(sk)->icsk_ack.rcv_mss, sysctl_tcp_rmem[2],
						      sysctl_tcp_adv_win_scale);
	if (incr) {
		tp->rcv_ssthresh = min(tp->rcv_ssthresh + incr, tp->window_clamp);
		// The next ACK goes out at once, with the larger window.
		inet_csk(sk)->icsk_ack.quick |= 1;
	}
}

static void tcp_fixup_rcvbuf(struct sock *sk)
{
	const u32 mss = tcp_sk(sk)->advmss;
	int rcvmem = 2 * static_cast<int>(skb_truesize(static_cast<int>(mss + MAX_TCP_HEADER))) * static_cast<int>(tcp_default_init_rwnd(mss));
	if (sysctl_tcp_moderate_rcvbuf)
		rcvmem <<= 2;
	if (sk->sk_rcvbuf < rcvmem)
		sk->sk_rcvbuf = min(rcvmem, sysctl_tcp_rmem[2]);
}

extern "C" void tcp_init_buffer_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK))
		tcp_fixup_rcvbuf(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
		tcp_sndbuf_expand(sk);

	tp->rcvq_space.space = static_cast<int>(tp->rcv_wnd);
	tp->rcvq_space.time = tcp_now();
	tp->rcvq_space.seq = tp->copied_seq;

	tp->window_clamp = rules::initial_window_clamp(tp->window_clamp, tcp_full_space(sk), tp->advmss,
						       sysctl_tcp_app_win);
	tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
	tp->snd_cwnd_stamp = tcp_now();
}

extern "C" void tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 time = tcp_now() - tp->rcvq_space.time;

	if (time < (tp->rcv_rtt_est.rtt >> 3) || tp->rcv_rtt_est.rtt == 0)
		return;

	const int copied = static_cast<int>(tp->copied_seq - tp->rcvq_space.seq);
	if (copied > tp->rcvq_space.space) {
		if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
			const auto tune = rules::rcvbuf_for(copied, tp->rcvq_space.space, tp->advmss, sysctl_tcp_rmem[2],
							    sysctl_tcp_adv_win_scale);
			if (tune.rcvbuf > sk->sk_rcvbuf) {
				sk->sk_rcvbuf = tune.rcvbuf;
				tp->window_clamp = tune.window_clamp;
			}
		}
		tp->rcvq_space.space = copied;
	}
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = tcp_now();
}

static void tcp_clamp_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	inet_csk(sk)->icsk_ack.quick = 0;
	if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    !sk_under_memory_pressure(sk) && sk_memory_allocated(sk) < sysctl_tcp_mem[0])
		sk->sk_rcvbuf = min(atomic_read(&sk->sk_rmem_alloc), sysctl_tcp_rmem[2]);
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf)
		tp->rcv_ssthresh = min(tp->window_clamp, 2U * tp->advmss);
}

static bool tcp_prune_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->out_of_order_queue))
		return false;
	net_stats_inc(sock_net(sk), VARNO_MIB_OFOPRUNED);
	skb_queue_purge(&tp->out_of_order_queue);
	// The whole queue goes at once: SACK blocks describe nothing now.
	if (tcp_sk_has_sack(tp)) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	sk_mem_reclaim(sk);
	return true;
}

static struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb_queue_is_last(list, skb) ? nullptr : skb->next;
	__skb_unlink(skb, list);
	__kfree_skb(skb);
	net_stats_inc(sock_net(sk), VARNO_MIB_TCPRCVCOLLAPSED);
	return next;
}

// Copies the data of [start, end) of a run of buffers into fresh, tightly
// sized ones, freeing what it copied.
static void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head, struct sk_buff *tail,
			 u32 start, u32 end)
{
	struct sk_buff *skb = head;
	bool end_of_skbs = true;

	for (; skb && skb != tail;) {
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
			skb = tcp_collapse_one(sk, skb, list);
			if (!skb)
				break;
			continue;
		}
		const int win = rules::win_from_space(static_cast<int>(skb->truesize), sysctl_tcp_adv_win_scale);
		if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
		    (win > static_cast<int>(skb->len) || before(TCP_SKB_CB(skb)->seq, start))) {
			end_of_skbs = false;
			break;
		}
		if (!skb_queue_is_last(list, skb)) {
			struct sk_buff *next = skb->next;
			if (next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(next)->seq) {
				end_of_skbs = false;
				break;
			}
		}
		start = TCP_SKB_CB(skb)->end_seq;
		skb = skb_queue_is_last(list, skb) ? nullptr : skb->next;
	}
	if (end_of_skbs || !skb || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
		return;

	while (before(start, end)) {
		const int header = skb_headroom(skb);
		// One page of data and header, less the shared info.
		int copy = 4096 - 320 - header;
		if (copy < 0)
			return;
		if (static_cast<int>(end - start) < copy)
			copy = static_cast<int>(end - start);
		struct sk_buff *nskb = alloc_skb(static_cast<unsigned int>(copy + header), GFP_ATOMIC);
		if (!nskb)
			return;
		skb_reserve(nskb, header);
		memcpy(nskb->head, skb->head, static_cast<size_t>(header));
		// The copied headers lie where they lay: the reader looks at the
		// TCP header (SYN, FIN) of every buffer it takes data from.
		nskb->mac_header = skb->mac_header;
		nskb->network_header = skb->network_header;
		nskb->transport_header = skb->transport_header;
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		__skb_queue_before(list, skb, nskb);
		skb_set_owner_r(nskb, sk);

		while (copy > 0) {
			const int offset = static_cast<int>(start - TCP_SKB_CB(skb)->seq);
			const int size = static_cast<int>(TCP_SKB_CB(skb)->end_seq - start);
			if (size > 0) {
				const int n = min(copy, size);
				if (skb_copy_bits(skb, offset, skb_put(nskb, static_cast<unsigned int>(n)), n))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += static_cast<u32>(n);
				copy -= n;
				start += static_cast<u32>(n);
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_one(sk, skb, list);
				if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
					return;
			}
		}
	}
}

static void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = skb_peek(&tp->out_of_order_queue);
	if (!skb)
		return;

	struct sk_buff *head = skb;
	u32 start = TCP_SKB_CB(skb)->seq;
	u32 end = TCP_SKB_CB(skb)->end_seq;
	for (;;) {
		skb = skb_queue_is_last(&tp->out_of_order_queue, skb) ? nullptr : skb->next;
		// A run ends at a gap or at the end of the queue.
		if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
			tcp_collapse(sk, &tp->out_of_order_queue, head, skb, start, end);
			head = skb;
			if (!skb)
				break;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
}

// Makes room in the receive budget: -1 when even pruning could not.
static int tcp_prune_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sock_flag(sk, SOCK_DBG))
		pr_debug("prune_queue: c=%x\n", tp->copied_seq);
	net_stats_inc(sock_net(sk), VARNO_MIB_PRUNECALLED);

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		tcp_clamp_window(sk);
	else if (sk_under_memory_pressure(sk))
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4U * tp->advmss);

	tcp_collapse_ofo_queue(sk);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
			     tp->rcv_nxt);
	sk_mem_reclaim(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;

	tcp_prune_ofo_queue(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
		return 0;

	net_stats_inc(sock_net(sk), VARNO_MIB_RCVPRUNED);
	tp->pred_flags = 0;
	return -1;
}

extern "C" int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, size)) {
		if (tcp_prune_queue(sk) < 0)
			return -1;
		if (!sk_rmem_schedule(sk, skb, size)) {
			if (!tcp_prune_ofo_queue(sk))
				return -1;
			if (!sk_rmem_schedule(sk, skb, size))
				return -1;
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------
// SACK and D-SACK blocks this side reports.

void tcp_input_internal::tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_sk_has_sack(tp) || !sysctl_tcp_dsack)
		return;
	net_stats_inc(sock_net(sk), before(seq, tp->rcv_nxt) ? VARNO_MIB_TCPDSACKOLDSENT : VARNO_MIB_TCPDSACKOFOSENT);
	tp->rx_opt.dsack = 1;
	tp->duplicate_sack[0].start_seq = seq;
	tp->duplicate_sack[0].end_seq = end_seq;
}

static void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->rx_opt.dsack)
		tcp_dsack_set(sk, seq, end_seq);
	else
		rules::sack_extend(tp->duplicate_sack[0], seq, end_seq);
}

static void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 num = tp->rx_opt.num_sacks;
	rules::sack_new_ofo(tp->selective_acks, num, seq, end_seq);
	tp->rx_opt.num_sacks = num;
}

static void tcp_sack_remove(struct tcp_sock *tp)
{
	u8 num = tp->rx_opt.num_sacks;
	if (!rules::sack_remove(tp->selective_acks, num, tp->rcv_nxt, skb_queue_empty(&tp->out_of_order_queue)))
		WARN_ON(1);
	tp->rx_opt.num_sacks = num;
}

// ---------------------------------------------------------------------------
// Queueing received data.

static bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
	int delta;
	*fragstolen = false;
	if (TCP_SKB_CB(from)->tcp_flags & TCPHDR_FIN)
		return false;
	if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
		return false;
	if (!skb_try_coalesce(to, from, fragstolen, &delta))
		return false;
	atomic_add(delta, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, delta);
	net_stats_inc(sock_net(sk), VARNO_MIB_TCPRCVCOALESCE);
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
	TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
	return true;
}

extern "C" int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
	struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
	skb_pull(skb, static_cast<unsigned int>(hdrlen));
	const bool eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen);
	tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	if (!eaten) {
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		skb_set_owner_r(skb, sk);
	}
	return eaten ? 1 : 0;
}

extern "C" void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_schedule_ack(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);

	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		if (!tcp_route_quickack(sk))
			inet_csk(sk)->icsk_ack.pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// A retransmitted FIN.
		break;
	case TCP_FIN_WAIT1:
		// Simultaneous close.
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
		break;
	}

	// Nothing after the FIN is data.
	skb_queue_purge(&tp->out_of_order_queue);
	if (tcp_sk_has_sack(tp)) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	sk_mem_reclaim(sk);

	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

// Moves what has become in order from the out-of-order queue.
static void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	struct sk_buff *skb;

	while ((skb = skb_peek(&tp->out_of_order_queue))) {
		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			const u32 dsack = dsack_high;
			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		__skb_unlink(skb, &tp->out_of_order_queue);
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
			if (sock_flag(sk, SOCK_DBG))
				pr_debug("ofo packet was already received\n");
			__kfree_skb(skb);
			continue;
		}
		if (sock_flag(sk, SOCK_DBG))
			pr_debug("ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
				 TCP_SKB_CB(skb)->end_seq);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (tcp_hdr(skb)->fin)
			tcp_fin(sk);
	}
}

static void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff_head *ofo = &tp->out_of_order_queue;

	TCP_ECN_check_ce(tp, skb);
	if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPOFODROP);
		__kfree_skb(skb);
		return;
	}

	tp->pred_flags = 0;
	inet_csk_schedule_ack(sk);
	net_stats_inc(sock_net(sk), VARNO_MIB_TCPOFOQUEUE);
	if (sock_flag(sk, SOCK_DBG))
		pr_debug("out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			 TCP_SKB_CB(skb)->end_seq);

	const u32 seq = TCP_SKB_CB(skb)->seq;
	const u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	struct sk_buff *skb1 = skb_peek_tail(ofo);

	if (!skb1) {
		if (tcp_sk_has_sack(tp)) {
			tp->rx_opt.num_sacks = 1;
			tp->selective_acks[0].start_seq = seq;
			tp->selective_acks[0].end_seq = end_seq;
		}
		__skb_queue_head(ofo, skb);
		goto end;
	}

	if (seq == TCP_SKB_CB(skb1)->end_seq) {
		bool fragstolen;
		if (!tcp_try_coalesce(sk, skb1, skb, &fragstolen)) {
			__skb_queue_after(ofo, skb1, skb);
		} else {
			tcp_grow_window(sk, skb);
			kfree_skb_partial(skb, fragstolen);
			skb = nullptr;
		}
		if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
			goto add_sack;
		// The common case: the newest block grows.
		tp->selective_acks[0].end_seq = end_seq;
		goto end;
	}

	// Find the last buffer that does not start after seq.
	for (;;) {
		if (!after(TCP_SKB_CB(skb1)->seq, seq))
			break;
		if (skb_queue_is_first(ofo, skb1)) {
			skb1 = nullptr;
			break;
		}
		skb1 = skb1->prev;
	}

	if (skb1 && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
		if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			// All of it is queued already.
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPOFOMERGE);
			__kfree_skb(skb);
			skb = nullptr;
			tcp_dsack_set(sk, seq, end_seq);
			goto add_sack;
		}
		if (after(seq, TCP_SKB_CB(skb1)->seq)) {
			tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
		} else {
			// Same start: the new one goes before it.
			skb1 = skb_queue_is_first(ofo, skb1) ? nullptr : skb1->prev;
		}
	}
	if (!skb1)
		__skb_queue_head(ofo, skb);
	else
		__skb_queue_after(ofo, skb1, skb);

	// Drop the buffers the new one covers.
	while (!skb_queue_is_last(ofo, skb)) {
		skb1 = skb->next;
		if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
			break;
		if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
			break;
		}
		__skb_unlink(skb1, ofo);
		tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPOFOMERGE);
		__kfree_skb(skb1);
	}

add_sack:
	if (tcp_sk_has_sack(tp))
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
	if (skb) {
		tcp_grow_window(sk, skb);
		skb_set_owner_r(skb, sk);
	}
}

static bool tcp_reader_waits(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len &&
	       sock_owned_by_user(sk) && !tp->urg_data;
}

// Copies up to chunk bytes of the segment straight into the waiting
// reader's buffer; true when the copy went through.
static bool tcp_copy_to_reader(struct sock *sk, struct sk_buff *skb, int chunk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	local_bh_enable();
	const bool ok = !skb_copy_datagram_iovec(skb, 0, tp->ucopy.iov, chunk);
	local_bh_disable();
	if (!ok)
		return false;
	tp->ucopy.len -= chunk;
	tp->copied_seq += static_cast<u32>(chunk);
	tcp_rcv_space_adjust(sk);
	return true;
}

extern "C" void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int eaten = -1;
	bool fragstolen = false;

	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		__kfree_skb(skb);
		return;
	}
	skb_dst_drop(skb);
	skb_pull(skb, tcp_hdr(skb)->doff * 4);
	if (tcp_hdr(skb)->cwr)
		tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
	tp->rx_opt.dsack = 0;

	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		if (rules::receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt) == 0)
			goto out_of_window;

		if (tcp_reader_waits(sk)) {
			const int chunk = min(static_cast<int>(skb->len), tp->ucopy.len);
			if (tcp_copy_to_reader(sk, skb, chunk))
				eaten = chunk == static_cast<int>(skb->len) ? 1 : 0;
		}

		if (eaten <= 0) {
queue_and_out:
			if (eaten < 0 && tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
				__kfree_skb(skb);
				return;
			}
			eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (skb->len)
			tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			tcp_fin(sk);

		if (!skb_queue_empty(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			// Filling a hole is acknowledged at once (RFC 2581 4.2).
			if (skb_queue_empty(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);

		if (eaten > 0)
			kfree_skb_partial(skb, fragstolen);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk);
		return;
	}

	if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
		// A retransmission of what we have.
		net_stats_inc(sock_net(sk), VARNO_MIB_DELAYEDACKLOST);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
		goto out_of_window;
	}

	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + rules::receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt)))
		goto out_of_window;

	tcp_enter_quickack_mode(sk);

	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		// Partly old: report the old part, keep the rest.
		if (sock_flag(sk, SOCK_DBG))
			pr_debug("partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
				 TCP_SKB_CB(skb)->end_seq);
		tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!rules::receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt))
			goto out_of_window;
		goto queue_and_out;
	}

	tcp_data_queue_ofo(sk, skb);
	return;

out_of_window:
	tcp_enter_quickack_mode(sk);
	inet_csk_schedule_ack(sk);
	__kfree_skb(skb);
}

// The receive queue written by a repairing task: the bytes land at rcv_nxt
// behind a blank header, as if they had arrived in order, so that readers
// find them as they find received data.
extern "C" int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	constexpr unsigned int header_len = sizeof(struct tcphdr);

	if (size == 0)
		return 0;
	// The result is the size, and a buffer this large could not be had.
	if (size > static_cast<size_t>(INT_MAX) - header_len)
		return -ENOMEM;
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(size) + header_len, sk->sk_allocation);
	if (!skb)
		return -ENOMEM;
	ScopeExit drop([skb] { kfree_skb(skb); });
	if (tcp_try_rmem_schedule(sk, skb, skb->truesize))
		return -ENOMEM;

	skb_reset_transport_header(skb);
	memset(skb_put(skb, header_len), 0, header_len);
	if (memcpy_fromiovec(skb_put(skb, static_cast<unsigned int>(size)), msg->msg_iov, static_cast<int>(size)))
		return -ENOMEM;

	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + static_cast<u32>(size);
	TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;

	drop.release();
	bool fragstolen = false;
	if (tcp_queue_rcv(sk, skb, header_len, &fragstolen)) {
		// A buffer of our own has its data in its head: none is stolen.
		WARN_ON_ONCE(fragstolen);
		kfree_skb_partial(skb, fragstolen);
	}
	return static_cast<int>(size);
}
