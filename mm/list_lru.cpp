// Per-node lists of idle objects for the shrinkers.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

static int lru_nid(const void *item)
{
	const int nid = page_to_nid(virt_to_page(item));
	return (nid >= 0 && nid < nr_node_ids) ? nid : 0;
}

extern "C" int list_lru_init_key(struct list_lru *lru, struct lock_class_key *)
{
	const int nodes = nr_node_ids > 0 ? nr_node_ids : 1;
	lru->node = static_cast<struct list_lru_node *>(kcalloc(nodes, sizeof(*lru->node), GFP_KERNEL));
	if (!lru->node)
		return -ENOMEM;
	nodes_clear(lru->active_nodes);
	for (int i = 0; i < nodes; i++) {
		spin_lock_init(&lru->node[i].lock);
		INIT_LIST_HEAD(&lru->node[i].list);
		lru->node[i].nr_items = 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(list_lru_init_key);

extern "C" int list_lru_init(struct list_lru *lru)
{
	return list_lru_init_key(lru, nullptr);
}
EXPORT_SYMBOL_GPL(list_lru_init);

// The count of a node's list going negative means an item was removed
// twice; each site says so once.
static void removed_one_locked(struct list_lru *lru, struct list_lru_node *nlru, int nid)
{
	lockdep_assert_held(&nlru->lock);
	if (--nlru->nr_items == 0)
		node_clear(nid, lru->active_nodes);
}

extern "C" void list_lru_destroy(struct list_lru *lru)
{
	kfree(lru->node);
	lru->node = nullptr;
}
EXPORT_SYMBOL_GPL(list_lru_destroy);

extern "C" bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	const int nid = lru_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	SpinLockGuard guard(nlru->lock);
	WARN_ON_ONCE(nlru->nr_items < 0);
	if (!list_empty(item))
		return false;
	list_add_tail(item, &nlru->list);
	if (nlru->nr_items++ == 0)
		node_set(nid, lru->active_nodes);
	return true;
}
EXPORT_SYMBOL_GPL(list_lru_add);

extern "C" bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	const int nid = lru_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	SpinLockGuard guard(nlru->lock);
	if (list_empty(item))
		return false;
	list_del_init(item);
	removed_one_locked(lru, nlru, nid);
	WARN_ON_ONCE(nlru->nr_items < 0);
	return true;
}
EXPORT_SYMBOL_GPL(list_lru_del);

extern "C" unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	struct list_lru_node *nlru = &lru->node[nid];
	long count;
	{
		SpinLockGuard guard(nlru->lock);
		count = nlru->nr_items;
		WARN_ON_ONCE(count < 0);
	}
	return count > 0 ? static_cast<unsigned long>(count) : 0;
}
EXPORT_SYMBOL_GPL(list_lru_count_node);

extern "C" unsigned long list_lru_count(struct list_lru *lru)
{
	unsigned long count = 0;
	for (int nid = 0; nid < nr_node_ids; nid++)
		count += list_lru_count_node(lru, nid);
	return count;
}
EXPORT_SYMBOL_GPL(list_lru_count);

extern "C" unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
					    unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	unsigned long isolated = 0;
	// The callback gets the lock itself: it may let it go and take it
	// again (the RETRY answers), but always returns with it held.
	SpinLockGuard guard(nlru->lock);
restart:
	for (struct list_head *item = nlru->list.next, *next; item != &nlru->list; item = next) {
		next = item->next;
		// Counted before the callback, so a walk that keeps being
		// restarted still ends.
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		switch (isolate(item, &nlru->lock, cb_arg)) {
		case LRU_REMOVED_RETRY:
			removed_one_locked(lru, nlru, nid);
			WARN_ON_ONCE(nlru->nr_items < 0);
			isolated++;
			// The callback dropped the lock: the list may have changed.
			goto restart;
		case LRU_REMOVED:
			removed_one_locked(lru, nlru, nid);
			WARN_ON_ONCE(nlru->nr_items < 0);
			isolated++;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &nlru->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		}
	}
	return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk_node);

extern "C" unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
				       unsigned long nr_to_walk)
{
	unsigned long isolated = 0;
	for (int nid = 0; nid < nr_node_ids && nr_to_walk; nid++)
		isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
	return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk);
