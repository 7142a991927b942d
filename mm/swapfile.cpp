// Swap areas and their slots: the table of areas, the count byte of every
// slot with its continuation pages, the slot allocator (clusters on
// solid-state areas, runs of free slots on rotating ones), the map from
// slots to disk blocks, and the swapon and swapoff system calls with
// /proc/swaps.
//
// Lock order: swapon_mutex, then swap_lock, then an area's lock, then
// swap_avail_lock; mmlist_lock nests inside swap_lock and an area's lock.
// An area's lock guards its swap_map, its counters, its cluster lists and
// its continuation chains. nr_swap_pages is atomic: get_swap_page reserves
// one slot before it scans.
#include <varno/swap.h>

#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/frontswap.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/genhd.h>
#include <varno/kernel.h>
#include <varno/ksm.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/memcontrol.h>
#include <varno/page_cgroup.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/oom.h>
#include <varno/pagemap.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/random.h>
#include <varno/rmap.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/writeback.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/sysinfo.h>
#include <varno/prandom.h>

using namespace swapfile_rules;

extern "C" {
atomic_long_t nr_swap_pages;
long total_swap_pages;
struct swap_info_struct *swap_info[MAX_SWAP_AREAS];
unsigned int nr_swapfiles;
// Guards the table, both lists' membership of records, the updates of
// nr_swap_pages done here and each record's flags.
DEFINE_SPINLOCK(swap_lock);
// Switched-on areas by priority (swap_lock).
PLIST_HEAD(swap_active_head);
}

namespace {

// Switched-on areas that still have free slots; taken inside an area's
// lock or alone.
DEFINE_SPINLOCK(swap_avail_lock);
PLIST_HEAD(swap_avail_head);
// The last priority handed to an area that asked for none (swap_lock).
int least_priority;
// Serialises the final enabling and tear-down of areas against readers of
// /proc/swaps.
DEFINE_MUTEX(swapon_mutex);
atomic_t proc_poll_event = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

// The scans yield the processor after this many slots.
constexpr int LATENCY_LIMIT = 256;

// The slots a scan may look at before it yields the processor.
struct LatencyRation {
	int left = LATENCY_LIMIT;

	// One slot looked at: yields once the ration is used up.
	void step()
	{
		if (--left < 0) {
			cond_resched();
			left = LATENCY_LIMIT;
		}
	}
};

cluster_list free_clusters(swap_info_struct *si) { return {si->free_cluster_head, si->free_cluster_tail}; }
cluster_list discard_clusters(swap_info_struct *si) { return {si->discard_cluster_head, si->discard_cluster_tail}; }

void lockdep_assert_area_locked(swap_info_struct *si) { lockdep_assert_held(&si->lock); }

// ---- Entry checks -----------------------------------------------------

// The area of an entry that names a used slot, or none with the
// message that says why (a zero entry is refused silently).
swap_info_struct *swap_info_get(swp_entry_t entry)
{
	if (!entry.val)
		return nullptr;
	const char *why;
	const unsigned int type = swp_type(entry);
	swap_info_struct *si = nullptr;
	if (type >= READ_ONCE(nr_swapfiles)) {
		why = "Bad swap file entry ";
	} else {
		si = swap_info[type];
		const unsigned long offset = swp_offset(entry);
		if (!(si->flags & SWP_USED))
			why = "Unused swap file entry ";
		else if (offset >= si->max)
			why = "Bad swap offset entry ";
		else if (!READ_ONCE(si->swap_map[offset]))
			why = "Unused swap offset entry ";
		else
			return si;
	}
	pr_err("swap_free: %s%08lx\n", why, entry.val);
	return nullptr;
}

// ---- Discards -----------------------------------------------------------

// Discards the blocks of a run of slots, walking the extents from the
// current one; stops at the first failure.
void discard_swap_cluster(swap_info_struct *si, unsigned long start_page, unsigned long nr_pages)
{
	swap_extent *se = si->curr_swap_extent;
	bool found = false;
	while (nr_pages) {
		if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
			const unsigned long offset = start_page - se->start_page;
			sector_t start_block = se->start_block + offset;
			sector_t nr_blocks = se->nr_pages - offset;
			if (nr_blocks > nr_pages)
				nr_blocks = nr_pages;
			start_page += nr_blocks;
			nr_pages -= nr_blocks;
			if (!found) {
				si->curr_swap_extent = se;
				found = true;
			}
			if (blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9),
						 nr_blocks << (PAGE_SHIFT - 9), GFP_NOIO, 0))
				break;
		}
		se = list_next_entry(se, list);
		if (se == si->curr_swap_extent && !found)
			break;
	}
}

// Discards every cluster waiting on the discard list and frees it. The
// area lock is held on entry and on return, dropped around each discard.
void swap_do_scheduled_discard(swap_info_struct *si, SpinLockGuard &guard)
{
	lockdep_assert_area_locked(si);
	swap_cluster_info *info = si->cluster_info;
	while (!cluster_is_null(si->discard_cluster_head)) {
		const unsigned int idx = cluster_list_del_first(info, discard_clusters(si));
		guard.call_unlocked([&] { discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER); });
		cluster_mark_free(info, free_clusters(si), idx);
		const unsigned long first = static_cast<unsigned long>(idx) * SWAPFILE_CLUSTER;
		const unsigned long n = min(static_cast<unsigned long>(SWAPFILE_CLUSTER), si->max - first);
		memset(si->swap_map + first, 0, n);
	}
}

void swap_discard_work(struct work_struct *work)
{
	swap_info_struct *si = container_of(work, swap_info_struct, discard_work);
	SpinLockGuard guard(si->lock);
	swap_do_scheduled_discard(si, guard);
}

// Discards the whole area at swapon, the header page excepted.
int discard_swap(swap_info_struct *si)
{
	int err = 0;
	swap_extent *se = &si->first_swap_extent;
	do {
		sector_t start_block = se->start_block << (PAGE_SHIFT - 9);
		sector_t nr_blocks = static_cast<sector_t>(se->nr_pages) << (PAGE_SHIFT - 9);
		if (se == &si->first_swap_extent) {
			start_block += 1 << (PAGE_SHIFT - 9);
			nr_blocks -= 1 << (PAGE_SHIFT - 9);
		}
		if (nr_blocks) {
			err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
			if (err)
				break;
		}
		cond_resched();
		se = list_next_entry(se, list);
	} while (se != &si->first_swap_extent);
	return err;
}

// ---- Clusters -----------------------------------------------------------

void inc_cluster_info_page(swap_info_struct *si, unsigned long slot)
{
	if (!si->cluster_info)
		return;
	BUG_ON(!inc_cluster_use(si->cluster_info, free_clusters(si), slot));
}

void dec_cluster_info_page(swap_info_struct *si, unsigned long slot)
{
	swap_cluster_info *info = si->cluster_info;
	if (!info || !dec_cluster_use(info, slot))
		return;
	const unsigned int idx = static_cast<unsigned int>(slot / SWAPFILE_CLUSTER);
	if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
		// No scan may take the cluster's slots until the discard ran.
		const unsigned long first = static_cast<unsigned long>(idx) * SWAPFILE_CLUSTER;
		memset(si->swap_map + first, SLOT_BAD, min(static_cast<unsigned long>(SWAPFILE_CLUSTER), si->max - first));
		cluster_list_add_tail(info, discard_clusters(si), idx);
		schedule_work(&si->discard_work);
		return;
	}
	cluster_mark_free(info, free_clusters(si), idx);
}

// Whether the offset lies in a free cluster other than the free list's
// head: another processor would then take a cluster that is not its own.
bool ssd_cluster_conflict(swap_info_struct *si, unsigned long offset)
{
	if (cluster_is_null(si->free_cluster_head))
		return false;
	const unsigned int idx = static_cast<unsigned int>(offset / SWAPFILE_CLUSTER);
	return idx != si->free_cluster_head.data && cluster_is_free(si->cluster_info[idx]);
}

// Picks the next slot of this processor's cluster, taking a new cluster
// from the free list (running pending discards first) when it has none.
void scan_swap_map_try_ssd_cluster(swap_info_struct *si, unsigned long *offset, unsigned long *scan_base,
				   SpinLockGuard &guard)
{
	for (;;) {
		percpu_cluster *cluster = per_cpu_ptr(si->percpu_cluster, smp_processor_id());
		if (cluster_is_null(cluster->index)) {
			if (!cluster_is_null(si->free_cluster_head)) {
				cluster->index = si->free_cluster_head;
				cluster->index.flags = 0;
				cluster->next = cluster->index.data * SWAPFILE_CLUSTER;
			} else if (!cluster_is_null(si->discard_cluster_head)) {
				swap_do_scheduled_discard(si, guard);
				*scan_base = *offset = si->cluster_next;
				continue;
			} else {
				return;
			}
		}
		cluster = per_cpu_ptr(si->percpu_cluster, smp_processor_id());
		const unsigned long end = min(static_cast<unsigned long>(si->max),
					      static_cast<unsigned long>(cluster->index.data + 1) * SWAPFILE_CLUSTER);
		unsigned long tmp = cluster->next;
		while (tmp < end && si->swap_map[tmp])
			tmp++;
		if (tmp >= end) {
			cluster_set_null(cluster->index);
			continue;
		}
		cluster->next = static_cast<unsigned int>(tmp + 1);
		*offset = *scan_base = tmp;
		return;
	}
}

// ---- The slot allocator ---------------------------------------------------

int try_to_reclaim_swap(swap_info_struct *si, unsigned long offset)
{
	const swp_entry_t entry = swp_entry(si->type, offset);
	struct page *page = find_get_page(swap_address_space(entry), entry.val);
	if (!page)
		return 0;
	int ret = 0;
	if (trylock_page(page)) {
		ret = try_to_free_swap(page);
		unlock_page(page);
	}
	page_cache_release(page);
	return ret;
}

// A free slot's offset with its byte set to usage, or 0. Called and
// returns with the area's lock held; drops it during long scans.
unsigned long scan_swap_map(swap_info_struct *si, unsigned char usage, SpinLockGuard &guard)
{
	lockdep_assert_area_locked(si);
	si->flags += SWP_SCANNING;
	struct ScannerCount {
		swap_info_struct *si;
		~ScannerCount() { si->flags -= SWP_SCANNING; }
	} scanner{si};

	unsigned long offset = si->cluster_next;
	unsigned long scan_base = offset;
	LatencyRation latency_ration;

	if (si->cluster_info) {
		scan_swap_map_try_ssd_cluster(si, &offset, &scan_base, guard);
	} else if (si->cluster_nr-- == 0) {
		if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
			si->cluster_nr = SWAPFILE_CLUSTER - 1;
		} else {
			// Look for a whole free run to keep the writes of a
			// rotating disk together.
			guard.unlock();
			scan_base = offset = si->lowest_bit;
			unsigned long last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
			bool found = false;
			for (; last_in_cluster <= si->highest_bit; offset++) {
				if (si->swap_map[offset]) {
					last_in_cluster = offset + SWAPFILE_CLUSTER;
				} else if (offset == last_in_cluster) {
					offset -= SWAPFILE_CLUSTER - 1;
					found = true;
					break;
				}
				latency_ration.step();
			}
			guard.relock();
			if (found)
				si->cluster_next = static_cast<unsigned int>(offset);
			else
				offset = scan_base;
			si->cluster_nr = SWAPFILE_CLUSTER - 1;
		}
	}

	for (;;) {
		// Checks on the candidate offset, under the lock.
		if (si->cluster_info) {
			while (ssd_cluster_conflict(si, offset)) {
				cluster_set_null(per_cpu_ptr(si->percpu_cluster, smp_processor_id())->index);
				scan_swap_map_try_ssd_cluster(si, &offset, &scan_base, guard);
			}
		}
		if (!(si->flags & SWP_WRITEOK) || !si->highest_bit)
			return 0;
		if (offset > si->highest_bit)
			scan_base = offset = si->lowest_bit;

		bool rescan = true;
		if (vm_swap_full() && si->swap_map[offset] == SLOT_CACHED) {
			const int freed = guard.call_unlocked([&] { return try_to_reclaim_swap(si, offset); });
			if (freed)
				continue;
		} else if (!si->swap_map[offset]) {
			rescan = false;
		}
		if (!rescan) {
			if (offset == si->lowest_bit)
				si->lowest_bit++;
			if (offset == si->highest_bit)
				si->highest_bit--;
			si->inuse_pages++;
			if (si->inuse_pages == si->pages) {
				si->lowest_bit = si->max;
				si->highest_bit = 0;
				SpinLockGuard avail(swap_avail_lock);
				plist_del(&si->avail_list, &swap_avail_head);
			}
			si->swap_map[offset] = usage;
			inc_cluster_info_page(si, offset);
			si->cluster_next = static_cast<unsigned int>(offset + 1);
			return offset;
		}

		// Scan for another candidate without the lock.
		guard.unlock();
		bool hit = false;
		auto candidate = [&](unsigned long o) {
			const unsigned char b = READ_ONCE(si->swap_map[o]);
			return !b || (vm_swap_full() && b == SLOT_CACHED);
		};
		while (++offset <= READ_ONCE(si->highest_bit)) {
			if (candidate(offset)) {
				hit = true;
				break;
			}
			latency_ration.step();
		}
		if (!hit) {
			for (offset = READ_ONCE(si->lowest_bit); offset < scan_base; offset++) {
				if (candidate(offset)) {
					hit = true;
					break;
				}
				latency_ration.step();
			}
		}
		guard.relock();
		if (!hit)
			return 0;
	}
}

// ---- Count continuation ---------------------------------------------------

// The continuation digits of one slot: one byte per page of the chain that
// hangs off the swap_map page holding the slot, at the slot's offset
// within the page.
struct ContinuationChain {
	struct page *head;
	unsigned long offset_in_page;

	bool has_chain() const { return head->private_ == SWP_CONTINUED; }
	unsigned long pages() const
	{
		unsigned long n = 0;
		struct page *p;
		list_for_each_entry(p, &head->lru, lru) n++;
		return n;
	}
	unsigned char &digit(unsigned long i) const
	{
		struct page *p;
		list_for_each_entry(p, &head->lru, lru) {
			if (i-- == 0)
				return static_cast<unsigned char *>(page_address(p))[offset_in_page];
		}
		BUG();
	}
};

ContinuationChain chain_of(swap_info_struct *si, unsigned long offset)
{
	return {vmalloc_to_page(si->swap_map + offset), (offset) & ~PAGE_MASK};
}

// Carries into (or borrows from) the continuation digits of a slot whose
// byte is count; whether the byte keeps its carry bit.
bool swap_count_continued(swap_info_struct *si, unsigned long offset, unsigned char count)
{
	lockdep_assert_area_locked(si);
	ContinuationChain chain = chain_of(si, offset);
	switch (count_continued(chain, count)) {
	case Continued::done_with_carry:
		return true;
	case Continued::done_no_carry:
	case Continued::needs_page:
		return false;
	case Continued::corrupt:
		break;
	}
	BUG();
}

void free_swap_count_continuations(swap_info_struct *si)
{
	for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
		struct page *head = vmalloc_to_page(si->swap_map + offset);
		if (head->private_ != SWP_CONTINUED)
			continue;
		struct page *page, *next;
		list_for_each_entry_safe(page, next, &head->lru, lru) {
			list_del(&page->lru);
			__free_page(page);
		}
		head->private_ = 0;
	}
}

// ---- Taking and dropping references ---------------------------------------

// Drops one use of a slot (usage 1, SLOT_CACHED for the swap cache's own,
// or a tmpfs reference) and frees it when none is left; the new byte.
unsigned char swap_entry_free(swap_info_struct *si, swp_entry_t entry, unsigned char usage)
{
	lockdep_assert_area_locked(si);
	const unsigned long offset = swp_offset(entry);
	unsigned char count = si->swap_map[offset];
	unsigned char has_cache = count & SLOT_CACHED;
	count &= static_cast<unsigned char>(~SLOT_CACHED);

	if (usage == SLOT_CACHED) {
		WARN_ON(!has_cache);
		has_cache = 0;
	} else if (count == SLOT_TMPFS) {
		count = 0;
	} else if ((count & ~SLOT_CARRY) <= SLOT_MAX_COUNT) {
		if (count == SLOT_CARRY) {
			count = swap_count_continued(si, offset, count) ? (SLOT_MAX_COUNT | SLOT_CARRY)
									: SLOT_MAX_COUNT;
		} else {
			count--;
		}
	}
	// No task refers to the slot any more: its group's memory-plus-swap
	// charge goes.
	if (!count)
		mem_cgroup_uncharge_swap(entry);
	const unsigned char byte = count | has_cache;
	si->swap_map[offset] = byte;
	if (byte)
		return byte;

	// The slot is free.
	dec_cluster_info_page(si, offset);
	if (offset < si->lowest_bit)
		si->lowest_bit = static_cast<unsigned int>(offset);
	if (offset > si->highest_bit) {
		const bool was_full = !si->highest_bit;
		si->highest_bit = static_cast<unsigned int>(offset);
		if (was_full && (si->flags & SWP_WRITEOK)) {
			SpinLockGuard avail(swap_avail_lock);
			WARN_ON(!plist_node_empty(&si->avail_list));
			if (plist_node_empty(&si->avail_list))
				plist_add(&si->avail_list, &swap_avail_head);
		}
	}
	atomic_long_inc(&nr_swap_pages);
	si->inuse_pages--;
	__frontswap_invalidate_page(si->type, offset);
	if (si->flags & SWP_BLKDEV) {
		struct gendisk *disk = si->bdev->bd_disk;
		if (disk->fops->swap_slot_free_notify)
			disk->fops->swap_slot_free_notify(si->bdev, offset);
	}
	return 0;
}

// One more use of a slot: usage 1 (a page-table entry), SLOT_CACHED (the
// swap cache) or SLOT_TMPFS.
int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
	if (non_swap_entry(entry))
		return -EINVAL;
	const unsigned int type = swp_type(entry);
	if (type >= READ_ONCE(nr_swapfiles)) {
		pr_err("swap_dup: %s%08lx\n", "Bad swap file entry ", entry.val);
		return -EINVAL;
	}
	swap_info_struct *si = swap_info[type];
	const unsigned long offset = swp_offset(entry);
	SpinLockGuard guard(si->lock);
	if (offset >= si->max)
		return -EINVAL;
	unsigned char count = si->swap_map[offset];
	// Readahead may ask for any slot, bad ones included.
	if ((count & ~SLOT_CACHED) == SLOT_BAD)
		return -ENOENT;
	unsigned char has_cache = count & SLOT_CACHED;
	count &= static_cast<unsigned char>(~SLOT_CACHED);
	int err = 0;
	if (usage == SLOT_CACHED) {
		if (!has_cache && count)
			has_cache = SLOT_CACHED;
		else if (has_cache)
			err = -EEXIST;
		else
			err = -ENOENT;
	} else if (count || has_cache) {
		if ((count & ~SLOT_CARRY) < SLOT_MAX_COUNT)
			count = static_cast<unsigned char>(count + usage);
		else if ((count & ~SLOT_CARRY) > SLOT_MAX_COUNT)
			err = -EINVAL;
		else if (swap_count_continued(si, offset, count))
			count = SLOT_CARRY;
		else
			err = -ENOMEM;
	} else {
		err = -ENOENT;
	}
	si->swap_map[offset] = count | has_cache;
	return err;
}

} // namespace

extern "C" {

swp_entry_t get_swap_page(void)
{
	if (atomic_long_read(&nr_swap_pages) <= 0)
		return swp_entry_t{0};
	atomic_long_dec(&nr_swap_pages);

	for (;;) {
		// The areas in priority order as they stand now; each is
		// requeued behind its equals when tried, so equal priorities
		// take turns.
		swap_info_struct *order[MAX_SWAP_AREAS];
		unsigned int n = 0;
		{
			SpinLockGuard avail(swap_avail_lock);
			swap_info_struct *si;
			plist_for_each_entry(si, &swap_avail_head, avail_list) order[n++] = si;
		}
		bool list_changed = false;
		for (unsigned int i = 0; i < n && !list_changed; i++) {
			swap_info_struct *si = order[i];
			{
				SpinLockGuard avail(swap_avail_lock);
				if (plist_node_empty(&si->avail_list)) {
					list_changed = true;
					break;
				}
				plist_requeue(&si->avail_list, &swap_avail_head);
			}
			SpinLockGuard guard(si->lock);
			if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
				SpinLockGuard avail(swap_avail_lock);
				if (!plist_node_empty(&si->avail_list)) {
					if (!si->highest_bit)
						pr_warn("swap_info %d in list but !highest_bit\n", si->type);
					if (!(si->flags & SWP_WRITEOK))
						pr_warn("swap_info %d in list but !SWP_WRITEOK\n", si->type);
					plist_del(&si->avail_list, &swap_avail_head);
				}
				continue;
			}
			const unsigned long offset = scan_swap_map(si, SLOT_CACHED, guard);
			if (offset)
				return swp_entry(si->type, offset);
			pr_debug("scan_swap_map of si %d failed to find offset\n", si->type);
		}
		if (!list_changed)
			break;
	}
	atomic_long_inc(&nr_swap_pages);
	return swp_entry_t{0};
}

swp_entry_t get_swap_page_of_type(int type)
{
	if (type < 0 || static_cast<unsigned int>(type) >= READ_ONCE(nr_swapfiles))
		return swp_entry_t{0};
	swap_info_struct *si = swap_info[type];
	SpinLockGuard guard(si->lock);
	if (si->flags & SWP_WRITEOK) {
		atomic_long_dec(&nr_swap_pages);
		const unsigned long offset = scan_swap_map(si, 1, guard);
		if (offset)
			return swp_entry(type, offset);
		atomic_long_inc(&nr_swap_pages);
	}
	return swp_entry_t{0};
}

int swap_duplicate(swp_entry_t entry)
{
	int err;
	while ((err = __swap_duplicate(entry, 1)) == -ENOMEM) {
		err = add_swap_count_continuation(entry, GFP_ATOMIC);
		if (err)
			return err;
	}
	return err;
}

int swapcache_prepare(swp_entry_t entry)
{
	return __swap_duplicate(entry, SLOT_CACHED);
}

int swap_shmem_alloc(swp_entry_t entry)
{
	return __swap_duplicate(entry, SLOT_TMPFS);
}

void swap_free(swp_entry_t entry)
{
	swap_info_struct *si = swap_info_get(entry);
	if (!si)
		return;
	SpinLockGuard guard(si->lock);
	swap_entry_free(si, entry, 1);
}

// The memory controller is off as built: a slot that leaves the swap
// cache has no charge to settle.
void swapcache_free(swp_entry_t entry, struct page *page)
{
	swap_info_struct *si = swap_info_get(entry);
	if (!si)
		return;
	SpinLockGuard guard(si->lock);
	const unsigned char count = swap_entry_free(si, entry, SLOT_CACHED);
	// Tasks still referring to the slot make it a swap-out.
	if (page)
		mem_cgroup_uncharge_swapcache(page, entry, count != 0);
}

int free_swap_and_cache(swp_entry_t entry)
{
	if (non_swap_entry(entry))
		return 1;
	swap_info_struct *si = swap_info_get(entry);
	if (!si)
		return 0;
	struct page *page = nullptr;
	{
		SpinLockGuard guard(si->lock);
		if (swap_entry_free(si, entry, 1) == SLOT_CACHED) {
			page = find_get_page(swap_address_space(entry), entry.val);
			if (page && !trylock_page(page)) {
				page_cache_release(page);
				page = nullptr;
			}
		}
	}
	if (page) {
		// Only the cache holds the slot now: free it too unless the
		// page is still mapped and swap has room.
		if (PageSwapCache(page) && !PageWriteback(page) && (!page_mapped(page) || vm_swap_full())) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
		unlock_page(page);
		page_cache_release(page);
	}
	return 1;
}

int page_swapcount(struct page *page)
{
	const swp_entry_t entry{page->private_};
	swap_info_struct *si = swap_info_get(entry);
	if (!si)
		return 0;
	SpinLockGuard guard(si->lock);
	return si->swap_map[swp_offset(entry)] & ~SLOT_CACHED;
}

int reuse_swap_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (PageKsm(page))
		return 0;
	int count = page_mapcount(page);
	if (count <= 1 && PageSwapCache(page)) {
		count += page_swapcount(page);
		if (count == 1 && !PageWriteback(page)) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
	}
	return count <= 1;
}

int try_to_free_swap(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!PageSwapCache(page) || PageWriteback(page) || page_swapcount(page))
		return 0;
	// Hibernation's image is written and the devices are frozen: the
	// slot may hold the only copy the image expects.
	if (pm_suspended_storage())
		return 0;
	delete_from_swap_cache(page);
	SetPageDirty(page);
	return 1;
}

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	// Allocated before any lock is taken.
	struct page *page = alloc_page(gfp_mask | GFP_ZERO);
	auto drop_page = [&] {
		if (page)
			__free_page(page);
	};
	swap_info_struct *si = swap_info_get(entry);
	if (!si) {
		drop_page();
		return 0;
	}
	const unsigned long offset = swp_offset(entry);
	SpinLockGuard guard(si->lock);
	const unsigned char count = si->swap_map[offset] & ~SLOT_CACHED;
	if ((count & ~SLOT_CARRY) != SLOT_MAX_COUNT) {
		// Another task got there first.
		drop_page();
		return 0;
	}
	if (!page)
		return -ENOMEM;
	ContinuationChain chain = chain_of(si, offset);
	if (!chain.has_chain()) {
		INIT_LIST_HEAD(&chain.head->lru);
		chain.head->private_ = SWP_CONTINUED;
		si->flags |= SWP_CONTINUED;
	}
	if (chain_has_room(chain, count)) {
		drop_page();
		return 0;
	}
	list_add_tail(&page->lru, &chain.head->lru);
	return 0;
}

struct swap_info_struct *page_swap_info(struct page *page)
{
	BUG_ON(!PageSwapCache(page));
	return swap_info[swp_type(swp_entry_t{page->private_})];
}

struct address_space *__page_file_mapping(struct page *page)
{
	BUG_ON(!PageSwapCache(page));
	return page_swap_info(page)->swap_file->f_mapping;
}

unsigned long __page_file_index(struct page *page)
{
	BUG_ON(!PageSwapCache(page));
	return swp_offset(swp_entry_t{page->private_});
}

// ---- Extents --------------------------------------------------------------

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block)
{
	if (start_page == 0) {
		swap_extent *se = &sis->first_swap_extent;
		sis->curr_swap_extent = se;
		se->start_page = 0;
		se->nr_pages = nr_pages;
		se->start_block = start_block;
		return 1;
	}
	swap_extent *last = list_last_entry(&sis->first_swap_extent.list, swap_extent, list);
	BUG_ON(last->start_page + last->nr_pages != start_page);
	if (last->start_block + last->nr_pages == start_block) {
		last->nr_pages += nr_pages;
		return 0;
	}
	swap_extent *se = static_cast<swap_extent *>(kmalloc(sizeof(*se), GFP_KERNEL));
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	list_add_tail(&se->list, &sis->first_swap_extent.list);
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->first_swap_extent.list)) {
		swap_extent *se = list_first_entry(&sis->first_swap_extent.list, swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	if (sis->flags & SWP_FILE) {
		sis->flags &= ~SWP_FILE;
		struct address_space *mapping = sis->swap_file->f_mapping;
		if (mapping->a_ops->swap_deactivate)
			mapping->a_ops->swap_deactivate(sis->swap_file);
	}
}

int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span)
{
	struct inode *inode = swap_file->f_mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned long blocks_per_page = PAGE_SIZE >> blkbits;
	unsigned long page_no = 0;
	sector_t probe_block = 0;
	const sector_t last_block = static_cast<sector_t>(i_size_read(inode) >> blkbits);
	sector_t lowest_block = ~0ULL;
	sector_t highest_block = 0;
	int nr_extents = 0;

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
		cond_resched();
		sector_t first_block = bmap(inode, probe_block);
		if (first_block == 0) {
			pr_err("swapon: swapfile has holes\n");
			return -EINVAL;
		}
		// The page must start on a page boundary of the device and
		// its blocks must follow each other.
		bool usable = (first_block & (blocks_per_page - 1)) == 0;
		for (unsigned long i = 1; usable && i < blocks_per_page; i++) {
			const sector_t block = bmap(inode, probe_block + i);
			if (block == 0) {
				pr_err("swapon: swapfile has holes\n");
				return -EINVAL;
			}
			usable = block == first_block + i;
		}
		if (!usable) {
			probe_block++;
			continue;
		}
		first_block >>= (PAGE_SHIFT - blkbits);
		if (page_no) {
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		const int ret = add_swap_extent(sis, page_no, 1, first_block);
		if (ret < 0)
			return ret;
		nr_extents += ret;
		page_no++;
		probe_block += blocks_per_page;
	}
	*span = page_no > 1 ? 1 + highest_block - lowest_block : 0;
	if (page_no == 0)
		page_no = 1;
	sis->max = static_cast<unsigned int>(page_no);
	sis->pages = static_cast<unsigned int>(page_no - 1);
	sis->highest_bit = static_cast<unsigned int>(page_no - 1);
	return nr_extents;
}

sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev)
{
	swap_info_struct *sis = swap_info[swp_type(entry)];
	*bdev = sis->bdev;
	const unsigned long offset = swp_offset(entry);
	swap_extent *start_se = sis->curr_swap_extent;
	swap_extent *se = start_se;
	for (;;) {
		if (se->start_page <= offset && offset < se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
		se = list_next_entry(se, list);
		sis->curr_swap_extent = se;
		BUG_ON(se == start_se);
	}
}

sector_t map_swap_page(struct page *page, struct block_device **bdev)
{
	return map_swap_entry(swp_entry_t{page->private_}, bdev);
}

// ---- Queries --------------------------------------------------------------

void si_swapinfo(struct sysinfo *val)
{
	unsigned long nr_to_be_unused = 0;
	SpinLockGuard guard(swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		swap_info_struct *si = swap_info[type];
		if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
			nr_to_be_unused += si->inuse_pages;
	}
	val->freeswap = static_cast<unsigned long>(atomic_long_read(&nr_swap_pages)) + nr_to_be_unused;
	val->totalswap = static_cast<unsigned long>(total_swap_pages) + nr_to_be_unused;
}

int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p)
{
	SpinLockGuard guard(swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		swap_info_struct *sis = swap_info[type];
		if (!(sis->flags & SWP_WRITEOK))
			continue;
		if (!device) {
			if (bdev_p)
				*bdev_p = bdgrab(sis->bdev);
			return static_cast<int>(type);
		}
		if (sis->bdev->bd_dev == device && sis->first_swap_extent.start_block == offset) {
			if (bdev_p)
				*bdev_p = bdgrab(sis->bdev);
			return static_cast<int>(type);
		}
	}
	return -ENODEV;
}

sector_t swapdev_block(int type, unsigned long offset)
{
	if (type < 0 || static_cast<unsigned int>(type) >= READ_ONCE(nr_swapfiles) ||
	    !(swap_info[type]->flags & SWP_WRITEOK))
		return 0;
	struct block_device *bdev;
	return map_swap_entry(swp_entry(type, offset), &bdev);
}

unsigned int count_swap_pages(int type, int free)
{
	if (type < 0 || static_cast<unsigned int>(type) >= READ_ONCE(nr_swapfiles))
		return 0;
	SpinLockGuard guard(swap_lock);
	swap_info_struct *sis = swap_info[type];
	SpinLockGuard area(sis->lock);
	if (!(sis->flags & SWP_WRITEOK))
		return 0;
	return free ? sis->pages - sis->inuse_pages : sis->pages;
}

} // extern "C"

// ---- swapon and swapoff ---------------------------------------------------

namespace {

swap_info_struct *alloc_swap_info()
{
	swap_info_struct *p = static_cast<swap_info_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
	if (!p)
		return static_cast<swap_info_struct *>(ERR_PTR(-ENOMEM));
	unsigned int type;
	{
		SpinLockGuard guard(swap_lock);
		for (type = 0; type < nr_swapfiles; type++) {
			if (!(swap_info[type]->flags & SWP_USED))
				break;
		}
		if (type >= MAX_SWAP_AREAS) {
			guard.unlock();
			kfree(p);
			return static_cast<swap_info_struct *>(ERR_PTR(-EPERM));
		}
		if (type >= nr_swapfiles) {
			p->type = static_cast<signed char>(type);
			swap_info[type] = p;
			// Readers bound their index by nr_swapfiles without
			// the lock: the pointer is published first.
			smp_wmb();
			nr_swapfiles++;
			p = nullptr;
		}
		swap_info_struct *si = swap_info[type];
		INIT_LIST_HEAD(&si->first_swap_extent.list);
		plist_node_init(&si->list, 0);
		plist_node_init(&si->avail_list, 0);
		si->flags = SWP_USED;
	}
	kfree(p); // a reused record makes the new one unneeded
	swap_info_struct *si = swap_info[type];
	spin_lock_init(&si->lock);
	INIT_WORK(&si->discard_work, swap_discard_work);
	return si;
}

// The inode mutex of a regular file is taken through inode_lock and held
// until swapon ends.
int claim_swapfile(swap_info_struct *p, struct inode *inode, MutexGuard &inode_lock)
{
	if (S_ISBLK(inode->i_mode)) {
		p->bdev = bdgrab(I_BDEV(inode));
		int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, p);
		if (error < 0) {
			p->bdev = nullptr;
			return -EINVAL;
		}
		p->old_block_size = p->bdev->bd_block_size;
		error = set_blocksize(p->bdev, PAGE_SIZE);
		if (error < 0)
			return error;
		p->flags |= SWP_BLKDEV;
		return 0;
	}
	if (S_ISREG(inode->i_mode)) {
		p->bdev = inode->i_sb->s_bdev;
		inode_lock.lock(inode->i_mutex);
		if ((inode->i_flags & S_SWAPFILE))
			return -EBUSY;
		return 0;
	}
	return -EINVAL;
}

// Checks the header and fills the record's bounds; the slot count, or 0.
unsigned long read_swap_header(swap_info_struct *p, union swap_header *header, struct inode *inode)
{
	HeaderInfo info;
	const unsigned long size_pages = static_cast<unsigned long>(i_size_read(inode)) >> PAGE_SHIFT;
	const HeaderCheck check = check_swap_header(reinterpret_cast<unsigned char *>(header), size_pages,
						    S_ISREG(inode->i_mode), &info);
	switch (check) {
	case HeaderCheck::bad_signature:
		pr_err("Unable to find swap-space signature\n");
		return 0;
	case HeaderCheck::bad_version:
		pr_warn("Unable to handle swap header version %d\n", info.version);
		return 0;
	default:
		break;
	}
	p->lowest_bit = 1;
	p->cluster_next = 1;
	p->cluster_nr = 0;
	if (info.truncated)
		pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", MAX_SWAP_OFFSETS << (PAGE_SHIFT - 10),
			static_cast<unsigned long>(info.last_page) << (PAGE_SHIFT - 10));
	if (check == HeaderCheck::too_short) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	if (check != HeaderCheck::ok)
		return 0;
	p->highest_bit = static_cast<unsigned int>(info.maxpages - 1);
	return info.maxpages;
}

int setup_swap_map_and_extents(swap_info_struct *p, union swap_header *header, unsigned char *swap_map,
			       swap_cluster_info *cluster_info, unsigned long maxpages)
{
	unsigned long nr_good_pages = maxpages - 1;
	cluster_set_null(p->free_cluster_head);
	cluster_set_null(p->free_cluster_tail);
	cluster_set_null(p->discard_cluster_head);
	cluster_set_null(p->discard_cluster_tail);

	for (unsigned int i = 0; i < header->info.nr_badpages; i++) {
		const unsigned int page_nr = badpage(reinterpret_cast<unsigned char *>(header), i);
		if (page_nr == 0 || page_nr > header->info.last_page)
			return -EINVAL;
		// A page the list names again is already counted: counting it
		// twice would leave the area with fewer good pages (and a
		// cluster with more used slots) than it has.
		if (page_nr < maxpages && swap_map[page_nr] != SLOT_BAD) {
			swap_map[page_nr] = SLOT_BAD;
			nr_good_pages--;
			if (cluster_info)
				cluster_info[page_nr / SWAPFILE_CLUSTER].data += 1;
		}
	}
	// The slots past the end of the last cluster count as used.
	if (cluster_info) {
		for (unsigned long i = maxpages; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
			cluster_info[i / SWAPFILE_CLUSTER].data += 1;
	}
	if (nr_good_pages) {
		swap_map[0] = SLOT_BAD;
		if (cluster_info)
			cluster_info[0].data += 1;
		p->max = static_cast<unsigned int>(maxpages);
		p->pages = static_cast<unsigned int>(nr_good_pages);
	} else {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	return 0;
}

int setup_swap_extents(swap_info_struct *sis, sector_t *span)
{
	if (S_ISBLK(sis->swap_file->f_mapping->host->i_mode)) {
		const int ret = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		return ret;
	}
	struct address_space *mapping = sis->swap_file->f_mapping;
	if (mapping->a_ops->swap_activate) {
		const int ret = mapping->a_ops->swap_activate(sis, sis->swap_file, span);
		if (ret)
			return ret;
		sis->flags |= SWP_FILE;
		const int extents = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		return extents;
	}
	return generic_swapfile_activate(sis, sis->swap_file, span);
}

void build_free_cluster_list(swap_info_struct *p, swap_cluster_info *cluster_info, unsigned long maxpages)
{
	const unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
	unsigned long idx = p->cluster_next / SWAPFILE_CLUSTER;
	for (unsigned long i = 0; i < nr_cluster; i++, idx++) {
		if (idx >= nr_cluster)
			idx = 0;
		if (cluster_info[idx].data)
			continue;
		cluster_mark_free(cluster_info, free_clusters(p), static_cast<unsigned int>(idx));
	}
}

// Lists an area for allocation; swap_lock and its lock held.
void enable_swap_info_locked(swap_info_struct *p, int prio, unsigned char *swap_map, swap_cluster_info *cluster_info)
{
	lockdep_assert_held(&swap_lock);
	lockdep_assert_area_locked(p);
	p->prio = static_cast<short>(prio >= 0 ? prio : --least_priority);
	p->swap_map = swap_map;
	p->cluster_info = cluster_info;
	p->flags |= SWP_WRITEOK;
	p->list.prio = -p->prio;
	p->avail_list.prio = -p->prio;
	atomic_long_add(p->pages, &nr_swap_pages);
	total_swap_pages += p->pages;
	plist_add(&p->list, &swap_active_head);
	SpinLockGuard avail(swap_avail_lock);
	plist_add(&p->avail_list, &swap_avail_head);
}

void enable_swap_info(swap_info_struct *p, int prio, unsigned char *swap_map, swap_cluster_info *cluster_info,
		      unsigned long *frontswap_map)
{
	p->frontswap_map = frontswap_map;
	__frontswap_init(p->type, frontswap_map);
	SpinLockGuard guard(swap_lock);
	SpinLockGuard area(p->lock);
	enable_swap_info_locked(p, prio, swap_map, cluster_info);
}

void reinsert_swap_info(swap_info_struct *p)
{
	SpinLockGuard guard(swap_lock);
	SpinLockGuard area(p->lock);
	enable_swap_info_locked(p, p->prio, p->swap_map, p->cluster_info);
}

void notify_swaps_changed()
{
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);
}

// When no area holds used slots any more, no address space holds swap
// entries: the list of those that did is emptied. swap_lock held.
void drain_mmlist_locked()
{
	lockdep_assert_held(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		if (swap_info[type]->inuse_pages)
			return;
	}
	SpinLockGuard guard(mmlist_lock);
	struct list_head *p, *next;
	list_for_each_safe(p, next, &init_mm.mmlist) list_del_init(p);
}

// The record whose file is this one, among the switched-on areas.
bool same_swap_file(swap_info_struct *p, struct address_space *mapping)
{
	return p->swap_file && p->swap_file->f_mapping == mapping;
}

// A solid-state area: slots are handed out by clusters, from a random
// start, through per-processor cluster cursors.
int swapon_solid_state(swap_info_struct *p, unsigned long maxpages, swap_cluster_info *&cluster_info)
{
	p->flags |= SWP_SOLIDSTATE;
	// An area of one slot has no highest usable slot to start at;
	// the empty-area check of swapon refuses it.
	p->cluster_next = p->highest_bit ? 1 + (prandom_u32() % p->highest_bit) : 1;
	const unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
	cluster_info = static_cast<swap_cluster_info *>(vzalloc(nr_cluster * sizeof(*cluster_info)));
	if (!cluster_info)
		return -ENOMEM;
	p->percpu_cluster = alloc_percpu(percpu_cluster);
	if (!p->percpu_cluster)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) cluster_set_null(per_cpu_ptr(p->percpu_cluster, cpu)->index);
	return 0;
}

// The discard policy the caller asked for, on a device that discards: the
// whole area once now, freed pages as they go, or both.
void swapon_discard(swap_info_struct *p, int swap_flags)
{
	if (swap_flags & SWAP_FLAG_DISCARD_ONCE) {
		p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD;
		p->flags &= ~SWP_PAGE_DISCARD;
	} else {
		p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
			p->flags &= ~SWP_AREA_DISCARD;
	}
	if (p->flags & SWP_AREA_DISCARD) {
		const int err = discard_swap(p);
		if (err)
			pr_err("swapon: discard_swap(%p): %d\n", static_cast<void *>(p), err);
	}
}

} // namespace

extern "C" long sys_swapon(const char __user *specialfile, int swap_flags)
{
	if (swap_flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	swap_info_struct *p = alloc_swap_info();
	if (IS_ERR(p))
		return PTR_ERR(p);

	struct filename *name = nullptr;
	struct file *swap_file = nullptr;
	struct inode *inode = nullptr;
	unsigned char *swap_map = nullptr;
	swap_cluster_info *cluster_info = nullptr;
	unsigned long *frontswap_map = nullptr;
	struct page *page = nullptr;
	bool enabled = false;

	// Undo of everything not handed over to the enabled area.
	ScopeExit cleanup([&] {
		if (!enabled) {
			free_percpu(p->percpu_cluster);
			p->percpu_cluster = nullptr;
			if (inode && S_ISBLK(inode->i_mode) && p->bdev) {
				set_blocksize(p->bdev, static_cast<int>(p->old_block_size));
				blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
			}
			destroy_swap_extents(p);
			swap_cgroup_swapoff(p->type);
			{
				SpinLockGuard guard(swap_lock);
				p->swap_file = nullptr;
				p->bdev = nullptr;
				p->flags = 0;
			}
			vfree(swap_map);
			vfree(cluster_info);
			vfree(frontswap_map);
			if (swap_file)
				filp_close(swap_file, nullptr);
		}
		if (page && !IS_ERR(page))
			page_cache_release(page);
		if (name)
			putname(name);
	});
	// Declared after the clean-up, so that it lets the inode go first.
	MutexGuard inode_lock(defer_lock);

	name = getname(specialfile);
	if (IS_ERR(name)) {
		const long err = PTR_ERR(name);
		name = nullptr;
		return err;
	}
	swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(swap_file)) {
		const long err = PTR_ERR(swap_file);
		swap_file = nullptr;
		return err;
	}
	p->swap_file = swap_file;
	struct address_space *mapping = swap_file->f_mapping;
	inode = mapping->host;

	for (unsigned int i = 0; i < READ_ONCE(nr_swapfiles); i++) {
		swap_info_struct *q = swap_info[i];
		if (q != p && same_swap_file(q, mapping))
			return -EBUSY;
	}

	int error = claim_swapfile(p, inode, inode_lock);
	if (error)
		return error;

	if (!mapping->a_ops->readpage)
		return -EINVAL;
	page = read_mapping_page(mapping, 0, swap_file);
	if (IS_ERR(page))
		return PTR_ERR(page);
	union swap_header *header = static_cast<union swap_header *>(page_address(page));

	const unsigned long maxpages = read_swap_header(p, header, inode);
	if (!maxpages)
		return -EINVAL;

	swap_map = static_cast<unsigned char *>(vzalloc(maxpages));
	if (!swap_map)
		return -ENOMEM;
	struct request_queue *q = p->bdev ? bdev_get_queue(p->bdev) : nullptr;
	if (q && blk_queue_flag(q, QUEUE_FLAG_NONROT)) {
		error = swapon_solid_state(p, maxpages, cluster_info);
		if (error)
			return error;
	}

	error = swap_cgroup_swapon(p->type, maxpages);
	if (error)
		return error;

	sector_t span = 0;
	error = setup_swap_map_and_extents(p, header, swap_map, cluster_info, maxpages);
	if (error)
		return error;
	const int nr_extents = setup_swap_extents(p, &span);
	if (nr_extents < 0)
		return nr_extents;
	if (!p->pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	if (cluster_info)
		build_free_cluster_list(p, cluster_info, p->max);

	frontswap_map = static_cast<unsigned long *>(vzalloc(BITS_TO_LONGS(p->max) * sizeof(long)));

	if (q && (swap_flags & SWAP_FLAG_DISCARD) && blk_queue_flag(q, QUEUE_FLAG_DISCARD))
		swapon_discard(p, swap_flags);

	{
		MutexGuard guard(swapon_mutex);
		const int prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
		enable_swap_info(p, prio, swap_map, cluster_info, frontswap_map);
		enabled = true;
		pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
			p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
			static_cast<unsigned long long>(span) << (PAGE_SHIFT - 10),
			(p->flags & SWP_SOLIDSTATE) ? "SS" : "", (p->flags & SWP_DISCARDABLE) ? "D" : "",
			(p->flags & SWP_AREA_DISCARD) ? "s" : "", (p->flags & SWP_PAGE_DISCARD) ? "c" : "",
			frontswap_map ? "FS" : "");
	}
	notify_swaps_changed();

	if (S_ISREG(inode->i_mode))
		inode->i_flags |= S_SWAPFILE;
	return 0;
}

extern "C" long sys_swapoff(const char __user *specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	BUG_ON(!current->mm);

	struct filename *pathname = getname(specialfile);
	if (IS_ERR(pathname))
		return PTR_ERR(pathname);
	ScopeExit put_name([&] { putname(pathname); });
	struct file *victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(victim))
		return PTR_ERR(victim);
	ScopeExit close_victim([&] { filp_close(victim, nullptr); });
	struct address_space *mapping = victim->f_mapping;

	swap_info_struct *p = nullptr;
	{
		SpinLockGuard guard(swap_lock);
		swap_info_struct *si;
		plist_for_each_entry(si, &swap_active_head, list) {
			if ((si->flags & SWP_WRITEOK) && same_swap_file(si, mapping)) {
				p = si;
				break;
			}
		}
		if (!p)
			return -EINVAL;
		if (security_vm_enough_memory_mm(current->mm, p->pages))
			return -ENOMEM;
		// The check only asks: the commitment is not kept.
		vm_unacct_memory(p->pages);

		{
			SpinLockGuard avail(swap_avail_lock);
			plist_del(&p->avail_list, &swap_avail_head);
		}
		SpinLockGuard area(p->lock);
		if (p->prio < 0) {
			for (struct plist_node *node = plist_next(&p->list);
			     &node->node_list != &swap_active_head.node_list; node = plist_next(node)) {
				swap_info_struct *behind = container_of(node, swap_info_struct, list);
				behind->prio++;
				behind->list.prio--;
				behind->avail_list.prio--;
			}
			least_priority++;
		}
		plist_del(&p->list, &swap_active_head);
		atomic_long_sub(p->pages, &nr_swap_pages);
		total_swap_pages -= p->pages;
		p->flags &= ~SWP_WRITEOK;
	}

	set_current_oom_origin();
	const int err = try_to_unuse(p->type, false, 0);
	clear_current_oom_origin();
	if (err) {
		// The area goes back exactly as it was.
		reinsert_swap_info(p);
		return err;
	}

	flush_work(&p->discard_work);
	destroy_swap_extents(p);
	if (p->flags & SWP_CONTINUED)
		free_swap_count_continuations(p);

	unsigned char *swap_map;
	swap_cluster_info *cluster_info;
	unsigned long *frontswap_map;
	struct file *swap_file;
	{
		MutexGuard mutex(swapon_mutex);
		{
			SpinLockGuard guard(swap_lock);
			SpinLockGuard area(p->lock);
			drain_mmlist_locked();
			// Wait for scanners that dropped the area lock.
			p->highest_bit = 0;
			while (p->flags >= SWP_SCANNING) {
				area.unlock();
				guard.unlock();
				schedule_timeout_uninterruptible(1);
				guard.relock();
				area.relock();
			}
			swap_file = p->swap_file;
			p->swap_file = nullptr;
			p->max = 0;
			swap_map = p->swap_map;
			p->swap_map = nullptr;
			cluster_info = p->cluster_info;
			p->cluster_info = nullptr;
			frontswap_map = p->frontswap_map;
		}
		// The backend drops what it holds for the area only while the
		// area still shows its map; the pointer goes after.
		__frontswap_invalidate_area(p->type);
		p->frontswap_map = nullptr;
	}
	free_percpu(p->percpu_cluster);
	p->percpu_cluster = nullptr;
	vfree(swap_map);
	vfree(cluster_info);
	vfree(frontswap_map);
	swap_cgroup_swapoff(p->type);

	struct inode *inode = swap_file->f_mapping->host;
	if (S_ISBLK(inode->i_mode)) {
		struct block_device *bdev = I_BDEV(inode);
		set_blocksize(bdev, static_cast<int>(p->old_block_size));
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	} else {
		MutexGuard guard(inode->i_mutex);
		inode->i_flags &= ~S_SWAPFILE;
	}
	filp_close(swap_file, nullptr);
	{
		SpinLockGuard guard(swap_lock);
		p->bdev = nullptr;
		p->flags = 0;
	}
	notify_swaps_changed();
	return 0;
}

// ---- /proc/swaps ------------------------------------------------------------

namespace {

struct SwapsFile {
	int event;
};

// Position 0 is the header; position n the n-th area in type order that
// is in use and has a map.
void *swap_start(struct seq_file *, loff_t *pos)
{
	// Held across the walk: the sequence file's stop releases it.
	mutex_lock(&swapon_mutex);
	loff_t l = *pos;
	if (!l)
		return SEQ_START_TOKEN;
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		swap_info_struct *si = swap_info[type];
		smp_rmb();
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		if (!--l)
			return si;
	}
	return nullptr;
}

void *swap_next(struct seq_file *, void *v, loff_t *pos)
{
	unsigned int type = v == SEQ_START_TOKEN ? 0 : static_cast<swap_info_struct *>(v)->type + 1;
	for (; type < nr_swapfiles; type++) {
		swap_info_struct *si = swap_info[type];
		smp_rmb();
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		++*pos;
		return si;
	}
	return nullptr;
}

void swap_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	swap_info_struct *si = static_cast<swap_info_struct *>(v);
	struct file *file = si->swap_file;
	const int len = seq_path(swap, &file->f_path, " \t\n\\");
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
		   si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
	return 0;
}

constinit const struct seq_operations swaps_op = {
	.start = swap_start,
	.stop = swap_stop,
	.next = swap_next,
	.show = swap_show,
};

int swaps_open(struct inode *, struct file *file)
{
	const int ret = seq_open(file, &swaps_op);
	if (ret)
		return ret;
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	seq->poll_event = atomic_read(&proc_poll_event);
	return 0;
}

unsigned int swaps_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	poll_wait(file, &proc_poll_wait, wait);
	if (seq->poll_event != atomic_read(&proc_poll_event)) {
		seq->poll_event = atomic_read(&proc_poll_event);
		return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
	return POLLIN | POLLRDNORM;
}

constinit const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = swaps_poll,
	.open = swaps_open,
	.release = seq_release,
};

int procswaps_init()
{
	proc_create("swaps", 0, nullptr, &proc_swaps_operations);
	return 0;
}

} // namespace

fs_initcall(procswaps_init);

// ---- Bringing an area back into memory ----------------------------------------


namespace {

// A page-table value equal to the swap entry's, also with the swap
// soft-dirty bit set.
bool maybe_same_pte(pte_t pte, pte_t swp_pte)
{
	return pte_val(pte) == pte_val(swp_pte) || pte_val(pte) == (pte_val(swp_pte) | PTE_SWP_SOFT_DIRTY);
}

// Maps page where the entry stood, if it still does; 1 when mapped, 0 when
// the entry changed, -ENOMEM. A mapping that does not own the swap-cache
// page (another anon_vma, or a merged page being unmerged) gets a copy
// of its own instead.
int unuse_pte(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry, struct page *page)
{
	struct page *swapcache = page;
	page = ksm_might_need_to_copy(page, vma, addr);
	if (unlikely(!page))
		return -ENOMEM;
	// The copy comes locked, with the allocation's reference.
	auto drop_copy = [&] {
		if (page != swapcache) {
			unlock_page(page);
			put_page(page);
		}
	};
	struct mm_struct *mm = vma->vm_mm;
	struct mem_cgroup *memcg;
	if (mem_cgroup_try_charge_swapin(mm, page, GFP_KERNEL, &memcg)) {
		drop_copy();
		return -ENOMEM;
	}
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!maybe_same_pte(*pte, swp_entry_to_pte(entry))) {
		pte_unmap_unlock(pte, ptl);
		mem_cgroup_cancel_charge_swapin(memcg);
		drop_copy();
		return 0;
	}
	add_mm_counter(mm, MM_SWAPENTS, -1);
	add_mm_counter(mm, MM_ANONPAGES, 1);
	get_page(page);
	set_pte_at(mm, addr, pte, pte_mkold(pfn_pte(page_to_pfn(page), vma->vm_page_prot)));
	if (page == swapcache)
		page_add_anon_rmap(page, vma, addr);
	else
		page_add_new_anon_rmap(page, vma, addr);
	mem_cgroup_commit_charge_swapin(page, memcg);
	swap_free(entry);
	pte_unmap_unlock(pte, ptl);
	activate_page(page);
	// The mapping holds the copy now.
	drop_copy();
	return 1;
}

// Walks the entries of [addr, end) of vma; 1 at the first entry replaced,
// 0 when none matched, or a negative error.
int unuse_vma_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, swp_entry_t entry,
		    struct page *page)
{
	const pte_t swp_pte = swp_entry_to_pte(entry);
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	do {
		unsigned long pgd_next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pud_t *pud = pud_offset(pgd, addr);
		for (unsigned long pud_start = addr; pud_start != pgd_next; pud++) {
			const unsigned long pud_next = pud_addr_end(pud_start, pgd_next);
			if (pud_none_or_clear_bad(pud)) {
				pud_start = pud_next;
				continue;
			}
			pmd_t *pmd = pmd_offset(pud, pud_start);
			for (unsigned long pmd_start = pud_start; pmd_start != pud_next; pmd++) {
				const unsigned long pmd_next = pmd_addr_end(pmd_start, pud_next);
				const pmd_t value = __pmd(READ_ONCE(pmd->pmd));
				if (pmd_none(value) || pmd_trans_huge(value) || pmd_none_or_clear_bad(pmd)) {
					pmd_start = pmd_next;
					continue;
				}
				pte_t *pte = pte_offset_map(pmd, pmd_start);
				for (unsigned long a = pmd_start; a != pmd_next; a += PAGE_SIZE, pte++) {
					if (!maybe_same_pte(__pte(READ_ONCE(pte->pte)), swp_pte))
						continue;
					const int ret = unuse_pte(vma, pmd, a, entry, page);
					if (ret)
						return ret;
				}
				pmd_start = pmd_next;
			}
			pud_start = pud_next;
		}
	} while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
	return 0;
}

int unuse_vma(struct vm_area_struct *vma, swp_entry_t entry, struct page *page)
{
	unsigned long addr, end;
	if (PageAnon(page)) {
		// The one address where the page would sit in this mapping.
		const unsigned long pgoff = page->index;
		if (pgoff < vma->vm_pgoff)
			return 0;
		addr = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (addr < vma->vm_start || addr >= vma->vm_end)
			return 0;
		end = addr + PAGE_SIZE;
	} else {
		addr = vma->vm_start;
		end = vma->vm_end;
	}
	return unuse_vma_range(vma, addr, end, entry, page);
}

// Replaces the entry by the page in every mapping of mm that has an
// anonymous reverse map. (Internal linkage: the C name unuse_mm is the
// kernel thread's release of a borrowed address space.)
int unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page)
{
	if (!down_read_trylock(&mm->mmap_sem)) {
		// Another task holds the lock and may be faulting the page in
		// under it: let go of the page while waiting.
		activate_page(page);
		unlock_page(page);
		down_read(&mm->mmap_sem);
		lock_page(page);
	}
	int ret = 0;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma && (ret = unuse_vma(vma, entry, page)))
			break;
	}
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

// The next used slot after prev (wrapping once to slot 1); 0 when none.
unsigned int find_next_to_unuse(swap_info_struct *si, unsigned int prev, bool frontswap)
{
	// The first used slot of [from, to), 0 when none.
	auto first_used = [si, frontswap](unsigned int from, unsigned int to) -> unsigned int {
		for (unsigned int i = from; i < to; i++) {
			const unsigned char count = READ_ONCE(si->swap_map[i]);
			if (count && (count & ~SLOT_CACHED) != SLOT_BAD &&
			    (!frontswap || (si->frontswap_map && test_bit(i, si->frontswap_map))))
				return i;
			if (i % LATENCY_LIMIT == 0)
				cond_resched();
		}
		return 0;
	};
	if (const unsigned int i = first_used(prev + 1, si->max))
		return i;
	// Once round: from slot 1 up to and including prev.
	return prev ? first_used(1, prev + 1) : 0;
}

// A user reference on an address space, unless it is already going away.
bool mm_get_unless_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

} // namespace

extern "C" int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
	swap_info_struct *si = swap_info[type];
	struct mm_struct *start_mm = &init_mm;
	atomic_inc(&init_mm.mm_users);
	int retval = 0;
	unsigned int i = 0;

	while ((i = find_next_to_unuse(si, i, frontswap)) != 0) {
		if (signal_pending(current)) {
			retval = -EINTR;
			break;
		}
		unsigned char *swap_map = &si->swap_map[i];
		const swp_entry_t entry = swp_entry(type, i);
		struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		if (!page) {
			// The slot was freed meanwhile: nothing to bring in.
			const unsigned char count = READ_ONCE(*swap_map);
			if (!count || count == SLOT_BAD)
				continue;
			retval = -ENOMEM;
			break;
		}

		// Nobody else needs start_mm any more: restart from the list head.
		if (atomic_read(&start_mm->mm_users) == 1) {
			mmput(start_mm);
			start_mm = &init_mm;
			atomic_inc(&init_mm.mm_users);
		}
		wait_on_page_locked(page);
		wait_on_page_writeback(page);
		lock_page(page);
		wait_on_page_writeback(page);

		unsigned char swcount = READ_ONCE(*swap_map);
		if ((swcount & ~SLOT_CACHED) == SLOT_TMPFS) {
			retval = shmem_unuse(entry, page);
			if (retval < 0)
				break;
			continue;
		}
		if ((swcount & ~SLOT_CACHED) && start_mm != &init_mm)
			retval = unuse_mm(start_mm, entry, page);

		if (READ_ONCE(*swap_map) & ~SLOT_CACHED) {
			struct mm_struct *new_start_mm = start_mm;
			struct mm_struct *prev_mm = start_mm;
			atomic_inc(&new_start_mm->mm_users);
			atomic_inc(&prev_mm->mm_users);
			struct list_head *p = &start_mm->mmlist;
			{
				SpinLockGuard guard(mmlist_lock);
				while ((READ_ONCE(*swap_map) & ~SLOT_CACHED) && !retval &&
				       (p = p->next) != &start_mm->mmlist) {
					struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
					if (mm != &init_mm && !mm_get_unless_zero(mm))
						continue;
					if (mm == &init_mm)
						atomic_inc(&mm->mm_users);
					guard.unlock();
					mmput(prev_mm);
					prev_mm = mm;
					cond_resched();

					swcount = READ_ONCE(*swap_map);
					if (!(swcount & ~SLOT_CACHED)) {
						// Nothing left to do.
					} else if (mm == &init_mm) {
						// Start again from here next time.
						if (new_start_mm == start_mm) {
							mmput(new_start_mm);
							new_start_mm = &init_mm;
							atomic_inc(&init_mm.mm_users);
						}
					} else {
						retval = unuse_mm(mm, entry, page);
						if (READ_ONCE(*swap_map) < swcount && new_start_mm == start_mm) {
							mmput(new_start_mm);
							atomic_inc(&mm->mm_users);
							new_start_mm = mm;
						}
					}
					guard.relock();
				}
			}
			mmput(prev_mm);
			mmput(start_mm);
			start_mm = new_start_mm;
		}
		if (retval) {
			unlock_page(page);
			page_cache_release(page);
			break;
		}

		// Still referenced (by a process about to fault it in, or by
		// nothing we could find): write it out so that later faults
		// read it from the device, and take it out of the cache.
		if ((READ_ONCE(*swap_map) & ~SLOT_CACHED) && PageDirty(page) && PageSwapCache(page)) {
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			swap_writepage(page, &wbc);
			lock_page(page);
			wait_on_page_writeback(page);
		}
		if (PageSwapCache(page) && page->private_ == entry.val)
			delete_from_swap_cache(page);
		SetPageDirty(page);
		unlock_page(page);
		page_cache_release(page);
		cond_resched();

		if (frontswap && pages_to_unuse > 0 && !--pages_to_unuse)
			break;
	}
	mmput(start_mm);
	return retval;
}
