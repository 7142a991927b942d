// Memory-node sets: up to 64 nodes in one word.
//
// The operations take the masks by reference, so that call sites read like
// the node set they work on: node_set(node, mask), nodes_and(dst, a, b).
#pragma once

#include <varno/bitmap.h>
#include <varno/compiler.h>
#include <varno/types.h>

#define NODES_SHIFT 6
// Spelled exactly as in varno/memblock.h, so that both headers may be
// included together.
#define MAX_NUMNODES 64
static_assert(MAX_NUMNODES == 1 << NODES_SHIFT);

typedef struct {
	DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;
static_assert(sizeof(nodemask_t) == 8);

extern "C" {
// One more than the highest possible node number; kept by the memory-node
// code.
extern int nr_node_ids;
}

#define NODE_MASK_ALL {{~0UL}}
#define NODE_MASK_NONE {{0UL}}

static inline void node_set(int node, nodemask_t &dst) { set_bit(node, dst.bits); }
static inline void node_clear(int node, nodemask_t &dst) { clear_bit(node, dst.bits); }
static inline bool node_isset(int node, const nodemask_t &m) { return test_bit(node, m.bits); }
static inline bool node_test_and_set(int node, nodemask_t &m) { return test_and_set_bit(node, m.bits); }

static inline void nodes_setall(nodemask_t &dst) { bitmap_fill(dst.bits, MAX_NUMNODES); }
static inline void nodes_clear(nodemask_t &dst) { bitmap_zero(dst.bits, MAX_NUMNODES); }

static inline void nodes_and(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_and(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_or(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_or(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_xor(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_xor(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_andnot(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_andnot(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_complement(nodemask_t &dst, const nodemask_t &src)
{
	bitmap_complement(dst.bits, src.bits, MAX_NUMNODES);
}
static inline bool nodes_equal(const nodemask_t &a, const nodemask_t &b)
{
	return bitmap_equal(a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_intersects(const nodemask_t &a, const nodemask_t &b)
{
	return bitmap_intersects(a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b)
{
	return bitmap_subset(a.bits, b.bits, MAX_NUMNODES);
}
static inline bool nodes_empty(const nodemask_t &m) { return bitmap_empty(m.bits, MAX_NUMNODES); }
static inline bool nodes_full(const nodemask_t &m) { return bitmap_full(m.bits, MAX_NUMNODES); }
static inline int nodes_weight(const nodemask_t &m) { return bitmap_weight(m.bits, MAX_NUMNODES); }

// A set is one word, so its searches are a scan of that word in line,
// with the bit-map search's answer: MAX_NUMNODES when no node is left.
static_assert(MAX_NUMNODES == BITS_PER_LONG, "a node set is one word");
static inline int first_node(const nodemask_t &m)
{
	const unsigned long w = m.bits[0];
	return w ? static_cast<int>(__ffs(w)) : MAX_NUMNODES;
}
static inline int next_node(int n, const nodemask_t &m)
{
	const unsigned long from = static_cast<unsigned long>(n + 1);
	if (from >= MAX_NUMNODES)
		return MAX_NUMNODES;
	const unsigned long w = m.bits[0] & (~0UL << from);
	return w ? static_cast<int>(__ffs(w)) : MAX_NUMNODES;
}
static inline int first_unset_node(const nodemask_t &m)
{
	return static_cast<int>(find_first_zero_bit(m.bits, MAX_NUMNODES));
}

static inline nodemask_t nodemask_of_node(int node)
{
	nodemask_t m = NODE_MASK_NONE;
	node_set(node, m);
	return m;
}

// Node sets through the bit-map remapping functions.
static inline int node_remap(int oldbit, const nodemask_t &old, const nodemask_t &newmask)
{
	return bitmap_bitremap(oldbit, old.bits, newmask.bits, MAX_NUMNODES);
}
static inline void nodes_remap(nodemask_t &dst, const nodemask_t &src, const nodemask_t &old,
			       const nodemask_t &newmask)
{
	bitmap_remap(dst.bits, src.bits, old.bits, newmask.bits, MAX_NUMNODES);
}
static inline void nodes_onto(nodemask_t &dst, const nodemask_t &orig, const nodemask_t &relmap)
{
	bitmap_onto(dst.bits, orig.bits, relmap.bits, MAX_NUMNODES);
}
static inline void nodes_fold(nodemask_t &dst, const nodemask_t &orig, int sz)
{
	bitmap_fold(dst.bits, orig.bits, sz, MAX_NUMNODES);
}

// Text forms.
static inline int nodemask_scnprintf(char *buf, int len, const nodemask_t &m)
{
	return bitmap_scnprintf(buf, static_cast<unsigned int>(len), m.bits, MAX_NUMNODES);
}
static inline int nodelist_scnprintf(char *buf, int len, const nodemask_t &m)
{
	return bitmap_scnlistprintf(buf, static_cast<unsigned int>(len), m.bits, MAX_NUMNODES);
}
static inline int nodemask_parse_user(const char __user *buf, int len, nodemask_t &dst)
{
	return bitmap_parse_user(buf, static_cast<unsigned int>(len), dst.bits, MAX_NUMNODES);
}
static inline int nodelist_parse(const char *buf, nodemask_t &dst)
{
	return bitmap_parselist(buf, dst.bits, MAX_NUMNODES);
}

#define for_each_node_mask(node, mask)                                             \
	for ((node) = first_node(mask); (node) < MAX_NUMNODES; (node) = next_node((node), (mask)))
