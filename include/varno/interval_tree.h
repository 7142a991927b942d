// Interval trees: closed intervals [start, last] of unsigned long in a
// red-black tree ordered by start, each node keeping the largest `last` of
// its subtree so that overlap queries skip whole subtrees. Changes are
// serialised by the user's lock.
#pragma once

#include <varno/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;
	unsigned long last;
	unsigned long __subtree_last; // the largest `last` in this subtree
};

extern "C" {
void interval_tree_insert(struct interval_tree_node *node, struct rb_root *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root *root);
// The nodes overlapping [start, last], in ascending order of start.
struct interval_tree_node *interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last);
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);
}
