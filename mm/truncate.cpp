// Truncation and invalidation of page-cache ranges.
//
// Truncation is authoritative: every page of the range goes, the partial
// pages at its edges are zeroed, pages under writeback are waited for.
// Invalidation is best effort: clean, unmapped, idle pages go; the strong
// form unmaps and launders first and reports -EBUSY for what stays.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/pagevec.h>
#include <varno/radix-tree.h>
#include <varno/shmem_fs.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/list_lru.h>
#include <uapi/varno/stat.h>

extern "C" struct list_lru workingset_shadow_nodes;

namespace {

void clear_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	// tmpfs keeps its swap entries itself.
	if (shmem_mapping(mapping))
		return;
	struct radix_tree_node *node;
	void **slot;
	SpinLockIrqGuard guard(mapping->tree_lock);
	// The lookup was lockless: only an unchanged entry goes.
	if (!__radix_tree_lookup(&mapping->page_tree, index, &node, &slot) || *slot != entry)
		return;
	radix_tree_replace_slot(slot, nullptr);
	mapping->nrshadows--;
	if (!node)
		return;
	node->count -= 1U << WORKINGSET_SHADOWS_SHIFT;
	// No shadows left: off the shrinker's list.
	if (!(node->count >> WORKINGSET_SHADOWS_SHIFT) && !list_empty(&node->private_list))
		list_lru_del(&workingset_shadow_nodes, &node->private_list);
	__radix_tree_delete_node(&mapping->page_tree, node);
}

inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

int truncate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return -EIO;
	if (page_has_private(page))
		do_invalidatepage(page, 0, PAGE_SIZE);
	cancel_dirty_page(page, PAGE_SIZE);
	ClearPageMappedToDisk(page);
	delete_from_page_cache(page);
	return 0;
}

int invalidate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, 0))
		return 0;
	return remove_mapping(mapping, page);
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || mapping->a_ops->launder_page == nullptr)
		return 0;
	return mapping->a_ops->launder_page(page);
}

int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		if (PageDirty(page))
			return 0;
		BUG_ON(page_has_private(page));
		__delete_from_page_cache(page, nullptr);
	}
	mem_cgroup_uncharge_cache_page(page);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	page_cache_release(page); // the cache's reference
	return 1;
}

inline pgoff_t batch_size(pgoff_t end, pgoff_t index)
{
	return min(end - index, static_cast<pgoff_t>(PAGEVEC_SIZE));
}

// Zeroes [from, to) of a page through its kernel mapping.
inline void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	memset(static_cast<char *>(page_address(page)) + from, 0, to - from);
}

// Walks the entries of mapping from start to end, both included, a page
// vector at a time: shadow entries are cleared here, and each page is
// handed to on_page(page, index) unlocked, with the vector's reference.
template <typename OnPage>
void for_each_mapping_page(struct address_space *mapping, pgoff_t start, pgoff_t end, OnPage on_page)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct pagevec pvec;
	pgoff_t index = start;

	pagevec_init(&pvec, 0);
	while (index <= end &&
	       pagevec_lookup_entries(&pvec, mapping, index,
				      static_cast<unsigned>(min(end - index, static_cast<pgoff_t>(PAGEVEC_SIZE - 1)) + 1),
				      indices)) {
		{
			// The batch's charges go back together.
			MemcgUnchargeBatch uncharge_batch;
			for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
				struct page *page = pvec.pages[i];
				index = indices[i];
				if (index > end)
					break;
				if (radix_tree_exceptional_entry(page)) {
					clear_exceptional_entry(mapping, index, page);
					continue;
				}
				on_page(page, index);
			}
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
		}
		cond_resched();
		index++;
		// The walk reached the last index there is.
		if (index == 0)
			break;
	}
}

} // namespace

extern "C" {

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	void (*invalidatepage)(struct page *, unsigned int, unsigned int) =
		page->mapping && page->mapping->a_ops ? page->mapping->a_ops->invalidatepage : nullptr;
	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	invalidatepage(page, offset, length);
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
	if (page_mapped(page))
		unmap_mapping_range(mapping, static_cast<loff_t>(page->index) << PAGE_SHIFT, PAGE_SIZE, 0);
	return truncate_complete_page(mapping, page);
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	// Only regular files: anything else may hold metadata.
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_page(mapping, page);
}
EXPORT_SYMBOL(generic_error_remove_page);

int invalidate_inode_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 0;
	if (PageDirty(page) || PageWriteback(page))
		return 0;
	if (page_mapped(page))
		return 0;
	return invalidate_complete_page(mapping, page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	struct pagevec pvec;
	pgoff_t indices[PAGEVEC_SIZE];
	pgoff_t index;

	if (mapping->nrpages == 0 && mapping->nrshadows == 0)
		return;

	// Offsets of the partial pages, and the whole pages [start, end).
	unsigned partial_start = static_cast<unsigned>(lstart & (PAGE_SIZE - 1));
	unsigned partial_end = static_cast<unsigned>((lend + 1) & (PAGE_SIZE - 1));
	const pgoff_t start = static_cast<pgoff_t>(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	pgoff_t end;
	if (lend == -1)
		end = ~0UL; // to the end: (lend + 1) would wrap to index 0
	else
		end = static_cast<pgoff_t>(lend + 1) >> PAGE_SHIFT;

	// First pass: whatever goes without waiting.
	pagevec_init(&pvec, 0);
	index = start;
	while (index < end && pagevec_lookup_entries(&pvec, mapping, index, static_cast<unsigned>(batch_size(end, index)),
						     indices)) {
		{
			// The batch's charges go back together.
			MemcgUnchargeBatch uncharge_batch;
			for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
				struct page *page = pvec.pages[i];
				index = indices[i];
				if (index >= end)
					break;
				if (radix_tree_exceptional_entry(page)) {
					clear_exceptional_entry(mapping, index, page);
					continue;
				}
				if (!trylock_page(page))
					continue;
				WARN_ON(page->index != index);
				if (PageWriteback(page)) {
					unlock_page(page);
					continue;
				}
				truncate_inode_page(mapping, page);
				unlock_page(page);
			}
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
		}
		cond_resched();
		index++;
	}

	if (partial_start) {
		struct page *page = find_lock_page(mapping, start - 1);
		if (page) {
			unsigned top = PAGE_SIZE;
			if (start > end) {
				// The whole range lies inside this page.
				top = partial_end;
				partial_end = 0;
			}
			wait_on_page_writeback(page);
			zero_page_range(page, partial_start, top);
			if (page_has_private(page))
				do_invalidatepage(page, partial_start, top - partial_start);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	if (partial_end) {
		struct page *page = find_lock_page(mapping, end);
		if (page) {
			wait_on_page_writeback(page);
			zero_page_range(page, 0, partial_end);
			if (page_has_private(page))
				do_invalidatepage(page, 0, partial_end);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	// Within one page: the partial zeroing was all of it.
	if (start >= end)
		return;

	// Second pass: wait for every page until the range is empty.
	index = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup_entries(&pvec, mapping, index, static_cast<unsigned>(batch_size(end, index)),
					    indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		if (index == start && indices[0] >= end) {
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
			break;
		}
		{
			MemcgUnchargeBatch uncharge_batch;
			for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
				struct page *page = pvec.pages[i];
				index = indices[i];
				if (index >= end) {
					// Past the range: start over from the beginning.
					index = start - 1;
					break;
				}
				if (radix_tree_exceptional_entry(page)) {
					clear_exceptional_entry(mapping, index, page);
					continue;
				}
				lock_page(page);
				WARN_ON(page->index != index);
				wait_on_page_writeback(page);
				truncate_inode_page(mapping, page);
				unlock_page(page);
			}
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
		}
		index++;
	}
}
EXPORT_SYMBOL(truncate_inode_pages_range);

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}
EXPORT_SYMBOL(truncate_inode_pages);

void truncate_inode_pages_final(struct address_space *mapping)
{
	// From here on reclaim leaves no shadow entries.
	mapping_set_exiting(mapping);

	// Reclaim counts a shadow before it drops the page count.
	const unsigned long nrpages = mapping->nrpages;
	smp_rmb();
	const unsigned long nrshadows = mapping->nrshadows;
	if (nrpages || nrshadows) {
		// A tree change that missed AS_EXITING has finished once the
		// lock was ours.
		{
			SpinLockIrqGuard barrier(mapping->tree_lock);
		}
		truncate_inode_pages(mapping, 0);
	}
}
EXPORT_SYMBOL(truncate_inode_pages_final);

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long count = 0;
	for_each_mapping_page(mapping, start, end, [&](struct page *page, pgoff_t index) {
		if (!trylock_page(page))
			return;
		WARN_ON(page->index != index);
		const int ret = invalidate_inode_page(page);
		unlock_page(page);
		// A page that stays moves toward the inactive list.
		if (!ret)
			deactivate_page(page);
		count += static_cast<unsigned long>(ret);
	});
	return count;
}
EXPORT_SYMBOL(invalidate_mapping_pages);

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	int ret = 0;
	bool did_range_unmap = false;
	for_each_mapping_page(mapping, start, end, [&](struct page *page, pgoff_t index) {
		lock_page(page);
		WARN_ON(page->index != index);
		if (page->mapping != mapping) {
			unlock_page(page);
			return;
		}
		wait_on_page_writeback(page);
		if (page_mapped(page)) {
			if (!did_range_unmap) {
				// The whole rest of the range in one go.
				unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT,
						    static_cast<loff_t>(end - index + 1) << PAGE_SHIFT, 0);
				did_range_unmap = true;
			} else {
				unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT, PAGE_SIZE, 0);
			}
		}
		BUG_ON(page_mapped(page));
		int ret2 = do_launder_page(mapping, page);
		if (ret2 == 0) {
			if (!invalidate_complete_page2(mapping, page))
				ret2 = -EBUSY;
		}
		if (ret2 < 0)
			ret = ret2;
		unlock_page(page);
	});
	return ret;
}
EXPORT_SYMBOL_GPL(invalidate_inode_pages2_range);

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}
EXPORT_SYMBOL_GPL(invalidate_inode_pages2);

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t holebegin = static_cast<loff_t>((static_cast<unsigned long>(newsize) + PAGE_SIZE - 1) & PAGE_MASK);

	// Unmapping first makes the per-page unmaps of the truncation rare;
	// once more afterwards for private copies made meanwhile.
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}
EXPORT_SYMBOL(truncate_pagecache);

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	const loff_t oldsize = inode->i_size;
	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}
EXPORT_SYMBOL(truncate_setsize);

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	const int bsize = 1 << inode->i_blkbits;
	WARN_ON(to > inode->i_size);
	if (from >= to || bsize == static_cast<int>(PAGE_SIZE))
		return;
	const loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
	// No new hole block inside the page that holds from.
	if (to <= rounded || !(rounded & (PAGE_SIZE - 1)))
		return;
	const pgoff_t index = static_cast<pgoff_t>(from) >> PAGE_SHIFT;
	struct page *page = find_lock_page(inode->i_mapping, index);
	if (!page)
		return;
	// Write-protect the page in every mapping so that the next write
	// through one faults and the file system can allocate the blocks;
	// a page dirtied through a mapping stays dirty.
	if (page_mkclean(page))
		set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
}
EXPORT_SYMBOL(pagecache_isize_extended);

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
	const loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
	// Private copies stay: a hole punch does not take them.
	if (static_cast<unsigned long>(unmap_end) > static_cast<unsigned long>(unmap_start))
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}
EXPORT_SYMBOL(truncate_pagecache_range);

} // extern "C"
