// Intrusive lists, priority-sorted lists, lock-less lists, sorting and
// binary search.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "containers_support.h"
#include "containers_kernel.h"

namespace {

struct item {
	int key;
	int seq;
	struct list_head node;
	struct hlist_node hnode;
};

std::vector<int> keys_of(list_head *head)
{
	std::vector<int> out;
	for (item *it : list_entries<&item::node>(head))
		out.push_back(it->key);
	return out;
}

std::vector<int> keys_backwards(list_head *head)
{
	std::vector<int> out;
	item *it;
	list_for_each_entry_reverse(it, head, node)
		out.push_back(it->key);
	return out;
}

TEST(ListHead, SpliceCutMoveAndRotateKeepBothDirectionsConsistent)
{
	item a[6];
	LIST_HEAD(one);
	LIST_HEAD(two);
	for (int i = 0; i < 6; i++) {
		a[i].key = i;
		list_add_tail(&a[i].node, i < 3 ? &one : &two);
	}
	list_splice_tail_init(&two, &one);
	EXPECT_TRUE(list_empty(&two));
	EXPECT_EQ(keys_of(&one), (std::vector<int>{0, 1, 2, 3, 4, 5}));

	list_cut_position(&two, &one, &a[2].node);
	EXPECT_EQ(keys_of(&two), (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(keys_of(&one), (std::vector<int>{3, 4, 5}));
	EXPECT_EQ(keys_backwards(&one), (std::vector<int>{5, 4, 3}));

	list_move(&a[5].node, &two);
	list_move_tail(&a[3].node, &two);
	EXPECT_EQ(keys_of(&two), (std::vector<int>{5, 0, 1, 2, 3}));
	EXPECT_EQ(keys_backwards(&two), (std::vector<int>{3, 2, 1, 0, 5}));
	EXPECT_TRUE(list_is_singular(&one));

	list_rotate_left(&two);
	EXPECT_EQ(keys_of(&two), (std::vector<int>{0, 1, 2, 3, 5}));
	list_splice_init(&one, &two);
	EXPECT_EQ(keys_of(&two), (std::vector<int>{4, 0, 1, 2, 3, 5}));
	EXPECT_TRUE(list_empty_careful(&one));

	item r;
	r.key = 9;
	list_replace_init(&a[1].node, &r.node);
	EXPECT_EQ(keys_of(&two), (std::vector<int>{4, 0, 9, 2, 3, 5}));
	EXPECT_TRUE(list_empty(&a[1].node));
}

TEST(ListHead, CutAtTheHeadMovesNothing)
{
	item a[2];
	LIST_HEAD(head);
	LIST_HEAD(cut);
	list_add_tail(&a[0].node, &head);
	list_add_tail(&a[1].node, &head);
	list_cut_position(&cut, &head, &head);
	EXPECT_TRUE(list_empty(&cut));
	EXPECT_EQ(keys_of(&head).size(), 2u);
}

TEST(ListHead, SafeWalkMayUnlinkTheRecordItIsGiven)
{
	item a[5];
	LIST_HEAD(head);
	for (int i = 0; i < 5; i++) {
		a[i].key = i;
		list_add_tail(&a[i].node, &head);
	}
	for (item *it : list_entries_safe<&item::node>(&head))
		if (it->key % 2)
			list_del(&it->node);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{0, 2, 4}));

	item *pos, *n;
	list_for_each_entry_safe(pos, n, &head, node)
		list_del_init(&pos->node);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(list_first_or_null<&item::node>(&head), nullptr);
	EXPECT_EQ(list_container<&item::node>(&a[3].node), &a[3]);
}

TEST(HashList, InsertBeforeBehindAndDeleteKeepBackPointers)
{
	item a[4];
	HLIST_HEAD(bucket);
	for (int i = 0; i < 4; i++) {
		a[i].key = i;
		INIT_HLIST_NODE(&a[i].hnode);
	}
	hlist_add_head(&a[1].hnode, &bucket);
	hlist_add_before(&a[0].hnode, &a[1].hnode);
	hlist_add_behind(&a[3].hnode, &a[1].hnode);
	hlist_add_behind(&a[2].hnode, &a[1].hnode);

	std::vector<int> keys;
	for (item *it : hlist_entries<&item::hnode>(&bucket))
		keys.push_back(it->key);
	EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3}));

	for (item *it : hlist_entries_safe<&item::hnode>(&bucket))
		if (it->key != 2)
			hlist_del_init(&it->hnode);
	EXPECT_EQ(bucket.first, &a[2].hnode);
	EXPECT_EQ(a[2].hnode.pprev, &bucket.first);
	EXPECT_TRUE(hlist_unhashed(&a[0].hnode));

	HLIST_HEAD(other);
	hlist_move_list(&bucket, &other);
	EXPECT_TRUE(hlist_empty(&bucket));
	EXPECT_EQ(a[2].hnode.pprev, &other.first);
	hlist_del_init(&a[2].hnode);
	EXPECT_TRUE(hlist_empty(&other));
	hlist_del_init(&a[2].hnode); // unhashed: nothing happens
}

// Priority-sorted lists.

struct pitem {
	int tag;
	struct plist_node pn;
};

std::vector<int> plist_tags(plist_head *head)
{
	std::vector<int> tags;
	pitem *p;
	plist_for_each_entry(p, head, pn)
		tags.push_back(p->tag);
	return tags;
}

int leaders(plist_head *head)
{
	if (plist_head_empty(head))
		return 0;
	int n = 1;
	plist_node *first = plist_first(head);
	for (list_head *l = first->prio_list.next; l != &first->prio_list; l = l->next)
		n++;
	return n;
}

TEST(Plist, EqualPrioritiesKeepArrivalOrderAndTheNextEqualBecomesLeader)
{
	PLIST_HEAD(head);
	const int prios[] = {5, 1, 5, 3};
	pitem it[4];
	for (int i = 0; i < 4; i++) {
		it[i].tag = i;
		plist_node_init(&it[i].pn, prios[i]);
		plist_add(&it[i].pn, &head);
	}
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{1, 3, 0, 2}));
	EXPECT_EQ(leaders(&head), 3);
	EXPECT_TRUE(list_empty(&it[2].pn.prio_list));

	plist_del(&it[0].pn, &head);
	EXPECT_TRUE(plist_node_empty(&it[0].pn));
	EXPECT_TRUE(list_empty(&it[0].pn.prio_list));
	EXPECT_FALSE(list_empty(&it[2].pn.prio_list));
	EXPECT_EQ(leaders(&head), 3);
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{1, 3, 2}));

	plist_del(&it[1].pn, &head);
	plist_del(&it[3].pn, &head);
	plist_del(&it[2].pn, &head);
	EXPECT_TRUE(plist_head_empty(&head));
}

TEST(Plist, AddingMatchesAStableSortOfPriorities)
{
	std::mt19937 rng(7);
	PLIST_HEAD(head);
	std::vector<pitem> items(200);
	std::vector<std::pair<int, int>> model;
	for (int i = 0; i < 200; i++) {
		items[i].tag = i;
		int prio = static_cast<int>(rng() % 9) - 4;
		plist_node_init(&items[i].pn, prio);
		plist_add(&items[i].pn, &head);
		model.push_back({prio, i});
	}
	// Delete a third of them, then compare with the model.
	for (int i = 0; i < 200; i += 3) {
		plist_del(&items[i].pn, &head);
		model.erase(std::find_if(model.begin(), model.end(),
					 [i](auto &m) { return m.second == i; }));
	}
	std::stable_sort(model.begin(), model.end(),
			 [](auto &a, auto &b) { return a.first < b.first; });
	std::vector<int> want;
	for (auto &m : model)
		want.push_back(m.second);
	EXPECT_EQ(plist_tags(&head), want);
	std::vector<int> distinct;
	for (auto &m : model)
		if (distinct.empty() || distinct.back() != m.first)
			distinct.push_back(m.first);
	EXPECT_EQ(leaders(&head), static_cast<int>(distinct.size()));
}

TEST(Plist, RequeueTakesTurnsOnlyAmongEquals)
{
	PLIST_HEAD(head);
	pitem it[5];
	const int prios[] = {1, 2, 2, 2, 3};
	for (int i = 0; i < 5; i++) {
		it[i].tag = i;
		plist_node_init(&it[i].pn, prios[i]);
		plist_add(&it[i].pn, &head);
	}
	plist_requeue(&it[0].pn, &head); // alone at its priority
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{0, 1, 2, 3, 4}));
	plist_requeue(&it[1].pn, &head);
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{0, 2, 3, 1, 4}));
	EXPECT_EQ(leaders(&head), 3);
	plist_requeue(&it[4].pn, &head); // the last node
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{0, 2, 3, 1, 4}));
	plist_del(&it[2].pn, &head);
	EXPECT_EQ(plist_tags(&head), (std::vector<int>{0, 3, 1, 4}));
	EXPECT_EQ(leaders(&head), 3);
}

// Lock-less lists.

struct litem {
	int v;
	struct llist_node ln;
};

TEST(Llist, BatchAddReportsAnEmptyListAndPopsNewestFirst)
{
	LLIST_HEAD(head);
	litem a{1, {}}, b{2, {}}, c{3, {}};
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_add(&a.ln, &head));
	b.ln.next = &c.ln;
	EXPECT_FALSE(llist_add_batch(&b.ln, &c.ln, &head));
	// Newest first: b, c, a.
	EXPECT_EQ(llist_del_first(&head), &b.ln);
	llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	std::vector<int> order;
	litem *pos;
	llist_for_each_entry(pos, llist_reverse_order(all), ln)
		order.push_back(pos->v);
	EXPECT_EQ(order, (std::vector<int>{1, 3}));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, ConcurrentProducersLoseNoNode)
{
	constexpr int per_thread = 20000, threads = 4;
	LLIST_HEAD(head);
	std::vector<litem> items(per_thread * threads);
	std::vector<std::thread> producers;
	for (int t = 0; t < threads; t++)
		producers.emplace_back([&, t] {
			for (int i = 0; i < per_thread; i++) {
				items[t * per_thread + i].v = t * per_thread + i;
				llist_add(&items[t * per_thread + i].ln, &head);
			}
		});
	// The single consumer pops while the producers push.
	std::vector<bool> seen(items.size());
	size_t taken = 0;
	while (taken < items.size()) {
		llist_node *n = llist_del_first(&head);
		if (!n)
			continue;
		litem *it = llist_entry(n, litem, ln);
		ASSERT_FALSE(seen[it->v]);
		seen[it->v] = true;
		taken++;
	}
	for (auto &p : producers)
		p.join();
	EXPECT_TRUE(llist_empty(&head));
}

// Sorting.

struct sort_ctx {
	int calls;
	int self_calls;
};

int cmp_items(void *priv, list_head *a, list_head *b)
{
	auto *ctx = static_cast<sort_ctx *>(priv);
	ctx->calls++;
	if (a == b)
		ctx->self_calls++;
	return list_entry(a, item, node)->key - list_entry(b, item, node)->key;
}

TEST(ListSort, EqualKeysKeepTheirOrderAndBackLinksAreRebuilt)
{
	std::mt19937 rng(11);
	for (int n : {2, 3, 17, 256, 1000, 4097}) {
		std::vector<item> items(n);
		LIST_HEAD(head);
		for (int i = 0; i < n; i++) {
			items[i].key = static_cast<int>(rng() % 10);
			items[i].seq = i;
			list_add_tail(&items[i].node, &head);
		}
		sort_ctx ctx{0, 0};
		list_sort(&ctx, &head, cmp_items);

		std::vector<std::pair<int, int>> want;
		for (auto &it : items)
			want.push_back({it.key, it.seq});
		std::stable_sort(want.begin(), want.end(),
				 [](auto &a, auto &b) { return a.first < b.first; });
		std::vector<std::pair<int, int>> got;
		for (item *it : list_entries<&item::node>(&head))
			got.push_back({it->key, it->seq});
		EXPECT_EQ(got, want) << n;

		// Every prev link points back.
		for (list_head *l = head.next; l != &head; l = l->next)
			ASSERT_EQ(l->next->prev, l);
		EXPECT_EQ(head.prev->next, &head);
		EXPECT_LT(ctx.calls, n * 16);
	}
}

TEST(ListSort, EmptyListIsUntouchedAndOneElementGetsOneSelfComparison)
{
	LIST_HEAD(head);
	sort_ctx ctx{0, 0};
	list_sort(&ctx, &head, cmp_items);
	EXPECT_EQ(ctx.calls, 0);
	EXPECT_TRUE(list_empty(&head));

	item one;
	one.key = 1;
	list_add(&one.node, &head);
	list_sort(&ctx, &head, cmp_items);
	EXPECT_EQ(ctx.calls, 1);
	EXPECT_EQ(ctx.self_calls, 1);
	EXPECT_EQ(head.next, &one.node);
	EXPECT_EQ(head.prev, &one.node);
	EXPECT_EQ(one.node.next, &head);
	EXPECT_EQ(one.node.prev, &head);
}

TEST(ListSort, NodesLeftAfterTheLastComparisonEachGetASelfCall)
{
	// Already sorted: the final merge exhausts the small side early.
	std::vector<item> items(9);
	LIST_HEAD(head);
	for (int i = 0; i < 9; i++) {
		items[i].key = i;
		list_add_tail(&items[i].node, &head);
	}
	sort_ctx ctx{0, 0};
	list_sort(&ctx, &head, cmp_items);
	EXPECT_GE(ctx.self_calls, 1);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

int cmp_keys_only(void *, list_head *a, list_head *b)
{
	return list_entry(a, item, node)->key - list_entry(b, item, node)->key;
}

TEST(ListSort, ListsBeyondTheLevelTableStillSortStablyAndWarnOnce)
{
	containers_host::reset();
	const int n = (1 << 20) + 3;
	std::vector<item> items(n);
	LIST_HEAD(head);
	for (int i = 0; i < n; i++) {
		items[i].key = static_cast<int>((i * 7919L) % 13);
		items[i].seq = i;
		list_add_tail(&items[i].node, &head);
	}
	list_sort(nullptr, &head, cmp_keys_only);
	list_sort(nullptr, &head, cmp_keys_only);
	int count = 0;
	const item *prev = nullptr;
	for (item *it : list_entries<&item::node>(&head)) {
		if (prev) {
			ASSERT_TRUE(prev->key < it->key || (prev->key == it->key && prev->seq < it->seq));
		}
		prev = it;
		count++;
	}
	EXPECT_EQ(count, n);
	EXPECT_EQ(containers_host::messages,
		  "\0017list passed to list_sort() too long for efficiency\n");
	containers_host::reset();
}

int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

struct wide {
	long key;
	char pad[13];
};

int cmp_wide(const void *a, const void *b)
{
	long x = static_cast<const wide *>(a)->key, y = static_cast<const wide *>(b)->key;
	return (x > y) - (x < y);
}

int swaps;
void counting_swap(void *a, void *b, int size)
{
	swaps++;
	std::swap_ranges(static_cast<char *>(a), static_cast<char *>(a) + size, static_cast<char *>(b));
}

TEST(HeapSort, SortsWordAndOddSizedElementsWithAndWithoutASwapFunction)
{
	std::mt19937 rng(3);
	for (size_t n : {0u, 1u, 2u, 3u, 10u, 513u}) {
		std::vector<int> v(n);
		for (auto &x : v)
			x = static_cast<int>(rng() % 50) - 25;
		std::vector<int> want = v;
		std::sort(want.begin(), want.end());
		sort(v.data(), n, sizeof(int), cmp_int, nullptr);
		EXPECT_EQ(v, want);

		std::vector<wide> w(n);
		for (auto &x : w)
			x.key = static_cast<long>(rng() % 1000);
		swaps = 0;
		sort(w.data(), n, sizeof(wide), cmp_wide, counting_swap);
		EXPECT_TRUE(std::is_sorted(w.begin(), w.end(),
					   [](auto &a, auto &b) { return a.key < b.key; }));
		if (n < 2) {
			EXPECT_EQ(swaps, 0);
		}
	}
	// Byte-wise swapping without a swap function.
	std::vector<wide> w(100);
	for (auto &x : w)
		x.key = static_cast<long>(rng() % 1000);
	sort(w.data(), w.size(), sizeof(wide), cmp_wide, nullptr);
	EXPECT_TRUE(std::is_sorted(w.begin(), w.end(), [](auto &a, auto &b) { return a.key < b.key; }));
}

TEST(Bsearch, FindsPresentKeysAndNothingInGapsOrEmptyArrays)
{
	const int sorted[] = {-7, -1, 0, 3, 3, 9, 42};
	for (int key : {-7, -1, 0, 3, 9, 42}) {
		const int *found = static_cast<const int *>(
			kern_bsearch(&key, sorted, 7, sizeof(int), cmp_int));
		ASSERT_NE(found, nullptr) << key;
		EXPECT_EQ(*found, key);
	}
	for (int key : {-8, -2, 1, 10, 43})
		EXPECT_EQ(kern_bsearch(&key, sorted, 7, sizeof(int), cmp_int), nullptr) << key;
	int key = 0;
	EXPECT_EQ(kern_bsearch(&key, sorted, 0, sizeof(int), cmp_int), nullptr);
}

} // namespace
