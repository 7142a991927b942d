// The page tables of huge-page mappings and the operations on them: one
// PMD entry (2 MiB) or PUD entry (1 GiB) with the page-size bit maps each
// huge page. Lookup and allocation, unmapping, protection change, the
// copy at fork, the get_user_pages walk, and the faults with their
// copy-on-write.
//
// Lock order: fault mutex → page lock of the page-cache page → entry
// lock → page lock of the mapped page (trylock only).
#include <varno/hugetlb.h>

#include <asm/hugetlb.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/export.h>
#include <varno/jhash.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swapops.h>

extern "C" {
struct mutex *htlb_fault_mutex_table;
unsigned int num_fault_mutexes;

spinlock_t *huge_pte_lockptr(struct hstate *h, struct mm_struct *mm, pte_t *pte)
{
	if (huge_page_size(h) == PMD_SIZE)
		return pmd_lockptr(mm, reinterpret_cast<pmd_t *>(pte));
	return &mm->page_table_lock;
}
}

namespace {

pte_t huge_ptep_get(pte_t *ptep)
{
	return __pte(READ_ONCE(ptep->pte));
}

void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	set_pte_at(mm, addr, ptep, pte);
}

pte_t huge_ptep_get_and_clear(struct mm_struct *, unsigned long, pte_t *ptep)
{
	return __pte(xchg(&ptep->pte, 0UL));
}

void huge_ptep_clear_flush(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	huge_ptep_get_and_clear(vma->vm_mm, addr, ptep);
	flush_tlb_mm_range(vma->vm_mm, addr, addr + huge_page_size(hstate_vma(vma)), VMA_HUGETLB);
}

bool pte_same(pte_t a, pte_t b)
{
	return pte_val(a) == pte_val(b);
}

bool huge_pte_none(pte_t pte)
{
	return pte_none(pte);
}

bool is_hugetlb_entry_migration(pte_t pte)
{
	if (huge_pte_none(pte) || pte_present(pte) || (pte_val(pte) & PTE_FILE))
		return false;
	return swp_entry_is_migration(pte_to_swp_entry(pte));
}

bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
	if (huge_pte_none(pte) || pte_present(pte) || (pte_val(pte) & PTE_FILE))
		return false;
	return swp_entry_is_hwpoison(pte_to_swp_entry(pte));
}

pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, bool writable)
{
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	if (writable)
		entry = pte_mkdirty_soft(pte_mkwrite(entry));
	else
		entry = pte_wrprotect(entry);
	return pte_mkhuge(pte_mkyoung(entry));
}

void set_huge_ptep_writable(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t entry = pte_mkwrite(pte_mkdirty_soft(huge_ptep_get(ptep)));
	if (ptep_set_access_flags(vma, address, ptep, entry, 1))
		flush_tlb_page(vma, address);
}

pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	return (reinterpret_cast<unsigned long>(vma->vm_private_data) & flag) != 0;
}

void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	vma->vm_private_data =
		reinterpret_cast<void *>(reinterpret_cast<unsigned long>(vma->vm_private_data) | flags);
}

u32 fault_mutex_hash(struct hstate *h, struct mm_struct *mm, struct vm_area_struct *vma,
		     struct address_space *mapping, pgoff_t idx, unsigned long address)
{
	unsigned long key[2];
	if (vma->vm_flags & VMA_SHARED) {
		key[0] = reinterpret_cast<unsigned long>(mapping);
		key[1] = idx;
	} else {
		key[0] = reinterpret_cast<unsigned long>(mm);
		key[1] = address >> huge_page_shift(h);
	}
	const u32 hash = jhash2(reinterpret_cast<const u32 *>(key), static_cast<u32>(sizeof(key) / 4), 0);
	return hash & (num_fault_mutexes - 1);
}

// The page-cache page of idx in vma's file, locked, or NULL.
struct page *hugetlbfs_pagecache_page(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	return find_lock_page(mapping, vma_hugecache_offset(h, vma, address));
}

bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct page *page = find_get_page(mapping, vma_hugecache_offset(h, vma, address));
	if (page)
		put_page(page);
	return page != nullptr;
}

// Takes the page away from every other mapping of the file range that
// does not own a reservation: the owner's copy-on-write must not fail.
void unmap_ref_private(struct mm_struct *, struct vm_area_struct *vma, struct page *page, unsigned long address)
{
	struct hstate *h = hstate_vma(vma);
	address &= huge_page_mask(h);
	const pgoff_t pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	struct address_space *mapping = file_inode(vma->vm_file)->i_mapping;

	MutexGuard guard(mapping->i_mmap_mutex);
	struct vm_area_struct *iter_vma;
	vma_interval_tree_foreach(iter_vma, &mapping->i_mmap, pgoff, pgoff) {
		if (iter_vma == vma)
			continue;
		if (!is_vma_resv_set(iter_vma, HPAGE_RESV_OWNER))
			unmap_hugepage_range(iter_vma, address, address + huge_page_size(h), page);
	}
}

// Entered and left with the entry lock held.
unsigned int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			 pte_t pte, struct page *pagecache_page, SpinLockGuard &ptl)
{
	struct hstate *h = hstate_vma(vma);
	int outside_reserve = 0;
	struct page *old_page = pfn_to_page(pte_pfn(pte));

retry_avoidcopy:
	if (page_mapcount(old_page) == 1 && PageAnon(old_page)) {
		page_move_anon_rmap(old_page, vma, address);
		set_huge_ptep_writable(vma, address, ptep);
		return 0;
	}

	// The owner's reservation for this index was used by an earlier
	// copy or fault: this copy comes from outside the reserve.
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && old_page != pagecache_page)
		outside_reserve = 1;

	get_page(old_page);
	ptl.unlock();
	struct page *new_page = alloc_huge_page(vma, address, outside_reserve);

	if (IS_ERR(new_page)) {
		const long err = PTR_ERR(new_page);
		put_page(old_page);
		if (outside_reserve) {
			BUG_ON(huge_pte_none(pte));
			unmap_ref_private(mm, vma, old_page, address);
			BUG_ON(huge_pte_none(pte));
			ptl.relock();
			ptep = huge_pte_offset(mm, address & huge_page_mask(h));
			if (likely(ptep && pte_same(huge_ptep_get(ptep), pte)))
				goto retry_avoidcopy;
			return 0;
		}
		ptl.relock();
		return err == -ENOMEM ? FR_OOM : FR_SIGBUS;
	}

	if (unlikely(anon_vma_prepare(vma))) {
		put_page(new_page);
		put_page(old_page);
		ptl.relock();
		return FR_OOM;
	}

	copy_user_huge_page(new_page, old_page, address, vma, pages_per_huge_page(h));
	SetPageUptodate(new_page);

	const unsigned long mmun_start = address & huge_page_mask(h);
	const unsigned long mmun_end = mmun_start + huge_page_size(h);
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	ptl.relock();
	ptep = huge_pte_offset(mm, address & huge_page_mask(h));
	if (likely(ptep && pte_same(huge_ptep_get(ptep), pte))) {
		ClearPagePrivate(new_page);
		huge_ptep_clear_flush(vma, address, ptep);
		set_huge_pte_at(mm, address, ptep, make_huge_pte(vma, new_page, true));
		page_remove_rmap(old_page);
		hugepage_add_new_anon_rmap(new_page, vma, address);
		// The page dropped below is then the old one.
		new_page = old_page;
	}
	ptl.unlock();
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	put_page(new_page);
	put_page(old_page);
	ptl.relock();
	return 0;
}

unsigned int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma, struct address_space *mapping,
			     pgoff_t idx, unsigned long address, pte_t *ptep, unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	bool anon_rmap = false;

	if (is_vma_resv_set(vma, HPAGE_RESV_UNMAPPED)) {
		pr_warn("PID %d killed due to inadequate hugepage pool\n", current->pid);
		return FR_SIGBUS;
	}

	struct page *page;
retry:
	page = find_lock_page(mapping, idx);
	if (!page) {
		const unsigned long size = static_cast<unsigned long>(i_size_read(mapping->host)) >> huge_page_shift(h);
		if (idx >= size)
			return FR_SIGBUS;
		page = alloc_huge_page(vma, address, 0);
		if (IS_ERR(page))
			return PTR_ERR(page) == -ENOMEM ? FR_OOM : FR_SIGBUS;
		clear_huge_page(page, address, pages_per_huge_page(h));
		__SetPageUptodate(page);

		if (vma->vm_flags & VMA_MAY_SHARE) {
			__SetPageLocked(page);
			const int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
			if (err) {
				unlock_page(page);
				put_page(page);
				if (err == -EEXIST)
					goto retry;
				return FR_SIGBUS;
			}
			// The reservation now belongs to the file's region.
			ClearPagePrivate(page);
			struct inode *inode = mapping->host;
			SpinLockGuard guard(inode->i_lock);
			inode->i_blocks += blocks_per_huge_page(h);
		} else {
			lock_page(page);
			if (unlikely(anon_vma_prepare(vma))) {
				unlock_page(page);
				put_page(page);
				return FR_OOM;
			}
			anon_rmap = true;
		}
	} else if (unlikely(PageHWPoison(page))) {
		unlock_page(page);
		put_page(page);
		return FR_HWPOISON_LARGE | (static_cast<unsigned int>(hstate_index(h)) << FR_HINDEX_SHIFT);
	}

	// A private write takes its reservation now, outside the entry lock.
	if ((flags & FLT_WRITE) && !(vma->vm_flags & VMA_SHARED)) {
		if (vma_needs_reservation(h, vma, address) < 0) {
			unlock_page(page);
			put_page(page);
			return FR_OOM;
		}
	}

	unsigned int ret = 0;
	{
		SpinLockGuard ptl(*huge_pte_lockptr(h, mm, ptep));
		const unsigned long size = static_cast<unsigned long>(i_size_read(mapping->host)) >> huge_page_shift(h);
		if (idx >= size || !huge_pte_none(huge_ptep_get(ptep))) {
			ret = idx >= size ? FR_SIGBUS : 0;
			ptl.unlock();
			unlock_page(page);
			put_page(page);
			return ret;
		}
		if (anon_rmap) {
			ClearPagePrivate(page);
			hugepage_add_new_anon_rmap(page, vma, address);
		} else {
			// Hugetlb pages are not counted as mapped file pages.
			page->_mapcount++;
		}
		const bool writable = (vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED);
		const pte_t new_pte = make_huge_pte(vma, page, writable);
		set_huge_pte_at(mm, address, ptep, new_pte);
		if ((flags & FLT_WRITE) && !(vma->vm_flags & VMA_SHARED))
			ret = hugetlb_cow(mm, vma, address, ptep, new_pte, page, ptl);
	}
	unlock_page(page);
	return ret;
}

// The address in svma of the file index idx, when svma could lend vma its
// PMD table for addr: same place in the table, same flags but for the
// locked flag, and the whole 1 GiB block inside svma; else 0.
unsigned long page_table_shareable(struct vm_area_struct *svma, struct vm_area_struct *vma, unsigned long addr,
				   pgoff_t idx)
{
	const unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
	const unsigned long sbase = saddr & PUD_MASK;
	const unsigned long s_end = sbase + PUD_SIZE;
	const unsigned long vm_flags = vma->vm_flags & ~VMA_LOCKED;
	const unsigned long svm_flags = svma->vm_flags & ~VMA_LOCKED;
	if (pmd_index(addr) != pmd_index(saddr) || vm_flags != svm_flags || sbase < svma->vm_start ||
	    svma->vm_end < s_end)
		return 0;
	return saddr;
}

// A may-share mapping that holds the whole 1 GiB block around addr.
bool vma_shareable(struct vm_area_struct *vma, unsigned long addr)
{
	const unsigned long base = addr & PUD_MASK;
	const unsigned long end = base + PUD_SIZE;
	return vma && (vma->vm_flags & VMA_MAY_SHARE) && vma->vm_start <= base && end <= vma->vm_end;
}

} // namespace

extern "C" {

pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return nullptr;
	if (pud_huge(*pud))
		return reinterpret_cast<pte_t *>(pud);
	return reinterpret_cast<pte_t *>(pmd_offset(pud, addr));
}

pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma_shareable(vma, addr))
		return reinterpret_cast<pte_t *>(pmd_alloc(mm, pud, addr));

	struct address_space *mapping = vma->vm_file->f_mapping;
	const pgoff_t idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	MutexGuard guard(mapping->i_mmap_mutex);
	pte_t *spte = nullptr;
	struct vm_area_struct *svma;
	vma_interval_tree_foreach(svma, &mapping->i_mmap, idx, idx) {
		if (svma == vma)
			continue;
		const unsigned long saddr = page_table_shareable(svma, vma, addr, idx);
		if (saddr) {
			spte = huge_pte_offset(svma->vm_mm, saddr);
			if (spte) {
				// Each PUD entry pointing at the table holds a
				// reference on it.
				get_page(virt_to_page(spte));
				break;
			}
		}
	}
	if (spte) {
		SpinLockGuard ptl(*huge_pte_lockptr(hstate_vma(vma), mm, spte));
		if (pud_none(*pud))
			pud_populate(mm, pud, reinterpret_cast<pmd_t *>(reinterpret_cast<unsigned long>(spte) & PAGE_MASK));
		else
			put_page(virt_to_page(spte));
	}
	return reinterpret_cast<pte_t *>(pmd_alloc(mm, pud, addr));
}

int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep)
{
	struct page *page = virt_to_page(ptep);
	BUG_ON(page_count(page) == 0);
	if (page_count(page) == 1)
		return 0;
	pgd_t *pgd = pgd_offset(mm, *addr);
	pud_t *pud = pud_offset(pgd, *addr);
	pud_clear(pud);
	put_page(page);
	// The caller's next step of one huge page starts the next 1 GiB.
	*addr = ALIGN(*addr, PUD_SIZE) - PMD_SIZE;
	return 1;
}

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = pud_alloc(mm, pgd, addr);
	if (!pud)
		return nullptr;
	pte_t *pte;
	if (sz == PUD_SIZE) {
		pte = reinterpret_cast<pte_t *>(pud);
	} else {
		BUG_ON(sz != PMD_SIZE);
		if (pud_none(*pud))
			pte = huge_pmd_share(mm, addr, pud);
		else
			pte = reinterpret_cast<pte_t *>(pmd_alloc(mm, pud, addr));
	}
	BUG_ON(pte && !pte_none(*pte) && !(pte_val(*pte) & _PAGE_PSE));
	return pte;
}

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	if (!is_vm_hugetlb_page(vma))
		return PAGE_SIZE;
	return huge_page_size(hstate_vma(vma));
}
EXPORT_SYMBOL_GPL(vma_kernel_pagesize);

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma)
{
	return vma_kernel_pagesize(vma);
}

int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	const unsigned long sz = huge_page_size(h);
	const bool cow = (vma->vm_flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
	const unsigned long mmun_start = vma->vm_start, mmun_end = vma->vm_end;
	if (cow)
		mmu_notifier_invalidate_range_start(src, mmun_start, mmun_end);

	int ret = 0;
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
		pte_t *src_pte = huge_pte_offset(src, addr);
		if (!src_pte)
			continue;
		pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
		if (!dst_pte) {
			ret = -ENOMEM;
			break;
		}
		// A shared PMD table: the entries are already there.
		if (dst_pte == src_pte)
			continue;
		SpinLockGuard dst_ptl(*huge_pte_lockptr(h, dst, dst_pte));
		SpinLockGuard src_ptl(*huge_pte_lockptr(h, src, src_pte));
		pte_t entry = huge_ptep_get(src_pte);
		if (huge_pte_none(entry))
			continue;
		if (is_hugetlb_entry_migration(entry) || is_hugetlb_entry_hwpoisoned(entry)) {
			swp_entry_t swp = pte_to_swp_entry(entry);
			if (swp_type(swp) == SWP_MIGRATION_WRITE && cow) {
				swp = swp_entry(SWP_MIGRATION_READ, swp_offset(swp));
				entry = swp_entry_to_pte(swp);
				set_huge_pte_at(src, addr, src_pte, entry);
			}
			set_huge_pte_at(dst, addr, dst_pte, entry);
			continue;
		}
		if (cow) {
			set_huge_pte_at(src, addr, src_pte, pte_wrprotect(entry));
			entry = huge_ptep_get(src_pte);
		}
		struct page *ptepage = pfn_to_page(pte_pfn(entry));
		get_page(ptepage);
		ptepage->_mapcount++;
		set_huge_pte_at(dst, addr, dst_pte, entry);
	}
	if (cow) {
		flush_tlb_mm_range(src, mmun_start, mmun_end, VMA_HUGETLB);
		mmu_notifier_invalidate_range_end(src, mmun_start, mmun_end);
	}
	return ret;
}

void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *ref_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	const unsigned long sz = huge_page_size(h);

	WARN_ON(!is_vm_hugetlb_page(vma));
	BUG_ON(start & ~huge_page_mask(h));
	BUG_ON(end & ~huge_page_mask(h));

	tlb->start = min(tlb->start, start);
	tlb->end = max(tlb->end, end);
	mmu_notifier_invalidate_range_start(mm, start, end);
	unsigned long address = start;
	while (address < end) {
		pte_t *ptep = huge_pte_offset(mm, address);
		if (!ptep) {
			address += sz;
			continue;
		}
		SpinLockGuard ptl(*huge_pte_lockptr(h, mm, ptep));
		if (huge_pmd_unshare(mm, &address, ptep)) {
			address += sz;
			continue;
		}
		const pte_t pte = huge_ptep_get(ptep);
		if (huge_pte_none(pte)) {
			address += sz;
			continue;
		}
		// A poison or migration entry: no page to drop.
		if (unlikely(!pte_present(pte))) {
			pte_clear(mm, address, ptep);
			address += sz;
			continue;
		}
		struct page *page = pfn_to_page(pte_pfn(pte));
		if (ref_page) {
			if (page != ref_page) {
				address += sz;
				continue;
			}
			// Later faults of this mapping fail: its page went to
			// the owner's copy-on-write.
			set_vma_resv_flags(vma, HPAGE_RESV_UNMAPPED);
		}
		const pte_t old = huge_ptep_get_and_clear(mm, address, ptep);
		tlb_remove_tlb_entry(tlb, address);
		if (pte_dirty(old))
			set_page_dirty(page);
		page_remove_rmap(page);
		const bool full = !__tlb_remove_page(tlb, page);
		address += sz;
		if (full || ref_page) {
			ptl.unlock();
			tlb_flush_mmu(tlb);
			if (ref_page)
				break;
		}
	}
	mmu_notifier_invalidate_range_end(mm, start, end);
}

void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
				  unsigned long end, struct page *ref_page)
{
	__unmap_hugepage_range(tlb, vma, start, end, ref_page);
	// A dying mapping can no longer lend its PMD tables.
	vma->vm_flags &= ~VMA_MAY_SHARE;
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page)
{
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
	__unmap_hugepage_range(&tlb, vma, start, end, ref_page);
	tlb_finish_mmu(&tlb, start, end);
}

unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
					pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	const unsigned long start = address;
	unsigned long pages = 0;

	BUG_ON(address >= end);
	mmu_notifier_invalidate_range_start(mm, start, end);
	{
		MutexGuard guard(vma->vm_file->f_mapping->i_mmap_mutex);
		for (; address < end; address += huge_page_size(h)) {
			pte_t *ptep = huge_pte_offset(mm, address);
			if (!ptep)
				continue;
			SpinLockGuard ptl(*huge_pte_lockptr(h, mm, ptep));
			if (huge_pmd_unshare(mm, &address, ptep)) {
				pages++;
				continue;
			}
			pte_t pte = huge_ptep_get(ptep);
			if (unlikely(is_hugetlb_entry_hwpoisoned(pte)))
				continue;
			if (unlikely(is_hugetlb_entry_migration(pte))) {
				swp_entry_t entry = pte_to_swp_entry(pte);
				if (swp_type(entry) == SWP_MIGRATION_WRITE) {
					entry = swp_entry(SWP_MIGRATION_READ, swp_offset(entry));
					set_huge_pte_at(mm, address, ptep, swp_entry_to_pte(entry));
					pages++;
				}
				continue;
			}
			if (!huge_pte_none(pte)) {
				pte = huge_ptep_get_and_clear(mm, address, ptep);
				pte = pte_mkhuge(pte_modify(pte, newprot));
				set_huge_pte_at(mm, address, ptep, pte);
				pages++;
			}
		}
		// Before the mutex goes: a detached shared table could be
		// reused while stale translations still point into it.
		flush_tlb_mm_range(mm, start, end, VMA_HUGETLB);
	}
	mmu_notifier_invalidate_range_end(mm, start, end);
	return pages << h->order;
}

long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages, long i,
			 unsigned int flags)
{
	unsigned long vaddr = *position;
	unsigned long remainder = *nr_pages;
	struct hstate *h = hstate_vma(vma);

	while (vaddr < vma->vm_end && remainder) {
		pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h));
		SpinLockGuard ptl(pte ? *huge_pte_lockptr(h, mm, pte) : mm->page_table_lock);
		const pte_t entry = pte ? huge_ptep_get(pte) : __pte(0);
		const bool absent = !pte || huge_pte_none(entry);

		// A core dump sees a hole where nothing was ever instantiated.
		if (absent && (flags & GUP_DUMP) && !hugetlbfs_pagecache_present(h, vma, vaddr)) {
			remainder = 0;
			break;
		}
		if (absent || (!pte_present(entry) && !pte_file(entry)) || ((flags & GUP_WRITE) && !pte_write(entry))) {
			ptl.unlock();
			const unsigned int ret = hugetlb_fault(mm, vma, vaddr, (flags & GUP_WRITE) ? FLT_WRITE : 0);
			if (!(ret & FR_ERROR))
				continue;
			remainder = 0;
			break;
		}

		unsigned long pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
		struct page *page = pfn_to_page(pte_pfn(entry));
		do {
			if (pages) {
				pages[i] = nth_page(page, pfn_offset);
				get_page(page);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			++pfn_offset;
			--remainder;
			++i;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h));
	}
	*nr_pages = remainder;
	*position = vaddr;
	return i ? i : -EFAULT;
}

struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags)
{
	for (;;) {
		{
			SpinLockGuard ptl(*pmd_lockptr(mm, pmd));
			const pmd_t value = *pmd;
			if (!pmd_huge(value))
				return nullptr;
			if (pmd_val(value) & PTE_PRESENT_MASK) {
				struct page *page = pfn_to_page(pmd_pfn(value)) + ((address & ~PMD_MASK) >> PAGE_SHIFT);
				if (flags & GUP_GET)
					get_page(compound_head(page));
				return page;
			}
			if (!is_hugetlb_entry_migration(__pte(pmd_val(value))))
				return nullptr;
		}
		// Waits with the lock taken and let go by the callee.
		__migration_entry_wait(mm, reinterpret_cast<pte_t *>(pmd), pmd_lockptr(mm, pmd));
	}
}

struct page *follow_huge_pud(struct mm_struct *, unsigned long address, pud_t *pud, int flags)
{
	if (flags & GUP_GET)
		return nullptr;
	return pfn_to_page(pud_pfn(*pud)) + ((address & ~PUD_MASK) >> PAGE_SHIFT);
}

bool isolate_huge_page(struct page *page, struct list_head *list)
{
	if (!atomic_inc_not_zero(&page->_count))
		return false;
	SpinLockGuard guard(hugetlb_lock);
	list_move_tail(&page->lru, list);
	return true;
}

void putback_active_hugepage(struct page *page)
{
	{
		SpinLockGuard guard(hugetlb_lock);
		list_move_tail(&page->lru, &size_to_hstate(PAGE_SIZE << compound_order(page))->hugepage_activelist);
	}
	put_page(page);
}

bool is_hugepage_active(struct page *page)
{
	if (PageTail(page) || PageHWPoison(page))
		return false;
	return page_count(page) > 0;
}

int dequeue_hwpoisoned_huge_page(struct page *hpage)
{
	struct hstate *h = size_to_hstate(PAGE_SIZE << compound_order(hpage));
	if (!h)
		return -EBUSY;
	const int nid = page_to_nid(hpage);
	SpinLockGuard guard(hugetlb_lock);
	struct page *page;
	list_for_each_entry(page, &h->hugepage_freelists[nid], lru) {
		if (page != hpage)
			continue;
		list_del_init(&page->lru);
		init_page_count(page);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return 0;
	}
	return -EBUSY;
}

unsigned int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			   unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	address &= huge_page_mask(h);

	pte_t *ptep = huge_pte_offset(mm, address);
	if (ptep) {
		const pte_t entry = huge_ptep_get(ptep);
		if (unlikely(is_hugetlb_entry_migration(entry))) {
			migration_entry_wait_huge(vma, mm, ptep);
			return 0;
		}
		if (unlikely(is_hugetlb_entry_hwpoisoned(entry)))
			return FR_HWPOISON_LARGE | (static_cast<unsigned int>(hstate_index(h)) << FR_HINDEX_SHIFT);
	}

	ptep = huge_pte_alloc(mm, address, huge_page_size(h));
	if (!ptep)
		return FR_OOM;

	struct address_space *mapping = vma->vm_file->f_mapping;
	const pgoff_t idx = vma_hugecache_offset(h, vma, address);
	MutexGuard fault_mutex(htlb_fault_mutex_table[fault_mutex_hash(h, mm, vma, mapping, idx, address)]);

	pte_t entry = huge_ptep_get(ptep);
	if (huge_pte_none(entry))
		return hugetlb_no_page(mm, vma, mapping, idx, address, ptep, flags);

	unsigned int ret = 0;
	struct page *pagecache_page = nullptr;
	if ((flags & FLT_WRITE) && !pte_write(entry)) {
		if (vma_needs_reservation(h, vma, address) < 0)
			return FR_OOM;
		if (!(vma->vm_flags & VMA_MAY_SHARE))
			pagecache_page = hugetlbfs_pagecache_page(h, vma, address);
	}

	struct page *wait_page = nullptr;
	{
		SpinLockGuard ptl(*huge_pte_lockptr(h, mm, ptep));
		if (unlikely(!pte_same(entry, huge_ptep_get(ptep))))
			goto out_ptl;
		{
			struct page *page = pfn_to_page(pte_pfn(entry));
			if (page != pagecache_page && !trylock_page(page)) {
				get_page(page);
				wait_page = page;
				goto out_ptl;
			}
			get_page(page);
			if (flags & FLT_WRITE) {
				if (!pte_write(entry)) {
					ret = hugetlb_cow(mm, vma, address, ptep, entry, pagecache_page, ptl);
					goto out_put_page;
				}
				entry = pte_mkdirty_soft(entry);
			}
			entry = pte_mkyoung(entry);
			if (ptep_set_access_flags(vma, address, ptep, entry, (flags & FLT_WRITE) != 0))
				flush_tlb_page(vma, address);
		out_put_page:
			if (page != pagecache_page)
				unlock_page(page);
			put_page(page);
		}
	out_ptl:;
	}
	if (pagecache_page) {
		unlock_page(pagecache_page);
		put_page(pagecache_page);
	}
	fault_mutex.unlock();
	if (wait_page) {
		// Retried by the hardware once the page is unlocked.
		wait_on_page_locked(wait_page);
		put_page(wait_page);
	}
	return ret;
}

} // extern "C"
