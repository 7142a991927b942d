// What TCP learnt per pair of local and remote address on earlier
// connections: RTT and its variance, the slow-start threshold, the
// congestion window and the reordering degree. Each namespace keeps its
// own hash table of entries; a connection reads its entry when the
// handshake ends (tcp_init_metrics) and writes it when it closes
// (tcp_update_metrics) unless tcp_no_metrics_save is set. The generic
// netlink family "tcp_metrics" lists, reads and deletes entries.
//
// Chains are read under RCU; insertion, reuse of the oldest entry of a
// long chain and deletion take tcp_metrics_lock with bottom halves off.
// Entries are freed a grace period after they leave their chain.
#include <varno/byteorder.h>
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/inet_sock.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/mmzone.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/bottom_half.h>
#include <varno/inet_timewait_sock.h>
#include <varno/seqlock.h>
#include <varno/time.h>
#include <varno/vmalloc.h>
#include <uapi/varno/genetlink.h>
#include <uapi/varno/rtnetlink.h>

#include "tcp_metrics_internal.h"

#include <varno/ktime.h>

namespace {

inline constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ; // refreshed from the route after an hour
inline constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
inline constexpr u32 TCP_RTO_FALLBACK_US = 3 * USEC_PER_SEC;
inline constexpr u32 USEC_PER_MSEC = 1000;
inline constexpr u32 TCP_METRICS_TS_MEMORY = 60; // seconds

// Serialises insertion, reuse and deletion in every namespace's table.
DEFINE_SPINLOCK(tcp_metrics_lock);

int tcp_metrics_net_id;

struct tcp_metrics_net *metrics_net(struct net *net)
{
	return static_cast<struct tcp_metrics_net *>(net_generic(net, tcp_metrics_net_id));
}

// Boot option "tcpmhash_entries=": the table size of every namespace.
unsigned int tcpmhash_entries;

int __init set_tcpmhash_entries(char *str)
{
	unsigned long value;
	if (!boot_option_ulong(str, &value))
		return 0;
	tcpmhash_entries = static_cast<unsigned int>(value);
	return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

bool tcp_metric_locked(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return tm->tcpm_lock & (1u << idx);
}

// The route's view of each metric, in the entry's order.
constexpr int route_metric_of[TCP_METRIC_MAX + 1] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
						     RTAX_REORDERING};

void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
	tm->tcpm_stamp = jiffies;
	const u32 route_locks = dst_metric_raw(dst, RTAX_LOCK);
	u32 locks = 0;
	for (int i = 0; i <= TCP_METRIC_MAX; i++)
		if (route_locks & (1u << route_metric_of[i]))
			locks |= 1u << i;
	tm->tcpm_lock = locks;
	// The route keeps times in milliseconds with the estimator's scale
	// factors; the entry keeps microseconds.
	tm->tcpm_vals[TCP_METRIC_RTT] = dst_metric_raw(dst, RTAX_RTT) * USEC_PER_MSEC;
	tm->tcpm_vals[TCP_METRIC_RTTVAR] = dst_metric_raw(dst, RTAX_RTTVAR) * USEC_PER_MSEC;
	tm->tcpm_vals[TCP_METRIC_SSTHRESH] = dst_metric_raw(dst, RTAX_SSTHRESH);
	tm->tcpm_vals[TCP_METRIC_CWND] = dst_metric_raw(dst, RTAX_CWND);
	tm->tcpm_vals[TCP_METRIC_REORDERING] = dst_metric_raw(dst, RTAX_REORDERING);
	tm->tcpm_ts = 0;
	tm->tcpm_ts_stamp = 0;
	if (fastopen_clear) {
		tm->tcpm_fastopen.mss = 0;
		tm->tcpm_fastopen.syn_loss = 0;
		tm->tcpm_fastopen.cookie.len = 0;
	}
}

void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
	if (tm && time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT))
		tcpm_suck_dst(tm, dst, false);
}

bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	if (a->family != b->family)
		return false;
	if (a->family == AF_INET)
		return a->a4[0] == b->a4[0];
	return memcmp(a->a4, b->a4, sizeof(a->a4)) == 0;
}

// The reuse marker: the chain was walked deeper than the reclaim depth.
struct tcp_metrics_block *const TCP_METRICS_RECLAIM_PTR = reinterpret_cast<struct tcp_metrics_block *>(1);

struct tcp_metrics_block *tcp_get_encode(struct tcp_metrics_block *tm, int depth)
{
	if (tm)
		return tm;
	return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

// Under RCU.
struct tcp_metrics_block *__tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
					    struct tcpm_hash_bucket *bucket)
{
	int depth = 0;
	for (struct tcp_metrics_block *tm = rcu_dereference(bucket->chain); tm;
	     tm = rcu_dereference(tm->tcpm_next)) {
		if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr))
			return tm;
		depth++;
	}
	return tcp_get_encode(nullptr, depth);
}

struct tcp_metrics_block *tcpm_new(struct net *net, const struct dst_entry *dst, const struct inetpeer_addr *saddr,
				   const struct inetpeer_addr *daddr, unsigned int hash)
{
	struct tcp_metrics_net *mn = metrics_net(net);
	struct tcpm_hash_bucket *bucket = &mn->hash[hash];
	SpinLockBhGuard guard(tcp_metrics_lock);

	// Another processor may have added it meanwhile.
	struct tcp_metrics_block *tm = __tcp_get_metrics(saddr, daddr, bucket);
	bool reclaim = tm == TCP_METRICS_RECLAIM_PTR;
	if (reclaim) {
		tm = nullptr;
	} else if (tm) {
		tcpm_check_stamp(tm, dst);
		return tm;
	}

	if (reclaim) {
		// The chain is long: the oldest entry takes the new addresses.
		struct tcp_metrics_block *oldest = bucket->chain;
		for (tm = oldest->tcpm_next; tm; tm = tm->tcpm_next)
			if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
				oldest = tm;
		tm = oldest;
	} else {
		tm = static_cast<struct tcp_metrics_block *>(kzalloc(sizeof(*tm), GFP_ATOMIC));
		if (!tm)
			return nullptr;
	}
	tm->tcpm_saddr = *saddr;
	tm->tcpm_daddr = *daddr;
	tcpm_suck_dst(tm, dst, true);
	if (!reclaim) {
		tm->tcpm_next = bucket->chain;
		rcu_assign_pointer(bucket->chain, tm);
	}
	return tm;
}

inetpeer_addr ipv4_addr(u32 address)
{
	inetpeer_addr a = {};
	a.a4[0] = address;
	a.family = AF_INET;
	return a;
}

// The entry of the socket's addresses; with create, made (or an old one
// reused) when missing. Under RCU.
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create)
{
	if (sk->sk_family != AF_INET)
		return nullptr;
	return tcpm_lookup(sock_net(sk), dst, inet_sk(sk)->inet_saddr, sk->skc_daddr, create);
}

u32 seconds_now() { return static_cast<u32>(get_seconds()); }

// Keeps the peer's last timestamp when the entry's is not newer, or when
// the entry's is older than the memory and not later than ours.
void remember_stamp(struct tcp_metrics_block *tm, u32 ts_recent, long ts_recent_stamp)
{
	if (static_cast<s32>(tm->tcpm_ts - ts_recent) <= 0 ||
	    (seconds_now() - tm->tcpm_ts_stamp > TCP_METRICS_TS_MEMORY &&
	     tm->tcpm_ts_stamp <= static_cast<u32>(ts_recent_stamp))) {
		tm->tcpm_ts_stamp = static_cast<u32>(ts_recent_stamp);
		tm->tcpm_ts = ts_recent;
	}
}

// Guards every entry's tcpm_fastopen; writers with bottom halves off.
DEFINE_SEQLOCK(fastopen_seqlock);

// Runs use on the entry of the socket's route destination, under RCU
// (made when create); false when the socket has no route or there is no
// entry.
template <typename Use> bool with_socket_metrics(struct sock *sk, bool create, Use use)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	if (!dst)
		return false;
	RcuReadGuard rcu;
	struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, create);
	if (!tm)
		return false;
	use(tm);
	return true;
}

} // namespace

extern "C" {

unsigned int tcp_metrics_hash_index(const struct tcp_metrics_net *mn, const struct inetpeer_addr *daddr)
{
	u32 h;
	if (daddr->family == AF_INET) {
		h = daddr->a4[0];
	} else {
		const u64 high = (static_cast<u64>(daddr->a4[0]) << 32) | daddr->a4[1];
		const u64 low = (static_cast<u64>(daddr->a4[2]) << 32) | daddr->a4[3];
		const u64 folded = high ^ low;
		h = static_cast<u32>(folded >> 32) ^ static_cast<u32>(folded);
	}
	return (h * 0x9e370001u) >> (32 - mn->hash_log);
}

// At the end of a handshake: what the cache knows seeds the connection.
void tcp_init_metrics(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 crtt = 0;

	if (dst) {
		dst_confirm(dst);
		RcuReadGuard rcu;
		struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
		if (tm) {
			if (tcp_metric_locked(tm, TCP_METRIC_CWND))
				tp->snd_cwnd_clamp = tm->tcpm_vals[TCP_METRIC_CWND];
			const u32 ssthresh = tm->tcpm_vals[TCP_METRIC_SSTHRESH];
			if (ssthresh) {
				tp->snd_ssthresh = ssthresh < tp->snd_cwnd_clamp ? ssthresh : tp->snd_cwnd_clamp;
			} else {
				// The handshake may have lowered it needlessly.
				tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
			}
			const u32 reordering = tm->tcpm_vals[TCP_METRIC_REORDERING];
			if (reordering && tp->reordering != reordering) {
				tp->rx_opt.sack_ok &= ~TCP_FACK_ENABLED;
				tp->do_early_retrans = 0;
				tp->reordering = static_cast<u8>(reordering);
			}
			crtt = tm->tcpm_vals[TCP_METRIC_RTT];
		}
	}

	if (crtt > tp->srtt_us) {
		// A larger RTT was seen before than the handshake measured:
		// start the RTO from it, leaving the estimator alone.
		const u32 c = static_cast<u32>(usecs_to_jiffies(crtt / 8));
		const u32 twice = 2 * c;
		inet_csk(sk)->icsk_rto = c + (twice > tcp_rto_min(sk) ? twice : tcp_rto_min(sk));
	} else if (tp->srtt_us == 0) {
		// No sample from the handshake (RFC 6298 5.7): 3 s.
		tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = TCP_RTO_FALLBACK_US;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	// More than one lost SYN or SYN-ACK starts the window at one segment.
	tp->snd_cwnd = tp->total_retrans > 1 ? 1 : tcp_init_cwnd(tp, dst);
	tp->snd_cwnd_stamp = tcp_time_stamp();
}

// When a connection closes: what it learnt goes into the cache.
void tcp_update_metrics(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (sysctl_tcp_nometrics_save || !dst)
		return;
	if (dst->flags & DST_HOST)
		dst_confirm(dst);

	RcuReadGuard rcu;
	if (icsk->icsk_backoff || !tp->srtt_us) {
		// No valid RTT estimate: forget the cached one.
		struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, false);
		if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
			tm->tcpm_vals[TCP_METRIC_RTT] = 0;
		return;
	}
	struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
	if (!tm)
		return;
	tcp_metrics_learn(tm, tp, icsk->icsk_ca_state, static_cast<u32>(sysctl_tcp_reordering));
	tm->tcpm_stamp = jiffies;
}

// The arithmetic of tcp_update_metrics on an entry (steps 1 to 5).
void tcp_metrics_learn(struct tcp_metrics_block *tm, const struct tcp_sock *tp, u8 ca_state, u32 default_reordering)
{
	u32 *vals = tm->tcpm_vals;
	const s32 m = static_cast<s32>(vals[TCP_METRIC_RTT] - tp->srtt_us);
	if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
		// A larger new RTT replaces the old; a smaller one is averaged
		// in (overestimating is the safer side).
		vals[TCP_METRIC_RTT] = m <= 0 ? tp->srtt_us : vals[TCP_METRIC_RTT] - static_cast<u32>(m >> 3);
	}
	if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
		u32 v = static_cast<u32>(m < 0 ? -m : m) / 2;
		if (v < tp->mdev_us)
			v = tp->mdev_us;
		u32 &var = vals[TCP_METRIC_RTTVAR];
		if (v >= var)
			var = v;
		else
			var -= (var - v) >> 2;
	}

	if (tcp_in_initial_slowstart(tp)) {
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			const u32 stored = vals[TCP_METRIC_SSTHRESH];
			if (stored && (tp->snd_cwnd >> 1) > stored)
				vals[TCP_METRIC_SSTHRESH] = tp->snd_cwnd >> 1;
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND) && tp->snd_cwnd > vals[TCP_METRIC_CWND])
			vals[TCP_METRIC_CWND] = tp->snd_cwnd;
	} else if (tp->snd_cwnd > tp->snd_ssthresh && ca_state == TCP_CA_Open) {
		// Congestion avoidance: the window means something.
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			const u32 half = tp->snd_cwnd >> 1;
			vals[TCP_METRIC_SSTHRESH] = half > tp->snd_ssthresh ? half : tp->snd_ssthresh;
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
			vals[TCP_METRIC_CWND] = (vals[TCP_METRIC_CWND] + tp->snd_cwnd) >> 1;
	} else {
		// The window is not meaningful (loss, application limited).
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
			vals[TCP_METRIC_CWND] = (vals[TCP_METRIC_CWND] + tp->snd_ssthresh) >> 1;
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			const u32 stored = vals[TCP_METRIC_SSTHRESH];
			if (stored && tp->snd_ssthresh > stored)
				vals[TCP_METRIC_SSTHRESH] = tp->snd_ssthresh;
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
			if (vals[TCP_METRIC_REORDERING] < tp->reordering && tp->reordering != default_reordering)
				vals[TCP_METRIC_REORDERING] = tp->reordering;
		}
	}
}

struct tcp_metrics_block *tcpm_lookup(struct net *net, const struct dst_entry *dst, u32 saddr, u32 daddr,
				      bool create)
{
	const inetpeer_addr s = ipv4_addr(saddr);
	const inetpeer_addr d = ipv4_addr(daddr);
	auto *tn = metrics_net(net);
	const unsigned int hash = tcp_metrics_hash_index(tn, &d);
	struct tcp_metrics_block *tm = __tcp_get_metrics(&s, &d, &tn->hash[hash]);
	if (tm == TCP_METRICS_RECLAIM_PTR)
		tm = nullptr;
	if (!tm && create)
		return tcpm_new(net, dst, &s, &d, hash);
	tcpm_check_stamp(tm, dst);
	return tm;
}

// ---- Timestamp memory ----

bool tcp_remember_stamp(struct sock *sk)
{
	return with_socket_metrics(sk, true, [sk](struct tcp_metrics_block *tm) {
		const struct tcp_sock *tp = tcp_sk(sk);
		remember_stamp(tm, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
	});
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
	if (tw->__tw_common.skc_family != AF_INET)
		return false;
	const struct tcp_timewait_sock *tcptw = tcp_twsk(reinterpret_cast<struct sock *>(tw));
	struct tcp_metrics_net *mn = metrics_net(twsk_net(tw));
	const inetpeer_addr saddr = ipv4_addr(tw->__tw_common.skc_rcv_saddr);
	const inetpeer_addr daddr = ipv4_addr(tw->__tw_common.skc_daddr);
	RcuReadGuard rcu;
	// An existing entry only: no creation and no reload from a route.
	struct tcp_metrics_block *tm =
		__tcp_get_metrics(&saddr, &daddr, &mn->hash[tcp_metrics_hash_index(mn, &daddr)]);
	if (!tm || tm == TCP_METRICS_RECLAIM_PTR)
		return false;
	remember_stamp(tm, tcptw->tw_ts_recent, tcptw->tw_ts_recent_stamp);
	return true;
}

void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
	RcuReadGuard rcu;
	struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
	if (!tm)
		return;
	struct tcp_sock *tp = tcp_sk(sk);
	if (seconds_now() <= tm->tcpm_ts_stamp + TCP_METRICS_TS_MEMORY) {
		tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
		tp->rx_opt.ts_recent = tm->tcpm_ts;
	}
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check)
{
	if (!dst)
		return false;
	RcuReadGuard rcu;
	const struct tcp_metrics_block *tm =
		tcpm_lookup(dev_net(dst->dev), dst, ir_loc_addr(req), ir_rmt_addr(req), false);
	if (paws_check) {
		// The SYN's timestamp may not go back behind what the peer sent
		// within the memory.
		return !(tm && seconds_now() - tm->tcpm_ts_stamp < TCP_METRICS_TS_MEMORY &&
			 static_cast<s32>(tm->tcpm_ts - req->ts_recent) > 1);
	}
	return tm && tm->tcpm_vals[TCP_METRIC_RTT] && tm->tcpm_ts_stamp;
}

// ---- The Fast Open client's cache ----

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
			    unsigned long *last_syn_loss)
{
	*syn_loss = 0;
	*last_syn_loss = 0;
	with_socket_metrics(sk, false, [&](struct tcp_metrics_block *tm) {
		const struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
		unsigned int seq;
		do {
			seq = read_seqbegin(&fastopen_seqlock);
			if (tfom->mss)
				*mss = tfom->mss;
			*cookie = tfom->cookie;
			*syn_loss = tfom->syn_loss;
			*last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
		} while (read_seqretry(&fastopen_seqlock, seq));
	});
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost)
{
	with_socket_metrics(sk, true, [&](struct tcp_metrics_block *tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
		BottomHalvesOff bh;
		write_seqlock(&fastopen_seqlock);
		if (mss)
			tfom->mss = mss;
		if (cookie && cookie->len > 0)
			tfom->cookie = *cookie;
		if (syn_lost) {
			++tfom->syn_loss;
			tfom->last_syn_loss = jiffies;
		} else {
			tfom->syn_loss = 0;
		}
		write_sequnlock(&fastopen_seqlock);
	});
}

} // extern "C"

// ---------------------------------------------------------------------------
// Per-namespace tables.

namespace {

unsigned int table_log(unsigned int entries)
{
	unsigned int log = 0;
	while ((1u << log) < entries && log < 24)
		log++;
	return log;
}

int tcp_net_metrics_init(struct net *net)
{
	struct tcp_metrics_net *mn = metrics_net(net);
	unsigned int slots = tcpmhash_entries;
	if (!slots)
		slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
	mn->hash_log = table_log(slots);
	const size_t size = sizeof(struct tcpm_hash_bucket) << mn->hash_log;
	mn->hash = static_cast<struct tcpm_hash_bucket *>(kzalloc(size, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN));
	if (!mn->hash)
		mn->hash = static_cast<struct tcpm_hash_bucket *>(vzalloc(size));
	return mn->hash ? 0 : -ENOMEM;
}

// No reader is left: every entry goes at once.
void tcp_net_metrics_exit(struct net *net)
{
	struct tcp_metrics_net *mn = metrics_net(net);
	for (unsigned int i = 0; i < (1u << mn->hash_log); i++) {
		struct tcp_metrics_block *tm = mn->hash[i].chain;
		while (tm) {
			struct tcp_metrics_block *next = tm->tcpm_next;
			kfree(tm);
			tm = next;
		}
	}
	kvfree(mn->hash);
}

constinit struct pernet_operations tcp_net_metrics_ops = {
	.list = {nullptr, nullptr},
	.init = tcp_net_metrics_init,
	.exit = tcp_net_metrics_exit,
	.exit_batch = nullptr,
	.id = &tcp_metrics_net_id,
	.size = sizeof(struct tcp_metrics_net),
};

// ---------------------------------------------------------------------------
// The generic netlink family "tcp_metrics".

enum : u8 {
	TCP_METRICS_CMD_UNSPEC = 0,
	TCP_METRICS_CMD_GET = 1,
	TCP_METRICS_CMD_DEL = 2,
};

enum : int {
	TCP_METRICS_ATTR_UNSPEC = 0,
	TCP_METRICS_ATTR_ADDR_IPV4 = 1,
	TCP_METRICS_ATTR_ADDR_IPV6 = 2,
	TCP_METRICS_ATTR_AGE = 3,
	TCP_METRICS_ATTR_TW_TSVAL = 4,
	TCP_METRICS_ATTR_TW_TS_STAMP = 5,
	TCP_METRICS_ATTR_VALS = 6,
	TCP_METRICS_ATTR_FOPEN_MSS = 7,
	TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8,
	TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9,
	TCP_METRICS_ATTR_FOPEN_COOKIE = 10,
	TCP_METRICS_ATTR_SADDR_IPV4 = 11,
	TCP_METRICS_ATTR_SADDR_IPV6 = 12,
	TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_SADDR_IPV6,
};

// Only the destination attributes are checked by the policy.
constexpr struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
	{NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_BINARY, 16}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0},
	{NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0},
	{NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0},
};

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb);
int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info);

constexpr struct genl_ops tcp_metrics_nl_ops[] = {
	{tcp_metrics_nl_policy, tcp_metrics_nl_cmd_get, tcp_metrics_nl_dump, nullptr, TCP_METRICS_CMD_GET, 0,
	 GENL_ADMIN_PERM},
	{tcp_metrics_nl_policy, tcp_metrics_nl_cmd_del, nullptr, nullptr, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM},
};

struct genl_family tcp_metrics_nl_family = {
	.id = 0,
	.hdrsize = 0,
	.name = "tcp_metrics",
	.version = 1,
	.maxattr = TCP_METRICS_ATTR_MAX,
	.netnsok = true,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = tcp_metrics_nl_ops,
	.mcgrps = nullptr,
	.n_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]),
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.family_list = {nullptr, nullptr},
	.module = nullptr,
};

int put_addr(struct sk_buff *msg, int v4_type, int v6_type, const struct inetpeer_addr *a)
{
	if (a->family == AF_INET)
		return nla_put(msg, v4_type, 4, &a->a4[0]);
	if (a->family == AF_INET6)
		return nla_put(msg, v6_type, 16, a->a4);
	return -EAFNOSUPPORT;
}

int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm)
{
	if (const int err = put_addr(msg, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6, &tm->tcpm_daddr))
		return err == -EAFNOSUPPORT ? err : -EMSGSIZE;
	if (put_addr(msg, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, &tm->tcpm_saddr))
		return -EMSGSIZE;
	if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->tcpm_stamp)))
		return -EMSGSIZE;
	if (tm->tcpm_ts_stamp) {
		const s32 since = static_cast<s32>(get_seconds() - tm->tcpm_ts_stamp);
		if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, since) ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts))
			return -EMSGSIZE;
	}

	struct nlattr *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
	if (!nest)
		return -EMSGSIZE;
	int put = 0;
	for (int i = 0; i <= TCP_METRIC_MAX; i++) {
		const u32 val = tm->tcpm_vals[i];
		if (!val)
			continue;
		if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
			// Microseconds first, then milliseconds (at least 1).
			const int us_type = (i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US : TCP_METRIC_RTTVAR_US) + 1;
			const u32 ms = val / USEC_PER_MSEC ? val / USEC_PER_MSEC : 1;
			if (nla_put_u32(msg, us_type, val) || nla_put_u32(msg, i + 1, ms))
				return -EMSGSIZE;
		} else if (nla_put_u32(msg, i + 1, val)) {
			return -EMSGSIZE;
		}
		put++;
	}
	if (put)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);

	const struct tcp_fastopen_metrics tfom = tm->tcpm_fastopen;
	if (tfom.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom.mss))
		return -EMSGSIZE;
	if (tfom.syn_loss && (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom.syn_loss) ||
			      nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
					  jiffies_to_msecs(jiffies - tfom.last_syn_loss))))
		return -EMSGSIZE;
	if (tfom.cookie.len > 0 &&
	    nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom.cookie.len, tfom.cookie.val))
		return -EMSGSIZE;
	return 0;
}

int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb, struct tcp_metrics_block *tm)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
				NLM_F_MULTI, TCP_METRICS_CMD_GET);
	if (!hdr)
		return -EMSGSIZE;
	if (tcp_metrics_fill_info(skb, tm) < 0) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	return genlmsg_end(skb, hdr);
}

// A resumable walk: args[0] the bucket, args[1] the place in its chain.
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct tcp_metrics_net *mn = metrics_net(net);
	const unsigned int max_rows = 1u << mn->hash_log;
	unsigned int row = static_cast<unsigned int>(cb->args[0]);
	int s_col = static_cast<int>(cb->args[1]);
	for (; row < max_rows; row++, s_col = 0) {
		RcuReadGuard rcu;
		int col = 0;
		for (struct tcp_metrics_block *tm = rcu_dereference(mn->hash[row].chain); tm;
		     tm = rcu_dereference(tm->tcpm_next), col++) {
			if (col < s_col)
				continue;
			if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
				cb->args[0] = row;
				cb->args[1] = col;
				return static_cast<int>(skb->len);
			}
		}
	}
	cb->args[0] = row;
	cb->args[1] = 0;
	return static_cast<int>(skb->len);
}

// The address of an attribute pair (IPv4 or IPv6): 0, -EINVAL for an IPv6
// one of the wrong length, or missing_error without either.
int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, int v4, int v6, int missing_error)
{
	*addr = {};
	if (const struct nlattr *a = info->attrs[v4]) {
		addr->family = AF_INET;
		addr->a4[0] = nla_get_u32(a);
		return 0;
	}
	if (const struct nlattr *a = info->attrs[v6]) {
		if (nla_len(a) != 16)
			return -EINVAL;
		addr->family = AF_INET6;
		memcpy(addr->a4, nla_data(a), 16);
		return 0;
	}
	return missing_error;
}

int parse_nl_addrs(struct genl_info *info, struct inetpeer_addr *daddr, struct inetpeer_addr *saddr, bool *src)
{
	if (const int err = parse_nl_addr(info, daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6,
					  -EAFNOSUPPORT))
		return err;
	const int err = parse_nl_addr(info, saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, 1);
	if (err < 0)
		return err;
	*src = err == 0;
	return 0;
}

int tcp_metrics_nl_cmd_get(struct sk_buff *, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	bool src = false;
	if (const int err = parse_nl_addrs(info, &daddr, &saddr, &src))
		return err;

	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
				  info->genlhdr->cmd);
	if (!reply) {
		kfree_skb(msg);
		return -EMSGSIZE;
	}
	struct net *net = genl_info_net(info);
	struct tcp_metrics_net *mn = metrics_net(net);
	int ret = -ESRCH;
	{
		RcuReadGuard rcu;
		const unsigned int hash = tcp_metrics_hash_index(mn, &daddr);
		for (struct tcp_metrics_block *tm = rcu_dereference(mn->hash[hash].chain); tm;
		     tm = rcu_dereference(tm->tcpm_next)) {
			if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr))) {
				ret = tcp_metrics_fill_info(msg, tm);
				break;
			}
		}
	}
	if (ret < 0) {
		kfree_skb(msg);
		return ret;
	}
	genlmsg_end(msg, reply);
	return genlmsg_reply(msg, info);
}

void tcp_metrics_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct tcp_metrics_block, rcu_head));
}

// Every entry of every bucket: detached under the lock, freed after a
// grace period.
void tcp_metrics_flush_all(struct net *net)
{
	struct tcp_metrics_net *mn = metrics_net(net);
	for (unsigned int row = 0; row < (1u << mn->hash_log); row++) {
		struct tcp_metrics_block *tm;
		{
			SpinLockBhGuard guard(tcp_metrics_lock);
			tm = mn->hash[row].chain;
			rcu_assign_pointer(mn->hash[row].chain, static_cast<struct tcp_metrics_block *>(nullptr));
		}
		while (tm) {
			struct tcp_metrics_block *next = tm->tcpm_next;
			call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
			tm = next;
		}
	}
}

int tcp_metrics_nl_cmd_del(struct sk_buff *, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	bool src = false;
	const int err = parse_nl_addrs(info, &daddr, &saddr, &src);
	struct net *net = genl_info_net(info);
	if (err == -EAFNOSUPPORT) {
		tcp_metrics_flush_all(net);
		return 0;
	}
	if (err)
		return err;

	struct tcp_metrics_net *mn = metrics_net(net);
	const unsigned int hash = tcp_metrics_hash_index(mn, &daddr);
	bool found = false;
	SpinLockBhGuard guard(tcp_metrics_lock);
	struct tcp_metrics_block **pp = &mn->hash[hash].chain;
	while (struct tcp_metrics_block *tm = *pp) {
		if (addr_same(&tm->tcpm_daddr, &daddr) && (!src || addr_same(&tm->tcpm_saddr, &saddr))) {
			rcu_assign_pointer(*pp, tm->tcpm_next);
			call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
			found = true;
		} else {
			pp = &tm->tcpm_next;
		}
	}
	return found ? 0 : -ESRCH;
}

} // namespace

extern "C" void __init tcp_metrics_init(void)
{
	if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (genl_register_family(&tcp_metrics_nl_family) < 0) {
		pr_err("%s: Could not register the generic netlink family\n", "tcp_metrics_init");
		unregister_pernet_subsys(&tcp_net_metrics_ops);
	}
}
