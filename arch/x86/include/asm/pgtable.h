// Page-table accessors: reading, building and changing entries at every
// level, and walking the kernel's tables.
#pragma once

#include <asm/pgtable_64.h>
#include <asm/pgtable_types.h>
#ifndef VARNO_HOST_TEST
#include <asm/paravirt.h>
#endif
#include <varno/compiler.h>
#include <varno/types.h>

struct mm_struct;
struct vm_area_struct;

// Values of entries.
static constexpr pteval_t pte_val(pte_t pte) { return pte.pte; }
static constexpr pmdval_t pmd_val(pmd_t pmd) { return pmd.pmd; }
static constexpr pudval_t pud_val(pud_t pud) { return pud.pud; }
static constexpr pgdval_t pgd_val(pgd_t pgd) { return pgd.pgd; }
static constexpr pte_t __pte(pteval_t v) { return pte_t{v}; }
static constexpr pmd_t __pmd(pmdval_t v) { return pmd_t{v}; }
static constexpr pud_t __pud(pudval_t v) { return pud_t{v}; }
static constexpr pgd_t __pgd(pgdval_t v) { return pgd_t{v}; }

static constexpr pteval_t pte_flags(pte_t pte) { return pte.pte & PTE_FLAGS_MASK; }
static constexpr pmdval_t pmd_flags(pmd_t pmd) { return pmd.pmd & PTE_FLAGS_MASK; }
static constexpr pudval_t pud_flags(pud_t pud) { return pud.pud & PTE_FLAGS_MASK; }
static constexpr pgdval_t pgd_flags(pgd_t pgd) { return pgd.pgd & PTE_FLAGS_MASK; }
static constexpr pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte_flags(pte)); }

// Presence. A PTE is present when any of present, protection-none or
// NUMA-hinting is set; a PMD also when it is a large leaf (being split).
static constexpr bool pte_none(pte_t pte) { return pte.pte == 0; }
static constexpr bool pmd_none(pmd_t pmd) { return pmd.pmd == 0; }
static constexpr bool pud_none(pud_t pud) { return pud.pud == 0; }
static constexpr bool pgd_none(pgd_t pgd) { return pgd.pgd == 0; }
static constexpr bool pte_present(pte_t pte)
{
	return (pte.pte & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_NUMA)) != 0;
}
static constexpr bool pmd_present(pmd_t pmd)
{
	return (pmd.pmd & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE | _PAGE_NUMA)) != 0;
}
static constexpr bool pud_present(pud_t pud) { return (pud.pud & _PAGE_PRESENT) != 0; }
static constexpr bool pgd_present(pgd_t pgd) { return (pgd.pgd & _PAGE_PRESENT) != 0; }
// Leaves of the upper levels.
static constexpr bool pmd_large(pmd_t pmd) { return (pmd.pmd & _PAGE_PSE) != 0; }
static constexpr bool pud_large(pud_t pud)
{
	return (pud.pud & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT);
}

// Entry bits of leaves.
static constexpr bool pte_young(pte_t pte) { return (pte.pte & _PAGE_ACCESSED) != 0; }
static constexpr bool pte_dirty(pte_t pte) { return (pte.pte & _PAGE_DIRTY) != 0; }
static constexpr bool pte_write(pte_t pte) { return (pte.pte & _PAGE_RW) != 0; }
static constexpr bool pte_exec(pte_t pte) { return (pte.pte & _PAGE_NX) == 0; }
static constexpr bool pte_special(pte_t pte) { return (pte.pte & _PAGE_SPECIAL) != 0; }
static constexpr bool pte_global(pte_t pte) { return (pte.pte & _PAGE_GLOBAL) != 0; }
static constexpr bool pmd_young(pmd_t pmd) { return (pmd.pmd & _PAGE_ACCESSED) != 0; }
static constexpr bool pmd_trans_splitting(pmd_t pmd) { return (pmd.pmd & _PAGE_SPLITTING) != 0; }

static constexpr pte_t pte_set_flags(pte_t pte, pteval_t set) { return pte_t{pte.pte | set}; }
static constexpr pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return pte_t{pte.pte & ~clear}; }
static constexpr pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static constexpr pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static constexpr pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static constexpr pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static constexpr pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static constexpr pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static constexpr pte_t pte_mkexec(pte_t pte) { return pte_clear_flags(pte, _PAGE_NX); }
static constexpr pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static constexpr pte_t pte_mkglobal(pte_t pte) { return pte_set_flags(pte, _PAGE_GLOBAL); }
static constexpr pte_t pte_mkhuge(pte_t pte) { return pte_set_flags(pte, _PAGE_PSE); }
static constexpr pmd_t pmd_mkyoung(pmd_t pmd) { return pmd_t{pmd.pmd | _PAGE_ACCESSED}; }
static constexpr pmd_t pmd_mkold(pmd_t pmd) { return pmd_t{pmd.pmd & ~_PAGE_ACCESSED}; }
static constexpr pmd_t pmd_mkdirty(pmd_t pmd) { return pmd_t{pmd.pmd | _PAGE_DIRTY}; }
static constexpr pmd_t pmd_mkwrite(pmd_t pmd) { return pmd_t{pmd.pmd | _PAGE_RW}; }

// Frames. Building an entry drops the protection bits the processor does
// not support (only for present protections).
static constexpr unsigned long pte_pfn(pte_t pte) { return (pte.pte & PTE_PFN_MASK) >> PAGE_SHIFT; }
static constexpr unsigned long pmd_pfn(pmd_t pmd) { return (pmd.pmd & PTE_PFN_MASK) >> PAGE_SHIFT; }
static constexpr unsigned long pud_pfn(pud_t pud) { return (pud.pud & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return pte_t{((static_cast<pteval_t>(pfn) << PAGE_SHIFT) & PTE_PFN_MASK) | massage_pgprot(prot)};
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return pmd_t{((static_cast<pmdval_t>(pfn) << PAGE_SHIFT) & PTE_PFN_MASK) | massage_pgprot(prot)};
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t prot)
{
	return pud_t{((static_cast<pudval_t>(pfn) << PAGE_SHIFT) & PTE_PFN_MASK) | massage_pgprot(prot)};
}

// Indexes of an address at each level.
static constexpr unsigned long pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static constexpr unsigned long pud_index(unsigned long addr) { return (addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static constexpr unsigned long pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static constexpr unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

// The tables an entry points to, through the direct mapping.
static inline unsigned long pgd_page_vaddr(pgd_t pgd) { return reinterpret_cast<unsigned long>(__va(pgd.pgd & PTE_PFN_MASK)); }
static inline unsigned long pud_page_vaddr(pud_t pud) { return reinterpret_cast<unsigned long>(__va(pud.pud & PTE_PFN_MASK)); }
static inline unsigned long pmd_page_vaddr(pmd_t pmd) { return reinterpret_cast<unsigned long>(__va(pmd.pmd & PTE_PFN_MASK)); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pgd_t *pgd_offset_k(unsigned long addr) { return init_level4_pgt + pgd_index(addr); }
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long addr)
{
	return reinterpret_cast<pud_t *>(pgd_page_vaddr(*pgd)) + pud_index(addr);
}
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr)
{
	return reinterpret_cast<pmd_t *>(pud_page_vaddr(*pud)) + pmd_index(addr);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return reinterpret_cast<pte_t *>(pmd_page_vaddr(*pmd)) + pte_index(addr);
}

// Stores of entries and table pointers: the paravirtual MMU operations,
// plain stores natively.
#ifndef VARNO_HOST_TEST
static inline void set_pte(pte_t *ptep, pte_t pte) { pv_mmu_ops.set_pte(ptep, pte); }
static inline void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	pv_mmu_ops.set_pte_at(mm, addr, ptep, pte);
}
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { pv_mmu_ops.set_pmd(pmdp, pmd); }
static inline void set_pud(pud_t *pudp, pud_t pud) { pv_mmu_ops.set_pud(pudp, pud); }
static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { pv_mmu_ops.set_pgd(pgdp, pgd); }
// Notifications of entry changes for a hypervisor layer.
static inline void pte_update(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pv_mmu_ops.pte_update(mm, addr, ptep);
}
static inline void pte_update_defer(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pv_mmu_ops.pte_update_defer(mm, addr, ptep);
}
static inline void pmd_update(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp)
{
	pv_mmu_ops.pmd_update(mm, addr, pmdp);
}
static inline void pmd_update_defer(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp)
{
	pv_mmu_ops.pmd_update_defer(mm, addr, pmdp);
}
// Batched page-table updates, and the take-out and write-back of an entry
// around a protection change.
static inline void arch_enter_lazy_mmu_mode() { pv_mmu_ops.lazy_mode.enter(); }
static inline void arch_leave_lazy_mmu_mode() { pv_mmu_ops.lazy_mode.leave(); }
static inline pte_t ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	return pv_mmu_ops.ptep_modify_prot_start(mm, addr, ptep);
}
static inline void ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	pv_mmu_ops.ptep_modify_prot_commit(mm, addr, ptep, pte);
}
#else
static inline void set_pte(pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static inline void set_pte_at(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { native_set_pmd(pmdp, pmd); }
static inline void set_pud(pud_t *pudp, pud_t pud) { native_set_pud(pudp, pud); }
static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { native_set_pgd(pgdp, pgd); }
static inline void pte_update(struct mm_struct *, unsigned long, pte_t *) {}
static inline void pte_update_defer(struct mm_struct *, unsigned long, pte_t *) {}
static inline void pmd_update(struct mm_struct *, unsigned long, pmd_t *) {}
static inline void pmd_update_defer(struct mm_struct *, unsigned long, pmd_t *) {}
static inline void arch_enter_lazy_mmu_mode() {}
static inline void arch_leave_lazy_mmu_mode() {}
static inline pte_t ptep_modify_prot_start(struct mm_struct *, unsigned long, pte_t *ptep)
{
	return native_ptep_get_and_clear(ptep);
}
static inline void ptep_modify_prot_commit(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte)
{
	native_set_pte(ptep, pte);
}
#endif
static inline void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep) { set_pte_at(mm, addr, ptep, __pte(0)); }
static inline void pmd_clear(pmd_t *pmdp) { set_pmd(pmdp, __pmd(0)); }
static inline void pud_clear(pud_t *pudp) { set_pud(pudp, __pud(0)); }
static inline void pgd_clear(pgd_t *pgdp) { set_pgd(pgdp, __pgd(0)); }

// Kernel table pointers: PTE and PMD tables get the kernel table bits,
// PUD tables in a page directory the user table bits (the directory's
// lower levels decide user access).
static inline void pmd_populate_kernel(struct mm_struct *, pmd_t *pmd, pte_t *pte)
{
	set_pmd(pmd, pmd_t{__pa(pte) | _KERNPG_TABLE});
}
static inline void pud_populate(struct mm_struct *, pud_t *pud, pmd_t *pmd)
{
	set_pud(pud, pud_t{__pa(pmd) | _PAGE_TABLE});
}
static inline void pgd_populate(struct mm_struct *, pgd_t *pgd, pud_t *pud)
{
	set_pgd(pgd, pgd_t{__pa(pud) | _PAGE_TABLE});
}

// A request for an identity mapping with 2 MiB pages: where its table pages
// come from, the bits of each 2 MiB leaf, and whether it goes at the
// direct-mapping base rather than at virtual = physical.
struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context);
	void *context;
	unsigned long pmd_flag;
	bool kernel_mapping;
};

struct list_head;
struct spinlock;

extern "C" {
// Every process page directory, linked through its page; guarded by
// pgd_lock, which nests outside each address space's page_table_lock.
extern struct list_head pgd_list;
extern struct spinlock pgd_lock;

// Access and dirty tracking on entries (out of line).
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
// Huge entries: both flush the entry's 2 MiB from the address space.
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
void pmdp_splitting_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);

void x86_configure_nx(void);
void x86_report_nx(void);
void reserve_top_address(unsigned long reserve);

// The kernel's page tables.
void set_pte_vaddr(unsigned long vaddr, pte_t pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void sync_global_pgds(unsigned long start, unsigned long end);
void cleanup_highmap(void);
// Hands the boot memory map to the memory model and the zones.
void paging_init(void);
void zone_sizes_init(void);
int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long addr,
			      unsigned long end);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
}
