// Nodes, zones and zone lists; the sparse memory model's section table.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/nodemask.h>
#include <varno/pageblock-flags.h>
#include <varno/seqlock.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <stddef.h>

struct page;
struct task_struct;

#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
// Orders above this are costly to allocate and to reclaim for.
inline constexpr int PAGE_ALLOC_COSTLY_ORDER = 3;

enum {
	MIGRATE_UNMOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_MOVABLE,
	MIGRATE_PCPTYPES,
	MIGRATE_RESERVE = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES,
};
static_assert(MIGRATE_ISOLATE == 4 && MIGRATE_TYPES == 5);

extern "C" {
extern int page_group_by_mobility_disabled;
extern const char *const migratetype_names[MIGRATE_TYPES];
}

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ALLOC_BATCH,
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_MLOCK,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_WRITEBACK_TEMP,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_SHMEM,
	NR_DIRTIED,
	NR_WRITTEN,
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_TRANSPARENT_HUGEPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 38);

enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS,
};

struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct zone;

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
	struct zone *zone;
};

// The per-CPU cache of order-0 pages of one zone.
struct per_cpu_pages {
	int count;
	int high;
	int batch;
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 expire;
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	__MAX_NR_ZONES,
};
#define MAX_NR_ZONES __MAX_NR_ZONES

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK,
};

enum zone_flags {
	ZONE_RECLAIM_LOCKED,
	ZONE_OOM_LOCKED,
	ZONE_CONGESTED,
	ZONE_TAIL_LRU_DIRTY,
	ZONE_WRITEBACK,
};

// Aligns the member after it to a cache line; holds nothing.
struct zone_padding {
	char x[0];
} __aligned(64);
#define ZONE_PADDING(name) struct zone_padding name;

struct pglist_data;

struct zone {
	// Read mostly by the allocator.
	unsigned long watermark[NR_WMARK];
	unsigned long percpu_drift_mark;
	unsigned long lowmem_reserve[MAX_NR_ZONES];
	unsigned long dirty_balance_reserve;
	int node;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	struct per_cpu_pageset *pageset; // per-CPU pointer

	// Guarded by lock (free lists, nr_free, compaction cursors).
	spinlock_t lock;
	bool compact_blockskip_flush;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	// Guards zone_start_pfn and spanned_pages against resizing.
	seqlock_t span_seqlock;
	struct free_area free_area[MAX_ORDER];
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;

	ZONE_PADDING(_pad1_)
	spinlock_t lru_lock;
	struct lruvec lruvec;
	atomic_long_t inactive_age;
	unsigned long pages_scanned;
	unsigned long flags;
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
	unsigned int inactive_ratio;

	ZONE_PADDING(_pad2_)
	wait_queue_head_t *wait_table;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;
	struct pglist_data *zone_pgdat;
	unsigned long zone_start_pfn;
	// Frames from start to end, holes included.
	unsigned long spanned_pages;
	// Frames that exist.
	unsigned long present_pages;
	// Frames handed to the buddy allocator.
	unsigned long managed_pages;
	int nr_migrate_reserve_block;
	const char *name;
} __aligned(64);

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }

#define ZONELIST_FALLBACK 0
#define ZONELIST_NOFALLBACK 1
#define MAX_ZONELISTS 2
#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)

struct zonelist_cache {
	unsigned short z_to_n[MAX_ZONES_PER_ZONELIST];
	DECLARE_BITMAP(fullzones, MAX_ZONES_PER_ZONELIST);
	unsigned long last_full_zap;
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	struct zonelist_cache *zlcache_ptr;
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
	struct zonelist_cache zlcache;
};

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	spinlock_t node_size_lock; // memory hotplug resizing
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	struct task_struct *kswapd;
	int kswapd_max_order;
	enum zone_type classzone_idx;
	spinlock_t numabalancing_migrate_lock;
	unsigned long numabalancing_migrate_next_window;
	unsigned long numabalancing_migrate_nr_pages;
} pg_data_t;

static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}
// A zone's index is its position in its node's zone array.
static inline int zone_idx(const struct zone *zone)
{
	return static_cast<int>(zone - zone->zone_pgdat->node_zones);
}
static inline bool is_highmem_idx(enum zone_type) { return false; }

struct sysinfo;

extern "C" {
extern struct pglist_data *node_data[MAX_NUMNODES];
extern const char *const zone_names[MAX_NR_ZONES];
}
#define NODE_DATA(nid) (node_data[nid])

// Node states: which nodes are possible, online, have memory, have CPUs.
enum node_states {
	N_POSSIBLE,
	N_ONLINE,
	N_NORMAL_MEMORY,
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY = N_HIGH_MEMORY,
	N_CPU,
	NR_NODE_STATES,
};

extern "C" {
extern nodemask_t node_states[NR_NODE_STATES];
extern int nr_online_nodes;
}

static inline bool node_state(int node, enum node_states state) { return node_isset(node, node_states[state]); }
static inline void node_set_state(int node, enum node_states state) { node_set(node, node_states[state]); }
static inline void node_clear_state(int node, enum node_states state) { node_clear(node, node_states[state]); }
static inline int num_node_state(enum node_states state) { return nodes_weight(node_states[state]); }
static inline bool node_online(int node) { return node_state(node, N_ONLINE); }
static inline int num_online_nodes() { return num_node_state(N_ONLINE); }
static inline void node_set_online(int nid)
{
	node_set_state(nid, N_ONLINE);
	nr_online_nodes = num_node_state(N_ONLINE);
}
static inline void node_set_offline(int nid)
{
	node_clear_state(nid, N_ONLINE);
	nr_online_nodes = num_node_state(N_ONLINE);
}
#define for_each_node_state(node, state) for_each_node_mask((node), node_states[state])
#define for_each_online_node(node) for_each_node_state(node, N_ONLINE)
#define for_each_node(node) for_each_node_state(node, N_POSSIBLE)

extern "C" {
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				    nodemask_t *nodes, struct zone **zone);
int __next_node(int n, const nodemask_t *mask);
void lruvec_init(struct lruvec *lruvec);
}

#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone)                                                      \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                            \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
		if (!populated_zone(zone))                                       \
			; /* do nothing */                                       \
		else

static inline int zonelist_zone_idx(const struct zoneref *zoneref) { return zoneref->zone_idx; }
static inline struct zone *zonelist_zone(const struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_node_idx(const struct zoneref *zoneref) { return zoneref->zone->node; }

// The first usable entry of a zone list at or below highest_zoneidx.
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist, enum zone_type highest_zoneidx,
						   nodemask_t *nodes, struct zone **zone)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes, zone);
}
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)           \
	for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone); zone;          \
	     z = next_zones_zonelist(++z, highidx, nodemask, &zone))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

// Sparse memory model: 128 MiB sections of 32768 frames, 46-bit physical
// addresses.
#define SECTION_SIZE_BITS 27
#define MAX_PHYSADDR_BITS 46
#define MAX_PHYSMEM_BITS_SPARSE 46
#define SECTIONS_SHIFT (MAX_PHYSADDR_BITS - SECTION_SIZE_BITS)
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - 12)
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
static_assert(NR_MEM_SECTIONS == 524288 && PAGES_PER_SECTION == 32768);

struct mem_section {
	// Present bit, has-page-array bit, then the node or the coded page array.
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;
	void *page_cgroup;
	unsigned long pad;
};
static_assert(sizeof(struct mem_section) == 32);

#define SECTIONS_PER_ROOT (4096 / sizeof(struct mem_section))
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK (SECTIONS_PER_ROOT - 1)
static_assert(SECTIONS_PER_ROOT == 128 && NR_SECTION_ROOTS == 4096);

extern "C" {
extern struct mem_section *mem_section[NR_SECTION_ROOTS];
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS || !mem_section[SECTION_NR_TO_ROOT(nr)])
		return nullptr;
	return &mem_section[SECTION_NR_TO_ROOT(nr)][nr & SECTION_ROOT_MASK];
}

#define SECTION_MARKED_PRESENT (1UL << 0)
#define SECTION_HAS_MEM_MAP (1UL << 1)
#define SECTION_MAP_LAST_BIT (1UL << 2)
#define SECTION_MAP_MASK (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT 2

static inline struct page *__section_mem_map_addr(const struct mem_section *section)
{
	return reinterpret_cast<struct page *>(section->section_mem_map & SECTION_MAP_MASK);
}
static inline bool present_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }

// The first present section at or after nr and below limit, or limit
// (NR_MEM_SECTIONS when not given, and never more): a root that was never
// allocated is passed over whole, and a walk that stops at an end looks
// no further.
static inline unsigned long next_present_section_nr(unsigned long nr,
						     unsigned long limit = NR_MEM_SECTIONS)
{
	if (limit > NR_MEM_SECTIONS)
		limit = NR_MEM_SECTIONS;
	while (nr < limit) {
		if (!mem_section[SECTION_NR_TO_ROOT(nr)]) {
			nr = (nr | SECTION_ROOT_MASK) + 1;
			continue;
		}
		if (present_section_nr(nr))
			return nr;
		nr++;
	}
	return limit;
}
#define for_each_present_section_nr(start, nr, end)                                            \
	for (unsigned long nr = next_present_section_nr(start, end); nr < (end);               \
	     nr = next_present_section_nr(nr + 1, end))

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

// A frame is valid when its section has a page array.
static inline int pfn_valid(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	return valid_section(__nr_to_section(pfn_to_section_nr(pfn)));
}
static inline int pfn_present(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	return present_section(__nr_to_section(pfn_to_section_nr(pfn)));
}

extern "C" {
unsigned long __section_nr(struct mem_section *ms);
unsigned long usemap_size(void);
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
int sparse_add_one_section(struct zone *zone, unsigned long start_pfn);
void sparse_remove_one_section(struct zone *zone, struct mem_section *ms);
}

// Zone sizing and the memory map at boot.
extern "C" {
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern int movable_zone;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long highest_memmap_pfn;
extern unsigned long dma_reserve;
extern unsigned long totalram_pages;
extern unsigned long vm_total_pages;
extern int policy_zone;
extern int current_zonelist_order;
extern int user_zonelist_order;
// The text of the zone-list order, as the boot option and the vm sysctl
// "numa_zonelist_order" last set it, with its terminator.
inline constexpr int NUMA_ZONELIST_ORDER_LEN = 16;
extern char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN];
// Allocation-mode bits the allocators honour: no sleeping, I/O or file
// systems until start-up opens it to all bits.
extern gfp_t gfp_allowed_mask;
extern int hashdist;
extern struct pglist_data contig_page_data;

void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
// One node's total and free memory, in pages.
void si_meminfo(struct sysinfo *val);
void si_meminfo_node(struct sysinfo *val, int nid);
unsigned long find_min_pfn_with_active_regions(void);
unsigned long node_map_pfn_alignment(void);
void setup_nr_node_ids(void);
int early_pfn_to_nid(unsigned long pfn);
int __early_pfn_to_nid(unsigned long pfn);
bool early_pfn_in_nid(unsigned long pfn, int node);
void set_dma_reserve(unsigned long new_dma_reserve);
void sparse_memory_present_with_active_regions(int nid);
void build_all_zonelists(pg_data_t *pgdat, struct zone *zone);
void setup_per_cpu_pageset(void);
void setup_zone_pageset(struct zone *zone);
void page_alloc_init(void);
unsigned long nr_free_pagecache_pages(void);
unsigned long nr_free_zone_pages(int offset);
int __parse_numa_zonelist_order(char *s);
struct ctl_table;
int numa_zonelist_order_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				loff_t *ppos);
}

// The highest zone an allocation may use, from its four zone-modifier
// bits: entry i of the packed table is (0x1320122 >> 2i) & 3; invalid
// combinations give DMA.
#include <varno/gfp.h>
constexpr unsigned long GFP_ZONE_TABLE = 0x1320122UL;
static inline enum zone_type gfp_zone(gfp_t flags)
{
	const unsigned bits = flags & GFP_ZONEMASK;
	return static_cast<enum zone_type>((GFP_ZONE_TABLE >> (2 * bits)) & 3);
}
