// TCP receive code that IPv4 and IPv6 share, written once over a family's
// traits: the checksum set-up of a received segment, its control block,
// the early socket lookup, the receive entry with its TIME-WAIT takeover,
// the socket a segment at a listener belongs to, and what an ICMP error
// does to a socket. Each family's file defines its traits and keeps what
// differs (its replies, connect, SYN handling).
//
// A family's traits F give:
//   Header               the network header type; hdr(skb) reads it
//   pseudo_sum(skb)      the pseudo-header sum of a received segment
//   dsfield(hdr)         its DS field
//   iif(skb)             the input interface sockets are looked up by
//   malformed(skb)       a segment no connection can take (counted as an
//                        input error and dropped)
//   is_fragment(skb)     not looked up early (reassembly comes first)
//   below_min_hops(sk, hdr)
//   policy_check(sk, skb): whether the inbound IPsec policies let it in
//   lookup(net, skb, hdr, th), lookup_established(net, hdr, th, iif),
//   lookup_listener(net, skb, hdr, th)
//   search_req(sk, prev, th, hdr, skb): the request a segment answers
//   search_err_req(sk, prev, th, hdr, skb): the request an ICMP error's
//   quoted segment belongs to
//   cookie_check(sk, skb), rx_dst_cookie(sk)
//   do_rcv(sk, skb), timewait_ack(sk, skb), send_reset(sk, skb)
//   inbound_accepted(sk, skb), LatchedOptions: see tcp_family_do_rcv
#pragma once

#include <varno/checksum.h>
#include <varno/filter.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_timewait_sock.h>
#include <varno/ip.h>
#include <varno/lockdep.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/tcp.h>

// ---- checksums and the control block ----

// Checksum set-up on input. Packets that never left this host (checksum
// still "partial") and packets a device verified count as verified;
// otherwise the pseudo-header sum is kept, and short segments are checked
// now. False: a bad checksum.
template <typename F>
bool tcp_family_checksum_init(struct sk_buff *skb)
{
	skb->csum_valid = 0;
	if (skb_csum_unnecessary(skb)) {
		skb->csum_valid = 1;
		return true;
	}
	const __wsum pseudo = F::pseudo_sum(skb);
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
		skb->csum_valid = 1;
		return true;
	}
	skb->csum = pseudo;
	if (skb->len <= 76) {
		skb->csum_valid = !csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), pseudo));
		return skb->csum_valid;
	}
	return true;
}

// Completes a deferred checksum check; true when the checksum is bad.
inline bool tcp_checksum_complete(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return false;
	const bool bad = csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), skb->csum)) != 0;
	skb->csum_valid = !bad;
	return bad;
}

// Fills in an outgoing segment's checksum over its pseudo header's sum:
// the pseudo part alone for a device (or loopback, which needs none) to
// finish, else the whole sum over the header and the data's sum.
inline void tcp_send_check_pseudo(struct sk_buff *skb, __wsum pseudo)
{
	struct tcphdr *th = tcp_hdr(skb);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		th->check = static_cast<u16>(~csum_fold(pseudo));
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct tcphdr, check);
	} else {
		th->check = 0;
		th->check = csum_fold(csum_partial(th, static_cast<int>(th->doff * 4u), csum_add(skb->csum, pseudo)));
	}
}

// Sets up the control block from the header of a received segment.
inline void tcp_fill_cb(struct sk_buff *skb, u8 dsfield, const struct tcphdr *th)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	cb->seq = ntohl(th->seq);
	cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4u;
	cb->ack_seq = ntohl(th->ack_seq);
	cb->when = 0;
	cb->ip_dsfield = dsfield;
	cb->sacked = 0;
	cb->tcp_flags = tcp_flag_byte(th);
}

// Writable while the unsent data is below the socket's low-water mark.
inline bool tcp_stream_memory_free(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const u32 notsent_lowat =
		tp->notsent_lowat ? tp->notsent_lowat : static_cast<u32>(sysctl_tcp_notsent_lowat);
	return tp->write_seq - tp->snd_nxt < notsent_lowat;
}

// ---- receive ----

// The socket a segment arriving at a listener belongs to: a request's
// child, an established socket, the listener itself, or NULL (drop).
template <typename F>
struct sock *tcp_family_hnd_req(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const typename F::Header *hdr = F::hdr(skb);
	struct request_sock **prev;
	if (struct request_sock *req = F::search_req(sk, &prev, th, hdr, skb))
		return tcp_check_req(sk, skb, req, prev, false);

	struct sock *nsk = F::lookup_established(sock_net(sk), hdr, th, F::iif(skb));
	if (nsk) {
		if (nsk->sk_state != TCP_TIME_WAIT) {
			bh_lock_sock(nsk);
			return nsk;
		}
		inet_twsk_put(inet_twsk(nsk));
		return nullptr;
	}
	// A segment without SYN and without a request may be the final ACK
	// of a handshake answered with a cookie.
	if (!th->syn)
		return F::cookie_check(sk, skb);
	return sk;
}

// What a family without receive options latches from its segments:
// nothing.
struct tcp_no_latched_options {
	tcp_no_latched_options(struct sock *, struct sk_buff *) {}
	void latch(struct sock *) {}
};

// One segment for a socket no user owns (also its backlog receive):
// F::inbound_accepted(sk, skb) first (the signature check, and the filter
// where the family runs it here); F::LatchedOptions(sk, skb) keeps what
// the segment may leave for the receive options, latched once the segment
// is taken and freed on every other path. An established socket keeps its
// cached input route only while the segment comes on the route's
// interface and the route (by F::rx_dst_cookie) still holds. Every socket
// but a listener takes the segment's flow hash, for receive steering.
template <typename F>
int tcp_family_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!F::inbound_accepted(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	typename F::LatchedOptions options(sk, skb);

	if (sk->sk_state == TCP_ESTABLISHED) {
		sk_rxhash_save(sk, skb);
		if (struct dst_entry *dst = sk->sk_rx_dst) {
			if (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif ||
			    (dst->obsolete && dst->ops->check && !dst->ops->check(dst, F::rx_dst_cookie(sk)))) {
				dst_release(dst);
				sk->sk_rx_dst = nullptr;
			}
		}
		tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
		options.latch(sk);
		return 0;
	}

	if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb)) {
		tcp_stats_inc(sock_net(sk), TCP_MIB_CSUMERRORS);
		tcp_stats_inc(sock_net(sk), TCP_MIB_INERRS);
		kfree_skb(skb);
		return 0;
	}

	struct sock *rsk = sk;
	if (sk->sk_state == TCP_LISTEN) {
		struct sock *nsk = tcp_family_hnd_req<F>(sk, skb);
		if (!nsk) {
			kfree_skb(skb);
			return 0;
		}
		if (nsk != sk) {
			sk_rxhash_save(nsk, skb);
			if (!tcp_child_process(sk, nsk, skb))
				return 0;
			rsk = nsk;
		}
	} else {
		sk_rxhash_save(sk, skb);
	}
	if (rsk == sk && !tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
		options.latch(sk);
		return 0;
	}
	F::send_reset(rsk, skb);
	kfree_skb(skb);
	return 0;
}

// Runs before routing: an established socket found now spares the route
// lookup when its cached input route still holds, and the receive entry
// takes the socket from the packet instead of looking it up again.
template <typename F>
void tcp_family_early_demux(struct sk_buff *skb)
{
	if (skb->pkt_type != PACKET_HOST)
		return;
	if (F::is_fragment(skb))
		return;
	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
		return;
	const typename F::Header *hdr = F::hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	if (th->doff < sizeof(struct tcphdr) / 4)
		return;

	struct sock *sk = F::lookup_established(dev_net(skb->dev), hdr, th, skb->skb_iif);
	if (!sk)
		return;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	if (sk->sk_state == TCP_TIME_WAIT)
		return;
	// Without a reference: the route is freed only a grace period after
	// the socket lets it go, and receive runs inside one.
	struct dst_entry *dst = sk->sk_rx_dst;
	if (dst)
		dst = dst_check(dst, F::rx_dst_cookie(sk));
	if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
		skb_dst_set_noref(skb, dst);
}

// The receive entry of a family: a segment for this host goes to its
// socket (now, to the prequeue, or to the backlog while the user holds
// the socket), a TIME-WAIT socket answers or yields to a listener, and a
// segment for no socket is answered with a reset.
template <typename F>
int tcp_family_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	int ret = 0;
	if (F::malformed(skb)) {
		tcp_stats_inc(net, TCP_MIB_INERRS);
		goto discard_it;
	}
	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;
	tcp_stats_inc(net, TCP_MIB_INSEGS);

	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard_it;
	if (tcp_hdr(skb)->doff < sizeof(struct tcphdr) / 4)
		goto bad_packet;
	if (!pskb_may_pull(skb, tcp_hdr(skb)->doff * 4u))
		goto discard_it;
	if (!tcp_family_checksum_init<F>(skb))
		goto csum_error;

	{
		const struct tcphdr *th = tcp_hdr(skb);
		const typename F::Header *hdr = F::hdr(skb);
		tcp_fill_cb(skb, F::dsfield(hdr), th);

		struct sock *sk = skb_steal_sock(skb);
		if (!sk)
			sk = F::lookup(net, skb, hdr, th);
		if (!sk)
			goto no_tcp_socket;

	process:
		if (sk->sk_state == TCP_TIME_WAIT)
			goto do_time_wait;
		if (F::below_min_hops(sk, hdr)) {
			net_stats_inc(net, VARNO_MIB_TCPMINTTLDROP);
			sock_put(sk);
			goto discard_it;
		}
		if (!F::policy_check(sk, skb)) {
			sock_put(sk);
			goto discard_it;
		}
		if (sk_filter(sk, skb)) {
			sock_put(sk);
			goto discard_it;
		}
		// The segment may wait on the socket's queues for long: it holds
		// no connection-tracking entry and no device past this point.
		nf_reset(skb);
		skb->dev = nullptr;
		{
			BhSockLockGuard guard(sk);
			if (!sock_owned_by_user(sk)) {
				if (!tcp_prequeue(sk, skb))
					ret = F::do_rcv(sk, skb);
			} else if (sk_add_backlog(sk, skb,
						  static_cast<unsigned int>(sk->sk_rcvbuf + sk->sk_sndbuf))) {
				net_stats_inc(net, VARNO_MIB_TCPBACKLOGDROP);
				ret = -1;
			} else {
				skb_dst_force(skb);
			}
		}
		sock_put(sk);
		if (ret < 0)
			goto discard_it;
		return 0;

	do_time_wait: {
		struct inet_timewait_sock *tw = inet_twsk(sk);
		if (!F::policy_check(nullptr, skb)) {
			inet_twsk_put(tw);
			goto discard_it;
		}
		if (skb->len < th->doff * 4u) {
			inet_twsk_put(tw);
			goto bad_packet;
		}
		if (tcp_checksum_complete(skb)) {
			inet_twsk_put(tw);
			goto csum_error;
		}
		switch (tcp_timewait_state_process(tw, skb, th)) {
		case TCP_TW_SYN: {
			struct sock *sk2 = F::lookup_listener(net, skb, hdr, th);
			if (sk2) {
				inet_twsk_deschedule(tw, &tcp_death_row);
				inet_twsk_put(tw);
				sk = sk2;
				goto process;
			}
			F::timewait_ack(sk, skb);
			break;
		}
		case TCP_TW_ACK:
			F::timewait_ack(sk, skb);
			break;
		case TCP_TW_RST:
			goto no_tcp_socket;
		case TCP_TW_SUCCESS:
			break;
		}
		goto discard_it;
	}
	}

no_tcp_socket:
	if (!F::policy_check(nullptr, skb))
		goto discard_it;
	if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb)) {
	csum_error:
		tcp_stats_inc(net, TCP_MIB_CSUMERRORS);
	bad_packet:
		tcp_stats_inc(net, TCP_MIB_INERRS);
	} else {
		F::send_reset(nullptr, skb);
	}
discard_it:
	kfree_skb(skb);
	return 0;
}

// ---- ICMP errors ----

// The checks an ICMP error passes before it acts on a socket whose lock
// the caller holds; false when it goes no further: the socket is closed,
// the error came from too near (below_min_hops) or quotes a sequence
// number outside the window. lock_drop: counted as dropped for a socket
// its user holds.
inline bool tcp_err_admitted(struct sock *sk, struct net *net, bool lock_drop, bool below_min_hops, u32 seq)
{
	lockdep_assert_held(&sk->sk_lock.slock);
	if (lock_drop)
		net_stats_inc(net, VARNO_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		return false;
	if (below_min_hops) {
		net_stats_inc(net, VARNO_MIB_TCPMINTTLDROP);
		return false;
	}
	struct tcp_sock *tp = tcp_sk(sk);
	const u32 snd_una = tp->fastopen_rsk ? tcp_rsk(tp->fastopen_rsk)->snt_isn : tp->snd_una;
	if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
		net_stats_inc(net, VARNO_MIB_OUTOFWINDOWICMPS);
		return false;
	}
	return true;
}

// What a hard error does: a listener drops the request the quoted segment
// (th, its addresses and ports reversed) belongs to, a connecting socket
// fails (or keeps the error soft while its user holds it), and other
// sockets report it when they asked to (recverr) or keep it soft.
template <typename F>
void tcp_family_err_deliver(struct sock *sk, const struct tcphdr *th, const typename F::Header *hdr,
			    struct sk_buff *skb, u32 seq, int err, bool owned, bool recverr, struct net *net)
{
	struct tcp_sock *tp = tcp_sk(sk);
	switch (sk->sk_state) {
	case TCP_LISTEN: {
		if (owned)
			return;
		struct request_sock **prev;
		struct request_sock *req = F::search_err_req(sk, &prev, th, hdr, skb);
		if (!req)
			return;
		if (seq != tcp_rsk(req)->snt_isn) {
			net_stats_inc(net, VARNO_MIB_OUTOFWINDOWICMPS);
			return;
		}
		inet_csk_reqsk_queue_drop(sk, req, prev);
		if (!inet_csk_reqsk_queue_len(sk))
			inet_csk_delete_keepalive_timer(sk);
		net_stats_inc(net, VARNO_MIB_LISTENDROPS);
		return;
	}
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		if (!tp->fastopen_rsk || tp->fastopen_rsk->sk) {
			if (!owned) {
				sk->sk_err = err;
				sk->sk_error_report(sk);
				tcp_done(sk);
			} else {
				sk->sk_err_soft = err;
			}
			return;
		}
		[[fallthrough]];
	default:
		if (!owned && recverr) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
		} else {
			sk->sk_err_soft = err;
		}
	}
}

// ---- the protocol table ----

// What TCP's protocol table holds differently for each family.
struct tcp_family_proto {
	const char *name;
	unsigned int obj_size;
	decltype(proto::init) init;
	decltype(proto::destroy) destroy;
	decltype(proto::connect) connect;
	decltype(proto::backlog_rcv) backlog_rcv;
	decltype(proto::hash) hash;
	decltype(proto::mtu_reduced) mtu_reduced;
	struct timewait_sock_ops *twsk_prot;
	struct request_sock_ops *rsk_prot;
};

// TCP's protocol table over a family: the stream calls, memory accounting
// and hash table are TCP's own.
constexpr struct proto tcp_proto_of(const tcp_family_proto &f)
{
	return {
		.name = f.name,
		.obj_size = f.obj_size,
		.init = f.init,
		.destroy = f.destroy,
		.close = tcp_close,
		.connect = f.connect,
		.disconnect = tcp_disconnect,
		.shutdown = tcp_shutdown,
		.ioctl = tcp_ioctl,
		.setsockopt = tcp_setsockopt,
		.getsockopt = tcp_getsockopt,
		.sendmsg = tcp_sendmsg,
		.recvmsg = tcp_recvmsg,
		.sendpage = tcp_sendpage,
		.bind = nullptr,
		.backlog_rcv = f.backlog_rcv,
		.release_cb = tcp_release_cb,
		.hash = f.hash,
		.unhash = inet_unhash,
		.rehash = nullptr,
		.get_port = inet_csk_get_port,
		.no_autobind = true,
		.inuse_idx = 0,
		.node = {nullptr, nullptr},
		.accept = inet_csk_accept,
		.mtu_reduced = f.mtu_reduced,
		.enter_memory_pressure = tcp_enter_memory_pressure,
		.stream_memory_free = tcp_stream_memory_free,
		.memory_allocated = &tcp_memory_allocated,
		.memory_pressure = &tcp_memory_pressure,
		.sysctl_mem = sysctl_tcp_mem,
		.sysctl_wmem = sysctl_tcp_wmem,
		.sysctl_rmem = sysctl_tcp_rmem,
		.max_header = MAX_TCP_HEADER,
		.orphan_count = &tcp_orphan_count,
		.sockets_allocated = &tcp_sockets_allocated,
		.twsk_prot = f.twsk_prot,
		.rsk_prot = f.rsk_prot,
		.h = {.hashinfo = &tcp_hashinfo},
	};
}

// ---- the connection sockets' family tables ----

// A family table over IPv4 below: what IPv4 sockets and IPv6 sockets
// connected to IPv4-mapped peers send and receive through.
constexpr struct inet_connection_sock_af_ops tcp_over_ipv4(struct inet_connection_sock_af_ops ops)
{
	ops.queue_xmit = ip_queue_xmit;
	ops.send_check = tcp_v4_send_check;
	ops.rebuild_header = inet_sk_rebuild_header;
	ops.sk_rx_dst_set = inet_sk_rx_dst_set;
	ops.net_header_len = sizeof(struct iphdr);
	ops.net_frag_header_len = 0;
	ops.mtu_reduced = tcp_v4_mtu_reduced;
	return ops;
}

// The TIME-WAIT table both families' TCP sockets have.
inline constexpr struct timewait_sock_ops tcp_timewait_sock_ops_table = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = tcp_twsk_destructor,
};

// Hands an ICMP error to the socket it concerns (sk, with the lookup's
// reference, which goes): a TIME-WAIT socket takes none, any other takes
// it through act under its spin lock.
template <typename Act>
void tcp_err_to_socket(struct sock *sk, Act &&act)
{
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}
	{
		BhSockLockGuard guard(sk);
		act(sk);
	}
	sock_put(sk);
}

// ---- SYN on a listener ----

// Whether a SYN on a listener may make a request: with the request table
// full (or cookies forced) only as a cookie (*want_cookie), else not at
// all; with the accept queue full and young requests waiting, not at all.
// isn: the sequence number a TIME-WAIT takeover chose (no cookie then).
inline bool tcp_syn_admitted(struct sock *sk, struct sk_buff *skb, u32 isn, const char *proto, bool *want_cookie)
{
	struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
	*want_cookie = false;
	if ((sysctl_tcp_syncookies == 2 || static_cast<u32>(lopt->qlen) >= lopt->nr_table_entries) && !isn) {
		*want_cookie = tcp_syn_flood_action(sk, skb, proto);
		if (!*want_cookie)
			return false;
	}
	if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
		net_stats_inc(sock_net(sk), VARNO_MIB_LISTENOVERFLOWS);
		return false;
	}
	return true;
}

// The request takes what the SYN offered: its options (default_mss when
// it names none), sequence numbers, ECN and ports. A SYN answered with a
// cookie takes no Fast Open, and without a timestamp to carry them a
// cookie keeps no options.
inline void tcp_request_from_syn(struct sock *sk, struct sk_buff *skb, struct request_sock *req, u16 default_mss,
				 bool want_cookie, struct tcp_options_received *tmp_opt,
				 struct tcp_fastopen_cookie *foc)
{
	*tmp_opt = {};
	tmp_opt->mss_clamp = default_mss;
	tmp_opt->user_mss = tcp_sk(sk)->rx_opt.user_mss;
	*foc = {};
	foc->len = -1;
	tcp_parse_options(skb, tmp_opt, 0, want_cookie ? nullptr : foc);
	if (want_cookie && !tmp_opt->saw_tstamp)
		tcp_clear_options(tmp_opt);
	tmp_opt->tstamp_ok = tmp_opt->saw_tstamp;

	const struct tcphdr *th = tcp_hdr(skb);
	struct inet_request_sock *ireq = inet_rsk(req);
	req->rcv_wnd = 0;
	req->cookie_ts = 0;
	tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
	tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_rsk(req)->snt_synack = 0;
	req->mss = tmp_opt->mss_clamp;
	req->ts_recent = tmp_opt->saw_tstamp ? tmp_opt->rcv_tsval : 0;
	ireq->tstamp_ok = tmp_opt->tstamp_ok;
	ireq->sack_ok = tmp_opt->sack_ok != 0;
	ireq->snd_wscale = tmp_opt->snd_wscale;
	ireq->wscale_ok = tmp_opt->wscale_ok;
	ireq->acked = 0;
	// ECN when the namespace allows it and the SYN asks for it (ECE and
	// CWR) without itself being ECN-capable.
	ireq->ecn_ok = !(want_cookie && !tmp_opt->tstamp_ok) && net_ipv4(sock_net(sk))->sysctl_tcp_ecn && th->ece &&
		       th->cwr && INET_ECN_is_not_ect(TCP_SKB_CB(skb)->ip_dsfield);
	ir_rmt_port(req) = th->source;
	ir_num(req) = ntohs(th->dest);
}

// Answers a SYN's request (its initial sequence isn) over its route: the
// SYN-ACK goes out through send_synack(), unless Fast Open made a child of
// it, which sends it again if lost; a request answered with a cookie or
// whose SYN-ACK failed is freed (false: the caller counts a listen drop);
// any other waits in the SYN table through hash_add.
template <typename SendSynack>
bool tcp_request_answer(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst,
			u32 isn, bool want_cookie, struct tcp_fastopen_cookie *foc, SendSynack &&send_synack,
			void (*hash_add)(struct sock *, struct request_sock *, unsigned long))
{
	tcp_rsk(req)->snt_isn = isn;
	tcp_rsk(req)->snt_synack = tcp_time_stamp();
	tcp_openreq_init_rwin(req, sk, dst);
	const bool fastopen = !want_cookie && tcp_try_fastopen(sk, skb, req, foc, dst);
	const int err = send_synack();
	if (fastopen)
		return true;
	if (err || want_cookie) {
		reqsk_free(req);
		return false;
	}
	tcp_rsk(req)->snt_synack = tcp_time_stamp();
	hash_add(sk, req, TCP_TIMEOUT_INIT);
	return true;
}

// Whether a SYN answered without a cookie may go on. With timestamps and
// TIME-WAIT recycling over a route to the peer (recycling), a peer whose
// timestamp went back since its last connection may be an old duplicate;
// otherwise, with the SYN table nearly full, its last quarter is kept for
// peers the cache knows (warn() tells of a refused one). A refused
// request's route is released.
template <typename Warn>
bool tcp_request_peer_ok(struct sock *sk, struct request_sock *req, struct dst_entry *dst, bool recycling,
			 Warn &&warn)
{
	if (recycling) {
		if (tcp_peer_is_proven(req, dst, true))
			return true;
		net_stats_inc(sock_net(sk), VARNO_MIB_PAWSPASSIVEREJECTED);
	} else {
		const u32 backlog = static_cast<u32>(sysctl_max_syn_backlog);
		const struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
		if (sysctl_tcp_syncookies || backlog - static_cast<u32>(lopt->qlen) >= (backlog >> 2) ||
		    tcp_peer_is_proven(req, dst, false))
			return true;
		if (net_msg_warn && net_ratelimit())
			warn();
	}
	dst_release(dst);
	return false;
}

// A new child's segment sizes from its route: the route's MTU and
// advertised MSS, capped by the listener's user MSS.
inline void tcp_child_init_mss(struct sock *sk, struct sock *newsk, struct dst_entry *dst)
{
	tcp_sync_mss(newsk, dst_mtu(dst));
	struct tcp_sock *newtp = tcp_sk(newsk);
	newtp->advmss = static_cast<u16>(dst_metric_advmss(dst));
	if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
		newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
	tcp_initialize_rcv_mss(newsk);
}

// A listener whose accept queue is full takes no child: the overflow and
// the drop are counted and the route goes. True when it is full.
inline bool tcp_accept_queue_overflows(struct sock *sk, struct dst_entry *dst)
{
	if (!sk_acceptq_is_full(sk))
		return false;
	struct net *net = sock_net(sk);
	net_stats_inc(net, VARNO_MIB_LISTENOVERFLOWS);
	dst_release(dst);
	net_stats_inc(net, VARNO_MIB_LISTENDROPS);
	return true;
}

// A child that could not be made or entered: the route (if still the
// caller's) goes and the drop is counted; nullptr for the caller to return.
inline struct sock *tcp_child_failed(struct sock *sk, struct dst_entry *dst)
{
	dst_release(dst);
	net_stats_inc(sock_net(sk), VARNO_MIB_LISTENDROPS);
	return nullptr;
}

// A child entered in the listener's tables halfway is closed at once and
// the drop counted.
inline struct sock *tcp_child_abandon(struct sock *sk, struct sock *newsk)
{
	inet_csk_prepare_forced_close(newsk);
	tcp_done(newsk);
	net_stats_inc(sock_net(sk), VARNO_MIB_LISTENDROPS);
	return nullptr;
}
