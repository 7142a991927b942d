// Radix trees: an unsigned long index mapped to a pointer, with three tag
// bits per entry.
//
// One writer at a time (the user's lock) inserts, deletes and tags; lookups
// and walks marked "RCU" may run under rcu_read_lock alone. Nodes are freed
// after a grace period. Items stored must have bit 0 clear: bit 0 marks an
// internal node pointer. Insertions under a spinning lock preload nodes per
// processor first (radix_tree_preload ... radix_tree_preload_end).
#pragma once

#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS 1
#define RADIX_TREE_INDEX_BITS 64
#define RADIX_TREE_MAX_PATH 11 // ceil(64 / 6)
// A node's `path`: its height in the low bits, its slot in the parent above.
#define RADIX_TREE_HEIGHT_SHIFT 12
#define RADIX_TREE_HEIGHT_MASK ((1U << RADIX_TREE_HEIGHT_SHIFT) - 1)
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

#define RADIX_TREE_INDIRECT_PTR 1UL

// The root's summary tags live in gfp_mask above the allocation flags.
#define RADIX_TREE_ROOT_TAG_SHIFT 25

static_assert(GFP_BITS_MASK == (1U << RADIX_TREE_ROOT_TAG_SHIFT) - 1);

struct radix_tree_node {
	unsigned int path;  // height from the bottom (leaf 1), slot in parent
	unsigned int count; // non-NULL slots
	union {
		struct {
			struct radix_tree_node *parent; // NULL at the top
			void *private_data;             // the tree's user's
		};
		struct callback_head rcu_head; // once the node is retired
	};
	struct list_head private_list; // the tree's user's
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

static_assert(sizeof(struct radix_tree_node) == 576);

struct radix_tree_root {
	unsigned int height; // node levels; 0: empty or one item at index 0
	gfp_t gfp_mask;      // node allocation flags, plus the summary tags
	struct radix_tree_node *rnode; // top node (bit 0 set), one item, or NULL
};

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)

static inline void INIT_RADIX_TREE(struct radix_tree_root *root, gfp_t mask)
{
	root->height = 0;
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

static inline bool radix_tree_is_indirect_ptr(const void *ptr)
{
	return reinterpret_cast<unsigned long>(ptr) & RADIX_TREE_INDIRECT_PTR;
}

// The item in a slot, for RCU readers. A lookup that finds an indirect
// pointer raced with a shrink and must start again (radix_tree_deref_retry).
static inline void *radix_tree_deref_slot(void **pslot)
{
	return rcu_dereference(*pslot);
}
static inline void *radix_tree_deref_slot_protected(void **pslot)
{
	return *pslot;
}
static inline bool radix_tree_deref_retry(const void *arg)
{
	return radix_tree_is_indirect_ptr(arg);
}
// Replaces the item in a slot found by a lookup (writer side).
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
	rcu_assign_pointer(*pslot, item);
}

// The state of a chunk walk.
struct radix_tree_iter {
	unsigned long index;      // the current index
	unsigned long next_index; // start of the next chunk; 0 after the end
	unsigned long tags;       // tagged walks: bit 0 is the current slot
};

#define RADIX_TREE_ITER_TAG_MASK 0x00FFU // tag number
#define RADIX_TREE_ITER_TAGGED 0x0100U   // only entries with the tag
#define RADIX_TREE_ITER_CONTIG 0x0200U   // stop at the first hole

extern "C" {
void radix_tree_init(void);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);

int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			struct radix_tree_node **nodep, void ***slotp);
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned flags);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
					     unsigned long *first_indexp, unsigned long last_index,
					     unsigned long nr_to_tag, unsigned int fromtag,
					     unsigned int totag);
unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item);
}

// Ends a preload: the allocations under the caller's lock are done.
static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}

// Chunk walks. radix_tree_next_chunk finds the next leaf run with an entry;
// radix_tree_next_slot moves within it.
static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	// A zero index with a non-zero next_index starts the walk; the walk
	// ends when next_index wraps to zero.
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

static __always_inline unsigned long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
	return iter->next_index - iter->index;
}

static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
						   unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (likely(iter->tags & 1UL)) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG) && likely(iter->tags)) {
			unsigned offset = static_cast<unsigned>(__builtin_ctzl(iter->tags));
			iter->tags >>= offset;
			iter->index += offset + 1;
			return slot + offset + 1;
		}
	} else {
		unsigned long size = radix_tree_chunk_size(iter) - 1;
		while (size--) {
			slot++;
			iter->index++;
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// The walk must not go on into the next chunk.
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

#define radix_tree_for_each_chunk(slot, root, iter, start, flags)                  \
	for (slot = radix_tree_iter_init(iter, start);                             \
	     (slot = radix_tree_next_chunk(root, iter, flags));)

#define radix_tree_for_each_chunk_slot(slot, iter, flags)                          \
	for (; slot; slot = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start)                          \
	for (slot = radix_tree_iter_init(iter, start);                             \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                        \
	for (slot = radix_tree_iter_init(iter, start);                             \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                   \
	for (slot = radix_tree_iter_init(iter, start);                             \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
