// Page reclaim as the page allocator calls it.
#pragma once

#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

extern "C" {
// Wakes the node's reclaim thread for an allocation of this order.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
// Reclaims synchronously for the caller; the number of pages freed.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask);
// Reclaims from one zone of the local node; non-zero when pages were freed.
int zone_reclaim(struct zone *zone, gfp_t gfp_mask, unsigned int order);
// Whether reclaim can still free pages in the zone.
bool zone_reclaimable(struct zone *zone);
}

// Pages that slabs gave back to the page allocator while the task that
// holds the record reclaimed: reclaim counts them as reclaimed.
struct reclaim_state {
	unsigned long reclaimed_slab;
};

// Installs a reclaim record on the current task for a scope, and puts
// back whatever record it had before.
class ReclaimStateScope {
public:
	ReclaimStateScope();
	~ReclaimStateScope();
	ReclaimStateScope(const ReclaimStateScope &) = delete;
	ReclaimStateScope &operator=(const ReclaimStateScope &) = delete;

private:
	struct reclaim_state state_{};
	struct reclaim_state *saved_;
};

// What zone_reclaim returns besides the pages-freed success: not scanned
// (the zone or the caller may not reclaim), scanned with nothing freed,
// or freed some but not enough.
inline constexpr int ZONE_RECLAIM_NOSCAN = -2;
inline constexpr int ZONE_RECLAIM_FULL = -1;
inline constexpr int ZONE_RECLAIM_SOME = 0;
inline constexpr int ZONE_RECLAIM_SUCCESS = 1;

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/plist.h>
#include <varno/spinlock_types.h>
#include <varno/swapfile_rules.h>
#include <varno/swapops.h>
#include <varno/workqueue.h>

struct page;
struct file;
struct block_device;
struct address_space;
struct writeback_control;
struct vm_area_struct;
struct mm_struct;
struct sysinfo;
struct bio;

// ---- Swap areas -------------------------------------------------------

// State bits of swap_info_struct.flags.
inline constexpr unsigned long SWP_USED = 1;
inline constexpr unsigned long SWP_WRITEOK = 2;
inline constexpr unsigned long SWP_DISCARDABLE = 4;
inline constexpr unsigned long SWP_DISCARDING = 8;
inline constexpr unsigned long SWP_SOLIDSTATE = 16;
inline constexpr unsigned long SWP_CONTINUED = 32;
inline constexpr unsigned long SWP_BLKDEV = 64;
inline constexpr unsigned long SWP_FILE = 128;
inline constexpr unsigned long SWP_AREA_DISCARD = 256;
inline constexpr unsigned long SWP_PAGE_DISCARD = 512;
// Unit of the count of slot scanners kept in the upper bits of flags.
inline constexpr unsigned long SWP_SCANNING = 1024;

// The swapon flag word.
inline constexpr int SWAP_FLAG_PRIO_MASK = 0x7fff;
inline constexpr int SWAP_FLAG_PREFER = 0x8000;
inline constexpr int SWAP_FLAG_DISCARD = 0x10000;
inline constexpr int SWAP_FLAG_DISCARD_ONCE = 0x20000;
inline constexpr int SWAP_FLAG_DISCARD_PAGES = 0x40000;
inline constexpr int SWAP_FLAGS_VALID = 0x7ffff;

// The count byte of a slot in swap_map.
inline constexpr unsigned char SLOT_MAX_COUNT = 62;
inline constexpr unsigned char SLOT_BAD = 63;
inline constexpr unsigned char SLOT_CACHED = 0x40;
inline constexpr unsigned char SLOT_CARRY = 0x80;
inline constexpr unsigned char SLOT_TMPFS = 0xbf;
// Largest digit of a continuation byte.
inline constexpr unsigned char DIGIT_MAX = 127;
// Slots per cluster of a solid-state area.
inline constexpr unsigned int SWAPFILE_CLUSTER = 256;

// One record per cluster: while in use, data counts its used slots; on a
// list, data is the index of the next cluster.
using swap_cluster_info = swapfile_rules::cluster;
// A processor's current cluster of a solid-state area.
struct percpu_cluster {
	swap_cluster_info index;
	unsigned int next;
};

// A run of slots stored in consecutive page-sized blocks.
struct swap_extent {
	struct list_head list;
	unsigned long start_page;
	unsigned long nr_pages;
	sector_t start_block;
};

struct swap_info_struct {
	unsigned long flags;			// swap_lock (the scanner count under lock)
	signed short prio;
	struct plist_node list;			// swap_active_head, swap_lock
	struct plist_node avail_list;		// swap_avail_head, swap_avail_lock
	signed char type;
	unsigned int max;
	unsigned char *swap_map;		// lock
	swap_cluster_info *cluster_info;	// lock
	swap_cluster_info free_cluster_head;
	swap_cluster_info free_cluster_tail;
	unsigned int lowest_bit;
	unsigned int highest_bit;
	unsigned int pages;
	unsigned int inuse_pages;
	unsigned int cluster_next;
	unsigned int cluster_nr;
	struct percpu_cluster *percpu_cluster;	// one per possible processor
	struct swap_extent *curr_swap_extent;
	struct swap_extent first_swap_extent;
	struct block_device *bdev;
	struct file *swap_file;
	unsigned int old_block_size;
	unsigned long *frontswap_map;
	atomic_t frontswap_pages;
	spinlock_t lock;
	struct work_struct discard_work;
	swap_cluster_info discard_cluster_head;
	swap_cluster_info discard_cluster_tail;
};

// The first page of every swap area, in the byte order of the machine that
// wrote it.
union swap_header {
	struct {
		char reserved[4096 - 10];
		char magic[10];
	} magic;
	struct {
		char bootbits[1024];
		unsigned int version;
		unsigned int last_page;
		unsigned int nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		unsigned int padding[117];
		unsigned int badpages[1];
	} info;
};
static_assert(sizeof(union swap_header) == 4096);
static_assert(__builtin_offsetof(union swap_header, info.version) == 1024);
static_assert(__builtin_offsetof(union swap_header, info.last_page) == 1028);
static_assert(__builtin_offsetof(union swap_header, info.nr_badpages) == 1032);
static_assert(__builtin_offsetof(union swap_header, info.sws_uuid) == 1036);
static_assert(__builtin_offsetof(union swap_header, info.sws_volume) == 1052);
static_assert(__builtin_offsetof(union swap_header, info.padding) == 1068);
static_assert(__builtin_offsetof(union swap_header, info.badpages) == 1536);
static_assert(__builtin_offsetof(union swap_header, magic.magic) == 4086);
// Whole badpages entries between offset 1536 and the signature.
inline constexpr unsigned int MAX_SWAP_BADPAGES = (4086 - 1536) / 4;
static_assert(MAX_SWAP_BADPAGES == 637);

extern "C" {
// Free swap slots, and all usable swap slots, over the switched-on areas.
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
extern struct swap_info_struct *swap_info[MAX_SWAP_AREAS];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;
extern struct plist_head swap_active_head;
extern spinlock_t mmlist_lock;
}

static inline long get_nr_swap_pages(void)
{
	return atomic_long_read(&nr_swap_pages);
}
// Swap counts as nearly full when fewer than half its slots are free.
static inline bool vm_swap_full(void)
{
	return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages;
}

extern "C" {
// Slots and their reference counts.
swp_entry_t get_swap_page(void);
swp_entry_t get_swap_page_of_type(int type);
int swap_duplicate(swp_entry_t entry);
int swapcache_prepare(swp_entry_t entry);
int swap_shmem_alloc(swp_entry_t entry);
void swap_free(swp_entry_t entry);
void swapcache_free(swp_entry_t entry, struct page *page);
int free_swap_and_cache(swp_entry_t entry);
int page_swapcount(struct page *page);
int reuse_swap_page(struct page *page);
int try_to_free_swap(struct page *page);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
struct swap_info_struct *page_swap_info(struct page *page);
struct address_space *__page_file_mapping(struct page *page);
unsigned long __page_file_index(struct page *page);

// Areas.
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span);
void destroy_swap_extents(struct swap_info_struct *sis);
sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev);
sector_t map_swap_page(struct page *page, struct block_device **bdev);
void si_swapinfo(struct sysinfo *val);
int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p);
sector_t swapdev_block(int type, unsigned long offset);
unsigned int count_swap_pages(int type, int free);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);

// The swap cache.
// The address space of the swap cache that holds an entry's page.
struct address_space *swap_address_space(swp_entry_t entry);
int __add_to_swap_cache(struct page *page, swp_entry_t entry);
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
int add_to_swap(struct page *page, struct list_head *list);
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
struct page *lookup_swap_cache(swp_entry_t entry);
// The swap-cache page of entry, referenced: the one there (*added false),
// or a new page from gfp_mask put there locked and on the anonymous LRU,
// its contents not yet read (*added true); nullptr when no page, tree node
// or slot could be had.
struct page *find_or_add_swap_cache_page(swp_entry_t entry, gfp_t gfp_mask, bool *added);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				   unsigned long addr);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
			      unsigned long addr);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);

// Frontswap's hooks in the swap path (0 when the store took or gave the
// page).
void __frontswap_init(unsigned int type, unsigned long *map);
int __frontswap_store(struct page *page);
int __frontswap_load(struct page *page);
void __frontswap_invalidate_page(unsigned int type, unsigned long offset);
void __frontswap_invalidate_area(unsigned int type);

// Swap I/O.
int swap_readpage(struct page *page);
int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_io)(struct bio *bio, int err));
void end_swap_bio_write(struct bio *bio, int err);
int swap_set_page_dirty(struct page *page);
}

extern "C" {
// Empties this processor's batches of pages waiting to join the LRU lists.
void lru_add_drain(void);
}

struct page;
struct list_head;

extern "C" {
// LRU lists: new pages reach them through per-processor batches.
void lru_cache_add(struct page *page);
void lru_add_page_tail(struct page *page, struct page *page_tail, struct lruvec *lruvec, struct list_head *list);
void __lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void add_page_to_unevictable_list(struct page *page);
// Reclaim's isolation of one page from its list (0, with a reference
// taken, or -EBUSY when it is on none) and its return to the list its
// state calls for (dropping that reference).
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void activate_page(struct page *page);
void deactivate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void mark_page_accessed(struct page *page);
void init_page_accessed(struct page *page);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
// Drops one reference on each of nr pages, freeing those that reach zero.
void release_pages(struct page **pages, int nr, bool cold);
// Pages of a mapping that has just lost AS_UNEVICTABLE: those on the
// unevictable list that may now be reclaimed go back to their inactive list.
void check_move_unevictable_pages(struct page **pages, int nr_pages);
void put_pages_list(struct list_head *pages);
bool __get_page_tail(struct page *page);
// One more reference on a page the caller holds safely (under its PTE lock,
// or through a reference of its own). A tail page of a compound page pins
// its head and counts a pin of its own (unless the head is a slab or
// hugetlb page, which counts for its tails), as put_page expects of every
// tail reference it drops.
void get_page_foll(struct page *page);
void swap_setup(void);
extern int page_cluster;
struct kvec;
// Pins whole pages of kernel memory, one 4,096-byte segment each; the
// number of segments done.
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);

// Refault detection of evicted file pages: eviction leaves a shadow entry
// that says when the page left; a refault soon enough activates the page.
struct address_space;
void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);

// Weight of anonymous against file pages in reclaim, 0 to 100.
extern int vm_swappiness;
// Reclaims at least nr_to_reclaim pages if it can, for a hibernation image.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
struct mem_cgroup;
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap);
unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
					  struct zone *zone, unsigned long *nr_scanned);
unsigned long zone_reclaimable_pages(struct zone *zone);
int kswapd_run(int nid);
void kswapd_stop(int nid);
}
