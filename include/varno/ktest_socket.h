// A socket made in the kernel for an in-kernel test and released when the
// test ends; sock is null when it could not be made.
#pragma once

#include <varno/net.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

// Sends len bytes from a kernel buffer to `to` (none: where the socket
// sends by default) without waiting: what sock_sendmsg returned.
inline int ktest_sock_send(struct socket *sock, const void *buf, size_t len, void *to = nullptr, int tolen = 0)
{
	KernelAddrLimitGuard kernel;
	struct iovec iov = {const_cast<void *>(buf), len};
	struct msghdr msg = {to, tolen, &iov, 1, nullptr, 0, MSG_NOWAIT};
	return sock_sendmsg(sock, &msg, len);
}

// Receives at most len bytes into a kernel buffer without waiting.
inline int ktest_sock_recv(struct socket *sock, void *buf, size_t len)
{
	KernelAddrLimitGuard kernel;
	struct iovec iov = {buf, len};
	struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
	return sock_recvmsg(sock, &msg, len, MSG_NOWAIT);
}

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
	int recv(void *buf, size_t len) { return ktest_sock_recv(sock, buf, len); }

private:
	static struct socket *make(int family, int type, int protocol)
	{
		struct socket *made;
		return sock_create_kern(family, type, protocol, &made) ? nullptr : made;
	}
};
