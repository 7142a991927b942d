// kmalloc and named caches in the running kernel.
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {
bool aligned16(const void *p)
{
	return (reinterpret_cast<unsigned long>(p) & 15) == 0;
}

int ctor_runs;
void mark(void *obj)
{
	ctor_runs++;
	memset(obj, 0x77, 48);
}
} // namespace

KTEST(kmalloc, allocate_use_free_and_reuse)
{
	static const size_t sizes[] = {1, 16, 24, 100, 1000, 4096, 5000, 65536};
	void *objs[ARRAY_SIZE(sizes)];
	for (size_t i = 0; i < ARRAY_SIZE(sizes); i++) {
		objs[i] = kmalloc(sizes[i], GFP_KERNEL);
		KT_EXPECT(objs[i] != nullptr);
		KT_EXPECT(aligned16(objs[i]));
		KT_EXPECT(ksize(objs[i]) >= sizes[i]);
		if (objs[i])
			memset(objs[i], static_cast<int>(i), sizes[i]);
	}
	for (size_t i = 0; i < ARRAY_SIZE(sizes); i++)
		KT_EXPECT_EQ(static_cast<unsigned char *>(objs[i])[sizes[i] - 1], i);
	for (void *p : objs)
		kfree(p);

	void *a = kmalloc(100, GFP_KERNEL);
	kfree(a);
	KT_EXPECT(kmalloc(100, GFP_KERNEL) == a);
	kfree(a);

	auto *z = static_cast<unsigned char *>(kzalloc(300, GFP_KERNEL));
	KT_EXPECT(z != nullptr);
	bool all_zero = true;
	for (size_t i = 0; z && i < 300; i++)
		all_zero &= z[i] == 0;
	KT_EXPECT(all_zero);
	auto *bigger = static_cast<unsigned char *>(krealloc(z, 3000, GFP_KERNEL));
	KT_EXPECT(bigger != nullptr && bigger[299] == 0);
	kfree(bigger);
	void *largest = kmalloc(4UL << 20, GFP_KERNEL);
	KT_EXPECT(largest != nullptr);
	kfree(largest);
	KT_EXPECT(kmalloc((4UL << 20) + 1, gfp_t{GFP_KERNEL} | GFP_NOWARN) == nullptr);
}

KTEST(kmalloc, cache_objects_keep_their_construction)
{
	ctor_runs = 0;
	struct kmem_cache *c = kmem_cache_create("ktest_cache", 48, 64, 0, mark);
	KT_ASSERT(c != nullptr);
	auto *o = static_cast<unsigned char *>(kmem_cache_alloc(c, GFP_KERNEL));
	KT_EXPECT(o != nullptr && (reinterpret_cast<unsigned long>(o) & 63) == 0);
	// The constructor runs once for every object of a new slab, and never
	// again for an object that comes back.
	const int after_growth = ctor_runs;
	KT_EXPECT(after_growth >= 1);
	kmem_cache_free(c, o);
	KT_EXPECT(kmem_cache_alloc(c, GFP_KERNEL) == o);
	KT_EXPECT_EQ(ctor_runs, after_growth);
	KT_EXPECT_EQ(o[47], 0x77);
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
}
