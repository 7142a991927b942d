// Huge-page pools: one per huge-page size, holding persistent pages that
// the administrator sized and, within a limit, surplus pages taken from
// the buddy allocator on demand. Reservations promise free pool pages to
// mappings at mmap time, so that faults never find the pool empty; the
// subpool of a hugetlbfs mount limits what its files may use.
//
// Lock order: hugetlb_lock → a shared-policy tree's lock (the mapping's
// policy, looked up while a page is taken from the pool); a reservation
// map's lock and a subpool's lock are never held together with
// hugetlb_lock, and no buddy allocation happens under any of them.
#include <varno/hugetlb.h>

#include <asm/hugetlb.h>
#include <varno/cpuset.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>

constinit struct hstate hstates[HUGE_MAX_HSTATE];
constinit unsigned int hugetlb_max_hstate;
constinit unsigned int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
constinit int hugepages_treat_as_movable;

namespace {

// The compound destructor lives in the first tail page (see
// prep_compound_page).
using compound_dtor = void (*)(struct page *);

void set_compound_page_dtor(struct page *head, compound_dtor dtor)
{
	head[1].lru.next = reinterpret_cast<struct list_head *>(dtor);
}

compound_dtor get_compound_page_dtor(const struct page *head)
{
	return reinterpret_cast<compound_dtor>(head[1].lru.next);
}


gfp_t htlb_alloc_mask(const struct hstate *h)
{
	if (hugepages_treat_as_movable || h->order == PMD_SHIFT - PAGE_SHIFT)
		return GFP_HIGHUSER_MOVABLE;
	return GFP_HIGHUSER;
}

struct hugepage_subpool *page_subpool(struct page *head)
{
	return reinterpret_cast<struct hugepage_subpool *>(head->private_);
}

void set_page_subpool(struct page *head, struct hugepage_subpool *spool)
{
	head->private_ = reinterpret_cast<unsigned long>(spool);
}

// Round robin over a node mask.
int next_node_allowed(int nid, const nodemask_t *nodes_allowed)
{
	nid = next_node(nid, *nodes_allowed);
	if (nid == MAX_NUMNODES)
		nid = first_node(*nodes_allowed);
	return nid;
}

int get_valid_node_allowed(int nid, const nodemask_t *nodes_allowed)
{
	if (nid < 0 || nid >= MAX_NUMNODES || !node_isset(nid, *nodes_allowed))
		nid = next_node_allowed(nid < 0 || nid >= MAX_NUMNODES ? MAX_NUMNODES - 1 : nid, nodes_allowed);
	return nid;
}

int hstate_next_node_to_alloc(struct hstate *h, const nodemask_t *nodes_allowed)
{
	const int nid = get_valid_node_allowed(h->next_nid_to_alloc, nodes_allowed);
	h->next_nid_to_alloc = next_node_allowed(nid, nodes_allowed);
	return nid;
}

int hstate_next_node_to_free(struct hstate *h, const nodemask_t *nodes_allowed)
{
	const int nid = get_valid_node_allowed(h->next_nid_to_free, nodes_allowed);
	h->next_nid_to_free = next_node_allowed(nid, nodes_allowed);
	return nid;
}

void lockdep_assert_hugetlb_lock()
{
	lockdep_assert_held(&hugetlb_lock);
}

void prep_new_huge_page(struct hstate *h, struct page *page, int nid)
{
	INIT_LIST_HEAD(&page->lru);
	set_compound_page_dtor(page, free_huge_page);
	set_page_subpool(page, nullptr);
	SpinLockGuard guard(hugetlb_lock);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
}

struct page *alloc_fresh_huge_page_node(struct hstate *h, int nid)
{
	struct page *page =
		alloc_pages_node(nid, htlb_alloc_mask(h) | GFP_COMP | GFP_THISNODE | GFP_REPEAT | GFP_NOWARN,
				 huge_page_order(h));
	if (!page)
		return nullptr;
	if (page_to_nid(page) != nid) {
		__free_pages(page, huge_page_order(h));
		return nullptr;
	}
	prep_new_huge_page(h, page, nid);
	// The allocation's reference goes: free_huge_page puts it on the
	// free list.
	put_page(page);
	return page;
}

// One surplus page changes sides (delta -1: surplus becomes persistent;
// +1: a persistent page is marked surplus). hugetlb_lock held.
bool adjust_pool_surplus(struct hstate *h, nodemask_t *nodes_allowed, int delta)
{
	lockdep_assert_hugetlb_lock();
	const int nr_nodes = nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		const int nid = delta < 0 ? hstate_next_node_to_alloc(h, nodes_allowed)
					  : hstate_next_node_to_free(h, nodes_allowed);
		if (delta < 0) {
			if (!h->surplus_huge_pages_node[nid])
				continue;
		} else if (h->surplus_huge_pages_node[nid] >= h->nr_huge_pages_node[nid]) {
			continue;
		}
		h->surplus_huge_pages += static_cast<unsigned long>(delta);
		h->surplus_huge_pages_node[nid] += static_cast<unsigned int>(delta);
		return true;
	}
	return false;
}

unsigned long persistent_huge_pages(const struct hstate *h)
{
	return h->nr_huge_pages - h->surplus_huge_pages;
}

} // namespace

extern "C" {

struct hstate *size_to_hstate(unsigned long size)
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (huge_page_size(&hstates[i]) == size)
			return &hstates[i];
	return nullptr;
}

struct hstate *page_hstate(struct page *page)
{
	return size_to_hstate(PAGE_SIZE << compound_order(page));
}

int PageHuge(struct page *page)
{
	if (!PageHead(page) && !PageTail(page))
		return 0;
	struct page *head = compound_head(page);
	return PageHead(head) && get_compound_page_dtor(head) == free_huge_page;
}
EXPORT_SYMBOL_GPL(PageHuge);

int PageHeadHuge(struct page *page)
{
	return PageHead(page) && get_compound_page_dtor(page) == free_huge_page;
}

unsigned long __basepage_index(struct page *page)
{
	struct page *head = compound_head(page);
	if (!PageHuge(head))
		return page_index(page);
	const unsigned long offset = page >= head ? static_cast<unsigned long>(page - head) : 0;
	return (head->index << compound_order(head)) + offset;
}

void enqueue_huge_page(struct hstate *h, struct page *page)
{
	lockdep_assert_hugetlb_lock();
	const int nid = page_to_nid(page);
	list_move(&page->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
}

struct page *dequeue_huge_page_node(struct hstate *h, int nid)
{
	lockdep_assert_hugetlb_lock();
	struct page *page;
	list_for_each_entry(page, &h->hugepage_freelists[nid], lru) {
		// Pages of a range being taken offline stay.
		if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
			continue;
		list_move(&page->lru, &h->hugepage_activelist);
		init_page_count(page);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return page;
	}
	return nullptr;
}

int alloc_fresh_huge_page(struct hstate *h, nodemask_t *nodes_allowed)
{
	const int nr_nodes = nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		if (alloc_fresh_huge_page_node(h, hstate_next_node_to_alloc(h, nodes_allowed))) {
			count_vm_event(HTLB_BUDDY_PGALLOC);
			return 1;
		}
	}
	count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	return 0;
}

struct page *alloc_buddy_huge_page(struct hstate *h, int nid)
{
	if (hstate_is_gigantic(h))
		return nullptr;
	{
		// Counted first, so that racing callers cannot pass the limit.
		SpinLockGuard guard(hugetlb_lock);
		if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages)
			return nullptr;
		h->nr_huge_pages++;
		h->surplus_huge_pages++;
	}
	const gfp_t gfp = htlb_alloc_mask(h) | GFP_COMP | GFP_REPEAT | GFP_NOWARN;
	struct page *page = nid < 0 ? alloc_pages(gfp, huge_page_order(h))
				    : alloc_pages_node(nid, gfp | GFP_THISNODE, huge_page_order(h));
	SpinLockGuard guard(hugetlb_lock);
	if (page) {
		INIT_LIST_HEAD(&page->lru);
		set_compound_page_dtor(page, free_huge_page);
		set_page_subpool(page, nullptr);
		const int r_nid = page_to_nid(page);
		h->nr_huge_pages_node[r_nid]++;
		h->surplus_huge_pages_node[r_nid]++;
		count_vm_event(HTLB_BUDDY_PGALLOC);
	} else {
		h->nr_huge_pages--;
		h->surplus_huge_pages--;
		count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	}
	return page;
}

struct page *alloc_huge_page_node(struct hstate *h, int nid)
{
	struct page *page = nullptr;
	{
		SpinLockGuard guard(hugetlb_lock);
		if (h->free_huge_pages - h->resv_huge_pages > 0)
			page = dequeue_huge_page_node(h, nid);
	}
	if (!page)
		page = alloc_buddy_huge_page(h, nid);
	return page;
}

void free_huge_page(struct page *page)
{
	struct hstate *h = page_hstate(page);
	const int nid = page_to_nid(page);
	struct hugepage_subpool *spool = page_subpool(page);

	set_page_subpool(page, nullptr);
	page->mapping = nullptr;
	BUG_ON(page_count(page));
	BUG_ON(page_mapcount(page));
	const bool restore_reserve = PagePrivate(page);
	ClearPagePrivate(page);
	{
		SpinLockGuard guard(hugetlb_lock);
		if (restore_reserve)
			h->resv_huge_pages++;
		if (h->surplus_huge_pages_node[nid]) {
			// A surplus page leaves the pool as soon as it is free.
			list_del(&page->lru);
			update_and_free_page(h, page);
			h->surplus_huge_pages--;
			h->surplus_huge_pages_node[nid]--;
		} else {
			enqueue_huge_page(h, page);
		}
	}
	hugepage_subpool_put_pages(spool, 1);
}

void update_and_free_page(struct hstate *h, struct page *page)
{
	// Gigantic pages came from the early allocator and stay.
	if (hstate_is_gigantic(h))
		return;
	h->nr_huge_pages--;
	h->nr_huge_pages_node[page_to_nid(page)]--;
	constexpr unsigned long cleared = 1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced |
					  1UL << PG_dirty | 1UL << PG_active | 1UL << PG_private |
					  1UL << PG_writeback;
	for (unsigned int i = 0; i < pages_per_huge_page(h); i++)
		page[i].flags &= ~cleared;
	set_compound_page_dtor(page, free_compound_page);
	init_page_count(page);
	__free_pages(page, huge_page_order(h));
}

int free_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus)
{
	lockdep_assert_hugetlb_lock();
	const int nr_nodes = nodes_weight(*nodes_allowed);
	for (int i = 0; i < nr_nodes; i++) {
		const int nid = hstate_next_node_to_free(h, nodes_allowed);
		if ((!acct_surplus || h->surplus_huge_pages_node[nid]) && !list_empty(&h->hugepage_freelists[nid])) {
			struct page *page = list_first_entry(&h->hugepage_freelists[nid], struct page, lru);
			list_del(&page->lru);
			h->free_huge_pages--;
			h->free_huge_pages_node[nid]--;
			if (acct_surplus) {
				h->surplus_huge_pages--;
				h->surplus_huge_pages_node[nid]--;
			}
			update_and_free_page(h, page);
			return 1;
		}
	}
	return 0;
}

void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
	lockdep_assert_hugetlb_lock();
	h->resv_huge_pages -= unused_resv_pages;
	if (hstate_is_gigantic(h))
		return;
	unsigned long nr_pages = min(unused_resv_pages, h->surplus_huge_pages);
	while (nr_pages--) {
		if (!free_pool_huge_page(h, &node_states[N_MEMORY], true))
			break;
		cond_resched_lock(&hugetlb_lock);
	}
}

unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, nodemask_t *nodes_allowed)
{
	if (hstate_is_gigantic(h))
		return h->max_huge_pages;

	SpinLockGuard guard(hugetlb_lock);
	while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, -1))
			break;
	}
	while (count > persistent_huge_pages(h)) {
		guard.unlock();
		const int ret = alloc_fresh_huge_page(h, nodes_allowed);
		guard.relock();
		if (!ret || signal_pending(current))
			break;
	}

	// Pages in use or promised to reservations cannot go; the rest of
	// the shrink marks pages surplus, to leave as they fall free.
	unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
	min_count = max(count, min_count);
	while (min_count < persistent_huge_pages(h)) {
		if (!free_pool_huge_page(h, nodes_allowed, false))
			break;
		cond_resched_lock(&hugetlb_lock);
	}
	while (count < persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, nodes_allowed, 1))
			break;
	}
	return persistent_huge_pages(h);
}

void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	if (!hugetlb_max_hstate)
		return;
	unsigned int order = ~0U;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		order = min(order, hstates[i].order);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << order) {
		struct page *page = pfn_to_page(pfn);
		SpinLockGuard guard(hugetlb_lock);
		if (!PageHeadHuge(page) || page_count(page))
			continue;
		struct hstate *h = page_hstate(page);
		if (!h || hstate_is_gigantic(h))
			continue;
		const int nid = page_to_nid(page);
		list_del(&page->lru);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		update_and_free_page(h, page);
	}
}

unsigned long hugetlb_total_pages(void)
{
	unsigned long nr_total_pages = 0;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		nr_total_pages += hstates[i].nr_huge_pages * pages_per_huge_page(&hstates[i]);
	return nr_total_pages;
}

// ---- Reservation maps -------------------------------------------------------

long region_chg(struct resv_map *resv, long f, long t)
{
	struct file_region *nrg = nullptr;
	long chg = 0;
	for (;;) {
		SpinLockGuard guard(resv->lock);
		struct file_region *rg;
		list_for_each_entry(rg, &resv->regions, link) {
			if (f <= rg->to)
				break;
		}
		// A new region is needed: a placeholder [f, f) before rg.
		if (&rg->link == &resv->regions || t < rg->from) {
			if (!nrg) {
				guard.unlock();
				nrg = static_cast<struct file_region *>(kmalloc(sizeof(*nrg), GFP_KERNEL));
				if (!nrg)
					return -ENOMEM;
				continue;
			}
			nrg->from = f;
			nrg->to = f;
			INIT_LIST_HEAD(&nrg->link);
			list_add(&nrg->link, rg->link.prev);
			return t - f;
		}
		if (f > rg->from)
			f = rg->from;
		chg = t - f;
		list_for_each_entry_from(rg, &resv->regions, link) {
			if (rg->from > t)
				break;
			if (rg->to > t) {
				chg += rg->to - t;
				t = rg->to;
			}
			chg -= rg->to - rg->from;
		}
		break;
	}
	kfree(nrg);
	return chg;
}

long region_add(struct resv_map *resv, long f, long t)
{
	SpinLockGuard guard(resv->lock);
	struct file_region *rg;
	list_for_each_entry(rg, &resv->regions, link) {
		if (f <= rg->to)
			break;
	}
	// region_chg left a region (perhaps a placeholder) covering f.
	BUG_ON(&rg->link == &resv->regions);
	if (f > rg->from)
		f = rg->from;
	struct file_region *nrg = rg, *next;
	list_for_each_entry_safe_from(rg, next, &resv->regions, link) {
		if (rg->from > t)
			break;
		if (rg->to > t)
			t = rg->to;
		if (rg != nrg) {
			list_del(&rg->link);
			kfree(rg);
		}
	}
	nrg->from = f;
	nrg->to = t;
	return 0;
}

long region_truncate(struct resv_map *resv, long end)
{
	SpinLockGuard guard(resv->lock);
	struct file_region *rg;
	list_for_each_entry(rg, &resv->regions, link) {
		if (end <= rg->to)
			break;
	}
	if (&rg->link == &resv->regions)
		return 0;
	long chg = 0;
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		rg = list_entry(rg->link.next, struct file_region, link);
	}
	struct file_region *next;
	list_for_each_entry_safe_from(rg, next, &resv->regions, link) {
		chg += rg->to - rg->from;
		list_del(&rg->link);
		kfree(rg);
	}
	return chg;
}

long region_count(struct resv_map *resv, long f, long t)
{
	SpinLockGuard guard(resv->lock);
	long chg = 0;
	struct file_region *rg;
	list_for_each_entry(rg, &resv->regions, link) {
		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		chg += min(rg->to, t) - max(rg->from, f);
	}
	return chg;
}

struct resv_map *resv_map_alloc(void)
{
	auto *resv = static_cast<struct resv_map *>(kmalloc(sizeof(struct resv_map), GFP_KERNEL));
	if (!resv)
		return nullptr;
	kref_init(&resv->refs);
	spin_lock_init(&resv->lock);
	INIT_LIST_HEAD(&resv->regions);
	return resv;
}

void resv_map_release(struct kref *ref)
{
	struct resv_map *resv = container_of(ref, struct resv_map, refs);
	region_truncate(resv, 0);
	kfree(resv);
}

} // extern "C"

// ---- Mappings and their reservations ------------------------------------------

namespace {

unsigned long get_vma_private_data(const struct vm_area_struct *vma)
{
	return reinterpret_cast<unsigned long>(vma->vm_private_data);
}

void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
	vma->vm_private_data = reinterpret_cast<void *>(value);
}

struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMA_MAY_SHARE)
		return inode_resv_map(vma->vm_file->f_mapping->host);
	return reinterpret_cast<struct resv_map *>(get_vma_private_data(vma) & ~HPAGE_RESV_MASK);
}

void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
	set_vma_private_data(vma, (get_vma_private_data(vma) & HPAGE_RESV_MASK) | reinterpret_cast<unsigned long>(map));
}

void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}

bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	return (get_vma_private_data(vma) & flag) != 0;
}

pgoff_t vma_hugecache_offset(struct hstate *h, const struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
	return subpool_inode(vma->vm_file->f_mapping->host);
}

bool vma_has_reserves(struct vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VMA_NO_RESERVE)
		return (vma->vm_flags & VMA_MAY_SHARE) && chg == 0;
	if (vma->vm_flags & VMA_MAY_SHARE)
		return true;
	return is_vma_resv_set(vma, HPAGE_RESV_OWNER);
}

// The subpool dies with its last reference once no page holds quota.
void unlock_or_release_subpool(struct hugepage_subpool *spool, SpinLockGuard &guard)
{
	const bool free = !spool->count && !spool->used_hpages;
	guard.unlock();
	if (free)
		kfree(spool);
}

unsigned long cpuset_mems_nr(const unsigned int *array)
{
	const nodemask_t allowed = cpuset_mems_allowed(current);
	unsigned long nr = 0;
	int node;
	for_each_node_mask(node, allowed) nr += array[node];
	return nr;
}

// Grows the pool with surplus pages until delta more pages can be
// promised. hugetlb_lock held; released around the allocations.
int gather_surplus_pages(struct hstate *h, long delta, SpinLockGuard &guard)
{
	long needed = static_cast<long>(h->resv_huge_pages) + delta - static_cast<long>(h->free_huge_pages);
	if (needed <= 0) {
		h->resv_huge_pages += static_cast<unsigned long>(delta);
		return 0;
	}

	LIST_HEAD(surplus_list);
	long allocated = 0;
	int ret = 0;
	for (;;) {
		guard.unlock();
		bool failed = false;
		for (long i = 0; i < needed; i++) {
			struct page *page = alloc_buddy_huge_page(h, -1);
			if (!page) {
				failed = true;
				break;
			}
			list_add(&page->lru, &surplus_list);
		}
		allocated += needed;
		guard.relock();
		if (failed) {
			// Count only what was really obtained.
			allocated = 0;
			struct page *page;
			list_for_each_entry(page, &surplus_list, lru) allocated++;
		}
		needed = static_cast<long>(h->resv_huge_pages) + delta -
			 (static_cast<long>(h->free_huge_pages) + allocated);
		if (needed > 0) {
			if (failed) {
				ret = -ENOMEM;
				break;
			}
			continue;
		}
		// Promised before the pages enter the pool, so that nobody
		// else takes them.
		h->resv_huge_pages += static_cast<unsigned long>(delta);
		long to_enqueue = needed + allocated;
		struct page *page, *tmp;
		list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
			if (to_enqueue-- <= 0)
				break;
			// The allocation's reference goes; the page joins the free
			// lists of the pool.
			const bool last = atomic_dec_and_test(&page->_count);
			BUG_ON(!last);
			enqueue_huge_page(h, page);
		}
		break;
	}
	guard.unlock();
	// What was not needed goes back through free_huge_page as surplus.
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
		list_del_init(&page->lru);
		put_page(page);
	}
	guard.relock();
	return ret;
}

} // namespace

extern "C" {

pgoff_t linear_hugepage_index(const struct vm_area_struct *vma, unsigned long address)
{
	return vma_hugecache_offset(hstate_vma(vma), vma, address);
}

long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	struct resv_map *resv = vma_resv_map(vma);
	if (!resv)
		return 1;
	const long idx = static_cast<long>(vma_hugecache_offset(h, vma, addr));
	const long chg = region_chg(resv, idx, idx + 1);
	if (vma->vm_flags & VMA_MAY_SHARE)
		return chg;
	return chg < 0 ? chg : 0;
}

void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	struct resv_map *resv = vma_resv_map(vma);
	if (!resv)
		return;
	const long idx = static_cast<long>(vma_hugecache_offset(h, vma, addr));
	region_add(resv, idx, idx + 1);
}

struct hugepage_subpool *hugepage_new_subpool(long nr_blocks)
{
	auto *spool = static_cast<struct hugepage_subpool *>(kmalloc(sizeof(struct hugepage_subpool), GFP_KERNEL));
	if (!spool)
		return nullptr;
	spin_lock_init(&spool->lock);
	spool->count = 1;
	spool->max_hpages = nr_blocks;
	spool->used_hpages = 0;
	return spool;
}

void hugepage_put_subpool(struct hugepage_subpool *spool)
{
	SpinLockGuard guard(spool->lock);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool, guard);
}

int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
	if (!spool)
		return 0;
	SpinLockGuard guard(spool->lock);
	if (spool->used_hpages + delta <= spool->max_hpages) {
		spool->used_hpages += delta;
		return 0;
	}
	return -ENOMEM;
}

void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
	if (!spool)
		return;
	SpinLockGuard guard(spool->lock);
	spool->used_hpages -= delta;
	unlock_or_release_subpool(spool, guard);
}

int hugetlb_acct_memory(struct hstate *h, long delta)
{
	SpinLockGuard guard(hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, delta, guard) < 0)
			return -ENOMEM;
		if (cpuset_mems_nr(h->free_huge_pages_node) < static_cast<unsigned long>(delta)) {
			return_unused_surplus_pages(h, static_cast<unsigned long>(delta));
			return -ENOMEM;
		}
	}
	if (delta < 0)
		return_unused_surplus_pages(h, static_cast<unsigned long>(-delta));
	return 0;
}

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags)
{
	struct hstate *h = hstate_inode(inode);
	struct hugepage_subpool *spool = subpool_inode(inode);

	// Faults of such a mapping take only what is free.
	if (vm_flags & VMA_NO_RESERVE)
		return 0;

	struct resv_map *resv;
	long chg;
	if (!vma || (vma->vm_flags & VMA_MAY_SHARE)) {
		resv = inode_resv_map(inode);
		chg = region_chg(resv, from, to);
	} else {
		resv = resv_map_alloc();
		if (!resv)
			return -ENOMEM;
		// The whole range: its protection may change later.
		chg = to - from;
		set_vma_resv_map(vma, resv);
		set_vma_resv_flags(vma, HPAGE_RESV_OWNER);
	}

	int ret = static_cast<int>(chg);
	if (chg >= 0) {
		ret = -ENOSPC;
		if (!hugepage_subpool_get_pages(spool, chg)) {
			ret = hugetlb_acct_memory(h, chg);
			if (ret < 0) {
				hugepage_subpool_put_pages(spool, chg);
			} else {
				// Private maps record only what faults consume.
				if (!vma || (vma->vm_flags & VMA_MAY_SHARE))
					region_add(resv, from, to);
				return 0;
			}
		}
	}
	if (vma && is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		kref_put(&resv->refs, resv_map_release);
		set_vma_private_data(vma, 0);
	}
	return ret;
}

void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed)
{
	struct hstate *h = hstate_inode(inode);
	struct resv_map *resv = inode_resv_map(inode);
	struct hugepage_subpool *spool = subpool_inode(inode);
	const long chg = resv ? region_truncate(resv, offset) : 0;
	{
		SpinLockGuard guard(inode->i_lock);
		inode->i_blocks -= static_cast<blkcnt_t>(blocks_per_huge_page(h)) * freed;
	}
	hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -(chg - freed));
}

namespace {
// A free pool page from the zones the mapping's policy gives for addr,
// nearest first, or null. Under hugetlb_lock.
struct page *dequeue_huge_page_vma_locked(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	lockdep_assert_held(&hugetlb_lock);
	const gfp_t gfp = htlb_alloc_mask(h);
	for (;;) {
		const unsigned int cpuset_mems_cookie = read_mems_allowed_begin();
		struct mempolicy *mpol;
		nodemask_t *nodemask;
		struct zonelist *zonelist = huge_zonelist(vma, addr, gfp, &mpol, &nodemask);
		struct page *page = nullptr;
		struct zone *zone;
		struct zoneref *z;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, static_cast<enum zone_type>(MAX_NR_ZONES - 1),
						nodemask) {
			if (cpusets_enabled() && !__cpuset_node_allowed_softwall(zone->node, gfp))
				continue;
			page = dequeue_huge_page_node(h, zone->node);
			if (page)
				break;
		}
		mpol_cond_put(mpol);
		if (page || !read_mems_allowed_retry(cpuset_mems_cookie))
			return page;
	}
}
} // namespace

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct hugepage_subpool *spool = subpool_vma(vma);
	struct hstate *h = hstate_vma(vma);

	const long chg = vma_needs_reservation(h, vma, addr);
	if (chg < 0)
		return ERR_PTR<struct page>(-ENOMEM);
	if (chg || avoid_reserve)
		if (hugepage_subpool_get_pages(spool, 1))
			return ERR_PTR<struct page>(-ENOSPC);

	struct page *page = nullptr;
	{
		SpinLockGuard guard(hugetlb_lock);
		const bool may_use_reserve = vma_has_reserves(vma, chg);
		const bool unreserved_free = h->free_huge_pages > h->resv_huge_pages;
		if ((may_use_reserve || unreserved_free) && !(avoid_reserve && !unreserved_free)) {
			page = dequeue_huge_page_vma_locked(h, vma, addr);
			if (page && !avoid_reserve && may_use_reserve) {
				SetPagePrivate(page);
				h->resv_huge_pages--;
			}
		}
		if (!page) {
			guard.unlock();
			page = alloc_buddy_huge_page(h, -1);
			if (!page) {
				if (chg || avoid_reserve)
					hugepage_subpool_put_pages(spool, 1);
				return ERR_PTR<struct page>(-ENOSPC);
			}
			guard.relock();
			list_move(&page->lru, &h->hugepage_activelist);
		}
	}
	set_page_subpool(page, spool);
	vma_commit_reservation(h, vma, addr);
	return page;
}

struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct page *page = alloc_huge_page(vma, addr, avoid_reserve);
	return IS_ERR(page) ? nullptr : page;
}

void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VMA_MAY_SHARE))
		vma->vm_private_data = nullptr;
}

} // extern "C"

namespace {

void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
	struct resv_map *resv = vma_resv_map(vma);
	// A copy of the owning mapping shares its map.
	if (resv && is_vma_resv_set(vma, HPAGE_RESV_OWNER) && !(vma->vm_flags & VMA_MAY_SHARE))
		kref_get(&resv->refs);
}

void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMA_MAY_SHARE)
		return;
	struct resv_map *resv = vma_resv_map(vma);
	if (!resv || !is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		return;
	struct hstate *h = hstate_vma(vma);
	const long start = static_cast<long>(vma_hugecache_offset(h, vma, vma->vm_start));
	const long end = static_cast<long>(vma_hugecache_offset(h, vma, vma->vm_end));
	// Reserved but never faulted.
	const long reserve = (end - start) - region_count(resv, start, end);
	kref_put(&resv->refs, resv_map_release);
	if (reserve > 0) {
		hugetlb_acct_memory(h, -reserve);
		hugepage_subpool_put_pages(subpool_vma(vma), reserve);
	}
}

// Faults of huge-page mappings go to hugetlb_fault, never here.
int hugetlb_vm_op_fault(struct vm_area_struct *, struct vm_fault *)
{
	BUG();
	return 0;
}

} // namespace

const struct vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.fault = hugetlb_vm_op_fault,
};
