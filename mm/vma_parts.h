// What mlock, mprotect and madvise share: a change applied to each
// mapping over a range in turn, and the cut that gives a part of a mapping
// new flags.
#pragma once

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/mm_types.h>

// Calls fixup(vma, &prev, start, end) for the part of each mapping inside
// [start, end), from vma (the first, which starts at or before start) with
// prev the mapping before the part; a fixup may split or merge mappings
// and leaves prev at the mapping that holds the part it handled. The first
// error of a fixup stops the walk; a hole in the range stops it with
// -ENOMEM, after the parts before it have been changed.
template <typename Fixup>
int for_each_vma_part(struct vm_area_struct *vma, struct vm_area_struct *prev, unsigned long start,
		      unsigned long end, Fixup &&fixup)
{
	for (unsigned long nstart = start;;) {
		const unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		if (const int error = fixup(vma, &prev, nstart, tmp))
			return error;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			return 0;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}

// Makes [start, end) of vma, with prev the mapping before it, a mapping of
// its own that can take newflags: merged into a neighbour those flags
// match, else cut from vma at start and at end as needed. Returns that
// mapping, or the error pointer of a failed cut; a cut made before the
// failure stays, since each piece is a whole mapping.
static inline struct vm_area_struct *vma_part_for_flags(struct vm_area_struct *vma, struct vm_area_struct *prev,
							 unsigned long start, unsigned long end,
							 unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	if (struct vm_area_struct *merged = vma_merge(mm, prev, start, end, newflags, vma->anon_vma, vma->vm_file,
						       pgoff, vma->vm_policy))
		return merged;
	if (start != vma->vm_start) {
		if (const int error = split_vma(mm, vma, start, 1))
			return ERR_PTR<struct vm_area_struct>(error);
	}
	if (end != vma->vm_end) {
		if (const int error = split_vma(mm, vma, end, 0))
			return ERR_PTR<struct vm_area_struct>(error);
	}
	return vma;
}
