// The IPv6 routing tree on a table of the test's own: node shapes for
// nested and diverging prefixes, longest-prefix lookup, metric order and
// duplicates, multipath sibling rings, replacement without a match,
// source routes on a bare destination, and a suspended walk whose route is
// deleted under it.
#include "ip6_ktest_fixtures.h"

#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/string.h>


using ip6_ktest::a6;
using ip6_ktest::Tree;

KTEST(ipv6_fib, an_empty_table_answers_with_its_root)
{
	Tree t;
	KT_ASSERT(t.ok());
	struct fib6_node *fn = t.lookup(a6(0x2001, 0xDB8, 0, 1));
	KT_EXPECT(fn == t.root());
	KT_EXPECT(fn->leaf == init_net.ipv6->ip6_null_entry);
	KT_EXPECT(fib6_locate(t.root(), &in6addr_any, 0, nullptr, 0) == t.root());
}

KTEST(ipv6_fib, nested_prefixes_hang_below_diverging_ones_share_a_node)
{
	Tree t;
	KT_ASSERT(t.ok());
	struct rt6_info *p32 = t.make(a6(0x2001, 0xDB8), 32);
	struct rt6_info *p48 = t.make(a6(0x2001, 0xDB8), 48);
	KT_ASSERT(p32 && p48);
	KT_ASSERT_EQ(t.add(p32), 0);
	KT_ASSERT_EQ(t.add(p48), 0);
	// No intermediate node: the /48 hangs under the /32 on the side of bit 32.
	KT_EXPECT(p48->rt6i_node->parent == p32->rt6i_node);
	KT_EXPECT(p32->rt6i_node->left == p48->rt6i_node);

	// Longest match, as a table of destinations.
	struct {
		struct in6_addr d;
		struct rt6_info *want;
	} cases[] = {
		{a6(0x2001, 0xDB8, 0, 5), p48},
		{a6(0x2001, 0xDB8, 3, 5), p32},
		{a6(0x2001, 0xDB9, 0, 5), nullptr},
	};
	for (const auto &c : cases) {
		struct fib6_node *fn = t.lookup(c.d);
		KT_EXPECT(fn == (c.want ? c.want->rt6i_node : t.root()));
	}

	// Two /48s alone that first differ at bit 46 share an intermediate
	// node there, which borrows one of them as its key.
	Tree t2;
	KT_ASSERT(t2.ok());
	struct rt6_info *a = t2.make(a6(0x2001, 0xDB8, 1), 48);
	struct rt6_info *b = t2.make(a6(0x2001, 0xDB8, 2), 48);
	KT_ASSERT(a && b);
	KT_ASSERT_EQ(t2.add(a), 0);
	KT_ASSERT_EQ(t2.add(b), 0);
	struct fib6_node *in = a->rt6i_node->parent;
	KT_ASSERT(in == b->rt6i_node->parent);
	KT_EXPECT_EQ(in->fn_bit, 46);
	KT_EXPECT(!(in->fn_flags & FN_HAS_ROUTES));
	KT_EXPECT(in->leaf == a || in->leaf == b);
	KT_EXPECT_EQ(atomic_read(&in->leaf->rt6i_ref), 2);
	KT_EXPECT(in->right == b->rt6i_node);
	KT_EXPECT(t2.lookup(a6(0x2001, 0xDB8, 1, 5)) == a->rt6i_node);
	KT_EXPECT(t2.lookup(a6(0x2001, 0xDB8, 2, 5)) == b->rt6i_node);
	KT_EXPECT(t2.lookup(a6(0x2001, 0xDB8, 3, 5)) == t2.root());

	// Deleting one collapses the intermediate node; deleting it again fails.
	KT_EXPECT_EQ(t2.del(a), 0);
	KT_EXPECT(b->rt6i_node->parent == t2.root());
	KT_EXPECT_EQ(atomic_read(&b->rt6i_ref), 1);
	KT_EXPECT_EQ(t2.del(a), -ENOENT);
}

KTEST(ipv6_fib, routes_keep_metric_order_and_refuse_duplicates)
{
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 7);
	struct rt6_info *first = t.make(pfx, 48, 1024, RT6F_UP, 1);
	struct rt6_info *best = t.make(pfx, 48, 256, RT6F_UP, 2);
	struct rt6_info *second = t.make(pfx, 48, 1024, RT6F_UP, 3);
	KT_ASSERT(first && best && second);
	first->rt6i_flags |= RT6F_EXPIRES;
	first->dst.expires = jiffies + 100 * HZ;
	KT_ASSERT_EQ(t.add(first), 0);
	KT_ASSERT_EQ(t.add(best), 0);
	KT_ASSERT_EQ(t.add(second), 0);
	struct fib6_node *fn = best->rt6i_node;
	KT_ASSERT(fn == first->rt6i_node && fn == second->rt6i_node);
	KT_EXPECT(fn->leaf == best);
	KT_EXPECT(Tree::next(best) == first);
	KT_EXPECT(Tree::next(first) == second);
	KT_EXPECT(Tree::next(second) == nullptr);

	// The same prefix, metric, device and gateway: refused, and the one in
	// the tree loses its expiry since the new one has none.
	struct rt6_info *dup = t.make(pfx, 48, 1024, RT6F_UP, 1);
	KT_ASSERT(dup);
	KT_EXPECT_EQ(t.add(dup), -EEXIST);
	KT_EXPECT(!(first->rt6i_flags & RT6F_EXPIRES));
	KT_EXPECT_EQ(first->dst.expires, 0ul);
	KT_EXPECT(dup->rt6i_node == nullptr);

	// An exclusive create with a route of the same metric is refused.
	struct rt6_info *excl = t.make(pfx, 48, 256, RT6F_UP, 9);
	KT_ASSERT(excl);
	KT_EXPECT_EQ(t.add(excl, NLM_F_CREATE | NLM_F_EXCL, true), -EEXIST);
}

KTEST(ipv6_fib, gateway_routes_of_one_metric_form_a_sibling_ring)
{
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 8);
	struct rt6_info *r[3];
	for (int i = 0; i < 3; i++) {
		r[i] = t.make(pfx, 48, 1024, RT6F_UP | RT6F_GATEWAY, static_cast<u16>(10 + i));
		KT_ASSERT(r[i]);
	}
	KT_ASSERT_EQ(t.add(r[0]), 0);
	KT_ASSERT_EQ(t.add(r[1]), 0);
	KT_EXPECT_EQ(r[0]->rt6i_nsiblings, 1u);
	KT_EXPECT_EQ(r[1]->rt6i_nsiblings, 1u);
	KT_ASSERT_EQ(t.add(r[2]), 0);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(r[i]->rt6i_nsiblings, 2u);
	KT_ASSERT_EQ(t.del(r[1]), 0);
	KT_EXPECT_EQ(r[0]->rt6i_nsiblings, 1u);
	KT_EXPECT_EQ(r[2]->rt6i_nsiblings, 1u);
	KT_EXPECT_EQ(r[1]->rt6i_nsiblings, 0u);

	// An address-configuration route does not join the ring.
	struct rt6_info *ac = t.make(pfx, 48, 1024, RT6F_UP | RT6F_GATEWAY | RT6F_ADDRCONF, 20);
	KT_ASSERT(ac);
	KT_ASSERT_EQ(t.add(ac), 0);
	KT_EXPECT_EQ(ac->rt6i_nsiblings, 0u);
	KT_EXPECT_EQ(r[0]->rt6i_nsiblings, 1u);
}

KTEST(ipv6_fib, replacing_needs_a_match)
{
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 9);
	// No node for the prefix.
	struct rt6_info *lone = t.make(pfx, 48);
	KT_ASSERT(lone);
	KT_EXPECT_EQ(t.add(lone, NLM_F_REPLACE, true), -ENOENT);
	// A node, but no route of that metric.
	struct rt6_info *base = t.make(pfx, 48, 1024);
	struct rt6_info *other = t.make(pfx, 48, 512);
	KT_ASSERT(base && other);
	KT_ASSERT_EQ(t.add(base), 0);
	KT_EXPECT_EQ(t.add(other, NLM_F_REPLACE, true), -ENOENT);
	// A route of that metric: it takes the old one's place.
	struct rt6_info *fresh = t.make(pfx, 48, 1024, RT6F_UP, 5);
	KT_ASSERT(fresh);
	KT_ASSERT_EQ(t.add(fresh, NLM_F_REPLACE, true), 0);
	KT_EXPECT(fresh->rt6i_node->leaf == fresh);
	KT_EXPECT(Tree::next(fresh) == nullptr);
	KT_EXPECT(base->dst.obsolete > 0);
}

KTEST(ipv6_fib, a_source_route_on_a_bare_destination_goes_with_its_nodes)
{
	Tree t;
	KT_ASSERT(t.ok());
	struct rt6_info *rt = t.make(a6(0x2001, 0xDB8, 0xA), 48);
	KT_ASSERT(rt);
	rt->rt6i_src.addr = a6(0xFD00);
	rt->rt6i_src.plen = 8;
	KT_ASSERT_EQ(t.add(rt), 0);
	struct fib6_node *sn = rt->rt6i_node;
	KT_ASSERT(sn != nullptr);
	// The route's node is in the source tree of the destination node,
	// which borrows the route as its key.
	struct fib6_node *sroot = sn;
	while (!(sroot->fn_flags & FN_TREE_ROOT))
		sroot = sroot->parent;
	struct fib6_node *dn = sroot->parent;
	KT_ASSERT(dn != nullptr);
	KT_EXPECT(dn->subtree == sroot);
	KT_EXPECT(dn->leaf == rt);
	KT_EXPECT(!(dn->fn_flags & FN_HAS_ROUTES));

	const struct in6_addr inside = a6(0xFD00, 0, 0, 1), outside = a6(0xFC00, 0, 0, 1);
	KT_EXPECT(t.lookup(a6(0x2001, 0xDB8, 0xA, 1), &inside) == sn);
	KT_EXPECT(t.lookup(a6(0x2001, 0xDB8, 0xA, 1), &outside) == t.root());
	KT_EXPECT(fib6_locate(t.root(), &rt->rt6i_dst.addr, 48, &rt->rt6i_src.addr, 8) == sn);

	KT_ASSERT_EQ(t.del(rt), 0);
	KT_EXPECT(t.root()->left == nullptr && t.root()->right == nullptr);
	KT_EXPECT_EQ(atomic_read(&rt->rt6i_ref), 0);
}

namespace {
// Suspends on the first route it is shown, then counts the rest.
int suspend_once(struct fib6_walker_t *w)
{
	auto *seen = static_cast<int *>(w->args);
	if ((*seen)++ == 0)
		return 1;
	w->leaf = nullptr;
	return 0;
}
} // namespace

KTEST(ipv6_fib, a_suspended_walk_resumes_past_a_deleted_route)
{
	Tree t;
	KT_ASSERT(t.ok());
	const struct in6_addr pfx = a6(0x2001, 0xDB8, 0xB);
	struct rt6_info *x = t.make(pfx, 48, 100);
	struct rt6_info *y = t.make(pfx, 48, 200);
	KT_ASSERT(x && y);
	KT_ASSERT_EQ(t.add(x), 0);
	KT_ASSERT_EQ(t.add(y), 0);

	int seen = 0;
	struct fib6_walker_t w{};
	w.root = t.root();
	w.func = suspend_once;
	w.args = &seen;
	int res;
	{
		ReadLockBhGuard g(x->rt6i_table->tb6_lock);
		res = fib6_walk(&w);
	}
	KT_ASSERT_EQ(res, 1);
	KT_EXPECT(w.leaf == x);
	// The walker stands on x; deleting x moves it to y.
	KT_ASSERT_EQ(t.del(x), 0);
	KT_EXPECT(w.leaf == y);
	{
		ReadLockBhGuard g(y->rt6i_table->tb6_lock);
		res = fib6_walk_continue(&w);
	}
	fib6_walker_unlink(&w); // a finished walk leaves the list
	KT_EXPECT_EQ(res, 0);
	// x, then y after the deletion, then the root's null route.
	KT_EXPECT_EQ(seen, 3);
}

KTEST(ipv6_fib, serial_numbers_stay_positive)
{
	// Numbers stay within 1 to 0x7fffffff and each differs from the one
	// before.
	u32 last = fib6_new_sernum();
	for (int i = 0; i < 1000; i++) {
		const u32 n = fib6_new_sernum();
		KT_EXPECT(n != 0 && n <= 0x7FFFFFFFu && n != last);
		last = n;
	}
}
