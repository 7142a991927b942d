// Associative arrays.
//
// A node at level L chooses its slot by key bits L to L+3. Leaves may sit
// in any slot of a node; a metadata pointer sits in the slot its subtree's
// key bits choose, and no leaf of that segment stays beside it. Readers
// walk under RCU reading every pointer once; the writer prepares an edit
// (all memory allocated, nothing visible changed) and applies it with
// ordered stores: a new node is complete before it becomes reachable, and
// back pointers are right before a reader could climb them. What the edit
// retires is freed after a grace period.
#include <varno/assoc_array.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned long ptr_meta_type = 1;
constexpr unsigned long ptr_subtype_mask = 2;
constexpr unsigned long ptr_node_subtype = 0;
constexpr unsigned long ptr_shortcut_subtype = 2;

using aptr = struct assoc_array_ptr;
using node_t = struct assoc_array_node;
using shortcut_t = struct assoc_array_shortcut;

unsigned long bits(const aptr *p)
{
	return reinterpret_cast<unsigned long>(p);
}
bool is_meta(const aptr *p)
{
	return bits(p) & ptr_meta_type;
}
bool is_leaf(const aptr *p)
{
	return !is_meta(p);
}
// Bit 1 tells a shortcut from a node only in a metadata pointer: an object
// may carry it as its user's own mark (a keyring marks its links to
// keyrings so), and it must stay a leaf.
bool is_shortcut(const aptr *p)
{
	return is_meta(p) && (bits(p) & ptr_subtype_mask);
}
bool is_node(const aptr *p)
{
	return is_meta(p) && !is_shortcut(p);
}
void *ptr_to_leaf(const aptr *p)
{
	return reinterpret_cast<void *>(bits(p));
}
node_t *ptr_to_node(const aptr *p)
{
	return reinterpret_cast<node_t *>(bits(p) & ~(ptr_meta_type | ptr_subtype_mask));
}
shortcut_t *ptr_to_shortcut(const aptr *p)
{
	return reinterpret_cast<shortcut_t *>(bits(p) & ~(ptr_meta_type | ptr_subtype_mask));
}
void *ptr_to_meta(const aptr *p)
{
	return reinterpret_cast<void *>(bits(p) & ~(ptr_meta_type | ptr_subtype_mask));
}
aptr *leaf_to_ptr(const void *p)
{
	return reinterpret_cast<aptr *>(const_cast<void *>(p));
}
aptr *node_to_ptr(const node_t *p)
{
	return reinterpret_cast<aptr *>(reinterpret_cast<unsigned long>(p) | ptr_meta_type |
					ptr_node_subtype);
}
aptr *shortcut_to_ptr(const shortcut_t *p)
{
	return reinterpret_cast<aptr *>(reinterpret_cast<unsigned long>(p) | ptr_meta_type |
					ptr_shortcut_subtype);
}

int round_up_to(int v, int m)
{
	return (v + m - 1) / m * m;
}

// Words of key a shortcut to `level` stores.
int shortcut_words(int skip_to_level)
{
	return round_up_to(skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

shortcut_t *alloc_shortcut(int skip_to_level)
{
	return static_cast<shortcut_t *>(
		kzalloc(sizeof(shortcut_t) + shortcut_words(skip_to_level) * sizeof(unsigned long),
			GFP_KERNEL));
}

bool node_has_meta(const node_t *node)
{
	for (auto *p : node->slots)
		if (p && is_meta(p))
			return true;
	return false;
}

// --------------------------------------------------------------- walking

// Calls the iterator for every leaf below root (stopping where the climb
// reaches `stop`): at each node the leaves first, so that a concurrent
// split cannot hide one (a leaf may be seen twice), then the subtrees.
int subtree_iterate(const aptr *root, const aptr *stop,
		    int (*iterator)(const void *leaf, void *data), void *iterator_data)
{
	const aptr *cursor = root, *ptr;
	const node_t *node;
	int slot;

begin_node:
	if (is_shortcut(cursor))
		cursor = READ_ONCE(ptr_to_shortcut(cursor)->next_node);
	node = ptr_to_node(cursor);
	{
		bool has_meta = false;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr = READ_ONCE(node->slots[slot]);
			if (!ptr)
				continue;
			if (is_meta(ptr)) {
				has_meta = true;
				continue;
			}
			int ret = iterator(ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
		if (!has_meta)
			goto finished_node;
	}
	slot = 0;

continue_node:
	node = ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		if (ptr && is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	{
		const aptr *parent = READ_ONCE(node->back_pointer);
		slot = node->parent_slot;
		if (parent == stop || node_to_ptr(node) == root)
			return 0;
		if (is_shortcut(parent)) {
			const shortcut_t *shortcut = ptr_to_shortcut(parent);
			if (parent == root)
				return 0;
			slot = shortcut->parent_slot;
			parent = READ_ONCE(shortcut->back_pointer);
			if (parent == stop)
				return 0;
		}
		cursor = parent;
		slot++;
		goto continue_node;
	}
}

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty,
	assoc_array_walk_found_terminal_node,
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		node_t *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		shortcut_t *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
					 const struct assoc_array_ops *ops, const void *index_key,
					 assoc_array_walk_result *result)
{
	aptr *cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;

	int level = 0;
	unsigned long segments = ops->get_key_chunk(index_key, level);

	for (;;) {
		if (is_shortcut(cursor)) {
			shortcut_t *shortcut = ptr_to_shortcut(cursor);
			int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
			BUG_ON(sc_level > shortcut->skip_to_level);
			// Compare the key with the shortcut's a word at a time; the
			// last word only below skip_to_level.
			do {
				if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
					segments = ops->get_key_chunk(index_key, sc_level);
				unsigned long sc_segments =
					shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
				unsigned long dissimilarity = segments ^ sc_segments;
				int next_sc_level;
				if (round_up_to(sc_level + 1, ASSOC_ARRAY_KEY_CHUNK_SIZE) > shortcut->skip_to_level) {
					int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
					if (shift)
						dissimilarity &= ~(~0UL << shift);
					next_sc_level = shortcut->skip_to_level;
				} else {
					next_sc_level = (sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE) &
							~ASSOC_ARRAY_KEY_CHUNK_MASK;
				}
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.level = level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return assoc_array_walk_found_wrong_shortcut;
				}
				sc_level = next_sc_level;
			} while (sc_level < shortcut->skip_to_level);

			cursor = READ_ONCE(shortcut->next_node);
			if (((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
				segments = ops->get_key_chunk(index_key, sc_level);
			level = sc_level;
			continue;
		}

		node_t *node = ptr_to_node(cursor);
		int slot = (segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
		aptr *ptr = READ_ONCE(node->slots[slot]);
		if (!ptr || is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return assoc_array_walk_found_terminal_node;
		}
		cursor = ptr;
		if (is_node(ptr)) {
			level += ASSOC_ARRAY_LEVEL_STEP;
			if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
				segments = ops->get_key_chunk(index_key, level);
		}
	}
}

// Frees a subtree depth-first through the back pointers, releasing its
// leaves through ops when given. Every child must point back at the way
// down.
void assoc_array_destroy_subtree(aptr *root, const struct assoc_array_ops *ops)
{
	if (!root)
		return;
	aptr *cursor = root;
	node_t *node;
	int slot;

enter:
	if (is_shortcut(cursor)) {
		shortcut_t *shortcut = ptr_to_shortcut(cursor);
		BUG_ON(!is_node(shortcut->next_node));
		BUG_ON(ptr_to_node(shortcut->next_node)->back_pointer != cursor);
		cursor = shortcut->next_node;
	}
	node = ptr_to_node(cursor);
	slot = 0;

resume:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		aptr *p = node->slots[slot];
		if (!p)
			continue;
		if (is_leaf(p)) {
			if (ops)
				ops->free_object(ptr_to_leaf(p));
			continue;
		}
		if (is_node(p)) {
			BUG_ON(ptr_to_node(p)->back_pointer != node_to_ptr(node));
			BUG_ON(ptr_to_node(p)->parent_slot != slot);
		} else {
			BUG_ON(ptr_to_shortcut(p)->back_pointer != node_to_ptr(node));
			BUG_ON(ptr_to_shortcut(p)->parent_slot != slot);
		}
		cursor = p;
		goto enter;
	}

	{
		aptr *me = node_to_ptr(node);
		aptr *up = node->back_pointer;
		int up_slot = node->parent_slot;
		kfree(node);
		if (me == root)
			return;
		if (is_shortcut(up)) {
			shortcut_t *shortcut = ptr_to_shortcut(up);
			me = up;
			up_slot = shortcut->parent_slot;
			up = shortcut->back_pointer;
			kfree(shortcut);
			if (me == root)
				return;
		}
		node = ptr_to_node(up);
		slot = up_slot + 1;
		goto resume;
	}
}

// The node above this one, stepping over a shortcut between them; nullptr
// at the root.
aptr *node_above(const node_t *node)
{
	aptr *ptr = node->back_pointer;
	if (ptr && is_shortcut(ptr))
		ptr = ptr_to_shortcut(ptr)->back_pointer;
	return ptr;
}

// Where the pointer to a node or shortcut with this back pointer and
// parent slot lives.
aptr **link_of(struct assoc_array *array, aptr *back_pointer, int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	BUG_ON(is_leaf(back_pointer));
	if (is_node(back_pointer))
		return &ptr_to_node(back_pointer)->slots[parent_slot];
	return &ptr_to_shortcut(back_pointer)->next_node;
}

void free_edit_meta(struct assoc_array_edit *edit)
{
	for (auto *m : edit->new_meta)
		if (m)
			kfree(ptr_to_meta(m));
}

// ----------------------------------------------------------- insertion

unsigned long leaf_segment(const struct assoc_array_ops *ops, const void *leaf, int level)
{
	return (ops->get_object_key_chunk(leaf, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) &
	       ASSOC_ARRAY_FAN_MASK;
}

unsigned long key_segment(const struct assoc_array_ops *ops, const void *index_key, int level)
{
	return (ops->get_key_chunk(index_key, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) &
	       ASSOC_ARRAY_FAN_MASK;
}

// Splits `node` (full) into new_n0, which takes its place, and new_n1
// below it holding the leaves of the first segment two entries share; the
// new leaf goes where its segment says. new_n0's back pointer and parent
// slot are already set.
void split_node(struct assoc_array_edit *edit, node_t *node, node_t *new_n0, node_t *new_n1)
{
	const u8 *seg = edit->segment_cache;
	int slot = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT + 1 && slot < 0; i++) {
		if (seg[i] == 0xff)
			continue;
		for (int j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++) {
			if (seg[j] == seg[i]) {
				slot = seg[i];
				break;
			}
		}
	}
	BUG_ON(slot < 0);

	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->back_pointer = node_to_ptr(new_n0);
	new_n1->parent_slot = static_cast<u8>(slot);
	new_n1->nr_leaves_on_branch = 0;

	// Metadata stays in its slots; the new child takes its segment's.
	int nb = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *p = node->slots[i];
		if (seg[i] == 0xff) {
			new_n0->slots[i] = p;
			if (is_node(p))
				edit->set_backpointers[nb++] = &ptr_to_node(p)->back_pointer;
			else
				edit->set_backpointers[nb++] = &ptr_to_shortcut(p)->back_pointer;
		}
	}
	if (nb)
		edit->set_backpointers_to = node_to_ptr(new_n0);
	BUG_ON(new_n0->slots[slot]);
	new_n0->slots[slot] = node_to_ptr(new_n1);

	int next_n0 = 0, next_n1 = 0;
	auto free_n0_slot = [&]() {
		while (next_n0 < ASSOC_ARRAY_FAN_OUT && new_n0->slots[next_n0])
			next_n0++;
		BUG_ON(next_n0 >= ASSOC_ARRAY_FAN_OUT);
		return next_n0;
	};
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (seg[i] == 0xff)
			continue;
		if (seg[i] == slot) {
			new_n1->slots[next_n1++] = node->slots[i];
			new_n1->nr_leaves_on_branch++;
		} else {
			new_n0->slots[free_n0_slot()] = node->slots[i];
		}
	}
	if (seg[ASSOC_ARRAY_FAN_OUT] == slot) {
		BUG_ON(next_n1 >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_p = &new_n1->slots[next_n1++];
		edit->adjust_count_on = new_n1;
	} else {
		edit->leaf_p = &new_n0->slots[free_n0_slot()];
		edit->adjust_count_on = new_n0;
	}
	BUG_ON(next_n1 < 2);
	edit->excised_meta[0] = node_to_ptr(node);
}

bool insert_into_empty_tree(struct assoc_array_edit *edit)
{
	node_t *new_n0 = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = node_to_ptr(new_n0);
	return true;
}

bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
			       const void *index_key, assoc_array_walk_result *result)
{
	node_t *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key)) {
			// Replacement: the old object goes after the grace period.
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	node_t *new_n0 = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = node_to_ptr(new_n0);
	node_t *new_n1 = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
	if (!new_n1)
		return false;
	edit->new_meta[1] = node_to_ptr(new_n1);

	// The segment of every slot at this level (0xff for metadata).
	bool all_one_segment = true;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			all_one_segment = false;
		} else {
			edit->segment_cache[i] = static_cast<u8>(leaf_segment(ops, ptr_to_leaf(ptr), level));
			if (edit->segment_cache[i] != edit->segment_cache[0])
				all_one_segment = false;
		}
	}
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(result->terminal_node.slot);
	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != edit->segment_cache[0])
		all_one_segment = false;

	aptr **link = link_of(edit->array, node->back_pointer, node->parent_slot);
	if (!all_one_segment) {
		new_n0->back_pointer = node->back_pointer;
		new_n0->parent_slot = node->parent_slot;
		edit->set[0].ptr = link;
		edit->set[0].to = node_to_ptr(new_n0);
		split_node(edit, node, new_n0, new_n1);
		return true;
	}

	// Every leaf and the new one share this segment: skip to where they
	// part with a shortcut, and split there.
	int diff = INT_MAX;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(ptr_to_leaf(node->slots[i]), index_key);
		BUG_ON(x < 0);
		if (x < diff)
			diff = x;
	}
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
	int skip_to_level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;

	shortcut_t *new_s0 = alloc_shortcut(skip_to_level);
	if (!new_s0)
		return false;
	edit->new_meta[2] = shortcut_to_ptr(new_s0);
	new_s0->back_pointer = node->back_pointer;
	new_s0->parent_slot = node->parent_slot;
	new_s0->next_node = node_to_ptr(new_n0);
	new_s0->skip_to_level = skip_to_level;
	int keylen = shortcut_words(skip_to_level);
	for (int i = 0; i < keylen; i++)
		new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	if (skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK)
		new_s0->index_key[keylen - 1] &= ~(~0UL << (skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK));
	edit->set[0].ptr = link;
	edit->set[0].to = shortcut_to_ptr(new_s0);

	new_n0->back_pointer = shortcut_to_ptr(new_s0);
	new_n0->parent_slot = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		edit->segment_cache[i] =
			static_cast<u8>(leaf_segment(ops, ptr_to_leaf(node->slots[i]), skip_to_level));
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		static_cast<u8>(key_segment(ops, index_key, skip_to_level));
	split_node(edit, node, new_n0, new_n1);
	return true;
}

bool insert_mid_shortcut(struct assoc_array_edit *edit, assoc_array_walk_result *result)
{
	shortcut_t *shortcut = result->wrong_shortcut.shortcut;
	int level = result->wrong_shortcut.level;
	int sc_level = result->wrong_shortcut.sc_level;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

	node_t *new_n0 = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	// Where the key departs from the shortcut, to a level boundary.
	int diff = __builtin_ctzl(dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

	// The node the shortcut hangs from chooses by bits level..level+3; a
	// node in its place would choose by the next four (at the root, by the
	// first four).
	int node_level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
	aptr **link = link_of(edit->array, shortcut->back_pointer, shortcut->parent_slot);
	if (diff > node_level) {
		shortcut_t *new_s0 = alloc_shortcut(diff);
		if (!new_s0)
			return false;
		edit->new_meta[1] = shortcut_to_ptr(new_s0);
		edit->set[0].ptr = link;
		edit->set[0].to = shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;
		new_n0->back_pointer = shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;
		int keylen = shortcut_words(diff);
		memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
			new_s0->index_key[keylen - 1] &= ~(~0UL << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
	} else {
		edit->set[0].ptr = link;
		edit->set[0].to = node_to_ptr(new_n0);
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = static_cast<u8>(shortcut->parent_slot);
	}

	node_t *side = ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	// The old branch's slot in the new node.
	int sc_slot = (sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;

	if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
		// The rest of the old shortcut, below the new node.
		shortcut_t *new_s1 = alloc_shortcut(shortcut->skip_to_level);
		if (!new_s1)
			return false;
		edit->new_meta[2] = shortcut_to_ptr(new_s1);
		new_s1->back_pointer = node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		memcpy(new_s1->index_key, shortcut->index_key,
		       shortcut_words(shortcut->skip_to_level) * sizeof(unsigned long));
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = shortcut_to_ptr(new_s1);
		new_n0->slots[sc_slot] = shortcut_to_ptr(new_s1);
	} else {
		// The target node itself hangs there; its parent slot changes
		// before its back pointer does.
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = static_cast<u8>(sc_slot);
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = node_to_ptr(new_n0);
		new_n0->slots[sc_slot] = shortcut->next_node;
	}

	edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
	edit->excised_meta[0] = shortcut_to_ptr(shortcut);
	return true;
}

// ------------------------------------------------------------ clean-up

void assoc_array_rcu_cleanup(struct callback_head *head)
{
	auto *edit = container_of(head, struct assoc_array_edit, rcu);
	if (edit->dead_leaf)
		edit->ops->free_object(ptr_to_leaf(edit->dead_leaf));
	for (auto *m : edit->excised_meta)
		if (m)
			kfree(ptr_to_meta(m));
	if (edit->excised_subtree) {
		BUG_ON(is_leaf(edit->excised_subtree));
		if (is_node(edit->excised_subtree))
			ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
		else
			ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
		assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	auto *edit = static_cast<struct assoc_array_edit *>(
		kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL));
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

// Collects the leaves of a subtree into a new node, except the one being
// deleted.
struct delete_collapse_context {
	node_t *node;
	const void *skip_leaf;
	int slot;
};

int delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	auto *collapse = static_cast<delete_collapse_context *>(iterator_data);
	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = leaf_to_ptr(leaf);
	return 0;
}

// ------------------------------------------------------------ collection

struct gc_context {
	const struct assoc_array_ops *ops;
	bool (*iterator)(void *object, void *iterator_data);
	void *iterator_data;
};

unsigned long branch_leaves(aptr *p)
{
	if (is_shortcut(p))
		return ptr_to_node(ptr_to_shortcut(p)->next_node)->nr_leaves_on_branch;
	return ptr_to_node(p)->nr_leaves_on_branch;
}

aptr *gc_copy_node(const node_t *old, aptr *back, int slot, gc_context *ctx);

// Copies a node or shortcut; NULL when memory ran out (with everything
// this call made undone).
aptr *gc_copy_meta(aptr *old, aptr *back, int slot, gc_context *ctx)
{
	if (!is_shortcut(old))
		return gc_copy_node(ptr_to_node(old), back, slot, ctx);

	const shortcut_t *osc = ptr_to_shortcut(old);
	size_t size = sizeof(shortcut_t) + shortcut_words(osc->skip_to_level) * sizeof(unsigned long);
	auto *nsc = static_cast<shortcut_t *>(kmalloc(size, GFP_KERNEL));
	if (!nsc)
		return nullptr;
	memcpy(nsc, osc, size);
	nsc->back_pointer = back;
	nsc->parent_slot = slot;
	aptr *child = gc_copy_node(ptr_to_node(osc->next_node), shortcut_to_ptr(nsc), 0, ctx);
	if (!child) {
		kfree(nsc);
		return nullptr;
	}
	if (is_shortcut(child)) {
		// The node below went and left its own shortcut: that one takes
		// this one's place.
		shortcut_t *below = ptr_to_shortcut(child);
		below->back_pointer = back;
		below->parent_slot = slot;
		kfree(nsc);
		return child;
	}
	node_t *node = ptr_to_node(child);
	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT && !node_has_meta(node)) {
		// Few enough leaves for one node: no skip is needed to reach them.
		node->back_pointer = back;
		node->parent_slot = static_cast<u8>(slot);
		kfree(nsc);
		return child;
	}
	nsc->next_node = child;
	return shortcut_to_ptr(nsc);
}

aptr *gc_copy_node(const node_t *old, aptr *back, int slot, gc_context *ctx)
{
	auto *nn = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
	if (!nn)
		return nullptr;
	nn->back_pointer = back;
	nn->parent_slot = static_cast<u8>(slot);
	aptr *me = node_to_ptr(nn);

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *p = old->slots[i];
		if (!p)
			continue;
		if (is_leaf(p)) {
			if (ctx->iterator(ptr_to_leaf(p), ctx->iterator_data))
				nn->slots[i] = p;
			continue;
		}
		aptr *child = gc_copy_meta(p, me, i, ctx);
		if (!child) {
			// Undo the copy; the kept objects' references go back.
			assoc_array_destroy_subtree(me, ctx->ops);
			return nullptr;
		}
		nn->slots[i] = child;
	}

	// Fold small children into this node.
	int nr_free = 0;
	unsigned long nr_leaves = 0;
	for (auto *p : nn->slots) {
		if (!p)
			nr_free++;
		else if (is_leaf(p))
			nr_leaves++;
	}
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *p = nn->slots[i];
		if (!p || is_leaf(p))
			continue;
		unsigned long count = branch_leaves(p);
		nr_leaves += count;
		if (is_shortcut(p))
			continue;
		node_t *child = ptr_to_node(p);
		if (count > static_cast<unsigned long>(nr_free) + 1 || node_has_meta(child))
			continue;
		nn->slots[i] = nullptr;
		nr_free++;
		int k = 0;
		for (auto *leaf : child->slots) {
			if (!leaf)
				continue;
			while (nn->slots[k])
				k++;
			nn->slots[k] = leaf;
			nr_free--;
		}
		kfree(child);
	}
	nn->nr_leaves_on_branch = nr_leaves;

	// A node left holding only a shortcut gives way to it.
	int used = 0;
	aptr *only = nullptr;
	for (auto *p : nn->slots) {
		if (p) {
			used++;
			only = p;
		}
	}
	if (used == 1 && is_shortcut(only)) {
		shortcut_t *sc = ptr_to_shortcut(only);
		sc->back_pointer = back;
		sc->parent_slot = slot;
		kfree(nn);
		return only;
	}
	return me;
}

} // namespace

// --------------------------------------------------------------- entry

extern "C" int assoc_array_iterate(const struct assoc_array *array,
				   int (*iterator)(const void *object, void *iterator_data),
				   void *iterator_data)
{
	const aptr *root = READ_ONCE(array->root);
	if (!root)
		return 0;
	return subtree_iterate(root, nullptr, iterator, iterator_data);
}

extern "C" void *assoc_array_find(const struct assoc_array *array,
				  const struct assoc_array_ops *ops, const void *index_key)
{
	assoc_array_walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;
	const node_t *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const aptr *ptr = READ_ONCE(node->slots[slot]);
		if (!ptr || is_meta(ptr))
			continue;
		if (ops->compare_object(ptr_to_leaf(ptr), index_key))
			return ptr_to_leaf(ptr);
	}
	return nullptr;
}

extern "C" void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

extern "C" struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
						       const struct assoc_array_ops *ops,
						       const void *index_key, void *object)
{
	// Objects are told from metadata by bit 0.
	BUG_ON(is_meta(leaf_to_ptr(object)));

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->leaf = leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	assoc_array_walk_result result;
	bool ok = false;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = insert_into_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = insert_mid_shortcut(edit, &result);
		break;
	}
	if (ok)
		return edit;
	assoc_array_cancel_edit(edit);
	return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
}

extern "C" void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = leaf_to_ptr(object);
}

extern "C" struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
						       const struct assoc_array_ops *ops,
						       const void *index_key)
{
	assoc_array_walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;

	node_t *node = result.terminal_node.node;
	int slot;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		aptr *ptr = node->slots[slot];
		if (ptr && is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key))
			break;
	}
	if (slot >= ASSOC_ARRAY_FAN_OUT)
		return nullptr;

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->dead_leaf = node->slots[slot];
	edit->leaf = nullptr;
	edit->leaf_p = &node->slots[slot];
	edit->adjust_count_on = node;
	edit->adjust_count_by = -1;

	if (array->nr_leaves_on_tree == 1) {
		// The last object: the array empties.
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		bool has_meta = node_has_meta(node);
		// Collapse as far up as the branches stay small.
		node_t *parent = node;
		for (;;) {
			aptr *ptr = node_above(parent);
			if (!ptr)
				break;
			node_t *grandparent = ptr_to_node(ptr);
			if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
				break;
			parent = grandparent;
		}

		if (has_meta || parent != node) {
			node = parent;
			node_t *new_n0 = static_cast<node_t *>(kzalloc(sizeof(node_t), GFP_KERNEL));
			if (!new_n0) {
				assoc_array_cancel_edit(edit);
				return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
			}
			edit->new_meta[0] = node_to_ptr(new_n0);
			new_n0->back_pointer = node->back_pointer;
			new_n0->parent_slot = node->parent_slot;
			new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
			edit->adjust_count_on = new_n0;

			delete_collapse_context collapse{new_n0, ptr_to_leaf(edit->dead_leaf), 0};
			subtree_iterate(node_to_ptr(node), node->back_pointer, delete_collapse_iterator,
					&collapse);
			BUG_ON(static_cast<unsigned long>(collapse.slot) != new_n0->nr_leaves_on_branch - 1);

			edit->set[1].ptr = link_of(array, node->back_pointer, node->parent_slot);
			edit->set[1].to = node_to_ptr(new_n0);
			edit->excised_subtree = node_to_ptr(node);
		}
	}
	return edit;
}

extern "C" struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
						      const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->set[0].ptr = &array->root;
	edit->set[0].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

extern "C" void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);
	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			*s.p = s.to;
	smp_wmb();
	for (auto *bp : edit->set_backpointers)
		if (bp)
			WRITE_ONCE(*bp, edit->set_backpointers_to);
	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			WRITE_ONCE(*s.ptr, s.to);

	struct assoc_array *array = edit->array;
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		node_t *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			aptr *ptr = node_above(node);
			if (!ptr)
				break;
			BUG_ON(!is_node(ptr));
			node = ptr_to_node(ptr);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}
	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

extern "C" void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	// Nothing was made visible: the new metadata and the edit go now.
	free_edit_meta(edit);
	kfree(edit);
}

extern "C" int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
			      bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;

	gc_context ctx{ops, iterator, iterator_data};
	aptr *new_root = gc_copy_meta(array->root, nullptr, 0, &ctx);
	if (!new_root) {
		kfree(edit);
		return -ENOMEM;
	}
	unsigned long nr_leaves = branch_leaves(new_root);

	// The old tree goes after the grace period, its objects' references
	// with it (the iterator took its own on the ones kept).
	edit->set[0].ptr = &array->root;
	edit->set[0].to = new_root;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_leaves;
	return 0;
}
