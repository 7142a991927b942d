// Hash-bucket lists whose head carries a spinning bit lock in bit 0 of its
// pointer, so that a large table of buckets needs no separate locks.
// Lock-free readers walk the chains with the lock bit masked off; writers
// hold the bucket's bit lock and publish new nodes at the head with release
// ordering.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
	struct hlist_bl_node *first;
};

static_assert(sizeof(struct hlist_bl_head) == 8);

constexpr uintptr_t LIST_BL_LOCKMASK = 1;

#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h) { return !h->pprev; }

// The first node, the lock bit masked off.
static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
	return reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<uintptr_t>(READ_ONCE(h->first)) &
							 ~LIST_BL_LOCKMASK);
}

static inline bool hlist_bl_empty(struct hlist_bl_head *h) { return !hlist_bl_first(h); }

// Stores a new first node, keeping the head's lock bit.
static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
	const uintptr_t lock = reinterpret_cast<uintptr_t>(h->first) & LIST_BL_LOCKMASK;
	__atomic_store_n(&h->first, reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<uintptr_t>(n) | lock),
			 __ATOMIC_RELEASE);
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
	auto *word = reinterpret_cast<uintptr_t *>(&b->first);
	for (;;) {
		if (!(__atomic_fetch_or(word, LIST_BL_LOCKMASK, __ATOMIC_ACQUIRE) & LIST_BL_LOCKMASK))
			return;
		while (__atomic_load_n(word, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK)
			__builtin_ia32_pause();
	}
}

static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
	__atomic_fetch_and(reinterpret_cast<uintptr_t *>(&b->first), ~LIST_BL_LOCKMASK, __ATOMIC_RELEASE);
}

static inline bool hlist_bl_is_locked(struct hlist_bl_head *b)
{
	return __atomic_load_n(reinterpret_cast<uintptr_t *>(&b->first), __ATOMIC_RELAXED) & LIST_BL_LOCKMASK;
}

// Adds n at the head; the caller holds the bucket's lock. Readers that
// see the new head see the node's contents.
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	hlist_bl_set_first(h, n);
}

static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	hlist_bl_add_head_rcu(n, h);
}

// Unlinks n; the caller holds the bucket's lock. The node's own next
// pointer is kept so that lock-free readers standing on it go on.
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
	struct hlist_bl_node *next = n->next;
	struct hlist_bl_node **pprev = n->pprev;
	// pprev may be the head, whose lock bit must survive.
	const uintptr_t keep = reinterpret_cast<uintptr_t>(*pprev) & LIST_BL_LOCKMASK;
	WRITE_ONCE(*pprev, reinterpret_cast<struct hlist_bl_node *>(reinterpret_cast<uintptr_t>(next) | keep));
	if (next)
		next->pprev = pprev;
}

static inline void hlist_bl_del_init_rcu(struct hlist_bl_node *n)
{
	if (!hlist_bl_unhashed(n)) {
		__hlist_bl_del(n);
		n->pprev = nullptr;
	}
}

static inline void hlist_bl_del_init(struct hlist_bl_node *n) { hlist_bl_del_init_rcu(n); }

// Walks a chain without locks: for (node = hlist_bl_first(h); node; node = READ_ONCE(node->next)).
#define hlist_bl_for_each(pos, head) for ((pos) = hlist_bl_first(head); (pos); (pos) = READ_ONCE((pos)->next))
