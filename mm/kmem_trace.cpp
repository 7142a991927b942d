// The allocators' tracepoints (system "kmem"), defined once here. Those
// of the slab interfaces are exported so that modules can emit them.
#include <trace/events/kmem.h>
#include <varno/export.h>
#include <varno/mm_types.h>

#include <asm/pgtable_64.h>

static_assert(kmem_trace_page_array == VMEMMAP_START);

extern "C" unsigned long kmem_trace_pfn(const struct page *page)
{
	return page ? (reinterpret_cast<unsigned long>(page) - kmem_trace_page_array) / sizeof(struct page) : 0;
}

extern "C" {
constinit struct tracepoint __tracepoint_kmalloc = tracepoint_init("kmalloc");
constinit struct tracepoint __tracepoint_kmem_cache_alloc = tracepoint_init("kmem_cache_alloc");
constinit struct tracepoint __tracepoint_kmalloc_node = tracepoint_init("kmalloc_node");
constinit struct tracepoint __tracepoint_kmem_cache_alloc_node = tracepoint_init("kmem_cache_alloc_node");
constinit struct tracepoint __tracepoint_kfree = tracepoint_init("kfree");
constinit struct tracepoint __tracepoint_kmem_cache_free = tracepoint_init("kmem_cache_free");
constinit struct tracepoint __tracepoint_mm_page_free = tracepoint_init("mm_page_free");
constinit struct tracepoint __tracepoint_mm_page_free_batched = tracepoint_init("mm_page_free_batched");
constinit struct tracepoint __tracepoint_mm_page_alloc = tracepoint_init("mm_page_alloc");
constinit struct tracepoint __tracepoint_mm_page_alloc_zone_locked = tracepoint_init("mm_page_alloc_zone_locked");
constinit struct tracepoint __tracepoint_mm_page_pcpu_drain = tracepoint_init("mm_page_pcpu_drain");
constinit struct tracepoint __tracepoint_mm_page_alloc_extfrag = tracepoint_init("mm_page_alloc_extfrag");
}

EXPORT_SYMBOL(__tracepoint_kmalloc);
EXPORT_SYMBOL(__tracepoint_kmem_cache_alloc);
EXPORT_SYMBOL(__tracepoint_kmalloc_node);
EXPORT_SYMBOL(__tracepoint_kmem_cache_alloc_node);
EXPORT_SYMBOL(__tracepoint_kfree);
EXPORT_SYMBOL(__tracepoint_kmem_cache_free);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_kmalloc,
	&__tracepoint_kmem_cache_alloc,
	&__tracepoint_kmalloc_node,
	&__tracepoint_kmem_cache_alloc_node,
	&__tracepoint_kfree,
	&__tracepoint_kmem_cache_free,
	&__tracepoint_mm_page_free,
	&__tracepoint_mm_page_free_batched,
	&__tracepoint_mm_page_alloc,
	&__tracepoint_mm_page_alloc_zone_locked,
	&__tracepoint_mm_page_pcpu_drain,
	&__tracepoint_mm_page_alloc_extfrag,
};
