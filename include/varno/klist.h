// Lists whose nodes are reference-counted, so that a walker may sleep
// between nodes while other tasks add and remove them. Removal marks a
// node dead at once; the node is unlinked (and the list's `put` run on
// it) only when the last walker standing on it moves on.
#pragma once

#include <varno/kref.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;	  // guards k_list, every node's dead mark and the counts that may unlink
	struct list_head k_list;
	void (*get)(struct klist_node *n); // on adding, outside k_lock
	void (*put)(struct klist_node *n); // after the final unlink, outside k_lock
};
// A node's dead mark lives in the low bit of its pointer to the list.
inline constexpr uintptr_t KNODE_DEAD = 1;
static_assert(alignof(struct klist) > KNODE_DEAD);

struct klist_node {
	void *n_klist; // the owning klist, low bit set once the node is dead; null when not attached
	struct list_head n_node; // under the list's k_lock
	struct kref n_ref;	 // the list's own reference plus one per iterator standing on the node
};

// The list a node is on, its dead mark cleared (null when not attached),
// and whether it is marked dead. Read once: a reader outside the list's
// lock sees either state whole.
inline struct klist *klist_node_list(const struct klist_node *n)
{
	return reinterpret_cast<struct klist *>(reinterpret_cast<uintptr_t>(READ_ONCE(n->n_klist)) & ~KNODE_DEAD);
}
inline bool klist_node_dead(const struct klist_node *n)
{
	return reinterpret_cast<uintptr_t>(READ_ONCE(n->n_klist)) & KNODE_DEAD;
}

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur; // holds a reference while not null
};

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_after(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
// Marks the node dead and drops the list's reference; returns at once.
void klist_del(struct klist_node *n);
// The same, then sleeps until the node is unlinked: not from atomic
// context, nor by a walker standing on this node.
void klist_remove(struct klist_node *n);
bool klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
// The next live node, with the iterator's reference moved onto it; null at
// the end.
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
}

// An iterator that leaves its node when it goes out of scope.
class KlistIter {
public:
	explicit KlistIter(struct klist *k) { klist_iter_init(k, &iter_); }
	KlistIter(struct klist *k, struct klist_node *start) { klist_iter_init_node(k, &iter_, start); }
	KlistIter(const KlistIter &) = delete;
	KlistIter &operator=(const KlistIter &) = delete;
	~KlistIter() { klist_iter_exit(&iter_); }

	struct klist_node *next() { return klist_next(&iter_); }
	struct klist_iter *get() { return &iter_; }

private:
	struct klist_iter iter_;
};
