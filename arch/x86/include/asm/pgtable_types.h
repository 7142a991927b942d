// Page-table entries: the hardware format, the protection values the kernel
// uses and the page-size levels.
#pragma once

#include <varno/const.h>

// Entry bits.
#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_RW 1
#define _PAGE_BIT_USER 2
#define _PAGE_BIT_PWT 3
#define _PAGE_BIT_PCD 4
#define _PAGE_BIT_ACCESSED 5
#define _PAGE_BIT_DIRTY 6
#define _PAGE_BIT_PSE 7
#define _PAGE_BIT_PAT 7
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_SOFTW1 9
#define _PAGE_BIT_SOFTW2 10
#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_BIT_SPLITTING _PAGE_BIT_SOFTW2
#define _PAGE_BIT_NX 63

#define _PAGE_PRESENT _AC(0x001, UL)
#define _PAGE_RW _AC(0x002, UL)
#define _PAGE_USER _AC(0x004, UL)
#define _PAGE_PWT _AC(0x008, UL)
#define _PAGE_PCD _AC(0x010, UL)
#define _PAGE_ACCESSED _AC(0x020, UL)
#define _PAGE_DIRTY _AC(0x040, UL)
#define _PAGE_PSE _AC(0x080, UL)
#define _PAGE_PAT _AC(0x080, UL)
#define _PAGE_GLOBAL _AC(0x100, UL)
// In a non-present entry: a protection-none entry.
#define _PAGE_PROTNONE _PAGE_GLOBAL
#define _PAGE_SOFTW1 _AC(0x200, UL)
// Both a special mapping (present) and a NUMA-hinting entry (not present).
#define _PAGE_SPECIAL _PAGE_SOFTW1
#define _PAGE_NUMA _PAGE_SOFTW1
#define _PAGE_SPLITTING _AC(0x400, UL)
#define _PAGE_PAT_LARGE _AC(0x1000, UL)
#define _PAGE_NX (_AC(1, UL) << _PAGE_BIT_NX)

#define _PAGE_CACHE_MASK (_PAGE_PCD | _PAGE_PWT)

// The frame part and the flag part of an entry.
#define PTE_PFN_MASK _AC(0x3ffffffff000, UL)
#define PTE_FLAGS_MASK _AC(0xffffc00000000fff, UL)

#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _PAGE_TABLE (_KERNPG_TABLE | _PAGE_USER)

// Kernel protections before masking with __supported_pte_mask.
#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL (__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO (__PAGE_KERNEL & ~_PAGE_RW)
#define __PAGE_KERNEL_RX (__PAGE_KERNEL_EXEC & ~_PAGE_RW)
#define __PAGE_KERNEL_NOCACHE (__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_NOCACHE (__PAGE_KERNEL_LARGE | _PAGE_PCD | _PAGE_PWT)
#define __PAGE_KERNEL_IO __PAGE_KERNEL_NOCACHE

#ifndef __ASSEMBLY__

#include <varno/types.h>

static_assert(__PAGE_KERNEL == 0x8000000000000163UL);
static_assert(__PAGE_KERNEL_LARGE == 0x80000000000001e3UL);
static_assert(__PAGE_KERNEL_LARGE_NOCACHE == 0x80000000000001fbUL);
static_assert(_KERNPG_TABLE == 0x63 && _PAGE_TABLE == 0x67);

using pgdval_t = unsigned long;
using pudval_t = unsigned long;
using pmdval_t = unsigned long;
using pteval_t = unsigned long;
using pgprotval_t = unsigned long;

struct pgd_t { pgdval_t pgd; };
struct pud_t { pudval_t pud; };
struct pmd_t { pmdval_t pmd; };
struct pte_t { pteval_t pte; };
struct pgprot_t { pgprotval_t pgprot; };
static_assert(sizeof(pgd_t) == 8 && sizeof(pud_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pte_t) == 8);

static constexpr pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{v}; }
static constexpr pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }

#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RO __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_RX __pgprot(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)
#define PAGE_KERNEL_IO __pgprot(__PAGE_KERNEL_IO)
#define PAGE_KERNEL_IO_NOCACHE __pgprot(__PAGE_KERNEL_IO)

// Page-size levels of a mapping.
enum pg_level {
	PG_LEVEL_NONE = 0,
	PG_LEVEL_4K = 1,
	PG_LEVEL_2M = 2,
	PG_LEVEL_1G = 3,
	PG_LEVEL_NUM = 4,
};

extern "C" {
// The entry bits the processor accepts.
extern pteval_t __supported_pte_mask;
// Set by "noexec=off".
extern int disable_nx;

// Counts of direct-mapping pages by size (PG_LEVEL_4K to PG_LEVEL_1G).
void update_page_count(int level, unsigned long pages);
// The entry that maps a kernel address and its level; nullptr when none.
pte_t *lookup_address(unsigned long address, unsigned int *level);
}

// What is left of a protection once the processor's unsupported bits go;
// non-present protections keep all their bits.
static inline pgprotval_t massage_pgprot(pgprot_t pgprot)
{
	pgprotval_t protval = pgprot_val(pgprot);
	if (protval & _PAGE_PRESENT)
		protval &= __supported_pte_mask;
	return protval;
}

#endif // __ASSEMBLY__
