// The per-thread mapping cache's lookup and fill, in line in find_vma,
// which every fault and mapping call goes through; vmacache.cpp's entry
// points are these same routines.
#pragma once

#include <varno/bug.h>
#include <varno/mm.h>
#include <varno/sched.h>

// The cache serves only a user thread looking at its own address space; a
// kernel thread that borrows one neither fills nor reads it.
static __always_inline bool vmacache_serves(const struct task_struct *curr, const struct mm_struct *mm)
{
	return curr->mm == mm && !(curr->flags & PF_KTHREAD);
}

// The one-time warning for a slot holding another address space's mapping,
// out of line so that every caller shares its flag.
extern "C" void vmacache_warn_foreign(void);

static __always_inline struct vm_area_struct *vmacache_lookup(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	if (!vmacache_serves(curr, mm))
		return nullptr;
	if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
		// First use after an invalidation: take the new generation and
		// start empty.
		curr->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return nullptr;
	}
	for (struct vm_area_struct *vma : curr->vmacache) {
		if (!vma)
			continue;
		if (unlikely(vma->vm_mm != mm)) {
			vmacache_warn_foreign();
			break;
		}
		if (vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}

static __always_inline void vmacache_store(unsigned long addr, struct vm_area_struct *newvma)
{
	struct task_struct *curr = current;
	if (vmacache_serves(curr, newvma->vm_mm))
		curr->vmacache[(addr >> PAGE_SHIFT) & VMACACHE_MASK] = newvma;
}
