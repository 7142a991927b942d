// TCP's socket defaults, its state setter and common end of a connection,
// its tunables and global counters, and its boot-time set-up (table sizes,
// memory limits, buffer defaults).
#include <varno/bottom_half.h>
#include <varno/busy_poll.h>
#include <varno/capability.h>
#include <varno/time.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/inet_sock.h>
#include <varno/ipv6_proto.h>
#include <varno/splice.h>
#include <varno/snmp.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/tcp_output.h>
#include <varno/vmalloc.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>
#include <varno/string.h>

#include "tcp_output_rules.h"

namespace rules = tcp_output_rules;

extern "C" {

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_frto = 2;
int sysctl_tcp_thin_dupack = 0;
int sysctl_tcp_thin_linear_timeouts = 0;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries = 0;
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_max_orphans = 8192; // replaced by tcp_init
int sysctl_tcp_mtu_probing = 0;
int sysctl_tcp_base_mss = 512;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_autocorking = 1;
int sysctl_tcp_notsent_lowat = static_cast<int>(0xffffffffu);
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_workaround_signed_windows = 0;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_low_latency = 0;
int sysctl_tcp_abort_on_overflow = 0;
int sysctl_tcp_tw_reuse = 0;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_nometrics_save = 0;
int sysctl_tcp_challenge_ack_limit = 100;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];

struct percpu_counter tcp_sockets_allocated;
struct percpu_counter tcp_orphan_count;
atomic_long_t tcp_memory_allocated;
int tcp_memory_pressure;

} // extern "C"

static_assert(TCP_FIN_TIMEOUT == 15000 && HZ == 250, "TCP keeps its times in jiffies of 4 ms");

// Boot option "thash_entries=": the established table's size.
static unsigned long thash_entries;

static int __init set_thash_entries(char *str)
{
	unsigned long value;
	if (!boot_option_ulong(str, &value))
		return 0;
	thash_entries = value;
	return 1;
}
__setup("thash_entries=", set_thash_entries);

extern "C" {

void tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	skb_queue_head_init(&tp->out_of_order_queue);
	tcp_init_xmit_timers(sk);
	skb_queue_head_init(&tp->ucopy.prequeue);
	tp->ucopy.task = nullptr;
	tp->ucopy.memory = 0;
	tp->ucopy.len = 0;
	INIT_LIST_HEAD(&tp->tsq_node);

	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	tp->mdev_us = 1000000; // the initial RTO in microseconds
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0u;
	tp->mss_cache = TCP_MSS_DEFAULT;
	tp->reordering = static_cast<u8>(sysctl_tcp_reordering);
	tp->do_early_retrans = sysctl_tcp_early_retrans >= 1 && sysctl_tcp_early_retrans <= 3 &&
			       !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
	icsk->icsk_ca_ops = &tcp_init_congestion_ops;
	tp->tsoffset = 0;
	sk->sk_state = TCP_CLOSE;
	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	icsk->icsk_sync_mss = tcp_sync_mss;
	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];

	BottomHalvesOff bh;
	percpu_counter_inc(&tcp_sockets_allocated);
}
EXPORT_SYMBOL(tcp_init_sock);

void tcp_set_state(struct sock *sk, int state)
{
	const int oldstate = sk->sk_state;
	struct net *net = sock_net(sk);

	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			tcp_stats_inc(net, TCP_MIB_CURRESTAB);
	} else if (state == TCP_CLOSE) {
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			tcp_stats_inc(net, TCP_MIB_ESTABRESETS);
		sk->sk_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
	}
	if (oldstate == TCP_ESTABLISHED && state != TCP_ESTABLISHED)
		tcp_stats_dec(net, TCP_MIB_CURRESTAB);

	// Last: lookups that see the new state see the tables changed.
	__atomic_store_n(&sk->sk_state, static_cast<unsigned char>(state), __ATOMIC_RELEASE);
}
EXPORT_SYMBOL_GPL(tcp_set_state);

void tcp_done(struct sock *sk)
{
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		tcp_stats_inc(sock_net(sk), TCP_MIB_ATTEMPTFAILS);

	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	if (struct request_sock *req = tcp_sk(sk)->fastopen_rsk)
		reqsk_fastopen_remove(sk, req, false);

	sk->sk_shutdown = SHUTDOWN_MASK;

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL_GPL(tcp_done);

void tcp_sock_destruct(struct sock *sk)
{
	inet_sock_destruct(sk);
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	kfree(queue->fastopenq);
	queue->fastopenq = nullptr;
}

// The bucket-lock count for the established table: more processors, more
// locks, so that chains of different processors' connections rarely share.
static unsigned int tcp_ehash_lock_count(unsigned int cpus)
{
	if (cpus >= 32)
		return 4096;
	if (cpus >= 16)
		return 2048;
	if (cpus >= 8)
		return 1024;
	if (cpus >= 4)
		return 512;
	return 256;
}

void __init tcp_init(void)
{
	percpu_counter_init(&tcp_sockets_allocated, 0);
	percpu_counter_init(&tcp_orphan_count, 0);

	tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
							    SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	unsigned int ehash_shift = 0;
	tcp_hashinfo.ehash = static_cast<struct inet_ehash_bucket *>(alloc_large_system_hash(
		"TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, &ehash_shift,
		&tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024));
	for (unsigned int i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_HEAD(&tcp_hashinfo.ehash[i].chain);

	const unsigned int nlocks = tcp_ehash_lock_count(num_possible_cpus());
	const size_t lock_bytes = nlocks * sizeof(spinlock_t);
	tcp_hashinfo.ehash_locks = static_cast<spinlock_t *>(lock_bytes > PAGE_SIZE ? vmalloc(lock_bytes)
											: kmalloc(lock_bytes, GFP_KERNEL));
	if (!tcp_hashinfo.ehash_locks)
		panic("TCP: failed to alloc ehash_locks");
	for (unsigned int i = 0; i < nlocks; i++)
		spin_lock_init(&tcp_hashinfo.ehash_locks[i]);
	tcp_hashinfo.ehash_locks_mask = nlocks - 1;

	unsigned int bhash_shift = 0;
	unsigned int bhash_mask = 0;
	tcp_hashinfo.bhash = static_cast<struct inet_bind_hashbucket *>(
		alloc_large_system_hash("TCP bind", sizeof(struct inet_bind_hashbucket),
					tcp_hashinfo.ehash_mask + 1, 17, 0, &bhash_shift, &bhash_mask, 0, 64 * 1024));
	tcp_hashinfo.bhash_size = 1u << bhash_shift;
	for (unsigned int i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
	}

	const unsigned int cnt = tcp_hashinfo.ehash_mask + 1;
	tcp_death_row.sysctl_max_tw_buckets = static_cast<int>(cnt / 2);
	sysctl_tcp_max_orphans = static_cast<int>(cnt / 2);
	sysctl_max_syn_backlog = static_cast<int>(cnt / 256 > 128 ? cnt / 256 : 128);

	long limit = static_cast<long>(nr_free_buffer_pages() / 8);
	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[0] = limit / 4 * 3;
	sysctl_tcp_mem[1] = limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

	// 1/128 of memory in bytes.
	const unsigned long buf_limit = nr_free_buffer_pages() << (PAGE_SHIFT - 7);
	const unsigned long wmax = buf_limit < 4UL * 1024 * 1024 ? buf_limit : 4UL * 1024 * 1024;
	const unsigned long rmax = buf_limit < 6UL * 1024 * 1024 ? buf_limit : 6UL * 1024 * 1024;
	sysctl_tcp_wmem[0] = 4096;
	sysctl_tcp_wmem[1] = 16384;
	sysctl_tcp_wmem[2] = static_cast<int>(wmax > 65536 ? wmax : 65536);
	sysctl_tcp_rmem[0] = 4096;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = static_cast<int>(rmax > 87380 ? rmax : 87380);

	pr_info("TCP: Hash tables configured (established %u bind %u)\n", cnt, tcp_hashinfo.bhash_size);

	tcp_metrics_init();
	tcp_register_congestion_control(&tcp_reno);
	tcp_tasklet_init();
}

} // extern "C"

// ---------------------------------------------------------------------------
// Receiving: delivering in-order data to the user, urgent data, poll and
// the queue-size ioctls.

// Whether reading should make an ACK go out now: the reader drained data
// that an owed ACK was waiting for, or opened the window enough to tell.
extern "C" void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;

	struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
	if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq))
		pr_warn("cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(skb)->end_seq,
			tp->rcv_nxt);

	if (inet_csk_ack_scheduled(sk)) {
		if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    (copied > 0 &&
		     ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}

	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		const u32 rcv_window_now = tcp_receive_window(tp);
		if (2 * rcv_window_now <= tp->window_clamp) {
			const u32 new_window = __tcp_select_window(sk);
			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}

// Frees a fully read buffer at the head of the receive queue.
static void tcp_eat_skb(struct sock *sk, struct sk_buff *skb)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	__kfree_skb(skb);
}

extern "C" void tcp_prequeue_process(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	net_stats_inc(sock_net(sk), VARNO_MIB_TCPPREQUEUED);
	local_bh_disable();
	while ((skb = __skb_dequeue(&tp->ucopy.prequeue)))
		sk_backlog_rcv(sk, skb);
	local_bh_enable();
	tp->ucopy.memory = 0;
}

// The buffer holding seq (or its FIN), freeing the fully read ones before.
extern "C" struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	struct sk_buff *skb;
	while ((skb = skb_peek(&sk->sk_receive_queue))) {
		u32 offset = seq - TCP_SKB_CB(skb)->seq;
		if (tcp_hdr(skb)->syn)
			offset--;
		if (offset < skb->len || tcp_hdr(skb)->fin) {
			*off = offset;
			return skb;
		}
		tcp_eat_skb(sk, skb);
	}
	return nullptr;
}

// Reads the urgent byte; never blocks.
static int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;

	if (tp->urg_data & TCP_URG_VALID) {
		char c = static_cast<char>(tp->urg_data);
		if (!(flags & MSG_PEEK))
			tp->urg_data = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC) && memcpy_toiovec(msg->msg_iov, reinterpret_cast<unsigned char *>(&c), 1))
				return -EFAULT;
			return 1;
		}
		msg->msg_flags |= MSG_TRUNC;
		return 0;
	}
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

// With nothing read yet and nothing queued: 0 when the reader waits for
// data, 1 when it ends at the end of the stream, else the error it returns.
static int tcp_nothing_read_verdict(struct sock *sk, long timeo)
{
	if (sock_flag(sk, SOCK_DONE))
		return 1;
	if (sk->sk_err) {
		const int err = sock_error(sk);
		return err ? err : 1;
	}
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		return 1;
	// Never connected: a reset or close would have set SOCK_DONE.
	if (sk->sk_state == TCP_CLOSE)
		return -ENOTCONN;
	if (!timeo)
		return -EAGAIN;
	return 0;
}

static int sock_rcvlowat_of(const struct sock *sk, int waitall, int len)
{
	int target = waitall ? len : min(sk->sk_rcvlowat, len);
	return target ? target : 1;
}

namespace {

// One tcp_recvmsg call: what it still wants, what it has read, and where
// it reads.
struct TcpReader {
	struct sock *sk;
	struct tcp_sock *tp;
	struct msghdr *msg;
	int flags;
	int len;    // bytes still wanted
	int copied; // bytes read, or the error to return
	int target; // bytes after which the call need not wait
	long timeo;
	u32 peek_seq; // the reading position of a peek
	u32 *seq;     // copied_seq, or peek_seq with MSG_PEEK
	u32 urg_hole; // urgent bytes stepped over by a peek
	struct task_struct *user_recv; // this task, once it reads directly from the input path
};

enum class Found { data, fin, nothing };

// The buffer of the receive queue that holds *seq, and the offset of *seq
// in it.
Found tcp_recv_find(const TcpReader &r, struct sk_buff *&found, u32 &offset)
{
	struct sock *sk = r.sk;
	for (struct sk_buff *skb = sk->sk_receive_queue.next;
	     skb != reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue); skb = skb->next) {
		if (before(*r.seq, TCP_SKB_CB(skb)->seq)) {
			pr_warn("recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *r.seq, TCP_SKB_CB(skb)->seq,
				r.tp->rcv_nxt, r.flags);
			return Found::nothing;
		}
		offset = *r.seq - TCP_SKB_CB(skb)->seq;
		if (tcp_hdr(skb)->syn)
			offset--;
		found = skb;
		if (offset < skb->len)
			return Found::data;
		if (tcp_hdr(skb)->fin)
			return Found::fin;
		if (!(r.flags & MSG_PEEK))
			pr_warn("recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *r.seq, TCP_SKB_CB(skb)->seq,
				r.tp->rcv_nxt, r.flags);
	}
	return Found::nothing;
}

// The FIN at *seq is read: it ends the call.
void tcp_recv_fin(TcpReader &r, struct sk_buff *skb)
{
	++*r.seq;
	if (!(r.flags & MSG_PEEK))
		tcp_eat_skb(r.sk, skb);
}

// Takes the bytes the input path copied straight to the reader since
// ucopy.len was last set, counting them in `mib`.
void tcp_recv_take_direct(TcpReader &r, int mib)
{
	const int chunk = r.len - r.tp->ucopy.len;
	if (chunk != 0) {
		net_stats_add(sock_net(r.sk), mib, chunk);
		r.len -= chunk;
		r.copied += chunk;
	}
}

// Nothing is queued at *seq: ends the call (false), or waits for data (or
// runs the backlog when enough was read) and takes what the input path
// copied to the reader meanwhile.
bool tcp_recv_wait(TcpReader &r)
{
	struct sock *sk = r.sk;
	struct tcp_sock *tp = r.tp;
	if (r.copied >= r.target && !READ_ONCE(sk->sk_backlog.tail))
		return false;
	if (r.copied) {
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !r.timeo ||
		    signal_pending(current))
			return false;
	} else {
		const int verdict = tcp_nothing_read_verdict(sk, r.timeo);
		if (verdict) {
			r.copied = verdict < 0 ? verdict : 0;
			return false;
		}
		if (signal_pending(current)) {
			r.copied = sock_intr_errno(r.timeo);
			return false;
		}
	}

	tcp_cleanup_rbuf(sk, r.copied);

	bool prequeued = false;
	if (!sysctl_tcp_low_latency && tp->ucopy.task == r.user_recv) {
		// Install this task as the reader so that arriving segments
		// come straight to it.
		if (!r.user_recv && !(r.flags & (MSG_TRUNC | MSG_PEEK))) {
			r.user_recv = current;
			tp->ucopy.task = r.user_recv;
			tp->ucopy.iov = r.msg->msg_iov;
		}
		tp->ucopy.len = r.len;
		WARN_ON(tp->copied_seq != tp->rcv_nxt && !(r.flags & (MSG_PEEK | MSG_TRUNC)));
		prequeued = !skb_queue_empty(&tp->ucopy.prequeue);
	}

	if (!prequeued) {
		if (r.copied >= r.target) {
			// Run the backlog: it may hold more.
			SockLockLetGo backlog(sk);
		} else {
			sk_wait_data(sk, &r.timeo);
		}
		if (r.user_recv) {
			tcp_recv_take_direct(r, VARNO_MIB_TCPDIRECTCOPYFROMBACKLOG);
			prequeued = tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue);
		}
	}
	if (prequeued) {
		tcp_prequeue_process(sk);
		tcp_recv_take_direct(r, VARNO_MIB_TCPDIRECTCOPYFROMPREQUEUE);
	}

	if ((r.flags & MSG_PEEK) && r.peek_seq - static_cast<u32>(r.copied) - r.urg_hole != tp->copied_seq) {
		if (net_ratelimit())
			pr_debug("TCP: TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
				 task_pid_nr(current));
		r.peek_seq = tp->copied_seq;
	}
	return true;
}

// Copies what skb holds from `offset` on, up to the urgent byte; false
// when the call ends.
bool tcp_recv_copy(TcpReader &r, struct sk_buff *skb, u32 offset)
{
	struct sock *sk = r.sk;
	struct tcp_sock *tp = r.tp;
	u32 used = min(skb->len - offset, static_cast<u32>(r.len));

	if (tp->urg_data) {
		const u32 urg_offset = tp->urg_seq - *r.seq;
		if (urg_offset < used) {
			if (urg_offset) {
				used = urg_offset;
			} else if (!sock_flag(sk, SOCK_URGINLINE)) {
				// The urgent byte is read apart: step over it.
				++*r.seq;
				r.urg_hole++;
				offset++;
				used--;
			}
		}
	}

	if (used) {
		if (!(r.flags & MSG_TRUNC) &&
		    skb_copy_datagram_iovec(skb, static_cast<int>(offset), r.msg->msg_iov, static_cast<int>(used))) {
			if (!r.copied)
				r.copied = -EFAULT;
			return false;
		}
		*r.seq += used;
		r.copied += static_cast<int>(used);
		r.len -= static_cast<int>(used);
		tcp_rcv_space_adjust(sk);
	}

	if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
		tp->urg_data = 0;
		tcp_fast_path_check(sk);
	}
	if (used + offset < skb->len)
		return true;
	if (tcp_hdr(skb)->fin) {
		tcp_recv_fin(r, skb);
		return false;
	}
	if (!(r.flags & MSG_PEEK))
		tcp_eat_skb(sk, skb);
	return true;
}

// Reads the receive queue until the call has what it wants, or must end.
void tcp_recv_queue(TcpReader &r)
{
	struct tcp_sock *tp = r.tp;
	do {
		// Stop at the urgent mark.
		if (tp->urg_data && tp->urg_seq == *r.seq) {
			if (r.copied)
				return;
			if (signal_pending(current)) {
				r.copied = r.timeo ? sock_intr_errno(r.timeo) : -EAGAIN;
				return;
			}
		}

		struct sk_buff *skb = nullptr;
		u32 offset = 0;
		switch (tcp_recv_find(r, skb, offset)) {
		case Found::fin:
			tcp_recv_fin(r, skb);
			return;
		case Found::nothing:
			if (!tcp_recv_wait(r))
				return;
			break;
		case Found::data:
			if (!tcp_recv_copy(r, skb, offset))
				return;
			break;
		}
	} while (r.len > 0);
}

// The reader leaves the input path: what is still on the prequeue is
// processed (and counted when the call read something) first.
void tcp_recv_end_direct(TcpReader &r)
{
	struct tcp_sock *tp = r.tp;
	if (!skb_queue_empty(&tp->ucopy.prequeue)) {
		tp->ucopy.len = r.copied > 0 ? r.len : 0;
		tcp_prequeue_process(r.sk);
		if (r.copied > 0)
			tcp_recv_take_direct(r, VARNO_MIB_TCPDIRECTCOPYFROMPREQUEUE);
	}
	tp->ucopy.task = nullptr;
	tp->ucopy.len = 0;
}

} // namespace

// A repairing task reads the write queue whole, from the head on, as far
// as its buffer goes: the bytes copied or the first copy error.
static int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
	int copied = 0;
	struct sk_buff *skb;
	tcp_for_write_queue(skb, sk) {
		if (copied >= len)
			break;
		const int chunk = min(static_cast<int>(skb->len), len - copied);
		if (const int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, chunk))
			return err;
		copied += chunk;
	}
	return copied;
}

extern "C" int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len_arg, int nonblock, int flags,
			   int * /*addr_len*/)
{
	const int len = static_cast<int>(min(len_arg, static_cast<size_t>(INT_MAX)));

	// The device queue may hold the next segment already: poll it before
	// taking the lock and, maybe, sleeping.
	if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
		sk_busy_loop(sk, nonblock);

	SockLockGuard lock(sk);
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	const long timeo = sock_rcvtimeo(sk, nonblock);
	if (flags & MSG_OOB)
		return tcp_recv_urg(sk, msg, len, flags);

	struct tcp_sock *tp = tcp_sk(sk);
	if (unlikely(tp->repair)) {
		// A connection under repair is only looked at, never consumed.
		if (!(flags & MSG_PEEK))
			return -EPERM;
		if (tp->repair_queue == TCP_SEND_QUEUE)
			return tcp_peek_sndq(sk, msg, len);
		if (tp->repair_queue == TCP_NO_QUEUE)
			return -EINVAL;
		// The receive queue: an ordinary peek.
	}
	TcpReader r{sk, tp, msg, flags, len, 0, sock_rcvlowat_of(sk, flags & MSG_WAITALL, len), timeo,
		    tp->copied_seq, &tp->copied_seq, 0, nullptr};
	if (flags & MSG_PEEK)
		r.seq = &r.peek_seq;
	tcp_recv_queue(r);
	if (r.user_recv)
		tcp_recv_end_direct(r);
	tcp_cleanup_rbuf(sk, r.copied);
	return r.copied;
}

// ---------------------------------------------------------------------
// Reading in place: splicing and in-kernel readers.

extern "C" int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	u32 offset;
	int copied = 0;

	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	struct sk_buff *skb;
	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			// Stop at the urgent byte.
			if (tp->urg_data) {
				const u32 urg_offset = tp->urg_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			const int used = recv_actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			}
			if (static_cast<size_t>(used) <= len) {
				seq += static_cast<u32>(used);
				copied += used;
				offset += static_cast<u32>(used);
			}
			// The actor may have let the lock go, and the queue may
			// have been collapsed meanwhile: find the buffer again.
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			if (!skb)
				break;
			if (offset + 1 != skb->len)
				continue;
		}
		if (tcp_hdr(skb)->fin) {
			tcp_eat_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_skb(sk, skb);
		if (!desc->count)
			break;
		tp->copied_seq = seq;
	}
	tp->copied_seq = seq;
	tcp_rcv_space_adjust(sk);
	if (copied > 0) {
		tcp_recv_skb(sk, seq, &offset);
		tcp_cleanup_rbuf(sk, copied);
	}
	return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

namespace {

struct tcp_splice_state {
	struct pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

int tcp_splice_data_recv(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	auto *tss = static_cast<struct tcp_splice_state *>(desc->arg.data);
	const size_t want = desc->count < len ? desc->count : len;
	const int ret = skb_splice_bits(skb, offset, tss->pipe, static_cast<unsigned int>(min(want, size_t{INT_MAX})),
					tss->flags);
	if (ret > 0)
		desc->count -= static_cast<size_t>(ret);
	return ret;
}

int splice_once(struct sock *sk, struct tcp_splice_state *tss)
{
	read_descriptor_t desc = {};
	desc.arg.data = tss;
	desc.count = tss->len;
	return tcp_read_sock(sk, &desc, tcp_splice_data_recv);
}

} // namespace

extern "C" ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				   unsigned int flags)
{
	struct sock *sk = sock->sk;
	struct tcp_splice_state tss = {pipe, len, flags};
	ssize_t spliced = 0;
	int ret = 0;

	if (ppos && *ppos != 0)
		return -ESPIPE;

	SockLockGuard lock(sk);
	long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
	while (tss.len) {
		ret = splice_once(sk, &tss);
		if (ret < 0)
			break;
		if (ret == 0) {
			if (spliced)
				break;
			const int verdict = tcp_nothing_read_verdict(sk, timeo);
			if (verdict) {
				ret = verdict < 0 ? verdict : 0;
				break;
			}
			sk_wait_data(sk, &timeo);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= static_cast<size_t>(ret);
		spliced += ret;
		if (!timeo)
			break;
		{
			// Run the backlog: it may hold more.
			SockLockLetGo backlog(sk);
		}
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}
	return spliced ? spliced : ret;
}
EXPORT_SYMBOL(tcp_splice_read);

// Room in the send buffer for a writer: free space at least half of what
// is queued, and the protocol's unsent-data limit.
static bool tcp_stream_writeable(const struct sock *sk)
{
	return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}

extern "C" unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);

	sock_poll_wait(file, sock, wait);
	const int state = sk->sk_state;
	if (state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : (POLLIN | POLLRDNORM);

	unsigned int mask = 0;
	if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;

	if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
		int target = sk->sk_rcvlowat ? sk->sk_rcvlowat : 1;
		if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
			target++;
		if (static_cast<int>(tp->rcv_nxt - tp->copied_seq) >= target)
			mask |= POLLIN | POLLRDNORM;

		if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
			if (tcp_stream_writeable(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
				// The completion may have freed space meanwhile.
				smp_mb();
				if (tcp_stream_writeable(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		} else {
			mask |= POLLOUT | POLLWRNORM;
		}
		if (tp->urg_data & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	smp_rmb();
	if (sk->sk_err)
		mask |= POLLERR;
	return mask;
}

// The queue ioctls the socket-interface headers number by value.
constexpr unsigned int SIOCATMARK_CMD = 0x8905;

extern "C" int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int answ;

	switch (static_cast<unsigned int>(cmd)) {
	case SIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		SockLockGuard guard(sk);
		if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
			answ = 0;
		} else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
			   !before(tp->urg_seq, tp->rcv_nxt)) {
			answ = static_cast<int>(tp->rcv_nxt - tp->copied_seq);
			// The FIN takes a sequence number but is no byte.
			if (answ && sock_flag(sk, SOCK_DONE))
				answ--;
		} else {
			answ = static_cast<int>(tp->urg_seq - tp->copied_seq);
		}
		break;
	}
	case SIOCATMARK_CMD:
		answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
		break;
	case SIOCOUTQ:
	case SIOCOUTQNSD:
		// Bytes written and not yet acknowledged, or not yet sent.
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
			answ = 0;
		else
			answ = static_cast<int>(tp->write_seq - (static_cast<unsigned int>(cmd) == SIOCOUTQ ? tp->snd_una : tp->snd_nxt));
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return put_user(answ, reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------
// The send path from the user.
//
// Data are copied into the tail of the write queue: a small linear part,
// then page fragments of the task's (or the socket's) send cache. On a
// route that offloads segmentation a buffer grows to the size goal, many
// segments long; the send loop cuts it where the windows ask, and the
// device, or the device layer in software, cuts it into segments.

extern "C" {

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	size = ALIGN(size, 4);
	struct sk_buff *skb = alloc_skb_fclone(static_cast<unsigned int>(size + sk->sk_prot->max_header), gfp);
	if (likely(skb)) {
		if (sk_wmem_schedule(sk, static_cast<int>(skb->truesize))) {
			skb_reserve(skb, static_cast<unsigned int>(sk->sk_prot->max_header));
			// Exactly size linear bytes are available to the sender.
			skb->reserved_tailroom = static_cast<u32>(skb->end - skb->tail) - static_cast<u32>(size);
			return skb;
		}
		__kfree_skb(skb);
	} else {
		sk->sk_prot->enter_memory_pressure(sk);
		sk_stream_moderate_sndbuf(sk);
	}
	return nullptr;
}

} // extern "C"

namespace {

// Unsent bytes stay below the socket's (or the system's) low-water mark.
bool stream_notsent_below_lowat(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : static_cast<u32>(sysctl_tcp_notsent_lowat);
	return tp->write_seq - tp->snd_nxt < lowat;
}

// States from which a disconnect tells the peer with a reset.
bool need_reset(int state)
{
	return (1u << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

bool forced_push(const struct tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
	tp->pushed_seq = tp->write_seq;
}

void skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	skb->csum = 0;
	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	tcb->sacked = 0;
	skb_header_release(skb);
	tcp_add_write_queue_tail(sk, skb);
	sk->sk_wmem_queued += static_cast<int>(skb->truesize);
	sk_mem_charge(sk, static_cast<int>(skb->truesize));
	if (tp->nonagle & TCP_NAGLE_PUSH)
		tp->nonagle &= ~TCP_NAGLE_PUSH;
}

void tcp_mark_urg(struct tcp_sock *tp, int flags)
{
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;
}

// Small writes wait while an earlier packet of the socket is still below
// TCP: its completion pushes them together.
bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
	return skb->len < static_cast<unsigned int>(size_goal) && sysctl_tcp_autocorking &&
	       skb != tcp_write_queue_head(sk) && atomic_read(&sk->sk_wmem_alloc) > static_cast<int>(skb->truesize);
}

} // namespace

extern "C" void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_send_head(sk))
		return;
	struct sk_buff *skb = tcp_write_queue_tail(sk);
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	tcp_mark_urg(tp, flags);

	if (tcp_should_autocork(sk, skb, size_goal)) {
		if (!test_bit(TSQ_THROTTLED, &tp->tsq_flags)) {
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPAUTOCORKING);
			set_bit(TSQ_THROTTLED, &tp->tsq_flags);
		}
		// The completion may have come before the bit was set.
		if (atomic_read(&sk->sk_wmem_alloc) > static_cast<int>(skb->truesize))
			return;
	}
	if (flags & MSG_MORE)
		nonagle = TCP_NAGLE_CORK;
	__tcp_push_pending_frames(sk, static_cast<unsigned int>(mss_now), nonagle);
}

// How many bytes a send buffer grows to: one MSS, or on a route that
// offloads segmentation as many segments as about a millisecond of pacing
// (at least tcp_min_tso_segs), within what the device takes and half the
// peer's largest window.
extern "C" unsigned int tcp_xmit_size_goal(struct sock *sk, u32 mss_now, int large_allowed)
{
	struct tcp_sock *tp = tcp_sk(sk);
	rules::size_goal_input in{};
	in.mss_now = mss_now;
	in.large_allowed = large_allowed;
	in.gso_ok = sk_can_gso(sk);
	in.header_len = static_cast<u32>(inet_csk(sk)->icsk_af_ops->net_header_len) + inet_csk(sk)->icsk_ext_hdr_len +
			tp->tcp_header_len;
	in.pacing_rate = sk->sk_pacing_rate;
	in.min_tso_segs = static_cast<u32>(sysctl_tcp_min_tso_segs);
	in.gso_max_size = sk->sk_gso_max_size;
	in.gso_max_segs = sk->sk_gso_max_segs;
	in.max_window = tp->max_window;
	in.tcp_header_len = tp->tcp_header_len;
	return rules::xmit_size_goal(in, tp->xmit_size_goal_segs);
}

namespace {

int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
	const u32 mss_now = tcp_current_mss(sk);
	*size_goal = static_cast<int>(tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB)));
	return static_cast<int>(mss_now);
}

int new_buffer_size(const struct sock *sk)
{
	return rules::select_size(sk->sk_route_caps & NETIF_F_SG, sk_can_gso(sk), tcp_sk(sk)->mss_cache);
}

// A segment the sender has just filled: pushed with what waits before it
// when half a window has gone unpushed, else sent alone if it is the
// next to send.
void tcp_push_full_segment(struct sock *sk, struct sk_buff *skb, int mss_now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (forced_push(tp)) {
		tcp_mark_push(tp, skb);
		__tcp_push_pending_frames(sk, static_cast<unsigned int>(mss_now), TCP_NAGLE_PUSH);
	} else if (skb == tcp_send_head(sk)) {
		tcp_push_one(sk, static_cast<unsigned int>(mss_now));
	}
}

// A send with the Fast Open flag on an unconnected socket: connects, and
// the SYN takes what of the message fits (tcp_send_syn_data). Sets
// *copied_syn to the bytes the SYN took; they are consumed from the
// message. Called with the socket locked.
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied_syn, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE))
		return -EOPNOTSUPP;
	if (tp->fastopen_req)
		return -EALREADY; // another send is connecting with it
	tp->fastopen_req = static_cast<struct tcp_fastopen_request *>(
		kzalloc(sizeof(struct tcp_fastopen_request), sk->sk_allocation));
	if (unlikely(!tp->fastopen_req))
		return -ENOBUFS;
	tp->fastopen_req->data = msg;
	tp->fastopen_req->size = size;
	const int err = __inet_stream_connect(sk->sk_socket, static_cast<struct sockaddr *>(msg->msg_name),
					      msg->msg_namelen, (msg->msg_flags & MSG_NOWAIT) ? O_NONBLOCK : 0);
	*copied_syn = tp->fastopen_req->copied;
	tcp_free_fastopen_req(tp);
	return err;
}

} // namespace

extern "C" {

namespace {

enum class SendCopy { done, tail_full, no_memory, fault };

// A new buffer at the tail of the write queue.
struct sk_buff *tcp_new_send_buffer(struct sock *sk)
{
	struct sk_buff *skb = sk_stream_alloc_skb(sk, new_buffer_size(sk), sk->sk_allocation);
	if (!skb)
		return nullptr;
	// Checksums are left to the device (or to the loopback, which needs
	// none).
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_entail(sk, skb);
	if (unlikely(tcp_sk(sk)->repair))
		TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
	return skb;
}

// Both send paths wait for the connection unless it is established or a
// passive Fast Open child, which may send in SYN_RECV.
int tcp_send_wait_connect(struct sock *sk, long *timeo)
{
	if (((1u << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
	    !(sk->sk_state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_rsk))
		return sk_stream_wait_connect(sk, timeo);
	return 0;
}

// The start of queueing: the current MSS and size goal, or -EPIPE when the
// socket has an error pending or its sending side is shut down.
int tcp_send_start(struct sock *sk, int flags, int *mss_now, int *size_goal)
{
	if (sk->sk_socket)
		clear_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
	*mss_now = tcp_send_mss(sk, size_goal, flags);
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		return -EPIPE;
	return 0;
}

// Adds copy bytes of page at offset to skb's fragments: onto fragment
// i - 1 when they continue it (merge), else as fragment i with a page
// reference of its own. skb and the socket's queued memory grow by them.
void tcp_skb_add_page(struct sock *sk, struct sk_buff *skb, int i, bool merge, struct page *page, int offset,
		      int copy)
{
	if (merge) {
		skb_shinfo(skb)->frags[i - 1].size += static_cast<u32>(copy);
	} else {
		get_page(page);
		skb_fill_page_desc(skb, i, page, offset, copy);
	}
	skb->len += static_cast<unsigned int>(copy);
	skb->data_len += static_cast<unsigned int>(copy);
	skb->truesize += static_cast<unsigned int>(copy);
	sk->sk_wmem_queued += copy;
	sk_mem_charge(sk, copy);
}

// copy bytes more are queued in skb; the first chunk of a call takes the
// push flag off its buffer. The segment count is found again before
// sending.
void tcp_send_queued(struct tcp_sock *tp, struct sk_buff *skb, int copy, bool first)
{
	if (first)
		TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_PSH);
	tp->write_seq += static_cast<u32>(copy);
	TCP_SKB_CB(skb)->end_seq += static_cast<u32>(copy);
	skb_shinfo(skb)->gso_segs = 0;
}

// Whether the send buffer (or the unsent-data limit) leaves no room for a
// new buffer; the socket is then marked as waiting for space.
bool tcp_send_buffer_full(struct sock *sk)
{
	if (sk_stream_memory_free(sk) && stream_notsent_below_lowat(sk))
		return false;
	if (sk->sk_socket)
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
	return true;
}

// After a chunk: a buffer that reached max bytes is pushed, unless
// out-of-band data or repair mode hold it back.
void tcp_push_if_full(struct sock *sk, struct sk_buff *skb, int max, int flags, int mss_now)
{
	if (static_cast<int>(skb->len) < max || (flags & MSG_OOB) || unlikely(tcp_sk(sk)->repair))
		return;
	tcp_push_full_segment(sk, skb, mss_now);
}

// Waits for send memory, first pushing what is queued when `push` is set
// so that acknowledgements can free some; the MSS and size goal are found
// again after the wait. 0 or the wait's error.
int tcp_send_wait_memory(struct sock *sk, int flags, bool push, long *timeo, int *mss_now, int *size_goal)
{
	if (push)
		tcp_push(sk, flags & ~MSG_MORE, *mss_now, TCP_NAGLE_PUSH, *size_goal);
	if (const int err = sk_stream_wait_memory(sk, timeo))
		return err;
	*mss_now = tcp_send_mss(sk, size_goal, flags);
	return 0;
}

// Copies up to copy bytes from the sender into skb's linear room; copy
// comes back as what was taken.
SendCopy tcp_copy_to_linear(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int &copy)
{
	copy = min(copy, skb_availroom(skb));
	if (!sk_wmem_schedule(sk, copy))
		return SendCopy::no_memory;
	if (memcpy_fromiovec(skb_put(skb, static_cast<unsigned int>(copy)), msg->msg_iov, copy)) {
		skb_trim(skb, skb->len - static_cast<unsigned int>(copy));
		return SendCopy::fault;
	}
	return SendCopy::done;
}

// Copies up to copy bytes from the sender into the socket's page behind
// skb's fragments, continuing the last fragment where the page does; copy
// comes back as what was taken. tail_full: skb can take no more pages.
SendCopy tcp_copy_to_page_frag(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, bool sg, int &copy)
{
	const int i = skb_shinfo(skb)->nr_frags;
	struct page_frag *pfrag = sk_page_frag(sk);
	if (!sk_page_frag_refill(sk, pfrag))
		return SendCopy::no_memory;
	const bool merge = skb_can_coalesce(skb, i, pfrag->page, static_cast<int>(pfrag->offset));
	if (!merge && (i == static_cast<int>(MAX_SKB_FRAGS) || !sg))
		return SendCopy::tail_full;
	copy = min(copy, static_cast<int>(pfrag->size - pfrag->offset));
	if (!sk_wmem_schedule(sk, copy))
		return SendCopy::no_memory;
	if (memcpy_fromiovec(static_cast<unsigned char *>(page_address(pfrag->page)) + pfrag->offset, msg->msg_iov,
			     copy))
		return SendCopy::fault;
	tcp_skb_add_page(sk, skb, i, merge, pfrag->page, static_cast<int>(pfrag->offset), copy);
	pfrag->offset += static_cast<u32>(copy);
	return SendCopy::done;
}

} // namespace

int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int flags = static_cast<int>(msg->msg_flags);
	int copied = 0;
	int mss_now = 0;
	int size_goal = 0;
	long timeo;
	struct sk_buff *skb;

	SockLockGuard lock(sk);
	// Bytes already queued are pushed and reported; the error only when
	// there are none.
	auto send_error = [&](int err) {
		if (copied) {
			tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
			return copied;
		}
		return sk_stream_error(sk, flags, err);
	};

	if (flags & MSG_FASTOPEN) {
		int copied_syn = 0;
		const int err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
		// Still connecting: the SYN's bytes are all this call sends.
		if (err == -EINPROGRESS && copied_syn > 0)
			return copied_syn;
		if (err)
			return sk_stream_error(sk, flags, err);
		copied = copied_syn;
		size -= static_cast<size_t>(copied_syn);
	}

	timeo = sock_sndtimeo(sk, flags & MSG_NOWAIT);

	if (const int err = tcp_send_wait_connect(sk, &timeo))
		return send_error(err);

	// A task with the network-admin right puts a connection in repair
	// mode through the TCP-level repair option and picks the queue with
	// the repair-queue option: it writes the receive queue directly, or
	// the send queue as usual.
	if (unlikely(tp->repair)) {
		if (tp->repair_queue == TCP_RECV_QUEUE)
			return tcp_send_rcvq(sk, msg, size);
		if (tp->repair_queue != TCP_SEND_QUEUE)
			return -EINVAL;
	}

	if (const int err = tcp_send_start(sk, flags, &mss_now, &size_goal))
		return send_error(err);

	{
		const bool sg = sk->sk_route_caps & NETIF_F_SG;
		size_t left = size;
		// The tail cannot take more pages: the next chunk starts a
		// new buffer.
		bool tail_full = false;
		// A new buffer that received nothing leaves the queue.
		auto fault = [&]() {
			if (!skb->len) {
				tcp_unlink_write_queue(skb, sk);
				tcp_check_send_head(sk, skb);
				sk_wmem_free_skb(sk, skb);
			}
			return send_error(-EFAULT);
		};
		while (left > 0) {
			int copy = 0;
			int max = size_goal;

			skb = tcp_write_queue_tail(sk);
			if (tcp_send_head(sk) && !tail_full) {
				if (skb->ip_summed == CHECKSUM_NONE)
					max = mss_now;
				copy = max - static_cast<int>(skb->len);
			}
			tail_full = false;

			if (copy <= 0) {
				if (tcp_send_buffer_full(sk))
					goto wait_for_memory;
				skb = tcp_new_send_buffer(sk);
				if (!skb)
					goto wait_for_memory;
				copy = size_goal;
				max = size_goal;
			}

			if (static_cast<size_t>(copy) > left)
				copy = static_cast<int>(left);

			// Linear room first (it was charged with the buffer), then
			// the send cache's page.
			switch (skb_availroom(skb) > 0 ? tcp_copy_to_linear(sk, skb, msg, copy)
						       : tcp_copy_to_page_frag(sk, skb, msg, sg, copy)) {
			case SendCopy::done:
				break;
			case SendCopy::tail_full:
				tcp_mark_push(tp, skb);
				tail_full = true;
				continue;
			case SendCopy::no_memory:
				goto wait_for_memory;
			case SendCopy::fault:
				return fault();
			}

			tcp_send_queued(tp, skb, copy, !copied);
			copied += copy;
			left -= static_cast<size_t>(copy);
			if (left == 0)
				break;

			tcp_push_if_full(sk, skb, max, flags, mss_now);
			continue;

		wait_for_memory:
			if (const int err = tcp_send_wait_memory(sk, flags, copied != 0, &timeo, &mss_now, &size_goal))
				return send_error(err);
		}
	}

	if (copied)
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	return copied;
}

} // extern "C"

namespace {

// Pages go into the write queue by reference, in buffers without linear
// data that grow to the size goal (as the copying path builds them).
int do_tcp_sendpages(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int mss_now = 0;
	int size_goal = 0;
	int copied = 0;
	long timeo = sock_sndtimeo(sk, flags & MSG_NOWAIT);

	if (const int err = tcp_send_wait_connect(sk, &timeo))
		return sk_stream_error(sk, flags, err);
	if (const int err = tcp_send_start(sk, flags, &mss_now, &size_goal))
		return sk_stream_error(sk, flags, err);

	while (size > 0) {
		struct sk_buff *skb = tcp_write_queue_tail(sk);
		int copy = 0;
		if (tcp_send_head(sk))
			copy = size_goal - static_cast<int>(skb->len);
		if (copy <= 0) {
		new_segment:
			if (tcp_send_buffer_full(sk))
				goto wait_for_memory;
			skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
			if (!skb)
				goto wait_for_memory;
			skb_entail(sk, skb);
			if (unlikely(tp->repair))
				TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
			copy = size_goal;
		}
		if (static_cast<size_t>(copy) > size)
			copy = static_cast<int>(size);

		{
			const int i = skb_shinfo(skb)->nr_frags;
			const bool can_coalesce = skb_can_coalesce(skb, i, page, offset);
			if (!can_coalesce && i >= static_cast<int>(MAX_SKB_FRAGS)) {
				tcp_mark_push(tp, skb);
				goto new_segment;
			}
			if (!sk_wmem_schedule(sk, copy))
				goto wait_for_memory;
			tcp_skb_add_page(sk, skb, i, can_coalesce, page, offset, copy);
		}
		// The page may change under the queued bytes (a file's page).
		skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
		skb->ip_summed = CHECKSUM_PARTIAL;
		tcp_send_queued(tp, skb, copy, !copied);
		copied += copy;
		offset += copy;
		size -= static_cast<size_t>(copy);
		if (!size)
			break;

		tcp_push_if_full(sk, skb, size_goal, flags, mss_now);
		continue;

	wait_for_memory:
		// Pushed even when this call queued nothing: the calls before it
		// that were not a splice's last page pushed nothing at their end,
		// so the queue may hold unsent data with nothing in flight, and
		// no acknowledgement would come to free the memory waited for.
		if (const int err = tcp_send_wait_memory(sk, flags, true, &timeo, &mss_now, &size_goal)) {
			if (copied)
				break;
			return sk_stream_error(sk, flags, err);
		}
	}

	// A page that is not a splice's last waits for the ones after it.
	if (copied && !(flags & SPLICE_MSG_SENDPAGE_NOTLAST))
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	return copied;
}

} // namespace

extern "C" int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	// Pages are sent by reference only where the route gathers
	// fragments and sums them itself; elsewhere they are copied.
	if (!(sk->sk_route_caps & NETIF_F_SG) || !(sk->sk_route_caps & NETIF_F_ALL_CSUM))
		return static_cast<int>(sock_no_sendpage(sk->sk_socket, page, offset, size, flags));
	SockLockGuard lock(sk);
	return do_tcp_sendpages(sk, page, offset, size, flags);
}
EXPORT_SYMBOL(tcp_sendpage);

// ---------------------------------------------------------------------
// Close, shutdown, disconnect and memory pressure.

namespace {

// Whether the orphans, counted shift times double, exceed the limit. The
// shared count lags the true one by up to a batch on every processor, so
// the fast read alone can hide orphans that are there: only when the
// count cannot be near the limit does it answer, otherwise the exact sum
// decides. The slack counts every possible processor rather than the
// online ones: never smaller, so the answer is the same, and it is a
// number kept at boot where the online mask would be counted at every
// close.
bool tcp_too_many_orphans(int shift)
{
	const long slack = static_cast<long>(percpu_counter_batch) * static_cast<long>(nr_cpu_ids);
	const long approximate = static_cast<long>(percpu_counter_read_positive(&tcp_orphan_count));
	if (!rules::orphans_over(approximate + slack, shift, sysctl_tcp_max_orphans))
		return false;
	return rules::orphans_over(static_cast<long>(percpu_counter_sum_positive(&tcp_orphan_count)), shift,
	                           sysctl_tcp_max_orphans);
}

} // namespace

extern "C" {

void tcp_enter_memory_pressure(struct sock *sk)
{
	if (!tcp_memory_pressure) {
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPMEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}

bool tcp_check_oom(struct sock *sk, int shift)
{
	const bool too_many_orphans = tcp_too_many_orphans(shift);
	const bool out_of_socket_memory =
		sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
	if (too_many_orphans && net_ratelimit())
		pr_info("TCP: too many orphaned sockets\n");
	if (out_of_socket_memory && net_ratelimit())
		pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
	return too_many_orphans || out_of_socket_memory;
}

} // extern "C"

namespace {

// Moves to the state close leads to; true when a FIN is due.
bool tcp_close_state(struct sock *sk)
{
	const u8 next = rules::close_new_state[sk->sk_state < TCP_MAX_STATES ? sk->sk_state : 0];
	tcp_set_state(sk, next & rules::TCP_STATE_MASK);
	return next & rules::TCP_ACTION_FIN;
}

} // namespace

extern "C" {

void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
	if (tp->fastopen_req) {
		kfree(tp->fastopen_req);
		tp->fastopen_req = nullptr;
	}
}

} // extern "C"

namespace {

// The closing steps the owner takes: unread data are dropped and the peer
// told (with a reset when data were lost, else a FIN), and lingering waits
// for the FIN to be acknowledged.
void tcp_close_owned(struct sock *sk, long timeout)
{
	sk->sk_shutdown = SHUTDOWN_MASK;

	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		return;
	}

	// Unread data: counted, then dropped (a FIN counts no byte).
	int data_was_unread = 0;
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sk->sk_receive_queue))) {
		u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			len--;
		data_was_unread += static_cast<int>(len);
		__kfree_skb(skb);
	}
	sk_mem_reclaim(sk);

	if (sk->sk_state == TCP_CLOSE)
		return;

	if (unlikely(tcp_sk(sk)->repair)) {
		sk->sk_prot->disconnect(sk, 0);
	} else if (data_was_unread) {
		// The peer must learn that data were lost: reset, not FIN.
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONCLOSE);
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		sk->sk_prot->disconnect(sk, 0);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_send_fin(sk);
	}

	sk_stream_wait_close(sk, timeout);
}

// The orphan's fate, decided under the socket spin lock: it is destroyed,
// goes to TIME-WAIT, or lives on until the protocol finishes it. `state`
// is its state when the owner let it go.
void tcp_close_orphan(struct sock *sk, int state)
{
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		return;

	if (sk->sk_state == TCP_FIN_WAIT2) {
		struct tcp_sock *tp = tcp_sk(sk);
		if (tp->linger2 < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONLINGER);
		} else {
			const int tmo = rules::fin_time(tp->linger2, sysctl_tcp_fin_timeout, inet_csk(sk)->icsk_rto);
			if (tmo <= static_cast<int>(TCP_TIMEWAIT_LEN)) {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				return;
			}
			inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
		}
	}
	if (sk->sk_state != TCP_CLOSE) {
		sk_mem_reclaim(sk);
		if (tcp_check_oom(sk, 0)) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPABORTONMEMORY);
		}
	}
	if (sk->sk_state == TCP_CLOSE) {
		struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
		if (req)
			reqsk_fastopen_remove(sk, req, false);
		inet_csk_destroy_sock(sk);
	}
}

} // namespace

extern "C" {

void tcp_close(struct sock *sk, long timeout)
{
	int state;
	{
		SockLockGuard lock(sk);
		tcp_close_owned(sk, timeout);
		state = sk->sk_state;
		sock_hold(sk);
		sock_orphan(sk);
		// Letting the lock go processes the backlog: input may close
		// the socket meanwhile.
	}

	local_bh_disable();
	bh_lock_sock(sk);
	WARN_ON(sock_owned_by_user(sk));
	percpu_counter_inc(sk->sk_prot->orphan_count);
	tcp_close_orphan(sk, state);
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}

int tcp_disconnect(struct sock *sk, int /*flags*/)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	const int old_state = sk->sk_state;

	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);

	if (old_state == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (unlikely(tp->repair)) {
		sk->sk_err = ECONNABORTED;
	} else if (need_reset(old_state) || (tp->snd_nxt != tp->write_seq && ((1u << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
		tcp_send_active_reset(sk, gfp_any());
		sk->sk_err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}

	inet_csk_clear_xmit_timers(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	tcp_write_queue_purge(sk);
	skb_queue_purge(&tp->out_of_order_queue);

	sk->skc_dport = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		sk->skc_rcv_saddr = 0;
		// An IPv6 socket keeps its source in two more places; a stale
		// one would be chosen again by the next connect.
		if (sk->sk_family == AF_INET6) {
			sk->skc_v6_rcv_saddr = {};
			inet6_sk(sk)->saddr = {};
		}
	}

	sk->sk_shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt_us = 0;
	tp->write_seq += tp->max_window + 2;
	if (tp->write_seq == 0)
		tp->write_seq = 1;
	icsk->icsk_backoff = 0;
	tp->snd_cwnd = 2;
	icsk->icsk_probes_out = 0;
	tp->packets_out = 0;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_cnt = 0;
	tp->window_clamp = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tcp_clear_retrans(tp);
	inet_csk_delack_init(sk);
	tcp_init_send_head(sk);
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	__sk_dst_reset(sk);

	WARN_ON(sk->skc_num && !icsk->icsk_bind_hash);
	sk->sk_error_report(sk);
	return 0;
}

} // extern "C"
