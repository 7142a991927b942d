// The pool allocator against a model of its granules over seeded random
// allocations and releases (fragmentation, alignment, exhaustion), the
// best-fit search, and flexible arrays in the base block and in parts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "libextra_kernel.h"

namespace {

struct Region {
	std::vector<unsigned char> mem;
	unsigned long base() const { return reinterpret_cast<unsigned long>(mem.data()); }
};

} // namespace

TEST(GenPool, GranulesAvailAndRelease)
{
	gen_pool *pool = gen_pool_create(5, -1);
	ASSERT_NE(pool, nullptr);
	ASSERT_EQ(gen_pool_add_virt(pool, 0x100000, 0x8000000, 4096, -1), 0);
	EXPECT_EQ(gen_pool_avail(pool), 4096u);
	EXPECT_EQ(gen_pool_size(pool), 4096u);
	EXPECT_EQ(gen_pool_alloc(pool, 0), 0u);

	unsigned long a = gen_pool_alloc(pool, 33);
	EXPECT_EQ(a, 0x100000u);
	EXPECT_EQ(gen_pool_avail(pool), 4096u - 64);
	EXPECT_EQ(gen_pool_alloc(pool, 1), 0x100040u);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, 0x100041), 0x8000041u);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, 0x200000), static_cast<phys_addr_t>(-1));
	gen_pool_free(pool, a, 33);
	gen_pool_free(pool, 0x100040, 1);
	EXPECT_EQ(gen_pool_avail(pool), 4096u);

	dma_addr_t dma = 0;
	void *v = gen_pool_dma_alloc(pool, 100, &dma);
	EXPECT_EQ(reinterpret_cast<unsigned long>(v), 0x100000u);
	EXPECT_EQ(dma, 0x8000000u);
	gen_pool_free(pool, 0x100000, 100);
	EXPECT_EQ(gen_pool_dma_alloc(nullptr, 100, &dma), nullptr);
	gen_pool_destroy(pool);
}

TEST(GenPool, FragmentedFirstChunkFallsToTheSecond)
{
	gen_pool *pool = gen_pool_create(4, -1);
	// Chunks go to the front of the list: the one added last is searched first.
	ASSERT_EQ(gen_pool_add(pool, 0x20000, 1024, -1), 0);
	ASSERT_EQ(gen_pool_add(pool, 0x10000, 1024, -1), 0);
	std::vector<unsigned long> held;
	for (int i = 0; i < 64; i++) {
		unsigned long a = gen_pool_alloc(pool, 16);
		ASSERT_EQ(a, 0x10000u + 16 * i);
		held.push_back(a);
	}
	// Every other granule free: 512 bytes free, none of it two granules long.
	for (int i = 0; i < 64; i += 2)
		gen_pool_free(pool, held[i], 16);
	EXPECT_EQ(gen_pool_alloc(pool, 32), 0x20000u);
	gen_pool_free(pool, 0x20000, 32);
	for (int i = 1; i < 64; i += 2)
		gen_pool_free(pool, held[i], 16);
	EXPECT_EQ(gen_pool_avail(pool), 2048u);
	gen_pool_destroy(pool);
}

TEST(GenPool, BestFitTakesTheSmallestRun)
{
	// Free runs of 5, 2 and 3 bits in a 16-bit map.
	unsigned long map[1] = {0};
	for (int b : {5, 8, 9, 10, 11, 12, 13, 14, 15})
		map[0] |= 1UL << b;
	map[0] &= ~(0x3UL << 6);    // bits 6-7 free: the 2-bit run
	map[0] &= ~(0x7UL << 13);   // bits 13-15 free: the 3-bit run
	map[0] |= ~0UL << 16;
	EXPECT_EQ(gen_pool_best_fit(map, 16, 0, 2, nullptr), 6u);
	EXPECT_EQ(gen_pool_best_fit(map, 16, 0, 3, nullptr), 13u);
	EXPECT_EQ(gen_pool_best_fit(map, 16, 0, 5, nullptr), 0u);
	EXPECT_EQ(gen_pool_best_fit(map, 16, 0, 6, nullptr), 16u);
	EXPECT_EQ(gen_pool_first_fit(map, 16, 0, 2, nullptr), 0u);
}

// Random allocations and releases over three chunks, with both search
// functions, checked against a model of which granules are taken.
TEST(GenPool, RandomOperationsMatchAModel)
{
	for (int algo = 0; algo < 2; algo++) {
		for (unsigned seed : {11u, 12u, 13u}) {
			std::mt19937 rng(seed + algo * 100);
			const int order = 3;
			gen_pool *pool = gen_pool_create(order, -1);
			if (algo)
				gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
			std::vector<Region> regions(3);
			size_t sizes[3] = {8192, 1000, 4104};
			std::map<unsigned long, size_t> held; // address -> size
			size_t total = 0;
			for (int r = 0; r < 3; r++) {
				regions[r].mem.resize(sizes[r]);
				ASSERT_EQ(gen_pool_add_virt(pool, regions[r].base(), 0x1000000 * (r + 1), sizes[r], -1), 0);
				total += sizes[r] >> order << order;
			}
			auto granules = [&](size_t size) { return (size + 7) / 8 * 8; };
			size_t in_use = 0;
			for (int step = 0; step < 3000; step++) {
				if (rng() % 3 != 0 || held.empty()) {
					size_t size = 1 + rng() % (rng() % 4 ? 100 : 2000);
					unsigned long a = gen_pool_alloc(pool, size);
					if (!a) {
						// Exhaustion or fragmentation: no free run of that many
						// granules in any chunk.
						continue;
					}
					// Aligned to the granule within its chunk, inside it, and
					// overlapping nothing held.
					bool inside = false;
					for (auto &reg : regions)
						if (a >= reg.base() && a + size <= reg.base() + reg.mem.size()) {
							inside = true;
							EXPECT_EQ((a - reg.base()) % 8, 0u);
						}
					EXPECT_TRUE(inside);
					auto next = held.lower_bound(a);
					if (next != held.end()) {
						EXPECT_LE(a + granules(size), next->first);
					}
					if (next != held.begin()) {
						auto prev = std::prev(next);
						EXPECT_LE(prev->first + granules(prev->second), a);
					}
					std::memset(reinterpret_cast<void *>(a), 0xa5, size);
					held[a] = size;
					in_use += granules(size);
				} else {
					auto it = held.begin();
					std::advance(it, rng() % held.size());
					gen_pool_free(pool, it->first, it->second);
					in_use -= granules(it->second);
					held.erase(it);
				}
				ASSERT_EQ(gen_pool_avail(pool), total - in_use + (1000 - (1000 >> order << order)));
			}
			for (auto &[a, s] : held)
				gen_pool_free(pool, a, s);
			EXPECT_EQ(gen_pool_size(pool), 8192u + 1000 + 4104);
			gen_pool_destroy(pool);
		}
	}
}

TEST(GenPool, ExhaustionReturnsZero)
{
	gen_pool *pool = gen_pool_create(0, -1);
	Region r;
	r.mem.resize(100);
	ASSERT_EQ(gen_pool_add(pool, r.base(), 100, -1), 0);
	EXPECT_EQ(gen_pool_alloc(pool, 101), 0u);
	unsigned long a = gen_pool_alloc(pool, 100);
	EXPECT_EQ(a, r.base());
	EXPECT_EQ(gen_pool_alloc(pool, 1), 0u);
	EXPECT_EQ(gen_pool_avail(pool), 0u);
	gen_pool_free(pool, a, 100);
	gen_pool_destroy(pool);
}

TEST(FlexArray, SmallArrayLivesInTheBase)
{
	flex_array *fa = flex_array_alloc(4, 1000, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	auto *e = static_cast<unsigned char *>(flex_array_get(fa, 999));
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e[0], FLEX_ARRAY_FREE);
	unsigned v = 0x12345678;
	EXPECT_EQ(flex_array_put(fa, 999, &v, GFP_KERNEL), 0);
	EXPECT_EQ(*static_cast<unsigned *>(flex_array_get(fa, 999)), v);
	EXPECT_EQ(flex_array_put(fa, 1000, &v, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(flex_array_get(fa, 1000), nullptr);
	EXPECT_EQ(flex_array_shrink(fa), 0);
	EXPECT_EQ(flex_array_prealloc(fa, 0, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_clear(fa, 999), 0);
	EXPECT_EQ(e[0], FLEX_ARRAY_FREE);
	flex_array_free(fa);

	flex_array *zeroed = flex_array_alloc(4, 10, gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO));
	EXPECT_EQ(*static_cast<unsigned *>(flex_array_get(zeroed, 3)), 0u);
	flex_array_free(zeroed);
}

TEST(FlexArray, PartsAllocatedOnDemandAndShrunk)
{
	flex_array *fa = flex_array_alloc(8, 2000, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	EXPECT_EQ(fa->elems_per_part, 512);
	EXPECT_EQ(flex_array_get(fa, 1500), nullptr);
	EXPECT_EQ(flex_array_clear(fa, 1500), -EINVAL);
	unsigned long v = 1500;
	ASSERT_EQ(flex_array_put(fa, 1500, &v, GFP_KERNEL), 0);
	EXPECT_EQ(*static_cast<unsigned long *>(flex_array_get(fa, 1500)), 1500u);
	EXPECT_NE(fa->parts[2], nullptr);
	EXPECT_EQ(fa->parts[0], nullptr);
	// Element 1024 starts part 2: the same part.
	EXPECT_NE(flex_array_get(fa, 1024), nullptr);
	EXPECT_EQ(flex_array_get(fa, 1023), nullptr);

	void *p = reinterpret_cast<void *>(0x1234);
	ASSERT_EQ(flex_array_put_ptr(fa, 7, p, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_get_ptr(fa, 7), p);

	EXPECT_EQ(flex_array_prealloc(fa, 0, 2000, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_prealloc(fa, 1999, 2, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(flex_array_prealloc(fa, 2000, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
	// Parts 1 and 3 were never written; part 0 holds element 7.
	EXPECT_EQ(flex_array_shrink(fa), 2);
	EXPECT_EQ(flex_array_clear(fa, 1500), 0);
	EXPECT_EQ(flex_array_shrink(fa), 1);
	EXPECT_EQ(fa->parts[2], nullptr);
	EXPECT_EQ(flex_array_clear(fa, 7), 0);
	EXPECT_EQ(flex_array_shrink(fa), 1);
	flex_array_free(fa);
}

TEST(FlexArray, LimitsAndZeroSizes)
{
	EXPECT_EQ(flex_array_alloc(8, 509 * 512 + 1, GFP_KERNEL), nullptr);
	flex_array *fa = flex_array_alloc(8, 509 * 512, GFP_KERNEL);
	ASSERT_NE(fa, nullptr);
	unsigned long v = 42;
	EXPECT_EQ(flex_array_put(fa, 509 * 512 - 1, &v, GFP_KERNEL), 0);
	EXPECT_EQ(*static_cast<unsigned long *>(flex_array_get(fa, 509 * 512 - 1)), 42u);
	flex_array_free(fa);

	flex_array *empty = flex_array_alloc(0, 0, GFP_KERNEL);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(flex_array_put(empty, 0, &v, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_get(empty, 0), nullptr);
	EXPECT_EQ(flex_array_clear(empty, 0), 0);
	EXPECT_EQ(flex_array_shrink(empty), 0);
	flex_array_free(empty);
	EXPECT_EQ(flex_array_alloc(0, 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(flex_array_alloc(4097, 1, GFP_KERNEL), nullptr);
	// An element size that does not divide the part: elements never
	// straddle two parts.
	flex_array *odd = flex_array_alloc(3000, 5, GFP_KERNEL);
	ASSERT_NE(odd, nullptr);
	std::vector<char> big(3000, 'x');
	for (unsigned i = 0; i < 5; i++)
		ASSERT_EQ(flex_array_put(odd, i, big.data(), GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_shrink(odd), 0);
	flex_array_free(odd);
}
