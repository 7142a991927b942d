// kmalloc and named caches in the running kernel.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/memory_hotplug.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "slab.h"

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

	{
		// The array's top comes back only on this processor, to a task
		// that allocates on the local node.
		KtestStayOnProcessor here;
		KT_ASSERT(here.pinned());
		KtestDefaultMemoryPolicy local;
		KT_ASSERT(local.placed());
		void *a = kmalloc(100, GFP_KERNEL);
		kfree(a);
		KT_EXPECT(kmalloc(100, GFP_KERNEL) == a);
		kfree(a);
	}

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
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	KtestDefaultMemoryPolicy local;
	KT_ASSERT(local.placed());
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

// Sizes near the top of size_t must fail cleanly, not wrap into a small
// class or a small cache.
KTEST(kmalloc, sizes_that_would_overflow_are_refused)
{
	static const size_t sizes[] = {(4UL << 20) + 1, 1UL << 32, ~size_t{0} - 7, ~size_t{0}};
	for (size_t size : sizes) {
		KT_EXPECT(kmalloc(size, gfp_t{GFP_KERNEL} | GFP_NOWARN) == nullptr);
		KT_EXPECT(kmalloc_slab(size, gfp_t{GFP_KERNEL} | GFP_NOWARN) == nullptr);
		KT_EXPECT(kmalloc_slab(size, gfp_t{GFP_KERNEL} | GFP_NOWARN | GFP_DMA) == nullptr);
		KT_EXPECT(kmem_cache_create("ktest_huge", size, 0, 0, nullptr) == nullptr);
	}
	KT_EXPECT(kcalloc(~size_t{0} / 2, 4, GFP_KERNEL) == nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
}

namespace {
struct create_under_hotplug {
	struct kmem_cache *cache;
	atomic_t started;
	atomic_t done;
};

int create_cache_thread(void *arg)
{
	auto *c = static_cast<create_under_hotplug *>(arg);
	atomic_set(&c->started, 1);
	c->cache = kmem_cache_create("ktest_hotplug", 40, 0, 0, nullptr);
	atomic_set(&c->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}
} // namespace

// The hot-plug paths take slab_mutex inside their write side; a cache
// created meanwhile must wait on the read side first, or the two orders
// deadlock.
KTEST(kmalloc, cache_creation_waits_for_a_memory_hotplug_in_progress)
{
	create_under_hotplug c = {};
	struct task_struct *t;
	{
		MemHotplugWriter writer;
		t = kthread_create(create_cache_thread, &c, "ktest_slab_create");
		KT_ASSERT(!IS_ERR(t));
		get_task_struct(t);
		wake_up_process(t);
		ktest_wait_until([&] {
			return atomic_read(&c.done) ||
			       (atomic_read(&c.started) && wait_task_inactive(t, TASK_UNINTERRUPTIBLE) != 0);
		});
		KT_EXPECT(!atomic_read(&c.done));
	}
	ktest_wait_until([&] { return atomic_read(&c.done) != 0; });
	KT_EXPECT(c.cache != nullptr);
	kthread_stop(t);
	put_task_struct(t);
	kmem_cache_destroy(c.cache);
}
