// Page frames: from frame number to page descriptor and back, the zone and
// node of a page, and the boot set-up of the memory map.
#pragma once

#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/types.h>
#include <asm/page.h>

struct pgd_t;
struct pud_t;
struct pmd_t;
struct pte_t;

// The virtual memory map: the descriptor of frame f is vmemmap[f].
#ifdef VARNO_HOST_TEST
extern "C" struct page *host_vmemmap;
#define vmemmap host_vmemmap
#else
#define VMEMMAP_BASE 0xffffea0000000000UL
#define vmemmap (reinterpret_cast<struct page *>(VMEMMAP_BASE))
#endif

static inline struct page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
static inline unsigned long page_to_pfn(const struct page *page)
{
	return static_cast<unsigned long>(page - vmemmap);
}

static inline struct page *nth_page(struct page *page, unsigned long n)
{
	return pfn_to_page(page_to_pfn(page) + n);
}

static inline phys_addr_t page_to_phys(const struct page *page)
{
	return static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT;
}

static inline unsigned long offset_in_page(const void *p)
{
	return reinterpret_cast<unsigned long>(p) & ~PAGE_MASK;
}

// Every page has a direct mapping: there is no high memory.
static inline void *page_address(const struct page *page)
{
	return __va(page_to_phys(page));
}

static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}

static inline enum zone_type page_zonenum(const struct page *page)
{
	return static_cast<enum zone_type>((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
	return static_cast<int>((page->flags >> NODES_PGSHIFT) & NODES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
// Node and zone together: pages of different zone ids never merge.
static inline unsigned long page_zone_id(const struct page *page)
{
	return (page->flags >> ZONEID_PGOFF) & ZONEID_MASK;
}

static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags |= (node & NODES_MASK) << NODES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long node, unsigned long)
{
	set_page_zone(page, zone);
	set_page_node(page, node);
}

// The 17-bit last CPU/PID field used by NUMA balancing.
static inline int page_cpupid_last(const struct page *page)
{
	return static_cast<int>((page->flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}
static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void page_mapcount_reset(struct page *page) { page->_mapcount = -1; }
static inline int page_count(const struct page *page) { return atomic_read(&page->_count); }

#define get_pageblock_migratetype(page) \
	get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, (1UL << 3) - 1)

// Boot-time memory map set-up.
enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};

enum mminit_level {
	MMINIT_WARNING,
	MMINIT_VERIFY,
	MMINIT_TRACE,
};

// Large boot hash tables.
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002

extern "C" {
extern int mminit_loglevel;
extern unsigned long max_mapnr;

int page_cpupid_xchg_last(struct page *page, int cpupid);
void set_pageblock_migratetype(struct page *page, int migratetype);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size,
			      enum memmap_context context);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
void mem_init_print_info(const char *str);
// Boot memory goes to the page allocator; the start-up sections and the
// read-only data get their final treatment.
void mem_init(void);
void free_initmem(void);
void mark_rodata_ro(void);

// Returns reserved kernel memory to the allocator; pages freed. A poison
// of 0 to 255 fills the pages first.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);
bool is_free_buddy_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void show_free_areas(unsigned int filter);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			    int alloc_flags);
unsigned long nr_free_buffer_pages(void);
void setup_per_zone_wmarks(void);
int init_per_zone_wmark_min(void);
void zone_pcp_update(struct zone *zone);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void mminit_verify_pageflags_layout(void);
void mminit_verify_zonelist(void);
void mminit_dprintk(enum mminit_level level, const char *prefix, const char *fmt, ...) __printf(3, 4);

// Backing of the virtual memory map.
struct page *sparse_mem_map_populate(unsigned long pnum, int nid);
void sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
				   unsigned long pnum_end, unsigned long map_count, int nodeid);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node);
pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node);
pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node);
// The platform's mapping of the window (large pages where possible).
int vmemmap_populate(unsigned long start, unsigned long end, int node);
void vmemmap_free(unsigned long start, unsigned long end);
void vmemmap_populate_print_last(void);
}
