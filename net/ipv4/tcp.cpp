// TCP's socket defaults, its state setter and common end of a connection,
// its tunables and global counters, and its boot-time set-up (table sizes,
// memory limits, buffer defaults).
#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/tcp.h>
#include <varno/vmalloc.h>

extern "C" {

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
// The SACK scoreboard is not built: SACK is neither offered nor accepted.
int sysctl_tcp_sack = 0;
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
	if (!str)
		return 0;
	unsigned long value;
	if (kstrtoul(str, 0, &value))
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

	LocalBhDisableGuard bh;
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

	tcp_register_congestion_control(&tcp_reno);
	tcp_tasklet_init();
}

// TCP's own options are not offered yet; the socket-level and IP-level
// ones pass through to their layers.
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(tcp_setsockopt);

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(tcp_getsockopt);

} // extern "C"
