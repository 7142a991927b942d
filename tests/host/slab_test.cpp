// The boot pool that serves kmalloc before the slab allocator is up (these
// tests never bring it up), and the memory utilities on top of kmalloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "trees_kernel.h"

namespace {

bool aligned(const void *p, uintptr_t a)
{
	return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}

TEST(Kmalloc, SizeClassesAndAlignment)
{
	struct {
		size_t request, size_class;
	} cases[] = {{1, 16}, {16, 16}, {17, 32}, {100, 128}, {576, 1024}, {4096, 4096},
		     {4097, 8192}, {100000, 131072}, {1 << 20, 1 << 20}};
	for (auto c : cases) {
		void *p = kmalloc(c.request, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.request;
		EXPECT_EQ(ksize(p), c.size_class) << c.request;
		EXPECT_TRUE(aligned(p, ARCH_KMALLOC_MINALIGN));
		EXPECT_TRUE(aligned(p, c.size_class < 4096 ? c.size_class : 4096));
		std::memset(p, 0xab, c.request);
		kfree(p);
	}
}

TEST(Kmalloc, OversizedAndZeroSizedRequests)
{
	EXPECT_EQ(kmalloc((1 << 20) + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc(SIZE_MAX, GFP_KERNEL), nullptr);
	EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr) << "multiplication overflow";
	void *z = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(z, ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(z), 0U);
	kfree(z);
	kfree(nullptr);
	EXPECT_EQ(ksize(nullptr), 0U);
}

TEST(Kmalloc, FreedObjectsAreReused)
{
	void *a = kmalloc(40, GFP_KERNEL);
	void *b = kmalloc(40, GFP_KERNEL);
	ASSERT_NE(a, b);
	kfree(a);
	EXPECT_EQ(kmalloc(40, GFP_KERNEL), a);
	kfree(a);
	kfree(b);
}

TEST(Kmalloc, ZeroFlagClearsTheWholeObject)
{
	auto *p = static_cast<unsigned char *>(kmalloc(200, GFP_KERNEL));
	std::memset(p, 0xff, ksize(p));
	kfree(p);
	auto *q = static_cast<unsigned char *>(kzalloc(200, GFP_KERNEL));
	ASSERT_EQ(q, p);
	for (size_t i = 0; i < ksize(q); i++)
		ASSERT_EQ(q[i], 0) << i;
	kfree(q);
}

TEST(Kmalloc, KreallocKeepsContents)
{
	auto *p = static_cast<char *>(kmalloc(10, GFP_KERNEL));
	std::strcpy(p, "abcdefghi");
	EXPECT_EQ(krealloc(p, 16, GFP_KERNEL), p) << "fits in the same object";
	auto *q = static_cast<char *>(krealloc(p, 5000, GFP_KERNEL));
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "abcdefghi");
	EXPECT_EQ(krealloc(q, 2 << 20, GFP_KERNEL), nullptr) << "too large: the old object stays";
	EXPECT_STREQ(q, "abcdefghi");
	EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR) << "size 0 frees";
	auto *r = static_cast<char *>(krealloc(nullptr, 8, GFP_KERNEL));
	ASSERT_NE(r, nullptr);
	char *d = static_cast<char *>(kmemdup("xyz", 4, GFP_KERNEL));
	EXPECT_STREQ(d, "xyz");
	kfree(d);
	kfree(r);
}

TEST(Kmalloc, ForeignPointersAreRefused)
{
	static int outside_the_pool;
	kfree(&outside_the_pool); // warns, frees nothing
	EXPECT_EQ(ksize(&outside_the_pool), 0U);
	auto *p = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	kfree(p + 16); // not an object's start
	kfree(p);
}

// Last: afterwards much of the pool belongs to one class.
TEST(Kmalloc, ExhaustionGivesNullAndFreeingRecovers)
{
	std::vector<void *> objs;
	for (;;) {
		void *p = kmalloc(65536, GFP_KERNEL);
		if (!p)
			break;
		objs.push_back(p);
		ASSERT_LT(objs.size(), 100U);
	}
	EXPECT_GT(objs.size(), 40U);
	std::set<void *> distinct(objs.begin(), objs.end());
	EXPECT_EQ(distinct.size(), objs.size());
	size_t n = objs.size();
	for (void *p : objs)
		kfree(p);
	objs.clear();
	for (size_t i = 0; i < n; i++) {
		void *p = kmalloc(65536, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << "freed objects are handed out again";
		objs.push_back(p);
	}
	EXPECT_EQ(kmalloc(65536, GFP_KERNEL), nullptr);
	for (void *p : objs)
		kfree(p);
}

} // namespace
