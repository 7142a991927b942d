// Connection sockets over IPv6: which sockets may share a port, the SYN
// table keyed by IPv6 address, the routes of a request and of a socket,
// path-MTU updates, the peer's address for getpeername and accept, and the
// transmission of an IPv6 TCP socket's segments.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet6.h>
#include <varno/inet6_connection_sock.h>
#include <varno/inet6_hashtables.h>
#include <varno/inet_connection_sock.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/jhash.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/tcp.h>
#include <varno/udp.h>

#include "../ipv4/inet_connection_rules.h"

namespace {

struct flowi *as_flowi(struct flowi6 *fl6) { return reinterpret_cast<struct flowi *>(fl6); }

u32 inet6_synq_hash(const struct in6_addr *raddr, u16 rport, u32 rnd, u32 synq_hsize)
{
	const u32 c = jhash_3words(raddr->s6_addr32[0], raddr->s6_addr32[1], raddr->s6_addr32[2], rnd);
	return jhash_2words(raddr->s6_addr32[3], static_cast<u32>(rport), c) & (synq_hsize - 1);
}

// The socket's route: the cached one while it holds, else a new one,
// stored on the socket.
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	*fl6 = {};
	inet6_sk_flow(sk, fl6);
	fl6->flowlabel = np->flow_label;
	if (np->tclass & 2)
		fl6->flowlabel |= htonl(0x00200000);
	security_sk_classify_flow(sk, as_flowi(fl6));
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(fl6, np->opt, &final);

	struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
	if (!dst) {
		dst = ip6_dst_lookup_flow(sk, fl6, final_p);
		if (!IS_ERR(dst)) {
			sk_setup_caps(sk, dst);
			np->daddr_cache = nullptr;
			np->saddr_cache = nullptr;
			np->dst_cookie = route_cookie(dst);
		}
	}
	return dst;
}

} // namespace

extern "C" {

int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	auto owner = [](const struct sock *s) {
		const bool timewait = s->sk_state == TCP_TIME_WAIT;
		return inet_connection_rules::BindOwner{
			.reuse = s->skc_reuse != 0,
			.reuseport = s->skc_reuseport != 0,
			.listening = s->sk_state == TCP_LISTEN,
			.timewait = timewait,
			.uid = timewait ? 0 : __kuid_val(sock_i_uid(const_cast<struct sock *>(s))),
			.bound_dev_if = s->skc_bound_dev_if,
			.rcv_saddr = s->skc_rcv_saddr,
		};
	};
	const auto me = owner(sk);
	struct sock_common *skc;
	hlist_for_each_entry(skc, &tb->owners, skc_bind_node) {
		const struct sock *sk2 = reinterpret_cast<struct sock *>(skc);
		if (sk2 == sk)
			continue;
		if (inet_connection_rules::bind_conflicts(me, owner(sk2), relax, ipv6_rcv_saddr_equal(sk, sk2)))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(inet6_csk_bind_conflict);

struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6, const struct request_sock *req)
{
	auto *r = const_cast<struct request_sock *>(req);
	struct ipv6_pinfo *np = inet6_sk(sk);
	*fl6 = {};
	fl6->flowi6_proto = IPPROTO_TCP;
	fl6->daddr = r->__req_common.skc_v6_daddr;
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(fl6, np->opt, &final);
	fl6->saddr = r->__req_common.skc_v6_rcv_saddr;
	fl6->flowi6_oif = ir_iif(r);
	fl6->flowi6_mark = inet_rsk(req)->ir_mark;
	fl6->uli.ports.dport = ir_rmt_port(r);
	fl6->uli.ports.sport = htons(ir_num(r));
	security_req_classify_flow(req, as_flowi(fl6));
	struct dst_entry *dst = ip6_dst_lookup_flow(sk, fl6, final_p);
	if (IS_ERR(dst))
		return nullptr;
	return dst;
}
EXPORT_SYMBOL(inet6_csk_route_req);

struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp, u16 rport,
					  const struct in6_addr *raddr, const struct in6_addr *laddr, int iif)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	struct request_sock **prev =
		&lopt->syn_table[inet6_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
	for (struct request_sock *req; (req = *prev) != nullptr; prev = &req->dl_next) {
		if (ir_rmt_port(req) == rport && req->rsk_ops->family == AF_INET6 &&
		    ipv6_addr_equal(&req->__req_common.skc_v6_daddr, raddr) &&
		    ipv6_addr_equal(&req->__req_common.skc_v6_rcv_saddr, laddr) &&
		    (!ir_iif(req) || ir_iif(req) == iif)) {
			WARN_ON(req->sk);
			*prevp = prev;
			return req;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(inet6_csk_search_req);

void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	const u32 h = inet6_synq_hash(&req->__req_common.skc_v6_daddr, ir_rmt_port(req), lopt->hash_rnd,
				      lopt->nr_table_entries);
	reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout, jiffies);
	inet_csk_reqsk_queue_added(sk, timeout);
}
EXPORT_SYMBOL_GPL(inet6_csk_reqsk_queue_hash_add);

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = sk->skc_v6_daddr;
	sin6->sin6_port = sk->skc_dport;
	sin6->sin6_flowinfo = 0;
	sin6->sin6_scope_id = ipv6_addr_needs_scope(&sin6->sin6_addr) ? static_cast<u32>(sk->skc_bound_dev_if) : 0;
}
EXPORT_SYMBOL_GPL(inet6_csk_addr2sockaddr);

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst)) {
		const int err = static_cast<int>(PTR_ERR(dst));
		sk->sk_err_soft = -err;
		sk->sk_route_caps = 0;
		kfree_skb(skb);
		return err;
	}
	// The route stays valid without a reference until ip6_xmit returns.
	RcuReadGuard rcu;
	skb_dst_set_noref(skb, dst);
	// Routing may have put a routing header's first hop there.
	fl6.daddr = sk->skc_v6_daddr;
	return ip6_xmit(sk, skb, &fl6, np->opt, np->tclass);
}
EXPORT_SYMBOL_GPL(inet6_csk_xmit);

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst))
		return nullptr;
	dst->ops->update_pmtu(dst, sk, nullptr, mtu);
	dst = inet6_csk_route_socket(sk, &fl6);
	return IS_ERR(dst) ? nullptr : dst;
}
EXPORT_SYMBOL_GPL(inet6_csk_update_pmtu);

} // extern "C"
