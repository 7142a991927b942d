// A generic-netlink socket made in the kernel for an in-kernel test, bound
// automatically and released when the test ends, with requests of one
// attribute at most and receives that do not wait.
#pragma once

#include <varno/genetlink.h>
#include <varno/ktest_socket.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

struct KtestGenlSocket : KtestKernelSocket {
	KtestGenlSocket() : KtestKernelSocket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC) {}

	// A request of type for cmd, with the attribute unless attr_type is 0:
	// what sock_sendmsg returned.
	int request(u16 type, u16 flags, u8 cmd, u32 seq, int attr_type, const void *attr, u16 attr_len)
	{
		alignas(8) char buf[128] = {};
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		auto *g = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
		g->cmd = cmd;
		g->version = 1;
		int len = NLMSG_HDRLEN + GENL_HDRLEN;
		if (attr_type) {
			auto *nla = reinterpret_cast<struct nlattr *>(buf + len);
			nla->nla_type = static_cast<u16>(attr_type);
			nla->nla_len = static_cast<u16>(NLA_HDRLEN + attr_len);
			memcpy(nla_data(nla), attr, attr_len);
			len += NLA_ALIGN(nla->nla_len);
		}
		nlh->nlmsg_len = static_cast<u32>(len);
		nlh->nlmsg_type = type;
		nlh->nlmsg_flags = flags;
		nlh->nlmsg_seq = seq;
		return ktest_sock_send(sock, buf, static_cast<size_t>(len));
	}
};
