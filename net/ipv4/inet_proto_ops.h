// The socket-layer operation tables of both Internet families, written
// once: the stream table, the datagram and raw tables that differ from it
// in their connection calls and poll, and IPv6's, which take the family's
// own release, bind, getname and ioctl. IPv4 adds its 32-bit ioctl; IPv6
// has none. Also the steps of socket creation, bind, getname and ioctl
// both families take alike.
#pragma once

#include <varno/capability.h>
#include <varno/datagram.h>
#include <varno/err.h>
#include <varno/inet6.h>
#include <varno/inet_sock.h>
#include <varno/ip_fib.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/tcp.h>
#include <varno/udp.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sockios.h>

template <int Family>
inline constexpr struct proto_ops inet_stream_ops_table = {
	.family = Family,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.sendpage = inet_sendpage,
	.set_peek_off = nullptr,
	.splice_read = tcp_splice_read,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
};

// A datagram or raw table: no accept, listen or splicing, and the poll of
// that kind of socket.
constexpr struct proto_ops inet_datagram_ops_from(struct proto_ops ops, decltype(proto_ops::poll) poll)
{
	ops.connect = inet_dgram_connect;
	ops.accept = sock_no_accept;
	ops.listen = sock_no_listen;
	ops.splice_read = nullptr;
	ops.poll = poll;
	return ops;
}

// IPv6's form of a table of family 10.
constexpr struct proto_ops inet6_ops_from(struct proto_ops ops)
{
	ops.release = inet6_release;
	ops.bind = inet6_bind;
	ops.getname = inet6_getname;
	ops.ioctl = inet6_ioctl;
	return ops;
}

// What a new socket takes from its switch entry: the reuse and
// connection-socket flags and, for a raw socket, the protocol as its local
// number (protocol 255 writes its own header).
inline void inet_sock_from_switch(struct sock *sk, const struct socket *sock, const struct inet_protosw_match &match)
{
	struct inet_sock *inet = inet_sk(sk);
	if (match.flags & PROTOSW_F_REUSE)
		sk->skc_reuse = 1;
	inet->is_icsk = (match.flags & PROTOSW_F_ICSK) != 0;
	if (sock->type == SOCK_RAW) {
		sk->skc_num = static_cast<u16>(match.protocol);
		if (match.protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}
}

// The start of creating a socket of either family: the switch entry for
// its type and protocol, that entry's operations, and the sock with its
// generic state, the entry's flags and protocol. An error pointer when no
// entry serves the request or the sock cannot be had.
inline struct sock *inet_sock_from_protosw(struct net *net, struct socket *sock, struct list_head *entries,
					   int family, int protocol, int kern)
{
	struct inet_protosw_match match;
	if (const int err = inet_protosw_lookup(net, sock, entries, family, protocol, kern, &match))
		return static_cast<struct sock *>(ERR_PTR(err));
	sock->ops = match.ops;
	struct sock *sk = sk_alloc(net, family, GFP_KERNEL, match.prot);
	if (!sk)
		return static_cast<struct sock *>(ERR_PTR(-ENOBUFS));
	sock_init_data(sock, sk);
	inet_sock_from_switch(sk, sock, match);
	sk->sk_protocol = match.protocol;
	return sk;
}

// The IPv4 part's sending defaults of a new socket of either family.
inline void inet_sock_ipv4_defaults(struct inet_sock *inet)
{
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
}

// A local port below this one needs the net_bind_service capability.
inline constexpr unsigned short PROT_SOCK = 1024;

// Whether bind may take the local port (in host order) in the socket's
// namespace: -EACCES for a privileged port without the capability.
inline int inet_bind_port_check(struct net *net, unsigned short snum)
{
	if (snum && snum < PROT_SOCK && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;
	return 0;
}

// The IPv4 rule of bind, for an IPv4 address and the last four bytes of an
// IPv4-mapped IPv6 one alike: unless non-local binding is allowed, a
// non-zero address must be local, multicast or broadcast (chk_addr_ret is
// its type from inet_addr_type).
inline int inet_bind_addr_check(const struct sock *sk, u32 addr, unsigned int chk_addr_ret)
{
	const struct inet_sock *inet = inet_sk(sk);
	if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && addr != htonl(0) &&
	    chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	return 0;
}

// Whether getname has a peer to report: none without a peer port nor, for
// peer 1 (2 skips the state test), while closed or still connecting.
inline bool inet_getname_has_peer(const struct sock *sk, int peer)
{
	return sk->skc_dport && !(peer == 1 && (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT));
}

// The ioctls both families answer alike: the last packet's receive time,
// and whatever the transport takes (-ENOIOCTLCMD when it has no ioctl).
inline int inet_sock_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case SIOCGSTAMP:
	case SIOCGSTAMPNS:
		return sock_stamp_ioctl(sk, cmd, uarg);
	default:
		if (sk->sk_prot->ioctl)
			return sk->sk_prot->ioctl(sk, static_cast<int>(cmd), arg);
		return -ENOIOCTLCMD;
	}
}
