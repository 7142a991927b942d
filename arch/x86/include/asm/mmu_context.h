// Switching address spaces on this processor: page-table root, the
// processor's bit in the address space's mask, the local descriptor table,
// and the lazy mode of kernel threads that borrow an address space.
#pragma once

#include <asm/desc.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/tlbflush.h>
#include <varno/cpumask.h>
#include <varno/mm_types.h>
#include <varno/smp.h>

struct task_struct;

extern "C" {
// The local descriptor table of an address space made by fork or exec:
// a copy of the current task's table, if it has one. 0 or -ENOMEM.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
// Frees the table with the address space.
void destroy_context(struct mm_struct *mm);
}

// Loads the table of an address space (or none) on this processor.
static inline void load_LDT_nolock(mm_context_t *pc)
{
	set_ldt(pc->ldt, pc->size);
}

// A kernel thread runs on a borrowed address space: the processor keeps
// its tables but marks itself lazy, so that a flush of that address space
// may drop it instead of flushing.
static inline void enter_lazy_tlb(struct mm_struct *, struct task_struct *)
{
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK)
		this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
}

// Makes next the address space this processor runs on. prev is the one it
// ran on (the previous task's active_mm).
static inline void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *)
{
	const int cpu = smp_processor_id();
	if (likely(prev != next)) {
		this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
		this_cpu_write(cpu_tlbstate.active_mm, next);
		cpumask_set_cpu(static_cast<unsigned int>(cpu), mm_cpumask(next));
		write_cr3(__pa(next->pgd));
		if (prev)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		// Selectors loaded on the way back must find the new table.
		if (unlikely(!prev || prev->context.ldt != next->context.ldt))
			load_LDT_nolock(&next->context);
	} else {
		this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
		this_cpu_write(cpu_tlbstate.active_mm, next);
		// A lazy processor that dropped out of the mask (a flush found it
		// lazy) missed flushes: reload everything.
		if (!cpumask_test_and_set_cpu(cpu, mm_cpumask(next))) {
			write_cr3(__pa(next->pgd));
			load_LDT_nolock(&next->context);
		}
	}
}

// A task takes on a new address space (exec, a kernel thread's use_mm).
static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	pv_mmu_ops.activate_mm(prev, next);
	switch_mm(prev, next, nullptr);
}

// The last user of an address space has gone and its mappings are about
// to be torn down: a paravirtual host that tracks the address space hears
// of it first (bare metal does nothing).
static inline void arch_exit_mmap(struct mm_struct *mm)
{
	pv_mmu_ops.exit_mmap(mm);
}

// A task lets go of its program image: the user's segment selectors go
// with it.
static inline void deactivate_mm(struct task_struct *, struct mm_struct *)
{
	load_gs_index(0);
	asm volatile("movl %k0, %%fs" : : "r"(0) : "memory");
}

// The mm_count reference a borrower holds.
static inline void mmgrab(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}
