// Maps physical device memory into the kernel's address space: the
// four-level walk that fills in page-table entries for [addr, end).
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/memblock.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#include "page_frames.h"

namespace {

// A zeroed page for a page table: from the page allocator, or from boot
// memory while that is all there is.
void *table_page()
{
	if (page_allocator_ready()) {
		unsigned long page = __get_free_pages(gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO), 0);
		return reinterpret_cast<void *>(page);
	}
	return memblock_virt_alloc_nopanic(PAGE_SIZE, PAGE_SIZE);
}

unsigned long boundary(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long next = (addr + size) & ~(size - 1);
	return next - 1 < end - 1 ? next : end;
}

int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys, pgprot_t prot)
{
	if (pmd_none(*pmd)) {
		void *table = table_page();
		if (!table)
			return -ENOMEM;
		set_pmd(pmd, __pmd(__pa(table) | _KERNPG_TABLE));
	}
	pte_t *pte = pte_offset_kernel(pmd, addr);
	unsigned long pfn = phys >> PAGE_SHIFT;
	do {
		// Mapping over a live entry would pull memory from under its user.
		BUG_ON(!pte_none(*pte));
		set_pte(pte, pfn_pte(pfn, prot));
		pfn++;
		pte++;
		addr += PAGE_SIZE;
	} while (addr != end);
	return 0;
}

int ioremap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys, pgprot_t prot)
{
	if (pud_none(*pud)) {
		void *table = table_page();
		if (!table)
			return -ENOMEM;
		set_pud(pud, __pud(__pa(table) | _KERNPG_TABLE));
	}
	pmd_t *pmd = pmd_offset(pud, addr);
	phys -= addr;
	do {
		unsigned long next = boundary(addr, end, PMD_SIZE);
		int err = ioremap_pte_range(pmd, addr, next, phys + addr, prot);
		if (err)
			return err;
		pmd++;
		addr = next;
	} while (addr != end);
	return 0;
}

int ioremap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, phys_addr_t phys, pgprot_t prot)
{
	if (pgd_none(*pgd)) {
		void *table = table_page();
		if (!table)
			return -ENOMEM;
		set_pgd(pgd, __pgd(__pa(table) | _KERNPG_TABLE));
	}
	pud_t *pud = pud_offset(pgd, addr);
	phys -= addr;
	do {
		unsigned long next = boundary(addr, end, PUD_SIZE);
		int err = ioremap_pmd_range(pud, addr, next, phys + addr, prot);
		if (err)
			return err;
		pud++;
		addr = next;
	} while (addr != end);
	return 0;
}

} // namespace

extern "C" int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
				  pgprot_t prot)
{
	BUG_ON(addr >= end);
	// Only the bits this processor supports.
	prot = __pgprot(massage_pgprot(prot));
	phys_addr -= addr;
	pgd_t *pgd = pgd_offset_k(addr);
	int err = 0;
	do {
		unsigned long next = boundary(addr, end, PGDIR_SIZE);
		err = ioremap_pud_range(pgd, addr, next, phys_addr + addr, prot);
		if (err)
			break;
		pgd++;
		addr = next;
	} while (addr != end);
	// Entries that were empty cannot be in any TLB: nothing to flush.
	return err;
}
