// Red-black tree rebalancing and walks.
//
// Properties kept: every node is red or black; the root is black; a red
// node has no red child; every path from a node down to a missing child
// passes the same number of black nodes. Hence the height stays within
// 2*log2(n+1).
#include <varno/export.h>
#include <varno/rbtree_augmented.h>

namespace {

// A red node's parent word holds no colour bits.
__always_inline struct rb_node *rb_red_parent(struct rb_node *red)
{
	return reinterpret_cast<struct rb_node *>(red->__rb_parent_color);
}

__always_inline void rb_set_black(struct rb_node *rb)
{
	rb->__rb_parent_color |= RB_BLACK;
}

// `new_node` takes `old`'s place (parent word and parent's link); `old`
// becomes its child with `color`.
__always_inline void __rb_rotate_set_parents(struct rb_node *old, struct rb_node *new_node,
					     struct rb_root *root, unsigned long color)
{
	struct rb_node *parent = rb_parent(old);
	new_node->__rb_parent_color = old->__rb_parent_color;
	rb_set_parent_color(old, new_node, color);
	__rb_change_child(old, new_node, parent, root);
}

void dummy_rotate(struct rb_node *, struct rb_node *) {}
void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

// A child link of a node. The rebalancing cases come in mirror pairs: each
// is written once over `Left` and `Right`, and the mirror image is the same
// code with the two links swapped.
using rb_link = struct rb_node *rb_node::*;
using rb_rotate_fn = void (*)(struct rb_node *, struct rb_node *);

// One insert step where `parent` (red) is `gparent`'s `Left` child. Returns
// true to go on from the new `node`/`parent`, false when the tree is sound.
template <rb_link Left, rb_link Right>
__always_inline bool __rb_insert_step(struct rb_node *&node, struct rb_node *&parent, struct rb_node *gparent,
				      struct rb_root *root, rb_rotate_fn augment_rotate)
{
	struct rb_node *tmp = gparent->*Right;
	if (tmp && rb_is_red(tmp)) {
		// Case 1: red uncle. Recolour and go on from gparent.
		rb_set_parent_color(tmp, gparent, RB_BLACK);
		rb_set_parent_color(parent, gparent, RB_BLACK);
		node = gparent;
		parent = rb_parent(node);
		rb_set_parent_color(node, parent, RB_RED);
		return true;
	}
	tmp = parent->*Right;
	if (node == tmp) {
		// Case 2: node is the inner grandchild: rotate at parent to make
		// it the outer one.
		tmp = node->*Left;
		WRITE_ONCE(parent->*Right, tmp);
		WRITE_ONCE(node->*Left, parent);
		if (tmp)
			rb_set_parent_color(tmp, parent, RB_BLACK);
		rb_set_parent_color(parent, node, RB_RED);
		augment_rotate(parent, node);
		parent = node;
		tmp = node->*Right;
	}
	// Case 3: rotate at gparent towards the uncle.
	WRITE_ONCE(gparent->*Left, tmp);
	WRITE_ONCE(parent->*Right, gparent);
	if (tmp)
		rb_set_parent_color(tmp, gparent, RB_BLACK);
	__rb_rotate_set_parents(gparent, parent, root, RB_RED);
	augment_rotate(gparent, parent);
	return false;
}

__always_inline void __rb_insert(struct rb_node *node, struct rb_root *root, rb_rotate_fn augment_rotate)
{
	struct rb_node *parent = rb_red_parent(node);

	for (;;) {
		if (!parent) {
			// The root is black.
			rb_set_parent_color(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		struct rb_node *gparent = rb_red_parent(parent);
		const bool again = parent != gparent->rb_right
					   ? __rb_insert_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, gparent,
												      root, augment_rotate)
					   : __rb_insert_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, gparent,
												      root, augment_rotate);
		if (!again)
			break;
	}
}

// One erase-fixup step where `node` (the side one black short) is
// `parent`'s `Left` child. Returns true to go on from the new
// `node`/`parent`, false when the tree is sound.
template <rb_link Left, rb_link Right>
__always_inline bool __rb_erase_color_step(struct rb_node *&node, struct rb_node *&parent, struct rb_root *root,
					   rb_rotate_fn augment_rotate)
{
	struct rb_node *sibling = parent->*Right, *tmp1, *tmp2;
	if (rb_is_red(sibling)) {
		// Case 1: red sibling: rotate at parent towards node.
		tmp1 = sibling->*Left;
		WRITE_ONCE(parent->*Right, tmp1);
		WRITE_ONCE(sibling->*Left, parent);
		rb_set_parent_color(tmp1, parent, RB_BLACK);
		__rb_rotate_set_parents(parent, sibling, root, RB_RED);
		augment_rotate(parent, sibling);
		sibling = tmp1;
	}
	tmp1 = sibling->*Right;
	if (!tmp1 || rb_is_black(tmp1)) {
		tmp2 = sibling->*Left;
		if (!tmp2 || rb_is_black(tmp2)) {
			// Case 2: no red nephew: recolour the sibling and move
			// the deficit up.
			rb_set_parent_color(sibling, parent, RB_RED);
			if (rb_is_red(parent)) {
				rb_set_black(parent);
				return false;
			}
			node = parent;
			parent = rb_parent(node);
			return parent != nullptr;
		}
		// Case 3: only the inner nephew is red: rotate at the sibling
		// away from node.
		tmp1 = tmp2->*Right;
		WRITE_ONCE(sibling->*Left, tmp1);
		WRITE_ONCE(tmp2->*Right, sibling);
		WRITE_ONCE(parent->*Right, tmp2);
		if (tmp1)
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
		augment_rotate(sibling, tmp2);
		tmp1 = sibling;
		sibling = tmp2;
	}
	// Case 4: red outer nephew: rotate at parent towards node.
	tmp2 = sibling->*Left;
	WRITE_ONCE(parent->*Right, tmp2);
	WRITE_ONCE(sibling->*Left, parent);
	rb_set_parent_color(tmp1, sibling, RB_BLACK);
	if (tmp2)
		rb_set_parent(tmp2, parent);
	__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
	augment_rotate(parent, sibling);
	return false;
}

// Restores the black counts after an erase left paths through `parent` on
// the side of `node` (initially the missing child) one black short.
__always_inline void ____rb_erase_color(struct rb_node *parent, struct rb_root *root, rb_rotate_fn augment_rotate)
{
	struct rb_node *node = nullptr;

	for (;;) {
		const bool again =
			node != parent->rb_right
				? __rb_erase_color_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, root,
												 augment_rotate)
				: __rb_erase_color_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, root,
												 augment_rotate);
		if (!again)
			break;
	}
}

// Descends to the first post-order node of the subtree at `node`.
struct rb_node *rb_left_deepest_node(const struct rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return const_cast<struct rb_node *>(node);
	}
}

// The walks in order come in two directions: Forward goes towards the
// right (next, last), else towards the left (previous, first). Near is
// the child on the side the walk goes to.
template <bool Forward> constexpr struct rb_node *rb_node::*Near = Forward ? &rb_node::rb_right : &rb_node::rb_left;

// The node furthest on the Forward side below n, n itself when it has no
// child there.
template <bool Forward> struct rb_node *rb_outermost(const struct rb_node *n)
{
	while (n->*Near<Forward>)
		n = n->*Near<Forward>;
	return const_cast<struct rb_node *>(n);
}

// The first (backward) or last (Forward) node of the tree.
template <bool Forward> struct rb_node *rb_edge(const struct rb_root *root)
{
	const struct rb_node *n = root->rb_node;
	return n ? rb_outermost<Forward>(n) : nullptr;
}

// The neighbour of node in order, in the walk's direction.
template <bool Forward> struct rb_node *rb_neighbour(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	// With a subtree on the walk's side, its outermost node on the other
	// side follows.
	if (node->*Near<Forward>)
		return rb_outermost<!Forward>(node->*Near<Forward>);
	// Otherwise the first ancestor reached from its other side.
	while ((parent = rb_parent(node)) && node == parent->*Near<Forward>)
		node = parent;
	return parent;
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	__rb_insert(node, root, dummy_rotate);
}
EXPORT_SYMBOL(rb_insert_color);

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
	if (rebalance)
		____rb_erase_color(rebalance, root, dummy_rotate);
}
EXPORT_SYMBOL(rb_erase);

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node))
{
	__rb_insert(node, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_insert_augmented);

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_node))
{
	____rb_erase_color(parent, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_erase_color);

struct rb_node *rb_first(const struct rb_root *root) { return rb_edge<false>(root); }
EXPORT_SYMBOL(rb_first);

struct rb_node *rb_last(const struct rb_root *root) { return rb_edge<true>(root); }
EXPORT_SYMBOL(rb_last);

struct rb_node *rb_next(const struct rb_node *node) { return rb_neighbour<true>(node); }
EXPORT_SYMBOL(rb_next);

struct rb_node *rb_prev(const struct rb_node *node) { return rb_neighbour<false>(node); }
EXPORT_SYMBOL(rb_prev);

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_node);
	__rb_change_child(victim, new_node, parent, root);
}
EXPORT_SYMBOL(rb_replace_node);

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *parent = rb_parent(node);
	// Coming up from the left, the right subtree comes before the parent.
	if (parent && node == parent->rb_left && parent->rb_right)
		return rb_left_deepest_node(parent->rb_right);
	return parent;
}
EXPORT_SYMBOL(rb_next_postorder);

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return rb_left_deepest_node(root->rb_node);
}
EXPORT_SYMBOL(rb_first_postorder);

} // extern "C"
