// The peer store's tree: after inserts in orders that make each kind of
// rotation (left- and right-heavy, single and double), every peer is found
// again, the tree lists its addresses in order and every node is balanced
// with its height right.
#include <varno/inetpeer.h>
#include <varno/ktest.h>
#include <varno/rcupdate.h>

namespace {

constexpr int kPeers = 64;

// What a walk of a subtree saw: its height, its node count, and whether
// the heights, the balance and the order held.
struct subtree_check {
	u32 height = 0;
	int nodes = 0;
	bool sound = true;
};

// The sentinel that ends every branch has height 0. last holds the
// address seen last in order, 0 before the first.
subtree_check check_subtree(const struct inet_peer *node, u32 &last)
{
	if (node->avl_height == 0)
		return {};
	const subtree_check left = check_subtree(node->avl_left, last);
	const bool in_order = node->daddr.a4[0] > last;
	last = node->daddr.a4[0];
	const subtree_check right = check_subtree(node->avl_right, last);
	const u32 taller = left.height > right.height ? left.height : right.height;
	const u32 shorter = left.height > right.height ? right.height : left.height;
	subtree_check result;
	result.height = taller + 1;
	result.nodes = left.nodes + right.nodes + 1;
	result.sound = left.sound && right.sound && in_order && taller - shorter <= 1 &&
		       node->avl_height == result.height;
	return result;
}

// The n-th address of an insert order, all of them distinct and nonzero.
using insert_order = u32 (*)(int n);

u32 ascending(int n) { return static_cast<u32>(n + 1); }
u32 descending(int n) { return static_cast<u32>(kPeers - n); }
// 1, 64, 2, 63, ...: each insert lands on the other side of the tree.
u32 zigzag(int n) { return n % 2 ? static_cast<u32>(kPeers - n / 2) : static_cast<u32>(n / 2 + 1); }
// Inner inserts after outer ones, for the double rotations.
u32 inner_first(int n) { return static_cast<u32>((n * 37) % kPeers + 1); }

} // namespace

KTEST(inetpeer, tree_stays_balanced_and_finds_every_peer)
{
	static constexpr insert_order orders[] = {ascending, descending, zigzag, inner_first};
	for (const insert_order order : orders) {
		struct inet_peer_base base;
		inet_peer_base_init(&base);
		struct inet_peer *peers[kPeers];
		for (int i = 0; i < kPeers; i++) {
			peers[i] = inet_getpeer_v4(&base, order(i), 1);
			KT_ASSERT(peers[i] != nullptr);
		}
		bool all_found = true;
		for (int i = 0; i < kPeers; i++) {
			struct inet_peer *again = inet_getpeer_v4(&base, order(i), 0);
			all_found = all_found && again == peers[i];
			if (again)
				inet_putpeer(again);
		}
		u32 last = 0;
		const subtree_check check = check_subtree(base.root, last);
		for (struct inet_peer *p : peers)
			inet_putpeer(p);
		inetpeer_invalidate_tree(&base);
		// The detached tree is freed after a grace period: wait for it,
		// so that nothing refers to this stack frame's base.
		rcu_barrier();
		KT_EXPECT(all_found);
		KT_EXPECT(check.sound);
		KT_EXPECT_EQ(check.nodes, kPeers);
		KT_EXPECT_EQ(base.total, 0);
	}
}
