// The paravirtual MMU of a Xen guest: page-table entry operations,
// pinning, TLB flushes and roots, the early page tables, and the memory
// map and architecture set-up hooks of start-up.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/percpu.h>
#include <varno/types.h>
#include <varno/xen/interface/mmu.h>

struct mm_struct;
struct page;
struct cpumask;

// Level of a page-table page, as the tree walk reports it.
enum pt_level {
	PT_PGD = 0,
	PT_PUD = 1,
	PT_PMD = 2,
	PT_PTE = 3,
};

// Protections of the kernel's own mappings as the hypervisor is asked to
// install them.
inline constexpr u64 XEN_PAGE_KERNEL_RO = 0x8000000000000161ull;
inline constexpr u64 XEN_PAGE_KERNEL = 0x8000000000000163ull;
inline constexpr u64 XEN_PAGE_KERNEL_IO = 0x8000000000000563ull;
inline constexpr u64 XEN_PAGE_TABLE_LINK = 0x67;

// One region of extra memory: reserved in the boot map, no frames behind.
struct xen_memory_region {
	u64 start;
	u64 size;
};
inline constexpr unsigned int XEN_EXTRA_MEM_MAX_REGIONS = 128;

extern "C" {
// Extra memory for the balloon, and the pages released at start-up and not
// yet taken back (both read by the balloon driver).
extern struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
extern unsigned long xen_released_pages;

// The user-root link table of the vsyscall page.
extern pud_t level3_user_vsyscall[];

// Entry value conversions (pseudo-physical <-> machine).
pteval_t pte_pfn_to_mfn(pteval_t val);
pteval_t pte_mfn_to_pfn(pteval_t val);
pte_t xen_make_pte(pteval_t pte);
pteval_t xen_pte_val(pte_t pte);
pmd_t xen_make_pmd(pmdval_t pmd);
pmdval_t xen_pmd_val(pmd_t pmd);
pud_t xen_make_pud(pudval_t pud);
pudval_t xen_pud_val(pud_t pud);
pgd_t xen_make_pgd(pgdval_t pgd);
pgdval_t xen_pgd_val(pgd_t pgd);

// Entry writes.
void xen_set_pte(pte_t *ptep, pte_t pte);
void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
void xen_set_pmd(pmd_t *ptr, pmd_t val);
void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val);
void xen_set_pud(pud_t *ptr, pud_t val);
void xen_set_pud_hyper(pud_t *ptr, pud_t val);
void xen_set_pgd(pgd_t *ptr, pgd_t val);
void xen_set_pgd_hyper(pgd_t *ptr, pgd_t val);
void __xen_set_pgd_hyper(pgd_t *ptr, pgd_t val);
pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned int domid);
void set_pte_mfn(unsigned long vaddr, unsigned long mfn, u64 flags);
void xen_set_fixmap(unsigned int idx, phys_addr_t phys, unsigned long prot);
void xen_set_pat(u64 pat);

// Machine addresses and single-page protection changes.
u64 arbitrary_virt_to_machine(const void *vaddr);
unsigned long arbitrary_virt_to_mfn(const void *vaddr);
void make_lowmem_page_readonly(void *vaddr);
void make_lowmem_page_readwrite(void *vaddr);

unsigned long xen_read_cr2(void);
void xen_write_cr2(unsigned long value);
unsigned long xen_read_cr2_direct(void);
void xen_leave_lazy_mmu(void);

// The user root of a 64-bit process.
pgd_t *xen_get_user_pgd(pgd_t *pgd);
int xen_pgd_alloc(struct mm_struct *mm);
void xen_pgd_free(struct mm_struct *mm, pgd_t *pgd);

// Pinning.
int xen_pin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
int xen_unpin_page(struct mm_struct *mm, struct page *page, enum pt_level level);
int xen_mark_pinned(struct mm_struct *mm, struct page *page, enum pt_level level);
// Calls func on every table of the tree below limit (lower levels in
// address order, the top last) and returns the OR of the results; nothing
// with an auto-translated map. xen_pgd_walk_tables walks whatever the map.
int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
		   int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level), unsigned long limit);
int xen_pgd_walk_tables(struct mm_struct *mm, pgd_t *pgd,
			int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level), unsigned long limit);
void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd);
void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd);
void xen_activate_mm(struct mm_struct *prev, struct mm_struct *next);
void xen_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm);
void xen_exit_mmap(struct mm_struct *mm);
void xen_mm_pin_all(void);
void xen_mm_unpin_all(void);
void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pud(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte(unsigned long pfn);
void xen_release_pmd(unsigned long pfn);
void xen_release_pud(unsigned long pfn);

// TLB flushes and roots. xen_cr3: the root this CPU asked for (what
// read_cr3 answers); xen_current_cr3: the root the hypervisor has been
// given, which moves only once the batch holding the switch is sent.
DECLARE_PER_CPU(unsigned long, xen_cr3);
DECLARE_PER_CPU(unsigned long, xen_current_cr3);
void xen_flush_tlb(void);
void xen_flush_tlb_single(unsigned long addr);
void xen_flush_tlb_all(void);
void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start,
			  unsigned long end);
void __xen_write_cr3(bool kernel, unsigned long cr3);
void xen_write_cr3(unsigned long cr3);
void xen_write_cr3_init(unsigned long cr3);
unsigned long xen_read_cr3(void);

// Early page tables and the operation table.
void pin_pagetable_pfn(unsigned int cmd, unsigned long pfn);
void convert_pfn_mfn(void *table);
void xen_set_pte_init(pte_t *ptep, pte_t pte);
void xen_alloc_pte_init(struct mm_struct *mm, unsigned long pfn);
void xen_alloc_pmd_init(struct mm_struct *mm, unsigned long pfn);
void xen_release_pte_init(unsigned long pfn);
void xen_release_pmd_init(unsigned long pfn);
void set_page_prot_flags(void *addr, u64 prot, unsigned long flags);
void set_page_prot(void *addr, u64 prot);
void xen_init_mmu_ops(void);
void xen_setup_machphys_mapping(void);
void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn);
void xen_pagetable_init(void);
void xen_cleanhighmap(unsigned long vaddr, unsigned long vaddr_end);
void xen_reserve_top(void);

// Memory map and architecture set-up (start-up table hooks).
const char *xen_memory_setup(void);
const char *xen_auto_xlated_memory_setup(void);
void xen_add_extra_mem(u64 start, u64 size);
// Releases (gives back) or populates the frames of [start, end); the pages
// done.
unsigned long xen_do_chunk(unsigned long start, unsigned long end, bool release);
void xen_arch_setup(void);
void xen_enable_sysenter(void);
void xen_enable_syscall(void);
}
