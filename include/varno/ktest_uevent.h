// In-kernel test helper: a socket on the uevent group of the initial
// namespace, from which a case reads the events its own actions sent.
#pragma once

#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/sock.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/netlink.h>

class KtestUeventListener {
public:
	KtestUeventListener()
	{
		if (sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &sock_)) {
			sock_ = nullptr;
			return;
		}
		struct sockaddr_nl sa = {AF_NETLINK, 0, 0, 1};
		if (sock_->ops->bind(sock_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
			sock_release(sock_);
			sock_ = nullptr;
		}
	}
	~KtestUeventListener()
	{
		if (sock_)
			sock_release(sock_);
	}
	KtestUeventListener(const KtestUeventListener &) = delete;
	KtestUeventListener &operator=(const KtestUeventListener &) = delete;
	bool ok() const { return sock_ != nullptr; }

	// Reads every queued event and counts those that match(text, n)
	// accepts: text holds the event's n bytes and a NUL after them. The
	// queue is left empty.
	template <typename Match> int count_heard(Match match)
	{
		static char buf[2048];
		int count = 0;
		for (;;) {
			KernelAddrLimitGuard kernel;
			struct iovec iov = {buf, sizeof(buf) - 1};
			struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
			int n = sock_recvmsg(sock_, &msg, sizeof(buf) - 1, MSG_NOWAIT);
			if (n <= 0)
				return count;
			buf[n] = '\0';
			count += match(static_cast<const char *>(buf), n) ? 1 : 0;
		}
	}

private:
	struct socket *sock_ = nullptr;
};
