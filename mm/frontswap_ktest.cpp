// Frontswap's bookkeeping over a recording backend, on a swap type of the
// tests' own: the per-slot bits and page count, a duplicate store, a
// failed store that drops the backend's stale copy, write-through, and
// invalidation of a slot and of the area.
#include <varno/bitmap.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/frontswap.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pagemap.h>

namespace {

constexpr unsigned int TEST_TYPE = MAX_SWAP_AREAS - 1;
constexpr unsigned int TEST_SLOTS = 128;

struct backend_log {
	int inits, stores, loads, invalidated_pages, invalidated_areas;
	int store_result;
	unsigned long last_offset;
};
constinit backend_log seen;

void rec_init(unsigned int) { seen.inits++; }
int rec_store(unsigned int, unsigned long offset, struct page *)
{
	seen.stores++;
	seen.last_offset = offset;
	return seen.store_result;
}
int rec_load(unsigned int, unsigned long, struct page *)
{
	seen.loads++;
	return 0;
}
void rec_invalidate_page(unsigned int, unsigned long) { seen.invalidated_pages++; }
void rec_invalidate_area(unsigned int) { seen.invalidated_areas++; }

constinit struct frontswap_ops recording_ops = {
	.init = rec_init,
	.store = rec_store,
	.load = rec_load,
	.invalidate_page = rec_invalidate_page,
	.invalidate_area = rec_invalidate_area,
};

} // namespace

KTEST(frontswap, slot_bits_follow_stores_loads_and_invalidations)
{
	if (swap_info[TEST_TYPE])
		KT_SKIP("the last swap type is in use");
	seen = {};
	// An area record of the test's own, enough for frontswap's view.
	static struct swap_info_struct sis;
	static unsigned long map[BITS_TO_LONGS(TEST_SLOTS)];
	sis = {};
	sis.type = TEST_TYPE;
	sis.max = TEST_SLOTS;
	swap_info[TEST_TYPE] = &sis;

	struct frontswap_ops *previous = frontswap_register_ops(&recording_ops);
	KT_ASSERT(!IS_ERR(previous));
	frontswap_init(TEST_TYPE, map);
	KT_EXPECT_EQ(seen.inits, 1);

	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page != nullptr);
	__SetPageLocked(page);
	page->private_ = swp_entry(TEST_TYPE, 5).val;

	// A store sets the slot's bit once, however often it is repeated.
	KT_EXPECT_EQ(frontswap_store(page), 0);
	KT_EXPECT_EQ(seen.last_offset, 5ul);
	KT_EXPECT(frontswap_test(&sis, 5));
	KT_EXPECT_EQ(frontswap_store(page), 0);
	KT_EXPECT_EQ(atomic_read(&sis.frontswap_pages), 1);

	// A load goes to the backend only for a slot it holds.
	KT_EXPECT_EQ(frontswap_load(page), 0);
	KT_EXPECT_EQ(seen.loads, 1);
	page->private_ = swp_entry(TEST_TYPE, 6).val;
	KT_EXPECT_EQ(frontswap_load(page), -1);
	KT_EXPECT_EQ(seen.loads, 1);

	// A failed store of a slot held before drops the stale copy.
	page->private_ = swp_entry(TEST_TYPE, 5).val;
	seen.store_result = -ENOMEM;
	KT_EXPECT_EQ(frontswap_store(page), -ENOMEM);
	KT_EXPECT(!frontswap_test(&sis, 5));
	KT_EXPECT_EQ(atomic_read(&sis.frontswap_pages), 0);
	KT_EXPECT_EQ(seen.invalidated_pages, 1);

	// Write-through: the page goes to the device as well.
	seen.store_result = 0;
	frontswap_writethrough(true);
	KT_EXPECT_EQ(frontswap_store(page), -1);
	frontswap_writethrough(false);
	KT_EXPECT(frontswap_test(&sis, 5));

	// Freeing the slot invalidates it; switching the area off clears all.
	frontswap_invalidate_page(TEST_TYPE, 5);
	KT_EXPECT(!frontswap_test(&sis, 5));
	KT_EXPECT_EQ(seen.invalidated_pages, 2);
	page->private_ = swp_entry(TEST_TYPE, 9).val;
	KT_EXPECT_EQ(frontswap_store(page), 0);
	frontswap_invalidate_area(TEST_TYPE);
	KT_EXPECT_EQ(seen.invalidated_areas, 1);
	KT_EXPECT_EQ(atomic_read(&sis.frontswap_pages), 0);
	KT_EXPECT(bitmap_empty(map, TEST_SLOTS));

	__ClearPageLocked(page);
	page->private_ = 0;
	__free_page(page);
	frontswap_register_ops(previous);
	swap_info[TEST_TYPE] = nullptr;
}
