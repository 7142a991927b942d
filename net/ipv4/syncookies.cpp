// SYN cookies over IPv4: a listener whose SYN table overflows (or every
// listener, with tcp_syncookies 2) answers a SYN without keeping a
// request. The SYN-ACK's sequence number is a cookie made of a keyed hash
// of the connection's addresses and ports, the peer's ISN, a minute
// counter and the index of the peer's MSS in a small table; with
// timestamps, the SYN-ACK's timestamp carries the peer's window scale,
// SACK and ECN in its low bits. The final ACK that matches no request is
// checked here, and a good one makes the request and the child at once.
#include <varno/byteorder.h>
#include <varno/cryptohash.h>
#include <varno/dst.h>
#include <varno/export.h>
#include <varno/inet_connection_sock.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <uapi/varno/rtnetlink.h>

#include "syncookie_rules.h"

namespace rules = syncookie_rules;

namespace {

inline constexpr unsigned int secret_words = 16 - 4 + SHA_DIGEST_WORDS;

// Two secrets of 17 words, filled once with random bytes; never stored
// anywhere else.
constinit u32 syncookie_secret[2][secret_words];

// The keyed hash: one SHA-1 compression of the tuple and the count with
// the secret as message tail and chaining value; the second word of the
// result. The scratch area lives on the stack of the caller's softirq.
u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
	net_get_random_once(syncookie_secret, sizeof(syncookie_secret));
	u32 tmp[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS];
	memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
	tmp[0] = saddr;
	tmp[1] = daddr;
	tmp[2] = (static_cast<u32>(sport) << 16) + dport;
	tmp[3] = count;
	sha_transform(tmp + 16, reinterpret_cast<const char *>(tmp), tmp + 16 + SHA_DIGEST_WORDS);
	const u32 result = tmp[17];
	memzero_explicit(tmp, sizeof(tmp));
	return result;
}

auto tuple_hash(const struct iphdr *iph, const struct tcphdr *th)
{
	return [iph, th](u32 count, int c) { return cookie_hash(iph->saddr, iph->daddr, th->source, th->dest, count, c); };
}

// The listener sent a cookie in the last 3 s (its overflow mark, kept in
// the listener's otherwise unused ts_recent_stamp).
bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
	const unsigned long last_overflow = static_cast<unsigned long>(tcp_sk(sk)->rx_opt.ts_recent_stamp);
	return time_after(jiffies, last_overflow + TCP_TIMEOUT_FALLBACK);
}

void tcp_synq_overflow(struct sock *sk) { tcp_sk(sk)->rx_opt.ts_recent_stamp = static_cast<long>(jiffies); }

} // namespace

extern "C" {

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u32 index = rules::mss_index(rules::msstab_v4, *mssp);
	*mssp = rules::msstab_v4[index];
	return rules::secure_syn_cookie(tuple_hash(iph, th), ntohl(th->seq), rules::cookie_counter(jiffies), index);
}
EXPORT_SYMBOL_GPL(__cookie_v4_init_sequence);

u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
	tcp_synq_overflow(sk);
	net_stats_inc(sock_net(sk), VARNO_MIB_SYNCOOKIESSENT);
	return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
	const u32 seq = ntohl(th->seq) - 1;
	const u32 index = rules::check_syn_cookie(tuple_hash(iph, th), cookie, seq, rules::cookie_counter(jiffies),
						  rules::max_counter_age);
	return index < rules::msstab_v4_size ? rules::msstab_v4[index] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v4_check);

u32 cookie_init_timestamp(struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	return rules::cookie_timestamp(
		tcp_time_stamp(), rules::timestamp_options(ireq->wscale_ok, ireq->snd_wscale, ireq->sack_ok, ireq->ecn_ok));
}

bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok)
{
	if (!tcp_opt->saw_tstamp) {
		tcp_clear_options(tcp_opt);
		return true;
	}
	const rules::timestamp_decoding d = rules::decode_timestamp(
		tcp_opt->rcv_tsecr, {sysctl_tcp_timestamps != 0, sysctl_tcp_sack != 0, net_ipv4(net)->sysctl_tcp_ecn != 0,
				     sysctl_tcp_window_scaling != 0});
	tcp_opt->sack_ok = d.sack_ok ? TCP_SACK_SEEN : 0;
	*ecn_ok = d.ecn_ok;
	if (d.wscale_ok) {
		tcp_opt->wscale_ok = 1;
		tcp_opt->snd_wscale = static_cast<u8>(d.snd_wscale);
	}
	return d.accept;
}
EXPORT_SYMBOL(cookie_check_timestamp);

bool cookie_ack_options(struct sock *sk, struct sk_buff *skb, int mss, struct tcp_options_received *tcp_opt,
			bool *ecn_ok)
{
	struct net *net = sock_net(sk);
	if (mss == 0) {
		net_stats_inc(net, VARNO_MIB_SYNCOOKIESFAILED);
		return false;
	}
	net_stats_inc(net, VARNO_MIB_SYNCOOKIESRECV);
	memset(tcp_opt, 0, sizeof(*tcp_opt));
	tcp_parse_options(skb, tcp_opt, 0, nullptr);
	*ecn_ok = false;
	return cookie_check_timestamp(tcp_opt, net, ecn_ok);
}
EXPORT_SYMBOL(cookie_ack_options);

void cookie_init_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req, u32 cookie, int mss,
			 const struct tcp_options_received *tcp_opt, bool ecn_ok)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	treq->rcv_isn = ntohl(th->seq) - 1;
	treq->rcv_nxt = treq->rcv_isn + 1;
	treq->snt_isn = cookie;
	req->mss = static_cast<u16>(mss);
	ir_num(req) = ntohs(th->dest);
	ir_rmt_port(req) = th->source;
	ireq->ir_mark = tcp_v4_request_mark(sk, skb);
	ireq->ecn_ok = ecn_ok;
	ireq->snd_wscale = tcp_opt->snd_wscale;
	ireq->sack_ok = tcp_opt->sack_ok != 0;
	ireq->wscale_ok = tcp_opt->wscale_ok;
	ireq->tstamp_ok = tcp_opt->saw_tstamp;
	req->ts_recent = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsval : 0;
	treq->snt_synack = tcp_opt->saw_tstamp ? tcp_opt->rcv_tsecr : 0;
	treq->listener = nullptr;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	req->expires = 0;
	req->num_retrans = 0;
}
EXPORT_SYMBOL(cookie_init_request);

struct sock *cookie_request_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	// The window and its scale as the SYN-ACK offered them: computed
	// again the same way, since nothing was kept.
	tcp_openreq_init_rwin(req, sk, dst);
	struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, dst);
	if (!child) {
		reqsk_free(req);
		return nullptr;
	}
	inet_csk_reqsk_queue_add(sk, req, child);
	return child;
}
EXPORT_SYMBOL(cookie_request_child);

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);

	if (!sysctl_tcp_syncookies || !th->ack || th->rst)
		return sk;

	const u32 cookie = ntohl(th->ack_seq) - 1;
	const int mss = tcp_synq_no_recent_overflow(sk) ? 0 : __cookie_v4_check(iph, th, cookie);
	struct tcp_options_received tcp_opt;
	bool ecn_ok;
	if (!cookie_ack_options(sk, skb, mss, &tcp_opt, &ecn_ok))
		return sk;

	struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
	if (!req)
		return nullptr;
	tcp_rsk(req)->af_specific = &tcp_request_sock_ipv4_ops;
	struct inet_request_sock *ireq = inet_rsk(req);
	cookie_init_request(sk, skb, req, cookie, mss, &tcp_opt, ecn_ok);
	ir_loc_addr(req) = iph->daddr;
	ir_rmt_addr(req) = iph->saddr;
	req->__req_common.skc_family = AF_INET;

	// The options of the ACK, reversed for the replies.
	ireq->opt = tcp_v4_reversed_options(opt, skb);

	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}

	struct flowi4 fl4;
	struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
	if (!dst) {
		reqsk_free(req);
		return nullptr;
	}
	struct sock *child = cookie_request_child(sk, skb, req, dst);
	// The IPv4 output path sends on the flow in the cork.
	if (child)
		inet_sk(child)->cork.fl4 = fl4;
	return child;
}

} // extern "C"
