// The per-thread cache in front of the mapping tree: four recently found
// mappings, valid while the thread's generation equals its address
// space's. Removing any mapping from the tree bumps the generation, so a
// slot never outlives its mapping. The generation is 64 bits wide: a
// 32-bit one could wrap back to a value a sleeping thread still holds and
// hand it a freed mapping.
#include <varno/bug.h>
#include <varno/mm.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>

static inline unsigned long vmacache_hash(unsigned long addr)
{
	return (addr >> PAGE_SHIFT) & VMACACHE_MASK;
}

extern "C" void vmacache_flush(struct task_struct *tsk)
{
	memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
}

// The cache serves only a user thread looking at its own address space; a
// kernel thread that borrows one neither fills nor reads it.
static bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
}

static bool vmacache_valid(struct mm_struct *mm)
{
	if (!vmacache_valid_mm(mm))
		return false;
	struct task_struct *curr = current;
	if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
		// First use after an invalidation: take the new generation and
		// start empty.
		curr->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return false;
	}
	return true;
}

extern "C" struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	if (!vmacache_valid(mm))
		return nullptr;
	for (struct vm_area_struct *vma : current->vmacache) {
		if (!vma)
			continue;
		if (WARN_ON_ONCE(vma->vm_mm != mm))
			break;
		if (vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}

extern "C" void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	if (vmacache_valid_mm(newvma->vm_mm))
		current->vmacache[vmacache_hash(addr)] = newvma;
}

extern "C" void vmacache_flush_all(struct mm_struct *mm)
{
	// A single user: the generation change alone is enough.
	if (atomic_read(&mm->mm_users) == 1)
		return;
	rcu_read_lock();
	struct task_struct *g;
	for_each_process(g) {
		struct task_struct *p;
		for_each_thread(g, p) {
			if (p->mm == mm)
				vmacache_flush(p);
		}
	}
	rcu_read_unlock();
}

extern "C" void vmacache_invalidate(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
	if (unlikely(mm->vmacache_seqnum == 0))
		vmacache_flush_all(mm);
}
