// In-use counters: each namespace counts only the sockets made in it, a
// fresh namespace starts at zero for every transport (its kernel sockets
// are not counted), releasing the sockets brings the counts back, and
// transports registered after the slots ran out share the last one.
#include <varno/err.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <uapi/varno/sched.h>
#include <varno/sock.h>
#include <uapi/varno/socket.h>
#include <varno/user_namespace.h>

namespace {

struct Kind {
	int family;
	int type;
	int protocol;
};

constexpr Kind kinds[] = {
	{AF_UNIX, SOCK_STREAM, 0},
	{AF_UNIX, SOCK_DGRAM, 0},
	{AF_NETLINK, SOCK_RAW, NETLINK_ROUTE},
};

constexpr int in_first = 2;
constexpr int in_second = 3;

struct Sockets {
	struct socket *s[in_second] = {};
	~Sockets()
	{
		for (struct socket *sock : s)
			if (sock)
				sock_release(sock);
	}
	void release()
	{
		for (struct socket *&sock : s) {
			if (sock)
				sock_release(sock);
			sock = nullptr;
		}
	}
};

} // namespace

KTEST(sock_inuse, each_namespace_counts_only_its_own_sockets)
{
	struct net *one = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(one));
	struct net *two = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	if (IS_ERR(two)) {
		put_net(one);
		KT_ASSERT(!IS_ERR(two));
	}
	for (const Kind &k : kinds) {
		Sockets a, b;
		int err = 0;
		for (int i = 0; i < in_first && !err; i++)
			err = __sock_create(one, k.family, k.type, k.protocol, &a.s[i], 1);
		for (int i = 0; i < in_second && !err; i++)
			err = __sock_create(two, k.family, k.type, k.protocol, &b.s[i], 1);
		KT_EXPECT_EQ(err, 0);
		if (err)
			break;
		struct proto *prot = a.s[0]->sk->sk_prot;
		KT_EXPECT_EQ(sock_prot_inuse_get(one, prot), in_first);
		KT_EXPECT_EQ(sock_prot_inuse_get(two, prot), in_second);
		a.release();
		KT_EXPECT_EQ(sock_prot_inuse_get(one, prot), 0);
		KT_EXPECT_EQ(sock_prot_inuse_get(two, prot), in_second);
		b.release();
		KT_EXPECT_EQ(sock_prot_inuse_get(two, prot), 0);
	}
	put_net(one);
	put_net(two);
	// Both namespaces' exits run to the end (their kernel sockets go
	// before their counters) without a warning.
	net_ns_barrier();
}

KTEST(sock_inuse, the_initial_namespace_does_not_see_other_namespaces_sockets)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	Sockets s;
	int err = 0;
	for (int i = 0; i < in_second && !err; i++)
		err = __sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s.s[i], 1);
	KT_EXPECT_EQ(err, 0);
	if (!err) {
		// Sockets of earlier tests closed through their files are
		// released by the delayed put: let it finish before counting.
		flush_delayed_fput();
		struct proto *prot = s.s[0]->sk->sk_prot;
		const int initial = sock_prot_inuse_get(&init_net, prot);
		struct socket *mine = nullptr;
		KT_EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &mine, 1), 0);
		if (mine) {
			KT_EXPECT_EQ(sock_prot_inuse_get(&init_net, prot), initial + 1);
			KT_EXPECT_EQ(sock_prot_inuse_get(net, prot), in_second);
			sock_release(mine);
		}
		KT_EXPECT_EQ(sock_prot_inuse_get(&init_net, prot), initial);
	}
	s.release();
	put_net(net);
	net_ns_barrier();
}

namespace {

constexpr int spare_protos = 64;
struct proto spares[spare_protos];

} // namespace

KTEST(sock_inuse, transports_past_the_last_free_slot_share_it)
{
	int registered = 0;
	int first_shared = -1;
	for (; registered < spare_protos; registered++) {
		spares[registered] = {};
		spares[registered].name = "kt_spare";
		KT_EXPECT_EQ(proto_register(&spares[registered], 0), 0);
		if (spares[registered].inuse_idx == PROTO_INUSE_NR - 1) {
			if (first_shared < 0) {
				first_shared = registered;
			} else {
				registered++;
				break;
			}
		}
	}
	KT_EXPECT(first_shared >= 0);
	// The second one past the end shares the slot too: it was never marked.
	KT_EXPECT_EQ(spares[registered - 1].inuse_idx, PROTO_INUSE_NR - 1);
	if (first_shared >= 1) {
		// A freed slot is handed out again; the shared one stays shared.
		const unsigned int freed = spares[first_shared - 1].inuse_idx;
		proto_unregister(&spares[first_shared - 1]);
		KT_EXPECT_EQ(proto_register(&spares[first_shared - 1], 0), 0);
		KT_EXPECT_EQ(spares[first_shared - 1].inuse_idx, freed);
	}
	for (int i = registered - 1; i >= 0; i--)
		proto_unregister(&spares[i]);
	struct proto again = {};
	again.name = "kt_again";
	KT_EXPECT_EQ(proto_register(&again, 0), 0);
	KT_EXPECT(again.inuse_idx < PROTO_INUSE_NR - 1);
	proto_unregister(&again);
}
