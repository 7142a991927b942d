// Lists of idle objects (unused dentries, inodes) kept per memory node,
// each with its own lock and count, walked by shrinkers with an isolation
// callback that decides the fate of every item.
#pragma once

#include <varno/list.h>
#include <varno/nodemask.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// What an isolation callback did with an item.
enum lru_status {
	LRU_REMOVED,	   // removed from the list
	LRU_REMOVED_RETRY, // removed, the list lock was dropped: the walk restarts
	LRU_ROTATE,	   // moved to the tail of the list
	LRU_SKIP,	   // left in place
	LRU_RETRY,	   // the list lock was dropped, the item left: the walk restarts
};

struct list_lru_node {
	spinlock_t lock;
	struct list_head list;
	long nr_items;
} __aligned(64);

struct list_lru {
	// nr_node_ids entries.
	struct list_lru_node *node;
	nodemask_t active_nodes;
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, spinlock_t *lock, void *cb_arg);

extern "C" {
// 0 or -ENOMEM. The key names the node locks' class for lock debugging.
struct lock_class_key;
int list_lru_init_key(struct list_lru *lru, struct lock_class_key *key);
int list_lru_init(struct list_lru *lru);
void list_lru_destroy(struct list_lru *lru);
// True when the item was not on the list and is now (on its memory's node).
bool list_lru_add(struct list_lru *lru, struct list_head *item);
// True when the item was on the list and is no longer.
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_count(struct list_lru *lru);
// Calls isolate on up to *nr_to_walk items of the node's list, head first,
// with the node's lock held; the number of items it removed.
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
			    unsigned long nr_to_walk);
}
