// UDP-Lite over IPv6: UDP over IPv6 with its own table, the marking of
// its sockets and its registration; the coverage rules live with UDP's
// receive and send paths, which tell the two apart by the protocol
// received or the socket's pcflag.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/export.h>
#include <varno/inet6.h>
#include <varno/ipv6_proto.h>
#include <varno/udp.h>

#include "udp_impl.h"

namespace {

int udplite6_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

} // namespace

extern "C" {

// UDP's operations with UDP's IPv6 rehash: without it a connected
// socket's secondary key keeps its old address and lookups through the
// secondary hash (more than 10 sockets on a port) miss it.
constinit struct proto udplitev6_prot = udp6_lib_prot("UDPLITEv6", udplite6_sk_init, false);

int udplitev6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

} // extern "C"

namespace {

void udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

constinit const struct inet6_protocol udplitev6_protocol = {
	.early_demux = nullptr,
	.handler = udplitev6_rcv,
	.err_handler = udplitev6_err,
	.flags = PROTO6_NO_POLICY | PROTO6_FINAL,
};

constinit struct inet_protosw udplite6_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplitev6_prot,
	.ops = &inet6_dgram_ops,
	.flags = PROTOSW_F_PERMANENT,
};

} // namespace

extern "C" {

int udplitev6_init(void)
{
	return udp6_lib_register(&udplitev6_prot, &udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw,
				 &udplite6_proc_net_ops);
}

void udplitev6_exit(void)
{
	udp6_lib_unregister(&udplitev6_prot, &udplitev6_protocol, IPPROTO_UDPLITE, &udplite6_protosw,
			    &udplite6_proc_net_ops);
}

} // extern "C"
