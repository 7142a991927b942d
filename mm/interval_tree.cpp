// Interval trees of mappings: a file's linear mappings (by the page
// offsets each maps) and an anon_vma's chain records (by the page offsets
// of the mapping each links). Ordered by first offset, equal firsts in
// insertion order; each node keeps the largest last offset of its subtree
// so that overlap queries skip whole subtrees. Keys are read from the
// mapping at every comparison: a mapping's bounds and offset must not
// change while it is in a tree. Changes are serialised by the caller: the
// file tree by i_mmap_mutex, an anon tree by its root anon_vma's rwsem.
#include <varno/mm.h>
#include <varno/rbtree_augmented.h>
#include <varno/rmap.h>

namespace {

// Shared by both trees. Traits give the record type, its rb_node and
// subtree field, and its interval.
template <typename Traits>
struct IntervalTree {
	using T = typename Traits::record;

	static unsigned long compute(T *node)
	{
		unsigned long max = Traits::last(node);
		const struct rb_node *rb = Traits::node(node);
		if (rb->rb_left) {
			const unsigned long l = Traits::subtree(Traits::entry(rb->rb_left));
			if (l > max)
				max = l;
		}
		if (rb->rb_right) {
			const unsigned long r = Traits::subtree(Traits::entry(rb->rb_right));
			if (r > max)
				max = r;
		}
		return max;
	}

	struct AugTraits {
		using record = T;
		using value = unsigned long;
		static struct rb_node *node(T *n) { return Traits::node(n); }
		static T *entry(struct rb_node *rb) { return Traits::entry(rb); }
		static unsigned long &subtree(T *n) { return Traits::subtree(n); }
		static unsigned long compute(T *n) { return IntervalTree::compute(n); }
	};
	using Callbacks = RbAugmentCallbacks<AugTraits>;

	static void insert(T *node, struct rb_root *root)
	{
		struct rb_node **link = &root->rb_node, *rb_parent = nullptr;
		const unsigned long start = Traits::start(node), last = Traits::last(node);
		while (*link) {
			rb_parent = *link;
			T *parent = Traits::entry(rb_parent);
			if (Traits::subtree(parent) < last)
				Traits::subtree(parent) = last;
			link = start < Traits::start(parent) ? &rb_parent->rb_left : &rb_parent->rb_right;
		}
		Traits::subtree(node) = last;
		rb_link_node(Traits::node(node), rb_parent, link);
		rb_insert_augmented(Traits::node(node), root, &Callbacks::ops);
	}

	// Links node as the in-order successor of prev (same first offset).
	static void insert_after(T *node, T *prev, struct rb_root *root)
	{
		struct rb_node **link;
		struct rb_node *rb_parent;
		const unsigned long last = Traits::last(node);
		if (!Traits::node(prev)->rb_right) {
			rb_parent = Traits::node(prev);
			link = &rb_parent->rb_right;
		} else {
			rb_parent = Traits::node(prev)->rb_right;
			T *parent = Traits::entry(rb_parent);
			if (Traits::subtree(parent) < last)
				Traits::subtree(parent) = last;
			while (rb_parent->rb_left) {
				rb_parent = rb_parent->rb_left;
				parent = Traits::entry(rb_parent);
				if (Traits::subtree(parent) < last)
					Traits::subtree(parent) = last;
			}
			link = &rb_parent->rb_left;
		}
		Traits::subtree(node) = last;
		rb_link_node(Traits::node(node), rb_parent, link);
		rb_insert_augmented(Traits::node(node), root, &Callbacks::ops);
	}

	static void remove(T *node, struct rb_root *root)
	{
		rb_erase_augmented(Traits::node(node), root, &Callbacks::ops);
	}

	// The leftmost node of n's subtree that overlaps [first, last].
	static T *subtree_search(T *n, unsigned long first, unsigned long last)
	{
		for (;;) {
			struct rb_node *rb = Traits::node(n);
			if (rb->rb_left) {
				T *left = Traits::entry(rb->rb_left);
				if (first <= Traits::subtree(left)) {
					n = left;
					continue;
				}
			}
			if (Traits::start(n) > last)
				return nullptr;
			if (Traits::last(n) >= first)
				return n;
			rb = rb->rb_right;
			if (!rb)
				return nullptr;
			n = Traits::entry(rb);
			if (first > Traits::subtree(n))
				return nullptr;
		}
	}

	static T *iter_first(struct rb_root *root, unsigned long first, unsigned long last)
	{
		if (!root->rb_node)
			return nullptr;
		T *n = Traits::entry(root->rb_node);
		if (Traits::subtree(n) < first)
			return nullptr;
		return subtree_search(n, first, last);
	}

	static T *iter_next(T *node, unsigned long first, unsigned long last)
	{
		struct rb_node *rb = Traits::node(node)->rb_right, *prev;
		for (;;) {
			if (rb) {
				T *right = Traits::entry(rb);
				if (first <= Traits::subtree(right))
					return subtree_search(right, first, last);
			}
			// Climb until the step up comes from a left child.
			do {
				rb = rb_parent(Traits::node(node));
				if (!rb)
					return nullptr;
				prev = Traits::node(node);
				node = Traits::entry(rb);
				rb = Traits::node(node)->rb_right;
			} while (prev == rb);
			if (last < Traits::start(node))
				return nullptr;
			if (first <= Traits::last(node))
				return node;
		}
	}
};

struct VmaTraits {
	using record = struct vm_area_struct;
	static struct rb_node *node(record *v) { return &v->shared.linear.rb; }
	static record *entry(struct rb_node *rb) { return container_of(rb, record, shared.linear.rb); }
	static unsigned long &subtree(record *v) { return v->shared.linear.rb_subtree_last; }
	static unsigned long start(record *v) { return vma_start_pgoff(v); }
	static unsigned long last(record *v) { return vma_last_pgoff(v); }
};

struct AvcTraits {
	using record = struct anon_vma_chain;
	static struct rb_node *node(record *a) { return &a->rb; }
	static record *entry(struct rb_node *rb) { return container_of(rb, record, rb); }
	static unsigned long &subtree(record *a) { return a->rb_subtree_last; }
	static unsigned long start(record *a) { return vma_start_pgoff(a->vma); }
	static unsigned long last(record *a) { return vma_last_pgoff(a->vma); }
};

} // namespace

using VmaTree = IntervalTree<VmaTraits>;
using AvcTree = IntervalTree<AvcTraits>;

extern "C" void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root)
{
	VmaTree::insert(node, root);
}

extern "C" void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
					       struct rb_root *root)
{
	VmaTree::insert_after(node, prev, root);
}

extern "C" void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root)
{
	VmaTree::remove(node, root);
}

extern "C" struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
							      unsigned long last)
{
	return VmaTree::iter_first(root, first, last);
}

extern "C" struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
							     unsigned long first, unsigned long last)
{
	return VmaTree::iter_next(node, first, last);
}

extern "C" void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
	AvcTree::insert(node, root);
}

extern "C" void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
	AvcTree::remove(node, root);
}

extern "C" struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
								    unsigned long last)
{
	return AvcTree::iter_first(root, first, last);
}

extern "C" struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
								   unsigned long first, unsigned long last)
{
	return AvcTree::iter_next(node, first, last);
}

// Around a change of a mapping's bounds or offset (stack growth): its
// chain records leave their anon_vma trees and come back with the new
// keys. The caller holds the root anon_vma's rwsem for writing.
extern "C" void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

extern "C" void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}
