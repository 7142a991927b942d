// Sockets for 32-bit programs: the 32-bit message headers and control
// messages, their arithmetic, and the conversions between them and the
// native forms.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct msghdr;
struct sock;
struct socket;
struct scm_cookie;
struct file;
struct net;
struct compat_timespec;
struct sockaddr;
struct iovec;
struct timespec;

struct compat_msghdr {
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28);
static_assert(__builtin_offsetof(struct compat_msghdr, msg_iov) == 8);
static_assert(__builtin_offsetof(struct compat_msghdr, msg_control) == 16);
static_assert(__builtin_offsetof(struct compat_msghdr, msg_controllen) == 20);
static_assert(__builtin_offsetof(struct compat_msghdr, msg_flags) == 24);

struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct compat_mmsghdr) == 32);
static_assert(__builtin_offsetof(struct compat_mmsghdr, msg_len) == 28);

struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(struct compat_cmsghdr) == 12);

// 32-bit control-message arithmetic: messages start at 4-byte boundaries
// and data follows the 12-byte header.
namespace compat_cmsg {
inline constexpr size_t align(size_t len) { return (len + 3) & ~size_t{3}; }
inline constexpr size_t header = sizeof(struct compat_cmsghdr);
inline constexpr size_t length(size_t len) { return header + len; }
inline constexpr size_t space(size_t len) { return header + align(len); }
// Bytes the native form of a 32-bit message of cmsg_len len takes: the
// data behind the 16-byte native header, rounded up to 8.
inline constexpr size_t native_space(size_t len) { return (len - header + 16 + 7) & ~size_t{7}; }
// Whether a message starts at `offset` of a buffer of `total` bytes (the
// first needs a whole header; any other needs its first byte inside).
inline constexpr bool first_fits(size_t total) { return total >= header; }
// Offset of the message after the one at `offset` with cmsg_len `len`,
// or -1 when none follows in a buffer of `total` bytes.
inline constexpr long next(size_t offset, size_t len, size_t total)
{
	const size_t n = offset + align(len);
	if (n < offset || n + 1 > total)
		return -1;
	return static_cast<long>(n);
}
// Whether a 32-bit cmsg_len is valid for a message at `offset` of a buffer
// of `total` bytes.
inline constexpr bool length_valid(size_t offset, size_t len, size_t total)
{
	return len >= header && offset <= total && len <= total - offset;
}
} // namespace compat_cmsg

// The 32-bit time-out and time-stamp records.
struct compat_sock_time {
	s32 tv_sec;
	s32 tv_frac;
};
static_assert(sizeof(struct compat_sock_time) == 8);

extern "C" {
int get_compat_msghdr(struct msghdr *kmsg, const struct compat_msghdr __user *umsg);
int verify_compat_iovec(struct msghdr *kmsg, struct iovec *kern_iov, void *kern_address, int mode);
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, const void *data);
void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_cookie *scm);
int compat_sock_get_timestamp(struct sock *sk, void __user *userstamp);
int compat_sock_get_timestampns(struct sock *sk, void __user *userstamp);
int compat_mc_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
			 int (*setsockopt)(struct sock *, int, int, char __user *, unsigned int));
int compat_mc_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen,
			 int (*getsockopt)(struct sock *, int, int, char __user *, int __user *));
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long compat_ifr_data_ioctl(struct net *net, unsigned int cmd, void __user *arg);
// The native socket ioctls: the whole dispatch, and the family then the
// device layer.
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg);

// The calls of the 32-bit table only (the multiplexer and recv).
long compat_sys_socketcall(int call, u32 __user *args);
long compat_sys_recv(int fd, void __user *buf, u32 len, unsigned int flags);
int compat_sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int do_get_sock_timeout(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  unsigned int optlen);
int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  int __user *optlen);

// The native message workers; MSG_COMPAT32 in flags says the headers are
// the 32-bit ones. Only the 32-bit entries set it.
long __sys_sendmsg(int fd, void __user *msg, unsigned int flags);
long __sys_recvmsg(int fd, void __user *msg, unsigned int flags);
long __sys_sendmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags);
long __sys_recvmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags, struct timespec *timeout);
}
