// Lock-less singly linked lists: producers in any context (NMI and
// interrupt handlers included) push without a lock; the consumer takes
// nodes off.
//
// Pushing is safe against every other operation. Removing all nodes at
// once (llist_del_all) is safe against everything too. Removing the first
// node (llist_del_first) needs its callers serialised among themselves:
// only then can the node it reads not be freed and pushed back meanwhile.
// The list holds the newest node first; llist_reverse_order gives the
// oldest-first order.
#pragma once

#include <varno/compiler.h>
#include <varno/kernel.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

extern "C" {
// Pushes the chain first..last (already linked through next) in one atomic
// step; true when the list was empty before.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
// Pops the first node, or NULL.
struct llist_node *llist_del_first(struct llist_head *head);
// Reverses a detached chain; returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline bool llist_add(struct llist_node *new_node, struct llist_head *head)
{
	return llist_add_batch(new_node, new_node, head);
}

// Takes every node at once; the chain is newest first.
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}

static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
	return node->next;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
// The record of a node, or NULL for the end of a chain.
#define llist_entry_or_null(ptr, type, member)                                     \
	({                                                                         \
		struct llist_node *____n = (ptr);                                  \
		____n ? llist_entry(____n, type, member) : nullptr;                \
	})

// Walks a detached chain; the _safe forms read the next node before the
// body runs, so it may free the current one.
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)

#define llist_for_each_entry(pos, node, member)                                    \
	for ((pos) = llist_entry_or_null((node), __typeof__(*(pos)), member); pos;   \
	     (pos) = llist_entry_or_null((pos)->member.next, __typeof__(*(pos)), member))

#define llist_for_each_entry_safe(pos, n, node, member)                            \
	for (pos = llist_entry_or_null((node), __typeof__(*pos), member);          \
	     pos && (n = llist_entry_or_null(pos->member.next, __typeof__(*n), member), true); \
	     pos = n)
