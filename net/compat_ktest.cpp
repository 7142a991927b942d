// Sockets of 32-bit programs: descriptors passed in 32-bit control
// messages, control buffers that lie about their lengths, the 32-bit
// time-out options and time stamps, the multiplexed call, and the
// interface list in 32-bit requests.
#include <asm/syscall.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_compat.h>
#include <varno/net.h>
#include <varno/scm.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/if.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/uio.h>

extern "C" long compat_sys_sendmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
extern "C" long compat_sys_recvmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg);

namespace {

// Offsets in the data pages.
constexpr u32 FDS = 0x0;          // two descriptors of a pair
constexpr u32 HEADER = 0x100;     // a compat_msghdr
constexpr u32 IOV = 0x200;        // 32-bit vector entries
constexpr u32 DATA = 0x300;       // message bytes
constexpr u32 CONTROL = 0x400;    // control messages
constexpr u32 OPTION = 0x800;     // option values and ioctl records
constexpr u32 OPTLEN = 0x900;
constexpr u32 UNMAPPED = 0xFFFFF000;

template <typename T>
void put(u32 base, u32 offset, const T &value)
{
	(void)copy_to_user(ktest_compat_at(base, offset), &value, sizeof(T));
}

template <typename T>
T get(u32 base, u32 offset)
{
	T v{};
	(void)copy_from_user(&v, ktest_compat_at(base, offset), sizeof(T));
	return v;
}

int pair(struct ktest *__kt, u32 base, int type, int *a, int *b)
{
	const long err = sys_socketpair(AF_UNIX, type, 0, ktest_compat_at<int>(base, FDS));
	KT_EXPECT_EQ(err, 0L);
	*a = get<int>(base, FDS);
	*b = get<int>(base, FDS + 4);
	return static_cast<int>(err);
}

// A header with one vector entry of len bytes at DATA and a control
// buffer of controllen bytes at CONTROL.
void header(u32 base, u32 len, u32 controllen)
{
	const compat_msghdr m = {0, 0, base + IOV, 1, controllen ? base + CONTROL : 0, controllen, 0};
	put(base, HEADER, m);
	const u32 iov[2] = {base + DATA, len};
	put(base, IOV, iov);
}

void close_pair(int a, int b)
{
	sys_close(static_cast<unsigned int>(a));
	sys_close(static_cast<unsigned int>(b));
}

// Three descriptors sent; the receiver has room for two: it gets two,
// a control message of 20 bytes, and MSG_CTRUNC.
void rights_cut_to_the_room(struct ktest *__kt, u32 base)
{
	int a, b;
	if (pair(__kt, base, SOCK_DGRAM, &a, &b))
		return;
	put(base, DATA, 0x676E6970); // "ping"
	const compat_cmsghdr h = {compat_cmsg::length(12), SOL_SOCKET, SCM_RIGHTS};
	put(base, CONTROL, h);
	const int fds[3] = {a, b, a};
	put(base, CONTROL + 12, fds);
	header(base, 4, compat_cmsg::length(12));
	KT_EXPECT_EQ(compat_sys_sendmsg(a, ktest_compat_at<compat_msghdr>(base, HEADER), 0), 4L);

	(void)clear_user(ktest_compat_at(base, CONTROL), 64);
	header(base, 16, 20);
	KT_EXPECT_EQ(compat_sys_recvmsg(b, ktest_compat_at<compat_msghdr>(base, HEADER), 0), 4L);
	const auto m = get<compat_msghdr>(base, HEADER);
	KT_EXPECT_EQ(m.msg_controllen, 20U);
	KT_EXPECT(m.msg_flags & MSG_CTRUNC);
	const auto got = get<compat_cmsghdr>(base, CONTROL);
	KT_EXPECT_EQ(got.cmsg_len, 20U);
	KT_EXPECT_EQ(got.cmsg_level, SOL_SOCKET);
	KT_EXPECT_EQ(got.cmsg_type, static_cast<int>(SCM_RIGHTS));
	for (int i = 0; i < 2; i++) {
		const int fd = get<int>(base, CONTROL + 12 + 4 * i);
		KT_EXPECT(fd >= 0 && fd != a && fd != b);
		if (fd < 0 || fd == a || fd == b)
			continue;
		{
			FdGuard f(static_cast<unsigned int>(fd));
			KT_EXPECT(f);
		}
		sys_close(static_cast<unsigned int>(fd));
	}
	close_pair(a, b);
}

// The converted native buffer: one empty 32-bit message of 12 bytes
// becomes one native message of 16; lengths that run past the buffer or
// are shorter than a header are refused.
void control_lengths(struct ktest *__kt, u32 base)
{
	struct sock *sk = nullptr;
	const struct {
		u32 controllen;
		u32 first_len, second_len; // second at offset 12 when nonzero
		u32 control;
		int err;
		size_t native;
	} rows[] = {
		{12, 12, 0, CONTROL, 0, 16},
		{24, 12, 12, CONTROL, 0, 32},
		{16, 16, 0, CONTROL, 0, 24},   // four bytes of data, rounded up to 8
		{11, 12, 0, CONTROL, -EINVAL, 0},   // no whole header: no message at all
		{12, 13, 0, CONTROL, -EINVAL, 0},   // runs past the buffer
		{24, 11, 0, CONTROL, -EINVAL, 0},   // shorter than its header
		{24, 12, 13, CONTROL, -EINVAL, 0},  // the second runs past
		{24, 12, 3, CONTROL, -EINVAL, 0},   // the second is too short
		{12, 12, 0, UNMAPPED, -EFAULT, 0},
	};
	for (const auto &r : rows) {
		(void)clear_user(ktest_compat_at(base, CONTROL), 64);
		const compat_cmsghdr h1 = {r.first_len, SOL_SOCKET, 99};
		put(base, CONTROL, h1);
		if (r.second_len) {
			const compat_cmsghdr h2 = {r.second_len, SOL_SOCKET, 98};
			put(base, CONTROL + 12, h2);
		}
		struct msghdr kmsg = {};
		kmsg.msg_control = reinterpret_cast<void *>(static_cast<unsigned long>(
			r.control == UNMAPPED ? UNMAPPED : base + r.control));
		kmsg.msg_controllen = r.controllen;
		alignas(8) unsigned char stack[36];
		const int err = cmsghdr_from_user_compat_to_kern(&kmsg, sk, stack, sizeof(stack));
		KT_EXPECT_EQ(err, r.err);
		if (err)
			continue;
		KT_EXPECT(kmsg.msg_control == stack);
		KT_EXPECT_EQ(kmsg.msg_controllen, r.native);
		const auto *native = reinterpret_cast<const struct cmsghdr *>(stack);
		KT_EXPECT_EQ(native->cmsg_len, static_cast<size_t>(r.first_len + 4));
		KT_EXPECT_EQ(native->cmsg_type, 99);
	}
}

// A vector longer than UIO_MAXIOV is refused before anything is read.
void too_many_vector_entries(struct ktest *__kt, u32 base)
{
	int a, b;
	if (pair(__kt, base, SOCK_DGRAM, &a, &b))
		return;
	const compat_msghdr m = {0, 0, base + IOV, UIO_MAXIOV + 1, 0, 0, 0};
	put(base, HEADER, m);
	KT_EXPECT_EQ(compat_sys_sendmsg(a, ktest_compat_at<compat_msghdr>(base, HEADER), 0), static_cast<long>(-EMSGSIZE));
	// A vector entry that points past 4 GiB cannot be written: the
	// widened pointer is checked, never sign-extended.
	header(base, 4, 0);
	const u32 iov[2] = {0xFFFFFFF0, 4};
	put(base, IOV, iov);
	KT_EXPECT_EQ(compat_sys_sendmsg(a, ktest_compat_at<compat_msghdr>(base, HEADER), 0), static_cast<long>(-EFAULT));
	close_pair(a, b);
}

// Time values in the 32-bit layout for a 32-bit call, in the native one
// for an x32 call.
void time_control_message(struct ktest *__kt, u32 base)
{
	const struct timeval tv = {7, 8};
	struct msghdr kmsg = {};
	kmsg.msg_control = ktest_compat_at(base, CONTROL);
	kmsg.msg_controllen = 64;
	kmsg.msg_flags = MSG_COMPAT32;
	KT_EXPECT_EQ(put_cmsg(&kmsg, SOL_SOCKET, SCM_TIME_USEC, sizeof(tv), &tv), 0);
	const bool x32 = current_pt_regs()->orig_ax & 0x40000000;
	const auto h = get<compat_cmsghdr>(base, CONTROL);
	KT_EXPECT_EQ(h.cmsg_len, x32 ? 28U : 20U);
	KT_EXPECT_EQ(get<s32>(base, CONTROL + 12), 7);
	KT_EXPECT_EQ(get<s32>(base, CONTROL + (x32 ? 20 : 16)), 8);
	KT_EXPECT_EQ(kmsg.msg_controllen, 64U - (x32 ? 28 : 20));
}

// The receive time-out as two 32-bit values.
void receive_timeout_option(struct ktest *__kt, u32 base)
{
	int a, b;
	if (pair(__kt, base, SOCK_DGRAM, &a, &b))
		return;
	char __user *opt = ktest_compat_at<char>(base, OPTION);
	int __user *optlen = ktest_compat_at<int>(base, OPTLEN);
	const compat_sock_time t = {3, 500000};
	put(base, OPTION, t);
	KT_EXPECT_EQ(compat_sys_setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, opt, 4), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(compat_sys_setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, opt, 8), 0L);
	put(base, OPTION, compat_sock_time{0, 0});
	put(base, OPTLEN, 4);
	KT_EXPECT_EQ(compat_sys_getsockopt(a, SOL_SOCKET, SO_RCVTIMEO, opt, optlen), static_cast<long>(-EINVAL));
	put(base, OPTLEN, 8);
	KT_EXPECT_EQ(compat_sys_getsockopt(a, SOL_SOCKET, SO_RCVTIMEO, opt, optlen), 0L);
	KT_EXPECT_EQ(get<int>(base, OPTLEN), 8);
	const auto back = get<compat_sock_time>(base, OPTION);
	KT_EXPECT_EQ(back.tv_sec, 3);
	KT_EXPECT(back.tv_frac >= 490000 && back.tv_frac <= 510000); // kept in ticks
	close_pair(a, b);
}

// A socket that never received: -ENOENT, and stamping is switched on.
void stamp_before_any_packet(struct ktest *__kt, u32 base)
{
	const long fd = sys_socket(AF_INET, SOCK_DGRAM, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(compat_sys_ioctl(static_cast<unsigned int>(fd), SIOCGSTAMP, base + OPTION),
		     static_cast<long>(-ENOENT));
	int err;
	struct socket *sock = sockfd_lookup(static_cast<int>(fd), &err);
	KT_ASSERT(sock);
	KT_EXPECT(sock_flag(sock->sk, SOCK_TIMESTAMP));
	fput(sock->file);
	sys_close(static_cast<unsigned int>(fd));
}

// The multiplexer: calls out of range, a faulting argument array, and a
// pair made and used through it (recvmsg with the 32-bit header although
// the caller did not ask for it).
void multiplexed_call(struct ktest *__kt, u32 base)
{
	u32 __user *args = ktest_compat_at<u32>(base, OPTION);
	KT_EXPECT_EQ(compat_sys_socketcall(0, args), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(compat_sys_socketcall(21, args), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(compat_sys_socketcall(8, ktest_compat_at<u32>(UNMAPPED, 0)), static_cast<long>(-EFAULT));
	const u32 pair_args[4] = {AF_UNIX, SOCK_DGRAM, 0, base + FDS};
	put(base, OPTION, pair_args);
	KT_ASSERT_EQ(compat_sys_socketcall(8, args), 0L);
	const int a = get<int>(base, FDS), b = get<int>(base, FDS + 4);
	put(base, DATA, 0x21);
	const u32 send_args[4] = {static_cast<u32>(a), base + DATA, 1, 0};
	put(base, OPTION, send_args);
	KT_EXPECT_EQ(compat_sys_socketcall(9, args), 1L);
	header(base, 8, 0);
	const u32 recv_args[3] = {static_cast<u32>(b), base + HEADER, 0};
	put(base, OPTION, recv_args);
	KT_EXPECT_EQ(compat_sys_socketcall(17, args), 1L);
	KT_EXPECT_EQ(get<compat_msghdr>(base, HEADER).msg_controllen, 0U);
	close_pair(a, b);
}

// The old bridge request answers its version; interface requests and the
// interface list in 32-bit records.
void interface_requests(struct ktest *__kt, u32 base)
{
	const long fd = sys_socket(AF_INET, SOCK_DGRAM, 0);
	KT_ASSERT(fd >= 0);
	const unsigned int s = static_cast<unsigned int>(fd);
	put(base, OPTION, 0U);
	KT_EXPECT_EQ(compat_sys_ioctl(s, SIOCGIFBR, base + OPTION), 2L);
	put(base, OPTION, 1U);
	KT_EXPECT_EQ(compat_sys_ioctl(s, SIOCGIFBR, base + OPTION), static_cast<long>(-EINVAL));

	char name[32] = "lo";
	(void)copy_to_user(ktest_compat_at(base, OPTION), name, sizeof(name));
	KT_EXPECT_EQ(compat_sys_ioctl(s, SIOCGIFINDEX, base + OPTION), 0L);
	KT_EXPECT(get<int>(base, OPTION + 16) > 0);

	// The length a full list needs, in 32-byte entries.
	put(base, OPTION, compat_sock_time{0, 0});
	KT_EXPECT_EQ(compat_sys_ioctl(s, SIOCGIFCONF, base + OPTION), 0L);
	const int need = get<int>(base, OPTION);
	KT_EXPECT(need >= 0 && need % 32 == 0);
	// Room for two: never a byte written past it.
	unsigned char poison[64];
	memset(poison, 0xA5, sizeof(poison));
	(void)copy_to_user(ktest_compat_at(base, CONTROL), poison, sizeof(poison));
	(void)copy_to_user(ktest_compat_at(base, CONTROL + 64), poison, sizeof(poison));
	put(base, OPTION, compat_sock_time{64, static_cast<s32>(base + CONTROL)});
	KT_EXPECT_EQ(compat_sys_ioctl(s, SIOCGIFCONF, base + OPTION), 0L);
	const int got = get<int>(base, OPTION);
	KT_EXPECT(got >= 0 && got <= 64 && got % 32 == 0);
	KT_EXPECT(got == (need < 64 ? need : 64));
	unsigned char after[64];
	(void)copy_from_user(after, ktest_compat_at(base, CONTROL + 64), sizeof(after));
	KT_EXPECT(memcmp(after, poison, sizeof(after)) == 0);
	// An unknown socket command is nobody's.
	KT_EXPECT_EQ(compat_sys_ioctl(s, 0x89C0, 0), static_cast<long>(-ENOTTY));
	sys_close(s);
}

} // namespace

KTEST(socket_compat, rights_cut_to_the_receivers_room)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, rights_cut_to_the_room), 1L);
}

KTEST(socket_compat, control_lengths_checked_in_both_passes)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, control_lengths), 1L);
}

KTEST(socket_compat, vector_count_and_pointers_checked)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, too_many_vector_entries), 1L);
}

KTEST(socket_compat, time_stamps_narrowed_for_32_bit_callers_only)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, time_control_message, 102), 1L);
	KT_EXPECT_EQ(ktest_compat_run(__kt, time_control_message, 0x40000000 | 519), 1L);
}

KTEST(socket_compat, receive_timeout_in_32_bit_values)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, receive_timeout_option), 1L);
}

KTEST(socket_compat, stamp_of_a_socket_that_never_received)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, stamp_before_any_packet), 1L);
}

KTEST(socket_compat, multiplexed_call)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, multiplexed_call), 1L);
}

KTEST(socket_compat, interface_requests_and_list)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, interface_requests), 1L);
}
