// Allocation-mode flags: what an allocation may do to succeed and which
// zones it may draw from.
#pragma once

#include <varno/nodemask.h>
#include <varno/types.h>

enum : gfp_t {
	GFP_DMA = 0x01,
	GFP_HIGHMEM = 0x02,
	GFP_DMA32 = 0x04,
	GFP_MOVABLE = 0x08,
	GFP_WAIT = 0x10,
	GFP_HIGH = 0x20,
	GFP_IO = 0x40,
	GFP_FS = 0x80,
	GFP_COLD = 0x100,
	GFP_NOWARN = 0x200,
	GFP_REPEAT = 0x400,
	GFP_NOFAIL = 0x800,
	GFP_NORETRY = 0x1000,
	GFP_MEMALLOC = 0x2000,
	GFP_COMP = 0x4000,
	GFP_ZERO = 0x8000,
	GFP_NOMEMALLOC = 0x10000,
	GFP_HARDWALL = 0x20000,
	GFP_THISNODE = 0x40000,
	GFP_RECLAIMABLE = 0x80000,
	GFP_NOTRACK = 0x200000,
	GFP_NO_KSWAPD = 0x400000,
	GFP_OTHER_NODE = 0x800000,
	GFP_WRITE = 0x1000000,
};

enum : gfp_t {
	GFP_NOWAIT = 0,
	GFP_ATOMIC = GFP_HIGH,
	GFP_NOIO = GFP_WAIT,
	GFP_NOFS = GFP_WAIT | GFP_IO,
	GFP_KERNEL = GFP_WAIT | GFP_IO | GFP_FS,
	GFP_TEMPORARY = GFP_KERNEL | GFP_RECLAIMABLE,
	GFP_USER = GFP_KERNEL | GFP_HARDWALL,
	GFP_HIGHUSER = GFP_USER | GFP_HIGHMEM,
	GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | GFP_MOVABLE,
	GFP_TRANSHUGE = GFP_HIGHUSER_MOVABLE | GFP_COMP | GFP_NOMEMALLOC | GFP_NORETRY |
			GFP_NOWARN | GFP_NO_KSWAPD,
	GFP_ZONEMASK = GFP_DMA | GFP_HIGHMEM | GFP_DMA32 | GFP_MOVABLE,
	GFP_BITS_MASK = 0x1ffffff,
};

static_assert(GFP_KERNEL == 0xd0 && GFP_TEMPORARY == 0x800d0 && GFP_USER == 0x200d0);
static_assert(GFP_HIGHUSER_MOVABLE == 0x200da && GFP_TRANSHUGE == 0x4352da);

// An allocation bound to one node that gives up rather than reclaim hard
// or warn: the flags that mark it, all of which must be set.
inline constexpr gfp_t GFP_THISNODE_FLAGS = GFP_THISNODE | GFP_NOWARN | GFP_NORETRY;
static_assert(GFP_THISNODE_FLAGS == 0x41200);

// A sleeping allocation may wait for memory to be freed.
static inline bool gfpflags_allow_blocking(gfp_t flags)
{
	return flags & GFP_WAIT;
}

// ---- The page allocator --------------------------------------------------

struct page;
struct zonelist;
struct list_head;

extern "C" {
// The single allocation entry: 2^order pages from the first zone of the
// list that may serve them, or NULL.
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    nodemask_t *nodemask);
// Under the current task's memory policy (mm/mempolicy.cpp).
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order);
// The node's list of zones to allocate from: every node by distance, or
// the node alone with GFP_THISNODE.
struct zonelist *node_zonelist(int nid, gfp_t flags);
struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order);
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void __free_kmem_pages(struct page *page, unsigned int order);
void free_kmem_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);
void split_page(struct page *page, unsigned int order);
int split_free_page(struct page *page);

void drain_local_pages(void *arg);
void drain_all_pages(void);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
}

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_current(gfp_mask, order);
}
static inline struct page *alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
static inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
static inline void __free_page(struct page *page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
