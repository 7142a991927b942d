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

extern "C" int proc_net_register_file(struct net *net, const char *name, umode_t mode,
				      const struct file_operations *fops);
extern "C" const struct file_operations udplite_afinfo_seq_fops;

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

const struct net_protocol udplite_protocol = {
	.early_demux = nullptr,
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

int udplite4_proc_init_net(struct net *net)
{
	if (proc_net_register_file(net, "udplite", 0444, &udplite_afinfo_seq_fops))
		return -ENOMEM;
	return 0;
}

void udplite4_proc_exit_net(struct net *net) { proc_net_remove_file(net, "udplite"); }

constinit struct pernet_operations udplite4_net_ops = {
	.list = {nullptr, nullptr},
	.init = udplite4_proc_init_net,
	.exit = udplite4_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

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
constinit struct proto udplite_prot = {
	.name = "UDP-Lite",
	.obj_size = sizeof(struct udp_sock),
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.shutdown = nullptr,
	.ioctl = nullptr,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.bind = nullptr,
	.backlog_rcv = nullptr,
	.release_cb = nullptr,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.no_autobind = false,
	.inuse = ATOMIC_INIT(0),
	.node = {nullptr, nullptr},
};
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
	if (register_pernet_subsys(&udplite4_net_ops))
		printk(KERN_ERR "UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
}

} // extern "C"
