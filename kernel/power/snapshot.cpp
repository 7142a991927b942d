// The hibernation image in memory. Before the snapshot the image is sized
// and frames for its copies are preallocated; the snapshot copies every
// saveable frame into them; the image is then read as a stream of pages
// (header, metadata, data). On restore the same stream is written back:
// the header is checked, the frames the image will overwrite are marked
// unsafe, and each data page goes straight into its final frame when this
// code owns that frame, else into a safe frame with a page backup for the
// architecture's final copy. There is no high memory: every frame is
// directly mapped.
//
// Page-frame sets are memory bitmaps, one bit per frame, in blocks of one
// page covering 32768 frames. A frame marked both forbidden and free in the
// basic bitmaps belongs to this code, and swsusp_free gives every such
// frame back.
#include <varno/bitops.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/timekeeping.h>
#include <varno/vmstat.h>

#include "../../mm/internal.h"
#include "power.h"
#include "snapshot_rules.h"

using namespace snapshot_rules;

namespace {

// Whether a page taken for the image may be one the image will overwrite.
enum class Safety { any, safe };
// Whether freeing a page also clears its free mark.
enum class FreeMark { keep, clear };

inline constexpr gfp_t GFP_IMAGE = static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN;

struct linked_page {
	struct linked_page *next;
	char data[LINKED_PAGE_DATA_SIZE];
};
static_assert(sizeof(struct linked_page) == PAGE_BYTES);

// A bump allocator for small records in linked pages; used_space starts
// full so that the first request takes a page.
struct chain_allocator {
	struct linked_page *chain;
	unsigned int used_space;
	gfp_t gfp_mask;
	Safety safe_needed;
};

struct bm_block {
	struct list_head hook;
	unsigned long start_pfn;
	unsigned long end_pfn; // first frame after the block
	unsigned long *data;
};
static_assert(sizeof(struct bm_block) == BM_BLOCK_RECORD);

struct bm_position {
	struct bm_block *block;
	unsigned long bit;
};

struct memory_bitmap {
	struct list_head blocks;
	struct linked_page *p_list;
	struct bm_position cur;
};

struct mem_extent {
	struct list_head hook;
	unsigned long start;
	unsigned long end;
};

struct nosave_region {
	struct list_head list;
	unsigned long start_pfn;
	unsigned long end_pfn;
};

// All of the state below is used by the one task that drives hibernation
// under pm_mutex, or by swsusp_save alone on one processor.
constinit LIST_HEAD(nosave_regions);
constinit struct memory_bitmap *forbidden_pages_map;
constinit struct memory_bitmap *free_pages_map;
constinit struct memory_bitmap orig_bm;
constinit struct memory_bitmap copy_bm;
constinit unsigned int nr_copy_pages;
constinit unsigned int nr_meta_pages;
constinit unsigned long alloc_normal;
constinit unsigned long alloc_highmem; // always 0: no high memory
constinit unsigned int allocated_unsafe_pages;
constinit void *buffer;
constinit struct linked_page *safe_pages_list;
// Page backups made while loading.
constinit struct chain_allocator load_chain;

void *get_image_page(gfp_t gfp_mask, Safety safe_needed)
{
	void *res = reinterpret_cast<void *>(get_zeroed_page(gfp_mask));
	if (safe_needed == Safety::safe) {
		// An unsafe frame stays ours (forbidden): it is a direct
		// destination of the image's data.
		while (res && swsusp_page_is_free(virt_to_page(res))) {
			swsusp_set_page_forbidden(virt_to_page(res));
			allocated_unsafe_pages++;
			res = reinterpret_cast<void *>(get_zeroed_page(gfp_mask));
		}
	}
	if (res) {
		swsusp_set_page_forbidden(virt_to_page(res));
		swsusp_set_page_free(virt_to_page(res));
	}
	return res;
}

struct page *alloc_image_page(gfp_t gfp_mask)
{
	struct page *page = alloc_page(gfp_mask);
	if (page) {
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
	}
	return page;
}

void free_image_page(void *addr, FreeMark mark)
{
	if (!addr)
		return;
	struct page *page = virt_to_page(addr);
	swsusp_unset_page_forbidden(page);
	if (mark == FreeMark::clear)
		swsusp_unset_page_free(page);
	__free_page(page);
}

void free_list_of_pages(struct linked_page *list, FreeMark mark)
{
	while (list) {
		struct linked_page *next = list->next;
		free_image_page(list, mark);
		list = next;
	}
}

void chain_init(struct chain_allocator *ca, gfp_t gfp_mask, Safety safe_needed)
{
	ca->chain = nullptr;
	ca->used_space = LINKED_PAGE_DATA_SIZE;
	ca->gfp_mask = gfp_mask;
	ca->safe_needed = safe_needed;
}

void *chain_alloc(struct chain_allocator *ca, unsigned int size)
{
	if (LINKED_PAGE_DATA_SIZE - ca->used_space < size) {
		auto *lp = static_cast<struct linked_page *>(get_image_page(ca->gfp_mask, ca->safe_needed));
		if (!lp)
			return nullptr;
		lp->next = ca->chain;
		ca->chain = lp;
		ca->used_space = 0;
	}
	void *ret = ca->chain->data + ca->used_space;
	ca->used_space += size;
	return ret;
}

// ---- Memory bitmaps ------------------------------------------------------

void memory_bm_position_reset(struct memory_bitmap *bm)
{
	bm->cur.block = list_entry(bm->blocks.next, struct bm_block, hook);
	bm->cur.bit = 0;
}

void memory_bm_free(struct memory_bitmap *bm, FreeMark mark)
{
	struct bm_block *bb;
	list_for_each_entry(bb, &bm->blocks, hook) free_image_page(bb->data, mark);
	free_list_of_pages(bm->p_list, mark);
	bm->p_list = nullptr;
	INIT_LIST_HEAD(&bm->blocks);
}

void free_mem_extents(struct list_head *list)
{
	while (!list_empty(list)) {
		struct mem_extent *ext = list_first_entry(list, struct mem_extent, hook);
		list_del(&ext->hook);
		kfree(ext);
	}
}

// The maximal runs of frames spanned by the populated zones, in order.
int create_mem_extents(struct list_head *list, gfp_t gfp_mask)
{
	INIT_LIST_HEAD(list);
	struct zone *zone;
	for_each_populated_zone(zone) {
		const unsigned long zone_start = zone->zone_start_pfn;
		const unsigned long zone_end = zone_end_pfn(zone);
		struct mem_extent *ext = nullptr;
		struct mem_extent *it;
		list_for_each_entry(it, list, hook) {
			if (zone_start <= it->end) {
				ext = it;
				break;
			}
		}
		if (!ext || zone_end < ext->start) {
			auto *new_ext = static_cast<struct mem_extent *>(kzalloc(sizeof(struct mem_extent), gfp_mask));
			if (!new_ext) {
				free_mem_extents(list);
				return -ENOMEM;
			}
			new_ext->start = zone_start;
			new_ext->end = zone_end;
			// Before ext, or at the end when there is none.
			list_add_tail(&new_ext->hook, ext ? &ext->hook : list);
			continue;
		}
		if (zone_start < ext->start)
			ext->start = zone_start;
		if (zone_end > ext->end)
			ext->end = zone_end;
		// Absorb the following extents the zone now reaches.
		while (ext->hook.next != list) {
			struct mem_extent *cur = list_entry(ext->hook.next, struct mem_extent, hook);
			if (zone_end < cur->start)
				break;
			if (zone_end < cur->end)
				ext->end = cur->end;
			list_del(&cur->hook);
			kfree(cur);
		}
	}
	return 0;
}

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, Safety safe_needed)
{
	struct chain_allocator ca;
	chain_init(&ca, gfp_mask, safe_needed);
	INIT_LIST_HEAD(&bm->blocks);
	bm->p_list = nullptr;
	struct list_head mem_extents;
	if (create_mem_extents(&mem_extents, gfp_mask))
		return -ENOMEM;
	int error = 0;
	struct mem_extent *ext;
	list_for_each_entry(ext, &mem_extents, hook) {
		const unsigned long nr_blocks = bm_blocks_for(ext->end - ext->start);
		for (unsigned long i = 0; i < nr_blocks; i++) {
			auto *bb = static_cast<struct bm_block *>(chain_alloc(&ca, sizeof(struct bm_block)));
			if (!bb) {
				error = -ENOMEM;
				break;
			}
			bb->data = static_cast<unsigned long *>(get_image_page(gfp_mask, safe_needed));
			bb->start_pfn = ext->start + i * BM_BITS_PER_BLOCK;
			bb->end_pfn = block_end(ext->start, ext->end, i);
			list_add_tail(&bb->hook, &bm->blocks);
			if (!bb->data) {
				error = -ENOMEM;
				break;
			}
		}
		if (error)
			break;
	}
	bm->p_list = ca.chain;
	free_mem_extents(&mem_extents);
	if (error) {
		memory_bm_free(bm, FreeMark::clear);
		return error;
	}
	memory_bm_position_reset(bm);
	return 0;
}

// The block holding pfn and the bit within it; the cursor moves there.
int memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, unsigned long **addr, unsigned long *bit_nr)
{
	if (list_empty(&bm->blocks))
		return -EFAULT;
	struct bm_block *bb = bm->cur.block;
	if (&bb->hook == &bm->blocks)
		bb = list_first_entry(&bm->blocks, struct bm_block, hook);
	while (pfn < bb->start_pfn) {
		if (bb->hook.prev == &bm->blocks)
			return -EFAULT;
		bb = list_entry(bb->hook.prev, struct bm_block, hook);
	}
	while (pfn >= bb->end_pfn) {
		if (bb->hook.next == &bm->blocks)
			return -EFAULT;
		bb = list_entry(bb->hook.next, struct bm_block, hook);
	}
	if (pfn < bb->start_pfn)
		return -EFAULT;
	bm->cur.block = bb;
	*bit_nr = pfn - bb->start_pfn;
	bm->cur.bit = *bit_nr + 1;
	*addr = bb->data;
	return 0;
}

void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned long *addr;
	unsigned long bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);
	BUG_ON(error);
	set_bit(bit, addr);
}

int mem_bm_set_bit_check(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned long *addr;
	unsigned long bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);
	if (!error)
		set_bit(bit, addr);
	return error;
}

void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned long *addr;
	unsigned long bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);
	BUG_ON(error);
	clear_bit(bit, addr);
}

// The bit the last memory_bm_next_pfn returned.
void memory_bm_clear_current(struct memory_bitmap *bm)
{
	clear_bit(bm->cur.bit - 1, bm->cur.block->data);
}

bool memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned long *addr;
	unsigned long bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);
	BUG_ON(error);
	return test_bit(bit, addr);
}

bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned long *addr;
	unsigned long bit;
	return !memory_bm_find_bit(bm, pfn, &addr, &bit);
}

unsigned long memory_bm_next_pfn(struct memory_bitmap *bm)
{
	struct bm_block *bb = bm->cur.block;
	while (&bb->hook != &bm->blocks) {
		const unsigned long bits = bb->end_pfn - bb->start_pfn;
		const unsigned long bit = bm->cur.bit < bits ? find_next_bit(bb->data, bits, bm->cur.bit) : bits;
		if (bit < bits) {
			bm->cur.block = bb;
			bm->cur.bit = bit + 1;
			return bb->start_pfn + bit;
		}
		bb = list_entry(bb->hook.next, struct bm_block, hook);
		bm->cur.block = bb;
		bm->cur.bit = 0;
	}
	memory_bm_position_reset(bm);
	return BM_END_OF_MAP;
}

void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src)
{
	memory_bm_position_reset(src);
	for (unsigned long pfn = memory_bm_next_pfn(src); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(src))
		memory_bm_set_bit(dst, pfn);
}

unsigned long memory_bm_count(struct memory_bitmap *bm)
{
	unsigned long n = 0;
	memory_bm_position_reset(bm);
	while (memory_bm_next_pfn(bm) != BM_END_OF_MAP)
		n++;
	return n;
}

void mark_nosave_pages(struct memory_bitmap *bm)
{
	struct nosave_region *region;
	list_for_each_entry(region, &nosave_regions, list) {
		pr_debug("PM: Marking nosave pages: [mem %#010llx-%#010llx]\n",
			 static_cast<unsigned long long>(region->start_pfn) << PAGE_SHIFT,
			 (static_cast<unsigned long long>(region->end_pfn) << PAGE_SHIFT) - 1);
		for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn++) {
			// A region may lie outside every zone.
			if (pfn_valid(pfn))
				mem_bm_set_bit_check(bm, pfn);
		}
	}
}

// ---- Saveable frames and the copy ----------------------------------------

unsigned long num_physpages_now()
{
	unsigned long n = 0;
	for (struct pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
		n += pgdat->node_present_pages;
	return n;
}

struct page *saveable_page(struct zone *zone, unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return nullptr;
	struct page *page = pfn_to_page(pfn);
	if (page_zone(page) != zone)
		return nullptr;
	if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page))
		return nullptr;
	if (PageReserved(page) && pfn_is_nosave(pfn))
		return nullptr;
	return page;
}

// The free set: every frame of the zone that this code does not own loses
// its free mark, then every frame on the zone's free lists gets one. The
// caller has drained this processor's lists and runs alone.
void mark_free_pages(struct zone *zone)
{
	if (zone_is_empty(zone))
		return;
	SpinLockIrqSaveGuard guard(zone->lock);
	const unsigned long max_zone_pfn = zone_end_pfn(zone);
	for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (!swsusp_page_is_forbidden(page))
			swsusp_unset_page_free(page);
	}
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;
			list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
				const unsigned long pfn = page_to_pfn(page);
				for (unsigned long i = 0; i < (1UL << order); i++)
					swsusp_set_page_free(pfn_to_page(pfn + i));
			}
		}
	}
}

unsigned int count_data_pages()
{
	unsigned int n = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		mark_free_pages(zone);
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
			if (saveable_page(zone, pfn))
				n++;
	}
	return n;
}

unsigned long zones_free_pages()
{
	unsigned long n = 0;
	struct zone *zone;
	for_each_populated_zone(zone) n += zone_page_state(zone, NR_FREE_PAGES);
	return n;
}

// Word by word: the copy may not call anything that could itself change
// the frames being saved.
void copy_data_page(unsigned long dst_pfn, unsigned long src_pfn)
{
	auto *dst = static_cast<volatile unsigned long *>(page_address(pfn_to_page(dst_pfn)));
	const auto *src = static_cast<const volatile unsigned long *>(page_address(pfn_to_page(src_pfn)));
	for (unsigned long n = PAGE_BYTES / sizeof(long); n; n--)
		*dst++ = *src++;
}

// Marks the saveable frames in orig_bm and copies each into the next
// frame of copy_bm; the number copied. A frame without a copy (the set
// grew since it was counted) is left out of orig_bm, so that the image's
// metadata and data always agree.
unsigned int copy_data_pages(struct memory_bitmap *copy, struct memory_bitmap *orig)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		mark_free_pages(zone);
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
			if (saveable_page(zone, pfn))
				memory_bm_set_bit(orig, pfn);
	}
	memory_bm_position_reset(orig);
	memory_bm_position_reset(copy);
	unsigned int n = 0;
	for (;;) {
		const unsigned long pfn = memory_bm_next_pfn(orig);
		if (pfn == BM_END_OF_MAP)
			break;
		const unsigned long copy_pfn = memory_bm_next_pfn(copy);
		if (copy_pfn == BM_END_OF_MAP) {
			memory_bm_clear_current(orig);
			continue;
		}
		copy_data_page(copy_pfn, pfn);
		n++;
	}
	return n;
}

// ---- Preallocation -------------------------------------------------------

unsigned long preallocate_image_pages(unsigned long nr_pages, gfp_t mask)
{
	unsigned long nr_alloc = 0;
	while (nr_pages > 0) {
		struct page *page = alloc_image_page(mask);
		if (!page)
			break;
		memory_bm_set_bit(&copy_bm, page_to_pfn(page));
		alloc_normal++;
		nr_pages--;
		nr_alloc++;
	}
	return nr_alloc;
}

unsigned long preallocate_image_memory(unsigned long nr_pages, unsigned long avail_normal)
{
	if (avail_normal <= alloc_normal)
		return 0;
	unsigned long alloc = avail_normal - alloc_normal;
	if (nr_pages < alloc)
		alloc = nr_pages;
	return preallocate_image_pages(alloc, GFP_IMAGE);
}

// Keeps as many copy frames as there are saveable frames now.
void free_unnecessary_pages()
{
	const unsigned long save = count_data_pages();
	unsigned long to_free = alloc_normal > save ? alloc_normal - save : 0;
	memory_bm_position_reset(&copy_bm);
	while (to_free > 0) {
		const unsigned long pfn = memory_bm_next_pfn(&copy_bm);
		if (pfn == BM_END_OF_MAP)
			break;
		struct page *page = pfn_to_page(pfn);
		memory_bm_clear_current(&copy_bm);
		swsusp_unset_page_forbidden(page);
		swsusp_unset_page_free(page);
		__free_page(page);
		alloc_normal--;
		to_free--;
	}
	memory_bm_position_reset(&copy_bm);
}

long page_state_signed(enum zone_stat_item item)
{
	return static_cast<long>(global_page_state(item));
}

void show_speed(s64 start, const char *msg, unsigned int nr_pages)
{
	swsusp_show_speed(start, ktime_get(), nr_pages, msg);
}

// ---- The restore side ----------------------------------------------------

int load_header(struct swsusp_info *info)
{
	restore_pblist = nullptr;
	const bool arch_ok = !arch_hibernation_header_restore(info);
	const char *reason = header_mismatch(arch_ok, info->num_physpages, num_physpages_now(), info->image_pages,
					     info->pages, info->size);
	if (reason) {
		pr_err("PM: Image mismatch: %s\n", reason);
		return -EPERM;
	}
	nr_copy_pages = static_cast<unsigned int>(info->image_pages);
	nr_meta_pages = static_cast<unsigned int>(info->pages - info->image_pages - 1);
	return 0;
}

// Whether pfn lies in a no-save region: such a frame is never saved.
bool pfn_in_nosave_region(unsigned long pfn)
{
	struct nosave_region *region;
	list_for_each_entry(region, &nosave_regions, list) {
		if (pfn >= region->start_pfn && pfn < region->end_pfn)
			return true;
	}
	return false;
}

int unpack_orig_pfns(const unsigned long *buf, struct memory_bitmap *bm)
{
	for (unsigned long j = 0; j < PFNS_PER_META_PAGE; j++) {
		if (buf[j] == BM_END_OF_MAP)
			break;
		// A no-save frame is forbidden: once marked unsafe it would
		// look like the image's own frame, be loaded into directly
		// and later freed.
		if (!memory_bm_pfn_present(bm, buf[j]) || pfn_in_nosave_region(buf[j]))
			return -EFAULT;
		memory_bm_set_bit(bm, buf[j]);
	}
	return 0;
}

// The frames the image will overwrite get the free mark, every other one
// loses it.
int mark_unsafe_pages(struct memory_bitmap *bm)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
			if (pfn_valid(pfn))
				swsusp_unset_page_free(pfn_to_page(pfn));
	}
	memory_bm_position_reset(bm);
	for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(bm)) {
		if (!pfn_valid(pfn))
			return -EFAULT;
		swsusp_set_page_free(pfn_to_page(pfn));
	}
	allocated_unsafe_pages = 0;
	return 0;
}

int prepare_image_locked(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
	free_image_page(buffer, FreeMark::clear);
	buffer = nullptr;
	if (int error = mark_unsafe_pages(bm))
		return error;
	// Frames named twice, or fewer than the header promised: the data
	// pages would have no destination.
	if (memory_bm_count(bm) != nr_copy_pages)
		return -EFAULT;
	if (int error = memory_bm_create(new_bm, GFP_ATOMIC, Safety::safe))
		return error;
	duplicate_memory_bitmap(new_bm, bm);
	memory_bm_free(bm, FreeMark::keep);
	// Room for the page backups, set aside while the safe frames are
	// taken and then given back for the chain allocator.
	struct linked_page *sp_list = nullptr;
	const unsigned int needed = nr_copy_pages > allocated_unsafe_pages ? nr_copy_pages - allocated_unsafe_pages : 0;
	for (unsigned long n = div_round_up(needed, PBES_PER_LINKED_PAGE); n > 0; n--) {
		auto *lp = static_cast<struct linked_page *>(get_image_page(GFP_ATOMIC, Safety::safe));
		if (!lp) {
			free_list_of_pages(sp_list, FreeMark::clear);
			return -ENOMEM;
		}
		lp->next = sp_list;
		sp_list = lp;
	}
	int error = 0;
	for (unsigned int n = needed; n > 0; n--) {
		auto *lp = reinterpret_cast<struct linked_page *>(get_zeroed_page(GFP_ATOMIC));
		if (!lp) {
			error = -ENOMEM;
			break;
		}
		struct page *page = virt_to_page(lp);
		// An unsafe frame is the final place of one of the image's
		// pages: it needs no safe frame.
		if (!swsusp_page_is_free(page)) {
			lp->next = safe_pages_list;
			safe_pages_list = lp;
		}
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
	}
	free_list_of_pages(sp_list, FreeMark::clear);
	return error;
}

int prepare_image(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
	const int error = prepare_image_locked(new_bm, bm);
	if (error)
		swsusp_free();
	return error;
}

void *get_buffer(struct memory_bitmap *bm, struct chain_allocator *ca)
{
	const unsigned long pfn = memory_bm_next_pfn(bm);
	if (pfn == BM_END_OF_MAP)
		return ERR_PTR(-EFAULT);
	struct page *page = pfn_to_page(pfn);
	// Ours: the page is loaded straight into its place.
	if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page))
		return page_address(page);
	auto *pbe = static_cast<struct pbe *>(chain_alloc(ca, sizeof(struct pbe)));
	if (!pbe || !safe_pages_list) {
		swsusp_free();
		return ERR_PTR(-ENOMEM);
	}
	pbe->orig_address = page_address(page);
	pbe->address = safe_pages_list;
	safe_pages_list = safe_pages_list->next;
	pbe->next = restore_pblist;
	restore_pblist = pbe;
	return pbe->address;
}

} // namespace

extern "C" {

unsigned long image_size;
unsigned long reserved_size = 1024UL * 1024;
struct pbe *restore_pblist;

void hibernate_image_size_init(void)
{
	image_size = ((totalram_pages * 2) / 5) * PAGE_SIZE;
}

void hibernate_reserved_size_init(void)
{
	reserved_size = 1024UL * 1024;
}

void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
{
	if (start_pfn >= end_pfn)
		return;
	struct nosave_region *region = nullptr;
	if (!list_empty(&nosave_regions)) {
		region = list_last_entry(&nosave_regions, struct nosave_region, list);
		if (region->end_pfn == start_pfn)
			region->end_pfn = end_pfn;
		else
			region = nullptr;
	}
	if (!region) {
		if (use_kmalloc) {
			region = static_cast<struct nosave_region *>(kmalloc(sizeof(*region), GFP_KERNEL));
			BUG_ON(!region);
		} else {
			// Before the slab exists.
			region = static_cast<struct nosave_region *>(
				__alloc_bootmem(sizeof(*region), alignof(struct nosave_region), 0));
		}
		region->start_pfn = start_pfn;
		region->end_pfn = end_pfn;
		list_add_tail(&region->list, &nosave_regions);
	}
	pr_info("PM: Registered nosave memory: [mem %#010llx-%#010llx]\n",
		static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
		(static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1);
}

int create_basic_memory_bitmaps(void)
{
	if (forbidden_pages_map && free_pages_map)
		return 0;
	BUG_ON(forbidden_pages_map || free_pages_map);
	auto *bm1 = static_cast<struct memory_bitmap *>(kzalloc(sizeof(struct memory_bitmap), GFP_KERNEL));
	if (!bm1)
		return -ENOMEM;
	if (memory_bm_create(bm1, GFP_KERNEL, Safety::any)) {
		kfree(bm1);
		return -ENOMEM;
	}
	auto *bm2 = static_cast<struct memory_bitmap *>(kzalloc(sizeof(struct memory_bitmap), GFP_KERNEL));
	if (!bm2 || memory_bm_create(bm2, GFP_KERNEL, Safety::any)) {
		kfree(bm2);
		memory_bm_free(bm1, FreeMark::clear);
		kfree(bm1);
		return -ENOMEM;
	}
	forbidden_pages_map = bm1;
	free_pages_map = bm2;
	mark_nosave_pages(forbidden_pages_map);
	pr_debug("PM: Basic memory bitmaps created\n");
	return 0;
}

void free_basic_memory_bitmaps(void)
{
	if (WARN_ON(!forbidden_pages_map || !free_pages_map))
		return;
	struct memory_bitmap *bm1 = forbidden_pages_map;
	struct memory_bitmap *bm2 = free_pages_map;
	forbidden_pages_map = nullptr;
	free_pages_map = nullptr;
	memory_bm_free(bm1, FreeMark::clear);
	kfree(bm1);
	memory_bm_free(bm2, FreeMark::clear);
	kfree(bm2);
	pr_debug("PM: Basic memory bitmaps freed\n");
}

int swsusp_page_is_forbidden(struct page *page)
{
	return forbidden_pages_map ? memory_bm_test_bit(forbidden_pages_map, page_to_pfn(page)) : 0;
}

void swsusp_set_page_forbidden(struct page *page)
{
	if (forbidden_pages_map)
		memory_bm_set_bit(forbidden_pages_map, page_to_pfn(page));
}

void swsusp_unset_page_forbidden(struct page *page)
{
	if (forbidden_pages_map)
		memory_bm_clear_bit(forbidden_pages_map, page_to_pfn(page));
}

int swsusp_page_is_free(struct page *page)
{
	return free_pages_map ? memory_bm_test_bit(free_pages_map, page_to_pfn(page)) : 0;
}

void swsusp_set_page_free(struct page *page)
{
	if (free_pages_map)
		memory_bm_set_bit(free_pages_map, page_to_pfn(page));
}

void swsusp_unset_page_free(struct page *page)
{
	if (free_pages_map)
		memory_bm_clear_bit(free_pages_map, page_to_pfn(page));
}

unsigned long get_safe_page(gfp_t gfp_mask)
{
	return reinterpret_cast<unsigned long>(get_image_page(gfp_mask, Safety::safe));
}

unsigned int snapshot_additional_pages(struct zone *zone)
{
	return static_cast<unsigned int>(additional_pages(zone->spanned_pages));
}

void swsusp_free(void)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++) {
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);
			if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page)) {
				swsusp_unset_page_forbidden(page);
				swsusp_unset_page_free(page);
				__free_page(page);
			}
		}
	}
	nr_copy_pages = 0;
	nr_meta_pages = 0;
	restore_pblist = nullptr;
	buffer = nullptr;
	safe_pages_list = nullptr;
	alloc_normal = 0;
	alloc_highmem = 0;
	allocated_unsafe_pages = 0;
	// Their pages were among those just freed.
	INIT_LIST_HEAD(&orig_bm.blocks);
	orig_bm.p_list = nullptr;
	INIT_LIST_HEAD(&copy_bm.blocks);
	copy_bm.p_list = nullptr;
}

int hibernate_preallocate_memory(void)
{
	pr_info("PM: Preallocating image memory... ");
	const s64 start = ktime_get();
	auto err_out = [] {
		pr_cont("\n");
		swsusp_free();
		return -ENOMEM;
	};
	if (memory_bm_create(&orig_bm, GFP_IMAGE, Safety::any))
		return err_out();
	if (memory_bm_create(&copy_bm, GFP_IMAGE, Safety::any))
		return err_out();
	alloc_normal = 0;
	alloc_highmem = 0;

	const unsigned long saveable = count_data_pages();
	unsigned long count = saveable;
	unsigned long meta = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		meta += snapshot_additional_pages(zone);
		count += zone_page_state(zone, NR_FREE_PAGES);
	}
	unsigned long avail_normal = count;
	count = count > totalreserve_pages ? count - totalreserve_pages : 0;
	const image_sizes sizes = preallocation_sizes(count, meta, reserved_size, image_size);
	const unsigned long max_size = sizes.max_size;
	unsigned long size = sizes.size;

	unsigned long pages;
	if (size >= saveable) {
		pages = preallocate_image_memory(saveable, avail_normal);
	} else {
		const unsigned long min = minimum_image_size(
			saveable, page_state_signed(NR_SLAB_RECLAIMABLE), page_state_signed(NR_ACTIVE_ANON),
			page_state_signed(NR_INACTIVE_ANON), page_state_signed(NR_ACTIVE_FILE),
			page_state_signed(NR_INACTIVE_FILE), page_state_signed(NR_FILE_MAPPED));
		avail_normal = avail_normal > min ? avail_normal - min : 0;
		if (size < min)
			size = min < max_size ? min : max_size;
		shrink_all_memory(saveable - size);
		const unsigned long alloc = count > max_size ? count - max_size : 0;
		pages = preallocate_image_memory(alloc, avail_normal);
		if (pages < alloc)
			return err_out();
		pages += preallocate_image_memory(max_size > size ? max_size - size : 0, avail_normal);
		free_unnecessary_pages();
	}
	pr_cont("done (allocated %lu pages)\n", pages);
	show_speed(start, "Allocated", static_cast<unsigned int>(pages));
	return 0;
}

int swsusp_save(void)
{
	pr_info("PM: Creating hibernation image:\n");
	drain_local_pages(nullptr);
	const unsigned int nr_pages = count_data_pages();
	pr_info("PM: Need to copy %u pages\n", nr_pages);

	const unsigned long free = alloc_normal + zones_free_pages();
	pr_debug("PM: Normal pages needed: %u + %lu, available pages: %lu\n", nr_pages, PAGES_FOR_IO, free);
	if (free <= nr_pages + PAGES_FOR_IO) {
		pr_err("PM: Not enough free memory\n");
		return -ENOMEM;
	}
	if (nr_pages > alloc_normal) {
		const unsigned long nr = nr_pages - alloc_normal;
		if (preallocate_image_pages(nr, static_cast<gfp_t>(GFP_ATOMIC) | GFP_COLD) < nr) {
			swsusp_free();
			pr_err("PM: Memory allocation failed\n");
			return -ENOMEM;
		}
	}
	drain_local_pages(nullptr);
	const unsigned int copied = copy_data_pages(&copy_bm, &orig_bm);
	nr_copy_pages = copied;
	nr_meta_pages = static_cast<unsigned int>(meta_pages_for(copied));
	pr_info("PM: Hibernation image created (%d pages copied)\n", copied);
	return 0;
}

unsigned long snapshot_get_image_size(void)
{
	return nr_copy_pages + nr_meta_pages + 1;
}

int snapshot_read_next(struct snapshot_handle *handle)
{
	if (handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	if (!buffer) {
		// The image's own page: never saved, never overwritten.
		buffer = get_image_page(GFP_ATOMIC, Safety::any);
		if (!buffer)
			return -ENOMEM;
	}
	if (!handle->cur) {
		auto *info = static_cast<struct swsusp_info *>(buffer);
		memset(info, 0, sizeof(*info));
		info->num_physpages = num_physpages_now();
		info->image_pages = nr_copy_pages;
		info->pages = snapshot_get_image_size();
		info->size = info->pages * PAGE_BYTES;
		if (int error = arch_hibernation_header_save(info, sizeof(struct new_utsname)))
			return error;
		handle->buffer = buffer;
		memory_bm_position_reset(&orig_bm);
		memory_bm_position_reset(&copy_bm);
	} else if (handle->cur <= nr_meta_pages) {
		auto *buf = static_cast<unsigned long *>(buffer);
		clear_page(buf);
		for (unsigned long j = 0; j < PFNS_PER_META_PAGE; j++) {
			buf[j] = memory_bm_next_pfn(&orig_bm);
			if (buf[j] == BM_END_OF_MAP)
				break;
		}
		handle->buffer = buffer;
	} else {
		const unsigned long pfn = memory_bm_next_pfn(&copy_bm);
		if (pfn == BM_END_OF_MAP)
			return -EFAULT;
		handle->buffer = page_address(pfn_to_page(pfn));
	}
	handle->cur++;
	return PAGE_SIZE;
}

int snapshot_write_next(struct snapshot_handle *handle)
{
	if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	handle->sync_read = 1;
	if (!handle->cur) {
		// The unsafe marks live in the basic bitmaps.
		if (!forbidden_pages_map || !free_pages_map)
			return -EINVAL;
		if (!buffer)
			buffer = get_image_page(GFP_ATOMIC, Safety::any);
		if (!buffer)
			return -ENOMEM;
		handle->buffer = buffer;
	} else if (handle->cur == 1) {
		if (int error = load_header(static_cast<struct swsusp_info *>(buffer)))
			return error;
		if (int error = memory_bm_create(&copy_bm, GFP_ATOMIC, Safety::any))
			return error;
		handle->buffer = buffer;
	} else if (handle->cur <= nr_meta_pages + 1) {
		if (int error = unpack_orig_pfns(static_cast<const unsigned long *>(buffer), &copy_bm))
			return error;
		if (handle->cur == nr_meta_pages + 1) {
			if (int error = prepare_image(&orig_bm, &copy_bm))
				return error;
			chain_init(&load_chain, GFP_ATOMIC, Safety::safe);
			memory_bm_position_reset(&orig_bm);
			restore_pblist = nullptr;
			handle->buffer = get_buffer(&orig_bm, &load_chain);
			handle->sync_read = 0;
			if (IS_ERR(handle->buffer))
				return static_cast<int>(PTR_ERR(handle->buffer));
		} else {
			handle->buffer = buffer;
		}
	} else {
		handle->buffer = get_buffer(&orig_bm, &load_chain);
		if (IS_ERR(handle->buffer))
			return static_cast<int>(PTR_ERR(handle->buffer));
		if (handle->buffer != buffer)
			handle->sync_read = 0;
	}
	handle->cur++;
	return PAGE_SIZE;
}

void snapshot_write_finalize(struct snapshot_handle *handle)
{
	// Only once the whole image is in.
	if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
		memory_bm_free(&orig_bm, FreeMark::clear);
}

int snapshot_image_loaded(struct snapshot_handle *handle)
{
	return nr_copy_pages && handle->cur > nr_meta_pages + nr_copy_pages;
}

} // extern "C"
