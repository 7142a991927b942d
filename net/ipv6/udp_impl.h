// What UDP and UDP-Lite over IPv6 share inside the kernel: the socket
// operations of an IPv6 UDP table's sockets and their start-up.
#pragma once

#include <varno/inet6.h>
#include <varno/net_namespace.h>
#include <varno/sock.h>
#include <varno/udp.h>

// The socket operations of an IPv6 UDP table's sockets: UDP and UDP-Lite
// differ in their name, in the initialiser that marks UDP-Lite and in the
// memory accounting, which UDP shares with IPv4 UDP (udp_lib_accounting)
// and UDP-Lite does not have.
// Both move a socket's secondary key when connect fills in its address.
constexpr struct proto udp6_lib_prot(const char *name, int (*init)(struct sock *sk), bool accounted)
{
	return udp_lib_accounting({
		.name = name,
		.obj_size = sizeof(struct udp6_sock),
		.init = init,
		.destroy = udpv6_destroy_sock,
		.close = udp_lib_close,
		.connect = ip6_datagram_connect,
		.disconnect = udp_disconnect,
		.shutdown = nullptr,
		.ioctl = udp_ioctl,
		.setsockopt = udpv6_setsockopt,
		.getsockopt = udpv6_getsockopt,
		.compat_ioctl = nullptr,
		.sendmsg = udpv6_sendmsg,
		.recvmsg = udpv6_recvmsg,
		.sendpage = nullptr,
		.bind = nullptr,
		.backlog_rcv = __udpv6_queue_rcv_skb,
		.release_cb = nullptr,
		.hash = udp_lib_hash,
		.unhash = udp_lib_unhash,
		.rehash = udp_v6_rehash,
		.get_port = udp_v6_get_port,
		.no_autobind = false,
		.inuse_idx = 0,
		.node = {nullptr, nullptr},
	}, accounted);
}

// Start-up of a datagram transport over IPv6: its socket operations, its
// next-header handler, its switch entry and its /proc/net file, each step
// undone when a later one fails; and the reverse.
int udp6_lib_register(struct proto *prot, const struct inet6_protocol *protocol, unsigned char num,
		      struct inet_protosw *protosw, struct pernet_operations *proc_ops);
void udp6_lib_unregister(struct proto *prot, const struct inet6_protocol *protocol, unsigned char num,
			 struct inet_protosw *protosw, struct pernet_operations *proc_ops);

// The per-namespace /proc/net/udplite6 file.
extern struct pernet_operations udplite6_proc_net_ops;
