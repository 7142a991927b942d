// What the socket system calls and their 32-bit forms share.
#pragma once

#include <varno/errno.h>
#include <varno/file.h>
#include <varno/net.h>

// A descriptor's socket for the length of one call: the light look-up,
// released when the holder goes.
class SocketRef {
public:
	[[nodiscard]] explicit SocketRef(int fd) : sock_(sockfd_lookup_light(fd, &err_, &fput_needed_)) {}
	~SocketRef()
	{
		if (sock_ && fput_needed_)
			fput(sock_->file);
	}
	SocketRef(const SocketRef &) = delete;
	SocketRef &operator=(const SocketRef &) = delete;
	struct socket *get() const { return sock_; }
	int error() const { return err_; }
	struct file *file() const { return sock_ ? sock_->file : nullptr; }

private:
	int err_ = 0;
	int fput_needed_ = 0;
	struct socket *sock_;
};

// The call numbers of the multiplexed socket call.
enum SocketCall : int {
	SYS_SOCKET = 1, SYS_BIND, SYS_CONNECT, SYS_LISTEN, SYS_ACCEPT, SYS_GETSOCKNAME, SYS_GETPEERNAME,
	SYS_SOCKETPAIR, SYS_SEND, SYS_RECV, SYS_SENDTO, SYS_RECVFROM, SYS_SHUTDOWN, SYS_SETSOCKOPT,
	SYS_GETSOCKOPT, SYS_SENDMSG, SYS_RECVMSG, SYS_ACCEPT4, SYS_RECVMMSG, SYS_SENDMMSG,
};
