// TCP output on a connection record wired to a catcher instead of the
// network layer: what the send loop lets go (congestion window, Nagle),
// the header it writes, small unacknowledged segments merged into one on
// retransmission, resegmenting to a smaller MSS, a retransmission refused
// while its first copy waits in the host, a FIN riding on data not yet
// sent, the loss probe, zero-window probes failing locally, the
// system-wide limit on challenge ACKs, and the recovery engine's entry
// into recovery and end of a window reduction.
#include <asm/processor.h>
#include <varno/inet_ecn.h>
#include <varno/ip_fib.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/snmp.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/timer.h>
#include <uapi/varno/tcp.h>
#include <initializer_list>

#include "tcp_input_internal.h"

namespace {

constexpr u32 MSS = 1000;
constexpr u32 ISS = 5000;
constexpr u32 PEER_NXT = 777;

struct Sent {
	u32 seq;
	u8 flags;
	u16 window;
	u32 ack;
	unsigned int payload;
	unsigned int doff;
};

// What the connection handed to the network layer, in order.
struct Catcher {
	Sent sent[16];
	int count;
	// hold: keep the last buffer, as a device queue would (its sender's
	// fast clone stays busy until released).
	bool hold;
	struct sk_buff *held;
	int result; // what the network layer reports
};
constinit Catcher catcher;

int catch_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data);
	const u8 *raw = skb->data;
	if (catcher.count < 16) {
		Sent &s = catcher.sent[catcher.count];
		s.seq = ntohl(th->seq);
		s.ack = ntohl(th->ack_seq);
		s.flags = raw[13];
		s.window = ntohs(th->window);
		s.doff = (raw[12] >> 4) * 4u;
		s.payload = skb->len - s.doff;
	}
	catcher.count++;
	if (catcher.hold) {
		kfree_skb(catcher.held);
		catcher.held = skb;
	} else {
		kfree_skb(skb);
	}
	return catcher.result;
}

void release_held()
{
	kfree_skb(catcher.held);
	catcher.held = nullptr;
	catcher.hold = false;
}

void no_check(struct sock *, struct sk_buff *) {}
int no_rebuild(struct sock *) { return 0; }
void no_write_space(struct sock *) {}
void no_timer(unsigned long) {}

constinit const struct inet_connection_sock_af_ops catch_ops = {
	.queue_xmit = catch_xmit,
	.send_check = no_check,
	.rebuild_header = no_rebuild,
	.net_header_len = 20,
};

constinit struct proto catch_proto = {
	.name = "TCP-ktest",
	.max_header = MAX_TCP_HEADER,
};

// An established connection: ten segments of window, the peer's window
// open, timers that do nothing when they fire.
struct Conn {
	struct tcp_sock *tp;
	struct sock *sk;

	Conn()
	{
		catcher = {};
		tp = static_cast<struct tcp_sock *>(kzalloc(sizeof(*tp), GFP_KERNEL));
		sk = reinterpret_cast<struct sock *>(tp);
		if (!tp)
			return;
		struct inet_connection_sock *icsk = inet_csk(sk);
		skb_queue_head_init(&sk->sk_write_queue);
		skb_queue_head_init(&sk->sk_receive_queue);
		skb_queue_head_init(&tp->out_of_order_queue);
		skb_queue_head_init(&tp->ucopy.prequeue);
		atomic_set(&sk->sk_refcnt, 1);
		atomic_set(&sk->sk_wmem_alloc, 1);
		sk->sk_net = &init_net;
		sk->sk_prot = &catch_proto;
		sk->sk_write_space = no_write_space;
		sk->sk_sndbuf = 1 << 20;
		sk->sk_rcvbuf = 1 << 20;
		sk->sk_allocation = GFP_KERNEL;
		sk->sk_state = TCP_ESTABLISHED;
		for (struct timer_list *t : {&icsk->icsk_retransmit_timer, &icsk->icsk_delack_timer, &sk->sk_timer}) {
			init_timer_key(t, 0, "tcp-ktest", nullptr);
			t->function = no_timer;
		}
		icsk->icsk_af_ops = &catch_ops;
		icsk->icsk_ca_ops = &tcp_init_congestion_ops;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		icsk->icsk_ack.rcv_mss = MSS;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		icsk->icsk_pmtu_cookie = 1500;
		tp->tcp_header_len = sizeof(struct tcphdr);
		tp->mss_cache = MSS;
		tp->advmss = MSS;
		tp->rx_opt.mss_clamp = MSS;
		tp->snd_cwnd = 10;
		tp->snd_cwnd_clamp = ~0u;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = tp->snd_sml = tp->pushed_seq = ISS;
		tp->snd_wnd = 65535;
		tp->max_window = 65535;
		tp->rcv_nxt = tp->rcv_wup = PEER_NXT;
		tp->rcv_wnd = 65535;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 65535;
	}

	~Conn()
	{
		if (!tp)
			return;
		release_held();
		struct inet_connection_sock *icsk = inet_csk(sk);
		sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
		sk_stop_timer(sk, &icsk->icsk_delack_timer);
		sk_stop_timer(sk, &sk->sk_timer);
		tcp_write_queue_purge(sk);
		kfree(tp);
	}

	// Queues len bytes as one new buffer with room for at least a whole
	// segment.
	struct sk_buff *queue(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER + max(len, MSS), GFP_KERNEL);
		if (!skb)
			return nullptr;
		skb_reserve(skb, MAX_TCP_HEADER);
		skb->ip_summed = CHECKSUM_PARTIAL;
		TCP_SKB_CB(skb)->seq = tp->write_seq;
		TCP_SKB_CB(skb)->end_seq = tp->write_seq + len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		TCP_SKB_CB(skb)->sacked = 0;
		memset(skb_put(skb, len), 'x', len);
		skb_header_release(skb);
		tcp_add_write_queue_tail(sk, skb);
		sk->sk_wmem_queued += static_cast<int>(skb->truesize);
		tp->write_seq += len;
		return skb;
	}

	void push(int nonagle) { __tcp_push_pending_frames(sk, tcp_current_mss(sk), nonagle); }
};

KTEST(tcp_output, segment_header_carries_sequence_ack_and_window)
{
	Conn c;
	KT_ASSERT(c.tp);
	KT_ASSERT(c.queue(300));
	c.push(TCP_NAGLE_PUSH);
	KT_ASSERT_EQ(catcher.count, 1);
	const Sent &s = catcher.sent[0];
	KT_EXPECT_EQ(s.seq, ISS);
	KT_EXPECT_EQ(s.ack, PEER_NXT);
	KT_EXPECT_EQ(s.doff, 20u);
	KT_EXPECT_EQ(s.payload, 300u);
	KT_EXPECT_EQ(s.flags & TCPHDR_ACK, TCPHDR_ACK);
	KT_EXPECT(s.window > 0);
	KT_EXPECT_EQ(c.tp->snd_nxt, ISS + 300);
	KT_EXPECT_EQ(c.tp->packets_out, 1u);
	KT_EXPECT(tcp_send_head(c.sk) == nullptr);
}

// ECN marks new data as ECT(0) in whatever the socket's family sends
// with: an IPv6 socket's traffic class as well as the IPv4 TOS. A pure ACK
// takes the mark off again; a queued CWR rides on the first data segment.
KTEST(tcp_output, ecn_marks_new_data_in_the_tos_and_the_traffic_class)
{
	for (const bool v6 : {false, true}) {
		Conn c;
		KT_ASSERT(c.tp);
		struct ipv6_pinfo np = {};
		np.tclass = 0xb8; // DSCP bits that the marking must keep
		if (v6) {
			c.sk->sk_family = AF_INET6;
			inet_sk(c.sk)->pinet6 = &np;
		}
		inet_sk(c.sk)->tos = 0xb8;
		c.tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR;
		KT_ASSERT(c.queue(300));
		c.push(TCP_NAGLE_PUSH);
		KT_ASSERT_EQ(catcher.count, 1);
		KT_EXPECT_EQ(catcher.sent[0].flags & TCPHDR_CWR, TCPHDR_CWR);
		KT_EXPECT_EQ(inet_sk(c.sk)->tos, 0xb8 | INET_ECN_ECT_0);
		KT_EXPECT_EQ(np.tclass, v6 ? 0xb8 | INET_ECN_ECT_0 : 0xb8);

		tcp_send_ack(c.sk);
		KT_ASSERT_EQ(catcher.count, 2);
		KT_EXPECT_EQ(catcher.sent[1].payload, 0u);
		KT_EXPECT_EQ(catcher.sent[1].flags & TCPHDR_CWR, 0);
		KT_EXPECT_EQ(inet_sk(c.sk)->tos, 0xb8);
		KT_EXPECT_EQ(np.tclass, 0xb8);
		inet_sk(c.sk)->pinet6 = nullptr;
	}
}

KTEST(tcp_output, send_loop_stops_at_window_and_nagle)
{
	struct Case {
		const char *name;
		u32 cwnd;
		int nonagle;
		unsigned int lens[3];
		int sent;
	} cases[] = {
		{"window of two full segments", 2, TCP_NAGLE_OFF, {MSS, MSS, MSS}, 2},
		{"Nagle holds a second short segment", 10, 0, {100, 100, 0}, 1},
		{"Nagle off sends both", 10, TCP_NAGLE_OFF, {100, 100, 0}, 2},
		{"corked short segment waits", 10, TCP_NAGLE_CORK, {100, 0, 0}, 0},
	};
	for (const auto &tc : cases) {
		Conn c;
		KT_ASSERT(c.tp);
		c.tp->snd_cwnd = tc.cwnd;
		for (unsigned int len : tc.lens) {
			if (len) {
				KT_ASSERT(c.queue(len));
				c.push(tc.nonagle);
			}
		}
		if (catcher.count != tc.sent)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "segments sent", tc.name, "");
		KT_EXPECT_EQ(catcher.count, tc.sent);
	}
}

KTEST(tcp_output, retransmission_collapses_small_segments)
{
	struct Case {
		int collapse;
		unsigned int first_len;
		u32 packets_after;
	} cases[] = {{1, 300, 1}, {0, 100, 3}};
	const int saved = sysctl_tcp_retrans_collapse;
	for (const auto &tc : cases) {
		sysctl_tcp_retrans_collapse = tc.collapse;
		Conn c;
		KT_ASSERT(c.tp);
		for (int i = 0; i < 3; i++) {
			KT_ASSERT(c.queue(100));
			c.push(TCP_NAGLE_OFF);
		}
		KT_ASSERT_EQ(catcher.count, 3);
		KT_EXPECT_EQ(c.tp->packets_out, 3u);
		KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, tcp_write_queue_head(c.sk)), 0);
		KT_ASSERT_EQ(catcher.count, 4);
		KT_EXPECT_EQ(catcher.sent[3].seq, ISS);
		KT_EXPECT_EQ(catcher.sent[3].payload, tc.first_len);
		KT_EXPECT_EQ(c.tp->packets_out, tc.packets_after);
		KT_EXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), tc.packets_after);
		KT_EXPECT_EQ(c.tp->retrans_out, 1u);
		KT_EXPECT_EQ(TCP_SKB_CB(tcp_write_queue_head(c.sk))->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
	}
	sysctl_tcp_retrans_collapse = saved;
}

KTEST(tcp_output, fin_rides_on_unsent_data_past_a_full_window)
{
	Conn c;
	KT_ASSERT(c.tp);
	c.tp->snd_cwnd = 1;
	KT_ASSERT(c.queue(MSS));
	KT_ASSERT(c.queue(MSS));
	c.push(TCP_NAGLE_OFF);
	KT_ASSERT_EQ(catcher.count, 1);
	tcp_send_fin(c.sk);
	// No new buffer: the FIN went onto the unsent tail, and a one-segment
	// buffer with FIN leaves even though the window is full.
	KT_EXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 2u);
	const struct sk_buff *tail = tcp_write_queue_tail(c.sk);
	KT_EXPECT_EQ(TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN, TCPHDR_FIN);
	KT_EXPECT_EQ(c.tp->write_seq, ISS + 2 * MSS + 1);
	KT_ASSERT_EQ(catcher.count, 2);
	KT_EXPECT_EQ(catcher.sent[1].seq, ISS + MSS);
	KT_EXPECT_EQ(catcher.sent[1].payload, MSS);
	KT_EXPECT_EQ(catcher.sent[1].flags & TCPHDR_FIN, TCPHDR_FIN);
	KT_EXPECT_EQ(c.tp->snd_nxt, ISS + 2 * MSS + 1);
}

KTEST(tcp_output, fin_after_everything_sent_is_its_own_segment)
{
	Conn c;
	KT_ASSERT(c.tp);
	KT_ASSERT(c.queue(200));
	c.push(TCP_NAGLE_OFF);
	KT_ASSERT_EQ(catcher.count, 1);
	tcp_send_fin(c.sk);
	KT_ASSERT_EQ(catcher.count, 2);
	KT_EXPECT_EQ(catcher.sent[1].flags & (TCPHDR_FIN | TCPHDR_ACK), TCPHDR_FIN | TCPHDR_ACK);
	KT_EXPECT_EQ(catcher.sent[1].seq, ISS + 200);
	KT_EXPECT_EQ(catcher.sent[1].payload, 0u);
	KT_EXPECT_EQ(c.tp->snd_nxt, ISS + 201);
}

KTEST(tcp_output, reset_and_ack_carry_acceptable_sequence)
{
	Conn c;
	KT_ASSERT(c.tp);
	// The peer shrank its window below snd_nxt: control segments use the
	// window's end.
	c.tp->snd_nxt = ISS + 500;
	c.tp->snd_wnd = 100;
	tcp_send_ack(c.sk);
	tcp_send_active_reset(c.sk, GFP_KERNEL);
	KT_ASSERT_EQ(catcher.count, 2);
	KT_EXPECT_EQ(catcher.sent[0].seq, ISS + 100);
	KT_EXPECT_EQ(catcher.sent[0].flags, TCPHDR_ACK);
	KT_EXPECT_EQ(catcher.sent[1].seq, ISS + 100);
	KT_EXPECT_EQ(catcher.sent[1].flags, TCPHDR_ACK | TCPHDR_RST);
}

unsigned long net_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->net_statistics, field); }

// The probe is armed by the send loop only when SACK can tell which
// segment was lost; once it fires it resends the last segment and hands
// the connection back to the retransmission timer.
KTEST(tcp_output, loss_probe_needs_sack_and_resends_the_tail)
{
	struct Case {
		const char *name;
		u8 sack_ok;
		u8 pending;
	} cases[] = {
		{"without SACK the retransmission timer stays", 0, ICSK_PENDING_RETRANS},
		{"with SACK the probe replaces it", 1, ICSK_PENDING_LOSS_PROBE},
	};
	for (const auto &tc : cases) {
		Conn c;
		KT_ASSERT(c.tp);
		c.tp->rx_opt.sack_ok = tc.sack_ok;
		c.tp->srtt_us = 8 * 20000; // 20 ms, kept times eight
		for (int i = 0; i < 3; i++) {
			KT_ASSERT(c.queue(MSS));
			c.push(TCP_NAGLE_OFF);
		}
		KT_ASSERT_EQ(catcher.count, 3);
		if (inet_csk(c.sk)->icsk_pending != tc.pending)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "timer armed", tc.name, "");
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_pending, tc.pending);
		if (!tc.sack_ok)
			continue;
		KT_EXPECT(inet_csk(c.sk)->icsk_timeout - jiffies <= TCP_TIMEOUT_INIT);
		const unsigned long probes = net_counter(VARNO_MIB_TCPLOSSPROBES);
		tcp_send_loss_probe(c.sk);
		KT_ASSERT_EQ(catcher.count, 4);
		KT_EXPECT_EQ(catcher.sent[3].seq, ISS + 2 * MSS);
		KT_EXPECT_EQ(catcher.sent[3].payload, MSS);
		KT_EXPECT_EQ(c.tp->tlp_high_seq, ISS + 3 * MSS);
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_pending, ICSK_PENDING_RETRANS);
		KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPLOSSPROBES), probes + 1);
	}
}

// A buffer sent as three segments and retransmitted after the MSS halved:
// one segment of the new size goes, the rest stays one buffer of five
// segments, and the in-flight count takes the difference.
KTEST(tcp_output, retransmission_after_mss_halved_resegments)
{
	Conn c;
	KT_ASSERT(c.tp);
	struct sk_buff *skb = c.queue(3 * MSS);
	KT_ASSERT(skb);
	tcp_set_skb_tso_segs(c.sk, skb, MSS);
	KT_ASSERT_EQ(tcp_skb_pcount(skb), 3);
	// As if sent whole by a device that segments.
	tcp_advance_send_head(c.sk, skb);
	c.tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	c.tp->packets_out = 3;
	c.tp->mss_cache = MSS / 2;

	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), 0);
	KT_ASSERT_EQ(catcher.count, 1);
	KT_EXPECT_EQ(catcher.sent[0].seq, ISS);
	KT_EXPECT_EQ(catcher.sent[0].payload, MSS / 2);
	KT_ASSERT_EQ(skb_queue_len(&c.sk->sk_write_queue), 2u);
	const struct sk_buff *rest = tcp_write_queue_tail(c.sk);
	KT_EXPECT_EQ(TCP_SKB_CB(rest)->seq, ISS + MSS / 2);
	KT_EXPECT_EQ(tcp_skb_pcount(rest), 5);
	KT_EXPECT_EQ(c.tp->packets_out, 6u);
	KT_EXPECT_EQ(c.tp->retrans_out, 1u);
}

// The first copy still in a device queue: the retransmission is refused
// with -EBUSY, counted as spurious and not as a failure, and goes once the
// copy has left.
KTEST(tcp_output, retransmission_of_copy_still_queued_in_host_is_busy)
{
	Conn c;
	KT_ASSERT(c.tp);
	catcher.hold = true;
	struct sk_buff *skb = c.queue(100);
	KT_ASSERT(skb);
	c.push(TCP_NAGLE_OFF);
	KT_ASSERT_EQ(catcher.count, 1);
	const unsigned long spurious = net_counter(VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
	const unsigned long failed = net_counter(VARNO_MIB_TCPRETRANSFAIL);
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), -EBUSY);
	KT_EXPECT_EQ(catcher.count, 1);
	KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPSPURIOUS_RTX_HOSTQUEUES), spurious + 1);
	KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPRETRANSFAIL), failed);
	KT_EXPECT_EQ(c.tp->retrans_out, 0u);

	release_held();
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), 0);
	KT_EXPECT_EQ(catcher.count, 2);
	KT_EXPECT_EQ(c.tp->retrans_out, 1u);
}

// Zero-window probes the network layer keeps dropping locally are retried
// within 500 ms and do not back off.
KTEST(tcp_output, zero_window_probe_failing_locally_retries_without_backoff)
{
	Conn c;
	KT_ASSERT(c.tp);
	KT_ASSERT(c.queue(100));
	c.tp->snd_wnd = 0; // nothing may go: the probe is an old-sequence ACK
	inet_csk(c.sk)->icsk_rto = 4 * TCP_RESOURCE_PROBE_INTERVAL;
	catcher.result = NET_XMIT_DROP;
	for (int round = 1; round <= 3; round++) {
		tcp_send_probe0(c.sk);
		KT_ASSERT_EQ(catcher.count, round);
		KT_EXPECT_EQ(catcher.sent[round - 1].seq, ISS - 1);
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_backoff, 0u);
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_probes_out, 1u);
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_pending, ICSK_PENDING_PROBE0);
		KT_EXPECT(inet_csk(c.sk)->icsk_timeout - jiffies <= TCP_RESOURCE_PROBE_INTERVAL);
	}
	// A probe that leaves backs off.
	catcher.result = 0;
	tcp_send_probe0(c.sk);
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_backoff, 1u);
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_probes_out, 2u);
}

// Path-MTU probing on a path of MTU 1500 with a current MSS of 1000 (the
// search's floor): with room to spare the first segment out is a probe of
// two MSS, counted as two segments; its ACK makes the larger size the new
// floor, so the MSS rises to what the path MTU allows. Without probing
// enabled, with a small window or too little data queued, nothing is
// probed.
KTEST(tcp_output, mtu_probe_sends_two_segments_in_one_and_its_ack_raises_the_mss)
{
	struct Case {
		const char *what;
		bool enabled;
		u32 cwnd;
		int buffers;
		bool probed;
	};
	const Case cases[] = {
		{"probe", true, 20, 7, true},
		{"probing off", false, 20, 7, false},
		{"window below 11", true, 10, 7, false},
		{"too little data behind the probe", true, 20, 5, false},
	};
	for (const Case &tc : cases) {
		Conn c;
		KT_ASSERT(c.tp);
		struct inet_connection_sock *icsk = inet_csk(c.sk);
		c.tp->rx_opt.mss_clamp = 4000;
		c.tp->reordering = 3;
		c.tp->snd_cwnd = tc.cwnd;
		c.tp->lsndtime = tcp_time_stamp(); // not idle: no window restart
		icsk->icsk_mtup.enabled = tc.enabled;
		icsk->icsk_mtup.search_high = tcp_mss_to_mtu(c.sk, 4000);
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(c.sk, static_cast<int>(MSS));
		for (int i = 0; i < tc.buffers; i++)
			KT_ASSERT(c.queue(MSS));
		c.push(TCP_NAGLE_OFF);
		KT_ASSERT(catcher.count >= 1);
		if (!tc.probed) {
			if (catcher.sent[0].payload != MSS || icsk->icsk_mtup.probe_size != 0)
				ktest_fail(__kt, __FILE__, __LINE__, tc.what);
			continue;
		}
		// The probe took the first two buffers; the other five follow.
		KT_ASSERT_EQ(catcher.count, 6);
		KT_EXPECT_EQ(catcher.sent[0].seq, ISS);
		KT_EXPECT_EQ(catcher.sent[0].payload, 2 * MSS);
		KT_EXPECT_EQ(catcher.sent[1].seq, ISS + 2 * MSS);
		KT_EXPECT_EQ(catcher.sent[1].payload, MSS);
		KT_EXPECT_EQ(icsk->icsk_mtup.probe_size, tcp_mss_to_mtu(c.sk, static_cast<int>(2 * MSS)));
		KT_EXPECT_EQ(c.tp->mtu_probe.probe_seq_start, ISS);
		KT_EXPECT_EQ(c.tp->mtu_probe.probe_seq_end, ISS + 2 * MSS);
		KT_EXPECT_EQ(c.tp->snd_cwnd, tc.cwnd - 1);
		KT_EXPECT_EQ(c.tp->packets_out, 6u);
		KT_EXPECT_EQ(c.tp->snd_nxt, ISS + 7 * MSS);

		struct sk_buff *ack = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		KT_ASSERT(ack);
		TCP_SKB_CB(ack)->seq = TCP_SKB_CB(ack)->end_seq = PEER_NXT;
		TCP_SKB_CB(ack)->ack_seq = ISS + 2 * MSS;
		TCP_SKB_CB(ack)->sacked = 0;
		const int acked = tcp_ack(c.sk, ack, 0);
		kfree_skb(ack);
		KT_EXPECT_EQ(acked, 1);
		KT_EXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
		KT_EXPECT_EQ(icsk->icsk_mtup.search_low, tcp_mss_to_mtu(c.sk, static_cast<int>(2 * MSS)));
		KT_EXPECT_EQ(c.tp->mss_cache, 1460u); // the path MTU's, no longer the old floor's
		// The window keeps its bytes: about half as many segments now.
		KT_EXPECT(c.tp->snd_cwnd < tc.cwnd - 1);
	}
}

// The recovery engine on the same connection, fed ACKs as the ACK handler
// would: without SACK and with reordering 3, the third duplicate ACK
// starts recovery and the head goes again, not the first two.
KTEST(tcp_recovery, third_duplicate_ack_starts_recovery_without_sack)
{
	Conn c;
	KT_ASSERT(c.tp);
	c.tp->reordering = 3;
	for (int i = 0; i < 8; i++)
		KT_ASSERT(c.queue(MSS));
	c.push(TCP_NAGLE_OFF);
	KT_ASSERT_EQ(catcher.count, 8);
	for (int dupack = 1; dupack <= 3; dupack++) {
		const int prior_unsacked = static_cast<int>(c.tp->packets_out - c.tp->sacked_out);
		tcp_fastretrans_alert(c.sk, 0, prior_unsacked, true, 0);
		KT_EXPECT_EQ(c.tp->sacked_out, static_cast<u32>(dupack));
		if (dupack < 3) {
			KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Disorder);
			KT_EXPECT_EQ(catcher.count, 8);
		}
	}
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	KT_EXPECT_EQ(c.tp->snd_ssthresh, 5u);
	KT_EXPECT_EQ(c.tp->high_seq, ISS + 8 * MSS);
	KT_ASSERT_EQ(catcher.count, 9);
	KT_EXPECT_EQ(catcher.sent[8].seq, ISS);
	KT_EXPECT_EQ(c.tp->retrans_out, 1u);
	// PRR: the window never drops below what is in flight.
	KT_EXPECT(c.tp->snd_cwnd >= tcp_packets_in_flight(c.tp));
}

// A window reduction ends only once something above high_seq is
// acknowledged: an ACK exactly at it may not yet have carried the CWR.
KTEST(tcp_recovery, cwr_does_not_end_on_ack_at_high_seq)
{
	Conn c;
	KT_ASSERT(c.tp);
	c.tp->reordering = 3;
	for (int i = 0; i < 3; i++)
		KT_ASSERT(c.queue(MSS));
	c.push(TCP_NAGLE_OFF);
	tcp_enter_cwr(c.sk, 1);
	KT_ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
	KT_EXPECT_EQ(c.tp->high_seq, ISS + 3 * MSS);
	KT_EXPECT_EQ(c.tp->snd_ssthresh, 5u);

	// As if the ACK handler took the three segments off the queue.
	auto ack_all = [&c]() {
		c.tp->snd_una = c.tp->snd_nxt;
		tcp_write_queue_purge(c.sk);
		c.tp->packets_out = 0;
	};
	ack_all();
	tcp_fastretrans_alert(c.sk, 3, 3, false, tcp_input_internal::ACKF_SND_UNA_ADVANCED);
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);

	KT_ASSERT(c.queue(MSS));
	c.push(TCP_NAGLE_OFF);
	ack_all();
	tcp_fastretrans_alert(c.sk, 1, 1, false, tcp_input_internal::ACKF_SND_UNA_ADVANCED);
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
	KT_EXPECT_EQ(c.tp->snd_cwnd, 5u);
}

// A timeout, then a SACK of data never retransmitted: the timeout was
// spurious (F-RTO), the window and threshold come back and the state is
// Open again.
KTEST(tcp_recovery, spurious_timeout_found_by_frto_is_undone)
{
	Conn c;
	KT_ASSERT(c.tp);
	c.tp->reordering = 3;
	c.tp->rx_opt.sack_ok = 1;
	for (int i = 0; i < 3; i++)
		KT_ASSERT(c.queue(MSS));
	c.push(TCP_NAGLE_OFF);
	const int saved_frto = sysctl_tcp_frto;
	sysctl_tcp_frto = 2;
	tcp_enter_loss(c.sk, 0);
	sysctl_tcp_frto = saved_frto;
	KT_ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
	KT_EXPECT_EQ(c.tp->snd_cwnd, 1u);
	KT_EXPECT_EQ(c.tp->lost_out, 3u);
	KT_EXPECT_EQ(c.tp->frto, 1u);

	const unsigned long spurious = net_counter(VARNO_MIB_TCPSPURIOUSRTOS);
	tcp_fastretrans_alert(c.sk, 0, 3, false, tcp_input_internal::ACKF_ORIG_SACK_ACKED);
	KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
	KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPSPURIOUSRTOS), spurious + 1);
	KT_EXPECT_EQ(c.tp->lost_out, 0u);
	KT_EXPECT_EQ(c.tp->snd_cwnd, 10u);
	KT_EXPECT_EQ(c.tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
	KT_EXPECT_EQ(c.tp->undo_marker, 0u);
}

// Two segments out, the second SACKed: early retransmit waits a quarter
// RTT (at least 2 ms) at setting 3, and enters recovery at once at 1.
KTEST(tcp_recovery, early_retransmit_waits_a_quarter_rtt_unless_set_to_one)
{
	struct Case {
		int setting;
		u8 state;
		int sent;
	} cases[] = {{3, TCP_CA_Disorder, 2}, {1, TCP_CA_Recovery, 3}};
	const int saved = sysctl_tcp_early_retrans;
	for (const auto &tc : cases) {
		sysctl_tcp_early_retrans = tc.setting;
		Conn c;
		KT_ASSERT(c.tp);
		c.tp->reordering = 3;
		c.tp->rx_opt.sack_ok = 1;
		c.tp->do_early_retrans = 1;
		c.tp->srtt_us = 8 * 40000; // 40 ms, kept times eight
		for (int i = 0; i < 2; i++)
			KT_ASSERT(c.queue(MSS));
		c.push(TCP_NAGLE_OFF);
		KT_ASSERT_EQ(catcher.count, 2);
		TCP_SKB_CB(tcp_write_queue_tail(c.sk))->sacked |= TCPCB_SACKED_ACKED;
		c.tp->sacked_out = 1;
		c.tp->fackets_out = 2;
		// A duplicate ACK whose SACK block covers the second segment.
		const unsigned long before = jiffies;
		tcp_fastretrans_alert(c.sk, 0, 2, true, tcp_input_internal::ACKF_DATA_SACKED);
		const unsigned long after = jiffies;
		KT_EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, tc.state);
		KT_EXPECT_EQ(catcher.count, tc.sent);
		if (tc.setting == 3) {
			KT_EXPECT_EQ(inet_csk(c.sk)->icsk_pending, ICSK_PENDING_EARLY_RETRANS);
			// A quarter of 40 ms (above 2 ms) from when the ACK came; the
			// clock may have moved on since, on a busy host.
			const unsigned long delay = msecs_to_jiffies(10);
			const unsigned long timeout = inet_csk(c.sk)->icsk_timeout;
			KT_EXPECT(time_after_eq(timeout, before) && time_before_eq(timeout, after + delay));
		}
	}
	sysctl_tcp_early_retrans = saved;
}

// An ACK far below the window draws a challenge ACK, at most
// tcp_challenge_ack_limit of them in one second for the whole system.
KTEST(tcp_output, challenge_ack_past_the_limit_is_not_sent)
{
	const int limit = sysctl_tcp_challenge_ack_limit;
	KT_ASSERT(limit > 0 && limit < 1000);
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
	KT_ASSERT(skb);
	// The limiter counts per whole second: start in a fresh second and
	// measure again if the second turned during the run.
	bool measured = false;
	for (int attempt = 0; attempt < 5 && !measured; attempt++) {
		Conn c;
		KT_ASSERT(c.tp);
		c.tp->snd_una = c.tp->snd_nxt = ISS + 200000;
		TCP_SKB_CB(skb)->seq = PEER_NXT;
		TCP_SKB_CB(skb)->ack_seq = ISS; // below snd_una by more than a window
		const unsigned long start = jiffies / HZ;
		while (jiffies / HZ == start)
			cpu_relax();
		const unsigned long second = jiffies / HZ;
		const unsigned long sent_before = net_counter(VARNO_MIB_TCPCHALLENGEACK);
		for (int i = 0; i <= limit; i++)
			KT_EXPECT_EQ(tcp_ack(c.sk, skb, 0), -1);
		if (jiffies / HZ != second)
			continue;
		measured = true;
		KT_EXPECT_EQ(catcher.count, limit);
		KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPCHALLENGEACK) - sent_before, static_cast<unsigned long>(limit));
		for (int i = 0; i < catcher.count && i < 16; i++)
			KT_EXPECT_EQ(catcher.sent[i].flags, TCPHDR_ACK);
	}
	kfree_skb(skb);
	KT_EXPECT(measured);
}

} // namespace
