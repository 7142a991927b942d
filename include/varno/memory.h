// User page tables: faults, copy at fork, unmapping and tear-down,
// protection changes, page pinning and the generic page-table walker.
#pragma once

#include <asm/pgtable.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct mmu_gather;
struct zap_details;
struct task_struct;

// Fault flags handed to handle_mm_fault and the fault slots.
inline constexpr unsigned int FLT_WRITE = 0x1;
inline constexpr unsigned int FLT_NONLINEAR = 0x2;
inline constexpr unsigned int FLT_MKWRITE = 0x4;
inline constexpr unsigned int FLT_ALLOW_RETRY = 0x8;
inline constexpr unsigned int FLT_RETRY_NOWAIT = 0x10;
inline constexpr unsigned int FLT_KILLABLE = 0x20;
inline constexpr unsigned int FLT_TRIED = 0x40;
inline constexpr unsigned int FLT_USER = 0x80;

// Fault results.
inline constexpr unsigned int FR_OOM = 0x1;
inline constexpr unsigned int FR_SIGBUS = 0x2;
inline constexpr unsigned int FR_MAJOR = 0x4;
inline constexpr unsigned int FR_WRITE = 0x8;
inline constexpr unsigned int FR_HWPOISON = 0x10;
inline constexpr unsigned int FR_HWPOISON_LARGE = 0x20;
inline constexpr unsigned int FR_SIGSEGV = 0x40;
inline constexpr unsigned int FR_NOPAGE = 0x100;
inline constexpr unsigned int FR_LOCKED = 0x200;
inline constexpr unsigned int FR_RETRY = 0x400;
inline constexpr unsigned int FR_FALLBACK = 0x800;
inline constexpr unsigned int FR_HINDEX_SHIFT = 12;
inline constexpr unsigned int FR_HINDEX_MASK = 0xf000;
inline constexpr unsigned int FR_ERROR =
	FR_OOM | FR_SIGBUS | FR_SIGSEGV | FR_HWPOISON | FR_HWPOISON_LARGE | FR_FALLBACK;
static_assert(FR_ERROR == 0x873);

// Flags of __get_user_pages and follow_page_mask.
inline constexpr unsigned int GUP_WRITE = 0x1;
inline constexpr unsigned int GUP_TOUCH = 0x2;
inline constexpr unsigned int GUP_GET = 0x4;
inline constexpr unsigned int GUP_DUMP = 0x8;
inline constexpr unsigned int GUP_FORCE = 0x10;
inline constexpr unsigned int GUP_NOWAIT = 0x20;
inline constexpr unsigned int GUP_MLOCK = 0x40;
inline constexpr unsigned int GUP_SPLIT = 0x80;
inline constexpr unsigned int GUP_HWPOISON = 0x100;
inline constexpr unsigned int GUP_NUMA = 0x200;
inline constexpr unsigned int GUP_MIGRATION = 0x400;
// Internal: a forced write has broken copy-on-write on a mapping without
// write permission; a read-only entry is then accepted only when it maps
// a dirty anonymous page (the private copy).
inline constexpr unsigned int GUP_COW = 0x4000;

// Entry bits of the generic view of a PTE.
inline constexpr pteval_t PTE_SOFT_DIRTY = 0x800;
inline constexpr pteval_t PTE_FILE = 0x40;
// An entry counts as present with any of present, protection-none or
// NUMA-hinting.
inline constexpr pteval_t PTE_PRESENT_MASK = 0x301;
// Bits kept across a protection change: frame, caching, special/NUMA,
// accessed, dirty and soft-dirty.
inline constexpr pteval_t PTE_CHANGE_MASK = 0x3ffffffffa78UL;

static inline bool pte_numa(pte_t pte) { return (pte_val(pte) & PTE_PRESENT_MASK) == _PAGE_NUMA; }
static inline bool pte_file(pte_t pte) { return (pte_val(pte) & PTE_FILE) != 0; }
static inline bool pte_soft_dirty(pte_t pte) { return (pte_val(pte) & PTE_SOFT_DIRTY) != 0; }
static inline bool pte_is_special(pte_t pte)
{
	return (pte_val(pte) & _PAGE_SPECIAL) && (pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE));
}
static inline pte_t pte_mkdirty_soft(pte_t pte) { return __pte(pte_val(pte) | _PAGE_DIRTY | PTE_SOFT_DIRTY); }
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte) & PTE_CHANGE_MASK;
	val |= massage_pgprot(newprot) & ~PTE_CHANGE_MASK;
	return __pte(val);
}
static inline pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	return (vma->vm_flags & VMA_WRITE) ? pte_mkwrite(pte) : pte;
}
static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
}
// The index a page mapped at address has: in base pages, but in huge pages
// for a huge-page mapping, as its file's page cache counts them.
static inline unsigned long linear_page_index(const struct vm_area_struct *vma, unsigned long address)
{
	if (unlikely(is_vm_hugetlb_page(vma)))
		return linear_hugepage_index(vma, address);
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

// Page references of mapped user pages.
static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
static inline int page_mapcount(const struct page *page) { return page->_mapcount + 1; }
static inline bool page_mapped(const struct page *page) { return page->_mapcount >= 0; }
static inline bool PageAnon(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page->mapping) & 1) != 0;
}
static inline bool PageKsm(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page->mapping) & 3) == 3;
}

// Tables below an upper entry, and the PTE lock of a PTE table: the lock
// embedded in the table page's descriptor.
static inline struct page *pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long address)
{
	return pte_offset_kernel(pmd, address);
}
static inline spinlock_t *pte_lockptr(struct mm_struct *, pmd_t *pmd) { return &pmd_page(*pmd)->ptl; }
// The lock of the PMD table holding pmd.
static inline spinlock_t *pmd_lockptr(struct mm_struct *, pmd_t *pmd) { return &virt_to_page(pmd)->ptl; }
static inline pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address,
					 spinlock_t **ptlp)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	pte_t *pte = pte_offset_map(pmd, address);
	*ptlp = ptl;
	spin_lock(ptl);
	return pte;
}
static inline void pte_unmap_unlock(pte_t *, spinlock_t *ptl) { spin_unlock(ptl); }

// Upper entries that are not plain table pointers (kernel table bits,
// the user bit aside).
static inline bool pgd_bad(pgd_t pgd) { return (pgd_flags(pgd) & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline bool pud_bad(pud_t pud) { return (pud_flags(pud) & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline bool pmd_bad(pmd_t pmd) { return (pmd_flags(pmd) & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline bool pmd_trans_huge(pmd_t pmd) { return (pmd_val(pmd) & _PAGE_PSE) != 0; }

// Range steps of each level, clipped to end (end 0 is the top).
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PUD_SIZE) & PUD_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}

static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long address)
{
	return pgd_offset_pgd(mm->pgd, address);
}

// The caller-filled record of walk_page_range.
struct mm_walk {
	int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct mm_walk *walk);
	struct mm_struct *mm;
	void *private_;
};

extern "C" {
// The shared zero page: the frame mapped by read faults on untouched
// anonymous memory.
extern unsigned long zero_pfn;
struct page *zero_page(void);

// Fault dispatch.
unsigned int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			     unsigned int flags);
void add_mm_counter_fast(struct mm_struct *mm, int member, int value);
void sync_mm_rss(struct mm_struct *mm);
unsigned int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte);

// Page-table allocation and fork copy.
int __pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, unsigned long address);
// The PMD entry for address, the tables above it allocated where missing;
// NULL when one cannot be allocated.
pmd_t *alloc_pmd_path(struct mm_struct *mm, unsigned long address);
int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);

// Unmapping and tear-down.
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		unsigned long end_addr);
void zap_page_range(struct vm_area_struct *vma, unsigned long address, unsigned long size,
		    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

// Protection changes.
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable, int prot_numa);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);

// Pinning user pages.
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
			      unsigned int *page_mask);
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		    unsigned long nr_pages, int write, int force, struct page **pages,
		    struct vm_area_struct **vmas);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags);
struct page *get_dump_page(unsigned long addr);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

// The page-table walker and generic helpers.
int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pmd_t pmdp_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
void pmdp_invalidate(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, struct page *pgtable);
struct page *pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);

// Raw page-frame mappings and access to other address spaces.
using pte_fn_t = int (*)(pte_t *pte, struct page *table, unsigned long addr, void *data);
extern int randomize_va_space;
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
		phys_addr_t *phys);
// The access operation of mappings of physical memory (frames mapped with
// remap_pfn_range): copies up to len bytes at addr, within its page, to or
// from buf; the bytes copied or -EINVAL.
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
void print_vma_addr(const char *prefix, unsigned long ip);
void clear_huge_page(struct page *page, unsigned long addr, unsigned int pages_per_huge_page);
void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr, struct vm_area_struct *vma,
			 unsigned int pages_per_huge_page);

// Releases one reference to a page; the last frees it.
void put_page(struct page *page);
// Frees the pages of an unmap batch, one reference each.
void free_pages_and_swap_cache(struct page **pages, int nr);
}

// Empty, bad and present upper entries: the walkers skip empty ones and
// report and clear bad ones.
static inline bool pgd_none_or_clear_bad(pgd_t *pgd)
{
	if (pgd_none(*pgd))
		return true;
	if (pgd_bad(*pgd)) {
		pgd_clear_bad(pgd);
		return true;
	}
	return false;
}
static inline bool pud_none_or_clear_bad(pud_t *pud)
{
	if (pud_none(*pud))
		return true;
	if (pud_bad(*pud)) {
		pud_clear_bad(pud);
		return true;
	}
	return false;
}
static inline bool pmd_none_or_clear_bad(pmd_t *pmd)
{
	if (pmd_none(*pmd))
		return true;
	if (pmd_bad(*pmd)) {
		pmd_clear_bad(pmd);
		return true;
	}
	return false;
}

// The entries of each level for an address, allocating missing tables;
// null when no table page could be had.
static inline pud_t *pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	return (pgd_none(*pgd) && __pud_alloc(mm, pgd, address)) ? nullptr : pud_offset(pgd, address);
}
static inline pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return (pud_none(*pud) && __pmd_alloc(mm, pud, address)) ? nullptr : pmd_offset(pud, address);
}
