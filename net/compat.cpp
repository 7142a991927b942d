// Sockets for 32-bit programs: their message headers, vectors and control
// messages converted to the native forms and back, the message calls and
// the multiplexed socket call of the 32-bit table, and the socket options
// and time stamps whose records differ.
//
// x32 programs share the 32-bit headers but keep the native time records:
// they are recognised by the x32 bit of the call number.
#include <asm/syscall.h>
#include <varno/compat.h>
#include <varno/compat_ioctl.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/net.h>
#include <varno/sched.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <generated/security_hooks.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/uio.h>

#include "socket_internal.h"

namespace {

constexpr unsigned long X32_CALL_BIT = 0x40000000;
constexpr size_t MESSAGE_MAX_BYTES = 0x7FFFFFFF;

bool x32_call()
{
	return current_pt_regs()->orig_ax & X32_CALL_BIT;
}

void __user *widen(u32 p)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(p));
}

struct compat_iovec32 {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(compat_iovec32) == 8);

} // namespace

// ---- message headers and vectors ----

extern "C" int get_compat_msghdr(struct msghdr *kmsg, const struct compat_msghdr __user *umsg)
{
	struct compat_msghdr m;
	if (!access_ok(umsg, sizeof(m)) || copy_from_user(&m, umsg, sizeof(m)))
		return -EFAULT;
	kmsg->msg_name = widen(m.msg_name);
	kmsg->msg_namelen = m.msg_namelen;
	if (kmsg->msg_name) {
		if (kmsg->msg_namelen < 0)
			return -EINVAL;
		if (kmsg->msg_namelen > static_cast<int>(sizeof(struct __kernel_sockaddr_storage)))
			kmsg->msg_namelen = sizeof(struct __kernel_sockaddr_storage);
	} else {
		kmsg->msg_namelen = 0;
	}
	kmsg->msg_iov = static_cast<struct iovec *>(widen(m.msg_iov));
	kmsg->msg_iovlen = m.msg_iovlen;
	kmsg->msg_control = widen(m.msg_control);
	kmsg->msg_controllen = m.msg_controllen;
	kmsg->msg_flags = m.msg_flags;
	return 0;
}

// The name is the caller's business here (kern_address NULL): the socket
// layer copies it itself. kern_iov has room for msg_iovlen entries.
extern "C" int verify_compat_iovec(struct msghdr *kmsg, struct iovec *kern_iov, void *kern_address, int mode)
{
	if (kern_address && kmsg->msg_name && kmsg->msg_namelen) {
		if (mode == 0 /* receive */) {
			kmsg->msg_name = kern_address;
		} else {
			const int err = move_addr_to_kernel(kmsg->msg_name, kmsg->msg_namelen,
							    static_cast<struct __kernel_sockaddr_storage *>(kern_address));
			if (err < 0)
				return err;
			kmsg->msg_name = kern_address;
		}
	}
	if (kmsg->msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	auto __user *uiov = reinterpret_cast<const compat_iovec32 __user *>(kmsg->msg_iov);
	size_t total = 0;
	for (size_t i = 0; i < kmsg->msg_iovlen; i++) {
		u32 len, base;
		if (get_user(len, &uiov[i].iov_len) || get_user(base, &uiov[i].iov_base))
			return -EFAULT;
		size_t l = len;
		if (l > MESSAGE_MAX_BYTES - total)
			l = MESSAGE_MAX_BYTES - total;
		kern_iov[i].iov_base = widen(base);
		kern_iov[i].iov_len = l;
		total += l;
	}
	kmsg->msg_iov = kern_iov;
	return static_cast<int>(total);
}

// ---- control messages ----

namespace {

// Walks the 32-bit messages of a user buffer, checking each length as it
// is read; calls visit(offset, cmsg_len) for each and stops at its error.
template <typename Visit>
int walk_compat_cmsgs(const unsigned char __user *buf, size_t total, Visit visit)
{
	if (!buf || !compat_cmsg::first_fits(total))
		return 0;
	size_t offset = 0;
	for (;;) {
		u32 len;
		if (get_user(len, reinterpret_cast<const u32 __user *>(buf + offset)))
			return -EFAULT;
		if (!compat_cmsg::length_valid(offset, len, total))
			return -EINVAL;
		if (const int err = visit(offset, static_cast<size_t>(len)))
			return err;
		const long next = compat_cmsg::next(offset, len, total);
		if (next < 0)
			return 0;
		offset = static_cast<size_t>(next);
	}
}

} // namespace

extern "C" int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
						 int stackbuf_size)
{
	const auto *ubuf = static_cast<const unsigned char __user *>(kmsg->msg_control);
	const size_t ulen = kmsg->msg_controllen;
	size_t need = 0;
	int err = walk_compat_cmsgs(ubuf, ulen, [&](size_t, size_t len) {
		need += compat_cmsg::native_space(len);
		return 0;
	});
	if (err)
		return err;
	if (need == 0)
		return -EINVAL;
	unsigned char *kbuf = stackbuf;
	if (need > static_cast<size_t>(stackbuf_size)) {
		kbuf = static_cast<unsigned char *>(sock_kmalloc(sk, static_cast<int>(need), GFP_KERNEL));
		if (!kbuf)
			return -ENOBUFS;
	}
	memset(kbuf, 0, need);
	size_t out = 0;
	err = walk_compat_cmsgs(ubuf, ulen, [&](size_t offset, size_t len) {
		const size_t space = compat_cmsg::native_space(len);
		// The user changed the buffer since it was measured.
		if (space > need - out)
			return -EINVAL;
		struct compat_cmsghdr h;
		if (copy_from_user(&h, ubuf + offset, sizeof(h)))
			return -EFAULT;
		if (h.cmsg_len != len)
			return -EINVAL;
		const struct cmsghdr native = {len - compat_cmsg::header + sizeof(struct cmsghdr), h.cmsg_level,
					       h.cmsg_type};
		memcpy(kbuf + out, &native, sizeof(native));
		if (copy_from_user(kbuf + out + sizeof(native), ubuf + offset + compat_cmsg::header,
				   len - compat_cmsg::header))
			return -EFAULT;
		out += space;
		return 0;
	});
	if (err) {
		if (kbuf != stackbuf)
			sock_kfree_s(sk, kbuf, static_cast<int>(need));
		return err;
	}
	kmsg->msg_control = kbuf;
	kmsg->msg_controllen = need;
	return 0;
}

extern "C" int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, const void *data)
{
	auto *cm = static_cast<unsigned char __user *>(kmsg->msg_control);
	if (!cm || kmsg->msg_controllen < compat_cmsg::header) {
		kmsg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	compat_sock_time narrow[3];
	if (!x32_call() && level == SOL_SOCKET) {
		if (type == SCM_TIME_USEC) {
			const auto *tv = static_cast<const struct timeval *>(data);
			narrow[0] = {static_cast<s32>(tv->tv_sec), static_cast<s32>(tv->tv_usec)};
			data = narrow;
			len = sizeof(narrow[0]);
		} else if (type == SCM_TIME_NSEC || type == SCM_TIME_TRIPLE) {
			const auto *ts = static_cast<const struct timespec *>(data);
			const int n = type == SCM_TIME_NSEC ? 1 : 3;
			for (int i = 0; i < n; i++)
				narrow[i] = {static_cast<s32>(ts[i].tv_sec), static_cast<s32>(ts[i].tv_nsec)};
			data = narrow;
			len = n * static_cast<int>(sizeof(narrow[0]));
		}
	}
	size_t cmlen = compat_cmsg::length(static_cast<size_t>(len));
	if (kmsg->msg_controllen < cmlen) {
		kmsg->msg_flags |= MSG_CTRUNC;
		cmlen = kmsg->msg_controllen;
	}
	const struct compat_cmsghdr hdr = {static_cast<u32>(cmlen), level, type};
	if (copy_to_user(cm, &hdr, sizeof(hdr)) ||
	    copy_to_user(cm + compat_cmsg::header, data, cmlen - compat_cmsg::header))
		return -EFAULT;
	size_t space = compat_cmsg::space(static_cast<size_t>(len));
	if (space > kmsg->msg_controllen)
		space = kmsg->msg_controllen;
	kmsg->msg_control = cm + space;
	kmsg->msg_controllen -= space;
	return 0;
}

// ---- message calls ----

extern "C" long compat_sys_sendmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags)
{
	return __sys_sendmsg(fd, msg, flags | MSG_COMPAT32);
}

extern "C" long compat_sys_recvmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags)
{
	return __sys_recvmsg(fd, msg, flags | MSG_COMPAT32);
}

extern "C" long compat_sys_sendmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				    unsigned int flags)
{
	return __sys_sendmmsg(fd, mmsg, vlen, flags | MSG_COMPAT32);
}

namespace {

// A time-out in the caller's layout: 32-bit values, or the native record
// for an x32 call.
int get_sock_timespec(struct timespec *ts, const void __user *u)
{
	if (x32_call())
		return copy_from_user(ts, u, sizeof(*ts)) ? -EFAULT : 0;
	compat_sock_time t;
	if (copy_from_user(&t, u, sizeof(t)))
		return -EFAULT;
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_frac;
	return 0;
}

int put_sock_timespec(const struct timespec *ts, void __user *u)
{
	if (x32_call())
		return copy_to_user(u, ts, sizeof(*ts)) ? -EFAULT : 0;
	const compat_sock_time t = {static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec)};
	return copy_to_user(u, &t, sizeof(t)) ? -EFAULT : 0;
}

} // namespace

extern "C" long compat_sys_recvmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				    unsigned int flags, struct compat_timespec __user *timeout)
{
	if (!timeout)
		return __sys_recvmmsg(fd, mmsg, vlen, flags | MSG_COMPAT32, nullptr);
	struct timespec ts;
	if (get_sock_timespec(&ts, timeout))
		return -EFAULT;
	const long datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags | MSG_COMPAT32, &ts);
	if (datagrams > 0 && put_sock_timespec(&ts, timeout))
		return -EFAULT;
	return datagrams;
}

extern "C" long compat_sys_recv(int fd, void __user *buf, u32 len, unsigned int flags)
{
	return sys_recvfrom(fd, buf, len, flags | MSG_COMPAT32, nullptr, nullptr);
}

extern "C" long compat_sys_recvfrom(int fd, void __user *buf, u32 len, unsigned int flags,
				    struct sockaddr __user *addr, int __user *addrlen)
{
	return sys_recvfrom(fd, buf, len, flags | MSG_COMPAT32, addr, addrlen);
}

// ---- socket options ----

namespace {

// The native 16-byte filter program built from the 32-bit one in scratch
// space below the caller's stack: its instruction pointer stays a user
// pointer for the native handler to check.
int compat_attach_filter(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct {
		u16 len;
		u16 pad;
		u32 filter;
	} f32;
	static_assert(sizeof(f32) == 8);
	if (optlen < sizeof(f32) || copy_from_user(&f32, optval, sizeof(f32)))
		return -EFAULT;
	struct {
		u16 len;
		u16 pad[3];
		u64 filter;
	} native = {f32.len, {}, f32.filter};
	static_assert(sizeof(native) == 16);
	void __user *p = compat_alloc_user_space(sizeof(native));
	if (!p || copy_to_user(p, &native, sizeof(native)))
		return -EFAULT;
	return sock_setsockopt(sock, level, optname, static_cast<char __user *>(p), sizeof(native));
}

int compat_set_timeout(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (optlen < sizeof(compat_sock_time))
		return -EINVAL;
	compat_sock_time t;
	if (copy_from_user(&t, optval, sizeof(t)))
		return -EFAULT;
	struct timeval tv = {t.tv_sec, t.tv_frac};
	KernelAddrLimitGuard kernel_ds;
	return sock_setsockopt(sock, level, optname, reinterpret_cast<char __user *>(&tv), sizeof(tv));
}

} // namespace

extern "C" int compat_sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				      unsigned int optlen)
{
	if (optname == SO_ATTACH_FILTER)
		return compat_attach_filter(sock, level, optname, optval, optlen);
	if (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)
		return compat_set_timeout(sock, level, optname, optval, optlen);
	return sock_setsockopt(sock, level, optname, optval, optlen);
}

extern "C" int do_get_sock_timeout(struct socket *sock, int level, int optname, char __user *optval,
				   int __user *optlen)
{
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < static_cast<int>(sizeof(compat_sock_time)))
		return -EINVAL;
	struct timeval tv;
	int native_len = sizeof(tv);
	int err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = sock_getsockopt(sock, level, optname, reinterpret_cast<char __user *>(&tv), &native_len);
	}
	if (err)
		return err;
	const compat_sock_time t = {static_cast<s32>(tv.tv_sec), static_cast<s32>(tv.tv_usec)};
	const int out_len = sizeof(t);
	if (put_user(out_len, optlen) || copy_to_user(optval, &t, sizeof(t)))
		return -EFAULT;
	return 0;
}

extern "C" long compat_sys_setsockopt(int fd, int level, int optname, char __user *optval, unsigned int optlen)
{
	SocketRef ref(fd);
	struct socket *sock = ref.get();
	if (!sock)
		return ref.error();
	if (const int err = security_socket_setsockopt(sock, level, optname))
		return err;
	if (level == SOL_SOCKET)
		return compat_sock_setsockopt(sock, level, optname, optval, optlen);
	if (sock->ops->compat_setsockopt)
		return sock->ops->compat_setsockopt(sock, level, optname, optval, optlen);
	return sock->ops->setsockopt(sock, level, optname, optval, optlen);
}

extern "C" long compat_sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	SocketRef ref(fd);
	struct socket *sock = ref.get();
	if (!sock)
		return ref.error();
	if (const int err = security_socket_getsockopt(sock, level, optname))
		return err;
	if (level == SOL_SOCKET) {
		if (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)
			return do_get_sock_timeout(sock, level, optname, optval, optlen);
		return sock_getsockopt(sock, level, optname, optval, optlen);
	}
	if (sock->ops->compat_getsockopt)
		return sock->ops->compat_getsockopt(sock, level, optname, optval, optlen);
	return sock->ops->getsockopt(sock, level, optname, optval, optlen);
}

// ---- time stamps ----

namespace {

int get_timestamp(struct sock *sk, void __user *userstamp, bool ns)
{
	if (x32_call())
		return ns ? sock_get_timestampns(sk, static_cast<struct timespec __user *>(userstamp))
			  : sock_get_timestamp(sk, static_cast<struct timeval __user *>(userstamp));
	struct timespec ts;
	if (const int err = sock_last_stamp(sk, &ts))
		return err;
	const compat_sock_time t = {static_cast<s32>(ts.tv_sec), static_cast<s32>(ns ? ts.tv_nsec : ts.tv_nsec / 1000)};
	return copy_to_user(userstamp, &t, sizeof(t)) ? -EFAULT : 0;
}

} // namespace

extern "C" int compat_sock_get_timestamp(struct sock *sk, void __user *userstamp)
{
	return get_timestamp(sk, userstamp, false);
}

extern "C" int compat_sock_get_timestampns(struct sock *sk, void __user *userstamp)
{
	return get_timestamp(sk, userstamp, true);
}

// ---- multicast group requests ----

namespace {

constexpr size_t GROUP_ADDR = 128;                   // one socket address
constexpr size_t GROUP_REQ32 = 4 + GROUP_ADDR;       // 132
constexpr size_t GROUP_REQ = 8 + GROUP_ADDR;         // 136
constexpr size_t SOURCE_REQ32 = 4 + 2 * GROUP_ADDR;  // 260
constexpr size_t SOURCE_REQ = 8 + 2 * GROUP_ADDR;    // 264
constexpr size_t FILTER_HEAD32 = 140;                // interface, group, mode, count
constexpr size_t FILTER_HEAD = 144;

char __user *offset(void __user *p, size_t off)
{
	return static_cast<char __user *>(p) + off;
}

// Interface at 0, then the group (and source) addresses, 4 bytes later in
// the native record.
int rewrite_group(void __user *native, const void __user *req32, size_t addrs)
{
	u32 interface;
	if (get_user(interface, static_cast<const u32 __user *>(req32)) ||
	    put_user(interface, static_cast<u32 __user *>(native)) ||
	    copy_in_user(offset(native, 8), static_cast<const char __user *>(req32) + 4, addrs * GROUP_ADDR))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" int compat_mc_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
				    unsigned int optlen,
				    int (*setsockopt)(struct sock *, int, int, char __user *, unsigned int))
{
	switch (optname) {
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP: {
		const bool group = optname == MCAST_JOIN_GROUP || optname == MCAST_LEAVE_GROUP;
		const size_t size32 = group ? GROUP_REQ32 : SOURCE_REQ32;
		const size_t size = group ? GROUP_REQ : SOURCE_REQ;
		if (optlen < size32)
			return -EINVAL;
		void __user *p = compat_alloc_user_space(size);
		if (!p || rewrite_group(p, optval, group ? 1 : 2))
			return -EFAULT;
		return setsockopt(sk, level, optname, static_cast<char __user *>(p), static_cast<unsigned int>(size));
	}
	case MCAST_SO_MSFILTER: {
		if (!access_ok(optval, FILTER_HEAD32))
			return -EFAULT;
		u32 interface, mode, count;
		if (get_user(interface, reinterpret_cast<u32 __user *>(optval)) ||
		    get_user(mode, reinterpret_cast<u32 __user *>(optval + 132)) ||
		    get_user(count, reinterpret_cast<u32 __user *>(optval + 136)))
			return -EFAULT;
		const u64 native_len = static_cast<u64>(optlen) + 4;
		if (native_len < FILTER_HEAD + static_cast<u64>(GROUP_ADDR) * count)
			return -EINVAL;
		const size_t need = FILTER_HEAD + GROUP_ADDR * static_cast<size_t>(count);
		void __user *p = compat_alloc_user_space(need);
		if (!p || rewrite_group(p, optval, 1) || put_user(mode, reinterpret_cast<u32 __user *>(offset(p, 136))) ||
		    put_user(count, reinterpret_cast<u32 __user *>(offset(p, 140))) ||
		    copy_in_user(offset(p, FILTER_HEAD), optval + FILTER_HEAD32, GROUP_ADDR * count))
			return -EFAULT;
		return setsockopt(sk, level, optname, static_cast<char __user *>(p), static_cast<unsigned int>(native_len));
	}
	default:
		return setsockopt(sk, level, optname, optval, optlen);
	}
}

extern "C" int compat_mc_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
				    int __user *optlen,
				    int (*getsockopt)(struct sock *, int, int, char __user *, int __user *))
{
	if (optname != MCAST_SO_MSFILTER)
		return getsockopt(sk, level, optname, optval, optlen);
	int ulen;
	if (get_user(ulen, optlen))
		return -EFAULT;
	const u32 native_len = static_cast<u32>(ulen) + 4;
	if (native_len < FILTER_HEAD)
		return -EINVAL;
	u32 interface, mode, count;
	if (get_user(interface, reinterpret_cast<u32 __user *>(optval)) ||
	    get_user(mode, reinterpret_cast<u32 __user *>(optval + 132)) ||
	    get_user(count, reinterpret_cast<u32 __user *>(optval + 136)))
		return -EFAULT;
	void __user *p = compat_alloc_user_space(sizeof(int) + native_len);
	if (!p)
		return -EFAULT;
	auto __user *plen = static_cast<int __user *>(p);
	void __user *req = offset(p, 8);
	if (put_user(static_cast<int>(native_len), plen) || rewrite_group(req, optval, 1) ||
	    put_user(mode, reinterpret_cast<u32 __user *>(offset(req, 136))) ||
	    put_user(count, reinterpret_cast<u32 __user *>(offset(req, 140))))
		return -EFAULT;
	const int err = getsockopt(sk, level, optname, static_cast<char __user *>(req), plen);
	if (err)
		return err;
	int got;
	if (get_user(got, plen) || get_user(interface, static_cast<u32 __user *>(req)) ||
	    get_user(mode, reinterpret_cast<u32 __user *>(offset(req, 136))) ||
	    get_user(count, reinterpret_cast<u32 __user *>(offset(req, 140))))
		return -EFAULT;
	if (put_user(got - 4, optlen) || put_user(interface, reinterpret_cast<u32 __user *>(optval)) ||
	    put_user(mode, reinterpret_cast<u32 __user *>(optval + 132)) ||
	    put_user(count, reinterpret_cast<u32 __user *>(optval + 136)))
		return -EFAULT;
	const u64 room = got > static_cast<int>(FILTER_HEAD) ? static_cast<u64>(got) - FILTER_HEAD : 0;
	const u64 sources = static_cast<u64>(GROUP_ADDR) * count;
	const u64 n = room < sources ? room : sources;
	if (n && copy_in_user(optval + FILTER_HEAD32, offset(req, FILTER_HEAD), static_cast<unsigned long>(n)))
		return -EFAULT;
	return 0;
}

// The levels whose group requests (MCAST_JOIN_GROUP and the rest) hold a
// sockaddr_storage after a 32-bit index: IPv4's, and IPv6's on IPv6
// sockets.
static bool group_request_level(const struct sock *sk, int level)
{
	return level == IPPROTO_IP || (level == SOL_IPV6 && sk->sk_family == AF_INET6);
}

// The families' 32-bit option entries: the group requests, then the
// native handler of the protocol.
extern "C" int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
					     unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->compat_setsockopt)
		return sk->sk_prot->compat_setsockopt(sk, level, optname, optval, optlen);
	if (!sk->sk_prot->setsockopt)
		return -ENOPROTOOPT;
	if (group_request_level(sk, level))
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, sk->sk_prot->setsockopt);
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

extern "C" int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
					     int __user *optlen)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->compat_getsockopt)
		return sk->sk_prot->compat_getsockopt(sk, level, optname, optval, optlen);
	if (!sk->sk_prot->getsockopt)
		return -ENOPROTOOPT;
	if (group_request_level(sk, level))
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, sk->sk_prot->getsockopt);
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

// ---- the multiplexed call ----

namespace {

// Bytes of arguments of each call, four to an argument.
constexpr unsigned char nas[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

template <typename T>
T *uptr(u32 a)
{
	return static_cast<T *>(widen(a));
}

} // namespace

extern "C" long compat_sys_socketcall(int call, u32 __user *args)
{
	if (call < SYS_SOCKET || call > SYS_SENDMMSG)
		return -EINVAL;
	u32 a[6] = {};
	if (copy_from_user(a, args, nas[call]))
		return -EFAULT;
	const int a0 = static_cast<int>(a[0]);
	const int a1 = static_cast<int>(a[1]);
	switch (call) {
	case SYS_SOCKET:
		return sys_socket(a0, a1, static_cast<int>(a[2]));
	case SYS_BIND:
		return sys_bind(a0, uptr<struct sockaddr>(a[1]), static_cast<int>(a[2]));
	case SYS_CONNECT:
		return sys_connect(a0, uptr<struct sockaddr>(a[1]), static_cast<int>(a[2]));
	case SYS_LISTEN:
		return sys_listen(a0, a1);
	case SYS_ACCEPT:
		return sys_accept4(a0, uptr<struct sockaddr>(a[1]), uptr<int>(a[2]), 0);
	case SYS_GETSOCKNAME:
		return sys_getsockname(a0, uptr<struct sockaddr>(a[1]), uptr<int>(a[2]));
	case SYS_GETPEERNAME:
		return sys_getpeername(a0, uptr<struct sockaddr>(a[1]), uptr<int>(a[2]));
	case SYS_SOCKETPAIR:
		return sys_socketpair(a0, a1, static_cast<int>(a[2]), uptr<int>(a[3]));
	case SYS_SEND:
		return sys_sendto(a0, widen(a[1]), a[2], a[3], nullptr, 0);
	case SYS_SENDTO:
		return sys_sendto(a0, widen(a[1]), a[2], a[3], uptr<struct sockaddr>(a[4]), static_cast<int>(a[5]));
	case SYS_RECV:
		return compat_sys_recv(a0, widen(a[1]), a[2], a[3]);
	case SYS_RECVFROM:
		return compat_sys_recvfrom(a0, widen(a[1]), a[2], a[3], uptr<struct sockaddr>(a[4]), uptr<int>(a[5]));
	case SYS_SHUTDOWN:
		return sys_shutdown(a0, a1);
	case SYS_SETSOCKOPT:
		return compat_sys_setsockopt(a0, a1, static_cast<int>(a[2]), uptr<char>(a[3]), a[4]);
	case SYS_GETSOCKOPT:
		return compat_sys_getsockopt(a0, a1, static_cast<int>(a[2]), uptr<char>(a[3]), uptr<int>(a[4]));
	case SYS_SENDMSG:
		return compat_sys_sendmsg(a0, uptr<struct compat_msghdr>(a[1]), a[2]);
	case SYS_RECVMSG:
		return compat_sys_recvmsg(a0, uptr<struct compat_msghdr>(a[1]), a[2]);
	case SYS_ACCEPT4:
		return sys_accept4(a0, uptr<struct sockaddr>(a[1]), uptr<int>(a[2]), static_cast<int>(a[3]));
	case SYS_RECVMMSG:
		return compat_sys_recvmmsg(a0, uptr<struct compat_mmsghdr>(a[1]), a[2], a[3],
					   uptr<struct compat_timespec>(a[4]));
	case SYS_SENDMMSG:
		return compat_sys_sendmmsg(a0, uptr<struct compat_mmsghdr>(a[1]), a[2], a[3]);
	}
	return -EINVAL;
}
