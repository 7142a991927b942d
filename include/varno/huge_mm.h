// Transparent huge pages: private anonymous memory mapped 2 MiB at a time
// by one PMD entry, the shared huge zero page, splitting, and the global
// mode word that governs them.
#pragma once

#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct mutex;

struct mmu_gather;
struct shrinker;
struct kmem_cache;

// Bits of the mode word.
enum transparent_hugepage_flag {
	TRANSPARENT_HUGEPAGE_FLAG,
	TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG,
	TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG,
};

// What the reverse-map lookup of a huge PMD accepts.
enum page_check_address_pmd_flag {
	PAGE_CHECK_ADDRESS_PMD_FLAG,
	PAGE_CHECK_ADDRESS_PMD_NOTSPLITTING_FLAG,
	PAGE_CHECK_ADDRESS_PMD_SPLITTING_FLAG,
};

inline constexpr unsigned int HPAGE_PMD_SHIFT = PMD_SHIFT;
inline constexpr unsigned long HPAGE_PMD_SIZE = 1UL << HPAGE_PMD_SHIFT;
inline constexpr unsigned long HPAGE_PMD_MASK = ~(HPAGE_PMD_SIZE - 1);
inline constexpr unsigned int HPAGE_PMD_ORDER = HPAGE_PMD_SHIFT - PAGE_SHIFT;
inline constexpr unsigned int HPAGE_PMD_NR = 1U << HPAGE_PMD_ORDER;
static_assert(HPAGE_PMD_SIZE == 0x200000 && HPAGE_PMD_NR == 512);

// The address-space flag of registration with khugepaged.
inline constexpr unsigned int MMF_VM_HUGEPAGE_BIT = 17;

extern "C" {
extern unsigned long transparent_hugepage_flags;

// Faults.
unsigned int do_huge_pmd_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
					pmd_t *pmd, unsigned int flags);
unsigned int do_huge_pmd_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				 pmd_t *pmd, pmd_t orig_pmd);
void huge_pmd_set_accessed(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			   pmd_t orig_pmd, int dirty);
unsigned int do_huge_pmd_numa_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
				   pmd_t pmd, pmd_t *pmdp);
extern struct shrinker huge_zero_page_shrinker;
struct page *get_huge_zero_page(void);
void put_huge_zero_page(void);
bool is_huge_zero_page(struct page *page);
pmd_t maybe_pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma);

// The unit operations on a huge PMD for the rest of the memory manager.
int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *vma);
int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr);
int move_huge_pmd(struct vm_area_struct *vma, struct vm_area_struct *new_vma, unsigned long old_addr,
		  unsigned long new_addr, unsigned long old_end, pmd_t *old_pmd, pmd_t *new_pmd);
int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot, int prot_numa);
int mincore_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
		     unsigned char *vec);
struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags);
int __pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma, spinlock_t **ptl);
pmd_t *page_check_address_pmd(struct page *page, struct mm_struct *mm, unsigned long address,
			      enum page_check_address_pmd_flag flag, spinlock_t **ptl);
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
bool hugepage_vma_check(struct vm_area_struct *vma);
void wait_split_huge_page(struct anon_vma *anon_vma, pmd_t *pmd);

// Splitting.
int split_huge_page_to_list(struct page *page, struct list_head *list);
void __split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd);
void split_huge_page_pmd_mm(struct mm_struct *mm, unsigned long address, pmd_t *pmd);
void split_huge_page_address(struct mm_struct *mm, unsigned long address);
void __vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     long adjust_next);

// Start-up and controls.
int set_recommended_min_free_kbytes(void);

// khugepaged: registration, settings and statistics.
extern unsigned int khugepaged_pages_to_scan;
extern unsigned int khugepaged_scan_sleep_millisecs;
extern unsigned int khugepaged_alloc_sleep_millisecs;
extern unsigned int khugepaged_max_ptes_none;
extern unsigned int khugepaged_pages_collapsed;
extern unsigned int khugepaged_full_scans;
extern struct mutex khugepaged_mutex;
extern wait_queue_head_t khugepaged_wait;
// Registration records, made by hugepage_init.
extern struct kmem_cache *mm_slot_cache;
int start_khugepaged(void);
// One 2 MiB range of mm as the scan looks at it, mmap_sem held for read:
// collapsed (1, mmap_sem released) or left (0, still held).
int khugepaged_scan_pmd(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			struct page **hpage);
int __khugepaged_enter(struct mm_struct *mm);
void __khugepaged_exit(struct mm_struct *mm);
int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long vm_flags);
}

// A transparent huge page is the head of a compound anonymous page; pool
// pages never reach the anonymous reverse map's counting.
static inline bool PageTransHuge(const struct page *page) { return PageHead(page); }
static inline bool PageCompound(const struct page *page) { return PageHead(page) || PageTail(page); }

// Nothing caches huge entries beside the TLB on this platform.
static inline void update_mmu_cache_pmd(struct vm_area_struct *, unsigned long, pmd_t *) {}

// The lock of the PMD table that holds pmd, taken.
static inline spinlock_t *pmd_lock(struct mm_struct *mm, pmd_t *pmd)
{
	spinlock_t *ptl = pmd_lockptr(mm, pmd);
	spin_lock(ptl); // handed to the caller, who unlocks it
	return ptl;
}

static inline bool thp_flag(transparent_hugepage_flag bit)
{
	return (READ_ONCE(transparent_hugepage_flags) >> bit) & 1;
}

// Huge pages may back faults in this mapping.
static inline bool transparent_hugepage_enabled(const struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VMA_NO_HUGEPAGE) || is_vma_temporary_stack(vma))
		return false;
	return thp_flag(TRANSPARENT_HUGEPAGE_FLAG) ||
	       (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) && (vma->vm_flags & VMA_HUGEPAGE));
}

// Fault allocations in this mapping may compact and reclaim.
static inline bool transparent_hugepage_defrag(const struct vm_area_struct *vma)
{
	return thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_FLAG) ||
	       (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) && (vma->vm_flags & VMA_HUGEPAGE));
}

static inline bool transparent_hugepage_use_zero_page()
{
	return thp_flag(TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

static inline bool khugepaged_enabled()
{
	return thp_flag(TRANSPARENT_HUGEPAGE_FLAG) || thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG);
}

// The huge-page allocation mask: without defrag it may not sleep.
static inline gfp_t alloc_hugepage_gfpmask(bool defrag, gfp_t extra)
{
	return (static_cast<gfp_t>(GFP_TRANSHUGE) & ~(defrag ? gfp_t{0} : static_cast<gfp_t>(GFP_WAIT))) | extra;
}
static_assert((GFP_TRANSHUGE & ~GFP_WAIT) == 0x4352ca);

// Registers the mapping's address space with khugepaged when its mapping
// may hold huge pages and it is not registered yet.
static inline int khugepaged_enter(struct vm_area_struct *vma)
{
	if (!test_bit(MMF_VM_HUGEPAGE_BIT, &vma->vm_mm->flags) &&
	    (thp_flag(TRANSPARENT_HUGEPAGE_FLAG) ||
	     (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) && (vma->vm_flags & VMA_HUGEPAGE))) &&
	    !(vma->vm_flags & VMA_NO_HUGEPAGE))
		return __khugepaged_enter(vma->vm_mm) ? -ENOMEM : 0;
	return 0;
}

// Huge-PMD entries: the bits of the x86 encoding.
static inline pmd_t pmd_mkhuge(pmd_t pmd) { return __pmd(pmd_val(pmd) | _PAGE_PSE); }
static inline pmd_t pmd_wrprotect(pmd_t pmd) { return __pmd(pmd_val(pmd) & ~_PAGE_RW); }
static inline pmd_t pmd_mkdirty_soft(pmd_t pmd) { return __pmd(pmd_val(pmd) | _PAGE_DIRTY | PTE_SOFT_DIRTY); }
static inline pmd_t pmd_mksoft_dirty(pmd_t pmd) { return __pmd(pmd_val(pmd) | PTE_SOFT_DIRTY); }
static inline bool pmd_write(pmd_t pmd) { return (pmd_val(pmd) & _PAGE_RW) != 0; }
static inline bool pmd_dirty(pmd_t pmd) { return (pmd_val(pmd) & _PAGE_DIRTY) != 0; }
static inline bool pmd_numa(pmd_t pmd)
{
	return (pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_NUMA)) == _PAGE_NUMA;
}
static inline pmd_t pmd_mknuma(pmd_t pmd) { return __pmd((pmd_val(pmd) & ~_PAGE_PRESENT) | _PAGE_NUMA); }
static inline pmd_t pmd_mknonnuma(pmd_t pmd)
{
	return __pmd((pmd_val(pmd) & ~_PAGE_NUMA) | _PAGE_PRESENT | _PAGE_ACCESSED);
}
// Bits a protection change keeps: the frame, cache, accessed, dirty,
// soft-dirty, huge and bit 9.
inline constexpr pmdval_t HPAGE_CHG_MASK =
	PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_ACCESSED | _PAGE_DIRTY | PTE_SOFT_DIRTY | _PAGE_PSE | _PAGE_SOFTW1;
static inline pmd_t pmd_modify(pmd_t pmd, pgprot_t newprot)
{
	return __pmd((pmd_val(pmd) & HPAGE_CHG_MASK) | (massage_pgprot(newprot) & ~HPAGE_CHG_MASK));
}
static inline pmd_t mk_huge_pmd(struct page *page, pgprot_t prot)
{
	return pmd_mkhuge(pfn_pmd(page_to_pfn(page), prot));
}

// The lock-and-test primitive: 1 with the lock held when pmd maps a huge
// page; 0 or -1 (a split was waited out) with no lock held.
static inline int pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma, spinlock_t **ptl)
{
	if (pmd_trans_huge(*pmd))
		return __pmd_trans_huge_lock(pmd, vma, ptl);
	return 0;
}

// Whether a walker of PTE tables must pass this PMD by: empty, huge (met
// whole elsewhere), or bad (reported and cleared).
static inline bool pmd_none_or_trans_huge_or_clear_bad(pmd_t *pmd)
{
	const pmd_t value = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(value) || pmd_trans_huge(value))
		return true;
	if (pmd_bad(value)) {
		pmd_clear_bad(pmd);
		return true;
	}
	return false;
}

static inline int split_huge_page(struct page *page) { return split_huge_page_to_list(page, nullptr); }

// Leaves the PMD covering address pointing to a PTE table if it mapped a
// huge page.
static inline void split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd)
{
	if (pmd_trans_huge(*pmd))
		__split_huge_page_pmd(vma, address, pmd);
}

static inline void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 long adjust_next)
{
	if (!vma->anon_vma || vma->vm_ops)
		return;
	__vma_adjust_trans_huge(vma, start, end, adjust_next);
}
