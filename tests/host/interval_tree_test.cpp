// The interval trees of mappings against a brute-force model: every query
// returns exactly the mappings that overlap it, in order of first offset
// with equal firsts in insertion order, across inserts, inserts after a
// given mapping and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "mmap_kernel.h"

namespace interval_tree_test {

constexpr unsigned long PG = 4096;

// A mapping of pages pages from page offset pgoff (its address is
// irrelevant to the tree: only the offsets count).
std::unique_ptr<vm_area_struct> mapping(unsigned long pgoff, unsigned long pages)
{
	auto v = std::make_unique<vm_area_struct>();
	v->vm_start = 0x100000;
	v->vm_end = v->vm_start + pages * PG;
	v->vm_pgoff = pgoff;
	return v;
}

std::vector<vm_area_struct *> query(struct rb_root *root, unsigned long first, unsigned long last)
{
	std::vector<vm_area_struct *> out;
	for (auto *v = vma_interval_tree_iter_first(root, first, last); v;
	     v = vma_interval_tree_iter_next(v, first, last))
		out.push_back(v);
	return out;
}

TEST(IntervalTree, EmptyTreeFindsNothing)
{
	struct rb_root root = RB_ROOT;
	EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0UL), nullptr);
}

TEST(IntervalTree, OnePageQueriesAtAndBesideTheEnds)
{
	struct rb_root root = RB_ROOT;
	auto v = mapping(10, 5); // offsets 10..14
	vma_interval_tree_insert(v.get(), &root);
	struct {
		unsigned long page;
		bool found;
	} cases[] = {{9, false}, {10, true}, {14, true}, {15, false}};
	for (const auto &c : cases)
		EXPECT_EQ(vma_interval_tree_iter_first(&root, c.page, c.page) == v.get(), c.found) << c.page;
	vma_interval_tree_remove(v.get(), &root);
	EXPECT_EQ(root.rb_node, nullptr);
}

TEST(IntervalTree, EqualFirstsComeInInsertionOrderAndInsertAfterFollowsItsMapping)
{
	struct rb_root root = RB_ROOT;
	auto a = mapping(0, 4), b = mapping(0, 4), c = mapping(0, 4), child = mapping(0, 4);
	vma_interval_tree_insert(a.get(), &root);
	vma_interval_tree_insert(b.get(), &root);
	vma_interval_tree_insert(c.get(), &root);
	// A fork child goes right behind its parent, ahead of later ones.
	vma_interval_tree_insert_after(child.get(), a.get(), &root);
	const std::vector<vm_area_struct *> want = {a.get(), child.get(), b.get(), c.get()};
	EXPECT_EQ(query(&root, 2, 2), want);
}

TEST(IntervalTree, AnEarlyEndingNodeDoesNotHideALaterOverlap)
{
	struct rb_root root = RB_ROOT;
	// The long mapping starts first; shorter ones after it end before the
	// query, and one more long one starts later and overlaps.
	std::vector<std::unique_ptr<vm_area_struct>> maps;
	maps.push_back(mapping(0, 2));
	maps.push_back(mapping(1, 100));
	maps.push_back(mapping(2, 1));
	maps.push_back(mapping(3, 1));
	maps.push_back(mapping(4, 1));
	maps.push_back(mapping(50, 60));
	for (auto &m : maps)
		vma_interval_tree_insert(m.get(), &root);
	const std::vector<vm_area_struct *> want = {maps[1].get(), maps[5].get()};
	EXPECT_EQ(query(&root, 60, 60), want);
}

TEST(IntervalTree, RandomTreesAnswerLikeTheModel)
{
	std::mt19937 rng(12345);
	struct rb_root root = RB_ROOT;
	std::vector<std::unique_ptr<vm_area_struct>> owned;
	// The model: the mappings in tree order (first offset, then insertion).
	std::vector<vm_area_struct *> model;
	auto insert_model = [&](vm_area_struct *v, vm_area_struct *after) {
		auto at = after ? std::find(model.begin(), model.end(), after) + 1
				: std::upper_bound(model.begin(), model.end(), v,
						   [](vm_area_struct *x, vm_area_struct *y) {
							   return vma_start_pgoff(x) < vma_start_pgoff(y);
						   });
		model.insert(at, v);
	};
	for (int step = 0; step < 3000; step++) {
		const unsigned op = rng() % 10;
		if (op < 5 || model.empty()) {
			owned.push_back(mapping(rng() % 200, 1 + rng() % 30));
			vma_interval_tree_insert(owned.back().get(), &root);
			insert_model(owned.back().get(), nullptr);
		} else if (op < 7) {
			// As at fork: the same offsets as the mapping it follows
			// (the ancestors' subtree values are already high enough).
			vm_area_struct *prev = model[rng() % model.size()];
			owned.push_back(mapping(prev->vm_pgoff, (prev->vm_end - prev->vm_start) / PG));
			vma_interval_tree_insert_after(owned.back().get(), prev, &root);
			insert_model(owned.back().get(), prev);
		} else {
			const size_t i = rng() % model.size();
			vma_interval_tree_remove(model[i], &root);
			model.erase(model.begin() + static_cast<long>(i));
		}
		const unsigned long first = rng() % 240;
		const unsigned long last = first + (rng() % 4 ? 0 : rng() % 20);
		std::vector<vm_area_struct *> want;
		for (auto *v : model)
			if (vma_start_pgoff(v) <= last && vma_last_pgoff(v) >= first)
				want.push_back(v);
		ASSERT_EQ(query(&root, first, last), want) << "step " << step;
	}
}

} // namespace interval_tree_test
