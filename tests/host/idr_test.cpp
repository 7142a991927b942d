// IDR and IDA checked against simple models under random operations, and
// their answers to bad identifiers and ranges.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "trees_kernel.h"
#include "trees_support.h"

namespace {

// The layer cache is made once, as at boot.
void init_layer_cache_once()
{
	static bool done;
	if (!done)
		idr_init_cache();
	done = true;
}

void *ptr_for(int id)
{
	return reinterpret_cast<void *>((static_cast<unsigned long>(id) << 4) + 0x100);
}

class Idr : public ::testing::Test {
protected:
	static void SetUpTestSuite() { init_layer_cache_once(); }
	void SetUp() override { idr_init(&idr); }
	void TearDown() override
	{
		idr_destroy(&idr);
		EXPECT_EQ(idr.top, nullptr);
		EXPECT_EQ(idr.layers, 0);
		rcu_barrier();
	}
	struct idr idr;
};

TEST_F(Idr, AllocatesLowestFreeAndReusesIt)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(idr_alloc(&idr, ptr_for(i), 0, 0, GFP_KERNEL), i);
	idr_remove(&idr, 1);
	EXPECT_EQ(idr_find(&idr, 1), nullptr);
	EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 2), ptr_for(2));
}

TEST_F(Idr, RangesAndBadStarts)
{
	EXPECT_EQ(idr_alloc(&idr, ptr_for(300), 300, 301, GFP_KERNEL), 300);
	EXPECT_EQ(idr.layers, 2);
	EXPECT_EQ(idr_alloc(&idr, ptr_for(300), 300, 301, GFP_KERNEL), -ENOSPC) << "range used up";
	EXPECT_EQ(idr_alloc(&idr, ptr_for(5), 5, 5, GFP_KERNEL), -ENOSPC) << "empty range";
	EXPECT_EQ(idr_alloc(&idr, ptr_for(5), 9, 4, GFP_KERNEL), -ENOSPC) << "end before start";
	EXPECT_EQ(idr_alloc(&idr, ptr_for(0), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(idr_alloc(&idr, ptr_for(0), INT_MIN, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(Idr, TopOfTheIdentifierSpace)
{
	EXPECT_EQ(idr_alloc(&idr, ptr_for(1), INT_MAX, 0, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(idr.layers, 4);
	EXPECT_EQ(idr_find(&idr, INT_MAX), ptr_for(1));
	EXPECT_EQ(idr_alloc(&idr, ptr_for(2), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, ptr_for(3), INT_MAX - 1, 0, GFP_KERNEL), INT_MAX - 1);
	int id = INT_MAX - 1;
	EXPECT_EQ(idr_get_next(&idr, &id), ptr_for(3));
	EXPECT_EQ(id, INT_MAX - 1);
	id = INT_MAX;
	EXPECT_EQ(idr_get_next(&idr, &id), ptr_for(1));
	idr_remove(&idr, INT_MAX);
	idr_remove(&idr, INT_MAX - 1);
	EXPECT_TRUE(idr_is_empty(&idr));
}

TEST_F(Idr, CyclicAllocationWrapsToStart)
{
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_for(1), 1, 4, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_for(2), 1, 4, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_for(3), 1, 4, GFP_KERNEL), 3);
	idr_remove(&idr, 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_for(1), 1, 4, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_for(1), 1, 4, GFP_KERNEL), -ENOSPC);
}

TEST_F(Idr, NegativeHugeAndFreeIdentifiers)
{
	EXPECT_EQ(idr_find(&idr, 0), nullptr) << "empty tree";
	ASSERT_EQ(idr_alloc(&idr, ptr_for(7), 7, 0, GFP_KERNEL), 7);
	EXPECT_EQ(idr_find(&idr, -1), nullptr);
	EXPECT_EQ(idr_find(&idr, INT_MIN), nullptr);
	EXPECT_EQ(idr_find(&idr, 256), nullptr) << "above the tree's range";
	EXPECT_EQ(idr_find(&idr, INT_MAX), nullptr);
	EXPECT_EQ(idr_replace(&idr, ptr_for(9), -5), ERR_PTR(-EINVAL));
	EXPECT_EQ(idr_replace(&idr, ptr_for(9), 8), ERR_PTR(-ENOENT)) << "free identifier";
	EXPECT_EQ(idr_replace(&idr, ptr_for(9), 1 << 20), ERR_PTR(-ENOENT)) << "beyond the tree";
	EXPECT_EQ(idr_replace(&idr, ptr_for(9), 7), ptr_for(7));
	EXPECT_EQ(idr_find(&idr, 7), ptr_for(9));

	// Removing what was never allocated warns and changes nothing; a
	// negative identifier is ignored silently.
	trees_host::reset_messages();
	idr_remove(&idr, -3);
	idr_remove(&idr, 8);
	idr_remove(&idr, 1 << 20);
	idr_remove(&idr, INT_MAX);
	EXPECT_EQ(trees_host::messages,
		  "idr_remove called for id=8 which is not allocated.\n"
		  "idr_remove called for id=1048576 which is not allocated.\n"
		  "idr_remove called for id=2147483647 which is not allocated.\n");
	EXPECT_EQ(idr_find(&idr, 7), ptr_for(9));
	EXPECT_EQ(idr.layers, 1);
}

TEST_F(Idr, ShrinksWhenOnlyLowIdentifiersRemain)
{
	ASSERT_EQ(idr_alloc(&idr, ptr_for(3), 3, 0, GFP_KERNEL), 3);
	ASSERT_EQ(idr_alloc(&idr, ptr_for(1), 70000, 0, GFP_KERNEL), 70000);
	EXPECT_EQ(idr.layers, 3);
	idr_remove(&idr, 70000);
	EXPECT_EQ(idr.layers, 1);
	EXPECT_EQ(idr_find(&idr, 3), ptr_for(3));
	idr_remove(&idr, 3);
	EXPECT_EQ(idr.layers, 0);
	EXPECT_EQ(idr.top, nullptr);
}

TEST_F(Idr, PreloadServesAtomicAllocation)
{
	idr_preload(GFP_KERNEL);
	int id = idr_alloc(&idr, ptr_for(1), 1000, 0, GFP_NOWAIT);
	idr_preload_end();
	EXPECT_EQ(id, 1000);
}

int collect(int id, void *p, void *data)
{
	static_cast<std::vector<std::pair<int, void *>> *>(data)->emplace_back(id, p);
	return 0;
}

int stop_at_third(int, void *, void *data)
{
	return ++*static_cast<int *>(data) == 3 ? 42 : 0;
}

TEST_F(Idr, RandomOperationsMatchModel)
{
	std::mt19937 rng(7);
	std::map<int, void *> model;
	auto random_start = [&]() {
		switch (rng() % 4) {
		case 0: return static_cast<int>(rng() % 300);
		case 1: return static_cast<int>(rng() % 70000);
		case 2: return static_cast<int>(rng() % (1 << 24));
		default: return static_cast<int>(rng() & INT_MAX);
		}
	};

	for (int op = 0; op < 5000; op++) {
		unsigned kind = rng() % 10;
		if (kind < 5) {
			int start = random_start();
			int end = rng() % 3 ? 0 : start + static_cast<int>(rng() % 600);
			if (end < 0)
				end = 0;
			int expect = -ENOSPC;
			long limit = end > 0 ? end : static_cast<long>(INT_MAX) + 1;
			for (long c = start; c < limit; c++)
				if (!model.count(static_cast<int>(c))) {
					expect = static_cast<int>(c);
					break;
				}
			void *p = ptr_for(op);
			int id = idr_alloc(&idr, p, start, end, GFP_KERNEL);
			ASSERT_EQ(id, expect) << "start " << start << " end " << end;
			if (id >= 0)
				model[id] = p;
		} else if (kind < 8 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, static_cast<long>(rng() % model.size()));
			idr_remove(&idr, it->first);
			model.erase(it);
		} else if (kind < 9 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, static_cast<long>(rng() % model.size()));
			void *p = ptr_for(op + 100000);
			EXPECT_EQ(idr_replace(&idr, p, it->first), it->second);
			it->second = p;
		} else {
			int id = random_start();
			auto it = model.find(id);
			EXPECT_EQ(idr_find(&idr, id), it == model.end() ? nullptr : it->second);
			int next = id;
			void *p = idr_get_next(&idr, &next);
			auto jt = model.lower_bound(id);
			if (jt == model.end()) {
				EXPECT_EQ(p, nullptr);
			} else {
				EXPECT_EQ(p, jt->second);
				EXPECT_EQ(next, jt->first);
			}
		}

		if (op % 250 == 0) {
			std::vector<std::pair<int, void *>> seen;
			EXPECT_EQ(idr_for_each(&idr, collect, &seen), 0);
			EXPECT_EQ(seen, (std::vector<std::pair<int, void *>>(model.begin(), model.end())));
			EXPECT_EQ(idr_is_empty(&idr), model.empty());
			for (auto &e : model)
				ASSERT_EQ(idr_find(&idr, e.first), e.second);
		}
	}
	if (model.size() >= 3) {
		int calls = 0;
		EXPECT_EQ(idr_for_each(&idr, stop_at_third, &calls), 42);
		EXPECT_EQ(calls, 3);
	}
}

class Ida : public ::testing::Test {
protected:
	static void SetUpTestSuite() { init_layer_cache_once(); }
	void SetUp() override { ida_init(&ida); }
	void TearDown() override
	{
		ida_destroy(&ida);
		rcu_barrier();
	}
	struct ida ida;
};

TEST_F(Ida, SimpleGetCountsUpAndHonoursTheEnd)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
	for (int i = 0; i < 3; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));

	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ida_simple_get(&ida, 0, 3, GFP_KERNEL), i);
	EXPECT_EQ(ida_simple_get(&ida, 0, 3, GFP_KERNEL), -ENOSPC);
	for (int i = 0; i < 3; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));
}

TEST_F(Ida, BadRangesAreRefused)
{
	EXPECT_EQ(ida_simple_get(&ida, 5, 5, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_simple_get(&ida, 9, 3, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_simple_get(&ida, 0x80000000U, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(ida_simple_get(&ida, 0, 0x90000000U, GFP_KERNEL), -EINVAL);
	int id;
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	EXPECT_EQ(ida_get_new_above(&ida, -1, &id), -EINVAL);
	// Removing identifiers never handed out warns and changes nothing.
	trees_host::reset_messages();
	ida_remove(&ida, 0);
	ida_remove(&ida, INT_MAX);
	EXPECT_EQ(trees_host::messages,
		  "ida_remove called for id=0 which is not allocated.\n"
		  "ida_remove called for id=2147483647 which is not allocated.\n");
	ida_remove(&ida, -1);
	ida_simple_remove(&ida, 0x80000001U);
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	ida_simple_remove(&ida, 0);
}

TEST_F(Ida, RemovingAFreeIdentifierBesideUsedOnesWarnsAndKeepsThem)
{
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
	ida_simple_remove(&ida, 1);
	trees_host::reset_messages();
	ida_simple_remove(&ida, 1);
	ida_simple_remove(&ida, 5);
	EXPECT_EQ(trees_host::messages,
		  "ida_remove called for id=1 which is not allocated.\n"
		  "ida_remove called for id=5 which is not allocated.\n");
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1) << "the freed identifier comes back";
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 3) << "0 and 2 stayed in use";
	for (int i = 0; i < 4; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));
}

TEST_F(Ida, TopOfTheRange)
{
	int id = ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL);
	EXPECT_EQ(id, INT_MAX);
	EXPECT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	ida_simple_remove(&ida, INT_MAX);
}

TEST_F(Ida, SimpleGetLeavesOneSpareLayerFewerThanAPreload)
{
	// Spare layers after each step: the first identifier builds the one
	// leaf, a preload fills the list, and the jump to the top of the range
	// builds two new tops and two children from the spares.
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(ida.idr.id_free_cnt, 6);
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(ida.idr.id_free_cnt, 7);
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	EXPECT_EQ(ida.idr.id_free_cnt, 8);
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(ida.idr.id_free_cnt, 7);
	ASSERT_EQ(ida_simple_get(&ida, INT_MAX, 0, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(ida.idr.layers, 3);
	EXPECT_EQ(ida.idr.id_free_cnt, 3);
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 3);
	EXPECT_EQ(ida.idr.id_free_cnt, 7);
	int id;
	ASSERT_EQ(ida_get_new_above(&ida, 0, &id), 0);
	EXPECT_EQ(id, 4);
	EXPECT_EQ(ida.idr.id_free_cnt, 6) << "the plain allocation gives one back";
	ida_remove(&ida, 4);
	for (int i = 0; i < 4; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));
	ida_simple_remove(&ida, INT_MAX);
}

// Spare layers wait on the free list unzeroed and are zeroed when taken
// into the tree: with every spare filled with junk (its link kept), a
// jump that builds new tops and children still gives the right answers
// and a tree that empties.
TEST_F(Ida, SparesHoldingJunkAreZeroedWhenTaken)
{
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	int spares = 0;
	for (struct idr_layer *p = ida.idr.id_free; p; p = p->ary[0], spares++) {
		struct idr_layer *link = p->ary[0];
		std::memset(static_cast<void *>(p), 0xa5, sizeof(*p));
		p->ary[0] = link;
	}
	ASSERT_EQ(spares, 8);
	const int far = 960 * 256 * 3 + 5;
	ASSERT_EQ(ida_simple_get(&ida, static_cast<unsigned>(far), 0, GFP_KERNEL), far);
	EXPECT_EQ(ida.idr.layers, 2);
	ASSERT_EQ(ida_simple_get(&ida, static_cast<unsigned>(far), 0, GFP_KERNEL), far + 1);
	ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
	// Nothing but the three slots in use is found in the tree.
	std::vector<int> slots;
	idr_for_each(&ida.idr, [](int id, void *, void *data) {
		static_cast<std::vector<int> *>(data)->push_back(id);
		return 0;
	}, &slots);
	EXPECT_EQ(slots, (std::vector<int>{0, far / 960}));
	for (int id : {0, 1, far, far + 1})
		ida_simple_remove(&ida, static_cast<unsigned>(id));
	EXPECT_EQ(ida.idr.top, nullptr);
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	ida_simple_remove(&ida, 0);
}

// A bitmap whose bits are all set from the start offset on, with some of
// those below it clear, is passed over without a search; one clear bit at
// or after the offset must still be found, whatever is set below it.
TEST_F(Ida, StartInsideAFirstBitmapThatNeverFills)
{
	// Identifiers from 1: the first bitmap holds 959 and never fills.
	for (int i = 1; i <= 1000; i++)
		ASSERT_EQ(ida_simple_get(&ida, 1, 0, GFP_KERNEL), i);
	ida_simple_remove(&ida, 959);
	EXPECT_EQ(ida_simple_get(&ida, 1, 0, GFP_KERNEL), 959) << "the last bit of the first bitmap";
	ida_simple_remove(&ida, 1);
	EXPECT_EQ(ida_simple_get(&ida, 2, 0, GFP_KERNEL), 1001) << "the clear bit lies below the start";
	EXPECT_EQ(ida_simple_get(&ida, 1, 0, GFP_KERNEL), 1);
	// Starts within the first word with bits below them clear or set.
	struct Case {
		unsigned start;
		int freed;
		int expect;
	};
	const Case cases[] = {
		{0, -1, 0},	 // bit 0 was clear all along
		{5, 3, 1002},	 // a clear bit below the start is not taken
		{3, -1, 3},	 // it is when the start reaches it
		{63, 63, 63},	 // the last bit of the first word
		{64, -1, 1003},	 // the first bit of the second word, searched
	};
	for (const Case &c : cases) {
		if (c.freed >= 0)
			ida_simple_remove(&ida, static_cast<unsigned>(c.freed));
		EXPECT_EQ(ida_simple_get(&ida, c.start, 0, GFP_KERNEL), c.expect) << "start " << c.start;
	}
	for (int i = 0; i <= 1003; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));
	EXPECT_EQ(ida.idr.top, nullptr);
}

// When the bitmap at the start is full from the offset on, the next slot
// comes from the same leaf while it has one not marked full, passing over
// full ones; past the leaf's last slot the search starts again from the
// top and grows the tree.
TEST_F(Ida, FullBitmapGoesOnAtTheNextSlotOfItsLeafOrAbove)
{
	// Slot 1 (960..1919) full, and 959 taken.
	for (int i = 960; i < 1920; i++)
		ASSERT_EQ(ida_simple_get(&ida, 960, 0, GFP_KERNEL), i);
	ASSERT_EQ(ida_simple_get(&ida, 959, 0, GFP_KERNEL), 959);
	EXPECT_EQ(ida_simple_get(&ida, 959, 0, GFP_KERNEL), 1920) << "slot 1 is passed over";
	// The last identifier of the leaf's last slot, then the first of the
	// next leaf, under a new top.
	const int last = 960 * 256 - 1;
	ASSERT_EQ(ida_simple_get(&ida, static_cast<unsigned>(last), 0, GFP_KERNEL), last);
	EXPECT_EQ(ida.idr.layers, 1);
	EXPECT_EQ(ida_simple_get(&ida, static_cast<unsigned>(last), 0, GFP_KERNEL), last + 1);
	EXPECT_EQ(ida.idr.layers, 2);
	for (int id = 959; id <= 1920; id++)
		ida_simple_remove(&ida, static_cast<unsigned>(id));
	ida_simple_remove(&ida, static_cast<unsigned>(last));
	ida_simple_remove(&ida, static_cast<unsigned>(last + 1));
	EXPECT_EQ(ida.idr.top, nullptr);
}

TEST_F(Ida, BitmapsSplitAt960AndReturnToTheSpare)
{
	for (int i = 0; i < 961; i++)
		ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
	// 959 and 960 live in different bitmaps: different IDR slots.
	EXPECT_NE(idr_find(&ida.idr, 959 / 960), idr_find(&ida.idr, 960 / 960));
	struct ida_bitmap *second = static_cast<struct ida_bitmap *>(idr_find(&ida.idr, 1));
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->nr_busy, 1);

	struct ida_bitmap *spare = ida.free_bitmap;
	ida_simple_remove(&ida, 960);
	EXPECT_EQ(idr_find(&ida.idr, 1), nullptr);
	if (!spare) {
		EXPECT_EQ(ida.free_bitmap, second) << "the emptied bitmap becomes the spare";
	}
	for (int i = 0; i < 960; i++)
		ida_simple_remove(&ida, static_cast<unsigned>(i));
}

TEST_F(Ida, RandomOperationsMatchModel)
{
	std::mt19937 rng(11);
	std::set<int> model;
	for (int op = 0; op < 6000; op++) {
		if (model.empty() || rng() % 3) {
			unsigned start = rng() % 4 ? rng() % 3000 : rng() % 100000;
			unsigned end = rng() % 2 ? 0 : start + 1 + rng() % 2000;
			int expect = -ENOSPC;
			long limit = end ? end : static_cast<long>(INT_MAX) + 1;
			for (long c = start; c < limit; c++)
				if (!model.count(static_cast<int>(c))) {
					expect = static_cast<int>(c);
					break;
				}
			int id = ida_simple_get(&ida, start, end, GFP_KERNEL);
			ASSERT_EQ(id, expect) << "start " << start << " end " << end;
			if (id >= 0)
				model.insert(id);
		} else {
			auto it = model.begin();
			std::advance(it, static_cast<long>(rng() % model.size()));
			ida_simple_remove(&ida, static_cast<unsigned>(*it));
			model.erase(it);
		}
	}
	for (int id : model)
		ida_simple_remove(&ida, static_cast<unsigned>(id));
	EXPECT_EQ(ida.idr.top, nullptr);
}

} // namespace
