// Interval tree over the augmented red-black tree.
#include <varno/export.h>
#include <varno/interval_tree.h>
#include <varno/rbtree_augmented.h>

namespace {

struct IntervalTraits {
	using record = struct interval_tree_node;
	using value = unsigned long;
	static struct rb_node *node(record *n) { return &n->rb; }
	static record *entry(struct rb_node *rb) { return rb_entry(rb, record, rb); }
	static value &subtree(record *n) { return n->__subtree_last; }
	// The node's own end or the largest end below it.
	static value compute(record *n)
	{
		value max = n->last;
		if (n->rb.rb_left) {
			value l = entry(n->rb.rb_left)->__subtree_last;
			if (l > max)
				max = l;
		}
		if (n->rb.rb_right) {
			value r = entry(n->rb.rb_right)->__subtree_last;
			if (r > max)
				max = r;
		}
		return max;
	}
};

using Callbacks = RbAugmentCallbacks<IntervalTraits>;

struct interval_tree_node *entry_of(struct rb_node *rb)
{
	return IntervalTraits::entry(rb);
}

// The leftmost node of the subtree at `node` that overlaps [start, last];
// the caller knows the subtree's largest end is at least `start`.
struct interval_tree_node *subtree_search(struct interval_tree_node *node, unsigned long start,
					  unsigned long last)
{
	for (;;) {
		if (node->rb.rb_left) {
			struct interval_tree_node *left = entry_of(node->rb.rb_left);
			if (start <= left->__subtree_last) {
				// Some interval on the left ends at or after
				// start; the leftmost match, if any, is there or
				// further left still.
				node = left;
				continue;
			}
		}
		if (node->start <= last) { // the node and all on its left start in time
			if (start <= node->last)
				return node;
			if (node->rb.rb_right) {
				node = entry_of(node->rb.rb_right);
				if (start <= node->__subtree_last)
					continue;
			}
		}
		return nullptr;
	}
}

} // namespace

extern "C" {

void interval_tree_insert(struct interval_tree_node *node, struct rb_root *root)
{
	struct rb_node **link = &root->rb_node, *rb_parent = nullptr;
	unsigned long start = node->start, last = node->last;

	while (*link) {
		rb_parent = *link;
		struct interval_tree_node *parent = entry_of(rb_parent);
		if (parent->__subtree_last < last)
			parent->__subtree_last = last;
		if (start < parent->start)
			link = &parent->rb.rb_left;
		else
			link = &parent->rb.rb_right;
	}
	node->__subtree_last = last;
	rb_link_node(&node->rb, rb_parent, link);
	rb_insert_augmented(&node->rb, root, &Callbacks::ops);
}
EXPORT_SYMBOL(interval_tree_insert);

void interval_tree_remove(struct interval_tree_node *node, struct rb_root *root)
{
	rb_erase_augmented(&node->rb, root, &Callbacks::ops);
}
EXPORT_SYMBOL(interval_tree_remove);

struct interval_tree_node *interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last)
{
	if (!root->rb_node)
		return nullptr;
	struct interval_tree_node *node = entry_of(root->rb_node);
	if (node->__subtree_last < start)
		return nullptr;
	return subtree_search(node, start, last);
}
EXPORT_SYMBOL(interval_tree_iter_first);

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last)
{
	struct rb_node *rb = node->rb.rb_right, *prev;

	for (;;) {
		// Try the right subtree: its nodes start at or after this one.
		if (rb) {
			struct interval_tree_node *right = entry_of(rb);
			if (start <= right->__subtree_last)
				return subtree_search(right, start, last);
		}
		// Climb to the first ancestor reached from its left side.
		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return nullptr;
			prev = &node->rb;
			node = entry_of(rb);
			rb = node->rb.rb_right;
		} while (prev == rb);

		if (last < node->start) // it and everything after start too late
			return nullptr;
		if (start <= node->last)
			return node;
	}
}
EXPORT_SYMBOL(interval_tree_iter_next);

} // extern "C"
