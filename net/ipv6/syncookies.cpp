// SYN cookies over IPv6: the same cookie as IPv4 (see
// net/ipv4/syncookies.cpp) with the IPv6 tuple in the keyed hash, IPv6's
// MSS table, and the child built from a good final ACK with its IPv6
// request and route.
#include <varno/byteorder.h>
#include <varno/cryptohash.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/inet6.h>
#include <varno/inet6_connection_sock.h>
#include <varno/ip_fib.h>
#include <varno/inet_connection_sock.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/security.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_ipv6.h>
#include <varno/tcp_md5.h>

#include "../ipv4/syncookie_rules.h"

namespace rules = syncookie_rules;

namespace {

inline constexpr unsigned int secret_words = 16 - 4 + SHA_DIGEST_WORDS;

constinit u32 syncookie6_secret[2][secret_words];

// One SHA-1 compression of the tuple (both addresses, the port word, the
// count) with the first 11 words of secret c as message tail and its last
// 5 as chaining value; the second word of the result.
u32 cookie_hash6(const struct in6_addr *saddr, const struct in6_addr *daddr, u16 sport, u16 dport, u32 count, int c)
{
	net_get_random_once(syncookie6_secret, sizeof(syncookie6_secret));
	u32 tmp[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS];
	memcpy(tmp + 10, syncookie6_secret[c], 44);
	memcpy(tmp + 16, &syncookie6_secret[c][11], SHA_DIGEST_WORDS * 4);
	memcpy(tmp, saddr, 16);
	memcpy(tmp + 4, daddr, 16);
	tmp[8] = (static_cast<u32>(sport) << 16) + dport;
	tmp[9] = count;
	sha_transform(tmp + 16, reinterpret_cast<const char *>(tmp), tmp + 16 + SHA_DIGEST_WORDS);
	const u32 result = tmp[17];
	memzero_explicit(tmp, sizeof(tmp));
	return result;
}

auto tuple_hash6(const struct ipv6hdr *hdr, const struct tcphdr *th)
{
	return [hdr, th](u32 count, int c) {
		return cookie_hash6(&hdr->saddr, &hdr->daddr, th->source, th->dest, count, c);
	};
}

bool tcp_synq_no_recent_overflow(const struct sock *sk)
{
	const unsigned long last_overflow = static_cast<unsigned long>(tcp_sk(sk)->rx_opt.ts_recent_stamp);
	return time_after(jiffies, last_overflow + TCP_TIMEOUT_FALLBACK);
}

} // namespace

extern "C" {

u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u32 index = rules::mss_index(rules::msstab_v6, *mssp);
	*mssp = rules::msstab_v6[index];
	return rules::secure_syn_cookie(tuple_hash6(iph, th), ntohl(th->seq), rules::cookie_counter(jiffies), index);
}
EXPORT_SYMBOL_GPL(__cookie_v6_init_sequence);

u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
	tcp_sk(sk)->rx_opt.ts_recent_stamp = static_cast<long>(jiffies);
	net_stats_inc(sock_net(sk), VARNO_MIB_SYNCOOKIESSENT);
	return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie)
{
	const u32 seq = ntohl(th->seq) - 1;
	const u32 index = rules::check_syn_cookie(tuple_hash6(iph, th), cookie, seq, rules::cookie_counter(jiffies),
						  rules::max_counter_age);
	return index < rules::msstab_v6_size ? rules::msstab_v6[index] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v6_check);

struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!sysctl_tcp_syncookies || !th->ack || th->rst)
		return sk;
	const u32 cookie = ntohl(th->ack_seq) - 1;
	const int mss = tcp_synq_no_recent_overflow(sk) ? 0 : __cookie_v6_check(hdr, th, cookie);
	struct tcp_options_received tcp_opt;
	bool ecn_ok;
	if (!cookie_ack_options(sk, skb, mss, &tcp_opt, &ecn_ok))
		return sk;

	struct request_sock *req = reqsk_alloc(&tcp6_request_sock_ops);
	if (!req)
		return nullptr;
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	treq->af_specific = &tcp_request_sock_ipv6_ops;
	ireq->pktopts = nullptr;
	ireq->opt = nullptr;
	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}
	cookie_init_request(sk, skb, req, cookie, mss, &tcp_opt, ecn_ok);
	req->__req_common.skc_v6_daddr = hdr->saddr;
	req->__req_common.skc_v6_rcv_saddr = hdr->daddr;
	req->__req_common.skc_family = AF_INET6;
	if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim ||
	    np->rxopt.bits.rxohlim) {
		skb_get(skb);
		ireq->pktopts = skb;
	}
	ir_iif(req) = sk->skc_bound_dev_if;
	if (!sk->skc_bound_dev_if && (ipv6_addr_type(&hdr->saddr) & ADDRTYPE_LINKLOCAL))
		ir_iif(req) = IP6CB(skb)->iif;

	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_req(sk, &fl6, req);
	if (!dst) {
		reqsk_free(req);
		return nullptr;
	}
	return cookie_request_child(sk, skb, req, dst);
}

} // extern "C"
