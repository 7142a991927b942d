// kmalloc before the slab allocator is up (these tests never bring it up):
// no class exists yet, so every request gets NULL (a zero-sized one the
// zero-size pointer), and the utilities on top of kmalloc pass that on.
// The kmalloc classes themselves are tested with the slab allocator up
// (slab_cache_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>

#include "trees_kernel.h"

namespace {

TEST(KmallocBeforeTheSlabAllocator, EveryRequestGetsNullAndNothingIsFreed)
{
	for (size_t size : {size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20})
		EXPECT_EQ(kmalloc(size, GFP_KERNEL), nullptr) << size;
	EXPECT_EQ(kzalloc(200, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(krealloc(nullptr, 8, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmemdup("xyz", 4, GFP_KERNEL), nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
	EXPECT_DEATH(ksize(nullptr), "");
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0U);
}

} // namespace
