// zswap's backend operations on a swap type of the tests' own: pages come
// back intact, a second store of a slot replaces the first, pages that do
// not compress go to the device, and invalidation gives the pool back.
// zswap is on only when the boot asks for it (zswap.enabled=1).
#include <varno/errno.h>
#include <varno/frontswap.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/ktest_files.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/swap.h>

#include "ktest_swap_area.h"

extern "C" {
extern struct frontswap_ops zswap_frontswap_ops;
extern u64 zswap_pool_pages;
extern atomic_t zswap_stored_pages;
extern u64 zswap_duplicate_entry;
extern u64 zswap_reject_compress_poor;
extern u64 zswap_written_back_pages;
extern unsigned int zswap_max_pool_percent;
bool zswap_is_enabled(void);
}

namespace {

// No swap area takes the last type in a test boot.
constexpr unsigned int TEST_TYPE = MAX_SWAP_AREAS - 1;

struct page_pair {
	struct page *page = alloc_page(GFP_KERNEL);
	~page_pair()
	{
		if (page)
			__free_page(page);
	}
	unsigned char *bytes() const { return static_cast<unsigned char *>(page_address(page)); }
};

// A compressible page: a pattern of the seed with runs of zeros.
void fill_pattern(unsigned char *p, unsigned int seed)
{
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (i % 64) < 16 ? static_cast<unsigned char>(seed + i / 64) : 0;
}

} // namespace

KTEST(zswap, store_load_duplicate_and_invalidate)
{
	if (!zswap_is_enabled())
		KT_SKIP("zswap is off (boot with zswap.enabled=1)");
	zswap_frontswap_ops.init(TEST_TYPE);
	page_pair src, back;
	KT_ASSERT(src.page && back.page);

	const int stored_before = atomic_read(&zswap_stored_pages);
	const u64 dup_before = zswap_duplicate_entry;

	// Three slots with three patterns load back as stored.
	for (unsigned int offset = 1; offset <= 3; offset++) {
		fill_pattern(src.bytes(), offset);
		KT_ASSERT_EQ(zswap_frontswap_ops.store(TEST_TYPE, offset, src.page), 0);
	}
	KT_EXPECT_EQ(atomic_read(&zswap_stored_pages), stored_before + 3);
	KT_EXPECT(zswap_pool_pages >= 1);
	for (unsigned int offset = 1; offset <= 3; offset++) {
		fill_pattern(src.bytes(), offset);
		memset(back.bytes(), 0xee, PAGE_SIZE);
		KT_ASSERT_EQ(zswap_frontswap_ops.load(TEST_TYPE, offset, back.page), 0);
		KT_EXPECT(memcmp(src.bytes(), back.bytes(), PAGE_SIZE) == 0);
	}

	// Storing slot 2 again replaces its entry and counts one duplicate.
	fill_pattern(src.bytes(), 200);
	KT_ASSERT_EQ(zswap_frontswap_ops.store(TEST_TYPE, 2, src.page), 0);
	KT_EXPECT_EQ(zswap_duplicate_entry, dup_before + 1);
	KT_EXPECT_EQ(atomic_read(&zswap_stored_pages), stored_before + 3);
	KT_ASSERT_EQ(zswap_frontswap_ops.load(TEST_TYPE, 2, back.page), 0);
	KT_EXPECT(memcmp(src.bytes(), back.bytes(), PAGE_SIZE) == 0);

	// Random bytes do not compress below what a zbud page holds: refused,
	// counted, and nothing is kept for the slot.
	const u64 poor_before = zswap_reject_compress_poor;
	prandom_bytes(src.bytes(), PAGE_SIZE);
	KT_EXPECT_EQ(zswap_frontswap_ops.store(TEST_TYPE, 9, src.page), -ENOSPC);
	KT_EXPECT_EQ(zswap_reject_compress_poor, poor_before + 1);
	KT_EXPECT_EQ(zswap_frontswap_ops.load(TEST_TYPE, 9, back.page), -1);

	// Invalidating a slot drops it; the area's invalidation drops the rest
	// and the tree.
	zswap_frontswap_ops.invalidate_page(TEST_TYPE, 1);
	KT_EXPECT_EQ(zswap_frontswap_ops.load(TEST_TYPE, 1, back.page), -1);
	KT_EXPECT_EQ(atomic_read(&zswap_stored_pages), stored_before + 2);
	zswap_frontswap_ops.invalidate_area(TEST_TYPE);
	KT_EXPECT_EQ(atomic_read(&zswap_stored_pages), stored_before);
	// Without a tree the type refuses stores.
	KT_EXPECT_EQ(zswap_frontswap_ops.store(TEST_TYPE, 1, src.page), -ENODEV);
}

KTEST(zswap, a_full_pool_writes_its_oldest_pages_to_the_device)
{
	if (!zswap_is_enabled())
		KT_SKIP("zswap is off (boot with zswap.enabled=1)");
	KtestPrivateFiles files;
	TestSwapArea area;
	KT_ASSERT_EQ(area.result(), 0l);
	page_pair src;
	KT_ASSERT(src.page != nullptr);
	__SetPageLocked(src.page);

	// Slots held by one reference each and out of the swap cache, their
	// pages in zswap: what a swapped-out anonymous page leaves behind.
	constexpr int N = 4;
	swp_entry_t slots[N + 1];
	for (int i = 0; i <= N; i++) {
		slots[i] = get_swap_page();
		KT_ASSERT(slots[i].val != 0);
		KT_ASSERT_EQ(swap_duplicate(slots[i]), 0);
		swapcache_free(slots[i], nullptr);
	}
	for (int i = 0; i < N; i++) {
		fill_pattern(src.bytes(), 40 + i);
		src.page->private_ = slots[i].val;
		KT_ASSERT_EQ(frontswap_store(src.page), 0);
	}

	// No room left: the next store first evicts the oldest pool page,
	// whose pages go to the swap cache and on to the device.
	const unsigned int percent = zswap_max_pool_percent;
	const u64 written = zswap_written_back_pages;
	zswap_max_pool_percent = 0;
	fill_pattern(src.bytes(), 40 + N);
	src.page->private_ = slots[N].val;
	const int stored = frontswap_store(src.page);
	zswap_max_pool_percent = percent;
	KT_EXPECT_EQ(stored, 0);
	KT_ASSERT(zswap_written_back_pages > written);

	// The oldest slot's page left zswap and reads back intact from the
	// swap cache (its write to the device under way or done).
	struct page *back = lookup_swap_cache(slots[0]);
	KT_ASSERT(back != nullptr);
	wait_on_page_writeback(back);
	fill_pattern(src.bytes(), 40);
	KT_EXPECT(memcmp(page_address(back), src.bytes(), PAGE_SIZE) == 0);
	put_page(back);
	page_pair probe;
	KT_ASSERT(probe.page != nullptr);
	KT_EXPECT_EQ(zswap_frontswap_ops.load(swp_type(slots[0]), swp_offset(slots[0]), probe.page), -1);

	for (int i = 0; i <= N; i++)
		free_swap_and_cache(slots[i]);
	__ClearPageLocked(src.page);
	src.page->private_ = 0;
}

// Guest instructions per zswap store (compression into the pool) and per
// load (decompression), on a compressible page; printed, never judged.
KTEST_MANUAL(zswap_bench, store_and_load)
{
	if (!zswap_is_enabled())
		KT_SKIP("zswap is off (boot with zswap.enabled=1)");
	zswap_frontswap_ops.init(TEST_TYPE);
	page_pair src;
	KT_ASSERT(src.page != nullptr);
	fill_pattern(src.bytes(), 7);
	constexpr unsigned long rounds = 2000;

	unsigned long offset = 0;
	bool stored = true;
	const unsigned long long store = ktest_bench_cost(
		[&] { stored = zswap_frontswap_ops.store(TEST_TYPE, ++offset, src.page) == 0 && stored; }, rounds);
	offset = 0;
	bool loaded = true;
	const unsigned long long load = ktest_bench_cost(
		[&] { loaded = zswap_frontswap_ops.load(TEST_TYPE, ++offset, src.page) == 0 && loaded; }, rounds);
	zswap_frontswap_ops.invalidate_area(TEST_TYPE);
	printk("bench: zswap store of one page: %llu instructions\n", store);
	printk("bench: zswap load of one page: %llu instructions\n", load);
	KT_EXPECT(stored && loaded);
}
