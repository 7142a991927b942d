// Page references, the LRU lists and the page vectors that batch pages on
// their way to and between them.
//
// A page reclaim may take back lives on one of five lists of its zone's
// lruvec while PG_lru is set; PG_active and PG_unevictable say which.
// New pages, activations, deactivations and rotations wait in per-CPU
// vectors of 14 pages so that the zone's lru_lock is taken once per batch.
#include <trace/events/pagemap.h>
#include <varno/bug.h>
#include <varno/hugetlb.h>
#include <varno/cpu.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>

#include "mm_inline.h"

namespace {

// The page of a kernel address: the direct map and the kernel image
// translate linearly.
inline struct page *kmap_to_page(void *addr) { return virt_to_page(addr); }

DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

// ---- list placement rules: mm_inline.h ----

inline void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	stat->recent_scanned[file]++;
	if (rotated)
		stat->recent_rotated[file]++;
}

// ---- releasing pages ----

bool put_page_testzero(struct page *page)
{
	if (WARN_ON_ONCE(atomic_read(&page->_count) <= 0))
		return false;
	return atomic_dec_and_test(&page->_count);
}

// A page leaving its list when its last reference goes.
void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		SpinLockIrqSaveGuard guard(zone->lru_lock);
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
		__ClearPageLRU(page);
		del_page_from_lru_list(page, lruvec, page_off_lru(page));
	}
}

void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	free_hot_cold_page(page, false);
}

using compound_page_dtor = void (*)(struct page *);

void __put_compound_page(struct page *page)
{
	__page_cache_release(page);
	auto dtor = reinterpret_cast<compound_page_dtor>(page[1].lru.next);
	dtor(page);
}

// The compound lock of a head page.
void compound_lock_irqsave(struct page *head, unsigned long *flags)
{
	local_irq_save(*flags);
	while (test_and_set_bit(PG_compound_lock, &head->flags))
		cpu_relax();
}
void compound_unlock_irqrestore(struct page *head, unsigned long flags)
{
	clear_bit_unlock(PG_compound_lock, &head->flags);
	local_irq_restore(flags);
}

// Huge-page pool heads carry their pool's destructor.
inline bool page_head_huge(struct page *head)
{
	return PageHeadHuge(head);
}

void put_head_ref(struct page *head)
{
	if (put_page_testzero(head)) {
		if (PageHead(head))
			__put_compound_page(head);
		else
			__put_single_page(head);
	}
}

void put_compound_page(struct page *page)
{
	if (!PageTail(page)) {
		if (put_page_testzero(page)) {
			if (PageHead(page))
				__put_compound_page(page);
			else
				__put_single_page(page);
		}
		return;
	}
	struct page *page_head = page->first_page;
	smp_rmb();
	if (!PageTail(page))
		page_head = page;
	if (PageSlab(page_head) || page_head_huge(page_head)) {
		if (PageTail(page)) {
			if (put_page_testzero(page_head))
				__put_compound_page(page_head);
		} else if (put_page_testzero(page)) {
			__put_single_page(page);
		}
		return;
	}
	// A transparent huge page's tail.
	if (page_head == page || !atomic_inc_not_zero(&page_head->_count)) {
		if (put_page_testzero(page))
			__put_single_page(page);
		return;
	}
	unsigned long flags;
	compound_lock_irqsave(page_head, &flags);
	if (PageTail(page)) {
		atomic_dec(&page_head->_count);
		tail_pin_count_add(page, -1);
		compound_unlock_irqrestore(page_head, flags);
		put_head_ref(page_head);
		return;
	}
	compound_unlock_irqrestore(page_head, flags);
	put_head_ref(page_head);
	if (put_page_testzero(page))
		__put_single_page(page);
}

// ---- the batches ----

using move_fn_t = void (*)(struct page *page, struct lruvec *lruvec, void *arg);

namespace {

// Holds the LRU lock of one zone at a time while a batch of pages is
// walked: the lock changes only when the walk crosses into another zone,
// and whatever is held is let go at the end of the scope.
class ZoneLruLock {
public:
	ZoneLruLock() = default;
	~ZoneLruLock() { release(); }
	ZoneLruLock(const ZoneLruLock &) = delete;
	ZoneLruLock &operator=(const ZoneLruLock &) = delete;

	void hold(struct zone *zone)
	{
		if (zone == zone_)
			return;
		release();
		zone_ = zone;
		spin_lock_irqsave(&zone->lru_lock, flags_);
	}
	void release()
	{
		if (zone_)
			spin_unlock_irqrestore(&zone_->lru_lock, flags_);
		zone_ = nullptr;
	}

private:
	struct zone *zone_ = nullptr;
	unsigned long flags_ = 0;
};

} // namespace

void pagevec_lru_move_fn(struct pagevec *pvec, move_fn_t move_fn, void *arg)
{
	{
		ZoneLruLock lru_lock;
		for (unsigned i = 0; i < pagevec_count(pvec); i++) {
			struct page *page = pvec->pages[i];
			struct zone *zone = page_zone(page);
			lru_lock.hold(zone);
			move_fn(page, mem_cgroup_page_lruvec(page, zone), arg);
		}
	}
	release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold != 0);
	pagevec_reinit(pvec);
}

// A page off the lists (isolated, or waiting in a batch) is left to
// whoever holds it: it is sorted when it is put back.
extern "C" void check_move_unevictable_pages(struct page **pages, int nr_pages)
{
	if (nr_pages < 1)
		return;
	long rescued = 0;
	ZoneLruLock lru_lock;
	for (int i = 0; i < nr_pages; i++) {
		struct page *page = pages[i];
		struct zone *zone = page_zone(page);
		lru_lock.hold(zone);
		if (!PageLRU(page) || !PageUnevictable(page) || !page_evictable(page))
			continue;
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
		ClearPageUnevictable(page);
		del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
		add_page_to_lru_list(page, lruvec, static_cast<enum lru_list>(page_lru_base_type(page)));
		rescued++;
	}
	__count_vm_events(UNEVICTABLE_PGSCANNED, nr_pages);
	__count_vm_events(UNEVICTABLE_PGRESCUED, rescued);
}
EXPORT_SYMBOL(check_move_unevictable_pages);

void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *)
{
	const int file = page_is_file_cache(page);
	const int active = PageActive(page);
	const enum lru_list lru = page_lru(page);
	BUG_ON(PageLRU(page));
	SetPageLRU(page);
	add_page_to_lru_list(page, lruvec, lru);
	update_page_reclaim_stat(lruvec, file, active);
	trace_mm_lru_insertion(page, lru);
}

void __activate_page(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		const int file = page_is_file_cache(page);
		const int lru = page_lru_base_type(page);
		del_page_from_lru_list(page, lruvec, static_cast<enum lru_list>(lru));
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, static_cast<enum lru_list>(lru + 1));
		trace_mm_lru_activate(page);
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(lruvec, file, 1);
	}
}

void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	int *pgmoved = static_cast<int *>(arg);
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		const enum lru_list lru = static_cast<enum lru_list>(page_lru_base_type(page));
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		(*pgmoved)++;
	}
}

void pagevec_move_tail(struct pagevec *pvec)
{
	int pgmoved = 0;
	pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
	__count_vm_events(PGROTATED, pgmoved);
}

void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;
	const bool active = PageActive(page);
	const int file = page_is_file_cache(page);
	const int lru = page_lru_base_type(page);
	del_page_from_lru_list(page, lruvec, static_cast<enum lru_list>(lru + (active ? 1 : 0)));
	ClearPageActive(page);
	ClearPageReferenced(page);
	add_page_to_lru_list(page, lruvec, static_cast<enum lru_list>(lru));
	if (PageWriteback(page) || PageDirty(page)) {
		// Writeback completion rotates it to the tail.
		SetPageReclaim(page);
	} else {
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	update_page_reclaim_stat(lruvec, file, 0);
}

void activate_page_drain(int cpu)
{
	struct pagevec *pvec = &per_cpu(activate_page_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

// The add batch of this CPU holds the page: activate it there.
void __lru_cache_activate_page(struct page *page)
{
	struct pagevec *pvec = &get_cpu_var(lru_add_pvec);
	for (int i = static_cast<int>(pagevec_count(pvec)) - 1; i >= 0; i--) {
		if (pvec->pages[i] == page) {
			SetPageActive(page);
			break;
		}
	}
	put_cpu_var(lru_add_pvec);
}

bool pvec_has_pages(int cpu)
{
	return pagevec_count(&per_cpu(lru_add_pvec, cpu)) || pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

void lru_add_drain_per_cpu(struct work_struct *)
{
	lru_add_drain();
}

DEFINE_MUTEX(lru_drain_all_lock);
struct cpumask lru_drain_has_work;

} // namespace

extern "C" {

void put_page(struct page *page)
{
	if (unlikely(PageHead(page) || PageTail(page))) {
		put_compound_page(page);
		return;
	}
	if (put_page_testzero(page))
		__put_single_page(page);
}
EXPORT_SYMBOL(put_page);

bool __get_page_tail(struct page *page)
{
	struct page *page_head = page->first_page;
	smp_rmb();
	if (!PageTail(page))
		page_head = page;
	if (PageSlab(page_head) || page_head_huge(page_head)) {
		if (likely(PageTail(page))) {
			atomic_inc(&page_head->_count);
			return true;
		}
		return false;
	}
	if (page_head == page || !atomic_inc_not_zero(&page_head->_count))
		return false;
	unsigned long flags;
	compound_lock_irqsave(page_head, &flags);
	if (likely(PageTail(page))) {
		tail_pin_count_add(page, 1);
		compound_unlock_irqrestore(page_head, flags);
		return true;
	}
	compound_unlock_irqrestore(page_head, flags);
	put_page(page_head);
	return false;
}
EXPORT_SYMBOL(__get_page_tail);

void get_page_foll(struct page *page)
{
	if (unlikely(PageTail(page)) && __get_page_tail(page))
		return;
	get_page(page);
}
EXPORT_SYMBOL(get_page_foll);

void release_pages(struct page **pages, int nr, bool cold)
{
	LIST_HEAD(pages_to_free);
	{
		ZoneLruLock lru_lock;
		for (int i = 0; i < nr; i++) {
			struct page *page = pages[i];
			if (unlikely(PageHead(page) || PageTail(page))) {
				// A compound page's release takes its own locks.
				lru_lock.release();
				put_compound_page(page);
				continue;
			}
			if (!put_page_testzero(page))
				continue;
			if (PageLRU(page)) {
				struct zone *zone = page_zone(page);
				lru_lock.hold(zone);
				struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
				__ClearPageLRU(page);
				del_page_from_lru_list(page, lruvec, page_off_lru(page));
			}
			__ClearPageActive(page);
			list_add(&page->lru, &pages_to_free);
		}
	}
	free_hot_cold_page_list(&pages_to_free, cold);
}
EXPORT_SYMBOL(release_pages);

void __pagevec_release(struct pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), pvec->cold != 0);
	pagevec_reinit(pvec);
}
EXPORT_SYMBOL(__pagevec_release);

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}
EXPORT_SYMBOL(put_pages_list);

void __pagevec_lru_add(struct pagevec *pvec)
{
	pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr);
}
EXPORT_SYMBOL(__pagevec_lru_add);

void __lru_cache_add(struct page *page)
{
	struct pagevec *pvec = &get_cpu_var(lru_add_pvec);
	get_page(page);
	if (!pagevec_space(pvec))
		__pagevec_lru_add(pvec);
	pagevec_add(pvec, page);
	put_cpu_var(lru_add_pvec);
}
EXPORT_SYMBOL(__lru_cache_add);

// One tail of a huge page being split joins the head's list next to it,
// or the caller's list when reclaim splits an isolated page. The zone's
// lru_lock is held.
void lru_add_page_tail(struct page *page, struct page *page_tail, struct lruvec *lruvec, struct list_head *list)
{
	if (!list)
		SetPageLRU(page_tail);
	if (PageLRU(page)) {
		list_add_tail(&page_tail->lru, &page->lru);
	} else if (list) {
		get_page(page_tail);
		list_add_tail(&page_tail->lru, list);
	} else {
		const enum lru_list lru = page_lru(page_tail);
		add_page_to_lru_list(page_tail, lruvec, lru);
		list_move_tail(&page_tail->lru, &lruvec->lists[lru]);
	}
	if (!PageUnevictable(page))
		update_page_reclaim_stat(lruvec, 0, PageActive(page_tail));
}

void lru_cache_add(struct page *page)
{
	BUG_ON(PageActive(page) && PageUnevictable(page));
	BUG_ON(PageLRU(page));
	__lru_cache_add(page);
}

void lru_cache_add_anon(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}
EXPORT_SYMBOL(lru_cache_add_file);

void add_page_to_unevictable_list(struct page *page)
{
	struct zone *zone = page_zone(page);
	SpinLockIrqGuard guard(zone->lru_lock);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
	ClearPageActive(page);
	SetPageUnevictable(page);
	SetPageLRU(page);
	add_page_to_lru_list(page, lruvec, LRU_UNEVICTABLE);
}

void activate_page(struct page *page)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		struct pagevec *pvec = &get_cpu_var(activate_page_pvecs);
		get_page(page);
		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, __activate_page, nullptr);
		put_cpu_var(activate_page_pvecs);
	}
}

void deactivate_page(struct page *page)
{
	if (PageUnevictable(page))
		return;
	if (likely(atomic_inc_not_zero(&page->_count))) {
		struct pagevec *pvec = &get_cpu_var(lru_deactivate_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
		put_cpu_var(lru_deactivate_pvecs);
	}
}

void rotate_reclaimable_page(struct page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) &&
	    PageLRU(page)) {
		get_page(page);
		IrqSaveGuard irqs_off;
		struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_move_tail(pvec);
	}
}

void mark_page_accessed(struct page *page)
{
	if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
		if (PageLRU(page))
			activate_page(page);
		else
			__lru_cache_activate_page(page);
		ClearPageReferenced(page);
		if (page_is_file_cache(page))
			workingset_activation(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}
EXPORT_SYMBOL(mark_page_accessed);

void init_page_accessed(struct page *page)
{
	if (!PageReferenced(page))
		__SetPageReferenced(page);
}
EXPORT_SYMBOL(init_page_accessed);

void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);
	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);

	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		IrqSaveGuard irqs_off;
		pagevec_move_tail(pvec);
	}

	pvec = &per_cpu(lru_deactivate_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);

	activate_page_drain(cpu);
}

void lru_add_drain(void)
{
	lru_add_drain_cpu(get_cpu());
	put_cpu();
}

void lru_add_drain_all(void)
{
	MutexGuard guard(lru_drain_all_lock);
	OnlineCpusGuard cpus;
	cpumask_clear(&lru_drain_has_work);
	int cpu;
	for_each_online_cpu(cpu) {
		if (pvec_has_pages(cpu)) {
			struct work_struct *work = &per_cpu(lru_add_drain_work, cpu);
			INIT_WORK(work, lru_add_drain_per_cpu);
			queue_work_on(cpu, system_wq, work);
			cpumask_set_cpu(cpu, &lru_drain_has_work);
		}
	}
	for_each_cpu(cpu, &lru_drain_has_work)
		flush_work(&per_cpu(lru_add_drain_work, cpu));
}

// ---- page-vector lookups ----

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices)
{
	pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
	return pagevec_count(pvec);
}

void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	unsigned j = 0;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!radix_tree_exceptional_entry(page))
			pvec->pages[j++] = page;
	}
	pvec->nr = j;
}

unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start, unsigned nr_pages)
{
	pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}
EXPORT_SYMBOL(pagevec_lookup);

unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
			    unsigned nr_pages)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}
EXPORT_SYMBOL(pagevec_lookup_tag);

// ---- kernel pages ----

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int, struct page **pages)
{
	int seg;
	for (seg = 0; seg < nr_segs; seg++) {
		if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
			return seg;
		pages[seg] = kmap_to_page(kiov[seg].iov_base);
		get_page_foll(pages[seg]);
	}
	return seg;
}
EXPORT_SYMBOL(get_kernel_pages);

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
	const struct kvec kiov = {reinterpret_cast<void *>(start), PAGE_SIZE};
	return get_kernel_pages(&kiov, 1, write, pages);
}
EXPORT_SYMBOL(get_kernel_page);

// The swap read-around order: 2 on machines below 16 MiB, else 3.
int page_cluster;

void __init swap_setup(void)
{
	page_cluster = (totalram_pages >> 8) < 16 ? 2 : 3;
}

} // extern "C"
