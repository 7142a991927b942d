// A user netlink socket for the in-kernel tests: made in the kernel and
// bound to a port id the kernel picks, released when the test ends.
#pragma once

#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

struct KtestBoundNetlinkSocket : KtestKernelSocket {
	// The bound address, the chosen port id in nl_pid.
	struct sockaddr_nl me = {};

	KtestBoundNetlinkSocket() : KtestKernelSocket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK)
	{
		me.nl_family = AF_NETLINK;
		auto *addr = reinterpret_cast<struct sockaddr *>(&me);
		int len = sizeof(me);
		bound_ = sock && !kernel_bind(sock, addr, sizeof(me)) && !kernel_getsockname(sock, addr, &len);
	}

	// Whether the socket was made, bound and its port id read back.
	bool ok() const { return bound_; }

private:
	bool bound_ = false;
};
