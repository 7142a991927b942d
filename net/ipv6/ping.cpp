// Ping sockets over IPv6: datagram sockets of protocol ICMPv6 through which
// programs in the namespace's ping group range send echo requests and read
// the replies. The table, bind, receive and errors are the IPv4 ping
// code's; this file sends, lists /proc/net/icmp6 and starts the family's
// half, lending the IPv4 side its services through pingv6_ops.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/if_inet6.h>
#include <varno/inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/ping.h>
#include <varno/proc_net_file.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/sock.h>
#include <varno/udp.h>

#include "../ipv4/ping_proto.h"

extern "C" int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct icmp6hdr user_icmph;
	if (const int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph)))
		return err;

	const struct in6_addr *daddr;
	int oif = 0;
	if (const auto *u = static_cast<const struct sockaddr_in6 *>(msg->msg_name)) {
		if (msg->msg_namelen < static_cast<int>(sizeof(*u)))
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		if (sk->skc_bound_dev_if && u->sin6_scope_id &&
		    sk->skc_bound_dev_if != static_cast<int>(u->sin6_scope_id))
			return -EINVAL;
		daddr = &u->sin6_addr;
		oif = static_cast<int>(u->sin6_scope_id);
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = &sk->skc_v6_daddr;
	}
	if (!oif)
		oif = sk->skc_bound_dev_if;
	const u32 type = __ipv6_addr_type(daddr);
	if ((__ipv6_addr_needs_scope_id(type) && !oif) || (type & ADDRTYPE_MAPPED))
		return -EINVAL;

	struct flowi6 fl6{};
	fl6.flowi6_proto = NEXTHDR_ICMP;
	fl6.saddr = np->saddr;
	fl6.daddr = *daddr;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.uli.icmpt.type = user_icmph.icmp6_type;
	fl6.uli.icmpt.code = user_icmph.icmp6_code;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));
	if (!oif && ipv6_addr_is_multicast(daddr))
		oif = np->mcast_oif;
	else if (!oif)
		oif = np->ucast_oif;
	fl6.flowi6_oif = oif;
	struct dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr);
	if (IS_ERR(dst))
		return static_cast<int>(PTR_ERR(dst));
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);

	struct pingfakehdr pfh = {};
	pfh.icmph.type = user_icmph.icmp6_type;
	pfh.icmph.code = user_icmph.icmp6_code;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport;
	memcpy(&pfh.icmph.un.echo.sequence, &user_icmph.icmp6_dataun.un_data16[1], sizeof(u16));
	pfh.iov = msg->msg_iov;
	pfh.family = AF_INET6;
	int hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	int err;
	{
		SockLockGuard lock(sk);
		err = ip6_append_data(sk, ping_getfrag, &pfh, static_cast<int>(len), 0, hlimit, np->tclass, nullptr,
				      &fl6, rt, msg->msg_flags & MSG_NOWAIT, np->dontfrag);
		if (err) {
			icmp6_inc_stats(sock_net(sk), rt->rt6i_idev, ICMP6_MIB_OUTERRORS);
			ip6_flush_pending_frames(sk);
		} else {
			err = icmpv6_push_pending_frames(sk, &fl6, reinterpret_cast<struct icmp6hdr *>(&pfh.icmph),
							 static_cast<int>(len));
		}
	}
	dst_release(dst);
	return err ? err : static_cast<int>(len);
}

namespace {

int ping_v6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
		return 0;
	}
	auto *sk = static_cast<struct sock *>(v);
	ip6_dgram_sock_seq_show(seq, sk, sk->skc_num, 0, ping_state(seq)->bucket);
	return 0;
}

constexpr char ping_v6_proc_name[] = "icmp6";
constinit struct pernet_operations ping_v6_net_ops =
	ping_proc_file<AF_INET6, ping_v6_seq_show, ping_v6_proc_name>::net_ops();

} // namespace

extern "C" {

constinit struct proto pingv6_prot = ping_proto_of({
	.name = "PINGv6",
	.obj_size = sizeof(struct raw6_sock),
	.destroy = inet6_destroy_sock,
	.connect = ip6_datagram_connect_v6_only,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.sendmsg = ping_v6_sendmsg,
});
EXPORT_SYMBOL_GPL(pingv6_prot);

} // extern "C"

namespace {

constinit struct inet_protosw pingv6_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_DGRAM,
	.protocol = NEXTHDR_ICMP,
	.prot = &pingv6_prot,
	.ops = &inet6_dgram_ops,
	.flags = PROTOSW_F_REUSE,
};

} // namespace

extern "C" {

int pingv6_init(void)
{
	if (const int err = proto_register(&pingv6_prot, 1))
		return err;
	if (const int err = register_pernet_subsys(&ping_v6_net_ops)) {
		proto_unregister(&pingv6_prot);
		return err;
	}
	pingv6_ops.ipv6_recv_error = ipv6_recv_error;
	pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
	pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
	pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
	pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
	pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
	if (const int err = inet6_register_protosw(&pingv6_protosw)) {
		pingv6_ops_reset();
		unregister_pernet_subsys(&ping_v6_net_ops);
		proto_unregister(&pingv6_prot);
		return err;
	}
	return 0;
}

void pingv6_exit(void)
{
	pingv6_ops_reset();
	unregister_pernet_subsys(&ping_v6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
	proto_unregister(&pingv6_prot);
}

} // extern "C"
