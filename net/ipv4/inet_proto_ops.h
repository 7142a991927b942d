// The socket-layer operation tables both Internet families build the same
// way: a stream table over TCP and a datagram table over a transport's
// poll, each from the calls that are the family's own (release, bind,
// getname, ioctl and the 32-bit ioctl).
#pragma once

#include <varno/datagram.h>
#include <varno/inet_sock.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/tcp.h>
#include <varno/udp.h>

// What a family's operation tables hold of its own.
struct inet_family_socket_calls {
	int family;
	decltype(proto_ops::release) release;
	decltype(proto_ops::bind) bind;
	decltype(proto_ops::getname) getname;
	decltype(proto_ops::ioctl) ioctl;
	decltype(proto_ops::compat_ioctl) compat_ioctl;
};

// The table of a family's stream sockets: TCP's poll, page sends and
// splicing, and the connection calls.
constexpr struct proto_ops inet_stream_ops_of(const inet_family_socket_calls &f)
{
	return {
		.family = f.family,
		.owner = nullptr,
		.release = f.release,
		.bind = f.bind,
		.connect = inet_stream_connect,
		.socketpair = sock_no_socketpair,
		.accept = inet_accept,
		.getname = f.getname,
		.poll = tcp_poll,
		.ioctl = f.ioctl,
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
		.compat_ioctl = f.compat_ioctl,
	};
}

// The table of a family's datagram or raw sockets: no accept or listen,
// and the poll, receive and page send of that kind of socket.
constexpr struct proto_ops inet_datagram_ops_of(const inet_family_socket_calls &f, decltype(proto_ops::poll) poll,
						decltype(proto_ops::recvmsg) recvmsg,
						decltype(proto_ops::sendpage) sendpage)
{
	return {
		.family = f.family,
		.owner = nullptr,
		.release = f.release,
		.bind = f.bind,
		.connect = inet_dgram_connect,
		.socketpair = sock_no_socketpair,
		.accept = sock_no_accept,
		.getname = f.getname,
		.poll = poll,
		.ioctl = f.ioctl,
		.listen = sock_no_listen,
		.shutdown = inet_shutdown,
		.setsockopt = sock_common_setsockopt,
		.getsockopt = sock_common_getsockopt,
		.sendmsg = inet_sendmsg,
		.recvmsg = recvmsg,
		.sendpage = sendpage,
		.set_peek_off = nullptr,
		.compat_setsockopt = compat_sock_common_setsockopt,
		.compat_getsockopt = compat_sock_common_getsockopt,
		.compat_ioctl = f.compat_ioctl,
	};
}
