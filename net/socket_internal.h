// What the socket system calls and their 32-bit forms share.
#pragma once

#include <varno/errno.h>
#include <varno/file.h>
#include <varno/net.h>

// A descriptor's socket for the length of one call: the light look-up,
// released when the holder goes.
class SocketRef {
public:
	[[nodiscard]] explicit SocketRef(int fd)
	{
		if (fd < 0) {
			err_ = -EBADF;
			return;
		}
		f_ = fdget(static_cast<unsigned int>(fd));
		if (!f_.file) {
			err_ = -EBADF;
			return;
		}
		sock_ = sock_from_file(f_.file, &err_);
	}
	~SocketRef()
	{
		if (f_.file)
			fdput(f_);
	}
	SocketRef(const SocketRef &) = delete;
	SocketRef &operator=(const SocketRef &) = delete;
	struct socket *get() const { return sock_; }
	int error() const { return err_; }
	struct file *file() const { return f_.file; }

private:
	struct fd f_ = {nullptr, 0};
	struct socket *sock_ = nullptr;
	int err_ = 0;
};

// The call numbers of the multiplexed socket call.
enum SocketCall : int {
	SYS_SOCKET = 1, SYS_BIND, SYS_CONNECT, SYS_LISTEN, SYS_ACCEPT, SYS_GETSOCKNAME, SYS_GETPEERNAME,
	SYS_SOCKETPAIR, SYS_SEND, SYS_RECV, SYS_SENDTO, SYS_RECVFROM, SYS_SHUTDOWN, SYS_SETSOCKOPT,
	SYS_GETSOCKOPT, SYS_SENDMSG, SYS_RECVMSG, SYS_ACCEPT4, SYS_RECVMMSG, SYS_SENDMMSG,
};
