// zbud and zsmalloc on real pages: two objects a zbud page, the size
// limit, eviction of the oldest page (including a free that lands while
// the page is being evicted), and zsmalloc objects that straddle two pages
// reaching both through the per-processor copy.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/zbud.h>
#include <varno/zsmalloc.h>

namespace {

struct evict_log {
	struct zbud_pool *pool;
	unsigned long handles[4];
	int n;
	// Freed from inside the first eviction, as a racing free would.
	unsigned long free_during_evict;
};

constinit evict_log evicted;

int record_and_free(struct zbud_pool *pool, unsigned long handle)
{
	if (evicted.n < 4)
		evicted.handles[evicted.n++] = handle;
	if (evicted.free_during_evict) {
		zbud_free(pool, evicted.free_during_evict);
		evicted.free_during_evict = 0;
	}
	zbud_free(pool, handle);
	return 0;
}

constinit struct zbud_ops record_ops = {.evict = record_and_free};

} // namespace

KTEST(zbud, two_objects_share_a_page_and_the_size_limit_holds)
{
	struct zbud_pool *pool = zbud_create_pool(GFP_KERNEL, nullptr);
	KT_ASSERT(pool != nullptr);
	unsigned long a = 0, b = 0, c = 0;

	struct {
		size_t size;
		gfp_t gfp;
		int result;
	} const refused[] = {
		{0, GFP_KERNEL, -EINVAL},
		{64, static_cast<gfp_t>(GFP_KERNEL) | GFP_HIGHMEM, -EINVAL},
		{3969, GFP_KERNEL, -ENOSPC},
	};
	for (const auto &r : refused)
		KT_EXPECT_EQ(zbud_alloc(pool, r.size, r.gfp, &c), r.result);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 0ull);

	KT_ASSERT_EQ(zbud_alloc(pool, 1984, GFP_KERNEL, &a), 0);
	KT_ASSERT_EQ(zbud_alloc(pool, 1984, GFP_KERNEL, &b), 0);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 1ull);
	KT_EXPECT_EQ(a & ~PAGE_MASK, 64ul);
	KT_EXPECT_EQ(b & ~PAGE_MASK, 4096ul - 31 * 64);
	KT_EXPECT_EQ(a & PAGE_MASK, b & PAGE_MASK);
	// Both objects are usable whole without touching each other.
	memset(zbud_map(pool, a), 0xaa, 1984);
	memset(zbud_map(pool, b), 0xbb, 1984);
	KT_EXPECT(static_cast<unsigned char *>(zbud_map(pool, a))[1983] == 0xaa);

	// The largest object fits a page of its own.
	KT_ASSERT_EQ(zbud_alloc(pool, 3968, GFP_KERNEL, &c), 0);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 2ull);
	zbud_free(pool, c);
	zbud_free(pool, a);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 1ull);
	// The freed first slot is reused.
	KT_ASSERT_EQ(zbud_alloc(pool, 100, GFP_KERNEL, &a), 0);
	KT_EXPECT_EQ(a & PAGE_MASK, b & PAGE_MASK);
	zbud_free(pool, a);
	zbud_free(pool, b);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 0ull);
	// Without an eviction callback there is nothing to reclaim with.
	KT_EXPECT_EQ(zbud_reclaim_page(pool, 8), -EINVAL);
	zbud_destroy_pool(pool);
}

KTEST(zbud, reclaim_evicts_the_oldest_page)
{
	evicted = {};
	struct zbud_pool *pool = zbud_create_pool(GFP_KERNEL, &record_ops);
	KT_ASSERT(pool != nullptr);
	evicted.pool = pool;
	KT_EXPECT_EQ(zbud_reclaim_page(pool, 8), -EINVAL);

	unsigned long old_first = 0, old_last = 0, young = 0;
	KT_ASSERT_EQ(zbud_alloc(pool, 2000, GFP_KERNEL, &old_first), 0);
	KT_ASSERT_EQ(zbud_alloc(pool, 1000, GFP_KERNEL, &old_last), 0);
	KT_ASSERT_EQ(zbud_alloc(pool, 3000, GFP_KERNEL, &young), 0);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 2ull);

	// The oldest page goes, its first object evicted before its last. The
	// last one is freed while the first is being evicted: the page stays
	// reclaim's (its handle, taken before, is still offered to the owner,
	// who finds nothing) and goes once both slots are empty.
	evicted.free_during_evict = old_last;
	KT_EXPECT_EQ(zbud_reclaim_page(pool, 8), 0);
	KT_EXPECT_EQ(evicted.n, 2);
	KT_EXPECT_EQ(evicted.handles[0], old_first);
	KT_EXPECT_EQ(evicted.handles[1], old_last);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 1ull);

	KT_EXPECT_EQ(zbud_reclaim_page(pool, 1), 0);
	KT_EXPECT_EQ(evicted.handles[2], young);
	KT_EXPECT_EQ(zbud_get_pool_size(pool), 0ull);
	KT_EXPECT_EQ(zbud_reclaim_page(pool, 0), -EINVAL);
	zbud_destroy_pool(pool);
}

KTEST(zsmalloc, objects_straddle_pages_and_reach_both_at_unmap)
{
	struct zs_pool *pool = zs_create_pool(GFP_KERNEL);
	KT_ASSERT(pool != nullptr);
	KT_EXPECT_EQ(zs_malloc(pool, 0), 0ul);
	KT_EXPECT_EQ(zs_malloc(pool, 4097), 0ul);

	// 48-byte objects (a 33-byte request lands in that class): zspages of
	// three pages, the 86th object runs from page 0 into page 1.
	constexpr int N = 90;
	unsigned long h[N];
	for (int i = 0; i < N; i++) {
		h[i] = zs_malloc(pool, 33);
		KT_ASSERT(h[i] != 0);
	}
	KT_EXPECT_EQ(zs_get_total_size_bytes(pool), 3ull * 4096);
	for (int i = 0; i < N; i++) {
		auto *p = static_cast<unsigned char *>(zs_map_object(pool, h[i], ZS_MM_WO));
		memset(p, i + 1, 48);
		zs_unmap_object(pool, h[i]);
	}
	for (int i = 0; i < N; i++) {
		auto *p = static_cast<unsigned char *>(zs_map_object(pool, h[i], ZS_MM_RO));
		bool intact = true;
		for (int j = 0; j < 48; j++)
			intact = intact && p[j] == i + 1;
		zs_unmap_object(pool, h[i]);
		KT_EXPECT(intact);
	}
	// The straddling object's bytes lie in two pages: its tail starts the
	// next page.
	const unsigned long pfn0 = h[85] >> 30;
	auto *page0 = static_cast<unsigned char *>(page_address(pfn_to_page(pfn0)));
	KT_EXPECT(page0[4095] == 86);

	for (int i = 0; i < N; i++)
		zs_free(pool, h[i]);
	KT_EXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);

	// The whole-page class takes one page a zspage.
	const unsigned long big = zs_malloc(pool, 4096);
	KT_ASSERT(big != 0);
	KT_EXPECT_EQ(zs_get_total_size_bytes(pool), 4096ull);
	zs_free(pool, big);
	KT_EXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);
	zs_destroy_pool(pool);
}
