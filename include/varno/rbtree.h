// Intrusive red-black trees.
//
// Users embed a struct rb_node in their records and keep a struct rb_root.
// The library only rebalances and walks: each user writes its own descent
// that compares its own keys, links the new node with rb_link_node at the
// empty place found, then calls rb_insert_color. Changes to one tree are
// serialised by the user's lock.
#pragma once

#include <varno/compiler.h>
#include <varno/kernel.h>
#include <varno/types.h>

// The parent's address with this node's colour in bit 0 (0 red, 1 black).
// A node holding its own address there is in no tree.
struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

static_assert(sizeof(struct rb_node) == 3 * sizeof(long));

#define RB_ROOT (rb_root{nullptr})

static __always_inline struct rb_node *rb_parent(const struct rb_node *node)
{
	return reinterpret_cast<struct rb_node *>(node->__rb_parent_color & ~3UL);
}

#define rb_entry(ptr, type, member) container_of(ptr, type, member)

static __always_inline bool RB_EMPTY_ROOT(const struct rb_root *root)
{
	return READ_ONCE(root->rb_node) == nullptr;
}

static __always_inline bool RB_EMPTY_NODE(const struct rb_node *node)
{
	return node->__rb_parent_color == reinterpret_cast<unsigned long>(node);
}

static __always_inline void RB_CLEAR_NODE(struct rb_node *node)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(node);
}

// Links `node` as a red leaf below `parent` at *rb_link (a child link of
// parent, or the root's rb_node).
static __always_inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
					 struct rb_node **rb_link)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

extern "C" {
void rb_insert_color(struct rb_node *node, struct rb_root *root);
// Unlinks `node`; its own fields are left as they were.
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

// Post-order walk: children before their parent, so each node may be freed
// when it is visited.
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

// Puts `victim`'s replacement, which sorts exactly where it did, in its
// place without rebalancing.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);
}

// Inserts `node` into a tree ordered by `goes_before(other)`, which tells
// whether `node` sorts before the node `other`; a node equal to others goes
// behind them. Returns whether `node` became the leftmost node, for trees
// that keep their first node at hand.
template <typename GoesBefore>
static inline bool rb_insert_ordered(struct rb_node *node, struct rb_root *root, GoesBefore goes_before)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (goes_before(parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
	return leftmost;
}

// The record containing `node`, or NULL for a NULL node.
template <typename T>
static __always_inline T *rb_entry_safe_impl(struct rb_node *node, std::size_t offset)
{
	return node ? container_of_impl<T>(node, offset) : nullptr;
}
#define rb_entry_safe(ptr, type, member)                                           \
	rb_entry_safe_impl<type>((ptr), __builtin_offsetof(type, member))

// Visits every record of the tree in post-order; `pos` may be freed by the
// body.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                  \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);  \
	     pos && ({                                                             \
		     n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
		     1;                                                            \
	     });                                                                   \
	     pos = n)
