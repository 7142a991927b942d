// The cache registry and the general-purpose allocator: creating and
// destroying named caches, the kmalloc size classes (32 bytes to 4 MiB,
// with 96 and 192 bytes besides, and their DMA twins), kmalloc and kfree.
//
// Start-up code that runs before the slab allocator takes its memory from
// the boot allocator (memblock); kmalloc before then finds no class and
// returns NULL.
#include <trace/events/kmem.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "internal.h"
#include "slab.h"

// Lock order: the processor hot-plug read lock, then the memory hot-plug
// read lock, then slab_mutex. The hot-plug paths take slab_mutex inside
// their write side to set up or tear down per-processor arrays and node
// records, so create, destroy and shrink must hold both read sides first.
extern "C" {
LIST_HEAD(slab_caches);
// Guards slab_caches, creation, destruction and tuning of caches.
DEFINE_MUTEX(slab_mutex);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
EXPORT_SYMBOL(kmalloc_caches);
struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];
EXPORT_SYMBOL(kmalloc_dma_caches);
}

// ---- kmalloc classes ----------------------------------------------------------

constinit s8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

namespace {

unsigned int kmalloc_index_size(int index)
{
	return index == 1 ? 96 : index == 2 ? 192 : 1U << index;
}

unsigned int calculate_alignment(unsigned long flags, unsigned int align, unsigned long size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = static_cast<unsigned int>(boot_cpu_cache_line());
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < ARCH_SLAB_MINALIGN)
		align = ARCH_SLAB_MINALIGN;
	return ALIGN(align, sizeof(void *));
}

} // namespace

extern "C" struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	return kmalloc_class(size, flags);
}

extern "C" void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags)
{
	s->name = name;
	s->size = s->object_size = static_cast<int>(size);
	s->align = static_cast<int>(calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size));
	const int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

extern "C" struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
	// kmalloc takes the free mark off every object it hands out without
	// asking the cache: its caches must keep marks (no constructor, which
	// they never have, and no delayed slab release).
	BUG_ON(flags & SLAB_DESTROY_BY_RCU);
	auto *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	return s;
}

extern "C" void create_kmalloc_caches(unsigned long flags)
{
	for (int i = 1; i <= 3; i++)
		size_index[i - 1] = KMALLOC_MIN_SHIFT;
	for (int i = KMALLOC_MIN_SHIFT; i <= KMALLOC_SHIFT_HIGH; i++) {
		if (!kmalloc_caches[i])
			kmalloc_caches[i] = create_kmalloc_cache(nullptr, 1UL << i, flags);
		if (i == 6 && !kmalloc_caches[1])
			kmalloc_caches[1] = create_kmalloc_cache(nullptr, 96, flags);
		if (i == 7 && !kmalloc_caches[2])
			kmalloc_caches[2] = create_kmalloc_cache(nullptr, 192, flags);
	}
	slab_state = UP;
	for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[i];
		if (!s)
			continue;
		char *n = kasprintf(GFP_NOWAIT, "kmalloc-%u", kmalloc_index_size(i));
		BUG_ON(!n);
		s->name = n;
	}
	for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[i];
		if (!s)
			continue;
		char *n = kasprintf(GFP_NOWAIT, "dma-kmalloc-%u", kmalloc_index_size(i));
		BUG_ON(!n);
		kmalloc_dma_caches[i] = create_kmalloc_cache(n, kmalloc_index_size(i), SLAB_CACHE_DMA | flags);
	}
}

// ---- The registry ---------------------------------------------------------------

extern "C" struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
						unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	int err = 0;
	// Creation before the slab allocator is up has nowhere to go.
	if (!slab_is_available() || !name || !size || (align & (align - 1))) {
		err = -EINVAL;
	} else if (size > INT_MAX) {
		err = -E2BIG;
	} else {
		OnlineCpusGuard cpus;
		OnlineMemsGuard mems;
		MutexGuard guard(slab_mutex);
		flags &= 0x9e6000UL;
		char *cache_name = kstrdup(name, GFP_KERNEL);
		if (!cache_name) {
			err = -ENOMEM;
		} else {
			s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_KERNEL));
			if (!s) {
				err = -ENOMEM;
			} else {
				s->name = cache_name;
				s->object_size = s->size = static_cast<int>(size);
				s->align = static_cast<int>(
					calculate_alignment(flags, static_cast<unsigned int>(align), size));
				s->ctor = ctor;
				err = __kmem_cache_create(s, flags);
				if (!err) {
					s->refcount = 1;
					list_add(&s->list, &slab_caches);
				} else {
					kmem_cache_free(kmem_cache, s);
					s = nullptr;
				}
			}
			if (!s)
				kfree(cache_name);
		}
	}
	if (err) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name ? name : "(null)", err);
		printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name ? name : "(null)", err);
		dump_stack();
		return nullptr;
	}
	return s;
}
EXPORT_SYMBOL(kmem_cache_create);

extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	OnlineCpusGuard cpus;
	OnlineMemsGuard mems;
	{
		MutexGuard guard(slab_mutex);
		if (--s->refcount)
			return;
		if (__kmem_cache_shutdown(s)) {
			printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
			dump_stack();
			return;
		}
		list_del(&s->list);
	}
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	kfree(s->name);
	kmem_cache_free(kmem_cache, s);
}
EXPORT_SYMBOL(kmem_cache_destroy);

extern "C" int kmem_cache_shrink(struct kmem_cache *cachep)
{
	OnlineCpusGuard cpus;
	OnlineMemsGuard mems;
	MutexGuard guard(slab_mutex);
	return __kmem_cache_shrink(cachep);
}
EXPORT_SYMBOL(kmem_cache_shrink);

// ---- kmalloc and kfree ------------------------------------------------------------

// kmalloc, kfree and ksize: mm/slab.cpp, beside the paths they share.

// Whole pages for a block no class holds; they go back through
// free_kmem_pages, not kfree, which takes slab objects only.
extern "C" void *kmalloc_order(size_t, gfp_t flags, unsigned int order)
{
	struct page *page = alloc_kmem_pages(flags | GFP_COMP, order);
	return page ? page_address(page) : nullptr;
}
EXPORT_SYMBOL(kmalloc_order);

extern "C" void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	void *ret = kmalloc_order(size, flags, order);
	trace_kmalloc(_RET_IP_, ret, size, PAGE_SIZE << order, flags);
	return ret;
}
EXPORT_SYMBOL(kmalloc_order_trace);

