// TCP's own socket options (level 6): setting and reading them, repair
// mode with its queues and window, the congestion-control name, and the
// tcp_info record.
#include <varno/bottom_half.h>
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
#include <varno/splice.h>
#include <varno/snmp.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/vmalloc.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>
#include <varno/string.h>
#include "tcp_sockopt_rules.h"

// Every request is checked by tcp_sockopt_rules before anything changes.

namespace {

namespace opts = tcp_sockopt_rules;

static_assert(opts::STATE_ESTABLISHED == TCP_ESTABLISHED && opts::STATE_CLOSE == TCP_CLOSE &&
		      opts::STATE_LISTEN == TCP_LISTEN,
	      "the option table names the states of varno/sock.h");
static_assert(opts::QUEUE_NONE == TCP_NO_QUEUE && opts::QUEUE_RECV == TCP_RECV_QUEUE &&
		      opts::QUEUE_SEND == TCP_SEND_QUEUE && opts::QUEUE_COUNT == TCP_QUEUES_NR,
	      "the option table names the repair queues of varno/tcp.h");

// The address-reuse modes of a socket (skc_reuse): repair forces reuse.
enum : unsigned char {
	SK_NO_REUSE = 0,
	SK_FORCE_REUSE = 2,
};

opts::socket_view view_of(const struct sock *sk, bool with_capability)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return {sk->sk_state, tp->repair != 0, tp->repair_queue,
		with_capability && ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)};
}

void push_pending_frames(struct sock *sk)
{
	if (tcp_send_head(sk))
		__tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

// The defer-accept times: a first SYN-ACK time-out of 1 s doubling up to
// 120 s.
constexpr int defer_timeout_seconds = static_cast<int>(TCP_TIMEOUT_INIT / HZ);
constexpr int defer_rto_max_seconds = static_cast<int>(TCP_RTO_MAX / HZ);

// The repair-options records of a user buffer, applied one after another;
// a failing record leaves the earlier ones applied.
int tcp_repair_options_est(struct tcp_sock *tp, const char __user *optbuf, unsigned int len)
{
	while (len >= sizeof(struct tcp_repair_opt)) {
		struct tcp_repair_opt opt;
		if (copy_from_user(&opt, optbuf, sizeof(opt)))
			return -EFAULT;
		optbuf += sizeof(opt);
		len -= sizeof(opt);
		if (const int err = opts::repair_option_error(opt.opt_code, opt.opt_val))
			return err;
		switch (opt.opt_code) {
		case opts::REPAIR_OPT_MSS:
			tp->rx_opt.mss_clamp = static_cast<u16>(opt.opt_val);
			break;
		case opts::REPAIR_OPT_WINDOW:
			tp->rx_opt.snd_wscale = static_cast<u8>(opt.opt_val & 0xffff);
			tp->rx_opt.rcv_wscale = static_cast<u8>(opt.opt_val >> 16);
			tp->rx_opt.wscale_ok = 1;
			break;
		case opts::REPAIR_OPT_SACK_PERM:
			tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
			if (sysctl_tcp_fack)
				tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
			break;
		case opts::REPAIR_OPT_TIMESTAMP:
			tp->rx_opt.tstamp_ok = 1;
			break;
		default:
			break;
		}
	}
	return 0;
}

// Applies one checked integer option; runs under the socket lock.
int set_option_locked(struct sock *sk, int optname, int val, char __user *optval, unsigned int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (const int err = opts::set_error(optname, val, view_of(sk, optname == opts::TCPSO_REPAIR)))
		return err;

	switch (optname) {
	case opts::TCPSO_NO_DELAY:
		if (val) {
			// Queued segments leave now, even on a corked socket.
			tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			push_pending_frames(sk);
		} else {
			tp->nonagle &= ~TCP_NAGLE_OFF;
		}
		return 0;
	case opts::TCPSO_MAX_SEGMENT:
		tp->rx_opt.user_mss = static_cast<u16>(val);
		return 0;
	case opts::TCPSO_CORK:
		if (val) {
			tp->nonagle |= TCP_NAGLE_CORK;
		} else {
			tp->nonagle &= ~TCP_NAGLE_CORK;
			if (tp->nonagle & TCP_NAGLE_OFF)
				tp->nonagle |= TCP_NAGLE_PUSH;
			push_pending_frames(sk);
		}
		return 0;
	case opts::TCPSO_KEEP_IDLE:
		tp->keepalive_time = static_cast<unsigned int>(val) * HZ;
		if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			const u32 elapsed = keepalive_time_elapsed(tp);
			inet_csk_reset_keepalive_timer(sk, tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed
											 : 0);
		}
		return 0;
	case opts::TCPSO_KEEP_INTERVAL:
		tp->keepalive_intvl = static_cast<unsigned int>(val) * HZ;
		return 0;
	case opts::TCPSO_KEEP_COUNT:
		tp->keepalive_probes = static_cast<u8>(val);
		return 0;
	case opts::TCPSO_SYN_COUNT:
		icsk->icsk_syn_retries = static_cast<u8>(val);
		return 0;
	case opts::TCPSO_LINGER2:
		tp->linger2 = opts::linger2_from_seconds(val, sysctl_tcp_fin_timeout, HZ);
		return 0;
	case opts::TCPSO_DEFER_ACCEPT:
		icsk->icsk_accept_queue.rskq_defer_accept =
			opts::secs_to_retrans(val, defer_timeout_seconds, defer_rto_max_seconds);
		return 0;
	case opts::TCPSO_WINDOW_CLAMP:
		tp->window_clamp = val ? opts::window_clamp_from(val) : 0;
		return 0;
	case opts::TCPSO_QUICK_ACK:
		if (!val) {
			icsk->icsk_ack.pingpong = 1;
			return 0;
		}
		icsk->icsk_ack.pingpong = 0;
		if (((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && inet_csk_ack_scheduled(sk)) {
			icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
			tcp_cleanup_rbuf(sk, 1);
			if (!(val & 1))
				icsk->icsk_ack.pingpong = 1;
		}
		return 0;
	case opts::TCPSO_MD5_SIGNATURE:
		// Taken by the key parser before the value is read as an integer.
		return -ENOPROTOOPT;
	case opts::TCPSO_THIN_LINEAR_TIMEOUTS:
		tp->thin_lto = val ? 1 : 0;
		return 0;
	case opts::TCPSO_THIN_DUPACK:
		tp->thin_dupack = val ? 1 : 0;
		if (tp->thin_dupack)
			tp->do_early_retrans = 0;
		return 0;
	case opts::TCPSO_USER_TIMEOUT:
		icsk->icsk_user_timeout = static_cast<u32>(msecs_to_jiffies(static_cast<unsigned int>(val)));
		return 0;
	case opts::TCPSO_REPAIR:
		if (val == 1) {
			tp->repair = 1;
			sk->skc_reuse = SK_FORCE_REUSE;
			tp->repair_queue = TCP_NO_QUEUE;
		} else {
			tp->repair = 0;
			sk->skc_reuse = SK_NO_REUSE;
			tcp_send_window_probe(sk);
		}
		return 0;
	case opts::TCPSO_REPAIR_QUEUE:
		tp->repair_queue = static_cast<u8>(val);
		return 0;
	case opts::TCPSO_QUEUE_SEQ:
		if (tp->repair_queue == TCP_SEND_QUEUE)
			tp->write_seq = static_cast<u32>(val);
		else
			tp->rcv_nxt = static_cast<u32>(val);
		return 0;
	case opts::TCPSO_REPAIR_OPTIONS:
		return tcp_repair_options_est(tp, optval, optlen);
	case opts::TCPSO_FASTOPEN:
		return tcp_fastopen_set_limit(sk, val);
	case opts::TCPSO_TIMESTAMP:
		tp->tsoffset = static_cast<u32>(val) - tcp_time_stamp();
		return 0;
	case opts::TCPSO_NOTSENT_LOWAT:
		tp->notsent_lowat = static_cast<u32>(val);
		sk->sk_write_space(sk);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int set_congestion(struct sock *sk, char __user *optval, unsigned int optlen)
{
	if (optlen < 1)
		return -EINVAL;
	char name[TCP_CA_NAME_MAX];
	const unsigned int len = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
	if (copy_from_user(name, optval, len))
		return -EFAULT;
	name[len] = '\0';
	SockLockGuard lock(sk);
	return tcp_set_congestion_control(sk, name);
}

int do_tcp_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (optname == opts::TCPSO_CONGESTION)
		return set_congestion(sk, optval, optlen);
	if (optname == opts::TCPSO_MD5_SIGNATURE) {
		// The family parses the key record; one without a parser has no
		// signatures to offer.
		const struct tcp_sock_af_ops *ops = tcp_sk(sk)->af_specific;
		if (!ops || !ops->md5_parse)
			return -ENOPROTOOPT;
		SockLockGuard lock(sk);
		return ops->md5_parse(sk, optval, static_cast<int>(optlen > INT_MAX ? INT_MAX : optlen));
	}
	int val;
	if (const int err = sockopt_int_from_user(optval, optlen, &val))
		return err;
	SockLockGuard lock(sk);
	return set_option_locked(sk, optname, val, optval, optlen);
}

// Copies min(the caller's length, size) bytes of value out and stores that
// length.
int copy_option_out(const void *value, unsigned int size, int user_len, char __user *optval, int __user *optlen)
{
	const unsigned int len = opts::copy_length(user_len, size);
	if (put_user(static_cast<int>(len), optlen))
		return -EFAULT;
	if (copy_to_user(optval, value, len))
		return -EFAULT;
	return 0;
}

// The value of an integer option (the error table already passed).
int int_option_value(const struct sock *sk, int optname)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	switch (optname) {
	case opts::TCPSO_NO_DELAY:
		return (tp->nonagle & TCP_NAGLE_OFF) ? 1 : 0;
	case opts::TCPSO_MAX_SEGMENT:
		if (tp->repair)
			return tp->rx_opt.mss_clamp;
		if (!tp->mss_cache && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
			return tp->rx_opt.user_mss;
		return static_cast<int>(tp->mss_cache);
	case opts::TCPSO_CORK:
		return (tp->nonagle & TCP_NAGLE_CORK) ? 1 : 0;
	case opts::TCPSO_KEEP_IDLE:
		return static_cast<int>(keepalive_time_when(tp) / HZ);
	case opts::TCPSO_KEEP_INTERVAL:
		return static_cast<int>(keepalive_intvl_when(tp) / HZ);
	case opts::TCPSO_KEEP_COUNT:
		return keepalive_probes(tp);
	case opts::TCPSO_SYN_COUNT:
		return icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
	case opts::TCPSO_LINGER2:
		if (tp->linger2 < 0)
			return tp->linger2;
		return (tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout) / HZ;
	case opts::TCPSO_DEFER_ACCEPT:
		return opts::retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept, defer_timeout_seconds,
					     defer_rto_max_seconds);
	case opts::TCPSO_WINDOW_CLAMP:
		return static_cast<int>(tp->window_clamp);
	case opts::TCPSO_QUICK_ACK:
		return icsk->icsk_ack.pingpong ? 0 : 1;
	case opts::TCPSO_THIN_LINEAR_TIMEOUTS:
		return tp->thin_lto;
	case opts::TCPSO_THIN_DUPACK:
		return tp->thin_dupack;
	case opts::TCPSO_USER_TIMEOUT:
		return static_cast<int>(jiffies_to_msecs(icsk->icsk_user_timeout));
	case opts::TCPSO_REPAIR:
		return tp->repair;
	case opts::TCPSO_REPAIR_QUEUE:
		return tp->repair_queue;
	case opts::TCPSO_QUEUE_SEQ:
		return static_cast<int>(tp->repair_queue == TCP_SEND_QUEUE ? tp->write_seq : tp->rcv_nxt);
	case opts::TCPSO_FASTOPEN: {
		const struct fastopen_queue *fastopenq = icsk->icsk_accept_queue.fastopenq;
		return fastopenq ? fastopenq->max_qlen : 0;
	}
	case opts::TCPSO_TIMESTAMP:
		return static_cast<int>(tcp_time_stamp() + tp->tsoffset);
	case opts::TCPSO_NOTSENT_LOWAT:
		return static_cast<int>(tp->notsent_lowat);
	default:
		return 0;
	}
}

int do_tcp_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	int len;
	if (get_user(len, optlen))
		return -EFAULT;

	if (optname == opts::TCPSO_INFO) {
		struct tcp_info info;
		tcp_get_info(sk, &info);
		return copy_option_out(&info, sizeof(info), len, optval, optlen);
	}
	if (optname == opts::TCPSO_CONGESTION) {
		char name[TCP_CA_NAME_MAX];
		memcpy(name, inet_csk(sk)->icsk_ca_ops->name, sizeof(name));
		return copy_option_out(name, sizeof(name), len, optval, optlen);
	}
	if (const int err = opts::get_error(optname, view_of(sk, false)))
		return err;
	const int val = int_option_value(sk, optname);
	return copy_option_out(&val, sizeof(val), len, optval, optlen);
}

u64 pacing_rate_of(u32 rate) { return rate == ~0u ? ~0ull : rate; }

} // namespace

static_assert(sizeof(struct tcp_info) == tcp_sockopt_rules::tcp_info_size, "the info option returns 120 bytes");
static_assert(TCP_CA_NAME_MAX == tcp_sockopt_rules::congestion_name_size, "congestion names are 16 bytes");

extern "C" {

void tcp_get_info(const struct sock *sk, struct tcp_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = tcp_time_stamp();

	memset(info, 0, sizeof(*info));
	info->tcpi_state = sk->sk_state;
	info->tcpi_ca_state = icsk->icsk_ca_state;
	info->tcpi_retransmits = icsk->icsk_retransmits;
	info->tcpi_probes = icsk->icsk_probes_out;
	info->tcpi_backoff = icsk->icsk_backoff;

	if (tp->rx_opt.tstamp_ok)
		info->tcpi_options |= opts::TCPI_OPT_TIMESTAMPS;
	if (tcp_is_sack(tp))
		info->tcpi_options |= opts::TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_ok) {
		info->tcpi_options |= opts::TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
		info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
	}
	if (tp->ecn_flags & TCP_ECN_OK)
		info->tcpi_options |= opts::TCPI_OPT_ECN;
	if (tp->ecn_flags & TCP_ECN_SEEN)
		info->tcpi_options |= opts::TCPI_OPT_ECN_SEEN;
	if (tp->syn_data_acked)
		info->tcpi_options |= opts::TCPI_OPT_SYN_DATA;

	info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
	info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;

	if (sk->sk_state == TCP_LISTEN) {
		info->tcpi_unacked = sk->sk_ack_backlog;
		info->tcpi_sacked = sk->sk_max_ack_backlog;
	} else {
		info->tcpi_unacked = tp->packets_out;
		info->tcpi_sacked = tp->sacked_out;
	}
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fackets_out;

	info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
	info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
	info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);

	info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	info->tcpi_rtt = tp->srtt_us >> 3;
	info->tcpi_rttvar = tp->mdev_us >> 2;
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_snd_cwnd = tp->snd_cwnd;
	info->tcpi_advmss = tp->advmss;
	info->tcpi_reordering = tp->reordering;
	info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rcv_rtt_est.rtt) >> 3;
	info->tcpi_rcv_space = static_cast<u32>(tp->rcvq_space.space);
	info->tcpi_total_retrans = tp->total_retrans;
	info->tcpi_pacing_rate = pacing_rate_of(sk->sk_pacing_rate);
	info->tcpi_max_pacing_rate = pacing_rate_of(sk->sk_max_pacing_rate);
}
EXPORT_SYMBOL_GPL(tcp_get_info);

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_setsockopt);

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_getsockopt);

} // extern "C"
