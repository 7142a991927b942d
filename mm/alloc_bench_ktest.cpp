// Allocator fast-path figures, asked for by name
// (ktest=alloc_bench.fast_paths) and
// printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
#include <asm/timex.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

constexpr unsigned long rounds = 10000;

template <typename Pair>
void measure(const char *what, Pair pair)
{
	pair(); // warm the caches and per-CPU lists
	const u64 start = get_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		pair();
	const u64 ticks = get_cycles() - start;
	printk("bench: %s: %llu instructions per pair\n", what, static_cast<unsigned long long>(ticks / rounds));
}

} // namespace

KTEST_MANUAL(alloc_bench, fast_paths)
{
	measure("alloc_page/__free_page", [] {
		struct page *p = alloc_page(GFP_KERNEL);
		__free_page(p);
	});
	measure("kmalloc/kfree 64 B", [] { kfree(kmalloc(64, GFP_KERNEL)); });
	measure("kmalloc/kfree 4 KiB", [] { kfree(kmalloc(4096, GFP_KERNEL)); });
	// A constructed cache keeps its free objects constructed, so its
	// objects carry no free mark: what its double-free check costs shows
	// here, with the size of an inode.
	static struct kmem_cache *constructed;
	constructed = kmem_cache_create("bench_constructed", 576, 0, 0, [](void *) {});
	KT_ASSERT(constructed != nullptr);
	measure("kmem_cache_alloc/kmem_cache_free of a constructed 576-byte object",
		[] { kmem_cache_free(constructed, kmem_cache_alloc(constructed, GFP_KERNEL)); });
	kmem_cache_destroy(constructed);
}
