// Memory pools: the reserve serves when the allocator fails, refills from
// frees and follows resizes.
#include <varno/ktest.h>
#include <varno/mempool.h>
#include <varno/slab.h>

namespace {

bool allocator_fails;
int frees;

void *flaky_alloc(gfp_t gfp, void *)
{
	return allocator_fails ? nullptr : kmalloc(64, gfp);
}

void counting_free(void *element, void *)
{
	frees++;
	kfree(element);
}

} // namespace

KTEST(mempool, reserve_guarantees_its_minimum)
{
	allocator_fails = false;
	frees = 0;
	mempool_t *pool = mempool_create(4, flaky_alloc, counting_free, nullptr);
	KT_ASSERT(pool != nullptr);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	allocator_fails = true;
	void *got[4];
	for (auto &g : got) {
		g = mempool_alloc(pool, GFP_ATOMIC);
		KT_EXPECT(g != nullptr);
	}
	KT_EXPECT_EQ(pool->curr_nr, 0);
	KT_EXPECT(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	mempool_free(got[0], pool); // below the minimum: back to the reserve
	KT_EXPECT_EQ(pool->curr_nr, 1);
	KT_EXPECT_EQ(frees, 0);
	for (int i = 1; i < 4; i++)
		mempool_free(got[i], pool);
	mempool_free(nullptr, pool);
	KT_EXPECT_EQ(pool->curr_nr, 4);

	KT_EXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL), 0);
	KT_EXPECT_EQ(frees, 2);
	KT_EXPECT_EQ(pool->curr_nr, 2);
	allocator_fails = false;
	KT_EXPECT_EQ(mempool_resize(pool, 4, GFP_KERNEL), 0);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	allocator_fails = true;
	KT_EXPECT_EQ(mempool_resize(pool, 6, GFP_KERNEL), 0);
	KT_EXPECT_EQ(pool->curr_nr, 4);
	void *extra = mempool_alloc(pool, GFP_KERNEL);
	KT_EXPECT(extra != nullptr);
	mempool_free(extra, pool);
	mempool_destroy(pool);
	KT_EXPECT_EQ(frees, 6);
}
