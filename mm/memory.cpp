// User page tables: the fault dispatch and anonymous faults, copy-on-write,
// page-table allocation and the copy at fork, unmapping through the unmap
// batch, and the freeing of empty page tables.
//
// Every handler reads an entry once, does what may sleep without the PTE
// lock, then takes the lock and installs its result only when the entry
// is unchanged; on a lost race it undoes its work and returns 0, so that
// the access is simply retried.
#include <varno/uprobes.h>
#include <varno/delayacct.h>
#include <varno/hugetlb.h>
#include <asm/pat.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/libfs.h>
#include <varno/huge_mm.h>
#include <varno/memory.h>
#include <varno/ksm.h>
#include <varno/memcontrol.h>
#include <varno/migrate.h>
#include <varno/memblock.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "pgtable_levels.h"

extern "C" {
// The shared zero page, mapped read-only by read faults on untouched
// anonymous memory; its entries are special, so it is never counted.
alignas(4096) static unsigned char empty_zero_page[4096];
unsigned long zero_pfn;
}

static int __init init_zero_pfn()
{
	zero_pfn = virt_to_page(empty_zero_page) - vmemmap;
	return 0;
}
early_initcall(init_zero_pfn);

extern "C" struct page *zero_page(void)
{
	return virt_to_page(empty_zero_page);
}

static bool is_zero_pfn(unsigned long pfn)
{
	return pfn == zero_pfn;
}

// ---- Resident-set counters -----------------------------------------------

namespace {

constexpr int RSS_SYNC_EVENTS = 64;

void check_sync_rss_stat(struct task_struct *task)
{
	if (task->rss_stat.events++ > RSS_SYNC_EVENTS && task->mm)
		sync_mm_rss(task->mm);
}

// Deltas gathered over one table, applied at once.
void add_mm_rss_vec(struct mm_struct *mm, const int *rss)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (rss[i])
			add_mm_counter(mm, i, rss[i]);
}

} // namespace

extern "C" void add_mm_counter_fast(struct mm_struct *mm, int member, int value)
{
	struct task_struct *task = current;
	if (task->mm == mm)
		task->rss_stat.count[member] += value;
	else
		add_mm_counter(mm, member, value);
}

extern "C" void sync_mm_rss(struct mm_struct *mm)
{
	struct task_struct *task = current;
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		if (task->rss_stat.count[i]) {
			add_mm_counter(mm, i, task->rss_stat.count[i]);
			task->rss_stat.count[i] = 0;
		}
	}
	task->rss_stat.events = 0;
}

// ---- Reporting bad entries -----------------------------------------------

namespace {

// The PMD entry that holds a PTE, for the report.
pmd_t pmd_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return __pmd(0);
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return __pmd(0);
	return *pmd_offset(pud, addr);
}

} // namespace

extern "C" void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	struct mm_struct *mm = vma->vm_mm;
	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
	       static_cast<unsigned long long>(pte_val(pte)),
	       static_cast<unsigned long long>(pmd_val(pmd_of(mm, addr))));
	if (page)
		dump_page(page, "bad pte");
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n",
	       reinterpret_cast<void *>(addr), vma->vm_flags, static_cast<void *>(vma->anon_vma),
	       static_cast<void *>(mapping), linear_page_index(vma, addr));
	if (vma->vm_ops && vma->vm_ops->fault)
		printk(KERN_ALERT "vma->vm_ops->fault: %pSR\n", reinterpret_cast<void *>(vma->vm_ops->fault));
	if (vma->vm_file && vma->vm_file->f_op && vma->vm_file->f_op->mmap)
		printk(KERN_ALERT "vma->vm_file->f_op->mmap: %pSR\n",
		       reinterpret_cast<void *>(vma->vm_file->f_op->mmap));
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- Page-table walk ------------------------------------------------------

namespace {

// Calls visit(entry, addr, next) for each entry of a Level table from addr
// up to end that points to a table, each covering [addr, next); empty
// entries are passed over, bad ones reported and cleared. Stops at, and
// returns, the first error visit returns.
template <typename Level, typename Visit>
int for_each_table_entry(typename Level::Entry *entry, unsigned long addr, unsigned long end, Visit &&visit)
{
	do {
		const unsigned long next = Level::addr_end(addr, end);
		if (!Level::none_or_clear_bad(entry)) {
			if (const int err = visit(entry, addr, next))
				return err;
		}
		entry++;
		addr = next;
	} while (addr != end);
	return 0;
}

} // namespace

// ---- Page-table allocation -------------------------------------------------

namespace {

// Hangs a new, zeroed table under an empty upper entry. Another thread may
// have filled the entry meanwhile: the loser frees its table. Either way the
// entry points to a table afterwards.
template <typename Level>
int alloc_lower_table(struct mm_struct *mm, typename Level::Parent *parent, unsigned long address)
{
	typename Level::Entry *new_table = Level::alloc_one(mm, address);
	if (!new_table)
		return -ENOMEM;
	// The zeroed table is complete before the entry publishes it.
	smp_wmb();
	{
		SpinLockGuard guard(mm->page_table_lock);
		if (!Level::parent_present(*parent)) {
			Level::populate(mm, parent, new_table);
			return 0;
		}
	}
	Level::free_one(mm, new_table);
	return 0;
}

} // namespace

extern "C" int __pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	return alloc_lower_table<PudLevel>(mm, pgd, address);
}

extern "C" int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return alloc_lower_table<PmdLevel>(mm, pud, address);
}

extern "C" pmd_t *alloc_pmd_path(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	pud_t *pud = pud_alloc(mm, pgd, address);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, address);
}

extern "C" int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	struct page *new_table = pte_alloc_one(mm, address);
	if (!new_table)
		return -ENOMEM;
	smp_wmb();
	bool splitting = false;
	{
		SpinLockGuard guard(*pmd_lockptr(mm, pmd));
		if (pmd_none(*pmd)) {
			atomic_long_inc(&mm->nr_ptes);
#ifndef VARNO_HOST_TEST
			pv_mmu_ops.alloc_pte(mm, page_to_pfn(new_table));
#endif
			pmd_populate(mm, pmd, new_table);
			new_table = nullptr;
		} else if (pmd_trans_splitting(*pmd)) {
			splitting = true;
		}
	}
	if (new_table)
		pte_free(mm, new_table);
	// A huge entry being split turns into a table only when the split is
	// done: the caller must not read the entry before that. The splitter
	// holds the anon_vma root's lock for writing throughout. Callers
	// without a mapping allocate where no huge page can be.
	if (splitting && vma && vma->anon_vma)
		wait_split_huge_page(vma->anon_vma, pmd);
	return 0;
}

extern "C" int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	pte_t *new_table = pte_alloc_one_kernel(&init_mm, address);
	if (!new_table)
		return -ENOMEM;
	smp_wmb();
	{
		SpinLockGuard guard(init_mm.page_table_lock);
		if (pmd_none(*pmd)) {
			pmd_populate_kernel(&init_mm, pmd, new_table);
			new_table = nullptr;
		}
	}
	if (new_table)
		pte_free_kernel(&init_mm, new_table);
	return 0;
}

namespace {

// The PTE table under pmd, allocated when missing; null on failure.
pte_t *pte_alloc_map(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, address))
		return nullptr;
	return pte_offset_map(pmd, address);
}

} // namespace

extern "C" struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (pte_is_special(pte)) {
		if (vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP))
			return nullptr;
		if (!is_zero_pfn(pfn))
			print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	if (pfn > highest_memmap_pfn) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}
EXPORT_SYMBOL(vm_normal_page);

// ---- Copy at fork --------------------------------------------------------

namespace {

// Copies one parent entry into the child and counts it in rss; 0, or the
// value of a swap entry whose count needs a continuation page that an
// atomic allocation could not give.
unsigned long copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
		  struct vm_area_struct *vma, unsigned long addr, int *rss)
{
	unsigned long vm_flags = vma->vm_flags;
	pte_t pte = *src_pte;

	if (!pte_present(pte)) {
		// File entries are copied as they stand; a swap entry gains a
		// reference to its slot for the child, and the child joins the
		// address spaces that swapoff must visit.
		if (!pte_file(pte)) {
			const swp_entry_t entry = pte_to_swp_entry(pte);
			if (!non_swap_entry(entry)) {
				if (swap_duplicate(entry) < 0)
					return entry.val;
				if (unlikely(list_empty(&dst_mm->mmlist))) {
					SpinLockGuard guard(mmlist_lock);
					if (list_empty(&dst_mm->mmlist))
						list_add(&dst_mm->mmlist, &src_mm->mmlist);
				}
				rss[MM_SWAPENTS]++;
			} else if (swp_entry_is_migration(entry)) {
				// The page under migration (locked by the migration)
				// is the child's as much as the parent's: it counts in
				// the child's resident pages, which the child's unmap
				// of this entry takes back.
				struct page *page = pfn_to_page(swp_offset(entry));
				rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
				if (swp_type(entry) == SWP_MIGRATION_WRITE && is_cow_mapping(vm_flags)) {
					// Both sides must fault again before writing.
					pte = __pte((pte_val(pte) & ~(SWP_TYPE_MASK << PTE_SWP_TYPE_SHIFT)) |
						    (static_cast<pteval_t>(SWP_MIGRATION_READ) << PTE_SWP_TYPE_SHIFT));
					set_pte_at(src_mm, addr, src_pte, pte);
				}
			}
		}
		set_pte_at(dst_mm, addr, dst_pte, pte);
		return 0;
	}
	if (is_cow_mapping(vm_flags)) {
		// Both sides lose write access: the first write copies.
		if (pte_write(pte)) {
			test_and_clear_bit(_PAGE_BIT_RW, &src_pte->pte);
			pte_update(src_mm, addr, src_pte);
		}
		pte = pte_wrprotect(pte);
	}
	if (vm_flags & VMA_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);

	struct page *page = vm_normal_page(vma, addr, pte);
	if (page) {
		get_page(page);
		page_dup_rmap(page);
		rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
	}
	set_pte_at(dst_mm, addr, dst_pte, pte);
	return 0;
}

constexpr int COPY_PROGRESS_CHECK = 32;

// Copies the PTEs of one PTE table's share of [addr, end), retaking the
// locks now and then so that a large copy lets others run.
int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	while (addr != end) {
		int rss[NR_MM_COUNTERS] = {};
		swp_entry_t needs_continuation{0};
		pte_t *dst_pte = pte_alloc_map(dst_mm, nullptr, dst_pmd, addr);
		if (!dst_pte)
			return -ENOMEM;
		pte_t *src_pte = pte_offset_map(src_pmd, addr);
		auto copy_some = [&] {
			arch_enter_lazy_mmu_mode();
			int progress = 0;
			do {
				if (progress >= COPY_PROGRESS_CHECK) {
					progress = 0;
					if (need_resched())
						break;
				}
				if (pte_none(*src_pte)) {
					progress++;
					continue;
				}
				needs_continuation.val = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
				if (needs_continuation.val)
					break;
				progress += 8;
			} while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
			arch_leave_lazy_mmu_mode();
		};
		{
			// Child before parent, always; one lock when both tables
			// share it.
			spinlock_t *dst_ptl = pte_lockptr(dst_mm, dst_pmd);
			spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
			SpinLockGuard dst_guard(*dst_ptl);
			if (src_ptl != dst_ptl) {
				SpinLockGuard src_guard(*src_ptl);
				copy_some();
			} else {
				copy_some();
			}
			add_mm_rss_vec(dst_mm, rss);
		}
		// A slot count that needs another continuation page: get it
		// with the locks dropped, then copy the entry again.
		if (needs_continuation.val && add_swap_count_continuation(needs_continuation, GFP_KERNEL) < 0)
			return -ENOMEM;
		cond_resched();
	}
	return 0;
}

// Copies the entries of a Level table under src_parent into the table under
// dst_parent, allocating the child's tables on the way down.
template <typename Level>
int copy_table_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, typename Level::Parent *dst_parent,
		     typename Level::Parent *src_parent, struct vm_area_struct *vma, unsigned long addr,
		     unsigned long end)
{
	if (!Level::alloc(dst_mm, dst_parent, addr))
		return -ENOMEM;
	return for_each_table_entry<Level>(
		Level::offset(src_parent, addr), addr, end,
		[&](typename Level::Entry *src, unsigned long from, unsigned long next) {
			typename Level::Entry *dst = Level::offset(dst_parent, from);
			if constexpr (Level::BOTTOM) {
				if (pmd_trans_huge(*src)) {
					BUG_ON(next - from != HPAGE_PMD_SIZE);
					const int err = copy_huge_pmd(dst_mm, src_mm, dst, src, from, vma);
					if (err == -ENOMEM)
						return -ENOMEM;
					if (!err)
						return 0;
					// Split meanwhile: copied entry by entry.
				}
				return copy_pte_range(dst_mm, src_mm, dst, src, vma, from, next);
			}
			else
				return copy_table_range<typename Level::Lower>(dst_mm, src_mm, dst, src, vma, from,
									       next);
		});
}

} // namespace

extern "C" int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start;
	unsigned long end = vma->vm_end;

	// Faults in the child refill such mappings: nothing to copy.
	if (!(vma->vm_flags & (VMA_HUGETLB | VMA_NONLINEAR | VMA_PFN_MAP | VMA_MIXED_MAP)) && !vma->anon_vma)
		return 0;
	static_assert((VMA_HUGETLB | VMA_NONLINEAR | VMA_PFN_MAP | VMA_MIXED_MAP) == 0x10c00400);
	if (vma->vm_flags & VMA_HUGETLB)
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);

	if (vma->vm_flags & VMA_PFN_MAP) {
		int ret = track_pfn_copy(vma);
		if (ret)
			return ret;
	}

	bool is_cow = is_cow_mapping(vma->vm_flags);
	unsigned long mmun_start = addr, mmun_end = end;
	if (is_cow)
		mmu_notifier_invalidate_range_start(src_mm, mmun_start, mmun_end);

	const int ret = copy_table_range<PgdLevel>(dst_mm, src_mm, dst_mm, src_mm, vma, addr, end) ? -ENOMEM : 0;

	// The parent's entries lost write access, but its TLBs may keep it
	// until the fork flushes the parent's whole address space once, after
	// the last mapping is copied and before the parent's mmap_sem goes.
	if (is_cow)
		mmu_notifier_invalidate_range_end(src_mm, mmun_start, mmun_end);
	return ret;
}

// ---- The unmap batch -----------------------------------------------------

extern "C" void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
			       unsigned long end)
{
	tlb->mm = mm;
	tlb->fullmm = !(start | (end + 1));
	tlb->need_flush_all = 0;
	tlb->start = start;
	tlb->end = end;
	tlb->need_flush = 0;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	static_assert(offsetof(struct mmu_gather, __pages) ==
		      offsetof(struct mmu_gather, local) + sizeof(struct mmu_gather_batch));
}

namespace {

bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	auto *fresh = reinterpret_cast<struct mmu_gather_batch *>(__get_free_pages(GFP_NOWARN, 0));
	if (!fresh)
		return false;
	tlb->batch_count++;
	fresh->next = nullptr;
	fresh->nr = 0;
	fresh->max = MAX_GATHER_BATCH;
	batch->next = fresh;
	tlb->active = fresh;
	return true;
}

} // namespace

extern "C" int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	struct mmu_gather_batch *batch = tlb->active;
	batch->pages[batch->nr++] = page;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return 0;
		batch = tlb->active;
	}
	return static_cast<int>(batch->max - batch->nr);
}

extern "C" void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	tlb->need_flush = 0;
	if (tlb->fullmm || tlb->need_flush_all)
		flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, 0);
	else
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, 0);
}

extern "C" void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
	// A batch holding no page has nothing to free (the chain after a
	// flush, or the second pass of tlb_finish_mmu): it is passed over.
	for (struct mmu_gather_batch *batch = &tlb->local; batch; batch = batch->next) {
		if (!batch->nr)
			continue;
		free_pages_and_swap_cache(batch->pages, static_cast<int>(batch->nr));
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

extern "C" void tlb_flush_mmu(struct mmu_gather *tlb)
{
	if (!tlb->need_flush)
		return;
	tlb_flush_mmu_tlbonly(tlb);
	tlb_flush_mmu_free(tlb);
}

extern "C" void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long, unsigned long)
{
	tlb_flush_mmu(tlb);
	// Pages left without a flush (none was needed) still go back.
	tlb_flush_mmu_free(tlb);
	struct mmu_gather_batch *next;
	for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_pages(reinterpret_cast<unsigned long>(batch), 0);
	}
	tlb->local.next = nullptr;
}

// ---- Unmapping -----------------------------------------------------------

namespace {

void zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
			    unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	bool force_flush;
again:
	force_flush = false;
	int rss[NR_MM_COUNTERS] = {};
	spinlock_t *ptl;
	pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = start_pte;
	arch_enter_lazy_mmu_mode();
	do {
		pte_t ptent = *pte;
		if (pte_none(ptent))
			continue;
		if (pte_present(ptent)) {
			struct page *page = vm_normal_page(vma, addr, ptent);
			if (details && page) {
				if (details->check_mapping && details->check_mapping != page->mapping)
					continue;
				if (details->nonlinear_vma &&
				    (page->index < details->first_index || page->index > details->last_index))
					continue;
			}
			if (tlb->fullmm) {
				ptent = *pte;
				native_pte_clear(pte);
			} else {
				ptent = native_ptep_get_and_clear(pte);
				pte_update(mm, addr, pte);
			}
			tlb_remove_tlb_entry(tlb, addr);
			if (!page)
				continue;
			if (details && details->nonlinear_vma && page->index != linear_page_index(vma, addr)) {
				pteval_t file = (page->index << PAGE_SHIFT) | PTE_FILE;
				if (pte_soft_dirty(ptent))
					file |= PTE_SOFT_DIRTY;
				set_pte_at(mm, addr, pte, __pte(file));
			}
			if (PageAnon(page)) {
				rss[MM_ANONPAGES]--;
			} else {
				if (pte_dirty(ptent)) {
					force_flush = true;
					(void)set_page_dirty(page);
				}
				if (pte_young(ptent) && !(vma->vm_flags & VMA_SEQ_READ))
					mark_page_accessed(page);
				rss[MM_FILEPAGES]--;
			}
			page_remove_rmap(page);
			if (page->_mapcount < -1)
				print_bad_pte(vma, addr, ptent, page);
			if (!__tlb_remove_page(tlb, page)) {
				force_flush = true;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}
		// Swap and file entries stay when only a file's pages go.
		if (details)
			continue;
		if (pte_file(ptent)) {
			if (!(vma->vm_flags & VMA_NONLINEAR))
				print_bad_pte(vma, addr, ptent, nullptr);
		} else {
			const swp_entry_t entry = pte_to_swp_entry(ptent);
			if (!non_swap_entry(entry)) {
				rss[MM_SWAPENTS]--;
			} else if (swp_entry_is_migration(entry)) {
				struct page *page = pfn_to_page(swp_offset(entry));
				rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]--;
			}
			// A poison entry is simply dropped.
			if (unlikely(!free_swap_and_cache(entry)))
				print_bad_pte(vma, addr, ptent, nullptr);
		}
		pte_clear(mm, addr, pte);
	} while (pte++, addr += PAGE_SIZE, addr != end);

	add_mm_rss_vec(mm, rss);
	arch_leave_lazy_mmu_mode();

	// A dirty file page, or a full batch: flush what was done so far
	// before the lock goes, then free the gathered pages.
	if (force_flush) {
		unsigned long old_end = tlb->end;
		tlb->end = addr;
		tlb_flush_mmu_tlbonly(tlb);
		tlb->start = addr;
		tlb->end = old_end;
	}
	pte_unmap_unlock(start_pte, ptl);
	if (force_flush) {
		tlb_flush_mmu_free(tlb);
		if (addr != end)
			goto again;
	}
}

// Unmaps the pages of [addr, end) below the entries of a Level table.
template <typename Level>
void zap_table_range(struct mmu_gather *tlb, struct vm_area_struct *vma, typename Level::Parent *parent,
		     unsigned long addr, unsigned long end, struct zap_details *details)
{
	for_each_table_entry<Level>(Level::offset(parent, addr), addr, end,
				    [&](typename Level::Entry *entry, unsigned long from, unsigned long next) {
					    if constexpr (Level::BOTTOM) {
						    if (pmd_trans_huge(*entry)) {
							    // Part of a huge page goes: split it first.
							    if (next - from != HPAGE_PMD_SIZE)
								    split_huge_page_pmd(vma, from, entry);
							    else if (zap_huge_pmd(tlb, vma, entry, from))
								    goto next;
							    // Split, or split meanwhile: zap its entries.
						    }
						    if (pmd_none_or_trans_huge_or_clear_bad(entry))
							    goto next;
						    zap_pte_range(tlb, vma, entry, from, next, details);
					    next:
						    cond_resched();
					    } else {
						    zap_table_range<typename Level::Lower>(tlb, vma, entry, from, next,
											   details);
					    }
					    return 0;
				    });
}

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details)
{
	if (details && !details->check_mapping && !details->nonlinear_vma)
		details = nullptr;
	BUG_ON(addr >= end);
	MemcgUnchargeBatch batch;
	zap_table_range<PgdLevel>(tlb, vma, vma->vm_mm, addr, end, details);
}

void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		      unsigned long end_addr, struct zap_details *details)
{
	unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
	if (start >= vma->vm_end)
		return;
	unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
	if (end <= vma->vm_start)
		return;
	if (start == end)
		return;
	if (vma->vm_file)
		uprobe_munmap(vma, start, end);
	if (vma->vm_flags & VMA_PFN_MAP)
		untrack_pfn(vma, 0, 0);
	if (vma->vm_flags & VMA_HUGETLB) {
		// A mapping whose file is gone has nothing that could share
		// its tables.
		if (vma->vm_file) {
			MutexGuard guard(vma->vm_file->f_mapping->i_mmap_mutex);
			__unmap_hugepage_range_final(tlb, vma, start, end, nullptr);
		}
		return;
	}
	unmap_page_range(tlb, vma, start, end, details);
}

} // namespace

extern "C" void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
			   unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	mmu_notifier_invalidate_range_start(mm, start_addr, end_addr);
	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
		unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
	mmu_notifier_invalidate_range_end(mm, start_addr, end_addr);
}

namespace {

// Unmaps [start, end) from vma and, unless OneMapping, from every mapping
// after it that starts below end, in one gather and one notifier range.
template <bool OneMapping>
void zap_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_gather tlb;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	if (get_mm_rss(mm) > mm->hiwater_rss)
		mm->hiwater_rss = get_mm_rss(mm);
	mmu_notifier_invalidate_range_start(mm, start, end);
	if constexpr (OneMapping) {
		unmap_single_vma(&tlb, vma, start, end, details);
	} else {
		for (; vma && vma->vm_start < end; vma = vma->vm_next)
			unmap_single_vma(&tlb, vma, start, end, details);
	}
	mmu_notifier_invalidate_range_end(mm, start, end);
	tlb_finish_mmu(&tlb, start, end);
}

} // namespace

extern "C" void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
			       struct zap_details *details)
{
	zap_range<false>(vma, start, start + size, details);
}

extern "C" void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
				      struct zap_details *details)
{
	zap_range<true>(vma, address, address + size, details);
}

extern "C" int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VMA_PFN_MAP))
		return -1;
	zap_page_range_single(vma, address, size, nullptr);
	return 0;
}
EXPORT_SYMBOL_GPL(zap_vma_ptes);

// ---- Freeing page tables ---------------------------------------------------

namespace {

void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *token = pmd_page(*pmd);
	pmd_clear(pmd);
	tlb->need_flush = 1;
	___pte_free_tlb(tlb, token);
	atomic_long_dec(&tlb->mm->nr_ptes);
}

// Frees the tables below the entries of a Level table that [addr, end)
// covers, then the Level table itself when the whole span it covers lies
// between floor and ceiling: a neighbour may still use the rest.
template <typename Level>
void free_table_range(struct mmu_gather *tlb, typename Level::Parent *parent, unsigned long addr,
		      unsigned long end, unsigned long floor, unsigned long ceiling)
{
	const unsigned long start = addr;
	for_each_table_entry<Level>(Level::offset(parent, addr), addr, end,
				    [&](typename Level::Entry *entry, unsigned long from, unsigned long next) {
					    if constexpr (Level::BOTTOM)
						    free_pte_range(tlb, entry);
					    else
						    free_table_range<typename Level::Lower>(tlb, entry, from, next,
											    floor, ceiling);
					    return 0;
				    });
	if constexpr (!std::is_same_v<Level, PgdLevel>) {
		if ((start & Level::TABLE_MASK) < floor)
			return;
		if (ceiling) {
			ceiling &= Level::TABLE_MASK;
			if (!ceiling)
				return;
		}
		if (end - 1 > ceiling - 1)
			return;
		Level::free_table(tlb, parent, start & Level::TABLE_MASK);
	}
}

} // namespace

extern "C" void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
			       unsigned long floor, unsigned long ceiling)
{
	// A table goes only when the whole range it covers lies between
	// floor and ceiling: neighbours may still use the rest.
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;

	free_table_range<PgdLevel>(tlb, tlb->mm, addr, end, floor, ceiling);
}

extern "C" void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
			      unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;

		unlink_anon_vmas(vma);
		unlink_file_vma(vma);

		if (vma->vm_flags & VMA_HUGETLB) {
			free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		} else {
			// Neighbours within one PMD's reach are freed together.
			while (next && next->vm_start <= vma->vm_end + PMD_SIZE && !(next->vm_flags & VMA_HUGETLB)) {
				vma = next;
				next = vma->vm_next;
				unlink_anon_vmas(vma);
				unlink_file_vma(vma);
			}
			free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		}
		vma = next;
	}
}

// ---- Faults ----------------------------------------------------------------

namespace {

// A new anonymous page for vma at address, on the node its policy gives:
// zeroed, or a copy of src.
struct page *alloc_user_page(struct vm_area_struct *vma, unsigned long address, bool zeroed)
{
	gfp_t gfp = GFP_HIGHUSER_MOVABLE;
	if (zeroed)
		gfp = gfp | gfp_t(GFP_ZERO);
	return alloc_pages_vma(gfp, 0, vma, address, NUMA_NO_NODE);
}

// Copies the user page at va (faults disabled); a page that cannot be
// read is cleared instead.
void cow_user_page(struct page *dst, struct page *src, unsigned long va)
{
	void *kaddr = page_address(dst);
	if (src) {
		copy_page(kaddr, page_address(src));
		return;
	}
	preempt_disable();
	unsigned long left = __copy_from_user(kaddr, reinterpret_cast<const void __user *>(va & PAGE_MASK), PAGE_SIZE);
	preempt_enable();
	if (left)
		clear_page(kaddr);
}

// The lowest page of a grows-down stack: the neighbour below must grow
// down too or the stack must be able to grow.
int check_stack_guard_page(struct vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	if ((vma->vm_flags & VMA_GROWS_DOWN) && address == vma->vm_start) {
		struct vm_area_struct *prev = vma->vm_prev;
		if (prev && prev->vm_end == address)
			return (prev->vm_flags & VMA_GROWS_DOWN) ? 0 : -ENOMEM;
		return expand_downwards(vma, address - PAGE_SIZE) < 0 ? -ENOMEM : 0;
	}
	return 0;
}

unsigned int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			       pte_t *page_table, pmd_t *pmd, unsigned int flags)
{
	spinlock_t *ptl;

	if (check_stack_guard_page(vma, address) < 0)
		return FR_SIGSEGV;

	if (!(flags & FLT_WRITE)) {
		pte_t entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
		page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
		if (pte_none(*page_table))
			set_pte_at(mm, address, page_table, entry);
		pte_unmap_unlock(page_table, ptl);
		return 0;
	}

	if (anon_vma_prepare(vma))
		return FR_OOM;
	struct page *page = alloc_user_page(vma, address, true);
	if (!page)
		return FR_OOM;
	// Nobody else can see the page yet.
	__SetPageUptodate(page);
	if (mem_cgroup_charge_anon(page, mm, GFP_KERNEL)) {
		put_page(page);
		return FR_OOM;
	}

	// Dirty in both senses: the soft-dirty bit is how a tracker of
	// written pages learns of a page first written here.
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	if (vma->vm_flags & VMA_WRITE)
		entry = pte_mkwrite(pte_mkdirty_soft(entry));

	page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!pte_none(*page_table)) {
		pte_unmap_unlock(page_table, ptl);
		mem_cgroup_uncharge_page(page);
		put_page(page);
		return 0;
	}
	add_mm_counter_fast(mm, MM_ANONPAGES, 1);
	page_add_new_anon_rmap(page, vma, address);
	set_pte_at(mm, address, page_table, entry);
	pte_unmap_unlock(page_table, ptl);
	return 0;
}

// ---- File-backed faults and fault-around ----

} // namespace

extern "C" {
// The fault-around window in bytes: a power of two from one page (off)
// to one page table (512 pages).
unsigned long fault_around_bytes = 65536;

int fault_around_bytes_get(void *, u64 *val)
{
	*val = fault_around_bytes;
	return 0;
}

// Stores the largest power of two not above val, at least one page; more
// than one page table is refused.
int fault_around_bytes_set(void *, u64 val)
{
	if (val / PAGE_SIZE > PTRS_PER_PTE)
		return -EINVAL;
	if (val > PAGE_SIZE)
		fault_around_bytes = 1UL << (63 - __builtin_clzll(val));
	else
		fault_around_bytes = PAGE_SIZE;
	return 0;
}

} // extern "C"

namespace {

int fault_around_bytes_open(struct inode *inode, struct file *file)
{
	return simple_attr_open(inode, file, fault_around_bytes_get, fault_around_bytes_set, "%llu\n");
}

constinit const struct file_operations fault_around_bytes_fops = {
	.llseek = generic_file_llseek,
	.read = simple_attr_read,
	.write = simple_attr_write,
	.open = fault_around_bytes_open,
	.release = simple_attr_release,
};

// The window is tunable at run time through debugfs; without the file
// the default window stays, so a failure only warns.
int __init fault_around_debugfs()
{
	if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
		pr_warn("Failed to create fault_around_bytes in debugfs\n");
	return 0;
}
late_initcall(fault_around_debugfs);

} // namespace

extern "C" {

// Installs a page in an entry whose lock the caller holds and which it
// found unchanged; the entry keeps the caller's page reference.
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte, bool write,
		bool anon)
{
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	if (write)
		entry = maybe_mkwrite(pte_mkdirty_soft(entry), vma);
	if (anon) {
		add_mm_counter_fast(vma->vm_mm, MM_ANONPAGES, 1);
		page_add_new_anon_rmap(page, vma, address);
	} else {
		add_mm_counter_fast(vma->vm_mm, MM_FILEPAGES, 1);
		page_add_file_rmap(page);
	}
	set_pte_at(vma->vm_mm, address, pte, entry);
}

// Unmaps the pages of a file range from every mapping of the file:
// holelen 0 means to the end of the file; even_cows also takes private
// copies of the range's pages.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows)
{
	const pgoff_t hba = static_cast<pgoff_t>(holebegin) >> PAGE_SHIFT;
	pgoff_t hlen = static_cast<pgoff_t>(holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct zap_details details = {};
	details.check_mapping = even_cows ? nullptr : mapping;
	details.nonlinear_vma = nullptr;
	details.first_index = hba;
	details.last_index = hba + hlen - 1;
	if (!hlen || details.last_index < details.first_index)
		details.last_index = ~0UL;

	MutexGuard guard(mapping->i_mmap_mutex);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, details.first_index, details.last_index)
	{
		const pgoff_t vba = vma->vm_pgoff;
		const pgoff_t vea = vba + vma_pages(vma) - 1;
		const pgoff_t zba = max(details.first_index, vba);
		const pgoff_t zea = min(details.last_index, vea);
		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
				      &details);
	}
	// A nonlinear mapping may map any index anywhere: zap it whole, the
	// details selecting its pages by index.
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear)
	{
		details.nonlinear_vma = vma;
		zap_page_range_single(vma, vma->vm_start, vma->vm_end - vma->vm_start, &details);
	}
}
EXPORT_SYMBOL(unmap_mapping_range);
}

namespace {

inline unsigned long fault_around_pages() { return fault_around_bytes >> PAGE_SHIFT; }
inline unsigned long fault_around_mask() { return ~(fault_around_bytes - 1) & PAGE_MASK; }

// The fault slot's page, locked and referenced, or the slot's result.
unsigned int __do_fault(struct vm_area_struct *vma, unsigned long address, pgoff_t pgoff, unsigned int flags,
			struct page **page)
{
	struct vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void __user *>(address & PAGE_MASK);
	vmf.pgoff = pgoff;
	vmf.flags = flags;
	vmf.page = nullptr;

	unsigned int ret = static_cast<unsigned int>(vma->vm_ops->fault(vma, &vmf));
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
		return ret;
	if (unlikely(PageHWPoison(vmf.page))) {
		if (ret & FR_LOCKED)
			unlock_page(vmf.page);
		put_page(vmf.page);
		return FR_HWPOISON;
	}
	if (unlikely(!(ret & FR_LOCKED)))
		lock_page(vmf.page);
	*page = vmf.page;
	return ret;
}

// Asks a shared writable mapping's owner before its page is written:
// the result bits, with the page locked; 0 when it was truncated.
unsigned int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address)
{
	struct vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void __user *>(address & PAGE_MASK);
	vmf.pgoff = page->index;
	vmf.flags = FLT_WRITE | FLT_MKWRITE;
	vmf.page = page;

	unsigned int ret = static_cast<unsigned int>(vma->vm_ops->page_mkwrite(vma, &vmf));
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE)))
		return ret;
	if (unlikely(!(ret & FR_LOCKED))) {
		lock_page(page);
		if (!page->mapping) {
			unlock_page(page);
			return 0; // the fault is retried
		}
		ret |= FR_LOCKED;
	}
	return ret;
}

// Maps the cached, up-to-date pages around a read fault in one pass.
void do_fault_around(struct vm_area_struct *vma, unsigned long address, pte_t *pte, pgoff_t pgoff,
		     unsigned int flags)
{
	const unsigned long nr_pages = fault_around_pages();
	unsigned long start_addr = max(address & fault_around_mask(), vma->vm_start);
	const unsigned long off = ((address - start_addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	pte -= off;
	pgoff -= off;

	// Never past this page table, the mapping or the window.
	pgoff_t max_pgoff = pgoff - ((start_addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
	max_pgoff = min(max_pgoff, vma_pages(vma) + vma->vm_pgoff - 1);
	max_pgoff = min(max_pgoff, pgoff + nr_pages - 1);

	// Skip the entries that are already filled.
	while (!pte_none(*pte)) {
		if (++pgoff > max_pgoff)
			return;
		start_addr += PAGE_SIZE;
		if (start_addr >= vma->vm_end)
			return;
		pte++;
	}

	struct vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void __user *>(start_addr);
	vmf.pte = pte;
	vmf.pgoff = pgoff;
	vmf.max_pgoff = max_pgoff;
	vmf.flags = flags;
	vma->vm_ops->map_pages(vma, &vmf);
}

// Locks the entry of address for the page a fault brought in. When the
// entry no longer holds orig_pte (another thread handled the fault
// meanwhile), unlocks it again, releases fault_page (locked, referenced) and
// returns null.
__always_inline pte_t *lock_unchanged_pte(struct mm_struct *mm, pmd_t *pmd, unsigned long address,
					 pte_t orig_pte, struct page *fault_page, spinlock_t **ptl)
{
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, ptl);
	if (likely(pte_val(*pte) == pte_val(orig_pte)))
		return pte;
	pte_unmap_unlock(pte, *ptl);
	unlock_page(fault_page);
	put_page(fault_page);
	return nullptr;
}

unsigned int do_read_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			   pgoff_t pgoff, unsigned int flags, pte_t orig_pte)
{
	struct page *fault_page;
	spinlock_t *ptl;
	pte_t *pte;

	if (vma->vm_ops->map_pages && !(flags & FLT_NONLINEAR) && fault_around_pages() > 1) {
		pte = pte_offset_map_lock(mm, pmd, address, &ptl);
		do_fault_around(vma, address, pte, pgoff, flags);
		if (pte_val(*pte) != pte_val(orig_pte)) {
			// The window mapped the faulting page.
			pte_unmap_unlock(pte, ptl);
			return 0;
		}
		pte_unmap_unlock(pte, ptl);
	}

	unsigned int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
		return ret;

	pte = lock_unchanged_pte(mm, pmd, address, orig_pte, fault_page, &ptl);
	if (!pte)
		return ret;
	do_set_pte(vma, address, fault_page, pte, false, false);
	unlock_page(fault_page);
	pte_unmap_unlock(pte, ptl);
	return ret;
}

unsigned int do_cow_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			  pgoff_t pgoff, unsigned int flags, pte_t orig_pte)
{
	struct page *fault_page;
	spinlock_t *ptl;

	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	// Not zeroed: the copy overwrites it whole.
	struct page *new_page = alloc_user_page(vma, address, false);
	if (!new_page)
		return FR_OOM;
	if (mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL)) {
		put_page(new_page);
		return FR_OOM;
	}

	unsigned int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))) {
		mem_cgroup_uncharge_page(new_page);
		put_page(new_page);
		return ret;
	}
	cow_user_page(new_page, fault_page, address);
	__SetPageUptodate(new_page);

	pte_t *pte = lock_unchanged_pte(mm, pmd, address, orig_pte, fault_page, &ptl);
	if (!pte) {
		mem_cgroup_uncharge_page(new_page);
		put_page(new_page);
		return ret;
	}
	do_set_pte(vma, address, new_page, pte, true, true);
	pte_unmap_unlock(pte, ptl);
	unlock_page(fault_page);
	put_page(fault_page);
	return ret;
}

unsigned int do_shared_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			     pgoff_t pgoff, unsigned int flags, pte_t orig_pte)
{
	struct page *fault_page;
	spinlock_t *ptl;

	unsigned int ret = __do_fault(vma, address, pgoff, flags, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
		return ret;

	// The owner may prepare the page for writing (allocate blocks...).
	if (vma->vm_ops->page_mkwrite) {
		unlock_page(fault_page);
		const unsigned int tmp = do_page_mkwrite(vma, fault_page, address);
		if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
			put_page(fault_page);
			return tmp;
		}
	}

	pte_t *pte = lock_unchanged_pte(mm, pmd, address, orig_pte, fault_page, &ptl);
	if (!pte)
		return ret;
	do_set_pte(vma, address, fault_page, pte, true, false);
	pte_unmap_unlock(pte, ptl);

	const bool dirtied = set_page_dirty(fault_page) != 0;
	struct address_space *mapping = fault_page->mapping;
	unlock_page(fault_page);
	if ((dirtied || vma->vm_ops->page_mkwrite) && mapping)
		balance_dirty_pages_ratelimited(mapping);
	if (vma->vm_file && !vma->vm_ops->page_mkwrite)
		file_update_time(vma->vm_file);
	return ret;
}

// Faults on mappings with a fault slot: read faults map the object's
// page (with its cached neighbours), write faults on private mappings map
// a private copy, write faults on shared mappings map the page writable
// and dirty it.
unsigned int do_linear_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			     pmd_t *pmd, unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
	if (!(flags & FLT_WRITE))
		return do_read_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
	if (!(vma->vm_flags & VMA_SHARED))
		return do_cow_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
	return do_shared_fault(mm, vma, address, pmd, pgoff, flags, orig_pte);
}

// ---- end of the file-backed faults ----

// Takes a reference on the page hinted at, counts the hint and asks the
// mapping's policy where the page belongs: the node, or -1 when it is well
// placed.
int numa_migrate_prep(struct page *page, struct vm_area_struct *vma, unsigned long addr, int page_nid,
		      int *flags)
{
	get_page(page);
	count_vm_event(NUMA_HINT_FAULTS);
	if (page_nid == numa_node_id()) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		*flags |= NHF_LOCAL;
	}
	return mpol_misplaced(page, vma, addr);
}

// A NUMA-hinting fault: the entry becomes present again, the page may
// move to the node that touched it, and the scheduler hears of the fault.
unsigned int do_numa_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t entry,
			  pte_t *ptep, pmd_t *pmd)
{
	int flags = 0;
	int last_cpupid;
	int page_nid;
	int target_nid;
	struct page *page;
	{
		SpinLockGuard guard(*pte_lockptr(mm, pmd));
		if (pte_val(*ptep) != pte_val(entry))
			return 0;
		entry = __pte((pte_val(entry) & ~_PAGE_NUMA) | _PAGE_PRESENT | _PAGE_ACCESSED);
		set_pte_at(mm, address, ptep, entry);
		// The zero page's entries are special: no page comes back.
		page = vm_normal_page(vma, address, entry);
		if (!page)
			return 0;
		// A read-only entry keeps a task out of another's group: shared
		// libraries would otherwise join everything.
		if (!pte_write(entry))
			flags |= NHF_NO_GROUP;
		if (page_mapcount(page) > 1 && (vma->vm_flags & VMA_SHARED))
			flags |= NHF_SHARED;
		last_cpupid = page_cpupid_last(page);
		page_nid = page_to_nid(page);
		target_nid = numa_migrate_prep(page, vma, address, page_nid, &flags);
	}
	if (target_nid == -1) {
		put_page(page);
	} else if (migrate_misplaced_page(page, vma, target_nid)) {
		// The reference went with the page either way.
		page_nid = target_nid;
		flags |= NHF_MIGRATED;
	}
	task_numa_fault(last_cpupid, page_nid, 1, flags);
	return 0;
}

// A fault on a swap entry: find the slot's page in the swap cache or read
// it (with its neighbours), then map it in place of the entry if the entry
// is still the one first read.
unsigned int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *,
			  pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
	const swp_entry_t entry = pte_to_swp_entry(orig_pte);
	if (unlikely(non_swap_entry(entry))) {
		if (swp_entry_is_migration(entry)) {
			// The page is being moved: wait for its lock, then the
			// fault is retried on whatever entry stands then.
			migration_entry_wait(mm, pmd, address);
			return 0;
		}
		if (swp_entry_is_hwpoison(entry))
			return FR_HWPOISON;
		print_bad_pte(vma, address, orig_pte, nullptr);
		return FR_SIGBUS;
	}

	unsigned int ret = 0;
	struct page *page;
	{
		// Block-I/O waits until the page is locked, the page lock's
		// included, are swap-in waits; the charge and the copy after
		// it are not.
		DelayacctSwapinScope swapin;
		page = lookup_swap_cache(entry);
		if (!page) {
			page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
			if (!page) {
				// Out of memory, unless another thread mapped the page
				// meanwhile.
				spinlock_t *ptl;
				pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
				if (likely(pte_val(*pte) == pte_val(orig_pte)))
					ret = FR_OOM;
				pte_unmap_unlock(pte, ptl);
				return ret;
			}
			ret = FR_MAJOR;
			count_vm_event(PGMAJFAULT);
			mem_cgroup_count_vm_event(mm, PGMAJFAULT);
		} else if (PageHWPoison(page)) {
			page_cache_release(page);
			return FR_HWPOISON;
		}

		if (!lock_page_or_retry(page, mm, flags)) {
			page_cache_release(page);
			return ret | FR_RETRY;
		}
	}
	// The slot was freed and the page left the cache meanwhile: the
	// fault will recur on whatever the entry now is.
	struct page *swapcache = page;
	auto drop_page = [&] {
		if (page != swapcache) {
			unlock_page(page);
			page_cache_release(page);
		}
		unlock_page(swapcache);
		page_cache_release(swapcache);
	};
	if (unlikely(!PageSwapCache(page) || page->private_ != entry.val)) {
		drop_page();
		return ret;
	}
	// A merged page being unmerged, or a page another mapping's
	// anon_vma owns, is mapped here as a copy of its own (locked).
	page = ksm_might_need_to_copy(swapcache, vma, address);
	if (unlikely(!page)) {
		page = swapcache;
		drop_page();
		return FR_OOM;
	}
	struct mem_cgroup *memcg;
	if (mem_cgroup_try_charge_swapin(mm, page, GFP_KERNEL, &memcg)) {
		drop_page();
		return FR_OOM;
	}

	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (unlikely(pte_val(*pte) != pte_val(orig_pte))) {
		pte_unmap_unlock(pte, ptl);
		mem_cgroup_cancel_charge_swapin(memcg);
		drop_page();
		return ret;
	}
	if (unlikely(!PageUptodate(page))) {
		pte_unmap_unlock(pte, ptl);
		mem_cgroup_cancel_charge_swapin(memcg);
		drop_page();
		return FR_SIGBUS;
	}

	add_mm_counter_fast(mm, MM_ANONPAGES, 1);
	add_mm_counter_fast(mm, MM_SWAPENTS, -1);
	pte_t new_pte = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	int exclusive = 0;
	if ((flags & FLT_WRITE) && reuse_swap_page(page)) {
		new_pte = maybe_mkwrite(pte_mkdirty_soft(new_pte), vma);
		flags &= ~FLT_WRITE;
		ret |= FR_WRITE;
		exclusive = 1;
	}
	if (pte_swp_soft_dirty(orig_pte))
		new_pte = __pte(pte_val(new_pte) | PTE_SOFT_DIRTY);
	set_pte_at(mm, address, pte, new_pte);
	if (page == swapcache)
		do_page_add_anon_rmap(page, vma, address, exclusive);
	else
		page_add_new_anon_rmap(page, vma, address);
	// Committed after the mapping, so that the page is not uncharged as
	// unmapped meanwhile.
	mem_cgroup_commit_charge_swapin(page, memcg);
	swap_free(entry);
	// Swap is short, or the page is to stay: its slot is not kept.
	if (vm_swap_full() || (vma->vm_flags & VMA_LOCKED) || PageMlocked(page))
		try_to_free_swap(page);
	unlock_page(page);
	if (page != swapcache) {
		// The copy is mapped: the swap-cache page is not.
		unlock_page(swapcache);
		page_cache_release(swapcache);
	}
	// The fault-mapped page keeps the reference lookup or readahead took.

	if (flags & FLT_WRITE) {
		ret |= do_wp_page(mm, vma, address, pte, pmd, ptl, new_pte);
		if (ret & FR_ERROR)
			ret &= FR_ERROR;
		return ret;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

unsigned int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			      pte_t *pte, pmd_t *pmd, unsigned int flags)
{
	pte_t entry = __pte(READ_ONCE(pte->pte));

	if (!pte_present(entry)) {
		if (pte_none(entry)) {
			if (vma->vm_ops && vma->vm_ops->fault) {
				unsigned long pgoff = linear_page_index(vma, address & PAGE_MASK);
				return do_linear_fault(mm, vma, address, pmd, pgoff, flags, entry);
			}
			return do_anonymous_page(mm, vma, address, pte, pmd, flags);
		}
		if (pte_file(entry)) {
			if (!(vma->vm_flags & VMA_NONLINEAR) || !vma->vm_ops || !vma->vm_ops->fault) {
				print_bad_pte(vma, address, entry, nullptr);
				return FR_SIGBUS;
			}
			return do_linear_fault(mm, vma, address, pmd, pte_pfn(entry), flags | FLT_NONLINEAR, entry);
		}
		return do_swap_page(mm, vma, address, pte, pmd, flags, entry);
	}

	if (pte_numa(entry))
		return do_numa_page(mm, vma, address, entry, pte, pmd);

	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	if (pte_val(*pte) != pte_val(entry)) {
		spin_unlock(ptl);
		return 0;
	}
	if (flags & FLT_WRITE) {
		if (!pte_write(entry))
			return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
		entry = pte_mkdirty_soft(entry);
	}
	entry = pte_mkyoung(entry);
	ptep_set_access_flags(vma, address, pte, entry, (flags & FLT_WRITE) != 0);
	spin_unlock(ptl);
	return 0;
}

unsigned int __handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			       unsigned int flags)
{
	if (vma->vm_flags & VMA_HUGETLB)
		return hugetlb_fault(mm, vma, address, flags);

	pmd_t *pmd = alloc_pmd_path(mm, address);
	if (!pmd)
		return FR_OOM;
	pmd_t value = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(value) && transparent_hugepage_enabled(vma)) {
		// Private anonymous memory may take a whole huge page.
		if (!vma->vm_ops) {
			const unsigned int ret = do_huge_pmd_anonymous_page(mm, vma, address, pmd, flags);
			if (!(ret & FR_FALLBACK))
				return ret;
		}
	} else if (pmd_trans_huge(value)) {
		// Wait out a split: the access faults again after it.
		if (pmd_trans_splitting(value))
			return 0;
		if (pmd_numa(value))
			return do_huge_pmd_numa_page(mm, vma, address, value, pmd);
		if ((flags & FLT_WRITE) && !pmd_write(value)) {
			const unsigned int ret = do_huge_pmd_wp_page(mm, vma, address, pmd, value);
			if (!(ret & FR_FALLBACK))
				return ret;
		} else {
			huge_pmd_set_accessed(mm, vma, address, pmd, value, (flags & FLT_WRITE) != 0);
			return 0;
		}
	}
	// A huge entry that fell back was split; one made meanwhile by
	// another thread is left to the hardware to retry.
	if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, address))
		return FR_OOM;
	if (pmd_trans_huge(__pmd(READ_ONCE(pmd->pmd))))
		return 0;
	pte_t *pte = pte_offset_map(pmd, address);
	return handle_pte_fault(mm, vma, address, pte, pmd, flags);
}

} // namespace

namespace {

// Makes the entry writable in place: the page stays. A page of a shared
// writable mapping (dirty_page, referenced) is dirtied through its mapping,
// so that writeback finds it tagged; page_mkwrite says the owner's
// page_mkwrite ran and left it locked with a reference of the call's own.
unsigned int wp_page_reuse(struct vm_area_struct *vma, unsigned long address, pte_t *page_table, spinlock_t *ptl,
			   pte_t orig_pte, struct page *old_page, struct page *dirty_page, bool page_mkwrite)
{
	if (old_page)
		page_cpupid_xchg_last(old_page, (1 << 17) - 1);
	pte_t entry = pte_mkyoung(pte_mkdirty_soft(orig_pte));
	entry = maybe_mkwrite(entry, vma);
	ptep_set_access_flags(vma, address, page_table, entry, 1);
	pte_unmap_unlock(page_table, ptl);
	if (!dirty_page)
		return FR_WRITE;
	// The page is dirtied through its mapping, so that writeback
	// finds it tagged.
	struct address_space *mapping;
	if (page_mkwrite) {
		// Locked, with the reference taken for the call too.
		put_page(dirty_page);
		mapping = dirty_page->mapping;
		set_page_dirty(dirty_page);
		unlock_page(dirty_page);
		put_page(dirty_page);
		if (mapping)
			balance_dirty_pages_ratelimited(mapping);
	} else {
		lock_page(dirty_page);
		const bool dirtied = set_page_dirty(dirty_page) != 0;
		mapping = dirty_page->mapping;
		unlock_page(dirty_page);
		if (dirtied && mapping)
			balance_dirty_pages_ratelimited(mapping);
		if (vma->vm_file)
			vma_do_file_update_time(vma, __func__, __LINE__);
		put_page(dirty_page);
	}
	return FR_WRITE;
}

// Breaks copy-on-write: a copy of the page (a zeroed page in place of the
// zero page) takes the entry when the entry is still unchanged under the
// lock taken again. Called with the entry mapped and locked.
unsigned int wp_page_copy(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			  pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte, struct page *old_page)
{
	if (old_page)
		get_page(old_page);
	pte_unmap_unlock(page_table, ptl);

	if (anon_vma_prepare(vma)) {
		if (old_page)
			put_page(old_page);
		return FR_OOM;
	}
	struct page *new_page;
	if (is_zero_pfn(pte_pfn(orig_pte))) {
		new_page = alloc_user_page(vma, address, true);
	} else {
		new_page = alloc_user_page(vma, address, false);
		if (new_page)
			cow_user_page(new_page, old_page, address);
	}
	if (!new_page) {
		if (old_page)
			put_page(old_page);
		return FR_OOM;
	}
	__SetPageUptodate(new_page);
	if (mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL)) {
		put_page(new_page);
		if (old_page)
			put_page(old_page);
		return FR_OOM;
	}

	unsigned long mmun_start = address & PAGE_MASK;
	unsigned long mmun_end = mmun_start + PAGE_SIZE;
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);

	unsigned int ret = 0;
	page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (pte_val(*page_table) == pte_val(orig_pte)) {
		if (old_page) {
			if (!PageAnon(old_page)) {
				add_mm_counter_fast(mm, MM_FILEPAGES, -1);
				add_mm_counter_fast(mm, MM_ANONPAGES, 1);
			}
		} else {
			add_mm_counter_fast(mm, MM_ANONPAGES, 1);
		}
		pte_t entry = pfn_pte(page_to_pfn(new_page), vma->vm_page_prot);
		entry = maybe_mkwrite(pte_mkdirty_soft(entry), vma);
		// No TLB may still translate to the old page once the new
		// entry is visible.
		ptep_clear_flush(vma, address, page_table);
		page_add_new_anon_rmap(new_page, vma, address);
		mmu_notifier_change_pte(mm, address, entry);
		set_pte_at(mm, address, page_table, entry);
		if (old_page) {
			page_remove_rmap(old_page);
			// The reference the entry held.
			put_page(old_page);
		}
		new_page = nullptr;
		ret = FR_WRITE;
	}
	pte_unmap_unlock(page_table, ptl);
	if (new_page) {
		mem_cgroup_uncharge_page(new_page);
		put_page(new_page);
	}
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	if (old_page) {
		// A locked mapping no longer maps the old page: it may leave the
		// unevictable list unless another locked mapping still holds it.
		if (ret == FR_WRITE && (vma->vm_flags & VMA_LOCKED)) {
			lock_page(old_page);
			munlock_vma_page(old_page);
			unlock_page(old_page);
		}
		put_page(old_page);
	}
	return ret;
}

} // namespace

extern "C" unsigned int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				   pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte)
{
	struct page *old_page = vm_normal_page(vma, address, orig_pte);
	struct page *dirty_page = nullptr;
	bool page_mkwrite = false;
	bool reuse = false;

	if (!old_page) {
		reuse = (vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED);
	} else if (PageAnon(old_page) && !PageKsm(old_page)) {
		// The page is this mapping's alone when it is mapped once and
		// its swap slot (if any) has no other user; the page lock keeps
		// the swap cache still while that is decided.
		if (!trylock_page(old_page)) {
			get_page(old_page);
			pte_unmap_unlock(page_table, ptl);
			lock_page(old_page);
			page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
			if (pte_val(*page_table) != pte_val(orig_pte)) {
				unlock_page(old_page);
				pte_unmap_unlock(page_table, ptl);
				put_page(old_page);
				return 0;
			}
			put_page(old_page);
		}
		if (reuse_swap_page(old_page)) {
			page_move_anon_rmap(old_page, vma, address);
			reuse = true;
		}
		unlock_page(old_page);
	} else if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED)) {
		// The owner may prepare the page for writing (allocate blocks,
		// wait for writeback); it sleeps, so the entry is checked
		// again afterwards. It returns with the page locked.
		if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
			get_page(old_page);
			pte_unmap_unlock(page_table, ptl);
			const unsigned int tmp = do_page_mkwrite(vma, old_page, address);
			if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
				put_page(old_page);
				return tmp;
			}
			page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
			if (pte_val(*page_table) != pte_val(orig_pte)) {
				unlock_page(old_page);
				pte_unmap_unlock(page_table, ptl);
				put_page(old_page);
				return 0;
			}
			page_mkwrite = true;
		}
		dirty_page = old_page;
		get_page(dirty_page);
		reuse = true;
	}

	if (reuse)
		return wp_page_reuse(vma, address, page_table, ptl, orig_pte, old_page, dirty_page, page_mkwrite);

	return wp_page_copy(mm, vma, address, page_table, pmd, ptl, orig_pte, old_page);
}

extern "C" unsigned int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
					unsigned int flags)
{
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	mem_cgroup_count_vm_event(mm, PGFAULT);
	check_sync_rss_stat(current);
	// A charge that fails in a user fault may record a group OOM, which
	// is handled once the fault has unwound.
	if (flags & FLT_USER)
		mem_cgroup_oom_enable();
	unsigned int ret = __handle_mm_fault(mm, vma, address, flags);
	if (flags & FLT_USER) {
		mem_cgroup_oom_disable();
		if (task_in_memcg_oom(current) && !(ret & FR_OOM))
			mem_cgroup_oom_synchronize(false);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(handle_mm_fault);
