// The socket-diagnostics service driven through its kernel socket by a
// handler of the test's own (family 40): dispatch by family, the refusals
// of family 41, of unknown types and of a family whose module is missing,
// the old INET types without their handler; the cookie rules and the
// memory and filter attributes the helpers build.
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/kmod.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/sock_diag.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>

namespace {

constexpr u8 TEST_FAMILY = 40;

struct {
	int calls;
	u8 family, protocol;
} seen;

int test_dump(struct sk_buff *, struct nlmsghdr *nlh)
{
	const auto *req = static_cast<const struct sock_diag_req *>(nlmsg_data(nlh));
	seen.calls++;
	seen.family = req->sdiag_family;
	seen.protocol = req->sdiag_protocol;
	return -E2BIG;
}

constinit const struct sock_diag_handler test_handler = {TEST_FAMILY, test_dump};

// Sends one request of `type` for `family` over fd and returns the error
// of the reply (the kernel answers every failed request with one).
int request(struct ktest *__kt, int fd, u16 type, u8 family, u8 protocol)
{
	struct {
		struct nlmsghdr h;
		struct sock_diag_req req;
		u8 pad[2];
	} msg = {};
	msg.h.nlmsg_len = sizeof(msg.h) + sizeof(msg.req);
	msg.h.nlmsg_type = type;
	msg.h.nlmsg_flags = NLM_F_REQUEST;
	msg.h.nlmsg_seq = 7;
	msg.req = {family, protocol};
	struct sockaddr_nl kernel = {};
	kernel.nl_family = AF_NETLINK;
	KT_EXPECT_EQ(sys_sendto(fd, &msg, msg.h.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
				sizeof(kernel)),
		     static_cast<long>(msg.h.nlmsg_len));
	struct {
		struct nlmsghdr h;
		struct nlmsgerr err;
		u8 rest[16];
	} reply = {};
	const long got = sys_recvfrom(fd, &reply, sizeof(reply), MSG_NOWAIT, nullptr, nullptr);
	KT_EXPECT(got >= static_cast<long>(sizeof(reply.h) + sizeof(reply.err)));
	KT_EXPECT_EQ(reply.h.nlmsg_type, static_cast<u16>(NLMSG_ERROR));
	KT_EXPECT_EQ(reply.err.msg.nlmsg_seq, 7U);
	return reply.err.error;
}

} // namespace

KTEST(sock_diag, requests_go_to_the_handler_of_their_family)
{
	KernelAddrLimitGuard kds;
	const long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG);
	KT_ASSERT(fd >= 0);
	ScopeExit close_fd([fd] { sys_close(static_cast<unsigned int>(fd)); });
	// No loader runs while the test asks for modules nobody has.
	char saved[sizeof(modprobe_path)];
	strlcpy(saved, modprobe_path, sizeof(saved));
	modprobe_path[0] = '\0';
	ScopeExit restore([&saved] { strlcpy(modprobe_path, saved, sizeof(modprobe_path)); });
	const int s = static_cast<int>(fd);

	KT_ASSERT_EQ(sock_diag_register(&test_handler), 0);
	KT_EXPECT_EQ(sock_diag_register(&test_handler), -EBUSY);
	seen = {};
	KT_EXPECT_EQ(request(__kt, s, SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 17), -E2BIG);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.family, TEST_FAMILY);
	KT_EXPECT_EQ(seen.protocol, 17);

	// Refused before any handler is asked.
	KT_EXPECT_EQ(request(__kt, s, SOCK_DIAG_BY_FAMILY, SOCK_DIAG_FAMILIES, 0), -EINVAL);
	KT_EXPECT_EQ(request(__kt, s, 17, TEST_FAMILY, 0), -EINVAL);
	KT_EXPECT_EQ(request(__kt, s, 21, TEST_FAMILY, 0), -EINVAL);
	KT_EXPECT_EQ(seen.calls, 1);

	// Gone, and no module brings it back.
	sock_diag_unregister(&test_handler);
	KT_EXPECT_EQ(request(__kt, s, SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 0), -ENOENT);
	KT_EXPECT_EQ(seen.calls, 1);
	// The old INET requests without their handler.
	KT_EXPECT_EQ(request(__kt, s, TCPDIAG_GETSOCK, AF_INET, 0), -EOPNOTSUPP);

	static constinit const struct sock_diag_handler too_far = {SOCK_DIAG_FAMILIES, test_dump};
	KT_EXPECT_EQ(sock_diag_register(&too_far), -EINVAL);
}

KTEST(sock_diag, cookies_and_the_attributes_of_a_socket)
{
	struct socket *a = nullptr, *b = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &a), 0);
	ScopeExit release_a([a] { sock_release(a); });
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &b), 0);
	ScopeExit release_b([b] { sock_release(b); });

	u32 ca[2], cb[2], again[2];
	sock_diag_save_cookie(a->sk, ca);
	sock_diag_save_cookie(b->sk, cb);
	sock_diag_save_cookie(a->sk, again);
	KT_EXPECT(ca[0] != cb[0] || ca[1] != cb[1]);
	KT_EXPECT(ca[0] == again[0] && ca[1] == again[1]);
	KT_EXPECT_EQ(sock_diag_check_cookie(a->sk, ca), 0);
	KT_EXPECT_EQ(sock_diag_check_cookie(a->sk, cb), -ESTALE);
	const u32 any[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
	KT_EXPECT_EQ(sock_diag_check_cookie(a->sk, any), 0);
	KT_EXPECT_EQ(sock_diag_check_cookie(b->sk, any), 0);
	const u32 half[2] = {INET_DIAG_NOCOOKIE, 0};
	KT_EXPECT_EQ(sock_diag_check_cookie(a->sk, half), -ESTALE);

	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	struct sock *sk = a->sk;
	KT_ASSERT_EQ(sock_diag_put_meminfo(sk, skb, 1), 0);
	const auto *mem = reinterpret_cast<const struct nlattr *>(skb->data);
	KT_EXPECT_EQ(nla_len(mem), static_cast<int>(SK_MEMINFO_VARS * sizeof(u32)));
	const u32 *v = static_cast<const u32 *>(nla_data(mem));
	KT_EXPECT_EQ(v[SK_MEMINFO_RCVBUF], static_cast<u32>(sk->sk_rcvbuf));
	KT_EXPECT_EQ(v[SK_MEMINFO_SNDBUF], static_cast<u32>(sk->sk_sndbuf));
	KT_EXPECT_EQ(v[SK_MEMINFO_WMEM_ALLOC], static_cast<u32>(atomic_read(&sk->sk_wmem_alloc) - 1));

	// Without a filter nothing is added; a requester that may not see
	// filters gets an empty attribute.
	unsigned int len = skb->len;
	KT_EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 2), 0);
	KT_EXPECT_EQ(skb->len, len);
	KT_EXPECT_EQ(sock_diag_put_filterinfo(false, sk, skb, 2), 0);
	KT_EXPECT_EQ(skb->len, len + 4);

	// An attached program comes back as given.
	struct sock_filter prog[2] = {{0x28, 0, 0, 12}, {0x06, 0, 0, 0xFFFF}};
	struct sock_fprog fprog = {2, prog};
	KT_ASSERT_EQ(kernel_setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char *>(&fprog), sizeof(fprog)),
		     0);
	len = skb->len;
	KT_EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 2), 0);
	const auto *f = reinterpret_cast<const struct nlattr *>(skb->data + len);
	KT_EXPECT_EQ(nla_len(f), static_cast<int>(sizeof(prog)));
	KT_EXPECT_EQ(memcmp(nla_data(f), prog, sizeof(prog)), 0);
	// No room left: -EMSGSIZE.
	skb_put(skb, skb_tailroom(skb));
	KT_EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 2), -EMSGSIZE);
	KT_EXPECT_EQ(sock_diag_put_meminfo(sk, skb, 1), -EMSGSIZE);
}
