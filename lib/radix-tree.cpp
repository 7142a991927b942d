// Radix trees.
//
// Invariants: a node's tag bit for slot i is set exactly when the entry
// below slot i carries the tag (in an inner node: some entry of the
// subtree); the root's summary tag is set exactly when the top node has a
// bit of that tag set (or the single root item is tagged). The tree grows
// and shrinks only at the top, so a node's height never changes, except
// for the top node of an emptied tree.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/radix-tree.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

// Nodes kept per processor for insertions that cannot sleep.
struct radix_tree_preload {
	int nr;
	struct radix_tree_node *nodes[RADIX_TREE_PRELOAD_SIZE];
};

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

// The largest index a tree of each height holds.
constexpr unsigned long maxindex_for(unsigned height)
{
	unsigned width = height * RADIX_TREE_MAP_SHIFT;
	int shift = RADIX_TREE_INDEX_BITS - static_cast<int>(width);
	if (shift < 0)
		return ~0UL;
	if (shift >= 64)
		return 0;
	return ~0UL >> shift;
}

struct maxindex_table {
	unsigned long v[RADIX_TREE_MAX_PATH + 1];
};

constexpr maxindex_table make_maxindex_table()
{
	maxindex_table t{};
	for (unsigned h = 0; h <= RADIX_TREE_MAX_PATH; h++)
		t.v[h] = maxindex_for(h);
	return t;
}

constexpr maxindex_table height_to_maxindex = make_maxindex_table();
static_assert(height_to_maxindex.v[0] == 0 && height_to_maxindex.v[1] == 63);
static_assert(height_to_maxindex.v[10] == (1UL << 60) - 1 && height_to_maxindex.v[11] == ~0UL);

__always_inline unsigned long radix_tree_maxindex(unsigned height)
{
	return height_to_maxindex.v[height];
}

constinit struct kmem_cache *radix_tree_node_cachep;

__always_inline void *ptr_to_indirect(void *ptr)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(ptr) | RADIX_TREE_INDIRECT_PTR);
}

__always_inline struct radix_tree_node *indirect_to_ptr(void *ptr)
{
	return reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<unsigned long>(ptr) &
							  ~RADIX_TREE_INDIRECT_PTR);
}

__always_inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->gfp_mask & GFP_BITS_MASK;
}

__always_inline void tag_set(struct radix_tree_node *node, unsigned tag, unsigned offset)
{
	node->tags[tag][0] |= 1UL << offset;
}

__always_inline void tag_clear(struct radix_tree_node *node, unsigned tag, unsigned offset)
{
	node->tags[tag][0] &= ~(1UL << offset);
}

__always_inline bool tag_get(const struct radix_tree_node *node, unsigned tag, unsigned offset)
{
	return (READ_ONCE(node->tags[tag][0]) >> offset) & 1;
}

__always_inline bool any_tag_set(const struct radix_tree_node *node, unsigned tag)
{
	return node->tags[tag][0] != 0;
}

__always_inline gfp_t root_tag_bit(unsigned tag)
{
	return static_cast<gfp_t>(1U << (tag + RADIX_TREE_ROOT_TAG_SHIFT));
}

__always_inline void root_tag_set(struct radix_tree_root *root, unsigned tag)
{
	root->gfp_mask |= root_tag_bit(tag);
}

__always_inline void root_tag_clear(struct radix_tree_root *root, unsigned tag)
{
	root->gfp_mask &= ~root_tag_bit(tag);
}

__always_inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->gfp_mask &= GFP_BITS_MASK;
}

__always_inline bool root_tag_get(const struct radix_tree_root *root, unsigned tag)
{
	return READ_ONCE(root->gfp_mask) & root_tag_bit(tag);
}

// The first set bit at or after `offset` in a node's tag word; the map
// size when none.
__always_inline unsigned long find_next_tag_bit(unsigned long word, unsigned long offset)
{
	if (offset >= RADIX_TREE_MAP_SIZE)
		return RADIX_TREE_MAP_SIZE;
	word &= ~0UL << offset;
	return word ? static_cast<unsigned long>(__builtin_ctzl(word)) : RADIX_TREE_MAP_SIZE;
}

struct radix_tree_node *radix_tree_node_alloc(struct radix_tree_root *root)
{
	struct radix_tree_node *ret = nullptr;
	gfp_t gfp_mask = root_gfp_mask(root);

	// An insertion that may not sleep takes from this processor's preload
	// reserve; interrupt handlers never do, so that the reserve a task
	// filled is still there when it needs it.
	if (!(gfp_mask & GFP_WAIT) && !in_interrupt()) {
		struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr) {
			ret = rtp->nodes[rtp->nr - 1];
			rtp->nodes[rtp->nr - 1] = nullptr;
			rtp->nr--;
		}
	}
	if (!ret)
		ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
	BUG_ON(radix_tree_is_indirect_ptr(ret));
	return ret;
}

// Runs once no reader can still see the node: it goes back to the cache
// in its constructed state (everything else is already clear).
void radix_tree_node_rcu_free(struct callback_head *head)
{
	auto *node = container_of(head, struct radix_tree_node, rcu_head);

	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = nullptr;
	node->count = 0;
	node->parent = nullptr;
	node->private_data = nullptr;
	kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free(struct radix_tree_node *node)
{
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<struct radix_tree_node *>(arg);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

int __radix_tree_preload(gfp_t gfp_mask)
{
	// Preemption stays disabled from a successful preload to
	// radix_tree_preload_end, so that the task keeps this processor's
	// reserve; it is enabled around each allocation, which may sleep.
	preempt_disable();
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < RADIX_TREE_PRELOAD_SIZE) {
		preempt_enable();
		auto *node = static_cast<struct radix_tree_node *>(
			kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
		if (!node)
			return -ENOMEM;
		preempt_disable();
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < RADIX_TREE_PRELOAD_SIZE)
			rtp->nodes[rtp->nr++] = node;
		else
			kmem_cache_free(radix_tree_node_cachep, node);
	}
	return 0;
}

// Adds levels at the top until `index` fits.
int radix_tree_extend(struct radix_tree_root *root, unsigned long index)
{
	unsigned height = root->height + 1;

	while (index > radix_tree_maxindex(height))
		height++;

	if (!root->rnode) {
		root->height = height;
		return 0;
	}

	do {
		struct radix_tree_node *node = radix_tree_node_alloc(root);
		if (!node)
			return -ENOMEM;

		// The new top carries the old top's summary in its slot 0.
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);

		unsigned newheight = root->height + 1;
		BUG_ON(newheight & ~RADIX_TREE_HEIGHT_MASK);
		node->path = newheight;
		node->count = 1;
		node->parent = nullptr;
		void *slot = root->rnode;
		if (newheight > 1) {
			struct radix_tree_node *old_top = indirect_to_ptr(slot);
			old_top->parent = node;
			slot = old_top;
		}
		node->slots[0] = slot;
		rcu_assign_pointer(root->rnode, static_cast<struct radix_tree_node *>(ptr_to_indirect(node)));
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

// The top node becomes its only child (slot 0) while it has no other.
// Returns whether a node was freed.
bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool freed = false;

	while (root->height > 0) {
		struct radix_tree_node *to_free = root->rnode;
		BUG_ON(!radix_tree_is_indirect_ptr(to_free));
		to_free = indirect_to_ptr(to_free);

		if (to_free->count != 1 || !to_free->slots[0])
			break;

		void *slot = to_free->slots[0];
		if (root->height > 1) {
			static_cast<struct radix_tree_node *>(slot)->parent = nullptr;
			slot = ptr_to_indirect(slot);
		}
		WRITE_ONCE(root->rnode, static_cast<struct radix_tree_node *>(slot));
		root->height--;

		// A lock-free reader that already loaded the old top's slot 0
		// at height 1 finds an indirect pointer there and restarts.
		if (root->height == 0)
			WRITE_ONCE(to_free->slots[0], ptr_to_indirect(to_free->slots[0]));

		radix_tree_node_free(to_free);
		freed = true;
	}
	return freed;
}

// Walks the entries at or after `first` in index order, calling
// fn(slot, index) for each non-NULL one until it returns false. A slot
// holding an indirect pointer (a shrink raced with an RCU walk) restarts the
// walk at the same index.
template <typename Fn>
void for_each_entry(struct radix_tree_root *root, unsigned long first, unsigned flags, Fn fn)
{
	struct radix_tree_iter iter;
	void **slot = radix_tree_iter_init(&iter, first);

	for (;;) {
		if (!slot) {
			slot = radix_tree_next_chunk(root, &iter, flags);
			if (!slot)
				return;
		}
		void *item = rcu_dereference_raw(*slot);
		if (item && radix_tree_deref_retry(item)) {
			iter.next_index = iter.index;
			slot = nullptr;
			continue;
		}
		if (item && !fn(slot, iter.index))
			return;
		slot = radix_tree_next_slot(slot, &iter, flags);
	}
}

// The gang lookups: up to max_items entries at or after first_index, each
// handed to store(n, slot, index) as the n-th; returns how many there were.
template <typename Store>
unsigned int gang_lookup(struct radix_tree_root *root, unsigned long first_index, unsigned flags,
			 unsigned int max_items, Store store)
{
	unsigned int ret = 0;
	if (!max_items)
		return 0;
	for_each_entry(root, first_index, flags, [&](void **slot, unsigned long index) {
		store(ret, slot, index);
		return ++ret < max_items;
	});
	return ret;
}

} // namespace

extern "C" {

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!(gfp_mask & GFP_WAIT));
	return __radix_tree_preload(gfp_mask);
}
EXPORT_SYMBOL(radix_tree_preload);

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfp_mask & GFP_WAIT)
		return __radix_tree_preload(gfp_mask);
	// Paired with radix_tree_preload_end like a real preload.
	preempt_disable();
	return 0;
}
EXPORT_SYMBOL(radix_tree_maybe_preload);

int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node = nullptr, *slot;
	unsigned long offset = 0;

	if (index > radix_tree_maxindex(root->height)) {
		int error = radix_tree_extend(root, index);
		if (error)
			return error;
	}

	slot = indirect_to_ptr(root->rnode);
	unsigned height = root->height;
	int shift = (static_cast<int>(height) - 1) * RADIX_TREE_MAP_SHIFT;

	while (height > 0) {
		if (!slot) {
			// A missing node on the path.
			slot = radix_tree_node_alloc(root);
			if (!slot)
				return -ENOMEM;
			slot->path = height;
			slot->parent = node;
			if (node) {
				rcu_assign_pointer(node->slots[offset], slot);
				node->count++;
				slot->path |= static_cast<unsigned>(offset) << RADIX_TREE_HEIGHT_SHIFT;
			} else {
				rcu_assign_pointer(root->rnode,
						   static_cast<struct radix_tree_node *>(ptr_to_indirect(slot)));
			}
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = static_cast<struct radix_tree_node *>(node->slots[offset]);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = node ? node->slots + offset : reinterpret_cast<void **>(&root->rnode);
	return 0;
}
EXPORT_SYMBOL(__radix_tree_create);

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_indirect_ptr(item));

	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);

	if (node) {
		unsigned offset = index & RADIX_TREE_MAP_MASK;
		node->count++;
		BUG_ON(tag_get(node, 0, offset));
		BUG_ON(tag_get(node, 1, offset));
	} else {
		BUG_ON(root_tag_get(root, 0));
		BUG_ON(root_tag_get(root, 1));
	}
	return 0;
}
EXPORT_SYMBOL(radix_tree_insert);

void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node, *parent;
	void **slot;

	node = rcu_dereference_raw(root->rnode);
	if (!node)
		return nullptr;

	if (!radix_tree_is_indirect_ptr(node)) {
		if (index > 0)
			return nullptr;
		if (nodep)
			*nodep = nullptr;
		if (slotp)
			*slotp = reinterpret_cast<void **>(&root->rnode);
		return node;
	}
	node = indirect_to_ptr(node);

	// The height comes from the node itself, not from the root, which a
	// writer may be changing.
	unsigned height = node->path & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return nullptr;

	int shift = (static_cast<int>(height) - 1) * RADIX_TREE_MAP_SHIFT;
	do {
		parent = node;
		slot = node->slots + ((index >> shift) & RADIX_TREE_MAP_MASK);
		node = static_cast<struct radix_tree_node *>(rcu_dereference_raw(*slot));
		if (!node)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	} while (height > 0);

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}
EXPORT_SYMBOL(__radix_tree_lookup);

void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}
EXPORT_SYMBOL(radix_tree_lookup_slot);

void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}
EXPORT_SYMBOL(radix_tree_lookup);

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned height = root->height;
	BUG_ON(tag >= RADIX_TREE_MAX_TAGS);
	BUG_ON(index > radix_tree_maxindex(height));

	struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
	int shift = (static_cast<int>(height) - 1) * RADIX_TREE_MAP_SHIFT;

	while (height > 0) {
		unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(slot, tag, offset))
			tag_set(slot, tag, offset);
		slot = static_cast<struct radix_tree_node *>(slot->slots[offset]);
		BUG_ON(!slot);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	BUG_ON(!slot);
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}
EXPORT_SYMBOL(radix_tree_tag_set);

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node = nullptr, *slot = nullptr;
	unsigned offset = 0;
	unsigned height = root->height;

	BUG_ON(tag >= RADIX_TREE_MAX_TAGS);
	if (index > radix_tree_maxindex(height))
		return nullptr;

	unsigned shift = height * RADIX_TREE_MAP_SHIFT;
	slot = indirect_to_ptr(root->rnode);
	while (shift) {
		if (!slot)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = static_cast<struct radix_tree_node *>(slot->slots[offset]);
	}
	if (!slot)
		return nullptr;

	// Upward from the leaf while the cleared bit was the node's last one.
	while (node) {
		if (!tag_get(node, tag, offset))
			return slot;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return slot;
		index >>= RADIX_TREE_MAP_SHIFT;
		offset = index & RADIX_TREE_MAP_MASK;
		node = node->parent;
	}

	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
	return slot;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	if (tag >= RADIX_TREE_MAX_TAGS || !root_tag_get(root, tag))
		return 0;

	struct radix_tree_node *node = rcu_dereference_raw(root->rnode);
	if (!node)
		return 0;
	if (!radix_tree_is_indirect_ptr(node))
		return index == 0;
	node = indirect_to_ptr(node);

	unsigned height = node->path & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return 0;

	int shift = (static_cast<int>(height) - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		if (!node)
			return 0;
		unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			return 0;
		if (height == 1)
			return 1;
		node = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
}
EXPORT_SYMBOL(radix_tree_tag_get);

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
	return tag < RADIX_TREE_MAX_TAGS && root_tag_get(root, tag);
}
EXPORT_SYMBOL(radix_tree_tagged);

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned flags)
{
	unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
	bool tagged = flags & RADIX_TREE_ITER_TAGGED;

	if (tagged && (tag >= RADIX_TREE_MAX_TAGS || !root_tag_get(root, tag)))
		return nullptr;

	// next_index wrapped to 0: the previous chunk ended at the last index.
	unsigned long index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

	struct radix_tree_node *rnode = rcu_dereference_raw(root->rnode);
	if (radix_tree_is_indirect_ptr(rnode)) {
		rnode = indirect_to_ptr(rnode);
	} else if (rnode && !index) {
		// A single item at index 0.
		iter->index = 0;
		iter->next_index = 1;
		iter->tags = 1;
		return reinterpret_cast<void **>(&root->rnode);
	} else {
		return nullptr;
	}

restart:
	unsigned height = rnode->path & RADIX_TREE_HEIGHT_MASK;
	unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	unsigned long offset = index >> shift;

	if (offset >= RADIX_TREE_MAP_SIZE) // beyond the tree
		return nullptr;

	struct radix_tree_node *node = rnode;
	for (;;) {
		bool hole = tagged ? !tag_get(node, tag, static_cast<unsigned>(offset))
				   : !rcu_dereference_raw(node->slots[offset]);
		if (hole) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (tagged) {
				offset = find_next_tag_bit(READ_ONCE(node->tags[tag][0]), offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference_raw(node->slots[offset]))
						break;
			}
			// The start of slot `offset` of this node's span. For a
			// top node of height 11 the span is the whole index space
			// and the mask computes as all ones.
			index &= ~((RADIX_TREE_MAP_SIZE << shift) - 1);
			index += offset << shift;
			if (!index) // wrapped past the last index
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
		}
		if (!shift) // a leaf
			break;
		node = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		if (!node) // deleted under an RCU walk
			goto restart;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
	}

	iter->index = index;
	iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;
	if (tagged)
		iter->tags = READ_ONCE(node->tags[tag][0]) >> offset;
	return node->slots + offset;
}
EXPORT_SYMBOL(radix_tree_next_chunk);

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return gang_lookup(root, first_index, 0, max_items, [results](unsigned int n, void **slot, unsigned long) {
		results[n] = rcu_dereference_raw(*slot);
	});
}
EXPORT_SYMBOL(radix_tree_gang_lookup);

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items)
{
	return gang_lookup(root, first_index, 0, max_items,
			   [results, indices](unsigned int n, void **slot, unsigned long index) {
				   results[n] = slot;
				   if (indices)
					   indices[n] = index;
			   });
}
EXPORT_SYMBOL(radix_tree_gang_lookup_slot);

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	return gang_lookup(root, first_index, RADIX_TREE_ITER_TAGGED | tag, max_items,
			   [results](unsigned int n, void **slot, unsigned long) { results[n] = rcu_dereference_raw(*slot); });
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	return gang_lookup(root, first_index, RADIX_TREE_ITER_TAGGED | tag, max_items,
			   [results](unsigned int n, void **slot, unsigned long) { results[n] = slot; });
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag_slot);

unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
					     unsigned long *first_indexp, unsigned long last_index,
					     unsigned long nr_to_tag, unsigned int iftag,
					     unsigned int settag)
{
	unsigned height = root->height;
	struct radix_tree_node *node = nullptr, *slot;
	unsigned long tagged = 0;
	unsigned long index = *first_indexp;

	BUG_ON(iftag >= RADIX_TREE_MAX_TAGS || settag >= RADIX_TREE_MAX_TAGS);
	last_index = min(last_index, radix_tree_maxindex(height));
	if (index > last_index || !nr_to_tag)
		return 0;
	if (!root_tag_get(root, iftag)) {
		*first_indexp = last_index + 1;
		return 0;
	}
	if (height == 0) {
		*first_indexp = last_index + 1;
		root_tag_set(root, settag);
		return 1;
	}

	unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	slot = indirect_to_ptr(root->rnode);

	for (;;) {
		unsigned offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (slot->slots[offset] && tag_get(slot, iftag, offset)) {
			if (shift) {
				// Go down one level, remembering the parent.
				shift -= RADIX_TREE_MAP_SHIFT;
				node = slot;
				slot = static_cast<struct radix_tree_node *>(slot->slots[offset]);
				continue;
			}
			tagged++;
			tag_set(slot, settag, offset);

			// Tag the path up to the first node that has it already.
			unsigned long upindex = index;
			while (node) {
				upindex >>= RADIX_TREE_MAP_SHIFT;
				offset = upindex & RADIX_TREE_MAP_MASK;
				if (tag_get(node, settag, offset))
					break;
				tag_set(node, settag, offset);
				node = node->parent;
			}
			// The path is tagged: the next items of this leaf need
			// not walk it again.
			node = nullptr;
		}

		// The next slot at this level.
		index = ((index >> shift) + 1) << shift;
		if (index > last_index || !index)
			break;
		if (tagged >= nr_to_tag)
			break;
		// A node fully scanned: go up. last_index lies within the tree,
		// so this never climbs past the top.
		while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
			slot = slot->parent;
			shift += RADIX_TREE_MAP_SHIFT;
		}
	}

	if (tagged > 0)
		root_tag_set(root, settag);
	*first_indexp = index;
	return tagged;
}
EXPORT_SYMBOL(radix_tree_range_tag_if_tagged);

unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
	struct radix_tree_iter iter;
	unsigned long found = ~0UL;
	void **slot = radix_tree_iter_init(&iter, 0);

	// One leaf run per step, leaving the read-side section in between.
	for (;;) {
		bool done;
		{
			RcuReadGuard rcu;
			slot = radix_tree_next_chunk(root, &iter, 0);
			done = !slot;
			for (; slot; slot = radix_tree_next_slot(slot, &iter, 0)) {
				if (rcu_dereference_raw(*slot) == item) {
					found = iter.index;
					done = true;
					break;
				}
			}
		}
		if (done || !iter.next_index)
			break;
		cond_resched();
	}
	return found;
}
EXPORT_SYMBOL(radix_tree_locate_item);

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	void *entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!entry)
		return nullptr;
	if (item && entry != item)
		return nullptr;

	if (!node) {
		root_tag_clear_all(root);
		root->rnode = nullptr;
		return entry;
	}

	unsigned offset = index & RADIX_TREE_MAP_MASK;
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(node, tag, offset))
			radix_tree_tag_clear(root, index, tag);

	node->slots[offset] = nullptr;
	node->count--;
	__radix_tree_delete_node(root, node);
	return entry;
}
EXPORT_SYMBOL(radix_tree_delete_item);

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}
EXPORT_SYMBOL(radix_tree_delete);

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node == indirect_to_ptr(root->rnode))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		struct radix_tree_node *parent = node->parent;
		if (parent) {
			unsigned offset = node->path >> RADIX_TREE_HEIGHT_SHIFT;
			parent->slots[offset] = nullptr;
			parent->count--;
		} else {
			root_tag_clear_all(root);
			root->height = 0;
			root->rnode = nullptr;
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}
EXPORT_SYMBOL(__radix_tree_delete_node);

// CPU hotplug notifier: a dead processor's preload reserve goes back to
// the cache. Registered by radix_tree_init once CPU hotplug exists.
int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	(void)nfb;
	constexpr unsigned long cpu_ev_dead = 7, cpu_ev_frozen = 16;
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));

	if (action == cpu_ev_dead || action == (cpu_ev_dead | cpu_ev_frozen)) {
		struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
		while (rtp->nr) {
			struct radix_tree_node *node = rtp->nodes[rtp->nr - 1];
			kmem_cache_free(radix_tree_node_cachep, node);
			rtp->nodes[rtp->nr - 1] = nullptr;
			rtp->nr--;
		}
	}
	return NOTIFY_OK;
}

void radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
}

} // extern "C"
