// The levels of the page-table tree above the PTE tables, described once so
// that one walker serves the fork copy, the unmap, the table freeing and the
// remapping of raw frames: each names its entry, the entry above it
// (Parent), how far one entry reaches, and how its tables come and go.
#ifndef VARNO_MM_PGTABLE_LEVELS_H
#define VARNO_MM_PGTABLE_LEVELS_H

#include <asm/pgalloc.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>

namespace {


struct PmdLevel {
	using Entry = pmd_t;
	using Parent = pud_t;
	static constexpr bool BOTTOM = true; // its entries point to PTE tables
	// The span of addresses one whole table covers.
	static constexpr unsigned long TABLE_MASK = PUD_MASK;
	static Entry *offset(Parent *parent, unsigned long addr) { return pmd_offset(parent, addr); }
	static Entry *alloc(struct mm_struct *mm, Parent *parent, unsigned long addr)
	{
		return pmd_alloc(mm, parent, addr);
	}
	static unsigned long addr_end(unsigned long addr, unsigned long end) { return pmd_addr_end(addr, end); }
	// A huge entry is no table, but is not bad either: the walkers of
	// mapped ranges meet it whole or split it.
	static bool none_or_clear_bad(Entry *entry)
	{
		if (pmd_trans_huge(*entry))
			return false;
		return pmd_none_or_clear_bad(entry);
	}
	static bool parent_present(Parent parent) { return pud_present(parent); }
	static Entry *alloc_one(struct mm_struct *mm, unsigned long addr) { return pmd_alloc_one(mm, addr); }
	static void free_one(struct mm_struct *mm, Entry *table) { pmd_free(mm, table); }
	static void populate(struct mm_struct *mm, Parent *parent, Entry *table)
	{
#ifndef VARNO_HOST_TEST
		pv_mmu_ops.alloc_pmd(mm, __pa(table) >> PAGE_SHIFT);
#endif
		pud_populate(mm, parent, table);
	}
	static void free_table(struct mmu_gather *tlb, Parent *parent, unsigned long start)
	{
		Entry *table = offset(parent, start);
		pud_clear(parent);
		tlb->need_flush = 1;
		___pmd_free_tlb(tlb, table);
	}
};

struct PudLevel {
	using Entry = pud_t;
	using Parent = pgd_t;
	using Lower = PmdLevel;
	static constexpr bool BOTTOM = false;
	static constexpr unsigned long TABLE_MASK = PGDIR_MASK;
	static Entry *offset(Parent *parent, unsigned long addr) { return pud_offset(parent, addr); }
	static Entry *alloc(struct mm_struct *mm, Parent *parent, unsigned long addr)
	{
		return pud_alloc(mm, parent, addr);
	}
	static unsigned long addr_end(unsigned long addr, unsigned long end) { return pud_addr_end(addr, end); }
	static bool none_or_clear_bad(Entry *entry) { return pud_none_or_clear_bad(entry); }
	static bool parent_present(Parent parent) { return pgd_present(parent); }
	static Entry *alloc_one(struct mm_struct *mm, unsigned long addr) { return pud_alloc_one(mm, addr); }
	static void free_one(struct mm_struct *mm, Entry *table) { pud_free(mm, table); }
	static void populate(struct mm_struct *mm, Parent *parent, Entry *table)
	{
#ifndef VARNO_HOST_TEST
		pv_mmu_ops.alloc_pud(mm, __pa(table) >> PAGE_SHIFT);
#endif
		pgd_populate(mm, parent, table);
	}
	static void free_table(struct mmu_gather *tlb, Parent *parent, unsigned long start)
	{
		Entry *table = offset(parent, start);
		pgd_clear(parent);
		tlb->need_flush = 1;
		___pud_free_tlb(tlb, table);
	}
};

// The top: the table is the address space's own and never goes.
struct PgdLevel {
	using Entry = pgd_t;
	using Parent = struct mm_struct;
	using Lower = PudLevel;
	static constexpr bool BOTTOM = false;
	static Entry *offset(Parent *mm, unsigned long addr) { return pgd_offset(mm, addr); }
	static Entry *alloc(struct mm_struct *, Parent *mm, unsigned long addr) { return pgd_offset(mm, addr); }
	static unsigned long addr_end(unsigned long addr, unsigned long end) { return pgd_addr_end(addr, end); }
	static bool none_or_clear_bad(Entry *entry) { return pgd_none_or_clear_bad(entry); }
};

} // namespace

#endif // VARNO_MM_PGTABLE_LEVELS_H
