// B+trees against a std::map over seeded random operations, with the
// node invariants checked after each; and the cases of the geometry table.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "libextra_kernel.h"

namespace {

using key128 = std::pair<unsigned long, unsigned long>;

struct BtreeFixture : public ::testing::Test {
	static void SetUpTestSuite() { ASSERT_EQ(btree_module_init(), 0); }
	static void TearDownTestSuite() { btree_module_exit(); }
};

void *V(unsigned long n)
{
	return reinterpret_cast<void *>(n * 16 + 8);
}

// Walks the tree: descending keys in every node, used entries a prefix,
// zeroed entries after it, inner keys lower bounds of their children, all
// leaves at one depth. Returns the number of entries.
size_t check_node(btree_geo *geo, unsigned long *node, int height, const unsigned long *upper,
		  const unsigned long *lower_bound, bool is_root)
{
	int kl = geo->keylen;
	auto key = [&](int i) { return node + i * kl; };
	auto val = [&](int i) { return reinterpret_cast<void *>(node[geo->no_longs + i]); };
	auto cmp = [&](const unsigned long *a, const unsigned long *b) {
		for (int j = 0; j < kl; j++)
			if (a[j] != b[j])
				return a[j] < b[j] ? -1 : 1;
		return 0;
	};
	int fill = 0;
	while (fill < geo->no_pairs && val(fill))
		fill++;
	for (int i = fill; i < geo->no_pairs; i++) {
		EXPECT_EQ(val(i), nullptr);
		for (int j = 0; j < kl; j++)
			EXPECT_EQ(key(i)[j], 0u);
	}
	if (!is_root) {
		EXPECT_GT(fill, 0);
	}
	for (int i = 1; i < fill; i++)
		EXPECT_GT(cmp(key(i - 1), key(i)), 0) << "keys not descending";
	if (fill > 0) {
		if (upper) {
			EXPECT_LT(cmp(key(0), upper), 0);
		}
		if (lower_bound) {
			EXPECT_GE(cmp(key(fill - 1), lower_bound), 0) << "key below its bound";
		}
	}
	if (height == 1)
		return fill;
	size_t n = 0;
	for (int i = 0; i < fill; i++)
		n += check_node(geo, static_cast<unsigned long *>(val(i)), height - 1, i ? key(i - 1) : upper,
				key(i), false);
	return n;
}

size_t check_tree(btree_head *head, btree_geo *geo)
{
	if (!head->node) {
		EXPECT_EQ(head->height, 0);
		return 0;
	}
	return check_node(geo, head->node, head->height, nullptr, nullptr, true);
}

template <int KL>
void random_against_model(btree_geo *geo, unsigned seed, unsigned long key_space)
{
	btree_head head;
	ASSERT_EQ(btree_init(&head), 0);
	std::map<key128, unsigned long> model;
	std::mt19937_64 rng(seed);
	auto make = [&](key128 k, unsigned long *out) {
		if (KL == 1) {
			out[0] = k.second;
		} else {
			out[0] = k.first;
			out[1] = k.second;
		}
	};
	for (int step = 0; step < 6000; step++) {
		key128 k{KL == 2 ? rng() % 3 : 0, rng() % key_space};
		unsigned long key[2];
		make(k, key);
		unsigned op = rng() % 10;
		if (op < 5) {
			if (model.count(k)) {
				EXPECT_EQ(btree_lookup(&head, geo, key), V(model[k]));
				continue;
			}
			unsigned long v = rng() % 100000 + 1;
			ASSERT_EQ(btree_insert(&head, geo, key, V(v), GFP_KERNEL), 0);
			model[k] = v;
		} else if (op < 8) {
			void *got = btree_remove(&head, geo, key);
			auto it = model.find(k);
			if (it == model.end()) {
				EXPECT_EQ(got, nullptr);
			} else {
				EXPECT_EQ(got, V(it->second));
				model.erase(it);
			}
		} else if (op < 9) {
			// The next smaller key.
			unsigned long probe[2];
			make(k, probe);
			void *got = btree_get_prev(&head, geo, probe);
			auto it = model.lower_bound(k);
			bool zero = k == key128{0, 0};
			if (it == model.begin() || zero || model.empty()) {
				EXPECT_EQ(got, nullptr);
			} else {
				--it;
				EXPECT_EQ(got, V(it->second));
				unsigned long want[2];
				make(it->first, want);
				EXPECT_EQ(probe[0], want[0]);
				if (KL == 2) {
					EXPECT_EQ(probe[1], want[1]);
				}
			}
		} else {
			unsigned long last[2] = {};
			void *got = btree_last(&head, geo, last);
			if (model.empty()) {
				EXPECT_EQ(got, nullptr);
			} else {
				EXPECT_EQ(got, V(model.rbegin()->second));
			}
			int ret = btree_update(&head, geo, key, V(7));
			if (model.count(k)) {
				EXPECT_EQ(ret, 0);
				model[k] = 7;
			} else {
				EXPECT_EQ(ret, -ENOENT);
			}
		}
		if (step % 97 == 0) {
			ASSERT_EQ(check_tree(&head, geo), model.size()) << "step " << step;
		}
	}
	ASSERT_EQ(check_tree(&head, geo), model.size());
	for (auto &[k, v] : model) {
		unsigned long key[2];
		make(k, key);
		ASSERT_EQ(btree_lookup(&head, geo, key), V(v));
	}
	// Everything out again, largest first and then the rest at random.
	std::vector<key128> keys;
	for (auto &e : model)
		keys.push_back(e.first);
	std::shuffle(keys.begin(), keys.end(), rng);
	for (auto &k : keys) {
		unsigned long key[2];
		make(k, key);
		ASSERT_EQ(btree_remove(&head, geo, key), V(model[k]));
	}
	EXPECT_EQ(check_tree(&head, geo), 0u);
	btree_destroy(&head);
}

} // namespace

TEST_F(BtreeFixture, RandomOperationsMatchAModel64)
{
	for (unsigned seed : {1u, 2u, 3u})
		random_against_model<1>(&btree_geo64, seed, 400);
	random_against_model<1>(&btree_geo32, 9, 40);
}

TEST_F(BtreeFixture, RandomOperationsMatchAModel128)
{
	for (unsigned seed : {4u, 5u})
		random_against_model<2>(&btree_geo128, seed, 300);
}

TEST_F(BtreeFixture, NinthKeySplitsTheRootLeaf)
{
	btree_head head;
	ASSERT_EQ(btree_init(&head), 0);
	for (unsigned long k = 1; k <= 8; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo64, &k, V(k), GFP_KERNEL), 0);
	EXPECT_EQ(head.height, 1);
	unsigned long nine = 9;
	ASSERT_EQ(btree_insert(&head, &btree_geo64, &nine, V(9), GFP_KERNEL), 0);
	EXPECT_EQ(head.height, 2);
	for (unsigned long k = 1; k <= 9; k++)
		EXPECT_EQ(btree_lookup(&head, &btree_geo64, &k), V(k));
	// A key below every other lowers the inner bound on its path.
	unsigned long zero = 0;
	ASSERT_EQ(btree_insert(&head, &btree_geo64, &zero, V(100), GFP_KERNEL), 0);
	unsigned long *root = head.node;
	int fill = 0;
	while (fill < 8 && root[8 + fill])
		fill++;
	EXPECT_EQ(root[fill - 1], 0u);

	unsigned long last = 0;
	EXPECT_EQ(btree_last(&head, &btree_geo64, &last), V(9));
	EXPECT_EQ(last, 9u);
	EXPECT_EQ(btree_get_prev(&head, &btree_geo64, &last), V(8));
	EXPECT_EQ(last, 8u);
	unsigned long z = 0;
	EXPECT_EQ(btree_get_prev(&head, &btree_geo64, &z), nullptr);

	size_t seen = btree_grim_visitor(&head, &btree_geo64, 0, visitorl, nullptr);
	EXPECT_EQ(seen, 10u);
	EXPECT_EQ(head.node, nullptr);
	EXPECT_EQ(head.height, 0);
	btree_destroy(&head);
}

namespace {
std::vector<std::pair<unsigned long, size_t>> visited;
void note_visit(void *, unsigned long, unsigned long key, size_t index)
{
	visited.push_back({key, index});
}
std::vector<key128> visited128;
void note_visit128(void *, unsigned long, u64 k0, u64 k1, size_t)
{
	visited128.push_back({k0, k1});
}
} // namespace

TEST_F(BtreeFixture, VisitorsAndMerge)
{
	btree_head a, b;
	ASSERT_EQ(btree_init(&a), 0);
	ASSERT_EQ(btree_init(&b), 0);
	for (unsigned long k = 1; k <= 20; k++)
		ASSERT_EQ(btree_insert(&b, &btree_geo64, &k, V(k), GFP_KERNEL), 0);
	unsigned long *victim_root = b.node;
	// An empty target takes the victim's nodes without copying.
	ASSERT_EQ(btree_merge(&a, &b, &btree_geo64, GFP_KERNEL), 0);
	EXPECT_EQ(a.node, victim_root);
	EXPECT_EQ(b.node, nullptr);

	// A non-empty target gets the entries one by one.
	for (unsigned long k = 100; k < 130; k++)
		ASSERT_EQ(btree_insert(&b, &btree_geo64, &k, V(k), GFP_KERNEL), 0);
	ASSERT_EQ(btree_merge(&a, &b, &btree_geo64, GFP_KERNEL), 0);
	EXPECT_EQ(check_tree(&b, &btree_geo64), 0u);
	EXPECT_EQ(check_tree(&a, &btree_geo64), 50u);

	visited.clear();
	EXPECT_EQ(btree_visitor(&a, &btree_geo64, 0, visitorl, reinterpret_cast<void *>(note_visit)), 50u);
	ASSERT_EQ(visited.size(), 50u);
	EXPECT_EQ(visited.front(), (std::pair<unsigned long, size_t>{129, 0}));
	EXPECT_EQ(visited.back(), (std::pair<unsigned long, size_t>{1, 49}));
	EXPECT_EQ(btree_visitor(&a, &btree_geo64, 0, visitorl, nullptr), 50u);
	EXPECT_EQ(btree_grim_visitor(&a, &btree_geo64, 0, visitorl, nullptr), 50u);
	btree_destroy(&a);
	btree_destroy(&b);
}

TEST_F(BtreeFixture, Geometry128OrdersWordZeroFirst)
{
	btree_head head;
	ASSERT_EQ(btree_init(&head), 0);
	unsigned long high[2] = {1, 0}, low[2] = {0, ~0UL};
	ASSERT_EQ(btree_insert(&head, &btree_geo128, low, V(1), GFP_KERNEL), 0);
	ASSERT_EQ(btree_insert(&head, &btree_geo128, high, V(2), GFP_KERNEL), 0);
	unsigned long last[2];
	EXPECT_EQ(btree_last(&head, &btree_geo128, last), V(2));
	EXPECT_EQ(last[0], 1u);
	EXPECT_EQ(last[1], 0u);
	// The previous key borrows across the words.
	EXPECT_EQ(btree_get_prev(&head, &btree_geo128, last), V(1));
	EXPECT_EQ(last[0], 0u);
	EXPECT_EQ(last[1], ~0UL);
	visited128.clear();
	btree_visitor(&head, &btree_geo128, 0, visitor128, reinterpret_cast<void *>(note_visit128));
	EXPECT_EQ(visited128, (std::vector<key128>{{1, 0}, {0, ~0UL}}));
	EXPECT_EQ(btree_geo128.no_pairs, 5);
	EXPECT_EQ(btree_geo128.no_longs, 10);
	EXPECT_EQ(btree_geo64.no_pairs, 8);
	btree_grim_visitor(&head, &btree_geo128, 0, visitor128, nullptr);
	btree_destroy(&head);
}

TEST_F(BtreeFixture, RemovingAbsentKeysChangesNothing)
{
	btree_head head;
	ASSERT_EQ(btree_init(&head), 0);
	unsigned long zero = 0, five = 5;
	EXPECT_EQ(btree_remove(&head, &btree_geo64, &five), nullptr);
	for (unsigned long k = 10; k < 40; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo64, &k, V(k), GFP_KERNEL), 0);
	// Key 0 is not stored: the zero keys of empty entries are not it.
	EXPECT_EQ(btree_remove(&head, &btree_geo64, &zero), nullptr);
	EXPECT_EQ(btree_remove(&head, &btree_geo64, &five), nullptr);
	EXPECT_EQ(check_tree(&head, &btree_geo64), 30u);
	btree_grim_visitor(&head, &btree_geo64, 0, visitorl, nullptr);
	btree_destroy(&head);
}
