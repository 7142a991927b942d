// The four-level page tables of x86-64: the kernel's tables built into the
// image, the address-space layout and the plain entry stores.
#pragma once

#include <asm/page.h>
#include <varno/compiler.h>

// Kernel virtual layout.
#define VMALLOC_START 0xffffc90000000000UL
#define VMALLOC_END 0xffffe8ffffffffffUL
#define VMALLOC_SIZE (VMALLOC_END - VMALLOC_START + 1)
#define VMEMMAP_START 0xffffea0000000000UL
#define MODULES_VADDR (__START_KERNEL_map + KERNEL_IMAGE_SIZE)
#define MODULES_END 0xffffffffff000000UL
#define MAXMEM 0x00003fffffffffffUL

extern "C" {
// The kernel's page directory and the tables of the image mapping.
extern pgd_t init_level4_pgt[PTRS_PER_PGD];
extern pud_t level3_kernel_pgt[PTRS_PER_PUD];
extern pud_t level3_ident_pgt[PTRS_PER_PUD];
extern pmd_t level2_kernel_pgt[PTRS_PER_PMD];
extern pmd_t level2_fixmap_pgt[PTRS_PER_PMD];
extern pmd_t level2_ident_pgt[PTRS_PER_PMD];
extern pte_t level1_fixmap_pgt[PTRS_PER_PTE];

// 1 when the kernel tables map addr to a frame that has a page descriptor.
int kern_addr_valid(unsigned long addr);
}

#define swapper_pg_dir init_level4_pgt

// Plain stores of entries: the native page-table operations.
static __always_inline void native_set_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }
static __always_inline void native_set_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static __always_inline void native_set_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static __always_inline void native_set_pgd(pgd_t *pgdp, pgd_t pgd) { WRITE_ONCE(pgdp->pgd, pgd.pgd); }
static __always_inline void native_pte_clear(pte_t *ptep) { native_set_pte(ptep, pte_t{0}); }
static __always_inline void native_pmd_clear(pmd_t *pmdp) { native_set_pmd(pmdp, pmd_t{0}); }
static __always_inline void native_pud_clear(pud_t *pudp) { native_set_pud(pudp, pud_t{0}); }
static __always_inline void native_pgd_clear(pgd_t *pgdp) { native_set_pgd(pgdp, pgd_t{0}); }

// Atomically exchanges an entry with zero and returns the old one.
static __always_inline pte_t native_ptep_get_and_clear(pte_t *ptep)
{
	return pte_t{__atomic_exchange_n(&ptep->pte, 0UL, __ATOMIC_SEQ_CST)};
}
