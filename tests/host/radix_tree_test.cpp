// Radix trees with tags, checked against a map model under random
// operations, and at the edges of the index space.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "trees_kernel.h"

namespace {

void *item_for(unsigned long index)
{
	// Distinct, even, never dereferenced.
	return reinterpret_cast<void *>((index << 3) + 0x1000);
}

class RadixTree : public ::testing::Test {
protected:
	static void SetUpTestSuite() { radix_tree_init(); }
	void SetUp() override { INIT_RADIX_TREE(&root, GFP_KERNEL); }
	void TearDown() override
	{
		// Empty the tree and let the retired nodes go.
		void *results[64];
		unsigned long indices[64];
		void **slots[64];
		unsigned n;
		while ((n = radix_tree_gang_lookup_slot(&root, slots, indices, 0, 64)) != 0)
			for (unsigned i = 0; i < n; i++)
				radix_tree_delete(&root, indices[i]);
		(void)results;
		EXPECT_EQ(root.rnode, nullptr);
		rcu_barrier();
	}
	struct radix_tree_root root;
};

TEST_F(RadixTree, IndexZeroLivesInTheRootThenShares)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, item_for(0)), 0);
	EXPECT_EQ(root.height, 0U);
	EXPECT_EQ(root.rnode, item_for(0)) << "a single item at index 0 is stored directly";
	EXPECT_EQ(radix_tree_lookup(&root, 0), item_for(0));
	EXPECT_EQ(radix_tree_lookup(&root, 1), nullptr);

	ASSERT_EQ(radix_tree_insert(&root, 1, item_for(1)), 0);
	EXPECT_EQ(root.height, 1U);
	EXPECT_TRUE(radix_tree_is_indirect_ptr(root.rnode));
	EXPECT_EQ(radix_tree_lookup(&root, 0), item_for(0));
	EXPECT_EQ(radix_tree_lookup(&root, 1), item_for(1));
}

TEST_F(RadixTree, GrowsForIndex64AndShrinksBack)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, item_for(0)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 64, item_for(64)), 0);
	EXPECT_EQ(root.height, 2U);
	EXPECT_EQ(radix_tree_delete(&root, 64), item_for(64));
	EXPECT_EQ(root.height, 0U) << "only index 0 remains: it lives in the root again";
	EXPECT_EQ(root.rnode, item_for(0));

	ASSERT_EQ(radix_tree_insert(&root, 1, item_for(1)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 64, item_for(64)), 0);
	EXPECT_EQ(radix_tree_delete(&root, 64), item_for(64));
	EXPECT_EQ(root.height, 1U);
}

TEST_F(RadixTree, OccupiedIndexIsRefused)
{
	ASSERT_EQ(radix_tree_insert(&root, 5, item_for(5)), 0);
	EXPECT_EQ(radix_tree_insert(&root, 5, item_for(6)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 5), item_for(5));
}

TEST_F(RadixTree, TopOfTheIndexSpace)
{
	const unsigned long top = ~0UL;
	ASSERT_EQ(radix_tree_insert(&root, top, item_for(7)), 0);
	EXPECT_EQ(root.height, 11U);
	ASSERT_EQ(radix_tree_insert(&root, 3, item_for(3)), 0);
	EXPECT_EQ(radix_tree_lookup(&root, top), item_for(7));
	EXPECT_EQ(radix_tree_lookup(&root, top - 1), nullptr);

	// A walk from near the top ends after the last index, without
	// wrapping round to 3.
	void *results[4];
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, top - 70, 4), 1U);
	EXPECT_EQ(results[0], item_for(7));
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, top, 4), 1U);
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 4), 2U);

	radix_tree_tag_set(&root, top, 2);
	EXPECT_EQ(radix_tree_tag_get(&root, top, 2), 1);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, top, 4, 2), 1U);
	unsigned long first = top;
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, top, 10, 2, 0), 1UL);
	EXPECT_EQ(first, 0UL) << "the next start wraps past the last index";
	EXPECT_EQ(radix_tree_tag_get(&root, top, 0), 1);
	EXPECT_EQ(radix_tree_locate_item(&root, item_for(7)), top);
	EXPECT_EQ(radix_tree_delete(&root, top), item_for(7));
	EXPECT_EQ(root.height, 1U) << "index 3 alone needs one node";
	EXPECT_EQ(radix_tree_tagged(&root, 2), 0);
}

TEST_F(RadixTree, GangLookupSkipsHoles)
{
	for (unsigned long i : {0UL, 3UL, 70UL, 71UL})
		ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
	void *results[10];
	ASSERT_EQ(radix_tree_gang_lookup(&root, results, 5, 10), 2U);
	EXPECT_EQ(results[0], item_for(70));
	EXPECT_EQ(results[1], item_for(71));
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0U);
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 3), 3U);
}

TEST_F(RadixTree, TagsPropagateToTheRoot)
{
	for (unsigned long i : {0UL, 3UL, 70UL, 71UL})
		ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
	radix_tree_tag_set(&root, 3, 1);
	radix_tree_tag_set(&root, 70, 1);
	EXPECT_EQ(radix_tree_tag_clear(&root, 3, 1), item_for(3));
	EXPECT_EQ(radix_tree_tagged(&root, 1), 1) << "70 still carries the tag";
	radix_tree_tag_clear(&root, 70, 1);
	EXPECT_EQ(radix_tree_tagged(&root, 1), 0);
	EXPECT_EQ(radix_tree_tag_clear(&root, 500, 1), nullptr) << "absent entry";
	EXPECT_EQ(radix_tree_tag_get(&root, 1UL << 40, 0), 0) << "index beyond the tree";
}

TEST_F(RadixTree, RangeTagStopsAtTheCount)
{
	for (unsigned long i : {10UL, 20UL, 30UL})
		ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
	radix_tree_tag_set(&root, 10, 0);
	radix_tree_tag_set(&root, 20, 0);
	unsigned long first = 0;
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 100, 1, 0, 2), 1UL);
	EXPECT_EQ(first, 11UL);
	EXPECT_EQ(radix_tree_tag_get(&root, 10, 2), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 20, 2), 0);
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 100, 10, 0, 2), 1UL);
	EXPECT_EQ(radix_tree_tag_get(&root, 20, 2), 1);
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 100, 0, 0, 2), 0UL);
}

TEST_F(RadixTree, DeleteItemChecksTheItem)
{
	ASSERT_EQ(radix_tree_insert(&root, 9, item_for(9)), 0);
	EXPECT_EQ(radix_tree_delete_item(&root, 9, item_for(8)), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 9), item_for(9));
	EXPECT_EQ(radix_tree_delete_item(&root, 9, item_for(9)), item_for(9));
	EXPECT_EQ(radix_tree_delete(&root, 9), nullptr);
}

TEST_F(RadixTree, PreloadFeedsAtomicInsertions)
{
	struct radix_tree_root atomic_root = RADIX_TREE_INIT(GFP_ATOMIC);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	for (unsigned long i = 0; i < 200; i += 7)
		ASSERT_EQ(radix_tree_insert(&atomic_root, i << 12, item_for(i)), 0);
	radix_tree_preload_end();
	for (unsigned long i = 0; i < 200; i += 7) {
		EXPECT_EQ(radix_tree_lookup(&atomic_root, i << 12), item_for(i));
		radix_tree_delete(&atomic_root, i << 12);
	}
	EXPECT_EQ(atomic_root.rnode, nullptr);
}

TEST_F(RadixTree, ContiguousWalkStopsAtTheFirstHole)
{
	for (unsigned long i : {4UL, 5UL, 6UL, 8UL})
		ASSERT_EQ(radix_tree_insert(&root, i, item_for(i)), 0);
	struct radix_tree_iter iter;
	void **slot;
	std::vector<unsigned long> seen;
	radix_tree_for_each_contig(slot, &root, &iter, 4)
		seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{4, 5, 6}));
	seen.clear();
	radix_tree_for_each_slot(slot, &root, &iter, 0)
		seen.push_back(iter.index);
	EXPECT_EQ(seen, (std::vector<unsigned long>{4, 5, 6, 8}));
}

// Random operations against a model of items and three tag sets.
TEST_F(RadixTree, RandomOperationsMatchModel)
{
	std::mt19937_64 rng(42);
	struct entry_state {
		bool tags[RADIX_TREE_MAX_TAGS] = {};
	};
	std::map<unsigned long, entry_state> model;

	auto random_index = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0: return rng() % 64;
		case 1: return rng() % 5000;
		case 2: return rng() % (1UL << 20);
		default: return rng(); // anywhere, the top included
		}
	};
	auto pick_existing = [&]() -> unsigned long {
		auto it = model.begin();
		std::advance(it, static_cast<long>(rng() % model.size()));
		return it->first;
	};

	for (int op = 0; op < 8000; op++) {
		unsigned kind = static_cast<unsigned>(rng() % 10);
		if (kind < 4 || model.empty()) {
			unsigned long i = random_index();
			int err = radix_tree_insert(&root, i, item_for(i));
			if (model.count(i)) {
				EXPECT_EQ(err, -EEXIST);
			} else {
				ASSERT_EQ(err, 0);
				model[i] = entry_state{};
			}
		} else if (kind < 6) {
			unsigned long i = rng() % 2 ? pick_existing() : random_index();
			void *got = radix_tree_delete(&root, i);
			EXPECT_EQ(got, model.count(i) ? item_for(i) : nullptr);
			model.erase(i);
		} else if (kind < 8) {
			unsigned long i = pick_existing();
			unsigned tag = static_cast<unsigned>(rng() % RADIX_TREE_MAX_TAGS);
			if (rng() % 2) {
				EXPECT_EQ(radix_tree_tag_set(&root, i, tag), item_for(i));
				model[i].tags[tag] = true;
			} else {
				EXPECT_EQ(radix_tree_tag_clear(&root, i, tag), item_for(i));
				model[i].tags[tag] = false;
			}
		} else {
			// Lookups and walks from a random start.
			unsigned long i = random_index();
			EXPECT_EQ(radix_tree_lookup(&root, i), model.count(i) ? item_for(i) : nullptr);
			unsigned tag = static_cast<unsigned>(rng() % RADIX_TREE_MAX_TAGS);
			EXPECT_EQ(radix_tree_tag_get(&root, i, tag), model.count(i) && model[i].tags[tag] ? 1 : 0);

			void *results[16];
			unsigned n = radix_tree_gang_lookup(&root, results, i, 16);
			auto it = model.lower_bound(i);
			for (unsigned k = 0; k < n; k++, ++it) {
				ASSERT_NE(it, model.end());
				EXPECT_EQ(results[k], item_for(it->first));
			}
			if (n < 16) {
				EXPECT_EQ(it, model.end());
			}

			n = radix_tree_gang_lookup_tag(&root, results, i, 16, tag);
			std::vector<void *> expect;
			for (auto jt = model.lower_bound(i); jt != model.end() && expect.size() < 16; ++jt)
				if (jt->second.tags[tag])
					expect.push_back(item_for(jt->first));
			EXPECT_EQ(std::vector<void *>(results, results + n), expect);
		}

		if (op % 500 == 0) {
			for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
				bool any = false;
				for (auto &e : model)
					any |= e.second.tags[tag];
				EXPECT_EQ(radix_tree_tagged(&root, tag), any ? 1 : 0) << "summary tag " << tag;
			}
		}
	}
	rcu_barrier();
}

} // namespace
