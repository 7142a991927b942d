// The SACK scoreboard on hand-built write queues of page-data buffers, and
// CUBIC's window as registered.
//
// The scoreboard:
// newly SACKed data shifts into the SACKed buffer before it and empties
// merge away; a buffer whose 16-bit packet count would pass 65,535 takes
// nothing more, neither from the shifted segment nor from the next one,
// and the counters stay right; repeating an ACK's blocks walks nothing new.
#include <asm/timex.h>
#include <varno/gfp.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/net_namespace.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <initializer_list>

namespace {

constexpr u32 MSS = 48; // the floor a peer can force
constexpr u32 ISS = 0xfffff000u; // near the wrap: every comparison crosses it

unsigned long net_counter(int field) { return snmp_fold_field(net_ipv4(&init_net)->net_statistics, field); }

constinit struct proto sack_proto = {
	.name = "TCP-sack-ktest",
	.max_header = MAX_TCP_HEADER,
};

void no_write_space(struct sock *) {}

// A connection whose write queue is sent in full and waits for ACKs.
struct Conn {
	struct tcp_sock *tp;
	struct sock *sk;

	Conn()
	{
		tp = static_cast<struct tcp_sock *>(kzalloc(sizeof(*tp), GFP_KERNEL));
		sk = reinterpret_cast<struct sock *>(tp);
		if (!tp)
			return;
		skb_queue_head_init(&sk->sk_write_queue);
		skb_queue_head_init(&sk->sk_receive_queue);
		skb_queue_head_init(&tp->out_of_order_queue);
		atomic_set(&sk->sk_refcnt, 1);
		atomic_set(&sk->sk_wmem_alloc, 1);
		sk->sk_net = &init_net;
		sk->sk_prot = &sack_proto;
		sk->sk_write_space = no_write_space;
		sk->sk_sndbuf = 1 << 20;
		sk->sk_allocation = GFP_KERNEL;
		sk->sk_state = TCP_ESTABLISHED;
		inet_csk(sk)->icsk_ca_ops = &tcp_init_congestion_ops;
		tp->mss_cache = MSS;
		tp->rx_opt.sack_ok = TCP_SACK_SEEN | TCP_FACK_ENABLED;
		tp->reordering = 3;
		tp->snd_una = tp->snd_nxt = tp->write_seq = ISS;
		tp->max_window = 65535;
		tp->undo_retrans = -1;
	}

	~Conn()
	{
		if (!tp)
			return;
		tcp_write_queue_purge(sk);
		kfree(tp);
	}

	// Appends a sent buffer of len bytes of page data counting pcount
	// packets of MSS bytes (the count may be larger than the bytes
	// explain: only the number matters to the scoreboard).
	struct sk_buff *sent(u32 len, u32 pcount, u8 sacked)
	{
		struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		struct page *page = alloc_page(GFP_KERNEL);
		if (!skb || !page) {
			kfree_skb(skb);
			if (page)
				__free_pages(page, 0);
			return nullptr;
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		skb_fill_page_desc(skb, 0, page, 0, static_cast<int>(len));
		skb->len += len;
		skb->data_len += len;
		skb->truesize += len;
		skb->ip_summed = CHECKSUM_PARTIAL;
		TCP_SKB_CB(skb)->seq = tp->write_seq;
		TCP_SKB_CB(skb)->end_seq = tp->write_seq + len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		TCP_SKB_CB(skb)->sacked = sacked;
		skb_shinfo(skb)->gso_segs = static_cast<u16>(pcount);
		skb_shinfo(skb)->gso_size = pcount > 1 ? static_cast<u16>(MSS) : 0;
		__skb_queue_tail(&sk->sk_write_queue, skb);
		sk->sk_wmem_queued += static_cast<int>(skb->truesize);
		tp->write_seq += len;
		tp->snd_nxt = tp->write_seq;
		tp->packets_out += pcount;
		if (sacked & TCPCB_SACKED_ACKED) {
			tp->sacked_out += pcount;
			tp->fackets_out = tp->packets_out;
			tp->highest_sack = nullptr;
		}
		return skb;
	}

	// Feeds an ACK of snd_una carrying the blocks (relative to ISS).
	int ack_with(std::initializer_list<u32> edges)
	{
		struct sk_buff *ack = alloc_skb(128, GFP_KERNEL);
		if (!ack)
			return -ENOMEM;
		skb_reset_transport_header(ack);
		u8 *th = static_cast<u8 *>(skb_put(ack, 20 + 36));
		memset(th, 0, 20 + 36);
		const int blocks = static_cast<int>(edges.size() / 2);
		th[20] = 1;
		th[21] = 1;
		th[22] = 5;
		th[23] = static_cast<u8>(2 + 8 * blocks);
		int i = 0;
		for (u32 edge : edges) {
			const u32 v = ISS + edge;
			u8 *p = th + 24 + 4 * i++;
			p[0] = static_cast<u8>(v >> 24);
			p[1] = static_cast<u8>(v >> 16);
			p[2] = static_cast<u8>(v >> 8);
			p[3] = static_cast<u8>(v);
		}
		TCP_SKB_CB(ack)->sacked = 22;
		TCP_SKB_CB(ack)->ack_seq = tp->snd_una;
		long rtt = -1;
		const int flag = tcp_sacktag_write_queue(sk, ack, tp->snd_una, &rtt);
		kfree_skb(ack);
		return flag;
	}

	u32 queued() const { return skb_queue_len(&sk->sk_write_queue); }
};

KTEST(tcp_sack, shifting_merges_sacked_buffers)
{
	Conn c;
	KT_ASSERT(c.tp);
	// A lost segment, then six single-packet segments; every other one
	// is SACKed, then the ones between.
	KT_ASSERT(c.sent(MSS, 1, 0));
	for (int i = 0; i < 6; i++)
		KT_ASSERT(c.sent(MSS, 1, 0));
	const unsigned long merged = net_counter(VARNO_MIB_SACKMERGED);
	c.ack_with({MSS, 2 * MSS});
	c.ack_with({MSS, 2 * MSS, 3 * MSS, 4 * MSS});
	KT_EXPECT_EQ(c.tp->sacked_out, 2u);
	// The segment between the two SACKed ones is SACKed next: it and
	// the one after move into the first SACKed buffer.
	c.ack_with({MSS, 7 * MSS});
	KT_EXPECT_EQ(c.tp->sacked_out, 6u);
	KT_EXPECT_EQ(c.tp->packets_out, 7u);
	KT_EXPECT_EQ(c.tp->fackets_out, 7u);
	KT_EXPECT(net_counter(VARNO_MIB_SACKMERGED) > merged);
	// The lost head and one buffer holding all six SACKed packets.
	KT_EXPECT_EQ(c.queued(), 2u);
	struct sk_buff *second = tcp_write_queue_tail(c.sk);
	KT_EXPECT_EQ(tcp_skb_pcount(second), 6);
	KT_EXPECT_EQ(TCP_SKB_CB(second)->end_seq - TCP_SKB_CB(second)->seq, 6 * MSS);
	// The same blocks again change nothing.
	const unsigned long shifted = net_counter(VARNO_MIB_SACKSHIFTED) + net_counter(VARNO_MIB_SACKMERGED) +
				      net_counter(VARNO_MIB_SACKSHIFTFALLBACK);
	c.ack_with({MSS, 7 * MSS});
	KT_EXPECT_EQ(c.tp->sacked_out, 6u);
	KT_EXPECT_EQ(net_counter(VARNO_MIB_SACKSHIFTED) + net_counter(VARNO_MIB_SACKMERGED) +
			     net_counter(VARNO_MIB_SACKSHIFTFALLBACK),
		     shifted);
}

KTEST(tcp_sack, packet_count_never_wraps_when_shifting)
{
	struct Case {
		const char *name;
		u32 prev_pcount;   // packets already in the SACKed buffer
		u32 next_pcount;   // a SACKed buffer after the newly SACKed one; 0: none
		u32 prev_after;    // the SACKed buffer's count afterwards
		u32 queued_after;  // buffers left
		bool fallback;
	} cases[] = {
		{"room for one more", 65534, 0, 65535, 1, false},
		{"full buffer takes nothing", 65535, 0, 65535, 2, true},
		{"the next buffer would pass the bound", 65000, 600, 65001, 2, true},
		{"the next buffer fits", 64000, 600, 64601, 1, false},
	};
	for (const auto &tc : cases) {
		Conn c;
		KT_ASSERT(c.tp);
		// A SACKed buffer, the newly SACKed segment, maybe another
		// SACKed buffer; the ACK SACKs the middle segment alone.
		KT_ASSERT(c.sent(MSS, tc.prev_pcount, TCPCB_SACKED_ACKED));
		KT_ASSERT(c.sent(MSS, 1, 0));
		if (tc.next_pcount)
			KT_ASSERT(c.sent(MSS, tc.next_pcount, TCPCB_SACKED_ACKED));
		const u32 packets = c.tp->packets_out;
		const unsigned long fallbacks = net_counter(VARNO_MIB_SACKSHIFTFALLBACK);
		c.ack_with({MSS, 2 * MSS});
		struct sk_buff *prev = tcp_write_queue_head(c.sk);
		KT_EXPECT_EQ(static_cast<u32>(tcp_skb_pcount(prev)), tc.prev_after);
		KT_EXPECT_EQ(c.queued(), tc.queued_after);
		KT_EXPECT_EQ(net_counter(VARNO_MIB_SACKSHIFTFALLBACK) > fallbacks, tc.fallback);
		// Whatever moved, every packet is still counted once.
		KT_EXPECT_EQ(c.tp->packets_out, packets);
		KT_EXPECT_EQ(c.tp->sacked_out, packets);
		u32 sum = 0;
		for (struct sk_buff *skb = tcp_write_queue_head(c.sk);; skb = tcp_write_queue_next(c.sk, skb)) {
			sum += static_cast<u32>(tcp_skb_pcount(skb));
			if (tcp_skb_is_last(c.sk, skb))
				break;
		}
		KT_EXPECT_EQ(sum, packets);
		if (KT_CURRENT->failures)
			break;
	}
}

KTEST(tcp_sack, invalid_and_stale_blocks_are_counted_and_ignored)
{
	Conn c;
	KT_ASSERT(c.tp);
	for (int i = 0; i < 4; i++)
		KT_ASSERT(c.sent(MSS, 1, 0));
	const unsigned long discards = net_counter(VARNO_MIB_TCPSACKDISCARD);
	// Beyond snd_nxt, then start not before end.
	c.ack_with({MSS, 5 * MSS});
	c.ack_with({2 * MSS, 2 * MSS});
	KT_EXPECT_EQ(net_counter(VARNO_MIB_TCPSACKDISCARD), discards + 2);
	KT_EXPECT_EQ(c.tp->sacked_out, 0u);
	KT_EXPECT_EQ(c.tp->packets_out, 4u);
	// A valid block after them is taken.
	KT_EXPECT(c.ack_with({2 * MSS, 3 * MSS}) & 0x20);
	KT_EXPECT_EQ(c.tp->sacked_out, 1u);
}

} // namespace

namespace {

// ACK i SACKs segment 2i + 1 of the queue and repeats the three blocks
// before it, as a receiver reports its most recent holes.
int sack_every_other(Conn &c, int i)
{
	const u32 s = MSS * static_cast<u32>(2 * i + 1);
	if (i == 0)
		return c.ack_with({s, s + MSS});
	if (i == 1)
		return c.ack_with({s, s + MSS, s - 2 * MSS, s - MSS});
	if (i == 2)
		return c.ack_with({s, s + MSS, s - 2 * MSS, s - MSS, s - 4 * MSS, s - 3 * MSS});
	return c.ack_with({s, s + MSS, s - 2 * MSS, s - MSS, s - 4 * MSS, s - 3 * MSS, s - 6 * MSS, s - 5 * MSS});
}

int blocks_in_ack(int i) { return i < 3 ? i + 1 : 4; }

} // namespace

// The cost of the scoreboard per SACK block over a write queue of 1,000
// segments, asked for by name (ktest=tcp_sack_bench.block_over_1000_segments)
// and printed, never judged: under QEMU's -icount a time-stamp counter
// delta counts guest instructions. Every other segment is SACKed, one new
// block per ACK with the three before it repeated; the walk resumes from
// the highest SACKed segment and skips what the last ACK reported.
KTEST_MANUAL(tcp_sack_bench, block_over_1000_segments)
{
	constexpr int segments = 1000;
	Conn c;
	KT_ASSERT(c.tp);
	for (int i = 0; i < segments; i++)
		KT_ASSERT(c.sent(MSS, 1, 0));
	u64 total = 0;
	long blocks = 0;
	{
		PreemptDisableGuard on_one_cpu;
		for (int i = 0; i < segments / 2; i++) {
			const u64 start = get_cycles();
			sack_every_other(c, i);
			total += get_cycles() - start;
			blocks += blocks_in_ack(i);
		}
	}
	KT_EXPECT_EQ(c.tp->sacked_out, static_cast<u32>(segments / 2));
	KT_EXPECT_EQ(c.tp->packets_out, static_cast<u32>(segments));
	printk("bench: one SACK block over a 1000-segment write queue: %llu instructions (%ld blocks in %d ACKs, "
	       "every other segment SACKed)\n",
	       static_cast<unsigned long long>(total / static_cast<u64>(blocks)), blocks, segments / 2);
}

// CUBIC as registered: the default after boot, slow start up to a loss,
// the 717/1024 reduction, growth again in congestion avoidance, and the
// undo back to the window at the loss. (The curve's arithmetic is checked
// on the host; timing under emulation is too loose for more here.)
KTEST(tcp_cubic, window_grows_backs_off_and_undoes)
{
	char name[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(name);
	KT_EXPECT_STREQ(name, "cubic");
	struct tcp_congestion_ops *cubic;
	{
		RcuReadGuard rcu;
		cubic = tcp_ca_find("cubic");
	}
	KT_ASSERT(cubic);

	Conn c;
	KT_ASSERT(c.tp);
	struct tcp_sock *tp = c.tp;
	inet_csk(c.sk)->icsk_ca_ops = cubic;
	tp->snd_cwnd = 10;
	tp->snd_cwnd_clamp = ~0u;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->max_packets_out = 100;
	cubic->init(c.sk);

	// Slow start: one segment per segment acknowledged.
	cubic->cong_avoid(c.sk, tp->snd_nxt, 10);
	KT_EXPECT_EQ(tp->snd_cwnd, 20u);

	// A loss at 20: threshold 14, and the window drops to it.
	tp->snd_ssthresh = cubic->ssthresh(c.sk);
	KT_EXPECT_EQ(tp->snd_ssthresh, 14u);
	tp->snd_cwnd = tp->snd_ssthresh + 1;

	// Congestion avoidance (above the threshold) grows the window again,
	// by one segment after several ACKs, not one per ACK.
	tp->is_cwnd_limited = 1;
	int acks = 0;
	while (acks < 200 && tp->snd_cwnd == 15) {
		cubic->cong_avoid(c.sk, tp->snd_nxt, 1);
		acks++;
	}
	KT_EXPECT_EQ(tp->snd_cwnd, 16u);
	KT_EXPECT(acks > 1);

	// A spurious reduction is undone to the window at the loss.
	KT_EXPECT_EQ(cubic->undo_cwnd(c.sk), 20u);
}
