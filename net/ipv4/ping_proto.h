// The transport table of ping sockets, written once: both families share
// the socket's life, binding, the identifier table and receiving, and
// differ in their name, record size, option calls, connect, send and what
// the release of the socket lock does.
#pragma once

#include <varno/ping.h>
#include <varno/sock.h>
#include <varno/udp.h>

// What a family gives of its ping transport table.
struct ping_family_proto {
	const char *name;
	unsigned int obj_size;
	void (*destroy)(struct sock *sk);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	void (*release_cb)(struct sock *sk);
};

constexpr struct proto ping_proto_of(const ping_family_proto &f)
{
	return {
		.name = f.name,
		.obj_size = f.obj_size,
		.init = ping_init_sock,
		.destroy = f.destroy,
		.close = ping_close,
		.connect = f.connect,
		.disconnect = udp_disconnect,
		.setsockopt = f.setsockopt,
		.getsockopt = f.getsockopt,
		.sendmsg = f.sendmsg,
		.recvmsg = ping_recvmsg,
		.bind = ping_bind,
		.backlog_rcv = ping_queue_rcv_skb,
		.release_cb = f.release_cb,
		.hash = ping_hash,
		.unhash = ping_unhash,
		.get_port = ping_get_port,
	};
}
