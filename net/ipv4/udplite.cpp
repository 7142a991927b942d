// UDP-Lite over IPv4: UDP whose checksum may cover only the first bytes of
// a datagram. Everything but its own table, its marking of sockets, its
// copy routine and its registration is UDP's, which tells the two apart by
// the socket's pcflag or the protocol received.
#include <uapi/varno/icmp.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/udp.h>
#include <varno/uio.h>

extern "C" {
struct udp_table udplite_table;
}
EXPORT_SYMBOL(udplite_table);

namespace {

int udplite_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplite_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

const struct net_protocol udplite_protocol = udp_lib_protocol<udplite_rcv, udplite_err>();

} // namespace

extern "C" {

// The sum is taken later over the coverage only.
int udplite_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	const auto *iov = static_cast<const struct iovec *>(from);
	return memcpy_fromiovecend(reinterpret_cast<unsigned char *>(to), iov, offset, len) < 0 ? -EFAULT : 0;
}
EXPORT_SYMBOL(udplite_getfrag);

// The UDP operations throughout, with UDP's rehash: after connect fills in
// an unset local address the secondary key must follow it, or lookups
// through the secondary hash (many sockets on one port) miss the socket.
// No memory is charged to a protocol-wide count: UDP-Lite has no limits of
// its own beyond each socket's receive buffer.
constinit struct proto udplite_prot = udp_lib_prot("UDP-Lite", udplite_sk_init, nullptr, false);
EXPORT_SYMBOL(udplite_prot);

constinit struct inet_protosw udplite4_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = PROTOSW_F_PERMANENT,
};

void __init udplite4_register(void)
{
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1)) {
		printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
		return;
	}
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
		proto_unregister(&udplite_prot);
		printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
		return;
	}
	inet_register_protosw(&udplite4_protosw);
	if (udplite4_proc_init())
		printk(KERN_ERR "UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
}

} // extern "C"
