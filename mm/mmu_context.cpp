// A kernel thread working on a user address space: it adopts the address
// space as its own for a while and lets go of it again.
#include <asm/mmu_context.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>

// The caller keeps mm's users reference for as long as it uses mm; the
// thread holds an mm_count reference while mm is its active one.
extern "C" void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *active_mm;

	task_lock(tsk);
	active_mm = tsk->active_mm;
	if (active_mm != mm) {
		mmgrab(mm);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm(active_mm, mm, tsk);
	task_unlock(tsk);
	if (active_mm && active_mm != mm)
		mmdrop(active_mm);
}
EXPORT_SYMBOL_GPL(use_mm);

// mm stays the active address space (lazily) until the thread is switched
// away from.
extern "C" void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	task_lock(tsk);
	sync_mm_rss(mm);
	tsk->mm = nullptr;
	enter_lazy_tlb(mm, tsk);
	task_unlock(tsk);
}
EXPORT_SYMBOL_GPL(unuse_mm);

// An offline processor leaves the memory-context mask of every address
// space; one thread of each process that still has its address space
// stands for the process.
extern "C" void clear_tasks_mm_cpumask(int cpu)
{
	WARN_ON(cpu_online(cpu));
	RcuReadGuard guard;
	struct task_struct *p;
	for_each_process(p) {
		struct task_struct *t;
		for_each_thread(p, t) {
			SpinLockGuard guard(t->alloc_lock);
			if (t->mm) {
				cpumask_clear_cpu(cpu, mm_cpumask(t->mm));
				break;
			}
		}
	}
}
