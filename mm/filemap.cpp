// The page cache: the page tree of every address_space, the insertion,
// removal and lockless lookup of its pages, the page lock and the waits on
// page bits through the zones' hashed wait tables, and I/O completion.
//
// Lock order: page lock -> tree_lock (interrupts off). Lookups take no
// lock: RCU keeps tree nodes alive, a speculative reference (taken only
// while the count is non-zero, then checked against the slot again) keeps
// the page alive, and callers recheck page->mapping after locking.
#include <trace/events/filemap.h>
#include <varno/cpuset.h>
#include <varno/genhd.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hash.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/pagevec.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <varno/writeback.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>
#include <varno/aio.h>
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/list_lru.h>
#include <varno/memory.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

extern "C" struct list_lru workingset_shadow_nodes;

namespace {

// ---- tree changes (tree_lock held) ----

int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
{
	struct radix_tree_node *node;
	void **slot;
	int error = __radix_tree_create(&mapping->page_tree, page->index, &node, &slot);
	if (error)
		return error;
	if (*slot) {
		void *p = radix_tree_deref_slot_protected(slot);
		if (!radix_tree_exceptional_entry(p))
			return -EEXIST;
		if (shadowp)
			*shadowp = p;
		mapping->nrshadows--;
		if (node)
			node->count -= 1U << WORKINGSET_SHADOWS_SHIFT;
	}
	BUG_ON(radix_tree_is_indirect_ptr(page));
	radix_tree_replace_slot(slot, page);
	mapping->nrpages++;
	if (node) {
		node->count++;
		// A node with a page is no candidate for the shadow shrinker.
		if (!list_empty(&node->private_list))
			list_lru_del(&workingset_shadow_nodes, &node->private_list);
	}
	return 0;
}

void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
{
	struct radix_tree_node *node;
	void **slot;
	__radix_tree_lookup(&mapping->page_tree, page->index, &node, &slot);
	if (shadow) {
		mapping->nrshadows++;
		// Counted before nrpages drops: final truncation reads them in
		// the opposite order.
		smp_wmb();
	}
	mapping->nrpages--;

	if (!node) {
		// The root holds the only entry: clear its tags.
		mapping->page_tree.gfp_mask &= GFP_BITS_MASK;
		radix_tree_replace_slot(slot, shadow);
		return;
	}
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
		const unsigned offset = static_cast<unsigned>(page->index & RADIX_TREE_MAP_MASK);
		if (test_bit(offset, node->tags[tag]))
			radix_tree_tag_clear(&mapping->page_tree, page->index, tag);
	}
	radix_tree_replace_slot(slot, shadow);
	node->count--;
	if (shadow) {
		node->count += 1U << WORKINGSET_SHADOWS_SHIFT;
	} else if (__radix_tree_delete_node(&mapping->page_tree, node)) {
		return;
	}
	// Only shadow entries left: the shrinker may reclaim the node.
	if (!(node->count & WORKINGSET_PAGES_MASK) && list_empty(&node->private_list)) {
		node->private_data = mapping;
		list_lru_add(&workingset_shadow_nodes, &node->private_list);
	}
}

// ---- page waits ----

int sleep_on_page(void *)
{
	io_schedule();
	return 0;
}

int sleep_on_page_killable(void *)
{
	io_schedule();
	return fatal_signal_pending(current) ? -EINTR : 0;
}

void wake_up_page(struct page *page, int bit)
{
	__wake_up_bit(page_waitqueue(page), &page->flags, bit);
}

} // namespace

extern "C" {

wait_queue_head_t *page_waitqueue(struct page *page)
{
	const struct zone *zone = page_zone(page);
	return &zone->wait_table[hash_ptr(page, static_cast<unsigned int>(zone->wait_table_bits))];
}
EXPORT_SYMBOL(page_waitqueue);

void wait_on_page_bit(struct page *page, int bit_nr)
{
	DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
	if (test_bit(bit_nr, &page->flags))
		__wait_on_bit(page_waitqueue(page), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_on_page_bit);

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
	if (!test_bit(bit_nr, &page->flags))
		return 0;
	return __wait_on_bit(page_waitqueue(page), &wait, sleep_on_page_killable, TASK_KILLABLE);
}

void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
	wait_queue_head_t *q = page_waitqueue(page);
	SpinLockIrqSaveGuard guard(q->lock);
	__add_wait_queue(q, waiter);
}
EXPORT_SYMBOL(add_page_wait_queue);

void unlock_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	clear_bit_unlock(PG_locked, &page->flags);
	smp_mb__after_atomic();
	wake_up_page(page, PG_locked);
}
EXPORT_SYMBOL(unlock_page);

void end_page_writeback(struct page *page)
{
	if (test_and_clear_bit(PG_reclaim, &page->flags))
		rotate_reclaimable_page(page);
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb__after_atomic();
	wake_up_page(page, PG_writeback);
}
EXPORT_SYMBOL(end_page_writeback);

void page_endio(struct page *page, int rw, int err)
{
	if (rw == READ) {
		if (!err) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	} else {
		if (err) {
			SetPageError(page);
			if (page->mapping)
				mapping_set_error(page->mapping, err);
		}
		end_page_writeback(page);
	}
}
EXPORT_SYMBOL_GPL(page_endio);

void __lock_page(struct page *page)
{
	might_sleep();
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	__wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_page);

int __lock_page_killable(struct page *page)
{
	might_sleep();
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	return __wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page_killable, TASK_KILLABLE);
}
EXPORT_SYMBOL_GPL(__lock_page_killable);

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	if (flags & FLT_ALLOW_RETRY) {
		// The caller holds mmap_sem and must retry the fault.
		if (flags & FLT_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_sem);
		if (flags & FLT_KILLABLE)
			wait_on_page_bit_killable(page, PG_locked);
		else
			wait_on_page_locked(page);
		return 0;
	}
	if (flags & FLT_KILLABLE) {
		if (__lock_page_killable(page)) {
			up_read(&mm->mmap_sem);
			return 0;
		}
	} else {
		__lock_page(page);
	}
	return 1;
}

// ---- insertion and removal ----

struct page *__page_cache_alloc(gfp_t gfp)
{
	// A cpuset that spreads page-cache pages picks the node in turn;
	// otherwise the task's policy decides.
	if (cpuset_do_page_mem_spread()) {
		for (;;) {
			unsigned int cookie = read_mems_allowed_begin();
			int node = cpuset_mem_spread_node();
			struct page *page = alloc_pages_node(node, gfp, 0);
			if (page || !read_mems_allowed_retry(cookie))
				return page;
		}
	}
	return alloc_pages(gfp, 0);
}
EXPORT_SYMBOL(__page_cache_alloc);

int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			       gfp_t gfp_mask, void **shadowp)
{
	BUG_ON(!PageLocked(page));

	// Charged with the reclaim-behaviour bits of the mask only.
	int error = mem_cgroup_charge_file(page, current->mm, gfp_mask & GFP_RECLAIM_MASK);
	if (error)
		return error;
	error = radix_tree_maybe_preload(gfp_mask & ~GFP_HIGHMEM);
	if (error) {
		mem_cgroup_uncharge_cache_page(page);
		return error;
	}

	page_cache_get(page);
	page->mapping = mapping;
	page->index = offset;

	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		error = page_cache_tree_insert(mapping, page, shadowp);
		radix_tree_preload_end();
		if (likely(!error))
			__inc_zone_page_state(page, NR_FILE_PAGES);
		else
			page->mapping = nullptr;
	}
	if (likely(!error)) {
		trace_mm_filemap_add_to_page_cache(page);
		return 0;
	}
	mem_cgroup_uncharge_cache_page(page);
	page_cache_release(page);
	return error;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}
EXPORT_SYMBOL(add_to_page_cache_locked);

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	void *shadow = nullptr;
	__SetPageLocked(page);
	const int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
	if (unlikely(ret)) {
		__ClearPageLocked(page);
		return ret;
	}
	if (shadow && workingset_refault(shadow)) {
		SetPageActive(page);
		workingset_activation(page);
	} else {
		ClearPageActive(page);
	}
	lru_cache_add(page);
	return 0;
}
EXPORT_SYMBOL_GPL(add_to_page_cache_lru);

void __delete_from_page_cache(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;

	trace_mm_filemap_delete_from_page_cache(page);
	page_cache_tree_delete(mapping, page, shadow);
	page->mapping = nullptr;
	// page->index stays: truncation still finds where the page was.

	__dec_zone_page_state(page, NR_FILE_PAGES);
	if (PageSwapBacked(page))
		__dec_zone_page_state(page, NR_SHMEM);
	BUG_ON(page_mapped(page));

	// A page dropped while dirty gives its dirty accounting back.
	if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
		dec_zone_page_state(page, NR_FILE_DIRTY);
		atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
	}
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));

	void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		__delete_from_page_cache(page, nullptr);
	}
	mem_cgroup_uncharge_cache_page(page);

	if (freepage)
		freepage(page);
	page_cache_release(page);
}
EXPORT_SYMBOL(delete_from_page_cache);

int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(old));
	BUG_ON(!PageLocked(new_page));
	BUG_ON(new_page->mapping);

	int error = radix_tree_preload(gfp_mask & ~GFP_HIGHMEM);
	if (error)
		return error;
	struct address_space *mapping = old->mapping;
	void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
	const pgoff_t offset = old->index;

	page_cache_get(new_page);
	new_page->mapping = mapping;
	new_page->index = offset;

	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		__delete_from_page_cache(old, nullptr);
		error = radix_tree_insert(&mapping->page_tree, offset, new_page);
		BUG_ON(error);
		mapping->nrpages++;
		__inc_zone_page_state(new_page, NR_FILE_PAGES);
		if (PageSwapBacked(new_page))
			__inc_zone_page_state(new_page, NR_SHMEM);
	}
	radix_tree_preload_end();
	mem_cgroup_replace_page_cache(old, new_page);
	if (freepage)
		freepage(old);
	page_cache_release(old);
	return 0;
}
EXPORT_SYMBOL_GPL(replace_page_cache_page);

int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
	struct address_space *const mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp_mask);
	return try_to_free_buffers(page);
}
EXPORT_SYMBOL(try_to_release_page);

// ---- lookups ----

} // extern "C"

namespace {

// What a slot of the page tree holds for a lookup under rcu_read_lock.
enum class SlotRead {
	empty,       // nothing
	retry,       // moved under the walk: the walk starts again
	exceptional, // a shadow or swap entry, handed out as it is
	page,        // a page, now with a reference the caller owns
};

// Reads a slot and takes a reference to the page in it; a page freed or
// moved meanwhile is read again.
SlotRead read_slot(void **slot, struct page **found)
{
	for (;;) {
		auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			return SlotRead::empty;
		if (radix_tree_exception(page)) {
			*found = page;
			return radix_tree_deref_retry(page) ? SlotRead::retry : SlotRead::exceptional;
		}
		if (!page_cache_get_speculative(page))
			continue;
		if (unlikely(page != *slot)) {
			page_cache_release(page);
			continue;
		}
		*found = page;
		return SlotRead::page;
	}
}

// Which slots a batch lookup visits and what it keeps.
enum class Batch {
	pages,   // every page from the start on
	entries, // every page and exceptional entry, with their indices
	contig,  // the pages of consecutive indices, up to the first hole
	tagged,  // the pages that carry a tag
};

// Gathers up to nr references from the page tree of mapping, from index
// start on, in index order: the number gathered.
template <Batch Kind>
unsigned gather_batch(struct address_space *mapping, pgoff_t start, unsigned int tag, unsigned int nr,
		      struct page **pages, pgoff_t *indices)
{
	if (unlikely(!nr))
		return 0;
	unsigned flags = 0;
	if constexpr (Kind == Batch::contig)
		flags = RADIX_TREE_ITER_CONTIG;
	if constexpr (Kind == Batch::tagged)
		flags = RADIX_TREE_ITER_TAGGED | tag;
	RcuReadGuard rcu;
	// A restart keeps what was gathered: it comes only before anything was.
	unsigned ret = 0;
	for (;;) {
		bool restart = false;
		struct radix_tree_iter iter;
		for (void **slot = radix_tree_iter_init(&iter, start);
		     slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter, flags));
		     slot = radix_tree_next_slot(slot, &iter, flags)) {
			struct page *page = nullptr;
			const SlotRead read = read_slot(slot, &page);
			if (read == SlotRead::retry) {
				// Only while index 0 moves between root and node,
				// before anything was gathered.
				if constexpr (Kind == Batch::pages)
					WARN_ON(iter.index);
				restart = true;
				break;
			}
			if (read == SlotRead::empty || (read == SlotRead::exceptional && Kind != Batch::entries)) {
				// A hole ends a contiguous run; an evicted page
				// (a shadow entry) is passed over.
				if constexpr (Kind == Batch::contig)
					break;
				continue;
			}
			// Truncated or moved since the walk read the slot.
			if (Kind == Batch::contig && (page->mapping == nullptr || page->index != iter.index)) {
				page_cache_release(page);
				break;
			}
			if constexpr (Kind == Batch::entries)
				indices[ret] = iter.index;
			pages[ret] = page;
			if (++ret == nr)
				break;
		}
		if (!restart)
			return ret;
	}
}

// From index onwards (Forward) or backwards, the first index that holds
// no page (a swap entry counts as none), looking at max_scan indexes at
// most and stopping where the index space ends.
template <bool Forward>
pgoff_t page_cache_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		void *page = radix_tree_lookup(&mapping->page_tree, index);
		if (!page || radix_tree_exceptional_entry(page))
			break;
		index = Forward ? index + 1 : index - 1;
		if (index == (Forward ? 0 : ~0UL))
			break;
	}
	return index;
}

} // namespace

extern "C" {

void *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
	RcuReadGuard rcu;
	for (;;) {
		void **pagep = radix_tree_lookup_slot(&mapping->page_tree, offset);
		if (!pagep)
			return nullptr;
		struct page *page = nullptr;
		switch (read_slot(pagep, &page)) {
		case SlotRead::retry:
			continue;
		case SlotRead::empty:
			return nullptr;
		case SlotRead::exceptional: // a shadow or swap entry: handed back as it is
		case SlotRead::page:
			return page;
		}
	}
}
EXPORT_SYMBOL(find_get_entry);

void *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
	for (;;) {
		auto *page = static_cast<struct page *>(find_get_entry(mapping, offset));
		if (!page || radix_tree_exception(page))
			return page;
		cond_resched();
		lock_page(page);
		if (likely(page->mapping == mapping)) {
			BUG_ON(page->index != offset);
			return page;
		}
		// Truncated meanwhile.
		unlock_page(page);
		page_cache_release(page);
	}
}
EXPORT_SYMBOL(find_lock_entry);

struct page *pagecache_get_page_fixed(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				      gfp_t gfp_mask)
{
	struct page *page;
repeat:
	page = static_cast<struct page *>(find_get_entry(mapping, offset));
	if (radix_tree_exceptional_entry(page))
		page = nullptr;
	if (!page)
		goto no_page;

	if (fgp_flags & PAGECACHE_GET_LOCK) {
		if (fgp_flags & PAGECACHE_GET_NOWAIT) {
			if (!trylock_page(page)) {
				page_cache_release(page);
				return nullptr;
			}
		} else {
			lock_page(page);
		}
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			page_cache_release(page);
			goto repeat;
		}
		BUG_ON(page->index != offset);
	}
	if (page && (fgp_flags & PAGECACHE_GET_ACCESSED))
		mark_page_accessed(page);

no_page:
	if (!page && (fgp_flags & PAGECACHE_GET_CREATE)) {
		if ((fgp_flags & PAGECACHE_GET_WRITE) && mapping_cap_account_dirty(mapping))
			gfp_mask |= GFP_WRITE;
		if (fgp_flags & PAGECACHE_GET_NOFS)
			gfp_mask &= ~GFP_FS;

		page = __page_cache_alloc(gfp_mask);
		if (!page)
			return nullptr;
		if (WARN_ON_ONCE(!(fgp_flags & PAGECACHE_GET_LOCK)))
			fgp_flags |= PAGECACHE_GET_LOCK;
		// Stands in for the first mark_page_accessed.
		if (fgp_flags & PAGECACHE_GET_ACCESSED)
			init_page_accessed(page);

		const int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & GFP_RECLAIM_MASK);
		if (unlikely(err)) {
			page_cache_release(page);
			if (err == -EEXIST)
				goto repeat;
			return nullptr;
		}
	}
	return page;
}
EXPORT_SYMBOL(pagecache_get_page_fixed);

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				gfp_t cache_gfp_mask, gfp_t)
{
	return pagecache_get_page_fixed(mapping, offset, fgp_flags, cache_gfp_mask);
}
EXPORT_SYMBOL(pagecache_get_page);

unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices)
{
	return gather_batch<Batch::entries>(mapping, start, 0, nr_entries, entries, indices);
}

unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages, struct page **pages)
{
	return gather_batch<Batch::pages>(mapping, start, 0, nr_pages, pages, nullptr);
}

unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages)
{
	return gather_batch<Batch::contig>(mapping, index, 0, nr_pages, pages, nullptr);
}
EXPORT_SYMBOL(find_get_pages_contig);

unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
			    struct page **pages)
{
	const unsigned ret =
		gather_batch<Batch::tagged>(mapping, *index, static_cast<unsigned>(tag), nr_pages, pages, nullptr);
	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}
EXPORT_SYMBOL(find_get_pages_tag);

pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	return page_cache_hole<true>(mapping, index, max_scan);
}
EXPORT_SYMBOL(page_cache_next_hole);

pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	return page_cache_hole<false>(mapping, index, max_scan);
}
EXPORT_SYMBOL(page_cache_prev_hole);

} // extern "C"

// ======== buffered read and file faults ========

// The mapping's readpage as a filler: data is the file (or null).
extern "C" int filemap_readpage_filler(void *data, struct page *page)
{
	return page->mapping->a_ops->readpage(static_cast<struct file *>(data), page);
}

namespace {

// Mapping-fault misses beyond which read-around stops.
constexpr unsigned int MMAP_LOTSAMISS = 100;

inline void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

// A read error: cut the file's readahead to a quarter.
inline void shrink_readahead_size_eio(struct file *, struct file_ra_state *ra)
{
	ra->ra_pages /= 4;
}

// What became of a page handed to the file's readpage.
enum class page_read {
	uptodate, // read: the page is kept
	look_again, // truncated or invalidated meanwhile: the page is let go
	failed, // the page is let go and the error set
};

// Reads a locked page from the file for a buffered read and waits for it.
page_read readpage_for_read(struct file *filp, struct page *page, int *error)
{
	ClearPageError(page);
	int err = filp->f_mapping->a_ops->readpage(filp, page);
	if (unlikely(err)) {
		page_cache_release(page);
		if (err == AOP_TRUNCATED_PAGE)
			return page_read::look_again;
		*error = err;
		return page_read::failed;
	}
	if (!PageUptodate(page)) {
		err = lock_page_killable(page);
		if (unlikely(err)) {
			page_cache_release(page);
			*error = err;
			return page_read::failed;
		}
		if (!PageUptodate(page)) {
			if (page->mapping == nullptr) {
				// Invalidated meanwhile.
				unlock_page(page);
				page_cache_release(page);
				return page_read::look_again;
			}
			unlock_page(page);
			shrink_readahead_size_eio(filp, &filp->f_ra);
			page_cache_release(page);
			*error = -EIO;
			return page_read::failed;
		}
		unlock_page(page);
	}
	return page_read::uptodate;
}

// The page at index for a buffered read of count bytes from offset in it:
// taken from the cache (starting readahead as the file's pattern asks), or
// added to it and read from the file. Returns it with a reference, its
// bytes from offset up to date; or null with the error.
struct page *find_page_for_read(struct file *filp, pgoff_t index, pgoff_t last_index, unsigned long offset,
				size_t count, int *error)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;

	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = find_get_page(mapping, index);
		}
		if (unlikely(page == nullptr)) {
			page = page_cache_alloc_cold(mapping);
			if (!page) {
				*error = -ENOMEM;
				return nullptr;
			}
			const int err = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
			if (err) {
				page_cache_release(page);
				if (err == -EEXIST)
					continue;
				*error = err;
				return nullptr;
			}
		} else {
			if (PageReadahead(page))
				page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
			if (PageUptodate(page))
				return page;
			// Blocks smaller than a page may leave the bytes asked
			// for up to date in a page that is not.
			bool locked = false;
			if (inode->i_blkbits != PAGE_SHIFT && mapping->a_ops->is_partially_uptodate &&
			    trylock_page(page)) {
				if (page->mapping && mapping->a_ops->is_partially_uptodate(page, offset, count)) {
					unlock_page(page);
					return page;
				}
				locked = true;
			}
			if (!locked) {
				const int err = lock_page_killable(page);
				if (unlikely(err)) {
					page_cache_release(page);
					*error = err;
					return nullptr;
				}
			}
			if (!page->mapping) {
				// Truncated while we slept: look again.
				unlock_page(page);
				page_cache_release(page);
				cond_resched();
				continue;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
				return page;
			}
		}
		switch (readpage_for_read(filp, page, error)) {
		case page_read::uptodate:
			return page;
		case page_read::failed:
			return nullptr;
		case page_read::look_again:
			break;
		}
	}
}

// The buffered read of generic_file_read_iter; *written counts what an
// earlier direct read delivered.
ssize_t do_generic_file_read(struct file *filp, loff_t *ppos, struct iov_iter *iter, ssize_t written)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;
	pgoff_t index = static_cast<pgoff_t>(*ppos) >> PAGE_SHIFT;
	pgoff_t prev_index = static_cast<pgoff_t>(ra->prev_pos) >> PAGE_SHIFT;
	unsigned int prev_offset = static_cast<unsigned int>(ra->prev_pos & (PAGE_SIZE - 1));
	const pgoff_t last_index = static_cast<pgoff_t>(*ppos + iter->count + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));
	int error = 0;

	for (;;) {
		cond_resched();
		struct page *page = find_page_for_read(filp, index, last_index, offset, iter->count, &error);
		if (!page)
			break;

		// The size is read after the page is known up to date, so a
		// truncation that raced cannot expose stale bytes past it.
		const loff_t isize = i_size_read(inode);
		const pgoff_t end_index = static_cast<pgoff_t>(isize - 1) >> PAGE_SHIFT;
		if (unlikely(!isize || index > end_index)) {
			page_cache_release(page);
			break;
		}
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>((isize - 1) & (PAGE_SIZE - 1)) + 1;
			if (nr <= offset) {
				page_cache_release(page);
				break;
			}
		}
		nr -= offset;

		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;

		const unsigned long ret = copy_page_to_iter(page, offset, nr, iter);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		prev_offset = static_cast<unsigned int>(offset);

		page_cache_release(page);
		written += static_cast<ssize_t>(ret);
		if (!iter->count)
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
	}

	ra->prev_pos = static_cast<loff_t>(prev_index) << PAGE_SHIFT;
	ra->prev_pos |= prev_offset;
	*ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
	file_accessed(filp);
	return written ? written : error;
}

// Mapping-fault read-around on a miss.
void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
			    pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;
	if (vma->vm_flags & VMA_RAND_READ)
		return;
	if (!ra->ra_pages)
		return;
	if (vma->vm_flags & VMA_SEQ_READ) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}
	if (ra->mmap_miss < MMAP_LOTSAMISS * 10)
		ra->mmap_miss++;
	// The file misses far more than it hits: stop reading around.
	if (ra->mmap_miss > MMAP_LOTSAMISS)
		return;
	const unsigned long ra_pages = max_sane_readahead(ra->ra_pages);
	ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
	ra->size = static_cast<unsigned int>(ra_pages);
	ra->async_size = static_cast<unsigned int>(ra_pages / 4);
	ra_submit(ra, mapping, file);
}

// On a hit.
void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
			     struct page *page, pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;
	if (vma->vm_flags & VMA_RAND_READ)
		return;
	if (ra->mmap_miss > 0)
		ra->mmap_miss--;
	if (PageReadahead(page))
		page_cache_async_readahead(mapping, ra, file, page, offset, ra->ra_pages);
}

// Reads a missing page into the cache for a fault: 0 or an error.
int page_cache_read(struct file *file, pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;
	int ret;
	do {
		struct page *page = page_cache_alloc_cold(mapping);
		if (!page)
			return -ENOMEM;
		ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		page_cache_release(page);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

} // namespace

extern "C" {

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	ssize_t retval = 0;
	loff_t *ppos = &iocb->ki_pos;
	loff_t pos = *ppos;

	if (file->f_flags & O_DIRECT) {
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;
		const size_t count = iov_iter_count(iter);
		if (!count)
			return 0;
		const loff_t size = i_size_read(inode);
		retval = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(count) - 1);
		if (!retval) {
			if (!mapping->a_ops->direct_IO)
				return -EINVAL;
			struct iov_iter data = *iter;
			retval = mapping->a_ops->direct_IO(READ, iocb, &data, pos);
		}
		if (retval > 0) {
			*ppos = pos + retval;
			iov_iter_advance(iter, static_cast<size_t>(retval));
		}
		// A short direct read before the end of file goes on through
		// the page cache.
		if (retval < 0 || !iov_iter_count(iter) || *ppos >= size) {
			file_accessed(file);
			return retval;
		}
	}
	return do_generic_file_read(file, ppos, iter, retval);
}
EXPORT_SYMBOL(generic_file_read_iter);

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	int error;
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct file_ra_state *ra = &file->f_ra;
	struct inode *inode = mapping->host;
	const pgoff_t offset = vmf->pgoff;
	struct page *page;
	unsigned int ret = 0;

	pgoff_t size = static_cast<pgoff_t>(i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (offset >= size)
		return FR_SIGBUS;

	page = find_get_page(mapping, offset);
	if (likely(page) && !(vmf->flags & FLT_TRIED)) {
		do_async_mmap_readahead(vma, ra, file, page, offset);
	} else if (!page) {
		do_sync_mmap_readahead(vma, ra, file, offset);
		count_vm_event(PGMAJFAULT);
		mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
		ret = FR_MAJOR;
	retry_find:
		page = find_get_page(mapping, offset);
		if (!page)
			goto no_cached_page;
	}

	if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
		page_cache_release(page);
		return ret | FR_RETRY;
	}
	if (unlikely(page->mapping != mapping)) {
		unlock_page(page);
		page_cache_release(page);
		goto retry_find;
	}
	if (unlikely(!PageUptodate(page)))
		goto page_not_uptodate;

	// The size again, under the page lock: truncation takes it too.
	size = static_cast<pgoff_t>(i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (unlikely(offset >= size)) {
		unlock_page(page);
		page_cache_release(page);
		return FR_SIGBUS;
	}
	vmf->page = page;
	return ret | FR_LOCKED;

no_cached_page:
	error = page_cache_read(file, offset);
	if (error >= 0)
		goto retry_find;
	if (error == -ENOMEM)
		return FR_OOM;
	return FR_SIGBUS;

page_not_uptodate:
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	if (!error) {
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	page_cache_release(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	shrink_readahead_size_eio(file, ra);
	return FR_SIGBUS;
}
EXPORT_SYMBOL(filemap_fault);

void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct radix_tree_iter iter;
	void **slot;
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct page *page;

	rcu_read_lock();
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, vmf->pgoff)
	{
		if (iter.index > vmf->max_pgoff)
			break;
	repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			goto next;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page))
				break;
			goto next;
		}
		if (!page_cache_get_speculative(page))
			goto repeat;
		if (unlikely(page != *slot)) {
			page_cache_release(page);
			goto repeat;
		}
		if (!PageUptodate(page) || PageReadahead(page) || PageHWPoison(page))
			goto skip;
		if (!trylock_page(page))
			goto skip;
		if (page->mapping != mapping || !PageUptodate(page))
			goto unlock;
		{
			const pgoff_t size =
				static_cast<pgoff_t>(i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT;
			if (page->index >= size)
				goto unlock;
			pte_t *pte = vmf->pte + (page->index - vmf->pgoff);
			if (!pte_none(*pte))
				goto unlock;
			if (file->f_ra.mmap_miss > 0)
				file->f_ra.mmap_miss--;
			const unsigned long addr = reinterpret_cast<unsigned long>(vmf->virtual_address) +
						   ((page->index - vmf->pgoff) << PAGE_SHIFT);
			do_set_pte(vma, addr, page, pte, false, false);
			unlock_page(page);
			goto next;
		}
	unlock:
		unlock_page(page);
	skip:
		page_cache_release(page);
	next:
		if (iter.index == vmf->max_pgoff)
			break;
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(filemap_map_pages);

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	int ret = FR_LOCKED;

	sb_start_pagefault(inode->i_sb);
	// A stacked file's own file gets the times too.
	vma_do_file_update_time(vma, __func__, __LINE__);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		ret = FR_NOPAGE;
		goto out;
	}
	// Dirtied now, so that writeback after the fault sees it.
	set_page_dirty(page);
	wait_for_stable_page(page);
out:
	sb_end_pagefault(inode->i_sb);
	return ret;
}
EXPORT_SYMBOL(filemap_page_mkwrite);

const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
	.remap_pages = generic_file_remap_pages,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;
	if (!mapping->a_ops || !mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}
EXPORT_SYMBOL(generic_file_mmap);

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VMA_SHARED) && (vma->vm_flags & VMA_MAY_WRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
EXPORT_SYMBOL(generic_file_readonly_mmap);

struct page *wait_on_page_read(struct page *page)
{
	if (!IS_ERR(page)) {
		wait_on_page_locked(page);
		if (!PageUptodate(page)) {
			page_cache_release(page);
			page = static_cast<struct page *>(ERR_PTR(-EIO));
		}
	}
	return page;
}

} // extern "C"

namespace {

struct page *__read_cache_page(struct address_space *mapping, pgoff_t index, filler_t filler, void *data,
			       gfp_t gfp)
{
	struct page *page;
	int err;
repeat:
	page = find_get_page(mapping, index);
	if (!page) {
		page = __page_cache_alloc(gfp | GFP_COLD);
		if (!page)
			return static_cast<struct page *>(ERR_PTR(-ENOMEM));
		err = add_to_page_cache_lru(page, mapping, index, gfp);
		if (unlikely(err)) {
			page_cache_release(page);
			if (err == -EEXIST)
				goto repeat;
			return static_cast<struct page *>(ERR_PTR(err));
		}
		err = filler(data, page);
		if (err < 0) {
			page_cache_release(page);
			page = static_cast<struct page *>(ERR_PTR(err));
		} else {
			page = wait_on_page_read(page);
		}
	}
	return page;
}

struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index, filler_t filler, void *data,
				gfp_t gfp)
{
	struct page *page;
	int err;
retry:
	page = __read_cache_page(mapping, index, filler, data, gfp);
	if (IS_ERR(page))
		return page;
	if (PageUptodate(page))
		goto out;

	lock_page(page);
	if (!page->mapping) {
		unlock_page(page);
		page_cache_release(page);
		goto retry;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	err = filler(data, page);
	if (err < 0) {
		page_cache_release(page);
		return static_cast<struct page *>(ERR_PTR(err));
	}
	page = wait_on_page_read(page);
	if (IS_ERR(page))
		return page;
out:
	mark_page_accessed(page);
	return page;
}

} // namespace

extern "C" {

struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t filler, void *data)
{
	return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}
EXPORT_SYMBOL(read_cache_page);

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return do_read_cache_page(mapping, index, filemap_readpage_filler, nullptr, gfp);
}
EXPORT_SYMBOL(read_cache_page_gfp);

} // extern "C"

// ======== buffered and direct writes, waiting for writeback ========

namespace {

constexpr loff_t MAX_NON_LFS = 0x7FFFFFFF;

inline bool inode_is_sync(const struct inode *inode)
{
	return (inode->i_sb && (inode->i_sb->s_flags & MS_SYNCHRONOUS)) || (inode->i_flags & S_SYNC);
}

// Names the device the current task's write is filling for as long as the
// write runs, so that reclaim entered from inside the write can tell that
// device from the others; cleared on every way out.
class [[nodiscard]] WritingToDevice {
public:
	explicit WritingToDevice(struct backing_dev_info *bdi) { current->backing_dev_info = bdi; }
	~WritingToDevice() { current->backing_dev_info = nullptr; }
	WritingToDevice(const WritingToDevice &) = delete;
	WritingToDevice &operator=(const WritingToDevice &) = delete;
};

} // namespace

extern "C" {

int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk)
{
	struct inode *inode = file->f_mapping->host;
	const unsigned long limit = rlimit(RLIMIT_FSIZE);

	if (unlikely(*pos < 0))
		return -EINVAL;

	if (!isblk) {
		if (file->f_flags & O_APPEND)
			*pos = i_size_read(inode);
		if (limit != RLIM_INFINITY) {
			if (static_cast<unsigned long>(*pos) >= limit) {
				send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
			if (*count > limit - static_cast<unsigned long>(*pos))
				*count = limit - static_cast<unsigned long>(*pos);
		}
	}

	if (unlikely(*pos + static_cast<loff_t>(*count) > MAX_NON_LFS && !(file->f_flags & O_LARGEFILE))) {
		if (*pos >= MAX_NON_LFS)
			return -EFBIG;
		if (*count > static_cast<size_t>(MAX_NON_LFS - *pos))
			*count = static_cast<size_t>(MAX_NON_LFS - *pos);
	}

	if (likely(!isblk)) {
		const loff_t maxbytes = inode->i_sb ? inode->i_sb->s_maxbytes : MAX_NON_LFS;
		if (unlikely(*pos >= maxbytes)) {
			if (*count || *pos > maxbytes)
				return -EFBIG;
			// A zero-length write right at the limit is allowed.
		}
		if (unlikely(*pos + static_cast<loff_t>(*count) > maxbytes))
			*count = static_cast<size_t>(maxbytes - *pos);
	} else {
		// Block devices: a read-only device takes no writes, and the
		// device's size is its inode's.
		if (bdev_read_only(I_BDEV(inode)))
			return -EPERM;
		const loff_t isize = i_size_read(inode);
		if (*pos >= isize) {
			if (*count || *pos > isize)
				return -ENOSPC;
		}
		if (*pos + static_cast<loff_t>(*count) > isize)
			*count = static_cast<size_t>(isize - *pos);
	}
	return 0;
}
EXPORT_SYMBOL(generic_write_checks);

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}
EXPORT_SYMBOL(pagecache_write_begin);

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}
EXPORT_SYMBOL(pagecache_write_end);

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
	int fgp_flags = PAGECACHE_GET_LOCK | PAGECACHE_GET_ACCESSED | PAGECACHE_GET_WRITE | PAGECACHE_GET_CREATE;
	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= PAGECACHE_GET_NOFS;
	struct page *page = pagecache_get_page_fixed(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_for_stable_page(page);
	return page;
}
EXPORT_SYMBOL(grab_cache_page_write_begin);

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	long status = 0;
	ssize_t written = 0;
	unsigned int flags = 0;

	// A kernel source cannot fault.
	if (get_fs() == KERNEL_ADDR_LIMIT)
		flags |= AOP_FLAG_UNINTERRUPTIBLE;

	do {
		struct page *page;
		void *fsdata;
		const unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
		unsigned long bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
		size_t copied;

	again:
		// Faulted in before the page is locked: the copy under the
		// lock must not fault on the same page.
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, static_cast<unsigned>(bytes), flags, &page, &fsdata);
		if (unlikely(status < 0))
			break;

		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		status = a_ops->write_end(file, mapping, pos, static_cast<unsigned>(bytes),
					  static_cast<unsigned>(copied), page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = static_cast<size_t>(status);

		cond_resched();
		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			// Nothing went in (a fault between the pre-fault and
			// the copy): retry with at most the current segment.
			bytes = min(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += static_cast<loff_t>(copied);
		written += static_cast<ssize_t>(copied);

		balance_dirty_pages_ratelimited(mapping);
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
	} while (iov_iter_count(i));

	return written ? written : status;
}
EXPORT_SYMBOL(generic_perform_write);

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	ssize_t written;
	const size_t write_len = iov_iter_count(from);
	const pgoff_t end = static_cast<pgoff_t>(pos + static_cast<loff_t>(write_len) - 1) >> PAGE_SHIFT;

	if (!mapping->a_ops->direct_IO)
		return 0; // no direct path: all of it goes through the cache
	written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(write_len) - 1);
	if (written)
		return written;

	if (mapping->nrpages) {
		written = invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(pos) >> PAGE_SHIFT, end);
		// A page that stays in use: fall back to buffered writing.
		if (written) {
			if (written == -EBUSY)
				return 0;
			return written;
		}
	}

	struct iov_iter data = *from;
	written = mapping->a_ops->direct_IO(WRITE, iocb, &data, pos);

	if (mapping->nrpages)
		invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(pos) >> PAGE_SHIFT, end);

	if (written > 0) {
		pos += written;
		iov_iter_advance(from, static_cast<size_t>(written));
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	return written;
}
EXPORT_SYMBOL(generic_file_direct_write);

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	loff_t pos = iocb->ki_pos;
	ssize_t written = 0;
	ssize_t err;
	ssize_t status;
	size_t count = iov_iter_count(from);
	const WritingToDevice writing(mapping->backing_dev_info);

	err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode));
	if (err)
		return err;
	if (count == 0)
		return 0;
	iov_iter_truncate(from, count);

	err = file_remove_suid(file);
	if (err)
		return err;
	err = file_update_time(file);
	if (err)
		return err;

	if (unlikely(file->f_flags & O_DIRECT)) {
		written = generic_file_direct_write(iocb, from, pos);
		if (written < 0 || !iov_iter_count(from))
			return written;

		pos += written;
		status = generic_perform_write(file, from, pos);
		if (unlikely(status < 0))
			return written ? written : status;
		// The buffered part goes to storage and out of the cache, so
		// the call keeps direct-I/O semantics.
		const loff_t endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(file->f_mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			invalidate_mapping_pages(mapping, static_cast<pgoff_t>(pos) >> PAGE_SHIFT,
						 static_cast<pgoff_t>(endbyte) >> PAGE_SHIFT);
		}
		// Otherwise only the direct bytes are reported.
		return written;
	}
	written = generic_perform_write(file, from, pos);
	if (likely(written >= 0))
		iocb->ki_pos = pos + written;
	return written;
}
EXPORT_SYMBOL(__generic_file_write_iter);

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;

	ssize_t ret;
	{
		MutexGuard guard(inode->i_mutex);
		ret = __generic_file_write_iter(iocb, from);
	}

	if (ret > 0 && ((file->f_flags & O_DSYNC) || inode_is_sync(inode))) {
		const int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
						(file->f_flags & __O_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	return ret;
}
EXPORT_SYMBOL(generic_file_write_iter);

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!mapping_cap_writeback_dirty(mapping))
		return 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = static_cast<enum writeback_sync_modes>(sync_mode);
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite);

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}
EXPORT_SYMBOL(filemap_fdatawrite_range);

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}
EXPORT_SYMBOL(filemap_flush);

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(filemap_check_errors);

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	pgoff_t index = static_cast<pgoff_t>(start_byte) >> PAGE_SHIFT;
	const pgoff_t end = static_cast<pgoff_t>(end_byte) >> PAGE_SHIFT;
	struct pagevec pvec;
	int ret2, ret = 0;

	if (end_byte < start_byte)
		goto out;

	pagevec_init(&pvec, 0);
	while (index <= end) {
		const unsigned nr_pages = pagevec_lookup_tag(
			&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
			static_cast<unsigned>(min(end - index, static_cast<pgoff_t>(PAGEVEC_SIZE - 1)) + 1));
		if (!nr_pages)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end)
				continue;
			wait_on_page_writeback(page);
			if (test_and_clear_bit(PG_error, &page->flags))
				ret = -EIO;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
out:
	ret2 = filemap_check_errors(mapping);
	if (!ret)
		ret = ret2;
	return ret;
}
EXPORT_SYMBOL(filemap_fdatawait_range);

int filemap_fdatawait(struct address_space *mapping)
{
	const loff_t i_size = i_size_read(mapping->host);
	if (i_size == 0)
		return 0;
	return filemap_fdatawait_range(mapping, 0, i_size - 1);
}
EXPORT_SYMBOL(filemap_fdatawait);

int filemap_write_and_wait(struct address_space *mapping)
{
	int err = 0;
	if (mapping->nrpages) {
		err = filemap_fdatawrite(mapping);
		// An I/O error at the start: no point waiting. Other errors
		// (-ENOSPC...) still wait, so the pages are not left in flight.
		if (err != -EIO) {
			const int err2 = filemap_fdatawait(mapping);
			if (!err)
				err = err2;
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}
EXPORT_SYMBOL(filemap_write_and_wait);

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;
	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO) {
			const int err2 = filemap_fdatawait_range(mapping, lstart, lend);
			if (!err)
				err = err2;
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}
EXPORT_SYMBOL(filemap_write_and_wait_range);

} // extern "C"
