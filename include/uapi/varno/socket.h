// Sockets as user space sees them: families, types, levels, options,
// message flags, and the records that cross the boundary (addresses,
// message headers, control messages, credentials).
#pragma once

#include <uapi/varno/uio.h>
#include <varno/compiler.h>
#include <varno/types.h>


typedef unsigned short sa_family_t;

enum : int {
	AF_UNSPEC = 0,
	AF_UNIX = 1,
	AF_LOCAL = 1,
	AF_INET = 2,
	AF_APPLETALK = 5,
	AF_INET6 = 10,
	AF_KEY = 15,
	AF_BRIDGE = 7,
	AF_NETLINK = 16,
	AF_PACKET = 17,
	NPROTO = 41,
};
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_BRIDGE AF_BRIDGE

enum sock_type : int {
	SOCK_STREAM = 1,
	SOCK_DGRAM = 2,
	SOCK_RAW = 3,
	SOCK_RDM = 4,
	SOCK_SEQPACKET = 5,
	SOCK_DCCP = 6,
	SOCK_PACKET = 10,
};
inline constexpr int SOCK_MAX = SOCK_PACKET + 1;
inline constexpr int SOCK_TYPE_MASK = 0xf;
inline constexpr int SOCK_CLOEXEC = 0x80000;  // O_CLOEXEC
inline constexpr int SOCK_NONBLOCK = 0x800;   // O_NONBLOCK

inline constexpr int SOL_SOCKET = 1;

// Generic socket options (level SOL_SOCKET).
enum : int {
	SO_DEBUG = 1,
	SO_REUSEADDR = 2,
	SO_TYPE = 3,
	SO_ERROR = 4,
	SO_DONTROUTE = 5,
	SO_BROADCAST = 6,
	SO_SNDBUF = 7,
	SO_RCVBUF = 8,
	SO_KEEPALIVE = 9,
	SO_OOBINLINE = 10,
	SO_NO_CHECK = 11,
	SO_PRIORITY = 12,
	SO_LINGER = 13,
	SO_BSDCOMPAT = 14,
	SO_REUSEPORT = 15,
	SO_PASSCRED = 16,
	SO_PEERCRED = 17,
	SO_RCVLOWAT = 18,
	SO_SNDLOWAT = 19,
	SO_RCVTIMEO = 20,
	SO_SNDTIMEO = 21,
	SO_BINDTODEVICE = 25,
	SO_ATTACH_FILTER = 26,
	SO_DETACH_FILTER = 27,
	SO_GET_FILTER = SO_ATTACH_FILTER,
	SO_PEERNAME = 28,
	SO_TIMESTAMP = 29,
	SO_ACCEPTCONN = 30,
	SO_PEERSEC = 31,
	SO_SNDBUFFORCE = 32,
	SO_RCVBUFFORCE = 33,
	SO_PASSSEC = 34,
	SO_TIMESTAMPNS = 35,
	SO_MARK = 36,
	SO_TIMESTAMPING = 37,
	SO_PROTOCOL = 38,
	SO_DOMAIN = 39,
	SO_RXQ_OVFL = 40,
	SO_WIFI_STATUS = 41,
	SO_PEEK_OFF = 42,
	SO_NOFCS = 43,
	SO_LOCK_FILTER = 44,
	SO_SELECT_ERR_QUEUE = 45,
	SO_BUSY_POLL = 46,
	SO_MAX_PACING_RATE = 47,
	SO_BPF_EXTENSIONS = 48,
};

// The bits of SO_TIMESTAMPING's value (packet sockets read them for their
// rings through PACKET_TIMESTAMP).
inline constexpr unsigned int SOF_TIMESTAMPING_TX_HARDWARE = 1U << 0;
inline constexpr unsigned int SOF_TIMESTAMPING_TX_SOFTWARE = 1U << 1;
inline constexpr unsigned int SOF_TIMESTAMPING_RX_HARDWARE = 1U << 2;
inline constexpr unsigned int SOF_TIMESTAMPING_RX_SOFTWARE = 1U << 3;
inline constexpr unsigned int SOF_TIMESTAMPING_SOFTWARE = 1U << 4;
inline constexpr unsigned int SOF_TIMESTAMPING_SYS_HARDWARE = 1U << 5;
inline constexpr unsigned int SOF_TIMESTAMPING_RAW_HARDWARE = 1U << 6;

// Message flags.
enum : unsigned int {
	MSG_OOB = 0x1,
	MSG_PEEK = 0x2,
	MSG_DONTROUTE = 0x4,
	MSG_CTRUNC = 0x8,
	MSG_PROBE = 0x10,
	MSG_TRUNC = 0x20,
	MSG_NOWAIT = 0x40,
	MSG_EOR = 0x80,
	MSG_WAITALL = 0x100,
	MSG_CONFIRM = 0x800,
	MSG_ERRQUEUE = 0x2000,
	MSG_NOSIGNAL = 0x4000,
	MSG_MORE = 0x8000,
	MSG_WAIT_FIRST = 0x10000,
	MSG_FASTOPEN = 0x20000000,
	MSG_CMSG_CLOEXEC = 0x40000000,
	MSG_FDS_CLOEXEC = MSG_CMSG_CLOEXEC,
	MSG_COMPAT32 = 0x80000000,
};

// Control-message types at level SOL_SOCKET.
enum : int {
	SCM_RIGHTS = 1,
	SCM_SENDER_CREDS = 2,
	SCM_SECURITY = 3,
	// Receive time stamps and drop counts.
	SCM_TIME_USEC = 29,   // struct timeval
	SCM_TIME_NSEC = 35,   // struct timespec
	SCM_TIME_TRIPLE = 37, // struct scm_time_triple
	SCM_QUEUE_DROPS = 40, // u32
	SCM_WIFI_ACK = 41,    // u32
};

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);

// Room for any socket address.
inline constexpr int SOCKADDR_STORAGE_SIZE = 128;
struct __kernel_sockaddr_storage {
	unsigned short ss_family;
	char __data[SOCKADDR_STORAGE_SIZE - sizeof(unsigned short)];
} __attribute__((aligned(8)));
static_assert(sizeof(struct __kernel_sockaddr_storage) == 128);

inline constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110);
static_assert(__builtin_offsetof(struct sockaddr_un, sun_path) == 2);

// The user message header (the kernel's copy has the same layout; its
// pointers then refer to kernel copies, see the message calls).
struct user_msghdr {
	void __user *msg_name;
	int msg_namelen;
	struct iovec __user *msg_iov;
	size_t msg_iovlen;
	void __user *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(struct user_msghdr) == 56);
static_assert(__builtin_offsetof(struct user_msghdr, msg_namelen) == 8);
static_assert(__builtin_offsetof(struct user_msghdr, msg_iov) == 16);
static_assert(__builtin_offsetof(struct user_msghdr, msg_iovlen) == 24);
static_assert(__builtin_offsetof(struct user_msghdr, msg_control) == 32);
static_assert(__builtin_offsetof(struct user_msghdr, msg_controllen) == 40);
static_assert(__builtin_offsetof(struct user_msghdr, msg_flags) == 48);

struct mmsghdr {
	struct user_msghdr msg_hdr;
	unsigned int msg_len;
};
static_assert(sizeof(struct mmsghdr) == 64);
static_assert(__builtin_offsetof(struct mmsghdr, msg_len) == 56);

struct cmsghdr {
	size_t cmsg_len;   // header plus data, without trailing padding
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 16);
static_assert(__builtin_offsetof(struct cmsghdr, cmsg_level) == 8);
static_assert(__builtin_offsetof(struct cmsghdr, cmsg_type) == 12);

struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};
static_assert(sizeof(struct ucred) == 12);

// The value of SO_LINGER: whether close waits for unsent data, and for how
// many seconds.
struct linger {
	int l_onoff;
	int l_linger;
};
static_assert(sizeof(struct linger) == 8);
static_assert(__builtin_offsetof(struct linger, l_linger) == 4);

// Control-message arithmetic: each message starts at an 8-byte boundary.
namespace cmsg {
inline constexpr size_t align(size_t len) { return (len + sizeof(long) - 1) & ~(sizeof(long) - 1); }
inline constexpr size_t header = align(sizeof(struct cmsghdr));
// cmsg_len of a message with len bytes of data.
inline constexpr size_t length(size_t len) { return header + len; }
// Bytes a message with len bytes of data takes in a buffer.
inline constexpr size_t space(size_t len) { return header + align(len); }
// Offset of the message after the one at `offset` with cmsg_len `len` in
// a buffer of `total` bytes, or -1 when no further header fits (or the
// length is no valid length: shorter than a header or past the buffer).
inline constexpr long next(size_t offset, size_t len, size_t total)
{
	if (offset > total || len < header || len > total - offset)
		return -1;
	const size_t n = offset + align(len);
	if (n > total || total - n < header)
		return -1;
	return static_cast<long>(n);
}
// Offset of the first message, or -1 when the buffer holds no header.
inline constexpr long first(size_t total) { return total >= header ? 0 : -1; }
} // namespace cmsg

// Socket ioctls answered by the families.
inline constexpr unsigned int SIOCOUTQ = 0x5411;  // TIOCOUTQ
inline constexpr unsigned int SIOCINQ = 0x541B;   // FIONREAD
inline constexpr unsigned int SIOCOUTQNSD = 0x894B; // bytes not yet sent
