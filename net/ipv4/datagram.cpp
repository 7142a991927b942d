// IPv4 datagram sockets (UDP, raw and ping): connecting, where the route
// to the peer chooses the source address the socket keeps, and the
// parameters every send works out the same way.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/route.h>
#include <varno/security.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>

extern "C" int ip4_datagram_route(struct sock *sk, struct flowi4 *fl4, struct rtable **rtp)
{
	struct rtable *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt)) {
		const int err = static_cast<int>(PTR_ERR(rt));
		if (err == -ENETUNREACH)
			ip_inc_stats(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	*rtp = rt;
	return 0;
}

namespace {

// The flow of a connected socket's route: connect's, and the one the
// release of the socket lock routes again with. The two must stay one
// flow, or the route put back in the cache would be for another path. A
// multicast peer leaves by the socket's multicast device unless the
// socket is bound to one.
void connected_flow(struct sock *sk, struct flowi4 *fl4, u8 flow_flags, u32 daddr, u32 saddr, u16 dport)
{
	const struct inet_sock *inet = inet_sk(sk);
	int oif = sk->skc_bound_dev_if;
	if (!oif && ipv4_is_multicast(daddr))
		oif = inet->mc_index;
	flowi4_init_output(fl4, oif, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
			   static_cast<u8>(sk->sk_protocol), flow_flags, daddr, saddr, dport, inet->inet_sport);
	// The module's label goes with the flow, for the transform lookup.
	security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
}

} // namespace

extern "C" int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < INET_ADDRLEN)
		return -EINVAL;
	const auto *usin = reinterpret_cast<const struct sockaddr_in *>(uaddr);
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	struct inet_sock *inet = inet_sk(sk);
	sk_dst_reset(sk);
	SockLockGuard lock(sk);

	u32 saddr = inet->inet_saddr;
	if (!saddr && ipv4_is_multicast(usin->sin_addr.s_addr))
		saddr = inet->mc_addr;
	struct flowi4 fl4;
	connected_flow(sk, &fl4, inet->transparent ? FLOWI_FLAG_ANYSRC : 0, usin->sin_addr.s_addr, saddr,
		       usin->sin_port);
	// The lookup completes the flow: an unset source or destination
	// comes back filled in.
	struct rtable *rt;
	if (const int err = ip4_datagram_route(sk, &fl4, &rt))
		return err;
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4.saddr;
	if (!sk->skc_rcv_saddr) {
		sk->skc_rcv_saddr = fl4.saddr;
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	sk->skc_daddr = fl4.daddr;
	sk->skc_dport = usin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;
	inet->inet_id = static_cast<u16>(jiffies);
	sk_dst_set(sk, &rt->dst);
	return 0;
}
EXPORT_SYMBOL(ip4_datagram_connect);

// Called by release_sock with the socket still owned. Nothing on the
// receive side may touch the cached route while the owner holds the
// socket: a route change or a path MTU learnt meanwhile only marks the
// route stale. Here the route to the connected peer (or to the first hop
// of a source route) is looked up again and cached, so that what reads
// the cache (IP_MTU, the next connected send) sees the path datagrams now
// take; when the lookup fails the cache stays empty.
extern "C" void ip4_datagram_release_cb(struct sock *sk)
{
	lockdep_assert_held(&sk->sk_lock);
	if (!__sk_dst_get(sk) || __sk_dst_check(sk, 0))
		return;
	const struct inet_sock *inet = inet_sk(sk);
	u32 daddr = sk->skc_daddr;
	RcuReadGuard rcu;
	if (const struct ip_options_rcu *opt = rcu_dereference(inet->inet_opt); opt && opt->opt.srr)
		daddr = opt->opt.faddr;
	struct flowi4 fl4;
	connected_flow(sk, &fl4, (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0,
		       daddr, inet->inet_saddr, sk->skc_dport);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}
EXPORT_SYMBOL(ip4_datagram_release_cb);

extern "C" int inet_datagram_send_daddr(struct sock *sk, const struct msghdr *msg,
					int (*check_family)(sa_family_t family), u32 *daddr)
{
	if (!msg->msg_name) {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		*daddr = sk->skc_daddr;
		return 0;
	}
	if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_in)))
		return -EINVAL;
	const auto *usin = static_cast<const struct sockaddr_in *>(msg->msg_name);
	if (const int err = check_family(usin->sin_family))
		return err;
	*daddr = usin->sin_addr.s_addr;
	return 0;
}
EXPORT_SYMBOL(inet_datagram_send_daddr);

extern "C" int inet_datagram_send_params(struct sock *sk, const struct msghdr *msg, u32 daddr,
					 bool strict_route_on_link, struct inet_send_params *p)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_cookie &ipc = p->ipc;
	ipc = {};
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->skc_bound_dev_if;
	ipc.tos = -1;
	p->connected = true;
	if (msg->msg_controllen) {
		const int err = ip_cmsg_send(sock_net(sk), const_cast<struct msghdr *>(msg), &ipc, false);
		if (ipc.opt) {
			// Options from a control message are copied like the
			// socket's, so that the send has nothing to free.
			if (!err)
				memcpy(&p->opt_copy.opt, ipc.opt, sizeof(struct ip_options_rcu) + ipc.opt->opt.optlen);
			kfree(ipc.opt);
			ipc.opt = err ? nullptr : &p->opt_copy.opt;
		}
		if (err)
			return err;
		p->connected = false;
	}
	if (!ipc.opt) {
		// A copy: the socket's options may be replaced while the datagram
		// is built.
		RcuReadGuard rcu;
		if (const struct ip_options_rcu *opt = rcu_dereference(inet->inet_opt)) {
			memcpy(&p->opt_copy.opt, opt, sizeof(struct ip_options_rcu) + opt->opt.optlen);
			ipc.opt = &p->opt_copy.opt;
		}
	}
	p->saddr = ipc.addr;
	ipc.addr = daddr;
	p->target = daddr;
	const struct ip_options *opt = ipc.opt ? &ipc.opt->opt : nullptr;
	if (opt && opt->srr) {
		if (!daddr)
			return -EINVAL;
		p->target = opt->faddr;
		p->connected = false;
	}
	p->tos = static_cast<u8>((ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_TOS_MASK);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (strict_route_on_link && opt && opt->is_strictroute)) {
		p->tos |= RTO_ONLINK;
		p->connected = false;
	}
	p->oif = ipc.oif;
	if (ipv4_is_multicast(daddr)) {
		if (!p->oif)
			p->oif = inet->mc_index;
		if (!p->saddr)
			p->saddr = inet->mc_addr;
		p->connected = false;
	} else if (!p->oif) {
		p->oif = inet->uc_index;
	}
	return 0;
}
EXPORT_SYMBOL(inet_datagram_send_params);

extern "C" void inet_datagram_forget_peer_locked(struct sock *sk)
{
	lockdep_assert_held(&sk->sk_lock);
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	sk->skc_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		sk->skc_rcv_saddr = 0;
	}
	sk_dst_reset(sk);
}
EXPORT_SYMBOL(inet_datagram_forget_peer_locked);
