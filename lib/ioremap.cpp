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

template <typename Level>
int ioremap_range(typename Level::Parent *parent, unsigned long addr, unsigned long end, phys_addr_t phys,
		  pgprot_t prot);

// The two middle levels of the walk: each gives its parent entry a table
// when it has none, then fills the entries of that table, SIZE bytes each,
// through the level below.
struct PmdMapping {
	using Parent = pud_t;
	static constexpr unsigned long SIZE = PMD_SIZE;
	static bool parent_none(Parent parent) { return pud_none(parent); }
	static void set_parent(Parent *parent, void *table) { set_pud(parent, __pud(__pa(table) | _KERNPG_TABLE)); }
	static pmd_t *offset(Parent *parent, unsigned long addr) { return pmd_offset(parent, addr); }
	static int fill(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys, pgprot_t prot)
	{
		return ioremap_pte_range(pmd, addr, end, phys, prot);
	}
};

struct PudMapping {
	using Parent = pgd_t;
	static constexpr unsigned long SIZE = PUD_SIZE;
	static bool parent_none(Parent parent) { return pgd_none(parent); }
	static void set_parent(Parent *parent, void *table) { set_pgd(parent, __pgd(__pa(table) | _KERNPG_TABLE)); }
	static pud_t *offset(Parent *parent, unsigned long addr) { return pud_offset(parent, addr); }
	static int fill(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys, pgprot_t prot)
	{
		return ioremap_range<PmdMapping>(pud, addr, end, phys, prot);
	}
};

template <typename Level>
int ioremap_range(typename Level::Parent *parent, unsigned long addr, unsigned long end, phys_addr_t phys,
		  pgprot_t prot)
{
	if (Level::parent_none(*parent)) {
		void *table = table_page();
		if (!table)
			return -ENOMEM;
		Level::set_parent(parent, table);
	}
	auto *entry = Level::offset(parent, addr);
	phys -= addr;
	do {
		unsigned long next = boundary(addr, end, Level::SIZE);
		int err = Level::fill(entry, addr, next, phys + addr, prot);
		if (err)
			return err;
		entry++;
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
		err = ioremap_range<PudMapping>(pgd, addr, next, phys_addr + addr, prot);
		if (err)
			break;
		pgd++;
		addr = next;
	} while (addr != end);
	// Entries that were empty cannot be in any TLB: nothing to flush.
	return err;
}
