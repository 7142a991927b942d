// A UDP socket made in the kernel for an in-kernel test whose transport,
// while the fixture lives, is a protocol of the test's own: it counts its
// pages in a counter of its own against three limits the test sets, and
// has receive and send minimums of 0. The socket's transport and forward
// allocation come back, and the socket is released, however the test ends.
#pragma once

#include <varno/atomic.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

class KtestAccountedSocket {
public:
	// name: the protocol's; pages: what it has allocated already; limit:
	// all three of its limits, in pages.
	[[nodiscard]] KtestAccountedSocket(const char *name, long pages, long limit)
		: socket_(AF_INET, SOCK_DGRAM, IPPROTO_UDP)
	{
		if (!socket_.ok())
			return;
		atomic_long_set(&pages_, pages);
		set_limits(limit);
		rmem_min_[0] = wmem_min_[0] = 0;
		proto_ = {};
		proto_.name = name;
		proto_.memory_allocated = &pages_;
		proto_.sysctl_mem = limits_;
		proto_.sysctl_rmem = rmem_min_;
		proto_.sysctl_wmem = wmem_min_;
		struct sock *sk = socket_.sock->sk;
		real_ = sk->sk_prot;
		forward_ = sk->sk_forward_alloc;
		sk->sk_prot = &proto_;
	}
	~KtestAccountedSocket()
	{
		if (!real_)
			return;
		struct sock *sk = socket_.sock->sk;
		sk->sk_forward_alloc = forward_;
		sk->sk_prot = real_;
	}
	KtestAccountedSocket(const KtestAccountedSocket &) = delete;
	KtestAccountedSocket &operator=(const KtestAccountedSocket &) = delete;

	bool ok() const { return real_ != nullptr; }
	struct sock *sk() const { return socket_.sock->sk; }
	// The forward allocation the socket had under its own transport.
	int forward() const { return forward_; }
	long pages() const { return atomic_long_read(&pages_); }
	void set_limits(long limit) { limits_[0] = limits_[1] = limits_[2] = limit; }

private:
	KtestKernelSocket socket_;
	struct proto *real_ = nullptr;
	int forward_ = 0;
	// One socket at a time: the protocol stays out of the test's stack.
	static inline struct proto proto_;
	static inline atomic_long_t pages_;
	static inline long limits_[3];
	static inline int rmem_min_[1], wmem_min_[1];
};
