// A socket made in the kernel for an in-kernel test and released when the
// test ends; sock is null when it could not be made.
#pragma once

#include <varno/net.h>

struct KtestKernelSocket {
	struct socket *sock;

	KtestKernelSocket(int family, int type, int protocol) : sock(make(family, type, protocol)) {}
	KtestKernelSocket(const KtestKernelSocket &) = delete;
	KtestKernelSocket &operator=(const KtestKernelSocket &) = delete;
	~KtestKernelSocket()
	{
		if (sock)
			sock_release(sock);
	}

	bool ok() const { return sock != nullptr; }

private:
	static struct socket *make(int family, int type, int protocol)
	{
		struct socket *made;
		return sock_create_kern(family, type, protocol, &made) ? nullptr : made;
	}
};
