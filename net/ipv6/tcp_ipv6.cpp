// TCP over IPv6: the protocol tables, the receive entry and per-socket
// dispatch, ICMPv6 errors and path-MTU reductions, connect (to IPv6 peers
// and, through the IPv4 tables, to IPv4-mapped ones), SYN handling on
// listeners and child creation (for IPv4 SYNs too on dual-stack
// listeners), the segments sent without a full socket, and the start-up
// of the whole.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in6.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/addrconf.h>
#include <varno/if_inet6.h>
#include <varno/inet6.h>
#include <varno/inet6_connection_sock.h>
#include <varno/inet6_hashtables.h>
#include <varno/inet_ecn.h>
#include <varno/inet_sock.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/ndisc.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_ipv6.h>
#include <varno/tcp_md5.h>
#include <varno/timekeeping.h>
#include <varno/xfrm.h>

#include "../ipv4/tcp_family.h"

namespace {


// The unfolded sum of the IPv6 pseudo-header of a TCP segment of len
// bytes: both addresses, the length and the next header as 32-bit words
// in network order, added with end-around carry.
__wsum tcp_v6_pseudo_sum(const struct in6_addr *saddr, const struct in6_addr *daddr, unsigned int len)
{
	u64 s = u64{htonl(len)} + htonl(IPPROTO_TCP);
	for (int i = 0; i < 4; i++)
		s += u64{saddr->s6_addr32[i]} + daddr->s6_addr32[i];
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return static_cast<__wsum>(s);
}



int inet6_iif(const struct sk_buff *skb) { return IP6CB(const_cast<struct sk_buff *>(skb))->iif; }

// Whether the packet's route delivers it to this host.
bool local_destination(const struct sk_buff *skb)
{
	const auto *rt = reinterpret_cast<const struct rt6_info *>(skb_dst(skb));
	return rt && (rt->rt6i_flags & RT6F_LOCAL);
}

bool is_ipv4_packet(const struct sk_buff *skb) { return skb->protocol == htons(ETH_P_IP); }

struct sock *ctl_sock(struct net *net) { return net_ipv6(net)->tcp_sk; }


struct tcp6_reply_header {
	struct tcphdr th;
	u32 opt[(TCPOLEN_TSTAMP_ALIGNED >> 2) + (TCPOLEN_MD5SIG_ALIGNED >> 2)];
};

// The one builder of resets and bare ACKs: a complete packet answering
// skb, sent through the namespace's control socket.
void tcp_v6_send_response(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
			  const struct tcp_md5sig_key *key, bool rst, u8 tclass, u32 label)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = dev_net(skb_dst(skb)->dev);
	unsigned int tot_len = sizeof(struct tcphdr);
	if (tsecr)
		tot_len += TCPOLEN_TSTAMP_ALIGNED;
	if (key)
		tot_len += TCPOLEN_MD5SIG_ALIGNED;

	struct sk_buff *buff = alloc_skb(MAX_TCP_HEADER + sizeof(struct ipv6hdr) + tot_len, GFP_ATOMIC);
	if (!buff)
		return;
	skb_reserve(buff, MAX_TCP_HEADER + sizeof(struct ipv6hdr));
	auto *t1 = reinterpret_cast<struct tcphdr *>(skb_push(buff, tot_len));
	skb_reset_transport_header(buff);
	memset(t1, 0, tot_len);
	t1->dest = th->source;
	t1->source = th->dest;
	t1->doff = static_cast<u16>(tot_len / 4);
	t1->seq = htonl(seq);
	t1->ack_seq = htonl(ack);
	t1->ack = !rst || !th->ack;
	t1->rst = rst;
	t1->window = htons(static_cast<u16>(win));
	auto *topt = reinterpret_cast<u32 *>(t1 + 1);
	if (tsecr) {
		*topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
		*topt++ = htonl(tsval);
		*topt++ = htonl(tsecr);
	}
	if (key) {
		*topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
		tcp_v6_md5_hash_hdr(reinterpret_cast<char *>(topt), key, &hdr->saddr, &hdr->daddr, t1);
	}

	struct flowi6 fl6 = {};
	fl6.daddr = hdr->saddr;
	fl6.saddr = hdr->daddr;
	fl6.flowlabel = label;
	buff->ip_summed = CHECKSUM_PARTIAL;
	buff->csum = 0;
	t1->check = static_cast<u16>(~csum_fold(tcp_v6_pseudo_sum(&fl6.saddr, &fl6.daddr, tot_len)));
	buff->csum_start = static_cast<u16>(skb_transport_header(buff) - buff->head);
	buff->csum_offset = offsetof(struct tcphdr, check);
	fl6.flowi6_proto = IPPROTO_TCP;
	if (!oif && ipv6_addr_type(&fl6.daddr) & (ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL | ADDRTYPE_LOOPBACK))
		oif = inet6_iif(skb);
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = net_ipv6(net)->fwmark_reflect ? skb->mark : 0;
	fl6.uli.ports.dport = t1->dest;
	fl6.uli.ports.sport = t1->source;
	security_skb_classify_flow(skb, reinterpret_cast<struct flowi *>(&fl6));

	struct sock *ctl_sk = ctl_sock(net);
	struct dst_entry *dst = ip6_dst_lookup_flow(ctl_sk, &fl6, nullptr);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	ip6_xmit(ctl_sk, buff, &fl6, nullptr, tclass);
	tcp_stats_inc(net, TCP_MIB_OUTSEGS);
	if (rst)
		tcp_stats_inc(net, TCP_MIB_OUTRSTS);
}

void tcp_v6_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
		     const struct tcp_md5sig_key *key, u8 tclass, u32 label)
{
	tcp_v6_send_response(skb, seq, ack, win, tsval, tsecr, oif, key, false, tclass, label);
}

void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	struct inet_timewait_sock *tw = inet_twsk(sk);
	struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
	tcp_v6_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
			tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent,
			tw->__tw_common.skc_bound_dev_if, tcptw->tw_md5_key, static_cast<u8>(tw->tw_tos),
			htonl(tw->tw_flowlabel));
	inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
	tcp_v6_send_ack(skb, seq, tcp_rsk(req)->rcv_nxt, req->rcv_wnd, tcp_time_stamp(), req->ts_recent,
			sk->skc_bound_dev_if, tcp_v6_md5_do_lookup(sk, &ipv6_hdr(skb)->saddr), 0, 0);
}

void tcp_v6_reqsk_destructor(struct request_sock *req)
{
	kfree_skb(inet_rsk(req)->pktopts);
	inet_rsk(req)->pktopts = nullptr;
}


// What the receive code both families share needs of IPv6.
void tcp_v6_latch_options(struct sock *sk, struct sk_buff *opt_skb);

// A clone of a received segment while the socket asks for any receive
// options, latched (tcp_v6_latch_options) once the segment is taken, or
// freed.
class tcp6_latched_options {
	struct sk_buff *clone_;

public:
	tcp6_latched_options(struct sock *sk, struct sk_buff *skb)
		: clone_(inet6_sk(sk)->rxopt.all ? skb_clone(skb, sk_gfp_atomic(sk, GFP_ATOMIC)) : nullptr)
	{
	}
	~tcp6_latched_options() { kfree_skb(clone_); }
	tcp6_latched_options(const tcp6_latched_options &) = delete;
	tcp6_latched_options &operator=(const tcp6_latched_options &) = delete;
	void latch(struct sock *sk)
	{
		if (clone_)
			tcp_v6_latch_options(sk, clone_);
		clone_ = nullptr;
	}
};

struct Tcp6 {
	using Header = struct ipv6hdr;
	static const Header *hdr(const struct sk_buff *skb) { return ipv6_hdr(skb); }
	static __wsum pseudo_sum(const struct sk_buff *skb)
	{
		return tcp_v6_pseudo_sum(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len);
	}
	static u8 dsfield(const Header *hdr) { return ipv6_get_dsfield(hdr); }
	static int iif(const struct sk_buff *skb) { return inet6_iif(skb); }
	// A connection has unicast IPv6 ends: a segment to a group, or with
	// an IPv4-mapped address (which would pose as an IPv4 peer), is
	// malformed.
	static bool malformed(const struct sk_buff *skb)
	{
		const Header *hdr = ipv6_hdr(skb);
		return ipv6_addr_is_multicast(&hdr->daddr) || ipv6_addr_v4mapped(&hdr->saddr) ||
		       ipv6_addr_v4mapped(&hdr->daddr);
	}
	static bool is_fragment(const struct sk_buff *) { return false; }
	static bool below_min_hops(struct sock *sk, const Header *hdr) { return hdr->hop_limit < inet6_sk(sk)->min_hopcount; }
	static bool policy_check(struct sock *sk, struct sk_buff *skb)
	{
		return xfrm6_policy_check(sk, XFRM_POLICY_IN, skb);
	}
	static u32 rx_dst_cookie(struct sock *sk) { return inet6_sk(sk)->rx_dst_cookie; }
	static bool inbound_accepted(struct sock *sk, struct sk_buff *skb)
	{
		return !tcp_v6_inbound_md5_hash(sk, skb) && !sk_filter(sk, skb);
	}
	using LatchedOptions = tcp6_latched_options;

	static struct sock *lookup(struct net *net, struct sk_buff *skb, const Header *hdr, const struct tcphdr *th)
	{
		return inet6_lookup(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr, th->dest, inet6_iif(skb));
	}
	static struct sock *lookup_established(struct net *net, const Header *hdr, const struct tcphdr *th, int iif)
	{
		return __inet6_lookup_established(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
						  ntohs(th->dest), iif);
	}
	static struct sock *lookup_listener(struct net *net, struct sk_buff *skb, const Header *hdr,
					    const struct tcphdr *th)
	{
		return inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr, ntohs(th->dest),
					     inet6_iif(skb));
	}
	static struct request_sock *search_req(struct sock *sk, struct request_sock ***prev, const struct tcphdr *th,
					       const Header *hdr, struct sk_buff *skb)
	{
		return inet6_csk_search_req(sk, prev, th->source, &hdr->saddr, &hdr->daddr, inet6_iif(skb));
	}
	static struct request_sock *search_err_req(struct sock *sk, struct request_sock ***prev,
						   const struct tcphdr *th, const Header *hdr, struct sk_buff *skb)
	{
		return inet6_csk_search_req(sk, prev, th->dest, &hdr->daddr, &hdr->saddr, inet6_iif(skb));
	}
	static struct sock *cookie_check(struct sock *sk, struct sk_buff *skb) { return cookie_v6_check(sk, skb); }
	static int do_rcv(struct sock *sk, struct sk_buff *skb) { return tcp_v6_do_rcv(sk, skb); }
	static void timewait_ack(struct sock *sk, struct sk_buff *skb) { tcp_v6_timewait_ack(sk, skb); }
	static void send_reset(struct sock *sk, struct sk_buff *skb) { tcp_v6_send_reset(sk, skb); }
};

// Latches the ancillary data of an in-order segment (opt_skb, a clone of
// it) for the receive-option interface; consumes opt_skb.
void tcp_v6_latch_options(struct sock *sk, struct sk_buff *opt_skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt && sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
		const struct ipv6hdr *hdr = ipv6_hdr(opt_skb);
		if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo)
			np->mcast_oif = inet6_iif(opt_skb);
		if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim)
			np->mcast_hops = hdr->hop_limit;
		if (np->rxopt.bits.rxflow || np->rxopt.bits.rxtclass)
			np->rcv_flowinfo = ip6_flowinfo(hdr);
		if (np->repflow)
			np->flow_label = ip6_flowinfo(hdr) & htonl(0x000FFFFF);
		if (ipv6_opt_accepted(sk, opt_skb)) {
			skb_set_owner_r(opt_skb, sk);
			struct sk_buff *old = np->pktoptions;
			np->pktoptions = opt_skb;
			kfree_skb(old);
			return;
		}
		struct sk_buff *old = np->pktoptions;
		np->pktoptions = nullptr;
		kfree_skb(old);
	}
	kfree_skb(opt_skb);
}

} // namespace

extern "C" {

// ---- Checksums ----

void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	tcp_send_check_pseudo(skb, tcp_v6_pseudo_sum(saddr, daddr, skb->len));
}
EXPORT_SYMBOL(__tcp_v6_send_check);

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
	__tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, &sk->skc_v6_daddr);
}
EXPORT_SYMBOL(tcp_v6_send_check);

// ---- Replies without a full socket ----

void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	if (th->rst)
		return;
	// Never for a segment to a multicast or foreign destination.
	if (!local_destination(skb))
		return;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct sock *listener = nullptr;
	const struct tcp_md5sig_key *key = nullptr;
	RcuReadGuard rcu;
	if (sk && sk->sk_state != TCP_TIME_WAIT) {
		key = tcp_v6_md5_do_lookup(sk, &hdr->saddr);
	} else if (!sk) {
		if (const u8 *hash_location = tcp_parse_md5sig_option(th)) {
			// A signed segment with no socket: answer only signed
			// with our listener's key for the peer, and only when
			// the segment's own signature verifies with it.
			listener = inet6_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo, &hdr->saddr,
							 th->source, &hdr->daddr, ntohs(th->source), inet6_iif(skb));
			if (!listener)
				return;
			key = tcp_v6_md5_do_lookup(listener, &hdr->saddr);
			char newhash[16];
			const bool verified = key && !tcp_v6_md5_hash_skb(newhash, key, nullptr, nullptr, skb) &&
					      memcmp(hash_location, newhash, 16) == 0;
			sock_put(listener);
			if (!verified)
				return;
		}
	}
	u32 seq = 0, ack_seq = 0;
	if (th->ack)
		seq = ntohl(th->ack_seq);
	else
		ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - th->doff * 4u;
	const int oif = sk ? sk->skc_bound_dev_if : 0;
	tcp_v6_send_response(skb, seq, ack_seq, 0, 0, 0, oif, key, true, 0, 0);
}
EXPORT_SYMBOL(tcp_v6_send_reset);

int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi6 *fl6, struct request_sock *req,
		       u16 queue_mapping, struct tcp_fastopen_cookie *foc)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 own;
	if (!fl6)
		fl6 = &own;
	if (!dst) {
		dst = inet6_csk_route_req(sk, fl6, req);
		if (!dst)
			return -ENOMEM;
	}
	struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc);
	if (!skb)
		return -ENOMEM;
	__tcp_v6_send_check(skb, &req->__req_common.skc_v6_rcv_saddr, &req->__req_common.skc_v6_daddr);
	fl6->daddr = req->__req_common.skc_v6_daddr;
	if (np->repflow && ireq->pktopts)
		fl6->flowlabel = ip6_flowinfo(ipv6_hdr(ireq->pktopts)) & htonl(0x000FFFFF);
	skb->queue_mapping = queue_mapping;
	int err = ip6_xmit(sk, skb, fl6, np->opt, np->tclass);
	if (err > 0)
		err = 0; // congestion notification: sent all the same
	return err;
}
EXPORT_SYMBOL(tcp_v6_send_synack);

int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req)
{
	const int res = tcp_v6_send_synack(sk, nullptr, nullptr, req, 0, nullptr);
	if (!res) {
		tcp_stats_inc(sock_net(sk), TCP_MIB_RETRANSSEGS);
		net_stats_inc(sock_net(sk), VARNO_MIB_TCPSYNRETRANS);
	}
	return res;
}
EXPORT_SYMBOL(tcp_v6_rtx_synack);

// ---- Connect ----

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	struct flowi6 fl6 = {};
	if (np->sndflow) {
		fl6.flowlabel = usin->sin6_flowinfo & htonl(0x0FFFFFFF) & ~htonl(0x00300000);
		// Only a label the socket holds may be named.
		if (fl6.flowlabel & htonl(0x000FFFFF)) {
			HeldFlowLabel label;
			if (!label.take(sk, fl6.flowlabel))
				return -EINVAL;
		}
	}

	// connect to :: means the loopback address.
	if (ipv6_addr_any(&usin->sin6_addr))
		usin->sin6_addr.s6_addr[15] = 1;
	const int addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type & ADDRTYPE_MULTICAST)
		return -ENETUNREACH;
	if (addr_type & ADDRTYPE_LINKLOCAL) {
		if (addr_len >= static_cast<int>(sizeof(struct sockaddr_in6)) && usin->sin6_scope_id) {
			if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != static_cast<int>(usin->sin6_scope_id))
				return -EINVAL;
			sk->skc_bound_dev_if = static_cast<int>(usin->sin6_scope_id);
		}
		if (!sk->skc_bound_dev_if)
			return -EINVAL;
	}

	if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(&sk->skc_v6_daddr, &usin->sin6_addr)) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		tp->write_seq = 0;
	}
	sk->skc_v6_daddr = usin->sin6_addr;
	np->flow_label = fl6.flowlabel;

	if (addr_type == ADDRTYPE_MAPPED) {
		// An IPv4 peer: the connection runs on the IPv4 tables for its
		// whole life, with the IPv6 face kept.
		const u32 exthdrlen = icsk->icsk_ext_hdr_len;
		if (sock_flag(sk, SOCK_DBG))
			pr_debug("connect: ipv4 mapped\n");
		if (np->ipv6only)
			return -ENETUNREACH;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
		icsk->icsk_af_ops = &ipv6_mapped;
		tp->af_specific = &tcp_sock_ipv6_mapped_specific;
		const int err = tcp_v4_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		if (err) {
			icsk->icsk_ext_hdr_len = static_cast<u16>(exthdrlen);
			icsk->icsk_af_ops = &ipv6_specific;
			tp->af_specific = &tcp_sock_ipv6_specific;
			sk->skc_dport = 0;
			sk->sk_route_caps = 0;
			return err;
		}
		ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
		ipv6_addr_set_v4mapped(sk->skc_rcv_saddr, &sk->skc_v6_rcv_saddr);
		return 0;
	}

	const struct in6_addr *saddr = nullptr;
	if (!ipv6_addr_any(&sk->skc_v6_rcv_saddr))
		saddr = &sk->skc_v6_rcv_saddr;
	else if (!ipv6_addr_any(&np->saddr))
		saddr = &np->saddr;
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.daddr = sk->skc_v6_daddr;
	fl6.saddr = saddr ? *saddr : in6addr_any;
	fl6.flowi6_oif = sk->skc_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.uli.ports.dport = usin->sin6_port;
	fl6.uli.ports.sport = inet->inet_sport;
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, np->opt, &final);
	security_sk_classify_flow(sk, reinterpret_cast<struct flowi *>(&fl6));
	struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		sk->skc_dport = 0;
		sk->sk_route_caps = 0;
		return static_cast<int>(PTR_ERR(dst));
	}
	if (!saddr) {
		saddr = &fl6.saddr;
		sk->skc_v6_rcv_saddr = *saddr;
	}
	np->saddr = *saddr;
	sk->skc_rcv_saddr = LOOPBACK4_IPV6;
	sk->sk_gso_type = SKB_GSO_TCPV6;
	sk_setup_caps(sk, dst);
	np->daddr_cache = nullptr;
	np->saddr_cache = nullptr;
	np->dst_cookie = route_cookie(dst);

	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp &&
	    ipv6_addr_equal(&reinterpret_cast<struct rt6_info *>(dst)->rt6i_dst.addr, &sk->skc_v6_daddr))
		tcp_fetch_timewait_stamp(sk, dst);

	icsk->icsk_ext_hdr_len = np->opt ? static_cast<u16>(np->opt->opt_flen + np->opt->opt_nflen) : 0;
	tp->rx_opt.mss_clamp = IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
	sk->skc_dport = usin->sin6_port;

	tcp_set_state(sk, TCP_SYN_SENT);
	int err = inet6_hash_connect(&tcp_death_row, sk);
	if (!err) {
		if (!tp->write_seq && !tp->repair)
			tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32, sk->skc_v6_daddr.s6_addr32,
								     inet->inet_sport, sk->skc_dport);
		err = tcp_connect(sk);
	}
	if (err) {
		tcp_set_state(sk, TCP_CLOSE);
		sk_dst_reset(sk);
		sk->skc_dport = 0;
		sk->sk_route_caps = 0;
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(tcp_v6_connect);

// ---- SYN on a listener and the child of a completed handshake ----

int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	// An IPv4 SYN on a dual-stack listener.
	if (is_ipv4_packet(skb))
		return tcp_v4_conn_request(sk, skb);

	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	u32 isn = TCP_SKB_CB(skb)->when;
	auto drop = [&] {
		net_stats_inc(net, VARNO_MIB_LISTENDROPS);
		return 0;
	};

	if (!local_destination(skb) || ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
		return drop();
	bool want_cookie;
	if (!tcp_syn_admitted(sk, skb, isn, "TCPv6", &want_cookie))
		return drop();

	struct request_sock *req = reqsk_alloc(&tcp6_request_sock_ops);
	if (!req)
		return drop();
	tcp_rsk(req)->af_specific = &tcp_request_sock_ipv6_ops;
	struct tcp_options_received tmp_opt;
	struct tcp_fastopen_cookie foc;
	tcp_request_from_syn(sk, skb, req, IPV6_MIN_MTU - sizeof(struct tcphdr) - sizeof(struct ipv6hdr), want_cookie,
			     &tmp_opt, &foc);
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct inet_request_sock *ireq = inet_rsk(req);
	req->__req_common.skc_v6_daddr = hdr->saddr;
	req->__req_common.skc_v6_rcv_saddr = hdr->daddr;
	req->__req_common.skc_family = AF_INET6;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	ireq->opt = nullptr;
	ireq->pktopts = nullptr;
	ireq->ir_mark = sk->sk_mark;
	tcp_rsk(req)->listener = nullptr;
	ir_iif(req) = sk->skc_bound_dev_if;
	if (!sk->skc_bound_dev_if && (ipv6_addr_type(&hdr->saddr) & ADDRTYPE_LINKLOCAL))
		ir_iif(req) = inet6_iif(skb);

	struct dst_entry *dst = nullptr;
	struct flowi6 fl6;
	if (!isn) {
		if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo ||
		    np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim || np->repflow) {
			skb_get(skb);
			ireq->pktopts = skb;
		}
		if (want_cookie) {
			isn = cookie_v6_init_sequence(sk, skb, &req->mss);
			req->cookie_ts = tmp_opt.tstamp_ok;
		} else {
			const bool recycling = tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
					       (dst = inet6_csk_route_req(sk, &fl6, req)) != nullptr;
			if (!tcp_request_peer_ok(sk, req, dst, recycling, [&] {
				    pr_debug("TCP: drop open request from %pI6/%u\n", &req->__req_common.skc_v6_daddr,
					     ntohs(ir_rmt_port(req)));
			    })) {
				reqsk_free(req);
				return drop();
			}
			isn = secure_tcpv6_sequence_number(hdr->daddr.s6_addr32, hdr->saddr.s6_addr32, th->dest,
							   th->source);
		}
	}
	if (security_inet_conn_request(sk, skb, req)) {
		dst_release(dst);
		reqsk_free(req);
		return drop();
	}

	if (!dst)
		dst = inet6_csk_route_req(sk, &fl6, req);
	if (!dst) {
		reqsk_free(req);
		return drop();
	}
	if (!tcp_request_answer(
		    sk, skb, req, dst, isn, want_cookie, &foc,
		    [&] { return tcp_v6_send_synack(sk, dst, &fl6, req, skb->queue_mapping, &foc); },
		    inet6_csk_reqsk_queue_hash_add))
		return drop();
	return 0;
}
EXPORT_SYMBOL(tcp_v6_conn_request);

struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	if (is_ipv4_packet(skb)) {
		// The child of a dual-stack listener for an IPv4 peer: an IPv4
		// connection with an IPv6 face.
		struct sock *newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst);
		if (!newsk)
			return nullptr;
		auto *newtcp6 = reinterpret_cast<struct tcp6_sock *>(newsk);
		struct ipv6_pinfo *newnp = &newtcp6->inet6;
		inet_sk(newsk)->pinet6 = newnp;
		memcpy(newnp, np, sizeof(*newnp));
		ipv6_addr_set_v4mapped(newsk->skc_daddr, &newsk->skc_v6_daddr);
		ipv6_addr_set_v4mapped(inet_sk(newsk)->inet_saddr, &newnp->saddr);
		newsk->skc_v6_rcv_saddr = newnp->saddr;
		inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
		tcp_sk(newsk)->af_specific = &tcp_sock_ipv6_mapped_specific;
		newnp->ipv6_mc_list = nullptr;
		newnp->ipv6_ac_list = nullptr;
		newnp->ipv6_fl_list = nullptr;
		newnp->pktoptions = nullptr;
		newnp->opt = nullptr;
		newnp->rxpmtu = nullptr;
		newnp->mcast_oif = inet_iif(skb);
		newnp->mcast_hops = ip_hdr(skb)->ttl;
		// An IPv4 packet carries no flow information.
		newnp->rcv_flowinfo = 0;
		if (np->repflow)
			newnp->flow_label = 0;
		tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
		return newsk;
	}

	if (tcp_accept_queue_overflows(sk, dst))
		return nullptr;
	if (!dst) {
		struct flowi6 fl6;
		dst = inet6_csk_route_req(sk, &fl6, req);
		if (!dst)
			return tcp_child_failed(sk, nullptr);
	}
	struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		return tcp_child_failed(sk, dst);
	// The child's own IPv6 part first: until here it shares the
	// listener's.
	auto *newtcp6 = reinterpret_cast<struct tcp6_sock *>(newsk);
	struct ipv6_pinfo *newnp = &newtcp6->inet6;
	inet_sk(newsk)->pinet6 = newnp;
	memcpy(newnp, np, sizeof(*newnp));
	newsk->sk_gso_type = SKB_GSO_TCPV6;
	sk_setup_caps(newsk, dst);
	inet6_sk_rx_dst_set(newsk, skb);
	struct inet_request_sock *ireq = inet_rsk(req);
	newsk->skc_v6_daddr = req->__req_common.skc_v6_daddr;
	newnp->saddr = req->__req_common.skc_v6_rcv_saddr;
	newsk->skc_v6_rcv_saddr = req->__req_common.skc_v6_rcv_saddr;
	newsk->skc_bound_dev_if = ir_iif(req);
	newnp->daddr_cache = nullptr;
	newnp->saddr_cache = nullptr;
	newnp->dst_cookie = route_cookie(dst);
	inet_sk(newsk)->inet_opt = nullptr;
	newnp->ipv6_mc_list = nullptr;
	newnp->ipv6_ac_list = nullptr;
	newnp->ipv6_fl_list = nullptr;
	newnp->rxpmtu = nullptr;
	newnp->rxopt.all = np->rxopt.all;
	newnp->pktoptions = nullptr;
	if (ireq->pktopts) {
		newnp->pktoptions = skb_clone(ireq->pktopts, GFP_ATOMIC);
		consume_skb(ireq->pktopts);
		ireq->pktopts = nullptr;
		if (newnp->pktoptions)
			skb_set_owner_r(newnp->pktoptions, newsk);
	}
	newnp->opt = nullptr;
	newnp->mcast_oif = inet6_iif(skb);
	newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
	newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
	if (np->repflow)
		newnp->flow_label = ip6_flowinfo(ipv6_hdr(skb)) & htonl(0x000FFFFF);
	if (np->opt)
		newnp->opt = ipv6_dup_options(newsk, np->opt);
	inet_csk(newsk)->icsk_ext_hdr_len =
		newnp->opt ? static_cast<u16>(newnp->opt->opt_nflen + newnp->opt->opt_flen) : 0;

	tcp_child_init_mss(sk, newsk, dst);
	newsk->skc_daddr = LOOPBACK4_IPV6;
	newsk->skc_rcv_saddr = LOOPBACK4_IPV6;
	inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;
	tcp_v6_md5_copy_to_child(sk, newsk);

	if (__inet_inherit_port(sk, newsk) < 0)
		return tcp_child_abandon(sk, newsk);
	__inet6_hash(newsk, nullptr);
	return newsk;
}
EXPORT_SYMBOL(tcp_v6_syn_recv_sock);

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
	inet_sk_rx_dst_set(sk, skb);
	if (struct dst_entry *dst = skb_dst(skb))
		inet6_sk(sk)->rx_dst_cookie = route_cookie(dst);
}
EXPORT_SYMBOL(inet6_sk_rx_dst_set);

// ---- Receive ----

int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	// A backlogged segment of an IPv4-mapped connection.
	if (is_ipv4_packet(skb))
		return tcp_v4_do_rcv(sk, skb);
	return tcp_family_do_rcv<Tcp6>(sk, skb);
}
EXPORT_SYMBOL(tcp_v6_do_rcv);

void tcp_v6_early_demux(struct sk_buff *skb) { tcp_family_early_demux<Tcp6>(skb); }
EXPORT_SYMBOL(tcp_v6_early_demux);

int tcp_v6_rcv(struct sk_buff *skb) { return tcp_family_rcv<Tcp6>(skb); }

// ---- ICMPv6 errors ----

void tcp_v6_mtu_reduced(struct sock *sk)
{
	if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
		return;
	struct dst_entry *dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
	if (!dst)
		return;
	if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
		tcp_sync_mss(sk, dst_mtu(dst));
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v6_mtu_reduced);

static void tcp_v6_err_locked(struct sock *sk, struct sk_buff *skb, const struct ipv6hdr *hdr,
			      const struct tcphdr *th, u8 type, u8 code, u32 info, struct net *net)
{
	const bool owned = sock_owned_by_user(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	const u32 seq = ntohl(th->seq);
	if (!tcp_err_admitted(sk, net, owned && type != ICMPV6_PKT_TOOBIG, ipv6_hdr(skb)->hop_limit < np->min_hopcount,
			      seq))
		return;
	struct tcp_sock *tp = tcp_sk(sk);
	if (type == NDISC_REDIRECT) {
		struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
		if (dst && dst->ops->redirect)
			dst->ops->redirect(dst, sk, skb);
		return;
	}
	if (type == ICMPV6_PKT_TOOBIG) {
		if (sk->sk_state == TCP_LISTEN)
			return;
		if (np->pmtudisc == IP_PMTUDISC_INTERFACE || np->pmtudisc == IP_PMTUDISC_OMIT)
			return;
		tp->mtu_info = info;
		if (!owned)
			tcp_v6_mtu_reduced(sk);
		else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
			sock_hold(sk);
		return;
	}
	int err;
	icmpv6_err_convert(type, code, &err);

	tcp_family_err_deliver<Tcp6>(sk, th, hdr, skb, seq, err, owned, np->recverr, net);
}

void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, u32 info)
{
	const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sock *sk = inet6_lookup(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr, th->source,
				       skb->dev->ifindex);
	if (!sk) {
		RcuReadGuard rcu;
		icmp6_inc_stats(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
		return;
	}
	tcp_err_to_socket(sk, [&](struct sock *locked) { tcp_v6_err_locked(locked, skb, hdr, th, type, code, info, net); });
}

// ---- Socket life ----

int tcp_v6_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv6_specific;
	tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
	return 0;
}
EXPORT_SYMBOL(tcp_v6_init_sock);

void tcp_v6_destroy_sock(struct sock *sk)
{
	tcp_v4_destroy_sock(sk);
	inet6_destroy_sock(sk);
}
EXPORT_SYMBOL(tcp_v6_destroy_sock);

void tcp_v6_hash(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	if (inet_csk(sk)->icsk_af_ops == &ipv6_mapped) {
		tcp_prot.hash(sk);
		return;
	}
	BottomHalvesOff bh;
	__inet6_hash(sk, nullptr);
}
EXPORT_SYMBOL(tcp_v6_hash);

struct request_sock_ops tcp6_request_sock_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_v6_rtx_synack,
	.send_ack = tcp_v6_reqsk_send_ack,
	.send_reset = tcp_v6_send_reset,
	.destructor = tcp_v6_reqsk_destructor,
	.syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp6_timewait_sock_ops = tcp_timewait_sock_ops_table;

} // extern "C"

namespace {

constexpr struct inet_connection_sock_af_ops ipv6_specific_table = {
	.queue_xmit = inet6_csk_xmit,
	.send_check = tcp_v6_send_check,
	.rebuild_header = inet6_sk_rebuild_header,
	.sk_rx_dst_set = inet6_sk_rx_dst_set,
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.net_header_len = sizeof(struct ipv6hdr),
	.net_frag_header_len = sizeof(struct frag_hdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.compat_setsockopt = compat_ipv6_setsockopt,
	.compat_getsockopt = compat_ipv6_getsockopt,
	.addr2sockaddr = inet6_csk_addr2sockaddr,
	.bind_conflict = inet6_csk_bind_conflict,
	.mtu_reduced = tcp_v6_mtu_reduced,
};

} // namespace

extern "C" {

const struct inet_connection_sock_af_ops ipv6_specific = ipv6_specific_table;
EXPORT_SYMBOL(ipv6_specific);

// An IPv6 socket connected to an IPv4-mapped peer: IPv4 below, IPv6's
// addresses and options above.
const struct inet_connection_sock_af_ops ipv6_mapped = tcp_over_ipv4(ipv6_specific_table);
EXPORT_SYMBOL(ipv6_mapped);

const struct tcp_sock_af_ops tcp_sock_ipv6_specific = {
	.md5_lookup = tcp_v6_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
	.md5_lookup = tcp_v6_reqsk_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
};

constinit struct proto tcpv6_prot = tcp_proto_of({
	.name = "TCPv6",
	.obj_size = sizeof(struct tcp6_sock),
	.init = tcp_v6_init_sock,
	.destroy = tcp_v6_destroy_sock,
	.connect = tcp_v6_connect,
	.backlog_rcv = tcp_v6_do_rcv,
	.hash = tcp_v6_hash,
	.mtu_reduced = tcp_v6_mtu_reduced,
	.twsk_prot = &tcp6_timewait_sock_ops,
	.rsk_prot = &tcp6_request_sock_ops,
});
EXPORT_SYMBOL(tcpv6_prot);

} // extern "C"

namespace {

constinit const struct inet6_protocol tcpv6_protocol = {
	.early_demux = tcp_v6_early_demux,
	.handler = tcp_v6_rcv,
	.err_handler = tcp_v6_err,
	.flags = PROTO6_NO_POLICY | PROTO6_FINAL,
};

constinit struct inet_protosw tcpv6_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcpv6_prot,
	.ops = &inet6_stream_ops,
	.flags = PROTOSW_F_PERMANENT | PROTOSW_F_ICSK,
};

// Resets and bare ACKs leave through one raw IPv6 socket of protocol 6 per
// namespace, used from any processor with bottom halves off.
int tcpv6_net_init(struct net *net)
{
	return inet_ctl_sock_create(&net_ipv6(net)->tcp_sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

void tcpv6_net_exit(struct net *net)
{
	if (struct sock *sk = net_ipv6(net)->tcp_sk) {
		net_ipv6(net)->tcp_sk = nullptr;
		inet_ctl_sock_destroy(sk);
	}
}

void tcpv6_net_exit_batch(struct list_head *)
{
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET6);
}

constinit struct pernet_operations tcpv6_net_ops = {
	.list = {nullptr, nullptr},
	.init = tcpv6_net_init,
	.exit = tcpv6_net_exit,
	.exit_batch = tcpv6_net_exit_batch,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

int tcpv6_init(void)
{
	int err = proto_register(&tcpv6_prot, 1);
	if (err)
		return err;
	err = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
	if (err)
		goto out_prot;
	err = inet6_register_protosw(&tcpv6_protosw);
	if (err)
		goto out_protocol;
	err = register_pernet_subsys(&tcpv6_net_ops);
	if (err)
		goto out_protosw;
	err = tcp6_proc_init();
	if (err)
		goto out_net;
	return 0;

out_net:
	unregister_pernet_subsys(&tcpv6_net_ops);
out_protosw:
	inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
out_prot:
	proto_unregister(&tcpv6_prot);
	return err;
}

void tcpv6_exit(void)
{
	tcp6_proc_exit();
	unregister_pernet_subsys(&tcpv6_net_ops);
	inet6_unregister_protosw(&tcpv6_protosw);
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
	proto_unregister(&tcpv6_prot);
}

} // extern "C"
