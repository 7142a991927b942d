// TCP over IPv4: the protocol tables, the receive entry and per-socket
// dispatch, ICMP errors and path-MTU reductions, connect, SYN handling on
// listeners and child creation, TIME-WAIT takeover, and the segments sent
// without a full socket (resets, bare ACKs, SYN-ACKs).
#include <asm/checksum.h>
#include <uapi/varno/icmp.h>
#include <varno/xfrm.h>
#include <varno/inet_ecn.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/flow.h>
#include <varno/icmp.h>
#include <varno/lockdep.h>
#include <varno/poll.h>
#include <varno/init.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/panic.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/route.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

#include "tcp_family.h"

namespace {


// The pseudo-header sum of a TCP segment of len bytes.
__wsum tcp_v4_pseudo_sum(u32 saddr, u32 daddr, unsigned int len)
{
	// The header's three 32-bit words as they lie in memory (the
	// addresses; a zero byte, the protocol and the length in network
	// order), added with end-around carry.
	const u32 third = (static_cast<u32>(htons(static_cast<u16>(len))) << 16) | (u32{IPPROTO_TCP} << 8);
	u64 s = u64{saddr} + daddr + third;
	s = (s & 0xffffffffu) + (s >> 32);
	return static_cast<__wsum>((s & 0xffffffffu) + (s >> 32));
}



// The error number of an unreachable code (0 to 15).
int unreach_errno(int code)
{
	static constexpr int table[NR_ICMP_UNREACH + 1] = {
		ENETUNREACH,  EHOSTUNREACH, ENOPROTOOPT,  ECONNREFUSED, EMSGSIZE,     EOPNOTSUPP,
		ENETUNREACH,  EHOSTDOWN,    ENONET,       ENETUNREACH,  EHOSTUNREACH, ENETUNREACH,
		EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
	};
	return table[code];
}

struct tcp_reply_header {
	struct tcphdr th;
	u32 opt[(TCPOLEN_TSTAMP_ALIGNED >> 2) + (TCPOLEN_MD5SIG_ALIGNED >> 2)];
};

// Sends a header built for a reply to skb through the IPv4 reply path.
void tcp_v4_send_reply(struct sk_buff *skb, struct tcp_reply_header *rep, unsigned int len, int oif, int flags,
		       u8 tos)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct iovec iov = {rep, len};
	struct ip_reply_arg arg = {};
	arg.iov = &iov;
	arg.flags = flags;
	arg.csum = tcp_v4_pseudo_sum(iph->daddr, iph->saddr, len);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.bound_dev_if = oif;
	arg.tos = tos;
	struct net *net = dev_net(skb_dst(skb)->dev);
	BottomHalvesOff bh;
	ip_send_unicast_reply(net_ipv4(net)->tcp_sk[smp_processor_id()], skb, iph->saddr, iph->daddr, &arg, len);
	tcp_stats_inc(net, TCP_MIB_OUTSEGS);
}

// Appends the signature option to a reply header of *len bytes and signs
// it with key (addresses reversed from the received segment).
void sign_reply(struct sk_buff *skb, struct tcp_reply_header *rep, unsigned int *len,
		const struct tcp_md5sig_key *key)
{
	const unsigned int word = (*len - sizeof(rep->th)) / 4;
	rep->opt[word] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
	*len += TCPOLEN_MD5SIG_ALIGNED;
	rep->th.doff = static_cast<u16>(*len / 4);
	const struct iphdr *iph = ip_hdr(skb);
	tcp_v4_md5_hash_hdr(reinterpret_cast<char *>(&rep->opt[word + 1]), key, iph->saddr, iph->daddr, &rep->th);
}

void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags,
		     u8 tos, const struct tcp_md5sig_key *key)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_reply_header rep = {};
	unsigned int len = sizeof(rep.th);
	if (tsecr) {
		rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
		rep.opt[1] = htonl(tsval);
		rep.opt[2] = htonl(tsecr);
		len += TCPOLEN_TSTAMP_ALIGNED;
	}
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = static_cast<u16>(len / 4);
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.ack = 1;
	rep.th.window = htons(static_cast<u16>(win));
	if (key)
		sign_reply(skb, &rep, &len, key);
	tcp_v4_send_reply(skb, &rep, len, oif, reply_flags, tos);
}

void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	tcp_v4_send_ack(skb, seq, tcp_rsk(req)->rcv_nxt, req->rcv_wnd, tcp_time_stamp(), req->ts_recent, 0,
			inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos,
			tcp_v4_reqsk_md5_lookup(sk, req));
}

void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
	tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
			tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent,
			tw->__tw_common.skc_bound_dev_if, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0,
			static_cast<u8>(tw->tw_tos), tcptw->tw_md5_key);
	inet_twsk_put(tw);
}

int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req, u16 queue_mapping,
		       struct tcp_fastopen_cookie *foc)
{
	struct flowi4 fl4;
	if (!dst) {
		dst = inet_csk_route_req(sk, &fl4, req);
		if (!dst)
			return -1;
	}
	struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc);
	if (!skb)
		return -1;
	__tcp_v4_send_check(skb, ir_loc_addr(req), ir_rmt_addr(req));
	skb->queue_mapping = queue_mapping;
	int err = ip_build_and_send_pkt(skb, sk, ir_loc_addr(req), ir_rmt_addr(req), inet_rsk(req)->opt);
	if (err > 0)
		err = 0; // congestion notification: sent all the same
	if (!err && !tcp_rsk(req)->snt_synack)
		tcp_rsk(req)->snt_synack = tcp_time_stamp();
	return err;
}

int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req)
{
	const int res = tcp_v4_send_synack(sk, nullptr, req, 0, nullptr);
	if (!res) {
		tcp_stats_inc(sock_net(sk), TCP_MIB_RETRANSSEGS);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
	}
	return res;
}

void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	kfree(inet_rsk(req)->opt);
	inet_rsk(req)->opt = nullptr;
}



// What the receive code both families share needs of IPv4.
struct Tcp4 {
	using Header = struct iphdr;
	static const Header *hdr(const struct sk_buff *skb) { return ip_hdr(skb); }
	static __wsum pseudo_sum(const struct sk_buff *skb)
	{
		return tcp_v4_pseudo_sum(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, skb->len);
	}
	static u8 dsfield(const Header *iph) { return iph->tos; }
	static int iif(const struct sk_buff *skb) { return inet_iif(skb); }
	static bool malformed(const struct sk_buff *) { return false; }
	// A fragment's first bytes are no TCP header (or not yet all of the
	// segment): reassembly comes first, and the lookup after it.
	static bool is_fragment(const struct sk_buff *skb) { return ip_is_fragment(ip_hdr(skb)); }
	static bool below_min_hops(struct sock *sk, const Header *iph) { return iph->ttl < inet_sk(sk)->min_ttl; }
	static bool policy_check(struct sock *sk, struct sk_buff *skb)
	{
		return xfrm4_policy_check(sk, XFRM_POLICY_IN, skb);
	}
	static u32 rx_dst_cookie(const struct sock *) { return 0; }
	// Segments whose signature is missing, unexpected or wrong go no
	// further; the filter ran on receive.
	static bool inbound_accepted(struct sock *sk, const struct sk_buff *skb)
	{
		return !tcp_v4_inbound_md5_hash(sk, skb);
	}
	using LatchedOptions = tcp_no_latched_options;

	static struct sock *lookup(struct net *net, struct sk_buff *skb, const Header *iph, const struct tcphdr *th)
	{
		return __inet_lookup(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest, inet_iif(skb));
	}
	static struct sock *lookup_established(struct net *net, const Header *iph, const struct tcphdr *th, int iif)
	{
		return __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
						 ntohs(th->dest), iif);
	}
	static struct sock *lookup_listener(struct net *net, struct sk_buff *skb, const Header *iph,
					    const struct tcphdr *th)
	{
		return __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
					      inet_iif(skb));
	}
	static struct request_sock *search_req(struct sock *sk, struct request_sock ***prev, const struct tcphdr *th,
					       const Header *iph, struct sk_buff *)
	{
		return inet_csk_search_req(sk, prev, th->source, iph->saddr, iph->daddr);
	}
	static struct request_sock *search_err_req(struct sock *sk, struct request_sock ***prev,
						   const struct tcphdr *th, const Header *iph, struct sk_buff *)
	{
		return inet_csk_search_req(sk, prev, th->dest, iph->daddr, iph->saddr);
	}
	static struct sock *cookie_check(struct sock *sk, struct sk_buff *skb)
	{
		return cookie_v4_check(sk, skb, &TCP_SKB_CB(skb)->header.h4.opt);
	}
	static int do_rcv(struct sock *sk, struct sk_buff *skb) { return tcp_v4_do_rcv(sk, skb); }
	static void timewait_ack(struct sock *sk, struct sk_buff *skb) { tcp_v4_timewait_ack(sk, skb); }
	static void send_reset(struct sock *sk, struct sk_buff *skb) { tcp_v4_send_reset(sk, skb); }
};

} // namespace

// A copy of a received segment's IPv4 options (parsed into opt) reversed
// for the replies, allocated without sleeping; none when the segment has
// none or the copy fails.
struct ip_options_rcu *tcp_v4_reversed_options(const struct ip_options *opt, struct sk_buff *skb)
{
	if (!opt || !opt->optlen)
		return nullptr;
	auto *copy = static_cast<struct ip_options_rcu *>(kmalloc(sizeof(struct ip_options_rcu) + opt->optlen, GFP_ATOMIC));
	if (copy && ip_options_echo(&copy->opt, skb)) {
		kfree(copy);
		return nullptr;
	}
	return copy;
}

u32 tcp_v4_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
	if (!sk->sk_mark && net_ipv4(sock_net(sk))->sysctl_tcp_fwmark_accept)
		return skb->mark;
	return sk->sk_mark;
}

extern "C" {

int inet_iif(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	if (dst) {
		const int iif = skb_rtable(skb)->rt_iif;
		if (iif)
			return iif;
	}
	return skb->skb_iif;
}

// ---- Checksums ----

void __tcp_v4_send_check(struct sk_buff *skb, u32 saddr, u32 daddr)
{
	tcp_send_check_pseudo(skb, tcp_v4_pseudo_sum(saddr, daddr, skb->len));
}
EXPORT_SYMBOL(__tcp_v4_send_check);

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	__tcp_v4_send_check(skb, inet_sk(sk)->inet_saddr, sk->skc_daddr);
}
EXPORT_SYMBOL(tcp_v4_send_check);

// ---- Replies without a full socket ----

void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	if (th->rst)
		return;
	if (skb_rtable(skb)->rt_type != RTN_LOCAL)
		return;
	struct tcp_reply_header rep = {};
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = sizeof(struct tcphdr) / 4;
	rep.th.rst = 1;
	if (th->ack) {
		rep.th.seq = th->ack_seq;
	} else {
		rep.th.ack = 1;
		rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - th->doff * 4u);
	}
	unsigned int len = sizeof(rep.th);
	const struct iphdr *iph = ip_hdr(skb);
	union tcp_md5_addr addr{};
	addr.a4 = iph->saddr;
	RcuReadGuard rcu;
	if (sk && sk->sk_state != TCP_TIME_WAIT) {
		// A socket with a key for the segment's source signs its reset;
		// an IPv6 socket keeps the keys of its IPv4 peers as IPv4 ones.
		if (const struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, &addr, AF_INET))
			sign_reply(skb, &rep, &len, key);
	} else if (!sk) {
		if (const u8 *hash_location = tcp_parse_md5sig_option(th)) {
			// A signed segment with no socket: our end of the connection
			// is gone (a restarted active opener, say, whose peers also
			// connect to it on the same well-known port). The key is the
			// one of our listener on the segment's source port. The reset
			// goes out only signed with it, and only when the segment's
			// own signature verifies with it: an unsigned reset would be
			// dropped by the peer, and a forged segment must not make us
			// speak for a signed connection.
			struct sock *listener = __inet_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo,
								       iph->saddr, th->source, iph->daddr,
								       ntohs(th->source), inet_iif(skb));
			if (!listener)
				return;
			const struct tcp_md5sig_key *key = tcp_md5_do_lookup(listener, &addr, AF_INET);
			char newhash[16];
			const bool verified = key && !tcp_v4_md5_hash_skb(newhash, key, nullptr, nullptr, skb) &&
					      memcmp(hash_location, newhash, 16) == 0;
			if (verified)
				sign_reply(skb, &rep, &len, key);
			sock_put(listener);
			if (!verified)
				return;
		}
	}
	const int flags = sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0;
	tcp_v4_send_reply(skb, &rep, len, sk ? sk->skc_bound_dev_if : 0, flags, ip_hdr(skb)->tos);
	tcp_stats_inc(dev_net(skb_dst(skb)->dev), TCP_MIB_OUTRSTS);
}
EXPORT_SYMBOL(tcp_v4_send_reset);

// ---- Connect ----

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_in)))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	u32 daddr = usin->sin_addr.s_addr;
	const u16 orig_sport = inet->inet_sport;
	const u16 orig_dport = usin->sin_port;
	// With a source route the segments go to its first hop; the options
	// change only under the socket lock, which connect holds.
	const struct ip_options_rcu *inet_opt = rcu_dereference_protected(inet->inet_opt, sock_owned_by_user(sk));
	const bool source_routed = inet_opt && inet_opt->opt.srr;
	u32 nexthop = daddr;
	if (source_routed) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet_opt->opt.faddr;
	}

	struct flowi4 fl4;
	flowi4_init_output(&fl4, sk->skc_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   IPPROTO_TCP, 0, nexthop, inet->inet_saddr, orig_dport, orig_sport);
	security_sk_classify_flow(sk, flowi4_to_flowi(&fl4));
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt)) {
		const int err = static_cast<int>(PTR_ERR(rt));
		if (err == -ENETUNREACH)
			ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	if (!source_routed)
		daddr = fl4.daddr;
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4.saddr;
	sk->skc_rcv_saddr = inet->inet_saddr;

	if (tp->rx_opt.ts_recent_stamp && sk->skc_daddr != daddr) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		if (!tp->repair)
			tp->write_seq = 0;
	}

	sk->skc_dport = usin->sin_port;
	sk->skc_daddr = daddr;
	// With recycling, the peer's last timestamp from an earlier connection
	// guards this one against old duplicates. Looked up once the socket
	// carries the destination, which names the cache entry.
	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4.daddr == daddr)
		tcp_fetch_timewait_stamp(sk, &rt->dst);
	inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

	// The socket is hashed and owns its port from here: the failure path
	// puts it back to CLOSE, which releases both.
	tcp_set_state(sk, TCP_SYN_SENT);
	int err = inet_hash_connect(&tcp_death_row, sk);
	if (!err && inet->inet_sport != orig_sport) {
		// The port was chosen now: route with the final ports.
		ip_rt_put(rt);
		fl4.fl4_sport = inet->inet_sport;
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt)) {
			err = static_cast<int>(PTR_ERR(rt));
			rt = nullptr;
		}
	}
	if (err) {
		tcp_set_state(sk, TCP_CLOSE);
		if (rt)
			ip_rt_put(rt);
		sk->sk_route_caps = 0;
		sk->skc_dport = 0;
		return err;
	}
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);

	if (!tp->write_seq && !tp->repair)
		tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, sk->skc_daddr, inet->inet_sport,
							   usin->sin_port);
	inet->inet_id = static_cast<u16>(tp->write_seq ^ jiffies);

	err = tcp_connect(sk);
	if (err) {
		tcp_set_state(sk, TCP_CLOSE);
		sk->sk_route_caps = 0;
		sk->skc_dport = 0;
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(tcp_v4_connect);

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcptw->tw_ts_recent_stamp &&
	    (!twp || (sysctl_tcp_tw_reuse && get_seconds() - static_cast<unsigned long>(tcptw->tw_ts_recent_stamp) > 1))) {
		tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
		if (tp->write_seq == 0)
			tp->write_seq = 1;
		tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
		tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
		sock_hold(sktw);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(tcp_twsk_unique);

// ---- SYN on a listener and the child of a completed handshake ----

bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto)
{
	// With cookies on, a full SYN table answers with a cookie; else the
	// SYN is dropped.
	const bool want_cookie = sysctl_tcp_syncookies != 0;
	net_stats_inc(sock_net(sk), want_cookie ? VARNO_MIB_TCPREQQFULLDOCOOKIES : VARNO_MIB_TCPREQQFULLDROP);
	struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	if (!lopt->synflood_warned && sysctl_tcp_syncookies != 2) {
		lopt->synflood_warned = 1;
		// The protocol's name ("TCP", "TCPv6") is the line's prefix: a
		// fixed "TCP: " before it would say TCP twice.
		pr_info("%s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
			ntohs(tcp_hdr(skb)->dest), want_cookie ? "Sending cookies" : "Dropping request");
	}
	return want_cookie;
}

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	struct net *net = sock_net(sk);
	u32 isn = TCP_SKB_CB(skb)->when;

	auto drop = [&] {
		net_stats_inc(net, VARNO_MIB_LISTENDROPS);
		return 0;
	};

	if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return drop();
	bool want_cookie;
	if (!tcp_syn_admitted(sk, skb, isn, "TCP", &want_cookie))
		return drop();

	struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
	if (!req)
		return drop();
	tcp_rsk(req)->af_specific = &tcp_request_sock_ipv4_ops;
	struct tcp_options_received tmp_opt;
	struct tcp_fastopen_cookie foc;
	tcp_request_from_syn(sk, skb, req, TCP_MSS_DEFAULT, want_cookie, &tmp_opt, &foc);

	const struct iphdr *iph = ip_hdr(skb);
	struct inet_request_sock *ireq = inet_rsk(req);
	ir_loc_addr(req) = iph->daddr;
	ir_rmt_addr(req) = iph->saddr;
	req->__req_common.skc_family = AF_INET;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	ireq->opt = tcp_v4_reversed_options(&TCP_SKB_CB(skb)->header.h4.opt, skb);
	ireq->ir_mark = tcp_v4_request_mark(sk, skb);
	tcp_rsk(req)->listener = nullptr;
	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return drop();
	}

	struct flowi4 fl4;
	struct dst_entry *dst = nullptr;
	if (want_cookie) {
		isn = cookie_v4_init_sequence(sk, skb, &req->mss);
		req->cookie_ts = tmp_opt.tstamp_ok;
	} else if (!isn) {
		const bool recycling = tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
				       (dst = inet_csk_route_req(sk, &fl4, req)) != nullptr &&
				       fl4.daddr == ir_rmt_addr(req);
		if (!tcp_request_peer_ok(sk, req, dst, recycling, [&] {
			    pr_debug("TCP: drop open request from %pI4/%u\n", &ir_rmt_addr(req), ntohs(ir_rmt_port(req)));
		    })) {
			reqsk_free(req);
			return drop();
		}
		isn = secure_tcp_sequence_number(iph->daddr, iph->saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
	}

	if (!dst)
		dst = inet_csk_route_req(sk, &fl4, req);
	if (!dst) {
		reqsk_free(req);
		return drop();
	}
	// A request answered with a cookie is not kept: the cookie stands
	// for it.
	if (!tcp_request_answer(
		    sk, skb, req, dst, isn, want_cookie, &foc,
		    [&] { return tcp_v4_send_synack(sk, dst, req, skb->queue_mapping, &foc); },
		    inet_csk_reqsk_queue_hash_add))
		return drop();
	return 0;
}
EXPORT_SYMBOL(tcp_v4_conn_request);

struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	if (tcp_accept_queue_overflows(sk, dst))
		return nullptr;
	struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		return tcp_child_failed(sk, dst);
	newsk->sk_gso_type = SKB_GSO_TCPV4;
	inet_sk_rx_dst_set(newsk, skb);

	struct inet_sock *newinet = inet_sk(newsk);
	struct inet_request_sock *ireq = inet_rsk(req);
	newsk->skc_daddr = ir_rmt_addr(req);
	newsk->skc_rcv_saddr = ir_loc_addr(req);
	newinet->inet_saddr = ir_loc_addr(req);
	tcp_v4_md5_copy_to_child(sk, newsk);
	// The child takes over the SYN's options, reversed for its replies.
	struct ip_options_rcu *inet_opt = ireq->opt;
	newinet->inet_opt = inet_opt;
	ireq->opt = nullptr;
	newinet->mc_index = inet_iif(skb);
	newinet->mc_ttl = ip_hdr(skb)->ttl;
	newinet->rcv_tos = ip_hdr(skb)->tos;
	inet_csk(newsk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
	newinet->inet_id = static_cast<u16>(tcp_sk(newsk)->write_seq ^ jiffies);

	if (!dst) {
		dst = inet_csk_route_child_sock(sk, newsk, req);
		if (!dst)
			return tcp_child_abandon(sk, newsk);
	}
	sk_setup_caps(newsk, dst);
	tcp_child_init_mss(sk, newsk, dst);

	if (__inet_inherit_port(sk, newsk) < 0)
		return tcp_child_abandon(sk, newsk);
	__inet_hash_nolisten(newsk, nullptr);
	return newsk;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (!dst)
		return;
	dst_hold(dst);
	struct dst_entry *old = sk->sk_rx_dst;
	sk->sk_rx_dst = dst;
	inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
	if (old)
		dst_release(old);
}
EXPORT_SYMBOL(inet_sk_rx_dst_set);

// ---- Receive ----

bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (sysctl_tcp_low_latency || !tp->ucopy.task)
		return false;
	if (skb->len <= tcp_hdrlen(skb) && skb_queue_len(&tp->ucopy.prequeue) == 0)
		return false;
	skb_dst_force(skb);
	__skb_queue_tail(&tp->ucopy.prequeue, skb);
	tp->ucopy.memory += static_cast<int>(skb->truesize);
	if (tp->ucopy.memory > sk->sk_rcvbuf) {
		while (struct sk_buff *skb1 = __skb_dequeue(&tp->ucopy.prequeue)) {
			sk_backlog_rcv(sk, skb1);
			net_stats_inc(sock_net(sk), VARNO_MIB_TCPPREQUEUEDROPPED);
		}
		tp->ucopy.memory = 0;
	} else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
		sock_wake(sk, POLLIN | POLLRDNORM | POLLRDBAND, true);
		if (!inet_csk_ack_scheduled(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_PENDING_DACK, (3 * tcp_rto_min(sk)) / 4, TCP_RTO_MAX);
	}
	return true;
}
EXPORT_SYMBOL(tcp_prequeue);

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb) { return tcp_family_do_rcv<Tcp4>(sk, skb); }
EXPORT_SYMBOL(tcp_v4_do_rcv);

// Runs before routing, and tcp_v4_rcv takes the socket it finds from the
// packet.
void tcp_v4_early_demux(struct sk_buff *skb) { tcp_family_early_demux<Tcp4>(skb); }
EXPORT_SYMBOL(tcp_v4_early_demux);

int tcp_v4_rcv(struct sk_buff *skb) { return tcp_family_rcv<Tcp4>(skb); }

// ---- ICMP errors ----

void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	u32 mtu = tcp_sk(sk)->mtu_info;
	struct dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;
	if (mtu < dst_mtu(dst) && (inet->pmtudisc == IP_PMTUDISC_DO ||
				   (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU))))
		sk->sk_err_soft = EMSGSIZE;
	mtu = dst_mtu(dst);
	if (inet->pmtudisc == IP_PMTUDISC_DONT || inet->pmtudisc > IP_PMTUDISC_PROBE)
		return;
	if (inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v4_mtu_reduced);

// The error's effect on a socket whose spin lock the caller holds.
static void tcp_v4_err_locked(struct sock *sk, struct sk_buff *icmp_skb, const struct iphdr *iph,
			      const struct tcphdr *th, int type, int code, u32 info, struct net *net)
{
	const bool owned = sock_owned_by_user(sk);
	const u32 seq = ntohl(th->seq);
	if (!tcp_err_admitted(sk, net, owned && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED),
			      iph->ttl < inet_sk(sk)->min_ttl, seq))
		return;
	struct tcp_sock *tp = tcp_sk(sk);
	int err;
	switch (type) {
	case ICMP_REDIRECT: {
		struct dst_entry *dst = __sk_dst_check(sk, 0);
		if (dst && dst->ops->redirect)
			dst->ops->redirect(dst, sk, icmp_skb);
		return;
	}
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_DEST_UNREACH: {
		if (code > NR_ICMP_UNREACH)
			return;
		if (code == ICMP_FRAG_NEEDED) {
			if (sk->sk_state == TCP_LISTEN)
				return;
			tp->mtu_info = info;
			if (!owned) {
				tcp_v4_mtu_reduced(sk);
			} else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags)) {
				sock_hold(sk);
			}
			return;
		}
		err = unreach_errno(code);
		struct inet_connection_sock *icsk = inet_csk(sk);
		if ((code == 0 || code == 1) && seq == tp->snd_una && icsk->icsk_retransmits &&
		    icsk->icsk_backoff && !tp->fastopen_rsk && !owned) {
			// The loss was a path failure, not congestion: undo
			// one back-off step.
			icsk->icsk_backoff--;
			const unsigned long base =
				tp->srtt_us ? usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us)
					    : TCP_TIMEOUT_INIT;
			{
				const u64 rto = static_cast<u64>(base) << icsk->icsk_backoff;
				icsk->icsk_rto = static_cast<u32>(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
			}
			if (struct sk_buff *head = tcp_write_queue_head(sk)) {
				const u32 elapsed = tcp_time_stamp() - TCP_SKB_CB(head)->when;
				const u32 used = elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto;
				const u32 remaining = icsk->icsk_rto - used;
				if (remaining)
					inet_csk_reset_xmit_timer(sk, ICSK_PENDING_RETRANS, remaining,
								  TCP_RTO_MAX);
				else
					tcp_retransmit_timer(sk);
			}
		}
		break;
	}
	default:
		return;
	}

	tcp_family_err_deliver<Tcp4>(sk, th, iph, icmp_skb, seq, err, owned, inet_sk(sk)->recverr, net);
}

void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(icmp_skb->data);
	const unsigned int offset = iph->ihl * 4u;
	const auto *th = reinterpret_cast<const struct tcphdr *>(icmp_skb->data + offset);
	const int type = icmp_hdr(icmp_skb)->type;
	const int code = icmp_hdr(icmp_skb)->code;
	struct net *net = dev_net(icmp_skb->dev);

	if (icmp_skb->len < offset + 8) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		return;
	}
	struct sock *sk = __inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
					inet_iif(icmp_skb));
	if (!sk) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		return;
	}
	tcp_err_to_socket(sk, [&](struct sock *locked) {
		tcp_v4_err_locked(locked, icmp_skb, iph, th, type, code, info, net);
	});
}

// ---- Socket life ----

int tcp_v4_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
	return 0;
}
EXPORT_SYMBOL(tcp_v4_init_sock);

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	while (struct sk_buff *skb = __skb_dequeue(&sk->sk_write_queue))
		sk_wmem_free_skb(sk, skb);
	sk->sk_send_head = nullptr;
	tp->retransmit_skb_hint = nullptr;
	tp->lost_skb_hint = nullptr;
	tp->highest_sack = nullptr;
	skb_queue_purge(&tp->out_of_order_queue);
	skb_queue_purge(&tp->ucopy.prequeue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	kfree(tp->fastopen_req);
	tp->fastopen_req = nullptr;
	tcp_clear_md5_list(sk);
	if (struct dst_entry *dst = sk->sk_rx_dst) {
		sk->sk_rx_dst = nullptr;
		dst_release(dst);
	}
	sk_mem_reclaim(sk);
	percpu_counter_dec(&tcp_sockets_allocated);
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

struct request_sock_ops tcp_request_sock_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_v4_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp_timewait_sock_ops = tcp_timewait_sock_ops_table;

const struct inet_connection_sock_af_ops ipv4_specific = tcp_over_ipv4({
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.sockaddr_len = sizeof(struct sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.addr2sockaddr = inet_csk_addr2sockaddr,
	.bind_conflict = inet_csk_bind_conflict,
});
EXPORT_SYMBOL(ipv4_specific);

const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v4_parse_md5_keys,
};

const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
	.md5_lookup = tcp_v4_reqsk_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
};

constinit struct proto tcp_prot = tcp_proto_of({
	.name = "TCP",
	.obj_size = sizeof(struct tcp_sock),
	.init = tcp_v4_init_sock,
	.destroy = tcp_v4_destroy_sock,
	.connect = tcp_v4_connect,
	.backlog_rcv = tcp_v4_do_rcv,
	.hash = inet_hash,
	.mtu_reduced = tcp_v4_mtu_reduced,
	.twsk_prot = &tcp_timewait_sock_ops,
	.rsk_prot = &tcp_request_sock_ops,
});
EXPORT_SYMBOL(tcp_prot);

const struct net_protocol tcp_protocol = {
	.early_demux = tcp_v4_early_demux,
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 1,
};

static void tcp_sk_exit(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	if (!ipv4->tcp_sk)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		if (ipv4->tcp_sk[cpu])
			inet_ctl_sock_destroy(ipv4->tcp_sk[cpu]);
	}
	kfree(ipv4->tcp_sk);
	ipv4->tcp_sk = nullptr;
}

// Resets and bare acknowledgements leave through one raw socket of protocol
// 6 per processor, kept out of the raw table so that input never finds it.
static int tcp_sk_init(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	ipv4->tcp_sk = static_cast<struct sock **>(
		kcalloc(static_cast<size_t>(nr_cpu_ids), sizeof(struct sock *), GFP_KERNEL));
	if (!ipv4->tcp_sk)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sock *sk;
		if (const int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_TCP, net)) {
			tcp_sk_exit(net);
			return err;
		}
		ipv4->tcp_sk[cpu] = sk;
	}
	ipv4->sysctl_tcp_ecn = 2;
	return 0;
}

// The TIME-WAIT sockets of the dying namespaces go with them: none may
// outlive its namespace on the death row.
static void tcp_sk_exit_batch(struct list_head *)
{
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

static constinit struct pernet_operations tcp_sk_ops = {
	.list = {nullptr, nullptr},
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
	.exit_batch = tcp_sk_exit_batch,
	.id = nullptr,
	.size = 0,
};

// Called after the family's defaults stand: the control sockets are raw
// sockets.
void __init tcp_v4_init(void)
{
	inet_hashinfo_init(&tcp_hashinfo);
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
}

} // extern "C"
