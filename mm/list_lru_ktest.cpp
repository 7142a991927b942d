// The per-node object lists of the shrinkers: membership, counts and the
// walk's handling of each isolate answer.
#include <varno/ktest.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr int nr_test_items = 4;

// Objects of one node for a test list: kmalloc memory, whose page gives
// the node the list files them under.
struct test_items {
	struct list_lru lru;
	struct list_head *items;
	int nid;

	bool init()
	{
		items = static_cast<struct list_head *>(kcalloc(nr_test_items, sizeof(struct list_head), GFP_KERNEL));
		if (!items)
			return false;
		for (int i = 0; i < nr_test_items; i++)
			INIT_LIST_HEAD(&items[i]);
		nid = page_to_nid(virt_to_page(items));
		if (list_lru_init(&lru)) {
			kfree(items);
			items = nullptr;
			return false;
		}
		return true;
	}
	~test_items()
	{
		if (!items)
			return;
		list_lru_destroy(&lru);
		kfree(items);
	}
	int index_of(struct list_head *item) const { return static_cast<int>(item - items); }
	// The list from head to tail as item indices, -1 past the end.
	void order(int out[nr_test_items]) const
	{
		int n = 0;
		for (struct list_head *p = lru.node[nid].list.next; p != &lru.node[nid].list && n < nr_test_items;
		     p = p->next)
			out[n++] = index_of(p);
		while (n < nr_test_items)
			out[n++] = -1;
	}
};

// The answers a walk callback gives, item by item, and what it saw.
struct walk_script {
	test_items *t;
	enum lru_status answer[nr_test_items];
	// Calls per item; a retry answer is given only on the first call.
	int calls[nr_test_items];
	bool lock_held_each_call;
};

enum lru_status scripted_isolate(struct list_head *item, spinlock_t *lock, void *arg)
{
	auto *s = static_cast<walk_script *>(arg);
	const int i = s->t->index_of(item);
	if (!spin_is_locked(lock))
		s->lock_held_each_call = false;
	enum lru_status answer = s->answer[i];
	if (s->calls[i]++ && (answer == LRU_RETRY || answer == LRU_REMOVED_RETRY))
		answer = LRU_SKIP;
	if (answer == LRU_REMOVED || answer == LRU_REMOVED_RETRY)
		list_del_init(item);
	if (answer == LRU_RETRY || answer == LRU_REMOVED_RETRY) {
		// Dropped and retaken, as a callback that takes an outer lock does.
		SpinUnlockScope unlocked(*lock);
	}
	return answer;
}

} // namespace

KTEST(list_lru, add_twice_and_del_of_absent_item_change_nothing)
{
	test_items t;
	KT_ASSERT(t.init());
	KT_EXPECT_EQ(list_lru_count_node(&t.lru, t.nid), 0UL);
	KT_EXPECT(!node_isset(t.nid, t.lru.active_nodes));
	KT_EXPECT(!list_lru_del(&t.lru, &t.items[0]));

	KT_EXPECT(list_lru_add(&t.lru, &t.items[0]));
	KT_EXPECT(node_isset(t.nid, t.lru.active_nodes));
	KT_EXPECT(!list_lru_add(&t.lru, &t.items[0]));
	KT_EXPECT(list_lru_add(&t.lru, &t.items[1]));
	KT_EXPECT_EQ(list_lru_count_node(&t.lru, t.nid), 2UL);
	KT_EXPECT_EQ(list_lru_count(&t.lru), 2UL);

	KT_EXPECT(list_lru_del(&t.lru, &t.items[0]));
	KT_EXPECT(!list_lru_del(&t.lru, &t.items[0]));
	KT_EXPECT(list_empty(&t.items[0]));
	KT_EXPECT(node_isset(t.nid, t.lru.active_nodes));
	KT_EXPECT(list_lru_del(&t.lru, &t.items[1]));
	KT_EXPECT_EQ(list_lru_count_node(&t.lru, t.nid), 0UL);
	KT_EXPECT(!node_isset(t.nid, t.lru.active_nodes));
}

// Each answer of the isolate callback, on a list of four items in order
// 0..3: what is removed, the order left behind and how many calls the
// walk made (a retry restarts from the head, and every call spends one
// of nr_to_walk).
KTEST(list_lru, walk_follows_each_isolate_answer)
{
	struct Case {
		const char *name;
		enum lru_status answer[nr_test_items];
		unsigned long nr_to_walk;
		unsigned long removed;
		int left[nr_test_items];
		unsigned long walked;
	};
	constexpr enum lru_status S = LRU_SKIP;
	const Case cases[] = {
		{"nothing to walk", {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, 0, 0, {0, 1, 2, 3}, 0},
		{"all removed", {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, 10, 4, {-1, -1, -1, -1}, 4},
		{"limit stops the walk", {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, 2, 2, {2, 3, -1, -1}, 2},
		{"rotated to the tail", {S, LRU_ROTATE, S, S}, 10, 0, {0, 2, 3, 1}, 5},
		{"skipped stay", {S, S, S, S}, 10, 0, {0, 1, 2, 3}, 4},
		// 0 skip, 1 retry -> restart: 0, 1 (now skip), 2, 3.
		{"retry restarts from the head", {S, LRU_RETRY, S, S}, 10, 0, {0, 1, 2, 3}, 6},
		// 0 skip, 1 removed-retry -> restart: 0, 2, 3.
		{"removed retry restarts", {S, LRU_REMOVED_RETRY, S, S}, 10, 1, {0, 2, 3, -1}, 5},
		// Restarts cost walk budget, so a callback that keeps retrying
		// cannot hold the walk for ever.
		{"retries spend the budget", {S, LRU_RETRY, S, S}, 3, 0, {0, 1, 2, 3}, 3},
	};
	for (const Case &c : cases) {
		test_items t;
		KT_ASSERT(t.init());
		for (int i = 0; i < nr_test_items; i++)
			KT_ASSERT(list_lru_add(&t.lru, &t.items[i]));
		walk_script script = {};
		script.t = &t;
		script.lock_held_each_call = true;
		for (int i = 0; i < nr_test_items; i++)
			script.answer[i] = c.answer[i];
		unsigned long nr_to_walk = c.nr_to_walk;
		const unsigned long removed =
			list_lru_walk_node(&t.lru, t.nid, scripted_isolate, &script, &nr_to_walk);
		KT_EXPECT_EQ(removed, c.removed);
		KT_EXPECT_EQ(c.nr_to_walk - nr_to_walk, c.walked);
		KT_EXPECT(script.lock_held_each_call);
		KT_EXPECT_EQ(list_lru_count_node(&t.lru, t.nid), static_cast<unsigned long>(nr_test_items) - c.removed);
		int left[nr_test_items];
		t.order(left);
		for (int i = 0; i < nr_test_items; i++)
			KT_EXPECT_EQ(left[i], c.left[i]);
		if (c.removed == nr_test_items)
			KT_EXPECT(!node_isset(t.nid, t.lru.active_nodes));
		// Emptied for the destructor: the items are freed with the test.
		for (int i = 0; i < nr_test_items; i++)
			list_lru_del(&t.lru, &t.items[i]);
	}
}
