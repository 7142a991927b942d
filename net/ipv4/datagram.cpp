// Connecting an IPv4 datagram socket (UDP, and later raw and ping sockets):
// the route to the peer chooses the source address the socket keeps.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/route.h>
#include <varno/snmp.h>
#include <uapi/varno/rtnetlink.h>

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

	int oif = sk->skc_bound_dev_if;
	u32 saddr = inet->inet_saddr;
	if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	struct flowi4 fl4;
	flowi4_init_output(&fl4, oif, 0, static_cast<u8>(inet->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE,
			   static_cast<u8>(sk->sk_protocol), inet->transparent ? FLOWI_FLAG_ANYSRC : 0,
			   usin->sin_addr.s_addr, saddr, usin->sin_port, inet->inet_sport);
	// The lookup completes the flow: an unset source or destination
	// comes back filled in.
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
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
	sk->sk_dst_cache = &rt->dst;
	return 0;
}
EXPORT_SYMBOL(ip4_datagram_connect);
