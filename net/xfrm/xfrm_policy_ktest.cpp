// Flows against selectors, over both families: prefixes, ports and what
// stands for them per protocol, protocol and interface. The policy
// database: insertion order and replacement, lookups by selector and by
// index, table growth, resumed walks, flush and a lifetime that runs out.
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sched.h>
#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>
#include <varno/flow.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_netns.h>
#include <varno/string.h>
#include <varno/xfrm.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/uaccess.h>
#include <uapi/varno/in.h>

namespace {

using ktest_ipv6::a6;

constexpr u8 icmpv6_proto = 58;
constexpr u8 mobility_proto = 135;

u32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

struct flowi flow4(u32 daddr, u32 saddr, u8 proto, u16 dport, u16 sport, int oif = 0)
{
	struct flowi fl{};
	fl.u.ip4.daddr = daddr;
	fl.u.ip4.saddr = saddr;
	fl.u.ip4.flowi4_proto = proto;
	fl.u.ip4.fl4_dport = htons(dport);
	fl.u.ip4.fl4_sport = htons(sport);
	fl.u.ip4.flowi4_oif = oif;
	return fl;
}

struct xfrm_selector sel4(u32 daddr, u8 plen_d, u32 saddr, u8 plen_s)
{
	struct xfrm_selector sel{};
	sel.family = AF_INET;
	sel.daddr.a4 = daddr;
	sel.prefixlen_d = plen_d;
	sel.saddr.a4 = saddr;
	sel.prefixlen_s = plen_s;
	return sel;
}

} // namespace

KTEST(xfrm_policy, ipv4_flows_against_selectors)
{
	// 10.0.0.1/32 from 10.0.0.0/8; the variations below.
	const struct xfrm_selector net_to_host = sel4(ip4(10, 0, 0, 1), 32, ip4(10, 0, 0, 0), 8);
	struct xfrm_selector udp_53 = net_to_host;
	udp_53.proto = IPPROTO_UDP;
	udp_53.dport = htons(53);
	udp_53.dport_mask = 0xffff;
	struct xfrm_selector echo_requests = net_to_host;
	echo_requests.proto = IPPROTO_ICMP;
	echo_requests.sport = htons(8); // the type
	echo_requests.sport_mask = 0xffff;
	struct xfrm_selector on_dev_3 = net_to_host;
	on_dev_3.ifindex = 3;
	const struct xfrm_selector anything = sel4(0, 0, 0, 0);

	struct {
		const char *name;
		const struct xfrm_selector *sel;
		struct flowi fl;
		unsigned short family;
		bool match;
	} cases[] = {
		{"in both prefixes", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000), AF_INET,
		 true},
		{"other destination", &net_to_host, flow4(ip4(10, 0, 0, 2), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000),
		 AF_INET, false},
		{"source outside", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(11, 0, 0, 1), IPPROTO_TCP, 80, 1000), AF_INET,
		 false},
		{"another family asked", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000), 1,
		 false},
		{"udp to 53", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_UDP, 53, 4000), AF_INET, true},
		{"udp to 54", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_UDP, 54, 4000), AF_INET, false},
		{"tcp to 53", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 53, 4000), AF_INET, false},
		{"echo request", &echo_requests, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_ICMP, 0x0800, 0), AF_INET,
		 true},
		{"echo reply", &echo_requests, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_ICMP, 0x0000, 0), AF_INET,
		 false},
		{"on device 3", &on_dev_3, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 1, 2, 3), AF_INET, true},
		{"on device 4", &on_dev_3, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 1, 2, 4), AF_INET, false},
		{"any flow", &anything, flow4(ip4(192, 0, 2, 1), ip4(198, 51, 100, 1), IPPROTO_GRE, 7, 7), AF_INET, true},
	};
	for (const auto &c : cases) {
		if (xfrm_selector_match(c.sel, &c.fl, c.family) != c.match)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "selector case", c.name, "");
	}
}

KTEST(xfrm_policy, ipv6_flows_against_selectors)
{
	struct xfrm_selector sel{};
	sel.family = AF_INET6;
	sel.daddr.in6 = a6(0x2001, 0xdb8, 0, 1);
	sel.prefixlen_d = 128;
	sel.saddr.in6 = a6(0x2001, 0xdb8, 0, 0);
	sel.prefixlen_s = 32;
	sel.proto = icmpv6_proto;
	sel.dport = htons(0); // the code
	sel.dport_mask = 0xffff;
	struct xfrm_selector mobility = sel;
	mobility.proto = mobility_proto;
	mobility.dport = mobility.dport_mask = 0;
	mobility.sport = htons(5); // the message type
	mobility.sport_mask = 0xffff;

	struct {
		const char *name;
		const struct xfrm_selector *sel;
		struct in6_addr daddr, saddr;
		u8 proto;
		u8 uli[4];
		bool match;
	} cases[] = {
		{"icmp code 0", &sel, a6(0x2001, 0xdb8, 0, 1), a6(0x2001, 0xdb8, 0, 77), icmpv6_proto, {128, 0, 0, 0}, true},
		{"icmp code 1", &sel, a6(0x2001, 0xdb8, 0, 1), a6(0x2001, 0xdb8, 0, 77), icmpv6_proto, {128, 1, 0, 0}, false},
		{"other host", &sel, a6(0x2001, 0xdb8, 0, 2), a6(0x2001, 0xdb8, 0, 77), icmpv6_proto, {128, 0, 0, 0}, false},
		{"source outside", &sel, a6(0x2001, 0xdb8, 0, 1), a6(0x2001, 0xdb9, 0, 77), icmpv6_proto, {128, 0, 0, 0}, false},
		{"mobility type 5", &mobility, a6(0x2001, 0xdb8, 0, 1), a6(0x2001, 0xdb8, 0, 9), mobility_proto, {5, 0, 0, 0}, true},
		{"mobility type 6", &mobility, a6(0x2001, 0xdb8, 0, 1), a6(0x2001, 0xdb8, 0, 9), mobility_proto, {6, 0, 0, 0}, false},
	};
	for (const auto &c : cases) {
		struct flowi fl{};
		fl.u.ip6.daddr = c.daddr;
		fl.u.ip6.saddr = c.saddr;
		fl.u.ip6.flowi6_proto = c.proto;
		memcpy(&fl.u.ip6.uli, c.uli, sizeof(c.uli));
		if (xfrm_selector_match(c.sel, &fl, AF_INET6) != c.match)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "selector case", c.name, "");
	}
}

// The policy database, in a namespace of the test's own.
namespace {

// An outbound IPv4 policy: host to host when exact, else 10.77.0.0/16
// to the host.
struct xfrm_policy *make_policy(struct net *net, u32 priority, bool exact, u8 last = 1, u32 mark_v = 0,
				u32 mark_m = 0)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!pol)
		return nullptr;
	pol->family = AF_INET;
	pol->selector = sel4(ip4(10, 78, 0, last), 32, exact ? ip4(10, 77, 0, 1) : ip4(10, 77, 0, 0), exact ? 32 : 16);
	pol->priority = priority;
	pol->mark.v = mark_v;
	pol->mark.m = mark_m;
	return pol;
}

// The priorities of the chain a selector's policies live in, in order.
int chain_priorities(struct net *net, const struct xfrm_selector &sel, u32 *out, int max)
{
	struct netns_xfrm *x = net_xfrm(net);
	ReadLockBhGuard guard(x->xfrm_policy_lock);
	struct hlist_head *chain = &x->policy_inexact[XFRM_POLICY_OUT];
	if (sel.prefixlen_d == 32 && sel.prefixlen_s == 32) {
		const struct xfrm_policy_hash &h = x->policy_bydst[XFRM_POLICY_OUT];
		for (unsigned int i = 0; i <= h.hmask; i++) {
			if (!hlist_empty(&h.table[i])) {
				chain = &h.table[i];
				break;
			}
		}
	}
	int n = 0;
	struct xfrm_policy *pol;
	hlist_for_each_entry(pol, chain, bydst) {
		if (n < max)
			out[n] = pol->priority;
		n++;
	}
	return n;
}

int count_walked(struct xfrm_policy *, int, int, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

struct StopAt {
	int calls;
	int stop_at;
	struct xfrm_policy *seen[8];
};
int stop_once(struct xfrm_policy *pol, int, int, void *data)
{
	auto *s = static_cast<StopAt *>(data);
	if (s->calls < 8)
		s->seen[s->calls] = pol;
	if (s->calls++ == s->stop_at)
		return -EINTR;
	return 0;
}

} // namespace

KTEST(xfrm_policy, insertion_orders_by_priority_and_replaces_duplicates)
{
	TestNet t;
	KT_ASSERT(t.ok());
	const bool exacts[] = {false, true};
	for (const bool exact : exacts) {
		// Three policies that do not duplicate each other (their marks
		// differ), priorities 10, 5, 10: 5, then the two 10s in order.
		struct xfrm_policy *a = make_policy(t.net, 10, exact, 1, 1, 0xff);
		struct xfrm_policy *b = make_policy(t.net, 5, exact, 1, 2, 0xff);
		struct xfrm_policy *c = make_policy(t.net, 10, exact, 1, 3, 0xff);
		KT_ASSERT(a && b && c);
		// The tables hold each inserted policy; the test gives up the
		// reference it was made with, as a configuration request does.
		struct xfrm_policy *const made[] = {a, b, c};
		for (struct xfrm_policy *pol : made) {
			KT_EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
			xfrm_pol_put(pol);
		}
		u32 prio[4] = {};
		KT_EXPECT_EQ(chain_priorities(t.net, a->selector, prio, 4), 3);
		KT_EXPECT(prio[0] == 5 && prio[1] == 10 && prio[2] == 10);
		{
			ReadLockBhGuard guard(net_xfrm(t.net)->xfrm_policy_lock);
			KT_EXPECT(a->bydst.next == &c->bydst);
		}
		KT_EXPECT_EQ(a->index & 7, 1u);

		// An equal one is refused with excl, and replaces otherwise,
		// taking the index and its own place by priority.
		struct xfrm_policy *again = make_policy(t.net, 10, exact, 1, 1, 0xff);
		KT_ASSERT(again);
		KT_EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, again, 1), -EEXIST);
		again->priority = 1;
		const u32 index = a->index;
		xfrm_pol_hold(a);
		KT_EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, again, 0), 0);
		xfrm_pol_put(again);
		KT_EXPECT_EQ(again->index, index);
		KT_EXPECT(a->walk.dead);
		KT_EXPECT_EQ(chain_priorities(t.net, a->selector, prio, 4), 3);
		KT_EXPECT(prio[0] == 1 && prio[1] == 5 && prio[2] == 10);
		xfrm_pol_put(a);

		struct xfrmk_spdinfo si;
		xfrm_spd_getinfo(t.net, &si);
		KT_EXPECT_EQ(si.outcnt, 3u);
		KT_EXPECT_EQ(si.incnt, 0u);
		KT_EXPECT_EQ(si.spdhmcnt, 1048576u);

		// Found by selector and mark, and by index, then deleted.
		int err = 1;
		struct xfrm_policy *found = xfrm_policy_bysel_ctx(t.net, 3, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT,
								  &c->selector, nullptr, 0, &err);
		KT_EXPECT(found == c);
		KT_EXPECT_EQ(err, 0);
		if (found)
			xfrm_pol_put(found);
		found = xfrm_policy_bysel_ctx(t.net, 4, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &c->selector, nullptr, 0,
					      &err);
		KT_EXPECT(found == nullptr);
		// An index of another direction.
		KT_EXPECT(xfrm_policy_byid(t.net, 2, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, b->index, 0, &err) ==
			  nullptr);
		KT_EXPECT_EQ(err, -ENOENT);
		found = xfrm_policy_byid(t.net, 2, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, b->index, 1, &err);
		KT_EXPECT(found == b);
		KT_EXPECT_EQ(err, 0);
		if (found) {
			KT_EXPECT(found->walk.dead);
			xfrm_pol_put(found);
		}
		KT_EXPECT_EQ(xfrm_policy_delete(c, XFRM_POLICY_OUT), 0);
		xfrm_pol_hold(again);
		KT_EXPECT_EQ(xfrm_policy_delete(again, XFRM_POLICY_OUT), 0);
		KT_EXPECT_EQ(xfrm_policy_delete(again, XFRM_POLICY_OUT), -ENOENT);
		xfrm_pol_put(again);
		xfrm_spd_getinfo(t.net, &si);
		KT_EXPECT_EQ(si.outcnt, 0u);
	}
}

KTEST(xfrm_policy, tables_grow_and_walks_resume)
{
	TestNet t;
	KT_ASSERT(t.ok());
	constexpr int n = 20;
	for (int i = 0; i < n; i++) {
		struct xfrm_policy *pol = make_policy(t.net, static_cast<u32>(i), true, static_cast<u8>(i + 1));
		KT_ASSERT(pol);
		KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
		xfrm_pol_put(pol);
	}
	// The 8th policy of a direction asked for more buckets: wait for the
	// growth to be done.
	struct netns_xfrm *x = net_xfrm(t.net);
	flush_work(&x->policy_hash_work);
	KT_EXPECT(x->policy_bydst[XFRM_POLICY_OUT].hmask >= 15);
	KT_EXPECT(x->policy_idx_hmask >= 15);
	// Every policy is still found by selector and by index.
	int found_all = 0;
	for (int i = 0; i < n; i++) {
		struct xfrm_selector sel = sel4(ip4(10, 78, 0, static_cast<u8>(i + 1)), 32, ip4(10, 77, 0, 1), 32);
		int err;
		struct xfrm_policy *pol =
			xfrm_policy_bysel_ctx(t.net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &sel, nullptr, 0, &err);
		if (!pol)
			continue;
		struct xfrm_policy *by_index =
			xfrm_policy_byid(t.net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, pol->index, 0, &err);
		found_all += by_index == pol;
		if (by_index)
			xfrm_pol_put(by_index);
		xfrm_pol_put(pol);
	}
	KT_EXPECT_EQ(found_all, n);

	// A walk stopped by its callback begins with the same policy again.
	struct xfrm_policy_walk walk;
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
	StopAt s = {0, 3, {}};
	KT_EXPECT_EQ(xfrm_policy_walk(t.net, &walk, stop_once, &s), -EINTR);
	s.stop_at = -1;
	s.calls = 0;
	struct xfrm_policy *stopped_on = s.seen[3];
	KT_EXPECT_EQ(xfrm_policy_walk(t.net, &walk, stop_once, &s), 0);
	KT_EXPECT(s.seen[0] == stopped_on);
	KT_EXPECT_EQ(s.calls, n - 3);
	KT_EXPECT_EQ(walk.seq, static_cast<u32>(n));
	// A finished walk delivers nothing more.
	KT_EXPECT_EQ(xfrm_policy_walk(t.net, &walk, stop_once, &s), 0);
	xfrm_policy_walk_done(&walk, t.net);
	struct xfrm_policy_walk bad;
	xfrm_policy_walk_init(&bad, 7);
	KT_EXPECT_EQ(xfrm_policy_walk(t.net, &bad, count_walked, &found_all), -EINVAL);

	// Flush takes them all; a second flush finds nothing.
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), -ESRCH);
	struct xfrm_policy_walk empty;
	xfrm_policy_walk_init(&empty, XFRM_POLICY_TYPE_MAIN);
	int walked = 0;
	KT_EXPECT_EQ(xfrm_policy_walk(t.net, &empty, count_walked, &walked), -ENOENT);
	xfrm_policy_walk_done(&empty, t.net);
}

KTEST(xfrm_policy, a_hard_add_limit_deletes_the_policy)
{
	TestNet t;
	KT_ASSERT(t.ok());
	struct xfrm_policy *pol = make_policy(t.net, 1, false);
	KT_ASSERT(pol);
	pol->lft.hard_add_expires_seconds = 1;
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
	// The test keeps the reference it made the policy with.
	// Wait for the lifetime timer to delete it and let go of it: the
	// test's reference is then the last.
	while (atomic_read(&pol->refcnt) != 1)
		schedule_timeout_uninterruptible(HZ / 10);
	KT_EXPECT(pol->walk.dead);
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(t.net, &si);
	KT_EXPECT_EQ(si.outcnt, 0u);
	xfrm_pol_put(pol);
}

// Socket policies: set, looked up for a flow, replaced, and copied to a
// connection accepted from a listener.
namespace {

int socket_slot_count(struct net *net, int dir)
{
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(net, &si);
	return static_cast<int>(dir == XFRM_POLICY_IN ? si.inscnt : si.outscnt);
}

// Any IPv4 traffic, or traffic to 127.0.0.0/8 only when loopback_only.
struct xfrm_policy *socket_policy(struct net *net, bool loopback_only = false)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!pol)
		return nullptr;
	pol->family = AF_INET;
	pol->selector = sel4(loopback_only ? ip4(127, 0, 0, 0) : 0, loopback_only ? 8 : 0, 0, 0);
	return pol;
}

struct Socket {
	struct socket *sock = nullptr;
	~Socket()
	{
		if (sock)
			sock_release(sock);
	}
};

} // namespace

KTEST(xfrm_policy, socket_policies_apply_to_their_flows_and_are_replaced)
{
	TestNet t;
	KT_ASSERT(t.ok());
	Socket s;
	KT_ASSERT_EQ(__sock_create(t.net, AF_INET, SOCK_DGRAM, 0, &s.sock, 1), 0);
	struct sock *sk = s.sock->sk;

	struct xfrm_policy *sub = socket_policy(t.net);
	KT_ASSERT(sub);
	sub->type = XFRM_POLICY_TYPE_SUB;
	KT_EXPECT_EQ(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, sub), -EINVAL);
	sub->walk.dead = 1; // never linked
	xfrm_pol_put(sub);

	struct xfrm_policy *first = socket_policy(t.net, true);
	KT_ASSERT(first);
	first->mark = {7, 0xff};
	KT_ASSERT_EQ(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, first), 0);
	KT_EXPECT_EQ(first->index & 7, u32(XFRM_POLICY_MAX + XFRM_POLICY_OUT));
	KT_EXPECT_EQ(socket_slot_count(t.net, XFRM_POLICY_OUT), 1);

	const struct flowi to_loopback = flow4(ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), IPPROTO_UDP, 9, 1000);
	const struct flowi elsewhere = flow4(ip4(10, 0, 0, 1), ip4(127, 0, 0, 1), IPPROTO_UDP, 9, 1000);
	struct {
		const char *name;
		u32 sk_mark;
		const struct flowi *fl;
		bool found;
	} const cases[] = {
		{"matching flow and mark", 7, &to_loopback, true},
		{"mark outside the policy's", 8, &to_loopback, false},
		{"flow outside the selector", 7, &elsewhere, false},
	};
	for (const auto &c : cases) {
		sk->sk_mark = c.sk_mark;
		struct xfrm_policy *pol = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, c.fl);
		KT_EXPECT(!IS_ERR(pol));
		KT_EXPECT_EQ(pol == first, c.found);
		if (pol && !IS_ERR(pol))
			xfrm_pol_put(pol);
	}
	KT_EXPECT(xfrm_sk_policy_lookup(sk, XFRM_POLICY_IN, &to_loopback) == nullptr);

	// A second policy for the direction takes the first one's place; the
	// first dies and the slot still counts one.
	struct xfrm_policy *second = socket_policy(t.net);
	KT_ASSERT(second);
	KT_ASSERT_EQ(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, second), 0);
	KT_EXPECT(first->walk.dead);
	KT_EXPECT_EQ(socket_slot_count(t.net, XFRM_POLICY_OUT), 1);
	xfrm_pol_put(first);
	sk->sk_mark = 0;
	struct xfrm_policy *found = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &elsewhere);
	KT_EXPECT(found == second);
	if (found && !IS_ERR(found))
		xfrm_pol_put(found);

	// Closing the socket gives its policy back.
	xfrm_pol_put(second); // the creation reference; the tables keep theirs
	sock_release(s.sock);
	s.sock = nullptr;
	KT_EXPECT_EQ(socket_slot_count(t.net, XFRM_POLICY_OUT), 0);
}

KTEST(xfrm_policy, an_accepted_connection_gets_copies_of_the_listener_policies)
{
	TestNet t;
	KT_ASSERT(t.ok());
	KT_ASSERT(ktest_loopback_up(t.net));
	Socket listener, client, accepted;
	KT_ASSERT_EQ(__sock_create(t.net, AF_INET, SOCK_STREAM, 0, &listener.sock, 1), 0);
	KT_ASSERT_EQ(__sock_create(t.net, AF_INET, SOCK_STREAM, 0, &client.sock, 1), 0);
	KT_ASSERT_EQ(__sock_create(t.net, AF_INET, SOCK_STREAM, 0, &accepted.sock, 1), 0);

	struct xfrm_policy *in = socket_policy(t.net);
	struct xfrm_policy *out = socket_policy(t.net);
	KT_ASSERT(in && out);
	out->priority = 77;
	KT_ASSERT_EQ(xfrm_sk_policy_insert(listener.sock->sk, XFRM_POLICY_IN, in), 0);
	KT_ASSERT_EQ(xfrm_sk_policy_insert(listener.sock->sk, XFRM_POLICY_OUT, out), 0);
	xfrm_pol_put(in);
	xfrm_pol_put(out);

	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ip4(127, 0, 0, 1);
	KT_ASSERT_EQ(listener.sock->ops->bind(listener.sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	KT_ASSERT_EQ(listener.sock->ops->listen(listener.sock, 4), 0);
	int len = sizeof(sin);
	KT_ASSERT_EQ(listener.sock->ops->getname(listener.sock, reinterpret_cast<struct sockaddr *>(&sin), &len, 0), 0);
	KT_ASSERT_EQ(client.sock->ops->connect(client.sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), 0);
	KT_ASSERT_EQ(listener.sock->ops->accept(listener.sock, accepted.sock, 0), 0);

	struct sock *parent = listener.sock->sk;
	struct sock *child = accepted.sock->sk;
	for (int dir = 0; dir < 2; dir++) {
		struct xfrm_policy *mine = child->sk_policy[dir];
		KT_ASSERT(mine);
		KT_EXPECT(mine != parent->sk_policy[dir]);
		KT_EXPECT_EQ(mine->index, parent->sk_policy[dir]->index);
		KT_EXPECT_EQ(mine->family, u16(AF_INET));
		KT_EXPECT(!memcmp(&mine->selector, &parent->sk_policy[dir]->selector, sizeof(mine->selector)));
		KT_EXPECT_EQ(socket_slot_count(t.net, dir), 2);
	}
	KT_EXPECT_EQ(child->sk_policy[XFRM_POLICY_OUT]->priority, 0u); // not copied
	KT_EXPECT(client.sock->sk->sk_policy[0] == nullptr && client.sock->sk->sk_policy[1] == nullptr);
}
