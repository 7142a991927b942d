// Associative arrays against a std::map over seeded random insertions,
// replacements, deletions and collections, with the structure checked
// after each step; and the split, shortcut and collapse cases.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "libextra_kernel.h"

namespace {

constexpr int key_words = 3;
using key_t3 = std::array<unsigned long, key_words>;

struct object {
	key_t3 key;
	int refs;
	int id;
};

std::set<object *> live;
int freed;
int shortcuts_checked;

unsigned long key_chunk(const key_t3 &k, int level)
{
	int word = level / 64;
	return word < key_words ? k[word] : 0;
}

unsigned long get_key_chunk(const void *index_key, int level)
{
	return key_chunk(*static_cast<const key_t3 *>(index_key), level);
}

unsigned long get_object_key_chunk(const void *obj, int level)
{
	return key_chunk(static_cast<const object *>(obj)->key, level);
}

bool compare_object(const void *obj, const void *index_key)
{
	return static_cast<const object *>(obj)->key == *static_cast<const key_t3 *>(index_key);
}

int diff_objects(const void *obj, const void *index_key)
{
	const key_t3 &a = static_cast<const object *>(obj)->key;
	const key_t3 &b = *static_cast<const key_t3 *>(index_key);
	for (int w = 0; w < key_words; w++) {
		if (a[w] != b[w])
			return w * 64 + __builtin_ctzl(a[w] ^ b[w]);
	}
	return -1;
}

void put(object *o)
{
	ASSERT_GT(o->refs, 0);
	if (--o->refs == 0) {
		live.erase(o);
		freed++;
		delete o;
	}
}

void free_object(void *obj)
{
	put(static_cast<object *>(obj));
}

const assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects,
			     free_object};

object *make(const key_t3 &k, int id)
{
	auto *o = new object{k, 1, id};
	live.insert(o);
	return o;
}

void insert(assoc_array *a, object *o)
{
	assoc_array_edit *edit = assoc_array_insert(a, &ops, &o->key, o);
	ASSERT_FALSE(IS_ERR_OR_NULL(edit));
	assoc_array_apply_edit(edit);
}

bool remove(assoc_array *a, const key_t3 &k)
{
	assoc_array_edit *edit = assoc_array_delete(a, &ops, &k);
	EXPECT_FALSE(IS_ERR(edit));
	if (!edit)
		return false;
	assoc_array_apply_edit(edit);
	return true;
}

bool is_meta(const void *p)
{
	return reinterpret_cast<unsigned long>(p) & 1;
}
bool is_shortcut(const void *p)
{
	return reinterpret_cast<unsigned long>(p) & 2;
}
assoc_array_node *to_node(const void *p)
{
	return reinterpret_cast<assoc_array_node *>(reinterpret_cast<unsigned long>(p) & ~3UL);
}
assoc_array_shortcut *to_shortcut(const void *p)
{
	return reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<unsigned long>(p) & ~3UL);
}

// Checks back pointers, parent slots, metadata placement and leaf counts;
// returns the leaves found, adding each to `seen`.
unsigned long check(assoc_array_ptr *p, assoc_array_ptr *back, int slot, int level,
		    std::vector<object *> &seen, const key_t3 *prefix)
{
	if (is_shortcut(p)) {
		shortcuts_checked++;
		auto *sc = to_shortcut(p);
		EXPECT_EQ(sc->back_pointer, back);
		if (back) {
			EXPECT_EQ(sc->parent_slot, slot);
		}
		EXPECT_EQ(sc->skip_to_level % 4, 0);
		EXPECT_GT(sc->skip_to_level, level);
		int words = (sc->skip_to_level + 63) / 64;
		if (sc->skip_to_level % 64) {
			EXPECT_EQ(sc->index_key[words - 1] >> (sc->skip_to_level % 64), 0u);
		}
		EXPECT_FALSE(is_shortcut(sc->next_node));
		key_t3 pre{};
		for (int w = 0; w < words && w < key_words; w++)
			pre[w] = sc->index_key[w];
		size_t before = seen.size();
		unsigned long n = check(sc->next_node, p, 0, sc->skip_to_level, seen, &pre);
		// Every leaf below shares the stored key bits.
		for (size_t i = before; i < seen.size(); i++) {
			for (int b = 0; b < sc->skip_to_level; b++) {
				int w = b / 64;
				unsigned long bit = 1UL << (b % 64);
				EXPECT_EQ(seen[i]->key[w] & bit, sc->index_key[w] & bit) << "bit " << b;
			}
		}
		return n;
	}
	auto *node = to_node(p);
	EXPECT_EQ(node->back_pointer, back);
	if (back && !is_shortcut(back)) {
		EXPECT_EQ(node->parent_slot, slot);
	}
	unsigned long n = 0;
	std::set<unsigned long> leaf_segments;
	for (int i = 0; i < 16; i++) {
		auto *s = node->slots[i];
		if (!s)
			continue;
		if (is_meta(s)) {
			n += check(s, p, i, level + 4, seen, prefix);
		} else {
			auto *o = reinterpret_cast<object *>(s);
			seen.push_back(o);
			leaf_segments.insert((key_chunk(o->key, level) >> (level % 64)) & 15);
			n++;
		}
	}
	// No leaf of a segment whose slot holds metadata.
	for (int i = 0; i < 16; i++) {
		if (node->slots[i] && is_meta(node->slots[i])) {
			EXPECT_EQ(leaf_segments.count(i), 0u) << "leaf beside its segment's subtree";
		}
	}
	EXPECT_EQ(node->nr_leaves_on_branch, n);
	(void)prefix;
	return n;
}

void check_against(assoc_array *a, const std::map<key_t3, object *> &model)
{
	EXPECT_EQ(a->nr_leaves_on_tree, model.size());
	std::vector<object *> seen;
	if (a->root) {
		unsigned long n = check(a->root, nullptr, 0, 0, seen, nullptr);
		EXPECT_EQ(n, model.size());
	}
	std::set<object *> s(seen.begin(), seen.end());
	EXPECT_EQ(s.size(), seen.size());
	for (auto &[k, o] : model) {
		EXPECT_EQ(assoc_array_find(a, &ops, &k), o);
		EXPECT_EQ(s.count(o), 1u);
	}
	int count = 0;
	assoc_array_iterate(a, [](const void *, void *data) { ++*static_cast<int *>(data); return 0; }, &count);
	EXPECT_EQ(static_cast<size_t>(count), model.size());
}

key_t3 random_key(std::mt19937_64 &rng)
{
	// Keys from a few families: random, sharing 100 bits, sharing a whole
	// word and more, differing only in a few low segments.
	static const key_t3 base{0x0123456789abcdefUL, 0xfedcba9876543210UL, 0x5555aaaa5555aaaaUL};
	key_t3 k = base;
	switch (rng() % 4) {
	case 0:
		return {rng(), rng(), rng()};
	case 1:
		k[1] ^= (rng() % 64) << 36; // bits 100-105 vary
		k[2] = rng() % 8;
		return k;
	case 2:
		k[2] = rng() % 256; // 128 shared bits
		return k;
	default:
		k[0] = (k[0] & ~0xfffUL) | (rng() % 4096);
		return k;
	}
}

class AssocArray : public ::testing::Test {
protected:
	void TearDown() override
	{
		EXPECT_TRUE(live.empty()) << live.size() << " objects leaked";
		for (auto *o : live)
			delete o;
		live.clear();
	}
};

} // namespace

TEST_F(AssocArray, RandomOperationsMatchAModel)
{
	shortcuts_checked = 0;
	for (unsigned seed : {1u, 2u, 3u, 4u}) {
		std::mt19937_64 rng(seed);
		assoc_array a;
		assoc_array_init(&a);
		std::map<key_t3, object *> model;
		int id = 0;
		for (int step = 0; step < 4000; step++) {
			unsigned op = rng() % 20;
			if (op < 11) {
				key_t3 k = random_key(rng);
				object *o = make(k, ++id);
				insert(&a, o);
				model[k] = o; // a replaced object was freed by the edit
			} else if (op < 18) {
				key_t3 k;
				if (!model.empty() && rng() % 4) {
					auto it = model.begin();
					std::advance(it, rng() % model.size());
					k = it->first;
				} else {
					k = random_key(rng);
				}
				bool had = model.count(k);
				EXPECT_EQ(remove(&a, k), had);
				model.erase(k);
			} else if (op == 18) {
				// Keep about two thirds.
				auto keep = [](void *obj, void *) {
					auto *o = static_cast<object *>(obj);
					if (o->id % 3 == 0)
						return false;
					o->refs++;
					return true;
				};
				std::vector<key_t3> dropped;
				for (auto &[k, o] : model)
					if (o->id % 3 == 0)
						dropped.push_back(k);
				ASSERT_EQ(assoc_array_gc(&a, &ops, keep, nullptr), 0);
				for (auto &k : dropped)
					model.erase(k);
			} else {
				// A cancelled edit changes nothing.
				key_t3 k = random_key(rng);
				object *o = make(k, ++id);
				assoc_array_edit *edit = assoc_array_insert(&a, &ops, &k, o);
				ASSERT_FALSE(IS_ERR(edit));
				assoc_array_cancel_edit(edit);
				put(o);
			}
			if (step % 50 == 0)
				check_against(&a, model);
		}
		check_against(&a, model);
		EXPECT_EQ(live.size(), model.size());
		assoc_array_destroy(&a, &ops);
		EXPECT_EQ(a.root, nullptr);
	}
	// The key families made shortcuts to check.
	EXPECT_GT(shortcuts_checked, 100);
}

TEST_F(AssocArray, OneObjectAndReplacement)
{
	assoc_array a;
	assoc_array_init(&a);
	key_t3 k{1, 2, 3};
	object *o = make(k, 1);
	insert(&a, o);
	ASSERT_NE(a.root, nullptr);
	EXPECT_EQ(to_node(a.root)->slots[0], reinterpret_cast<assoc_array_ptr *>(o));
	EXPECT_EQ(assoc_array_find(&a, &ops, &k), o);

	freed = 0;
	object *o2 = make(k, 2);
	insert(&a, o2);
	EXPECT_EQ(freed, 1); // after the grace period (at once on the host)
	EXPECT_EQ(a.nr_leaves_on_tree, 1u);
	EXPECT_EQ(assoc_array_find(&a, &ops, &k), o2);

	key_t3 other{9, 9, 9};
	EXPECT_EQ(assoc_array_delete(&a, &ops, &other), nullptr);
	EXPECT_TRUE(remove(&a, k));
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	EXPECT_EQ(assoc_array_clear(&a, &ops), nullptr);
}

TEST_F(AssocArray, SeventeenthKeySplitsTheNode)
{
	// Sixteen different first segments, then one more of segment 3.
	assoc_array a;
	assoc_array_init(&a);
	for (unsigned long s = 0; s < 16; s++)
		insert(&a, make({s | 0x100, 0, 0}, static_cast<int>(s)));
	auto *root = a.root;
	insert(&a, make({3 | 0x200, 0, 0}, 99));
	ASSERT_NE(a.root, root);
	auto *n0 = to_node(a.root);
	ASSERT_TRUE(is_meta(n0->slots[3]));
	auto *n1 = to_node(n0->slots[3]);
	EXPECT_EQ(n1->nr_leaves_on_branch, 2u);
	EXPECT_EQ(n0->nr_leaves_on_branch, 17u);
	std::map<key_t3, object *> model;
	for (auto *o : live)
		model[o->key] = o;
	check_against(&a, model);
	assoc_array_destroy(&a, &ops);
}

TEST_F(AssocArray, SharedSegmentMovesDownWhenTheNewKeyDiffers)
{
	assoc_array a;
	assoc_array_init(&a);
	// All sixteen in segment 5; the new one in segment 9.
	for (unsigned long s = 0; s < 16; s++)
		insert(&a, make({5 | (s << 4), 0, 0}, static_cast<int>(s)));
	insert(&a, make({9, 0, 0}, 99));
	auto *n0 = to_node(a.root);
	ASSERT_TRUE(is_meta(n0->slots[5]));
	EXPECT_EQ(to_node(n0->slots[5])->nr_leaves_on_branch, 16u);
	int leaves = 0;
	for (auto *s : n0->slots)
		leaves += s && !is_meta(s);
	EXPECT_EQ(leaves, 1);
	std::map<key_t3, object *> model;
	for (auto *o : live)
		model[o->key] = o;
	check_against(&a, model);
	assoc_array_destroy(&a, &ops);
}

TEST_F(AssocArray, ShortcutsOverSharedBits)
{
	struct {
		int shared;	// bits all keys share
		int skip_level; // expected shortcut target
		unsigned long second_word;
	} cases[] = {{100, 100, 0}, {128, 128, ~0UL}};
	for (auto c : cases) {
		assoc_array a;
		assoc_array_init(&a);
		key_t3 base{0xabcdef0123456789UL, ~0UL, 0};
		auto key_with = [&](unsigned long v) {
			key_t3 k = base;
			if (c.shared == 100)
				k[1] = (k[1] & ((1UL << 36) - 1)) | (v << 36);
			else
				k[2] = v;
			return k;
		};
		for (unsigned long v = 0; v < 17; v++)
			insert(&a, make(key_with(v), static_cast<int>(v)));
		ASSERT_TRUE(is_shortcut(a.root));
		auto *sc = to_shortcut(a.root);
		EXPECT_EQ(sc->skip_to_level, c.skip_level);
		EXPECT_EQ(sc->index_key[0], base[0]);
		if (c.shared == 100)
			EXPECT_EQ(sc->index_key[1], (1UL << 36) - 1); // bits 100-127 cleared
		else
			EXPECT_EQ(sc->index_key[1], c.second_word);
		std::map<key_t3, object *> model;
		for (auto *o : live)
			model[o->key] = o;
		check_against(&a, model);
		// A key that leaves the shortcut early splits it.
		object *odd = make({base[0] ^ 0x10, 0, 0}, 100);
		insert(&a, odd);
		model[odd->key] = odd;
		check_against(&a, model);
		assoc_array_destroy(&a, &ops);
	}
}

TEST_F(AssocArray, DeletingDownCollapsesAndCollectingNothingEmpties)
{
	assoc_array a;
	assoc_array_init(&a);
	std::map<key_t3, object *> model;
	std::mt19937_64 rng(7);
	for (int i = 0; i < 200; i++) {
		key_t3 k{rng() % 4096, 0, 0};
		if (model.count(k))
			continue;
		object *o = make(k, i);
		insert(&a, o);
		model[k] = o;
	}
	while (model.size() > 17) {
		auto it = model.begin();
		std::advance(it, rng() % model.size());
		ASSERT_TRUE(remove(&a, it->first));
		model.erase(it);
	}
	// Seventeen or fewer below the root: one node.
	ASSERT_FALSE(is_shortcut(a.root));
	remove(&a, model.begin()->first);
	model.erase(model.begin());
	check_against(&a, model);
	for (auto *slot : to_node(a.root)->slots) {
		EXPECT_FALSE(slot && is_meta(slot)) << "not collapsed";
	}

	// Grow it again, then collect with an iterator that keeps nothing.
	for (int i = 0; i < 100; i++) {
		key_t3 k{rng(), rng(), 0};
		object *o = make(k, 1000 + i);
		insert(&a, o);
		model[k] = o;
	}
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *, void *) { return false; }, nullptr), 0);
	ASSERT_NE(a.root, nullptr);
	ASSERT_FALSE(is_meta(a.root) && is_shortcut(a.root));
	for (auto *slot : to_node(a.root)->slots) {
		EXPECT_EQ(slot, nullptr);
	}
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	EXPECT_TRUE(live.empty());
	assoc_array_destroy(&a, &ops);
}

TEST_F(AssocArray, ClearReleasesEverything)
{
	assoc_array a;
	assoc_array_init(&a);
	for (unsigned long i = 0; i < 50; i++)
		insert(&a, make({i * 0x1111, i, 0}, static_cast<int>(i)));
	assoc_array_edit *edit = assoc_array_clear(&a, &ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(edit));
	assoc_array_apply_edit(edit);
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	EXPECT_TRUE(live.empty());
}

namespace {

// A user may mark its objects with bit 1 (a keyring marks its links to
// keyrings so); only bit 0 tells a leaf from metadata.
constexpr unsigned long object_mark = 2;

void *marked(object *o)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(o) | object_mark);
}
const object *unmarked(const void *p)
{
	return reinterpret_cast<const object *>(reinterpret_cast<unsigned long>(p) & ~object_mark);
}

const assoc_array_ops marked_ops = {
	get_key_chunk,
	[](const void *obj, int level) { return key_chunk(unmarked(obj)->key, level); },
	[](const void *obj, const void *index_key) { return compare_object(unmarked(obj), index_key); },
	[](const void *obj, const void *index_key) { return diff_objects(unmarked(obj), index_key); },
	[](void *obj) { put(const_cast<object *>(unmarked(obj))); },
};

} // namespace

// A collection that leaves one marked object in a node keeps it as a leaf
// of that node: taken for a shortcut, it became the root itself (its
// object overwritten as a back pointer), and the count read through it
// went through a wild pointer.
TEST_F(AssocArray, CollectionKeepsAMarkedObjectAsALeaf)
{
	const struct {
		int objects; // 17 and more split the root
		int kept_id;
	} cases[] = {{2, 1}, {5, 3}, {16, 0}, {17, 3}, {40, 22}};
	for (auto c : cases) {
		SCOPED_TRACE(c.objects);
		assoc_array a;
		assoc_array_init(&a);
		std::vector<object *> objects;
		for (int i = 0; i < c.objects; i++) {
			// Segments 0-15 once, then 3 and 6 again: the second pass splits.
			object *o = make({static_cast<unsigned long>(i % 16) | (static_cast<unsigned long>(i) << 8), 0, 0},
					 i);
			objects.push_back(o);
			assoc_array_edit *edit = assoc_array_insert(&a, &marked_ops, &o->key, marked(o));
			ASSERT_FALSE(IS_ERR_OR_NULL(edit));
			assoc_array_apply_edit(edit);
		}
		object *kept = objects[c.kept_id];
		const key_t3 kept_key = kept->key;
		int kept_refs = kept->refs;
		auto keep = [](void *obj, void *data) {
			auto *o = const_cast<object *>(unmarked(obj));
			if (o->id != *static_cast<int *>(data))
				return false;
			o->refs++;
			return true;
		};
		int kept_id = c.kept_id;
		ASSERT_EQ(assoc_array_gc(&a, &marked_ops, keep, &kept_id), 0);

		ASSERT_TRUE(is_meta(a.root));
		ASSERT_FALSE(is_shortcut(a.root));
		EXPECT_EQ(a.nr_leaves_on_tree, 1u);
		EXPECT_EQ(to_node(a.root)->nr_leaves_on_branch, 1u);
		EXPECT_EQ(to_node(a.root)->back_pointer, nullptr);
		EXPECT_EQ(assoc_array_find(&a, &marked_ops, &kept_key), marked(kept));
		EXPECT_EQ(kept->refs, kept_refs); // the old tree's reference went, the collector's stays
		EXPECT_EQ(live.size(), 1u);
		assoc_array_destroy(&a, &marked_ops);
		EXPECT_TRUE(live.empty());
	}
}
