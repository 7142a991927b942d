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

#include "vmacache.h"

extern "C" void vmacache_flush(struct task_struct *tsk)
{
	memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
}

extern "C" __cold noinline void vmacache_warn_foreign(void)
{
	WARN_ON_ONCE(true);
}

extern "C" struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	return vmacache_lookup(mm, addr);
}

extern "C" void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	vmacache_store(addr, newvma);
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
