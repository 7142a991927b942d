// Transport registration and the generic forwarders: a transport that asks
// for caches gets one for its socket records (which its socks then come
// from and go back to) and named ones for its request and TIME-WAIT
// records, all gone again at unregistration; the receive forwarder splits
// the don't-wait flag out; the 32-bit option forwarders prefer the
// transport's own 32-bit entries.
#include <varno/ktest.h>
#include <varno/inet_timewait_sock.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/request_sock.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/string.h>
#include <uapi/varno/socket.h>

namespace {

struct proto_record {
	int noblock;
	int flags;
	int compat_calls;
	int native_calls;
};

constinit proto_record seen;

int record_recvmsg(struct sock *, struct msghdr *, size_t len, int noblock, int flags, int *addr_len)
{
	seen.noblock = noblock;
	seen.flags = flags;
	*addr_len = 7;
	return len ? static_cast<int>(len) : -EAGAIN;
}

int record_setsockopt(struct sock *, int, int, char __user *, unsigned int)
{
	seen.native_calls++;
	return 0;
}

int record_compat_setsockopt(struct sock *, int, int, char __user *, unsigned int)
{
	seen.compat_calls++;
	return 0;
}

constinit struct request_sock_ops test_rsk_ops = [] {
	struct request_sock_ops ops = {};
	ops.obj_size = sizeof(struct request_sock);
	return ops;
}();

constinit struct timewait_sock_ops test_tw_ops = [] {
	struct timewait_sock_ops ops = {};
	ops.twsk_obj_size = sizeof(struct inet_timewait_sock);
	return ops;
}();

constinit struct proto cached_proto = [] {
	struct proto p = {};
	p.name = "KTESTCACHE";
	p.obj_size = sizeof(struct sock) + 64;
	p.rsk_prot = &test_rsk_ops;
	p.twsk_prot = &test_tw_ops;
	return p;
}();

constinit struct proto forward_proto = [] {
	struct proto p = {};
	p.name = "KTESTFWD";
	p.obj_size = sizeof(struct sock);
	p.recvmsg = record_recvmsg;
	p.setsockopt = record_setsockopt;
	return p;
}();

} // namespace

KTEST(sock_proto, a_transport_asking_for_caches_gets_named_caches_and_loses_them_at_unregister)
{
	KT_ASSERT_EQ(proto_register(&cached_proto, 1), 0);
	const bool have_slab = cached_proto.slab;
	const bool rsk_named = test_rsk_ops.slab_name && !strcmp(test_rsk_ops.slab_name, "request_sock_KTESTCACHE");
	const bool tw_named = test_tw_ops.twsk_slab_name && !strcmp(test_tw_ops.twsk_slab_name, "tw_sock_KTESTCACHE");
	const bool rsk_cache = test_rsk_ops.slab;
	const bool tw_cache = test_tw_ops.twsk_slab;
	// A sock of the transport comes from its cache and goes back to it.
	struct sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &cached_proto);
	if (sk) {
		sock_init_data(nullptr, sk);
		sock_put(sk);
	}
	// The record goes back a grace period later: unregistering waits for
	// that before the cache goes.
	proto_unregister(&cached_proto);
	KT_EXPECT(have_slab);
	KT_EXPECT(rsk_named);
	KT_EXPECT(tw_named);
	KT_EXPECT(rsk_cache);
	KT_EXPECT(tw_cache);
	KT_EXPECT(sk);
	KT_EXPECT(!cached_proto.slab);
	KT_EXPECT(!test_rsk_ops.slab && !test_rsk_ops.slab_name);
	KT_EXPECT(!test_tw_ops.twsk_slab && !test_tw_ops.twsk_slab_name);
}

KTEST(sock_proto, a_transport_without_caches_keeps_the_general_allocator)
{
	KT_ASSERT_EQ(proto_register(&forward_proto, 0), 0);
	const bool no_slab = !forward_proto.slab;
	proto_unregister(&forward_proto);
	KT_EXPECT(no_slab);
}

KTEST(sock_proto, the_receive_forwarder_passes_dont_wait_apart_from_the_flags)
{
	struct sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &forward_proto);
	KT_ASSERT(sk);
	sock_init_data(nullptr, sk);
	struct socket sock = {};
	sock.sk = sk;
	struct msghdr msg = {};
	struct {
		size_t len;
		int flags;
		int noblock;
		int flags_seen;
		int result;
		int namelen;
	} const cases[] = {
		{10, MSG_NOWAIT | MSG_PEEK, MSG_NOWAIT, MSG_PEEK, 10, 7},
		{10, MSG_PEEK, 0, MSG_PEEK, 10, 7},
		// A failed receive leaves the name length as it was.
		{0, MSG_NOWAIT, MSG_NOWAIT, 0, -EAGAIN, 3},
	};
	for (const auto &c : cases) {
		seen = {};
		msg.msg_namelen = 3;
		KT_EXPECT_EQ(sock_common_recvmsg(&sock, &msg, c.len, c.flags), c.result);
		KT_EXPECT_EQ(seen.noblock, c.noblock);
		KT_EXPECT_EQ(seen.flags, c.flags_seen);
		KT_EXPECT_EQ(static_cast<int>(msg.msg_namelen), c.namelen);
	}
	sock.sk = nullptr;
	sock_put(sk);
}

KTEST(sock_proto, the_32_bit_option_forwarder_prefers_the_transports_own_entry)
{
	struct sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &forward_proto);
	KT_ASSERT(sk);
	sock_init_data(nullptr, sk);
	struct socket sock = {};
	sock.sk = sk;
	seen = {};
	KT_EXPECT_EQ(compat_sock_common_setsockopt(&sock, SOL_SOCKET + 1000, 1, nullptr, 0), 0);
	KT_EXPECT_EQ(seen.native_calls, 1);
	forward_proto.compat_setsockopt = record_compat_setsockopt;
	KT_EXPECT_EQ(compat_sock_common_setsockopt(&sock, SOL_SOCKET + 1000, 1, nullptr, 0), 0);
	forward_proto.compat_setsockopt = nullptr;
	KT_EXPECT_EQ(seen.compat_calls, 1);
	KT_EXPECT_EQ(seen.native_calls, 1);
	sock.sk = nullptr;
	sock_put(sk);
}
