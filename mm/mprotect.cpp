// Changing protections: rewriting the entries of a range (mprotect, and
// the NUMA-hinting marking of the balancing scanner), and the mprotect
// system call with its splitting, merging and accounting of mappings.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/personality.h>
#include <varno/perf_event.h>
#include <varno/errno.h>
#include <varno/hugetlb.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>

#include "vma_parts.h"

namespace {

// The grows bits of the system call's protection.
constexpr unsigned long PROTF_GROWSDOWN = 0x01000000;
constexpr unsigned long PROTF_GROWSUP = 0x02000000;
// The semaphore bit: accepted and ignored.
constexpr unsigned long PROTF_SEM = 0x8;

// Mappings that making writable does not charge.
constexpr unsigned long NO_CHARGE_FLAGS = VMA_ACCOUNT | VMA_WRITE | VMA_HUGETLB | VMA_SHARED | VMA_NO_RESERVE;
static_assert(NO_CHARGE_FLAGS == 0x70000a);

// A write migration entry becomes a read one, so that the page comes back
// without write permission.

unsigned long change_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
			       pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	unsigned long pages = 0;

	pte_t *start_pte;
	if (prot_numa) {
		// The scanner holds mmap_sem only for reading, so the PMD may
		// turn huge or empty under it: it is checked under its table's
		// lock, which is held until the PTE lock is.
		SpinLockGuard pmd_guard(*pmd_lockptr(mm, pmd));
		if (pmd_none(*pmd) || pmd_trans_huge(*pmd))
			return 0;
		start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	} else {
		start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	}
	pte_t *pte = start_pte;
	arch_enter_lazy_mmu_mode();
	do {
		pte_t oldpte = *pte;
		if (pte_present(oldpte)) {
			if (!prot_numa) {
				pte_t ptent = ptep_modify_prot_start(mm, addr, pte);
				if (pte_numa(ptent))
					ptent = __pte((pte_val(ptent) & ~_PAGE_NUMA) | _PAGE_PRESENT | _PAGE_ACCESSED);
				ptent = pte_modify(ptent, newprot);
				if (dirty_accountable && pte_dirty(ptent))
					ptent = pte_mkwrite(ptent);
				ptep_modify_prot_commit(mm, addr, pte, ptent);
				pages++;
			} else {
				struct page *page = vm_normal_page(vma, addr, oldpte);
				if (page && !PageKsm(page) && !pte_numa(oldpte)) {
					pte_t ptent = __pte((pte_val(oldpte) & ~_PAGE_PRESENT) | _PAGE_NUMA);
					set_pte_at(mm, addr, pte, ptent);
					pages++;
				}
			}
		} else if (!pte_none(oldpte) && !pte_file(oldpte)) {
			unsigned int type = static_cast<unsigned int>((pte_val(oldpte) >> 1) & 0x1f);
			if (type == SWP_MIGRATION_WRITE) {
				pteval_t val = (pte_val(oldpte) & ~(0x1fUL << 1)) | (SWP_MIGRATION_READ << 1);
				set_pte_at(mm, addr, pte, __pte(val));
				pages++;
			}
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	pte_unmap_unlock(start_pte, ptl);
	return pages;
}

unsigned long change_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr, unsigned long end,
			       pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long pages = 0;
	unsigned long mni_start = 0;
	unsigned long nr_huge_updates = 0;
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (!pmd_trans_huge(*pmd) && pmd_none_or_clear_bad(pmd))
			continue;
		if (!mni_start) {
			mni_start = addr;
			mmu_notifier_invalidate_range_start(mm, mni_start, end);
		}
		if (pmd_trans_huge(*pmd)) {
			// A huge entry changes whole, or is split when the range
			// covers only part of it.
			if (next - addr != HPAGE_PMD_SIZE) {
				split_huge_page_pmd(vma, addr, pmd);
			} else {
				const int nr_ptes = change_huge_pmd(vma, pmd, addr, newprot, prot_numa);
				if (nr_ptes) {
					if (nr_ptes == static_cast<int>(HPAGE_PMD_NR)) {
						pages += HPAGE_PMD_NR;
						nr_huge_updates++;
					}
					continue;
				}
			}
			// Split, or split meanwhile: change its entries.
		}
		if (pmd_none_or_trans_huge_or_clear_bad(pmd))
			continue;
		pages += change_pte_range(vma, pmd, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pmd++, addr = next, addr != end);
	if (mni_start)
		mmu_notifier_invalidate_range_end(mm, mni_start, end);
	if (nr_huge_updates)
		count_vm_events(NUMA_HUGE_PTE_UPDATES, static_cast<long>(nr_huge_updates));
	return pages;
}

unsigned long change_pud_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr, unsigned long end,
			       pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long pages = 0;
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		pages += change_pmd_range(vma, pud, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pud++, addr = next, addr != end);
	return pages;
}

} // namespace

extern "C" unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
					   pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	if (vma->vm_flags & VMA_HUGETLB)
		return hugetlb_change_protection(vma, start, end, newprot);
	BUG_ON(start >= end);

	WRITE_ONCE(mm->tlb_flush_pending, true);
	unsigned long pages = 0;
	unsigned long addr = start;
	pgd_t *pgd = pgd_offset(mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pages += change_pud_range(vma, pgd, addr, next, newprot, dirty_accountable, prot_numa);
	} while (pgd++, addr = next, addr != end);

	if (pages)
		flush_tlb_mm_range(mm, start, end, vma->vm_flags);
	WRITE_ONCE(mm->tlb_flush_pending, false);
	return pages;
}

extern "C" int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
			      unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}

	// Making a private mapping writable charges it once; it keeps the
	// charge if it is made read-only again.
	if ((newflags & VMA_WRITE) && !(oldflags & NO_CHARGE_FLAGS)) {
		charged = static_cast<unsigned long>(nrpages);
		if (security_vm_enough_memory_mm(mm, static_cast<long>(charged)))
			return -ENOMEM;
		newflags |= VMA_ACCOUNT;
	}

	struct vm_area_struct *part = vma_part_for_flags(vma, *pprev, start, end, newflags);
	if (IS_ERR(part)) {
		*pprev = vma;
		vm_unacct_memory(static_cast<long>(charged));
		return static_cast<int>(PTR_ERR(part));
	}
	vma = part;
	*pprev = vma;

	vma->vm_flags = newflags;
	int dirty_accountable = 0;
	pgprotval_t kept = pgprot_val(vma->vm_page_prot) & PTE_CHANGE_MASK;
	vma->vm_page_prot = __pgprot(kept | pgprot_val(vm_get_page_prot(newflags)));
	if (vma_wants_writenotify(vma)) {
		vma->vm_page_prot = __pgprot(kept | pgprot_val(vm_get_page_prot(newflags & ~VMA_SHARED)));
		dirty_accountable = 1;
	}

	change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);

	vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
	vm_stat_account(mm, newflags, vma->vm_file, nrpages);
	perf_event_mmap(vma);
	return 0;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROTF_GROWSDOWN | PROTF_GROWSUP);
	if (grows == (PROTF_GROWSDOWN | PROTF_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROTF_READ | PROTF_WRITE | PROTF_EXEC | PROTF_SEM | PROTF_GROWSDOWN | PROTF_GROWSUP))
		return -EINVAL;

	const unsigned long reqprot = prot;
	if ((prot & PROTF_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROTF_EXEC;
	// The mapping bits read, write and exec have the protection's values.
	static_assert(VMA_READ == PROTF_READ && VMA_WRITE == PROTF_WRITE && VMA_EXEC == PROTF_EXEC);
	const unsigned long vm_flags = prot & (PROTF_READ | PROTF_WRITE | PROTF_EXEC);

	struct mm_struct *mm = current->mm;
	WriteSemGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return -ENOMEM;
	struct vm_area_struct *prev = vma->vm_prev;
	if (grows & PROTF_GROWSDOWN) {
		if (vma->vm_start >= end)
			return -ENOMEM;
		start = vma->vm_start;
		if (!(vma->vm_flags & VMA_GROWS_DOWN))
			return -EINVAL;
	} else {
		if (vma->vm_start > start)
			return -ENOMEM;
		// No mapping grows up on this architecture.
		if (grows & PROTF_GROWSUP)
			return -EINVAL;
	}
	if (start > vma->vm_start)
		prev = vma;

	auto protect_part = [&](struct vm_area_struct *part, struct vm_area_struct **pprev, unsigned long from,
				unsigned long to) {
		unsigned long newflags = vm_flags | (part->vm_flags & ~(VMA_READ | VMA_WRITE | VMA_EXEC));
		// Each wanted right needs its may-bit, four places up.
		if ((newflags & ~(newflags >> 4)) & (VMA_READ | VMA_WRITE | VMA_EXEC))
			return -EACCES;
		if (int error = security_file_mprotect(part, reqprot, prot))
			return error;
		return mprotect_fixup(part, pprev, from, to, newflags);
	};
	return for_each_vma_part(vma, prev, start, end, protect_part);
}
