// B+trees in 128-byte nodes.
//
// A node holds no_pairs keys followed by no_pairs values. Entries are kept
// in descending key order from entry 0; the used ones form a prefix ending
// at the first NULL value, and the rest have zero keys. In inner nodes a
// key is a lower bound of the keys below its child, and a search takes the
// first entry whose key is at most the search key. Nodes are never
// balanced by borrowing: a node that falls below half full is merged with
// a neighbour when the two fit in one, so no two neighbours could merge.
#include <varno/btree.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr size_t node_size = 128;
constexpr int node_longs = node_size / sizeof(long);
constexpr int max_keylen = 2;

constexpr int pairs_for(int keylen)
{
	return node_longs / (keylen + 1);
}

constinit struct kmem_cache *btree_cachep;

using node_t = unsigned long;

unsigned long *bkey(const btree_geo *geo, node_t *node, int n)
{
	return &node[n * geo->keylen];
}

void *bval(const btree_geo *geo, node_t *node, int n)
{
	return reinterpret_cast<void *>(node[geo->no_longs + n]);
}

node_t *bchild(const btree_geo *geo, node_t *node, int n)
{
	return static_cast<node_t *>(bval(geo, node, n));
}

void setkey(const btree_geo *geo, node_t *node, int n, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = key[i];
}

void setval(const btree_geo *geo, node_t *node, int n, void *val)
{
	node[geo->no_longs + n] = reinterpret_cast<unsigned long>(val);
}

void clearpair(const btree_geo *geo, node_t *node, int n)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = 0;
	node[geo->no_longs + n] = 0;
}

int longcmp(const unsigned long *a, const unsigned long *b, int len)
{
	for (int i = 0; i < len; i++) {
		if (a[i] < b[i])
			return -1;
		if (a[i] > b[i])
			return 1;
	}
	return 0;
}

void longcpy(unsigned long *dest, const unsigned long *src, int len)
{
	for (int i = 0; i < len; i++)
		dest[i] = src[i];
}

int keycmp(const btree_geo *geo, node_t *node, int pos, const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

bool keyzero(const btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

// Decrements a key by one, borrowing toward word 0.
void dec_key(const btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

node_t *btree_node_alloc(btree_head *head, gfp_t gfp)
{
	auto *node = static_cast<node_t *>(mempool_alloc(head->mempool, gfp));
	if (node)
		memset(node, 0, node_size);
	return node;
}

// The first entry whose key is at most `key`, or no_pairs.
int getpos(const btree_geo *geo, node_t *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

// The first empty entry at or after `start`, or no_pairs.
int getfill(const btree_geo *geo, node_t *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

// Descends to the node at `level` (1 is the leaves) whose range holds
// `key`, lowering the last lower bound on the way when the key is below
// every bound of a node.
node_t *find_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level)
{
	node_t *node = head->node;
	for (int height = head->height; height > level; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			i = getfill(geo, node, 0) - 1;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		node = bchild(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

int btree_grow(btree_head *head, const btree_geo *geo, gfp_t gfp)
{
	node_t *node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		BUG_ON(fill == 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

void btree_shrink(btree_head *head, const btree_geo *geo)
{
	if (head->height <= 1)
		return;
	node_t *node = head->node;
	BUG_ON(getfill(geo, node, 0) > 1);
	head->node = bchild(geo, node, 0);
	head->height--;
	mempool_free(node, head->mempool);
}

int btree_insert_level(btree_head *head, const btree_geo *geo, const unsigned long *key, void *val,
		       int level, gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

	for (;;) {
		node_t *node = find_level(head, geo, key, level);
		int pos = getpos(geo, node, key);
		int fill = getfill(geo, node, pos);
		// Two entries with one key would break every search.
		BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

		if (fill == geo->no_pairs) {
			// Split: the larger half moves to a new node inserted one
			// level up under its smallest key.
			node_t *fresh = btree_node_alloc(head, gfp);
			if (!fresh)
				return -ENOMEM;
			unsigned long split_key[max_keylen];
			longcpy(split_key, bkey(geo, node, fill / 2 - 1), geo->keylen);
			int err = btree_insert_level(head, geo, split_key, fresh, level + 1, gfp);
			if (err) {
				mempool_free(fresh, head->mempool);
				return err;
			}
			int i;
			for (i = 0; i < fill / 2; i++) {
				setkey(geo, fresh, i, bkey(geo, node, i));
				setval(geo, fresh, i, bval(geo, node, i));
				setkey(geo, node, i, bkey(geo, node, i + fill / 2));
				setval(geo, node, i, bval(geo, node, i + fill / 2));
				clearpair(geo, node, i + fill / 2);
			}
			if (fill & 1) {
				setkey(geo, node, i, bkey(geo, node, fill - 1));
				setval(geo, node, i, bval(geo, node, fill - 1));
				clearpair(geo, node, fill - 1);
			}
			continue;
		}

		for (int i = fill; i > pos; i--) {
			setkey(geo, node, i, bkey(geo, node, i - 1));
			setval(geo, node, i, bval(geo, node, i - 1));
		}
		setkey(geo, node, pos, key);
		setval(geo, node, pos, val);
		return 0;
	}
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level);

// Appends right's entries to left, which takes right's place in the
// parent; right's old entry (lpos) goes and right is freed.
void merge(btree_head *head, const btree_geo *geo, int level, node_t *left, int lfill,
	   node_t *right, int rfill, node_t *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	unsigned long key[max_keylen];
	longcpy(key, bkey(geo, parent, lpos), geo->keylen);
	btree_remove_level(head, geo, key, level + 1);
	mempool_free(right, head->mempool);
}

void rebalance(btree_head *head, const btree_geo *geo, const unsigned long *key, int level,
	       node_t *child, int fill)
{
	if (fill == 0) {
		// Only possible when the parent holds this child alone.
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	node_t *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(i == geo->no_pairs || bchild(geo, parent, i) != child);

	if (i > 0) {
		node_t *left = bchild(geo, parent, i - 1);
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		node_t *right = bchild(geo, parent, i + 1);
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
}

void *btree_remove_level(btree_head *head, const btree_geo *geo, const unsigned long *key, int level)
{
	if (level > head->height) {
		// The recursion went past the root.
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	node_t *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	// An empty entry's zero key is not a stored key 0.
	if (pos >= fill)
		return nullptr;
	if (level == 1 && keycmp(geo, node, pos, key) != 0)
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height)
			rebalance(head, geo, key, level, node, fill - 1);
		else if (fill - 1 == 1)
			btree_shrink(head, geo);
	}
	return ret;
}

void empty_visitor(void *, unsigned long, unsigned long *, size_t, void *) {}

size_t for_each_entry(btree_head *head, const btree_geo *geo, node_t *node, unsigned long opaque,
		      btree_visitor_fn func, void *func2, bool reap, int height, size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		void *child = bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = for_each_entry(head, geo, static_cast<node_t *>(child), opaque, func, func2,
					       reap, height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

void init_head(btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

} // namespace

extern "C" {

struct btree_geo btree_geo32 = {1, pairs_for(1), pairs_for(1) * 1};
struct btree_geo btree_geo64 = {1, pairs_for(1), pairs_for(1) * 1};
struct btree_geo btree_geo128 = {2, pairs_for(2), pairs_for(2) * 2};
}
static_assert(pairs_for(1) == 8 && pairs_for(2) == 5);
static_assert(pairs_for(2) * (2 + 1) <= node_longs);

extern "C" void *btree_alloc(gfp_t gfp_mask, void *)
{
	return kmem_cache_alloc(btree_cachep, gfp_mask);
}

extern "C" void btree_free(void *element, void *)
{
	kmem_cache_free(btree_cachep, element);
}

extern "C" void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	init_head(head);
	head->mempool = mempool;
}

extern "C" int btree_init(struct btree_head *head)
{
	init_head(head);
	head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
	return head->mempool ? 0 : -ENOMEM;
}

extern "C" void btree_destroy(struct btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->node = nullptr;
	head->mempool = nullptr;
}

extern "C" void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	node_t *node = head->node;
	if (height == 0)
		return nullptr;
	for (; height > 1; height--)
		node = bchild(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

extern "C" void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	node_t *node = head->node;
	if (height == 0)
		return nullptr;
	for (; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return nullptr;
		node = bchild(geo, node, i);
		if (!node)
			return nullptr;
	}
	for (int i = 0; i < geo->no_pairs; i++) {
		if (!bval(geo, node, i))
			break;
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	}
	return nullptr;
}

extern "C" int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
			    void *val)
{
	int height = head->height;
	node_t *node = head->node;
	if (height == 0)
		return -ENOENT;
	for (; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return -ENOENT;
		node = bchild(geo, node, i);
		if (!node)
			return -ENOENT;
	}
	for (int i = 0; i < geo->no_pairs; i++) {
		if (!bval(geo, node, i))
			break;
		if (keycmp(geo, node, i, key) == 0) {
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}

extern "C" void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[max_keylen], retry_key[max_keylen];
	bool have_retry = false;

	if (keyzero(geo, __key) || head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);

	for (;;) {
		dec_key(geo, key);
		node_t *node = head->node;
		bool missed = false;
		for (int height = head->height; height > 1; height--) {
			int i = getpos(geo, node, key);
			if (i == geo->no_pairs || !bval(geo, node, i)) {
				missed = true;
				break;
			}
			longcpy(retry_key, bkey(geo, node, i), geo->keylen);
			have_retry = true;
			node = bchild(geo, node, i);
		}
		if (!missed) {
			int i = getpos(geo, node, key);
			if (i < geo->no_pairs && bval(geo, node, i)) {
				longcpy(__key, bkey(geo, node, i), geo->keylen);
				return bval(geo, node, i);
			}
		}
		// The subtree taken holds nothing at or below the key: look below
		// its lower bound. A zero bound has nothing below it.
		if (!have_retry || keyzero(geo, retry_key))
			return nullptr;
		longcpy(key, retry_key, geo->keylen);
		have_retry = false;
	}
}

extern "C" int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
			    void *val, gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

extern "C" void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

extern "C" int btree_merge(struct btree_head *target, struct btree_head *victim,
			   struct btree_geo *geo, gfp_t gfp)
{
	unsigned long key[max_keylen], dup[max_keylen];

	BUG_ON(target == victim);
	if (!target->node) {
		// An empty target takes the victim's nodes as they are.
		target->node = victim->node;
		target->height = victim->height;
		init_head(victim);
		return 0;
	}
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		void *val = btree_lookup(victim, geo, key);
		int err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}

extern "C" size_t btree_visitor(struct btree_head *head, struct btree_geo *geo,
				unsigned long opaque, btree_visitor_fn func, void *func2)
{
	if (!func2)
		func = empty_visitor;
	if (!head->node)
		return 0;
	return for_each_entry(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

extern "C" size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo,
				     unsigned long opaque, btree_visitor_fn func, void *func2)
{
	size_t count = 0;
	if (!func2)
		func = empty_visitor;
	if (head->node)
		count = for_each_entry(head, geo, head->node, opaque, func, func2, true, head->height, 0);
	init_head(head);
	return count;
}

extern "C" void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index,
			 void *func2)
{
	reinterpret_cast<void (*)(void *, unsigned long, unsigned long, size_t)>(func2)(elem, opaque,
											  *key, index);
}

extern "C" void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index,
			  void *func2)
{
	reinterpret_cast<void (*)(void *, unsigned long, u32, size_t)>(func2)(
		elem, opaque, static_cast<u32>(*key), index);
}

extern "C" void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index,
			  void *func2)
{
	reinterpret_cast<void (*)(void *, unsigned long, u64, size_t)>(func2)(elem, opaque, *key, index);
}

extern "C" void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index,
			   void *func2)
{
	reinterpret_cast<void (*)(void *, unsigned long, u64, u64, size_t)>(func2)(elem, opaque, key[0],
										     key[1], index);
}

extern "C" int btree_module_init(void)
{
	btree_cachep = kmem_cache_create("btree_node", node_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return btree_cachep ? 0 : -ENOMEM;
}
module_init(btree_module_init);

extern "C" void btree_module_exit(void)
{
	kmem_cache_destroy(btree_cachep);
	btree_cachep = nullptr;
}
