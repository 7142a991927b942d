// Augmented red-black trees: each node keeps a value computed from its
// subtree (the interval tree keeps the largest interval end). The user
// supplies three callbacks that keep the value right across the
// rebalancing; the insert and erase here call them at each change.
#pragma once

#include <varno/rbtree.h>

struct rb_augment_callbacks {
	// Recompute from `node` up through its ancestors until `stop` (NULL: the
	// root).
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	// `new_node` takes `old`'s place: give it `old`'s value.
	void (*copy)(struct rb_node *old, struct rb_node *new_node);
	// After a rotation `new_node` is the subtree's top in `old`'s place: it
	// takes `old`'s value and `old`'s is recomputed.
	void (*rotate)(struct rb_node *old, struct rb_node *new_node);
};

extern "C" {
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node));
}

static __always_inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
						const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

#define RB_RED 0UL
#define RB_BLACK 1UL

static __always_inline struct rb_node *__rb_parent(unsigned long pc)
{
	return reinterpret_cast<struct rb_node *>(pc & ~3UL);
}
static __always_inline unsigned long __rb_color(unsigned long pc) { return pc & 1; }
static __always_inline bool __rb_is_black(unsigned long pc) { return __rb_color(pc) != 0; }
static __always_inline bool __rb_is_red(unsigned long pc) { return __rb_color(pc) == 0; }
static __always_inline unsigned long rb_color(const struct rb_node *rb) { return __rb_color(rb->__rb_parent_color); }
static __always_inline bool rb_is_red(const struct rb_node *rb) { return __rb_is_red(rb->__rb_parent_color); }
static __always_inline bool rb_is_black(const struct rb_node *rb) { return __rb_is_black(rb->__rb_parent_color); }

static __always_inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) | reinterpret_cast<unsigned long>(p);
}

static __always_inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, unsigned long color)
{
	rb->__rb_parent_color = reinterpret_cast<unsigned long>(p) | color;
}

// Points the link that led to `old` (in `parent`, or the root) at `new_node`.
static __always_inline void __rb_change_child(struct rb_node *old, struct rb_node *new_node,
					      struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, new_node);
		else
			WRITE_ONCE(parent->rb_right, new_node);
	} else {
		WRITE_ONCE(root->rb_node, new_node);
	}
}

// The unlink step of an erase. Returns the node to rebalance from (NULL:
// the colours are already right).
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							    const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// At most one child, on the right: it takes the node's place and
		// colour. A black leaf leaves a black deficit at its parent.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child, which is red with black leaves.
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			// The right child is the successor.
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			// The leftmost node of the right subtree is the successor.
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			successor->__rb_parent_color = pc;
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			unsigned long pc2 = successor->__rb_parent_color;
			successor->__rb_parent_color = pc;
			rebalance = __rb_is_black(pc2) ? parent : nullptr;
		}
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

// The three callbacks for a tree of records T whose member `node` is the
// rb_node and whose member `subtree` holds the augmented value computed by
// Traits::compute(T *). Traits supplies:
//   using record = T;  using value = V;
//   static struct rb_node *node(T *);  static T *entry(struct rb_node *);
//   static V &subtree(T *);  static V compute(T *);
template <typename Traits>
struct RbAugmentCallbacks {
	using T = typename Traits::record;

	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			T *node = Traits::entry(rb);
			auto augmented = Traits::compute(node);
			if (Traits::subtree(node) == augmented)
				break;
			Traits::subtree(node) = augmented;
			rb = rb_parent(Traits::node(node));
		}
	}
	static void copy(struct rb_node *rb_old, struct rb_node *rb_new)
	{
		Traits::subtree(Traits::entry(rb_new)) = Traits::subtree(Traits::entry(rb_old));
	}
	static void rotate(struct rb_node *rb_old, struct rb_node *rb_new)
	{
		T *old = Traits::entry(rb_old);
		T *n = Traits::entry(rb_new);
		Traits::subtree(n) = Traits::subtree(old);
		Traits::subtree(old) = Traits::compute(old);
	}
	static constexpr struct rb_augment_callbacks ops = {propagate, copy, rotate};
};
