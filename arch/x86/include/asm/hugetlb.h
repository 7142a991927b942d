// What the huge-page layer asks of x86: which entries are huge, where an
// unfixed huge-page mapping goes, and the "hugepagesz=" option.
#pragma once

#include <asm/pgtable_types.h>

struct file;
struct mm_struct;
struct page;

extern "C" {
// 1 for a 2 MiB leaf or a non-present, non-empty entry (a migration or
// poison entry of a huge page); 0 for an empty entry or a table pointer.
int pmd_huge(pmd_t pmd);
// 1 for a 1 GiB leaf.
int pud_huge(pud_t pud);
// x86 has no huge pages outside the page tables: always ERR_PTR(-EINVAL).
struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write);
// An address for a huge-page mapping of len bytes of file, or a negative
// error number.
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);
// Registers the huge-page pool of this order (the huge-page layer's).
void hugetlb_add_hstate(unsigned int order);
}
