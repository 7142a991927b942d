// The boot-time page table behind the early-ioremap windows of the
// fixmap: one static table of 512 entries covers the whole window area,
// which lies inside a single 2 MiB slot of the page directory.
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

static pte_t bm_pte[PAGE_SIZE / sizeof(pte_t)] __aligned(PAGE_SIZE);

// The directory slot of addr in the tables CR3 names now (the early
// tables during start-up, the final ones afterwards).
extern "C" pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = static_cast<pgd_t *>(__va(read_cr3() & PTE_PFN_MASK));
	pgd_t *pgd = &base[pgd_index(addr)];
	pud_t *pud = pud_offset(pgd, addr);
	return pmd_offset(pud, addr);
}

static pte_t *__init early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

extern "C" bool __init is_early_ioremap_ptep(pte_t *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[PAGE_SIZE / sizeof(pte_t)];
}

extern "C" void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	pmd_t *pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	phys_addr_t table = __pa_symbol(bm_pte);
	pv_mmu_ops.alloc_pte(nullptr, table >> PAGE_SHIFT);
	set_pmd(pmd, pmd_t{table | _PAGE_TABLE});

	// The whole window must sit under this one table.
	pmd_t *end_pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_END));
	if (pmd != end_pmd) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, end_pmd);
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", __fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", __fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

// Sets (flags non-zero) or clears one window page through bm_pte.
extern "C" void __init __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	BUG_ON(idx >= __end_of_fixed_addresses);

	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte = early_ioremap_pte(addr);
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(nullptr, addr, pte);
	pv_mmu_ops.flush_tlb_single(addr);
}
