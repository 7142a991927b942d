// Red-black trees, interval trees and timer queues, checked against
// simple models under random operations, with the tree invariants
// verified after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "trees_kernel.h"

namespace {

struct item {
	struct rb_node node;
	long key;
	unsigned seq; // order of insertion, to check equal keys stay in order
};

item *entry(struct rb_node *n) { return rb_entry(n, item, node); }

// Equal keys go right: they stay in insertion order.
void insert(struct rb_root *root, item *it)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = it->key < entry(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
}

// Checks colours, parent words and black heights; returns the black height.
int check_subtree(struct rb_node *n, struct rb_node *parent, size_t &count)
{
	if (!n)
		return 1;
	count++;
	EXPECT_EQ(rb_parent(n), parent);
	EXPECT_EQ(n->__rb_parent_color & 2, 0UL);
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red node with red child";
		EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red node with red child";
	}
	int l = check_subtree(n->rb_left, n, count);
	int r = check_subtree(n->rb_right, n, count);
	EXPECT_EQ(l, r) << "black heights differ";
	return l + (rb_is_black(n) ? 1 : 0);
}

int height(struct rb_node *n)
{
	return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
}

void check_tree(struct rb_root *root, const std::multimap<long, unsigned> &model)
{
	size_t count = 0;
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node));
	}
	check_subtree(root->rb_node, nullptr, count);
	ASSERT_EQ(count, model.size());
	auto it = model.begin();
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n), ++it) {
		ASSERT_NE(it, model.end());
		EXPECT_EQ(entry(n)->key, it->first);
		EXPECT_EQ(entry(n)->seq, it->second);
	}
}

TEST(RbTree, AscendingInsertStaysBalancedAndWalksInOrder)
{
	for (int n : {1, 2, 3, 7, 100, 1000, 4095}) {
		std::vector<item> items(static_cast<size_t>(n));
		struct rb_root root = RB_ROOT;
		for (int i = 0; i < n; i++) {
			items[i].key = i + 1;
			insert(&root, &items[i]);
		}
		EXPECT_LE(height(root.rb_node), 2 * std::log2(n + 1)) << n;
		long expect = 1;
		for (struct rb_node *x = rb_first(&root); x; x = rb_next(x))
			EXPECT_EQ(entry(x)->key, expect++);
		EXPECT_EQ(expect, n + 1);
		for (struct rb_node *x = rb_last(&root); x; x = rb_prev(x))
			EXPECT_EQ(entry(x)->key, --expect);
		EXPECT_EQ(expect, 1);
		EXPECT_EQ(rb_next(rb_last(&root)), nullptr);
		EXPECT_EQ(rb_prev(rb_first(&root)), nullptr);
	}
}

TEST(RbTree, EmptyTreeAndClearedNode)
{
	struct rb_root root = RB_ROOT;
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

	item a{};
	a.key = 1;
	insert(&root, &a);
	rb_erase(&a.node, &root);
	EXPECT_EQ(root.rb_node, nullptr) << "erasing the only node empties the tree";
	RB_CLEAR_NODE(&a.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
	EXPECT_EQ(rb_next(&a.node), nullptr);
	EXPECT_EQ(rb_prev(&a.node), nullptr);
}

TEST(RbTree, EraseWithRightChildAsSuccessor)
{
	// 2 at the root with children 1 and 3: 3 has no left child and takes
	// 2's place.
	item it[3] = {};
	struct rb_root root = RB_ROOT;
	for (int i : {1, 0, 2}) {
		it[i].key = i + 1;
		insert(&root, &it[i]);
	}
	ASSERT_EQ(root.rb_node, &it[1].node);
	rb_erase(&it[1].node, &root);
	EXPECT_EQ(root.rb_node, &it[2].node);
	EXPECT_EQ(it[2].node.rb_left, &it[0].node);
	std::multimap<long, unsigned> model = {{1, 0}, {3, 0}};
	check_tree(&root, model);
}

TEST(RbTree, RandomInsertEraseMatchesModel)
{
	std::mt19937 rng(1234);
	constexpr int pool = 600;
	std::vector<item> items(pool);
	std::vector<bool> in(pool, false);
	std::multimap<long, unsigned> model;
	struct rb_root root = RB_ROOT;
	unsigned seq = 0;

	for (int op = 0; op < 6000; op++) {
		int i = static_cast<int>(rng() % pool);
		if (!in[i]) {
			items[i].key = static_cast<long>(rng() % 200); // many equal keys
			items[i].seq = seq++;
			insert(&root, &items[i]);
			model.emplace(items[i].key, items[i].seq);
			in[i] = true;
		} else {
			rb_erase(&items[i].node, &root);
			auto range = model.equal_range(items[i].key);
			for (auto it = range.first; it != range.second; ++it)
				if (it->second == items[i].seq) {
					model.erase(it);
					break;
				}
			in[i] = false;
		}
		if (op % 50 == 0)
			check_tree(&root, model);
	}
	check_tree(&root, model);
}

TEST(RbTree, PostorderVisitsChildrenBeforeParentAndRootLast)
{
	std::vector<item> items(300);
	struct rb_root root = RB_ROOT;
	for (size_t i = 0; i < items.size(); i++) {
		items[i].key = static_cast<long>((i * 7919) % 1000);
		insert(&root, &items[i]);
	}
	std::set<struct rb_node *> seen;
	struct rb_node *last = nullptr;
	for (struct rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
		EXPECT_TRUE(!n->rb_left || seen.count(n->rb_left));
		EXPECT_TRUE(!n->rb_right || seen.count(n->rb_right));
		EXPECT_TRUE(seen.insert(n).second) << "visited twice";
		last = n;
	}
	EXPECT_EQ(seen.size(), items.size());
	EXPECT_EQ(last, root.rb_node);

	// The safe form lets the body destroy each record.
	item *pos, *next;
	size_t visited = 0;
	rbtree_postorder_for_each_entry_safe(pos, next, &root, node) {
		pos->key = -1;
		pos->node = rb_node{};
		visited++;
	}
	EXPECT_EQ(visited, items.size());
}

TEST(RbTree, ReplaceNodeKeepsShape)
{
	std::vector<item> items(50);
	struct rb_root root = RB_ROOT;
	std::multimap<long, unsigned> model;
	for (size_t i = 0; i < items.size(); i++) {
		items[i].key = static_cast<long>(i) * 2;
		items[i].seq = 0;
		insert(&root, &items[i]);
		model.emplace(items[i].key, 0);
	}
	for (size_t victim : {0UL, 17UL, 31UL}) {
		item repl{};
		repl.key = items[victim].key;
		auto *saved = new item(repl);
		rb_replace_node(&items[victim].node, &saved->node, &root);
		check_tree(&root, model);
		// Put the original back for the next round.
		rb_replace_node(&saved->node, &items[victim].node, &root);
		delete saved;
	}
	check_tree(&root, model);
}

// Interval tree.

struct interval {
	unsigned long start, last;
};

struct interval_set {
	std::vector<std::unique_ptr<interval_tree_node>> nodes;
	struct rb_root root = RB_ROOT;

	interval_tree_node *add(unsigned long start, unsigned long last)
	{
		nodes.push_back(std::make_unique<interval_tree_node>());
		interval_tree_node *n = nodes.back().get();
		n->start = start;
		n->last = last;
		interval_tree_insert(n, &root);
		return n;
	}

	std::vector<std::pair<unsigned long, unsigned long>> query(unsigned long s, unsigned long l)
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		for (auto *n = interval_tree_iter_first(&root, s, l); n; n = interval_tree_iter_next(n, s, l))
			out.emplace_back(n->start, n->last);
		return out;
	}
};

unsigned long check_subtree_last(struct rb_node *rb)
{
	if (!rb)
		return 0;
	auto *n = rb_entry(rb, interval_tree_node, rb);
	unsigned long m = std::max({n->last, check_subtree_last(rb->rb_left), check_subtree_last(rb->rb_right)});
	EXPECT_EQ(n->__subtree_last, m);
	return m;
}

using span_list = std::vector<std::pair<unsigned long, unsigned long>>;

TEST(IntervalTree, OverlapQueriesInStartOrder)
{
	interval_set set;
	set.add(1, 5);
	auto *mid = set.add(3, 8);
	set.add(10, 12);

	EXPECT_EQ(set.query(6, 9), (span_list{{3, 8}}));
	EXPECT_EQ(set.query(5, 10), (span_list{{1, 5}, {3, 8}, {10, 12}}));
	EXPECT_EQ(set.query(13, 100), span_list{});
	EXPECT_EQ(set.query(0, 0), span_list{});
	EXPECT_EQ(set.query(12, 12), (span_list{{10, 12}}));

	interval_tree_remove(mid, &set.root);
	check_subtree_last(set.root.rb_node);
	EXPECT_EQ(set.query(6, 9), span_list{});
	EXPECT_EQ(set.query(0, ~0UL), (span_list{{1, 5}, {10, 12}}));
}

TEST(IntervalTree, RandomChangesMatchBruteForce)
{
	std::mt19937 rng(99);
	interval_set set;
	std::vector<interval_tree_node *> live;

	for (int op = 0; op < 3000; op++) {
		if (live.empty() || rng() % 3) {
			unsigned long s = rng() % 1000, len = rng() % 60;
			live.push_back(set.add(s, s + len));
		} else {
			size_t i = rng() % live.size();
			interval_tree_remove(live[i], &set.root);
			live.erase(live.begin() + static_cast<long>(i));
		}
		if (op % 100 == 0)
			check_subtree_last(set.root.rb_node);

		unsigned long qs = rng() % 1100, ql = qs + rng() % 80;
		std::vector<std::pair<unsigned long, unsigned long>> expect;
		for (auto *n : live)
			if (n->start <= ql && qs <= n->last)
				expect.emplace_back(n->start, n->last);
		std::sort(expect.begin(), expect.end(),
			  [](auto &a, auto &b) { return a.first < b.first; });
		auto got = set.query(qs, ql);
		ASSERT_EQ(got.size(), expect.size());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(got[i].first, expect[i].first); // same starts in order
		auto sorted_got = got, sorted_expect = expect;
		std::sort(sorted_got.begin(), sorted_got.end());
		std::sort(sorted_expect.begin(), sorted_expect.end());
		EXPECT_EQ(sorted_got, sorted_expect);
	}
}

// Timer queue.

TEST(TimerQueue, EqualTimesKeepFirstAsNext)
{
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b, c;
	for (auto *n : {&a, &b, &c})
		timerqueue_init(n);
	a.expires = 100;
	b.expires = 100;
	c.expires = 50;

	timerqueue_add(&head, &a);
	timerqueue_add(&head, &b);
	EXPECT_EQ(timerqueue_getnext(&head), &a);
	EXPECT_EQ(timerqueue_iterate_next(&a), &b);

	timerqueue_add(&head, &c);
	EXPECT_EQ(timerqueue_getnext(&head), &c);

	timerqueue_del(&head, &c);
	EXPECT_EQ(timerqueue_getnext(&head), &a) << "deleting next moves it to the following node";
	EXPECT_TRUE(RB_EMPTY_NODE(&c.node));
	timerqueue_del(&head, &a);
	EXPECT_EQ(timerqueue_getnext(&head), &b);
	timerqueue_del(&head, &b);
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_TRUE(RB_EMPTY_NODE(&b.node));
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

TEST(TimerQueue, NegativeTimesOrderAsSigned)
{
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	std::vector<timerqueue_node> nodes(5);
	const ktime_t times[] = {5, -3, 0, -100, INT64_MAX};
	for (size_t i = 0; i < nodes.size(); i++) {
		timerqueue_init(&nodes[i]);
		nodes[i].expires = times[i];
		timerqueue_add(&head, &nodes[i]);
	}
	std::vector<ktime_t> order;
	for (auto *n = timerqueue_getnext(&head); n; n = timerqueue_iterate_next(n))
		order.push_back(n->expires);
	EXPECT_EQ(order, (std::vector<ktime_t>{-100, -3, 0, 5, INT64_MAX}));
}

} // namespace
