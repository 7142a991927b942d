// The swap cache: the pages whose contents belong to a swap slot, kept in
// one address space per swap type at the index of the whole entry, so
// that every user of a slot finds the same page; and the readahead around
// a swap-in.
//
// Adding a page needs the slot's cache bit first (swapcache_prepare or
// get_swap_page), so only one task adds a page for a slot; the loser sees
// -EEXIST and looks again. Each space's tree lock (interrupts off) guards
// its tree and nrpages.
#include <varno/swap.h>

#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/sched.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

using namespace swapfile_rules;

namespace {

constinit const struct address_space_operations swap_aops = [] {
	struct address_space_operations a = {};
	a.writepage = swap_writepage;
	a.set_page_dirty = swap_set_page_dirty;
	a.migratepage = migrate_page;
	return a;
}();

struct SwapCacheInfo {
	unsigned long add_total;
	unsigned long del_total;
	unsigned long find_success;
	unsigned long find_total;
};
SwapCacheInfo swap_cache_info;

// Pages read ahead that a swap-in later found.
atomic_t swapin_readahead_hits = ATOMIC_INIT(0);
// The last swap-in offset and window; global, updated without locks.
ReadaheadMemory readahead_memory;

// The swap cache's page trees allocate their nodes without sleeping and
// without warnings.
constexpr gfp_t SWAP_TREE_GFP = gfp_t(GFP_ATOMIC) | gfp_t(GFP_NOWARN);
static_assert(SWAP_TREE_GFP == 0x220);
// add_to_swap: high priority, no warning, no use of emergency reserves.
constexpr gfp_t ADD_TO_SWAP_GFP = gfp_t(GFP_HIGH) | gfp_t(GFP_NOWARN) | gfp_t(GFP_NOMEMALLOC);
static_assert(ADD_TO_SWAP_GFP == 0x10220);

} // namespace

extern "C" {

struct backing_dev_info swap_backing_dev_info = {
	.ra_pages = 0,
	// No dirty accounting, no writeback, no writeback accounting,
	// swap-backed.
	.capabilities = 0x183,
	.name = "swap",
};

struct address_space swapper_spaces[MAX_SWAP_AREAS];

struct address_space *swap_address_space(swp_entry_t entry)
{
	return &swapper_spaces[swp_type(entry)];
}

unsigned long total_swapcache_pages(void)
{
	unsigned long ret = 0;
	for (unsigned int i = 0; i < MAX_SWAP_AREAS; i++)
		ret += READ_ONCE(swapper_spaces[i].nrpages);
	return ret;
}

void show_swap_cache_info(void)
{
	pr_info("%lu pages in swap cache\n", total_swapcache_pages());
	pr_info("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
		swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
	pr_info("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	pr_info("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) << (PAGE_SHIFT - 10));
}

int __add_to_swap_cache(struct page *page, swp_entry_t entry)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(PageSwapCache(page));
	BUG_ON(!PageSwapBacked(page));

	page_cache_get(page);
	SetPageSwapCache(page);
	page->private_ = entry.val;

	struct address_space *address_space = swap_address_space(entry);
	int error;
	{
		SpinLockIrqGuard guard(address_space->tree_lock);
		error = radix_tree_insert(&address_space->page_tree, entry.val, page);
		if (likely(!error)) {
			address_space->nrpages++;
			__inc_zone_page_state(page, NR_FILE_PAGES);
			swap_cache_info.add_total++;
		}
	}
	if (unlikely(error)) {
		// Only a lack of tree memory can fail here: the cache bit
		// keeps others from adding the same entry.
		WARN_ON(error == -EEXIST);
		page->private_ = 0;
		ClearPageSwapCache(page);
		page_cache_release(page);
	}
	return error;
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
	int error = radix_tree_maybe_preload(gfp_mask);
	if (!error) {
		error = __add_to_swap_cache(page, entry);
		radix_tree_preload_end();
	}
	return error;
}

int add_to_swap(struct page *page, struct list_head *list)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(!PageUptodate(page));
	const swp_entry_t entry = get_swap_page();
	if (!entry.val)
		return 0;
	// A transparent huge page never reaches the swap cache whole: it is
	// split, its tails joining reclaim's list, and the head goes on.
	if (unlikely(PageTransHuge(page)) && unlikely(split_huge_page_to_list(page, list))) {
		swapcache_free(entry, nullptr);
		return 0;
	}
	if (add_to_swap_cache(page, entry, ADD_TO_SWAP_GFP)) {
		swapcache_free(entry, nullptr);
		return 0;
	}
	SetPageDirty(page);
	return 1;
}

void __delete_from_swap_cache(struct page *page)
{
	const swp_entry_t entry{page->private_};
	struct address_space *address_space = swap_address_space(entry);
	lockdep_assert_held(&address_space->tree_lock);
	BUG_ON(!PageLocked(page));
	BUG_ON(!PageSwapCache(page));
	BUG_ON(PageWriteback(page));

	radix_tree_delete(&address_space->page_tree, entry.val);
	page->private_ = 0;
	ClearPageSwapCache(page);
	address_space->nrpages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

void delete_from_swap_cache(struct page *page)
{
	const swp_entry_t entry{page->private_};
	struct address_space *address_space = swap_address_space(entry);
	{
		SpinLockIrqGuard guard(address_space->tree_lock);
		__delete_from_swap_cache(page);
	}
	swapcache_free(entry, page);
	page_cache_release(page);
}

} // extern "C"

namespace {

// A swap-cache page that nobody maps any more, and that can be locked
// without waiting, leaves the cache when its slot has no other user.
void free_swap_cache(struct page *page)
{
	if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
		try_to_free_swap(page);
		unlock_page(page);
	}
}

constexpr int FREE_BATCH = PAGEVEC_SIZE;

} // namespace

extern "C" {

void free_page_and_swap_cache(struct page *page)
{
	free_swap_cache(page);
	page_cache_release(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
	lru_add_drain();
	while (nr) {
		const int todo = min(nr, FREE_BATCH);
		for (int i = 0; i < todo; i++)
			free_swap_cache(pages[i]);
		release_pages(pages, todo, false);
		pages += todo;
		nr -= todo;
	}
}

struct page *lookup_swap_cache(swp_entry_t entry)
{
	struct page *page = find_get_page(swap_address_space(entry), entry.val);
	if (page) {
		swap_cache_info.find_success++;
		if (TestClearPageReadahead(page))
			atomic_inc(&swapin_readahead_hits);
	}
	swap_cache_info.find_total++;
	return page;
}

struct page *find_or_add_swap_cache_page(swp_entry_t entry, gfp_t gfp_mask, bool *added)
{
	*added = false;
	struct page *new_page = nullptr;
	for (;;) {
		struct page *found = find_get_page(swap_address_space(entry), entry.val);
		if (found) {
			if (new_page)
				page_cache_release(new_page);
			return found;
		}
		// One memory node: the mapping's policy has nothing to choose.
		if (!new_page) {
			new_page = alloc_pages_current(gfp_mask, 0);
			if (!new_page)
				return nullptr;
		}
		if (radix_tree_maybe_preload(gfp_mask & GFP_KERNEL)) {
			page_cache_release(new_page);
			return nullptr;
		}
		const int err = swapcache_prepare(entry);
		if (err == -EEXIST) {
			// Someone else is adding the page: look again.
			radix_tree_preload_end();
			cond_resched();
			continue;
		}
		if (err) {
			// The slot was freed meanwhile.
			radix_tree_preload_end();
			page_cache_release(new_page);
			return nullptr;
		}
		__SetPageLocked(new_page);
		SetPageSwapBacked(new_page);
		const int add_err = __add_to_swap_cache(new_page, entry);
		radix_tree_preload_end();
		if (likely(!add_err)) {
			lru_cache_add_anon(new_page);
			*added = true;
			return new_page;
		}
		ClearPageSwapBacked(new_page);
		__ClearPageLocked(new_page);
		swapcache_free(entry, nullptr);
		if (add_err == -ENOMEM) {
			page_cache_release(new_page);
			return nullptr;
		}
	}
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *,
				   unsigned long)
{
	bool added;
	struct page *page = find_or_add_swap_cache_page(entry, gfp_mask, &added);
	if (added)
		swap_readpage(page);
	return page;
}

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr)
{
	const unsigned long entry_offset = swp_offset(entry);
	const unsigned int hits = static_cast<unsigned int>(atomic_xchg(&swapin_readahead_hits, 0));
	const unsigned int win = swapin_window(static_cast<unsigned int>(page_cluster), hits, entry_offset,
					       &readahead_memory);
	if (win > 1) {
		unsigned long start, end;
		swapin_window_range(entry_offset, win, &start, &end);
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (unsigned long offset = start; offset <= end; offset++) {
			struct page *page = read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
			if (!page)
				continue;
			if (offset != entry_offset)
				SetPageReadahead(page);
			page_cache_release(page);
		}
		blk_finish_plug(&plug);
		lru_add_drain();
	}
	return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

} // extern "C"

namespace {

int __init swap_cache_init()
{
	// Without its device record the swap cache cannot account or write
	// back a page: nothing that swaps could run.
	if (bdi_init(&swap_backing_dev_info))
		panic("Failed to init swap bdi");
	for (unsigned int i = 0; i < MAX_SWAP_AREAS; i++) {
		struct address_space *space = &swapper_spaces[i];
		address_space_init_once(space);
		INIT_RADIX_TREE(&space->page_tree, SWAP_TREE_GFP);
		space->a_ops = &swap_aops;
		space->backing_dev_info = &swap_backing_dev_info;
	}
	return 0;
}

} // namespace

core_initcall(swap_cache_init);
