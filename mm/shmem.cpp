// tmpfs and shared memory: files whose data lives only in page-cache pages,
// the mountable "tmpfs" type, unlinked internal files (shared anonymous
// mappings, memfd files) and file seals.
//
// Swap: under memory pressure reclaim hands a page to shmem_writepage,
// which moves it to a swap slot and leaves the slot's entry in the file's
// tree in the page's place (an exceptional entry: the entry's value shifted
// left by two, bit 1 set). The page lookup reads it back through the swap
// cache; swapoff finds the file holding a slot through shmem_swaplist, the
// inodes that may have pages on swap.
//
// Lock order: a page's lock, shmem_swaplist_mutex, a mapping's tree_lock
// (interrupts off), the inode's info->lock.
#include <varno/scope_exit.h>
#include <varno/shmem_fs.h>

#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/exportfs.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/aio.h>
#include <varno/timekeeping.h>
#include <varno/libfs.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <varno/vmstat.h>
#include <varno/posix_acl.h>
#include <varno/security.h>
#include <varno/wait.h>
#include <varno/writeback.h>
#include <varno/xattr.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

#include "shmem_internal.h"

extern const struct address_space_operations shmem_aops;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;

struct vfsmount *shm_mnt;

namespace {

constexpr unsigned int BATCH = 14; // entries gathered per step
constexpr unsigned int BOGO_DIRENT_SIZE = 20;
constexpr unsigned int AOP_WRITEPAGE_ACTIVATE_RESULT = 0x80000;

struct kmem_cache *shmem_inode_cachep;
extern const struct super_operations shmem_ops;

constinit struct backing_dev_info shmem_backing_dev_info = {
	.ra_pages = 0,
	// No dirty accounting, no writeback, no writeback accounting,
	// swap-backed.
	.capabilities = 0x183,
	.name = "tmpfs",
};


} // namespace

struct mempolicy *shmem_get_sbmpol(struct shmem_sb_info *sbinfo)
{
	if (!sbinfo || !sbinfo->mpol)
		return nullptr;
	SpinLockGuard guard(sbinfo->stat_lock);
	mpol_get(sbinfo->mpol);
	return sbinfo->mpol;
}

namespace {

// ---- page and inode accounting ----

void shmem_recalc_inode_locked(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	lockdep_assert_held(&info->lock);
	const long freed = static_cast<long>(info->alloced - info->swapped - inode->i_mapping->nrpages);
	if (freed > 0) {
		struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
		if (sbinfo->max_blocks)
			percpu_counter_add(&sbinfo->used_blocks, -freed);
		info->alloced -= static_cast<unsigned long>(freed);
		inode->i_blocks -= static_cast<u64>(freed) * (PAGE_SIZE / 512);
		if (info->flags & SHMEM_NORESERVE)
			vm_unacct_memory(freed);
	}
}

int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return 0;
	SpinLockGuard guard(sbinfo->stat_lock);
	if (!sbinfo->free_inodes)
		return -ENOSPC;
	sbinfo->free_inodes--;
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo->max_inodes)
		return;
	SpinLockGuard guard(sbinfo->stat_lock);
	sbinfo->free_inodes++;
}

// Gives back the block and commit charges of a page that never made it.
void shmem_unacct_page(struct inode *inode)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (sbinfo->max_blocks)
		percpu_counter_add(&sbinfo->used_blocks, -1);
	if (SHMEM_I(inode)->flags & SHMEM_NORESERVE)
		vm_unacct_memory(1);
}

// ---- swap entries in the tree ----

// Guards shmem_swaplist. While it is held an inode on the list cannot
// finish eviction: shmem_evict_inode takes it to unlink itself.
DEFINE_MUTEX(shmem_swaplist_mutex);
LIST_HEAD(shmem_swaplist);

// Replaces expected by replacement at index: -ENOENT when the slot holds
// something else.
int shmem_radix_tree_replace_locked(struct address_space *mapping, pgoff_t index, void *expected,
				    void *replacement)
{
	lockdep_assert_held(&mapping->tree_lock);
	void **pslot = radix_tree_lookup_slot(&mapping->page_tree, index);
	if (!pslot)
		return -ENOENT;
	if (radix_tree_deref_slot_protected(pslot) != expected)
		return -ENOENT;
	radix_tree_replace_slot(pslot, replacement);
	return 0;
}

// Whether the tree still holds the swap entry at index (a page lock does
// not keep truncation away from a swap entry).
bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap)
{
	RcuReadGuard rcu;
	return radix_tree_lookup(&mapping->page_tree, index) == swp_to_radix_entry(swap);
}

// Inserts the page at index, in place of expected when that is a swap
// entry; where the slot holds anything else: -EEXIST (insertion) or
// -ENOENT (replacement). Insertion needs a tree preload.
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(!PageSwapBacked(page));
	page_cache_get(page);
	page->mapping = mapping;
	page->index = index;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		const int error = expected ? shmem_radix_tree_replace_locked(mapping, index, expected, page)
					   : radix_tree_insert(&mapping->page_tree, index, page);
		if (!error) {
			mapping->nrpages++;
			__inc_zone_page_state(page, NR_FILE_PAGES);
			__inc_zone_page_state(page, NR_SHMEM);
			return 0;
		}
		page->mapping = nullptr;
		guard.unlock();
		page_cache_release(page);
		return error;
	}
}

// Puts radswap in the page's place and drops the cache's reference.
void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
	struct address_space *mapping = page->mapping;
	int error;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		error = shmem_radix_tree_replace_locked(mapping, page->index, page, radswap);
		page->mapping = nullptr;
		mapping->nrpages--;
		__dec_zone_page_state(page, NR_FILE_PAGES);
		__dec_zone_page_state(page, NR_SHMEM);
	}
	page_cache_release(page);
	BUG_ON(error);
}

// Frees the swap entry at index if the tree still holds it: 0, or -ENOENT
// when a page took its place meanwhile.
int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
	void *old;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		old = radix_tree_delete_item(&mapping->page_tree, index, radswap);
	}
	if (old != radswap)
		return -ENOENT;
	free_swap_and_cache(radix_to_swp_entry(radswap));
	return 0;
}

// A pseudo-mapping for allocations and swap-in readahead on behalf of a
// file: its page offset mixes the inode number in, so that the pages of
// one index do not all land on one node.
// The pseudo-mapping carries the file's policy for the index, whose
// reference the caller drops with mpol_cond_put.
struct vm_area_struct shmem_pseudo_vma(struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma = {};
	pvma.vm_start = 0;
	pvma.vm_pgoff = index + info->vfs_inode.i_ino;
	pvma.vm_ops = nullptr;
	pvma.vm_policy = mpol_shared_policy_lookup(&info->policy, index);
	return pvma;
}

struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma = shmem_pseudo_vma(info, index);
	struct page *page = swapin_readahead(swap, gfp, &pvma, 0);
	mpol_cond_put(pvma.vm_policy);
	return page;
}

// A new page for index of the file, placed by the file's policy for it.
struct page *shmem_alloc_page(gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma = shmem_pseudo_vma(info, index);
	struct page *page = alloc_pages_vma(gfp, 0, &pvma, 0, -1);
	mpol_cond_put(pvma.vm_policy);
	return page;
}

// A swap-cache page in a zone the file's mask does not allow.
bool shmem_should_replace_page(struct page *page, gfp_t gfp)
{
	return page_zonenum(page) > gfp_zone(gfp);
}

// Moves the contents of the swap-cache page *pagep (locked, referenced)
// into a page of an allowed zone that takes its place in the swap cache;
// *pagep becomes that page, locked and referenced. Either way the page
// dropped loses the caller's and the swap cache's references.
int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct page *oldpage = *pagep;
	const swp_entry_t swap{oldpage->private_};
	struct address_space *swap_mapping = swap_address_space(swap);

	gfp &= ~(static_cast<gfp_t>(GFP_HARDWALL) | GFP_THISNODE);
	struct page *newpage = shmem_alloc_page(gfp, info, index);
	if (!newpage)
		return -ENOMEM;
	page_cache_get(newpage);
	memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
	__SetPageLocked(newpage);
	SetPageUptodate(newpage);
	SetPageSwapBacked(newpage);
	newpage->private_ = swap.val;
	SetPageSwapCache(newpage);

	int error;
	{
		SpinLockIrqGuard guard(swap_mapping->tree_lock);
		error = shmem_radix_tree_replace_locked(swap_mapping, swap.val, oldpage, newpage);
		if (!error) {
			__inc_zone_page_state(newpage, NR_FILE_PAGES);
			__dec_zone_page_state(oldpage, NR_FILE_PAGES);
		}
	}
	if (!error) {
		mem_cgroup_replace_page_cache(oldpage, newpage);
		lru_cache_add_anon(newpage);
		*pagep = newpage;
	} else {
		// The swap cache let the old page go meanwhile: drop the new one.
		oldpage = newpage;
	}
	ClearPageSwapCache(oldpage);
	oldpage->private_ = 0;
	unlock_page(oldpage);
	page_cache_release(oldpage);
	page_cache_release(oldpage);
	return error;
}

} // namespace

// ---- the page lookup ----

namespace {

// Brings the data of a swap entry back through the swap cache into the
// file at index: 0 with the page locked and held by page_ref, or an error
// (-EEXIST when the entry changed meanwhile).
int shmem_swapin_to_cache(struct inode *inode, pgoff_t index, swp_entry_t swap, enum sgp_type sgp, gfp_t gfp,
			  unsigned int *fault_type, LockedPageRef &page_ref)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct page *page = lookup_swap_cache(swap);
	if (!page) {
		if (fault_type)
			*fault_type |= FR_MAJOR;
		page = shmem_swapin(swap, gfp, info, index);
		if (!page)
			return -ENOMEM;
	}
	lock_page(page);
	page_ref.reset(page);
	if (!PageSwapCache(page) || page->private_ != swap.val ||
	    !shmem_confirm_swap(mapping, index, swap))
		return -EEXIST;
	if (!PageUptodate(page))
		return -EIO;
	wait_on_page_writeback(page);
	if (shmem_should_replace_page(page, gfp)) {
		struct page *held = page_ref.release();
		const int error = shmem_replace_page(&held, gfp, info, index);
		page_ref.reset(held);
		page = held;
		if (error)
			return error;
	}
	// A refused charge leaves the page in the swap cache for the next
	// try; only a page the tree no longer wants leaves it.
	if (const int error = mem_cgroup_charge_file(page, current->mm, gfp & GFP_RECLAIM_MASK))
		return error;
	if (const int error = shmem_add_to_page_cache(page, mapping, index, swp_to_radix_entry(swap))) {
		// Truncated or punched since the check: the swap cache
		// lets the page go too.
		delete_from_swap_cache(page);
		return error;
	}
	{
		SpinLockGuard guard(info->lock);
		info->swapped--;
		shmem_recalc_inode_locked(inode);
	}
	if (sgp == SGP_WRITE)
		mark_page_accessed(page);
	delete_from_swap_cache(page);
	set_page_dirty(page);
	swap_free(swap);
	return 0;
}

// Charges and allocates a page for a hole at index and enters it in the
// file: 0 with the page locked and held by page_ref, or an error with the
// charge undone.
int shmem_alloc_hole(struct inode *inode, pgoff_t index, enum sgp_type sgp, gfp_t gfp, LockedPageRef &page_ref,
		     struct page **pagep)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if ((info->flags & SHMEM_NORESERVE) && security_vm_enough_memory_mm(current->mm, 1))
		return -ENOSPC;
	if (sbinfo->max_blocks) {
		if (percpu_counter_compare(&sbinfo->used_blocks, static_cast<s64>(sbinfo->max_blocks)) >= 0) {
			if (info->flags & SHMEM_NORESERVE)
				vm_unacct_memory(1);
			return -ENOSPC;
		}
		percpu_counter_inc(&sbinfo->used_blocks);
	}
	struct page *page = shmem_alloc_page(gfp, info, index);
	if (!page) {
		shmem_unacct_page(inode);
		return -ENOMEM;
	}
	SetPageSwapBacked(page);
	(void)trylock_page(page); // nobody else sees it yet
	page_ref.reset(page);
	if (sgp == SGP_WRITE)
		init_page_accessed(page);
	int error = mem_cgroup_charge_file(page, current->mm, gfp & GFP_RECLAIM_MASK);
	if (error) {
		page_ref.reset(nullptr);
		shmem_unacct_page(inode);
		return error;
	}
	error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
	if (!error) {
		error = shmem_add_to_page_cache(page, mapping, index, nullptr);
		radix_tree_preload_end();
	}
	if (error) {
		mem_cgroup_uncharge_cache_page(page);
		page_ref.reset(nullptr);
		shmem_unacct_page(inode);
		return error;
	}
	lru_cache_add_anon(page);
	{
		SpinLockGuard guard(info->lock);
		info->alloced++;
		inode->i_blocks += PAGE_SIZE / 512;
		shmem_recalc_inode_locked(inode);
	}
	*pagep = page;
	return 0;
}

// One look-up of shmem_getpage_gfp: 0 with *pagep set, or an error with
// nothing held. -ENOSPC may pass once blocks freed meanwhile are counted
// back; -EEXIST means the index changed under us (another task inserted a
// page, or a swap entry was freed, replaced or moved): look again.
int shmem_getpage_once(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		       unsigned int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);

	bool alloced = false;
	void *entry = find_lock_entry(mapping, index);
	const bool swapped = entry && radix_tree_exceptional_entry(entry);
	const swp_entry_t swap = swapped ? radix_to_swp_entry(entry) : swp_entry_t{0};
	struct page *page = swapped ? nullptr : static_cast<struct page *>(entry);
	LockedPageRef page_ref(page);

	// A failure while a swap entry was being brought in is a lost race
	// when the tree no longer holds the entry.
	auto failed = [&](int error) {
		if (swapped && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap))
			return -EEXIST;
		return error;
	};

	if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
	    (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode))
		return -EINVAL;
	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);
	// A page not yet written (preallocated, or being written): a reader
	// takes it for a hole, a writer fills it, anyone else zeroes it.
	bool clear = false;
	if (page && !PageUptodate(page)) {
		if (sgp == SGP_READ) {
			page_ref.reset(nullptr);
			page = nullptr;
		} else if (sgp == SGP_WRITE) {
			*pagep = page_ref.release();
			return 0;
		} else {
			clear = true;
		}
	}
	if (!clear) {
		if (page || (sgp == SGP_READ && !swapped)) {
			*pagep = page_ref.release();
			return 0;
		}

		if (swapped) {
			// The data is on swap: through the swap cache into the file.
			if (const int error = shmem_swapin_to_cache(inode, index, swap, sgp, gfp, fault_type, page_ref))
				return failed(error);
			*pagep = page_ref.release();
			return 0;
		}

		// A hole: charge and allocate a page.
		if (const int error = shmem_alloc_hole(inode, index, sgp, gfp, page_ref, &page))
			return error;
		alloced = true;
		if (sgp == SGP_FALLOC)
			sgp = SGP_WRITE;
	}
	if (sgp != SGP_WRITE) {
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
		if (sgp == SGP_DIRTY)
			set_page_dirty(page);
	}
	if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
	    (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode)) {
		// Truncated meanwhile.
		if (alloced) {
			ClearPageDirty(page);
			delete_from_page_cache(page);
			{
				SpinLockGuard guard(info->lock);
				info->alloced--;
				inode->i_blocks -= PAGE_SIZE / 512;
			}
			shmem_unacct_page(inode);
		}
		return -EINVAL;
	}
	*pagep = page_ref.release();
	return 0;
}

} // namespace

extern "C" int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
				 gfp_t gfp, unsigned int *fault_type)
{
	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
	bool once = false;
	for (;;) {
		int error = shmem_getpage_once(inode, index, pagep, sgp, gfp, fault_type);
		if (error == -ENOSPC && !once) {
			once = true;
			struct shmem_inode_info *info = SHMEM_I(inode);
			SpinLockGuard guard(info->lock);
			shmem_recalc_inode_locked(inode);
			continue;
		}
		if (error != -EEXIST)
			return error;
	}
}
EXPORT_SYMBOL(shmem_getpage_gfp);

namespace {

inline int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
			 unsigned int *fault_type)
{
	return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), fault_type);
}

} // namespace

extern "C" struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	BUG_ON(mapping->a_ops != &shmem_aops);
	struct page *page = nullptr;
	const int error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr);
	if (error)
		return ERR_PTR<struct page>(error);
	unlock_page(page);
	return page;
}
EXPORT_SYMBOL(shmem_read_mapping_page_gfp);

extern "C" bool shmem_mapping(struct address_space *mapping)
{
	return mapping && mapping->backing_dev_info == &shmem_backing_dev_info;
}

namespace {

// Reclaim's write of a tmpfs page: the page moves to a swap slot and the
// slot's entry takes its place in the file's tree. Whatever prevents that
// (a locked file, no swap, a page still being preallocated, no free slot,
// no memory for the swap cache) leaves the page dirty in memory.
int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	struct address_space *mapping = page->mapping;
	const pgoff_t index = page->index;
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);

	auto redirty = [&] {
		set_page_dirty(page);
		if (wbc->for_reclaim)
			return static_cast<int>(AOP_WRITEPAGE_ACTIVATE_RESULT);
		unlock_page(page);
		return 0;
	};

	if ((info->flags & SHMEM_LOCKED) || !total_swap_pages)
		return redirty();
	// tmpfs has no writeback of its own: only reclaim may ask.
	if (!wbc->for_reclaim) {
		WARN_ON_ONCE(true);
		return redirty();
	}
	// A page preallocated but never written: while its preallocation runs,
	// keep it (and tell the preallocation); otherwise it holds zeros.
	if (!PageUptodate(page)) {
		if (inode->i_private) {
			SpinLockGuard guard(inode->i_lock);
			auto *falloc = static_cast<struct shmem_falloc *>(inode->i_private);
			if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next) {
				falloc->nr_unswapped++;
				guard.unlock();
				return redirty();
			}
		}
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
	}

	const swp_entry_t swap = get_swap_page();
	if (!swap.val)
		return redirty();

	{
		// The inode joins the list before its first entry can be seen,
		// so that swapoff always finds the file of a tmpfs slot.
		MutexGuard guard(shmem_swaplist_mutex);
		if (list_empty(&info->swaplist))
			list_add_tail(&info->swaplist, &shmem_swaplist);
		if (add_to_swap_cache(page, swap, GFP_ATOMIC)) {
			guard.unlock();
			swapcache_free(swap, nullptr);
			return redirty();
		}
		swap_shmem_alloc(swap);
		shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
		SpinLockGuard info_guard(info->lock);
		info->swapped++;
		shmem_recalc_inode_locked(inode);
	}
	BUG_ON(page_mapped(page));
	swap_writepage(page, wbc);
	return 0;
}

// A fault inside a range being hole-punched waits for the punch to end
// and reports no page, so that the access is retried on the punched file
// rather than filling the range again behind the punch: 0 when no punch
// covers pgoff, else the fault result. A fault that may be retried lets
// mmap_sem go before it sleeps, so that the task's other users of its mm
// are not held up behind the punch, and says so with the retry result.
unsigned int shmem_fault_waits_for_punch(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vma->vm_file);
	const pgoff_t pgoff = vmf->pgoff;
	if (likely(!READ_ONCE(inode->i_private)))
		return 0;
	// Once mmap_sem goes, the mapping and with it the last reference to
	// the file may go too: the file is held across the wait and put
	// after i_lock is let go.
	struct file *held = nullptr;
	ScopeExit put_held([&held] {
		if (held)
			fput(held);
	});
	// i_lock is let go only around the sleep: the wait queue lives on
	// the punching task's stack, and that task wakes its waiters and
	// clears i_private under i_lock, so both the check and the end of
	// the wait must hold it.
	SpinLockGuard guard(inode->i_lock);
	auto *falloc = static_cast<struct shmem_falloc *>(inode->i_private);
	if (!falloc || !falloc->waitq || pgoff < falloc->start || pgoff >= falloc->next)
		return 0;
	unsigned int ret = FR_NOPAGE;
	if ((vmf->flags & FLT_ALLOW_RETRY) && !(vmf->flags & FLT_RETRY_NOWAIT)) {
		// The fault handler takes mmap_sem again for the retry.
		held = get_file(vma->vm_file);
		up_read(&vma->vm_mm->mmap_sem);
		ret = FR_RETRY;
	}
	wait_queue_head_t *waitq = falloc->waitq;
	DEFINE_WAIT(wait);
	prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
	guard.call_unlocked([] { schedule(); });
	// The wake-up removed the entry (autoremove), so finishing does not
	// touch the queue, which may be gone by now.
	finish_wait(waitq, &wait);
	return ret;
}

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vma->vm_file);
	if (const unsigned int punched = shmem_fault_waits_for_punch(vma, vmf))
		return static_cast<int>(punched);
	unsigned int ret = FR_LOCKED;
	const int error = shmem_getpage(inode, vmf->pgoff, &vmf->page, SGP_CACHE, &ret);
	if (error)
		return static_cast<int>(error == -ENOMEM ? FR_OOM : FR_SIGBUS);
	if (ret & FR_MAJOR) {
		count_vm_event(PGMAJFAULT);
		mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
	}
	return static_cast<int>(ret);
}

// ---- truncation and hole punching ----

// Releases the pages of a batch of entries; swap entries hold nothing.
void shmem_release_entries(struct page **entries, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (!radix_tree_exceptional_entry(entries[i]))
			page_cache_release(entries[i]);
	}
}

unsigned int shmem_batch_size(pgoff_t index, pgoff_t end)
{
	return static_cast<unsigned int>(end - index < BATCH ? end - index : BATCH);
}

// Zeroes bytes [from, to) of the page at index when it holds data; a
// hole stays a hole.
void shmem_zero_partial_page(struct inode *inode, pgoff_t index, unsigned int from, unsigned int to)
{
	struct page *page = nullptr;
	shmem_getpage(inode, index, &page, SGP_READ, nullptr);
	if (!page)
		return;
	memset(static_cast<char *>(page_address(page)) + from, 0, to - from);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
}

// Removes the pages and swap entries of [lstart, lend] and zeroes the
// partial pages at its ends; with unfalloc only the pages nobody wrote
// (a failed preallocation's), leaving swap entries be. A first pass takes
// what it can without sleeping; the pass after it sleeps on page locks and
// looks again at every index whose entry moved between page and swap
// meanwhile, so that nothing in the range survives.
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	const pgoff_t start = static_cast<pgoff_t>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned int partial_start = static_cast<unsigned int>(lstart & (PAGE_SIZE - 1));
	unsigned int partial_end = static_cast<unsigned int>((lend + 1) & (PAGE_SIZE - 1));
	const pgoff_t end = lend == -1 ? ~0UL : static_cast<pgoff_t>((lend + 1) >> PAGE_SHIFT);
	struct page *entries[BATCH];
	pgoff_t indices[BATCH];
	long nr_swaps_freed = 0;

	pgoff_t index = start;
	while (index < end) {
		const unsigned int n = find_get_entries(mapping, index, shmem_batch_size(index, end), entries, indices);
		if (!n)
			break;
		{
			MemcgUnchargeBatch uncharges;
			for (unsigned int i = 0; i < n; i++) {
				struct page *page = entries[i];
				index = indices[i];
				if (index >= end)
					break;
				if (radix_tree_exceptional_entry(page)) {
					if (unfalloc)
						continue;
					if (shmem_free_swap(mapping, index, page) == 0)
						nr_swaps_freed++;
					continue;
				}
				// Pages someone holds locked wait for the second pass.
				if (!trylock_page(page))
					continue;
				if ((!unfalloc || !PageUptodate(page)) && page->mapping == mapping)
					truncate_inode_page(mapping, page);
				unlock_page(page);
			}
			shmem_release_entries(entries, n);
		}
		cond_resched();
		index++;
	}

	if (partial_start) {
		unsigned int top = PAGE_SIZE;
		if (start > end) {
			// The range begins and ends in this one page.
			top = partial_end;
			partial_end = 0;
		}
		shmem_zero_partial_page(inode, start - 1, partial_start, top);
	}
	if (partial_end)
		shmem_zero_partial_page(inode, end, 0, partial_end);
	if (start >= end)
		return;

	index = start;
	for (;;) {
		cond_resched();
		const unsigned int n = find_get_entries(mapping, index, shmem_batch_size(index, end), entries, indices);
		if (!n) {
			// A punch (finite end) is done after one pass; truncation
			// to the end ends only after a pass from start found nothing.
			if (index == start || end != ~0UL)
				break;
			index = start;
			continue;
		}
		// Set when an entry moved between page and swap under us: the
		// next batch starts at its index again.
		bool look_again = false;
		{
			MemcgUnchargeBatch uncharges;
			for (unsigned int i = 0; i < n; i++) {
				struct page *page = entries[i];
				index = indices[i];
				if (index >= end)
					break;
				if (radix_tree_exceptional_entry(page)) {
					if (unfalloc)
						continue;
					if (shmem_free_swap(mapping, index, page)) {
						// A page took the entry's place.
						look_again = true;
						break;
					}
					nr_swaps_freed++;
					continue;
				}
				lock_page(page);
				if (!unfalloc || !PageUptodate(page)) {
					if (page->mapping != mapping) {
						// Gone to swap meanwhile.
						unlock_page(page);
						look_again = true;
						break;
					}
					truncate_inode_page(mapping, page);
				}
				unlock_page(page);
			}
			shmem_release_entries(entries, n);
		}
		if (look_again)
			continue;
		if (index >= end)
			break;
		index++;
	}
	SpinLockGuard guard(SHMEM_I(inode)->lock);
	SHMEM_I(inode)->swapped -= static_cast<unsigned long>(nr_swaps_freed);
	shmem_recalc_inode_locked(inode);
}

} // namespace

// ---- swapoff ----

namespace {

// Puts the swap-cache page back into the inode that holds swap: 1 when
// the entry was found here, 0 when not, or a negative error. Called and
// returns with shmem_swaplist_mutex held (the guard given), which it lets
// go while it allocates a replacement page.
int shmem_unuse_inode(struct shmem_inode_info *info, swp_entry_t swap, struct page **pagep,
		      MutexGuard &swaplist_guard)
{
	struct address_space *mapping = info->vfs_inode.i_mapping;
	void *radswap = swp_to_radix_entry(swap);
	const pgoff_t index = radix_tree_locate_item(&mapping->page_tree, radswap);
	if (index == ~0UL)
		return 0;

	// The next search starts here: the entries of one file tend to come
	// together.
	if (shmem_swaplist.next != &info->swaplist)
		list_move_tail(&shmem_swaplist, &info->swaplist);

	const gfp_t gfp = mapping_gfp_mask(mapping);
	int error = 0;
	if (shmem_should_replace_page(*pagep, gfp)) {
		swaplist_guard.unlock();
		error = shmem_replace_page(pagep, gfp, info, index);
		swaplist_guard.relock();
		// The inode may have been evicted meanwhile, its entry with it.
		if (!page_swapcount(*pagep))
			error = -ENOENT;
	}
	if (!error)
		error = shmem_add_to_page_cache(*pagep, mapping, index, radswap);
	if (error == -ENOMEM)
		return error;
	delete_from_swap_cache(*pagep);
	set_page_dirty(*pagep);
	if (!error) {
		{
			SpinLockGuard guard(info->lock);
			info->swapped--;
		}
		swap_free(swap);
	}
	return 1;
}

} // namespace

extern "C" int shmem_unuse(swp_entry_t swap, struct page *page)
{
	// The page goes unlocked and released whatever happens.
	LockedPageRef page_ref(page);
	// Freed or moved meanwhile: swapoff comes back with the right page.
	if (!PageSwapCache(page) || page->private_ != swap.val)
		return 0;
	// Charged before the mutex: the charge may reclaim.
	int found = mem_cgroup_charge_file(page, current->mm, GFP_KERNEL);
	if (found)
		return found;

	{
		MutexGuard guard(shmem_swaplist_mutex);
		struct shmem_inode_info *info, *next;
		list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
			if (info->swapped)
				found = shmem_unuse_inode(info, swap, &page, guard);
			else
				list_del_init(&info->swaplist);
			cond_resched();
			if (found)
				break;
		}
	}
	// shmem_unuse_inode may have replaced the page.
	(void)page_ref.release();
	unlock_page(page);
	page_cache_release(page);
	return found < 0 ? found : 0;
}

extern "C" void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
}
EXPORT_SYMBOL(shmem_truncate_range);

// Locking charges the file's size to the user's allowance of locked
// shared memory and unlocking gives the size back: the segments that lock
// their files never resize them, so the two sizes are one.
extern "C" int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	const size_t size = static_cast<size_t>(i_size_read(inode));
	SpinLockGuard guard(info->lock);
	if (lock && !(info->flags & SHMEM_LOCKED)) {
		if (!user_shm_lock(size, user))
			return -ENOMEM;
		info->flags |= SHMEM_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	}
	if (!lock && (info->flags & SHMEM_LOCKED) && user) {
		user_shm_unlock(size, user);
		info->flags &= ~SHMEM_LOCKED;
		mapping_clear_unevictable(file->f_mapping);
	}
	return 0;
}
EXPORT_SYMBOL(shmem_lock);

// Reclaim may have moved pages of the locked file to the unevictable
// list; they go back to the lists it scans, unless the file is locked
// again meanwhile.
extern "C" void shmem_unlock_mapping(struct address_space *mapping)
{
	struct page *entries[BATCH];
	pgoff_t indices[BATCH];
	pgoff_t index = 0;
	while (!mapping_unevictable(mapping)) {
		const unsigned int n = find_get_entries(mapping, index, BATCH, entries, indices);
		if (!n)
			break;
		index = indices[n - 1] + 1;
		int pages = 0;
		for (unsigned int i = 0; i < n; i++) {
			if (!radix_tree_exceptional_entry(entries[i]))
				entries[pages++] = entries[i];
		}
		check_move_unevictable_pages(entries, pages);
		release_pages(entries, pages, false);
		cond_resched();
	}
}
EXPORT_SYMBOL(shmem_unlock_mapping);

namespace {

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		const loff_t oldsize = inode->i_size;
		const loff_t newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			i_size_write(inode, newsize);
			inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
		}
		if (newsize < oldsize) {
			const loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
			unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			shmem_truncate_range(inode, newsize, -1);
			unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	if (attr->ia_valid & ATTR_MODE)
		return posix_acl_chmod(inode, inode->i_mode);
	return 0;
}

// ---- reads, writes, seeks, preallocation ----

int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int,
		      struct page **pagep, void **)
{
	struct inode *inode = mapping->host;
	const unsigned int seals = SHMEM_I(inode)->seals;
	if (seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
		if (seals & F_SEAL_WRITE)
			return -EPERM;
		if (pos + len > inode->i_size)
			return -EPERM;
	}
	return shmem_getpage(inode, static_cast<pgoff_t>(pos >> PAGE_SHIFT), pagep, SGP_WRITE, nullptr);
}

int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int, unsigned int copied,
		    struct page *page, void *)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!PageUptodate(page)) {
		if (copied < PAGE_SIZE) {
			const unsigned int from = static_cast<unsigned int>(pos & (PAGE_SIZE - 1));
			char *kaddr = static_cast<char *>(page_address(page));
			memset(kaddr, 0, from);
			memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
		}
		SetPageUptodate(page);
	}
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return static_cast<int>(copied);
}

void shmem_file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	loff_t *ppos = &iocb->ki_pos;
	// Reads made for kernel code get real pages for holes.
	const enum sgp_type sgp = get_fs() == KERNEL_ADDR_LIMIT ? SGP_DIRTY : SGP_READ;
	pgoff_t index = static_cast<pgoff_t>(*ppos >> PAGE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		loff_t i_size = i_size_read(inode);
		pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index && offset >= static_cast<unsigned long>(i_size & (PAGE_SIZE - 1)))
			break;
		struct page *page = nullptr;
		error = shmem_getpage(inode, index, &page, sgp, nullptr);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page)
			unlock_page(page);

		unsigned long nr = PAGE_SIZE;
		i_size = i_size_read(inode);
		end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
		if (index == end_index) {
			nr = static_cast<unsigned long>(i_size & (PAGE_SIZE - 1));
			if (nr <= offset) {
				if (page)
					page_cache_release(page);
				break;
			}
		} else if (index > end_index) {
			if (page)
				page_cache_release(page);
			break;
		}
		nr -= offset;

		if (page) {
			if (!offset)
				mark_page_accessed(page);
		} else {
			page = zero_page();
			page_cache_get(page);
		}
		const size_t ret = copy_page_to_iter(page, offset, nr, to);
		retval += static_cast<ssize_t>(ret);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		page_cache_release(page);
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	*ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
	shmem_file_accessed(file);
	return retval ? retval : error;
}

// Moves file pages into a pipe by reference. Holes are filled with pages
// of zeros through shmem_getpage: tmpfs has no page reading to call.
ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;

	const loff_t isize0 = i_size_read(inode);
	if (unlikely(*ppos >= isize0))
		return 0;
	if (unlikely(isize0 - *ppos < static_cast<loff_t>(len)))
		len = static_cast<size_t>(isize0 - *ppos);

	StackSpd s(flags, &page_cache_pipe_buf_ops);
	if (s.grow(pipe))
		return -ENOMEM;
	struct splice_pipe_desc &spd = s.spd;

	pgoff_t index = static_cast<pgoff_t>(*ppos >> PAGE_SHIFT);
	unsigned int loff = static_cast<unsigned int>(*ppos & (PAGE_SIZE - 1));
	const size_t req_pages = (len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT;
	const unsigned int nr_pages = req_pages < spd.nr_pages_max ? static_cast<unsigned int>(req_pages)
								  : spd.nr_pages_max;

	// The run of present pages, then each further page (holes allocated).
	unsigned int filled = find_get_pages_contig(mapping, index, nr_pages, spd.pages);
	index += filled;
	int error = 0;
	while (filled < nr_pages) {
		struct page *page = nullptr;
		error = shmem_getpage(inode, index, &page, SGP_CACHE, nullptr);
		if (error)
			break;
		unlock_page(page);
		spd.pages[filled++] = page;
		index++;
	}

	index = static_cast<pgoff_t>(*ppos >> PAGE_SHIFT);
	const unsigned int recorded = splice_record_pages(
		&spd, filled, inode, &index, loff, len, &error, [&](unsigned int page_nr, pgoff_t at, int *err) {
			struct page *page = spd.pages[page_nr];
			if (PageUptodate(page) && page->mapping == mapping)
				return true;
			// Not filled yet, or truncated meanwhile: take the page
			// that belongs there now.
			struct page *fresh = nullptr;
			*err = shmem_getpage(inode, at, &fresh, SGP_CACHE, nullptr);
			if (*err)
				return false;
			unlock_page(fresh);
			page_cache_release(page);
			spd.pages[page_nr] = fresh;
			return true;
		});

	ssize_t ret = error;
	spd.nr_pages = static_cast<int>(recorded);
	if (recorded)
		ret = splice_to_pipe(pipe, &spd);
	if (ret > 0) {
		*ppos += ret;
		shmem_file_accessed(in);
	}
	return ret;
}

pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
	struct page *pages[BATCH];
	pgoff_t indices[BATCH];
	pgoff_t last = index;
	bool done = false;
	unsigned int want = 1; // the answer may lie at index itself
	while (!done) {
		const unsigned int n = find_get_entries(mapping, index, want, pages, indices);
		if (!n) {
			if (whence == SEEK_DATA)
				index = end;
			break;
		}
		for (unsigned int i = 0; i < n; index++, i++) {
			if (index < indices[i]) {
				if (whence == SEEK_HOLE) {
					done = true;
					break;
				}
				index = indices[i];
			}
			struct page *page = pages[i];
			const bool data = radix_tree_exceptional_entry(page) || PageUptodate(page);
			if (index >= end || (data && whence == SEEK_DATA) || (!data && whence == SEEK_HOLE)) {
				done = true;
				break;
			}
		}
		for (unsigned int i = 0; i < n; i++) {
			if (!radix_tree_exceptional_entry(pages[i]))
				page_cache_release(pages[i]);
		}
		want = BATCH;
		cond_resched();
	}
	(void)last;
	return index;
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	constexpr loff_t MAX_SIZE = 0x7fffffffffffffffLL;
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, MAX_SIZE, i_size_read(inode));
	MutexGuard guard(inode->i_mutex);
	if (offset < 0)
		return -EINVAL;
	if (offset >= inode->i_size)
		return -ENXIO;
	const pgoff_t start = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
	const pgoff_t end = static_cast<pgoff_t>((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const pgoff_t found = shmem_seek_hole_data(mapping, start, end, whence);
	const loff_t new_offset = static_cast<loff_t>(found) << PAGE_SHIFT;
	if (new_offset > offset) {
		if (new_offset < inode->i_size)
			offset = new_offset;
		else if (whence == SEEK_DATA)
			offset = -ENXIO;
		else
			offset = inode->i_size;
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, MAX_SIZE);
	return offset;
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	long error = 0;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	MutexGuard guard(inode->i_mutex);

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		if (info->seals & F_SEAL_WRITE)
			return -EPERM;
		const loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
		const loff_t unmap_end = ((offset + len) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
		wait_queue_head_t waitq;
		init_waitqueue_head(&waitq);
		shmem_falloc = {.waitq = &waitq,
				.start = static_cast<pgoff_t>(unmap_start >> PAGE_SHIFT),
				.next = static_cast<pgoff_t>((unmap_end + 1) >> PAGE_SHIFT),
				.nr_falloced = 0,
				.nr_unswapped = 0};
		{
			SpinLockGuard ilock(inode->i_lock);
			inode->i_private = &shmem_falloc;
		}
		if (unmap_end > unmap_start)
			unmap_mapping_range(inode->i_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);
		// Wake the faults that waited, in the section that clears
		// i_private: the queue is on this stack.
		SpinLockGuard ilock(inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&waitq);
		return 0;
	}

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		return error;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size)
		return -EPERM;
	const pgoff_t start = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
	const pgoff_t end = static_cast<pgoff_t>((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (sbinfo->max_blocks && end - start > sbinfo->max_blocks)
		return -ENOSPC;

	shmem_falloc = {.waitq = nullptr, .start = start, .next = start, .nr_falloced = 0, .nr_unswapped = 0};
	{
		SpinLockGuard ilock(inode->i_lock);
		inode->i_private = &shmem_falloc;
	}
	for (pgoff_t index = start; index < end; index++) {
		struct page *page = nullptr;
		if (signal_pending(current))
			error = -EINTR;
		else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
			error = -ENOMEM;
		else
			error = shmem_getpage(inode, index, &page, SGP_FALLOC, nullptr);
		if (error) {
			// Remove only what this call added and nobody wrote.
			if (index > start)
				shmem_undo_range(inode, static_cast<loff_t>(start) << PAGE_SHIFT,
						 (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
			goto undone;
		}
		shmem_falloc.next++;
		if (!PageUptodate(page))
			shmem_falloc.nr_falloced++;
		set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
		cond_resched();
	}
	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		i_size_write(inode, offset + len);
	inode->i_ctime = current_fs_time(inode->i_sb);
undone:
	SpinLockGuard ilock(inode->i_lock);
	inode->i_private = nullptr;
	return error;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	shmem_file_accessed(file);
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// ---- inodes ----

struct inode *shmem_alloc_inode(struct super_block *)
{
	auto *info = static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
	if (!info)
		return nullptr;
	return &info->vfs_inode;
}

void shmem_destroy_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_destroy_inode(struct inode *inode)
{
	mpol_free_shared_policy(&SHMEM_I(inode)->policy);
	call_rcu(&inode->i_rcu, shmem_destroy_callback);
}

void shmem_init_inode(void *foo)
{
	auto *info = static_cast<struct shmem_inode_info *>(foo);
	inode_init_once(&info->vfs_inode);
}

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (inode->i_mapping->a_ops == &shmem_aops) {
		if (!(info->flags & SHMEM_NORESERVE))
			vm_unacct_memory(static_cast<long>((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, -1);
		if (!list_empty(&info->swaplist)) {
			MutexGuard guard(shmem_swaplist_mutex);
			list_del_init(&info->swaplist);
		}
	} else if (S_ISLNK(inode->i_mode)) {
		kfree(info->symlink);
		info->symlink = nullptr;
	}
	simple_xattrs_free(&info->xattrs);
	WARN_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

} // namespace

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags)
{
	if (shmem_reserve_inode(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_mapping->backing_dev_info = &shmem_backing_dev_info;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_generation = static_cast<u32>(get_seconds());

	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock_init(&info->lock);
	info->seals = F_SEAL_SEAL;
	info->flags = flags & SHMEM_NORESERVE;
	info->alloced = 0;
	info->swapped = 0;
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	// tmpfs keeps its lists only in the cache: none until one is set, so
	// that permission checks never look further.
	inode->i_acl = inode->i_default_acl = nullptr;
	// Regular files start with the instance's policy; every other
	// inode with an empty tree.
	mpol_shared_policy_init(&info->policy, S_ISREG(mode) ? shmem_get_sbmpol(SHMEM_SB(sb)) : nullptr);

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	}
	return inode;
}

namespace {

void shmem_dir_changed(struct inode *dir, long delta)
{
	dir->i_size += delta;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
}

// Stores the attributes the security module gives a new inode, each as
// "security." and the module's name.
int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	for (const struct xattr *xattr = xattr_array; xattr->name; xattr++) {
		struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
		if (!new_xattr)
			return -ENOMEM;
		size_t len = strlen(xattr->name) + 1;
		new_xattr->name = static_cast<char *>(kmalloc(XATTR_SECURITY_PREFIX_LEN + len, GFP_KERNEL));
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
		memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
		memcpy(new_xattr->name + XATTR_SECURITY_PREFIX_LEN, xattr->name, len);
		simple_xattr_list_add(&info->xattrs, new_xattr);
	}
	return 0;
}

int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = simple_acl_create(dir, inode);
	if (!error) {
		error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
		if (error == -EOPNOTSUPP)
			error = 0;
	}
	if (error) {
		iput(inode);
		return error;
	}
	shmem_dir_changed(dir, BOGO_DIRENT_SIZE);
	d_instantiate(dentry, inode);
	dget(dentry); // pins the name for the file's life
	return 0;
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, nullptr, shmem_initxattrs, nullptr);
	if (error == -EOPNOTSUPP)
		error = 0;
	if (!error)
		error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(dentry, inode);
	return 0;
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	const int error = shmem_mknod(dir, dentry, static_cast<umode_t>(mode | S_IFDIR), 0);
	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return shmem_mknod(dir, dentry, static_cast<umode_t>(mode | S_IFREG), 0);
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	if (shmem_reserve_inode(inode->i_sb))
		return -ENOSPC;
	shmem_dir_changed(dir, BOGO_DIRENT_SIZE);
	inode->i_ctime = current_fs_time(inode->i_sb);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	shmem_dir_changed(dir, -static_cast<long>(BOGO_DIRENT_SIZE));
	inode->i_ctime = dir->i_ctime;
	drop_nlink(inode);
	dput(dentry); // the pin taken at creation
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct inode *inode = d_inode(old_dentry);
	const bool they_are_dirs = S_ISDIR(inode->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	const size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}
	struct shmem_inode_info *info = SHMEM_I(inode);
	inode->i_size = static_cast<loff_t>(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		info->symlink = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
		if (!info->symlink) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		inode->i_mapping->a_ops = &shmem_aops;
		struct page *page = nullptr;
		const int error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, len);
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
	}
	shmem_dir_changed(dir, BOGO_DIRENT_SIZE);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

void *shmem_follow_short_symlink(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, SHMEM_I(d_inode(dentry))->symlink);
	return nullptr;
}

void *shmem_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page = nullptr;
	const int error = shmem_getpage(d_inode(dentry), 0, &page, SGP_READ, nullptr);
	if (error || !page) {
		nd_set_link(nd, ERR_PTR<char>(error ? error : -EIO));
		return nullptr;
	}
	nd_set_link(nd, static_cast<char *>(page_address(page)));
	unlock_page(page);
	return page;
}

void shmem_put_link(struct dentry *, struct nameidata *, void *cookie)
{
	if (cookie) {
		auto *page = static_cast<struct page *>(cookie);
		mark_page_accessed(page);
		page_cache_release(page);
	}
}

// ---- the superblock ----

void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo)
		return;
	percpu_counter_destroy(&sbinfo->used_blocks);
	mpol_put(sbinfo->mpol);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = static_cast<long>(TMPFS_MAGIC);
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		const s64 used = percpu_counter_sum(&sbinfo->used_blocks);
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - static_cast<u64>(used);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

} // namespace

namespace {

int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol)
{
	struct inode *inode = file_inode(vma->vm_file);
	return mpol_set_shared_policy(&SHMEM_I(inode)->policy, vma, mpol);
}

struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct inode *inode = file_inode(vma->vm_file);
	const pgoff_t index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	return mpol_shared_policy_lookup(&SHMEM_I(inode)->policy, index);
}

} // namespace

const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
	.set_policy = shmem_set_policy,
	.get_policy = shmem_get_policy,
	.remap_pages = generic_file_remap_pages,
};

extern "C" int shmem_fill_super(struct super_block *sb, void *data, int)
{
	auto *sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_fsgid();
	spin_lock_init(&sbinfo->stat_lock);
	sb->s_fs_info = sbinfo;

	if (sb->s_flags & MS_KERNMOUNT) {
		sb->s_flags |= MS_NOUSER;
	} else {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		if (shmem_parse_options(static_cast<char *>(data), sbinfo, false)) {
			kfree(sbinfo);
			sb->s_fs_info = nullptr;
			return -EINVAL;
		}
	}
	sb->s_export_op = &shmem_export_ops;
	sb->s_flags |= MS_NOSEC;
	if (percpu_counter_init(&sbinfo->used_blocks, 0)) {
		mpol_put(sbinfo->mpol);
		kfree(sbinfo);
		sb->s_fs_info = nullptr;
		return -ENOMEM;
	}
	sbinfo->free_inodes = sbinfo->max_inodes;

	sb->s_maxbytes = 0x7fffffffffffffffLL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	// Access-control lists: new inodes take the umask or the directory's
	// default list through simple_acl_create.
	sb->s_xattr = shmem_xattr_handlers;
	sb->s_flags |= MS_POSIXACL;

	struct inode *inode =
		shmem_get_inode(sb, nullptr, static_cast<umode_t>(S_IFDIR | sbinfo->mode), 0, SHMEM_NORESERVE);
	if (!inode) {
		shmem_put_super(sb);
		return -ENOMEM;
	}
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root) {
		shmem_put_super(sb);
		return -ENOMEM;
	}
	return 0;
}

namespace {

const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
	.show_options = shmem_show_options,
};

} // namespace

const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.migratepage = migrate_page,
	.error_remove_page = generic_error_remove_page,
};

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read = new_sync_read,
	.write = new_sync_write,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = shmem_file_splice_read,
	.fallocate = shmem_fallocate,
};

namespace {

// Every kind of shmem inode answers the extended-attribute calls alike:
// the tables below add these four to what their kind does.
constexpr struct inode_operations with_shmem_xattrs(struct inode_operations ops)
{
	ops.setxattr = shmem_setxattr;
	ops.getxattr = shmem_getxattr;
	ops.listxattr = shmem_listxattr;
	ops.removexattr = shmem_removexattr;
	return ops;
}

// A regular file's set, which a device, pipe or socket node shares.
constexpr struct inode_operations shmem_file_inode_operations = with_shmem_xattrs({
	.setattr = shmem_setattr,
	.set_acl = simple_set_acl,
});

} // namespace

constinit const struct inode_operations shmem_inode_operations = shmem_file_inode_operations;

constinit const struct inode_operations shmem_dir_inode_operations = with_shmem_xattrs({
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename,
	.setattr = shmem_setattr,
	.tmpfile = shmem_tmpfile,
	.set_acl = simple_set_acl,
});

constinit const struct inode_operations shmem_special_inode_operations = shmem_file_inode_operations;

constinit const struct inode_operations shmem_short_symlink_operations = with_shmem_xattrs({
	.follow_link = shmem_follow_short_symlink,
	.readlink = generic_readlink,
});

constinit const struct inode_operations shmem_symlink_inode_operations = with_shmem_xattrs({
	.follow_link = shmem_follow_link,
	.readlink = generic_readlink,
	.put_link = shmem_put_link,
});

namespace {

struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = shmem_mount,
	.kill_sb = kill_litter_super,
};

// ---- start-up ----

// The steps of shmem_init(): each one undone, newest first, when a later
// one fails.
int __init shmem_setup()
{
	int error = bdi_init(&shmem_backing_dev_info);
	if (error)
		return error;
	ScopeExit destroy_bdi([] { bdi_destroy(&shmem_backing_dev_info); });
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0, SLAB_PANIC,
					       shmem_init_inode);
	ScopeExit destroy_cache([] {
		kmem_cache_destroy(shmem_inode_cachep);
		shmem_inode_cachep = nullptr;
	});
	error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		return error;
	}
	ScopeExit unregister([] { unregister_filesystem(&shmem_fs_type); });
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		pr_err("Could not kern_mount tmpfs\n");
		return static_cast<int>(PTR_ERR(shm_mnt));
	}
	unregister.release();
	destroy_cache.release();
	destroy_bdi.release();
	return 0;
}

} // namespace

extern "C" int __init shmem_init(void)
{
	if (shmem_inode_cachep)
		return 0;
	int error = shmem_setup();
	// A failed start leaves its error where the mount would be.
	if (error)
		shm_mnt = ERR_PTR<struct vfsmount>(error);
	return error;
}
