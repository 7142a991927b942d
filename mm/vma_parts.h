// The walk that mlock and mprotect share: a change applied to each
// mapping over a range in turn.
#pragma once

#include <varno/errno.h>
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
