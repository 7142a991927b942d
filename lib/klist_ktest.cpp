// Klists: walks skip nodes deleted before they reach them, a node deleted
// under a walker stays linked until the walker moves on, and a waiting
// removal returns only once the node is unlinked.
#include <varno/err.h>
#include <varno/klist.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/sched.h>

namespace {

struct item {
	struct klist_node node;
	char name;
	int gets;
	int puts;
};

item *to_item(struct klist_node *n) { return container_of(n, struct item, node); }
void item_get(struct klist_node *n) { to_item(n)->gets++; }
void item_put(struct klist_node *n) { __atomic_add_fetch(&to_item(n)->puts, 1, __ATOMIC_RELEASE); }

// The names of the live nodes in walk order.
void walk(struct klist *k, char *out, int len)
{
	KlistIter iter(k);
	int n = 0;
	while (struct klist_node *node = iter.next())
		if (n < len - 1)
			out[n++] = to_item(node)->name;
	out[n] = 0;
}

struct remover {
	struct klist_node *node;
	int done;
};

int remove_fn(void *data)
{
	auto *r = static_cast<remover *>(data);
	klist_remove(r->node);
	__atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
	return 0;
}


} // namespace

KTEST(klist, empty_list_walk_ends_at_once)
{
	struct klist k;
	klist_init(&k, item_get, item_put);
	struct klist_iter i;
	klist_iter_init(&k, &i);
	KT_EXPECT(klist_next(&i) == nullptr);
	klist_iter_exit(&i);
	KT_EXPECT(i.i_cur == nullptr);
	klist_iter_exit(&i);
}

KTEST(klist, adds_place_nodes_and_take_references)
{
	struct klist k;
	klist_init(&k, item_get, item_put);
	item a{{}, 'a', 0, 0}, b{{}, 'b', 0, 0}, c{{}, 'c', 0, 0}, d{{}, 'd', 0, 0}, e{{}, 'e', 0, 0};
	klist_add_tail(&a.node, &k);
	klist_add_tail(&b.node, &k);
	klist_add_head(&c.node, &k);
	klist_add_after(&d.node, &a.node);
	klist_add_before(&e.node, &b.node);
	char names[8];
	walk(&k, names, sizeof(names));
	KT_EXPECT_STREQ(names, "cadeb");
	item *all[] = {&a, &b, &c, &d, &e};
	for (item *it : all) {
		KT_EXPECT_EQ(it->gets, 1);
		KT_EXPECT(klist_node_attached(&it->node));
	}

	// A node deleted before the walk reaches it is neither returned nor
	// kept: with no walker on it, it goes at once.
	klist_del(&d.node);
	KT_EXPECT_EQ(d.puts, 1);
	KT_EXPECT(!klist_node_attached(&d.node));
	walk(&k, names, sizeof(names));
	KT_EXPECT_STREQ(names, "caeb");

	// A walk started on a node goes on after it.
	{
		KlistIter iter(&k, &a.node);
		struct klist_node *n = iter.next();
		KT_ASSERT(n != nullptr);
		KT_EXPECT_EQ(to_item(n)->name, 'e');
	}
	for (item *it : all)
		if (it != &d)
			klist_del(&it->node);
	KT_EXPECT(list_empty(&k.k_list));
}

KTEST(klist, node_deleted_under_walker_stays_until_it_moves)
{
	struct klist k;
	klist_init(&k, item_get, item_put);
	item a{{}, 'a', 0, 0}, b{{}, 'b', 0, 0}, c{{}, 'c', 0, 0};
	klist_add_tail(&a.node, &k);
	klist_add_tail(&b.node, &k);
	klist_add_tail(&c.node, &k);

	struct klist_iter i;
	klist_iter_init(&k, &i);
	KT_ASSERT(klist_next(&i) == &a.node);
	KT_ASSERT(klist_next(&i) == &b.node);
	klist_del(&b.node);
	KT_EXPECT(klist_node_attached(&b.node));
	KT_EXPECT_EQ(b.puts, 0);

	// A second delete warns and must not drop the walker's reference.
	const unsigned long long warnings = ktest_log_seq();
	klist_del(&b.node);
	KT_EXPECT_EQ(ktest_log_records_since(warnings, "WARNING:"), 1);
	KT_EXPECT(klist_node_attached(&b.node));
	KT_EXPECT_EQ(b.puts, 0);

	// Moving on unlinks the dead node and runs its put in that call.
	KT_EXPECT(klist_next(&i) == &c.node);
	KT_EXPECT_EQ(b.puts, 1);
	KT_EXPECT(!klist_node_attached(&b.node));
	KT_EXPECT(klist_next(&i) == nullptr);
	klist_iter_exit(&i);

	// Deleting a node already unlinked warns and changes nothing.
	klist_del(&b.node);
	KT_EXPECT_EQ(ktest_log_records_since(warnings, "WARNING:"), 2);
	KT_EXPECT_EQ(b.puts, 1);

	// A walker on the last node that is deleted ends the walk and unlinks it.
	klist_iter_init(&k, &i);
	KT_ASSERT(klist_next(&i) == &a.node);
	KT_ASSERT(klist_next(&i) == &c.node);
	klist_del(&c.node);
	KT_EXPECT(klist_next(&i) == nullptr);
	KT_EXPECT_EQ(c.puts, 1);
	klist_iter_exit(&i);
	klist_del(&a.node);
	KT_EXPECT(list_empty(&k.k_list));
}

KTEST(klist, iterator_exit_releases_deleted_node)
{
	struct klist k;
	klist_init(&k, item_get, item_put);
	item a{{}, 'a', 0, 0};
	klist_add_tail(&a.node, &k);
	{
		KlistIter iter(&k);
		KT_ASSERT(iter.next() == &a.node);
		klist_del(&a.node);
		KT_EXPECT_EQ(a.puts, 0);
	}
	KT_EXPECT_EQ(a.puts, 1);
	KT_EXPECT(!klist_node_attached(&a.node));
}

KTEST(klist, remove_waits_for_walkers_to_leave)
{
	struct klist k;
	klist_init(&k, item_get, item_put);
	item a{{}, 'a', 0, 0}, b{{}, 'b', 0, 0};
	klist_add_tail(&a.node, &k);
	klist_add_tail(&b.node, &k);

	struct klist_iter i;
	klist_iter_init(&k, &i);
	KT_ASSERT(klist_next(&i) == &a.node);
	remover r{&a.node, 0};
	struct task_struct *t = kthread_run(remove_fn, &r, "ktest-klist");
	KT_ASSERT(!IS_ERR(t));
	// The removal has deleted the node; it cannot return while the walker
	// stands on it.
	KT_ASSERT(ktest_wait_bounded([&] { return klist_node_dead(&a.node); }));
	KT_EXPECT_EQ(__atomic_load_n(&r.done, __ATOMIC_ACQUIRE), 0);
	KT_EXPECT(klist_node_attached(&a.node));

	KT_EXPECT(klist_next(&i) == &b.node);
	KT_ASSERT(ktest_wait_bounded([&] { return __atomic_load_n(&r.done, __ATOMIC_ACQUIRE) == 1; }));
	KT_EXPECT(!klist_node_attached(&a.node));
	KT_EXPECT_EQ(__atomic_load_n(&a.puts, __ATOMIC_ACQUIRE), 1);
	klist_iter_exit(&i);

	// With no walker on it a removal returns at once, detached.
	klist_remove(&b.node);
	KT_EXPECT(!klist_node_attached(&b.node));
	KT_EXPECT(list_empty(&k.k_list));
}
