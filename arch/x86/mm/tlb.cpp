// Flushing translation caches.
//
// A kernel-range or global flush runs on every online processor through
// on_each_cpu (with wait); an address-space flush runs here and goes to
// the other processors in the address space's mask through the
// flush_tlb_others operation, whose native form is an IPI to each.
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/smp.h>

DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate) = {nullptr, 0};

extern "C" void __flush_tlb_all(void)
{
	if (boot_cpu_has(X86_FEATURE_PGE))
		__flush_tlb_global();
	else
		__flush_tlb();
}

// What each processor runs for a global flush. A lazy processor also
// leaves the address space it borrows, so that it is asked no more.
static void do_flush_tlb_all(void *)
{
	__flush_tlb_all();
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
		leave_mm(smp_processor_id());
}

struct kernel_range {
	unsigned long start, end;
};

static void do_kernel_range_flush(void *info)
{
	auto *range = static_cast<struct kernel_range *>(info);
	for (unsigned long addr = range->start & PAGE_MASK; addr < range->end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

extern "C" void flush_tlb_all(void)
{
	on_each_cpu(do_flush_tlb_all, nullptr, 1);
}
EXPORT_SYMBOL(flush_tlb_all);

// Page by page up to the last-level TLB's size scaled by the processor's
// shift; beyond that, or with no shift known, everything.
extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 ||
	    (end - start) >> PAGE_SHIFT > static_cast<unsigned long>(tlb_lld_4k >> tlb_flushall_shift)) {
		on_each_cpu(do_flush_tlb_all, nullptr, 1);
	} else {
		struct kernel_range range = {start, end};
		on_each_cpu(do_kernel_range_flush, &range, 1);
	}
}

// ---- User address spaces ---------------------------------------------------

#include <asm/pgtable.h>
#include <varno/cpumask.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/sched.h>

#include <varno/bug.h>

namespace {

// Whether a possible processor other than cpu is in the mask. Most
// address spaces live on one processor, so the mask is read a word at a
// time, and only as far as the possible processors go.
bool others_in_mask(const struct cpumask *mask, unsigned int cpu)
{
	const unsigned long *bits = cpumask_bits(mask);
	const unsigned long nbits = static_cast<unsigned long>(nr_cpu_ids);
	for (unsigned long i = 0; i * BITS_PER_LONG < nbits; i++) {
		unsigned long word = bits[i];
		if (i == cpu / BITS_PER_LONG)
			word &= ~(1UL << (cpu % BITS_PER_LONG));
		if ((i + 1) * BITS_PER_LONG > nbits)
			word &= BITMAP_LAST_WORD_MASK(nbits);
		if (word)
			return true;
	}
	return false;
}

// Other processors that may hold entries of mm get the request; they
// check their own active_mm.
void flush_others(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	const unsigned int cpu = smp_processor_id();
	if (others_in_mask(mm_cpumask(mm), cpu) && pv_mmu_ops.flush_tlb_others)
		pv_mmu_ops.flush_tlb_others(mm_cpumask(mm), mm, start, end);
}

// On a processor that may hold entries of info->mm: flush them when it
// runs that address space, or leave it when it only borrows it lazily, so
// that it is asked no more.
void flush_tlb_func(void *arg)
{
	auto *info = static_cast<struct flush_tlb_info *>(arg);
	inc_irq_stat(irq_tlb_count);
	if (info->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
		return;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK) {
		leave_mm(smp_processor_id());
		return;
	}
	if (info->flush_end == TLB_FLUSH_ALL) {
		__flush_tlb();
	} else if (!info->flush_end) {
		__flush_tlb_single(info->flush_start);
	} else {
		for (unsigned long addr = info->flush_start & PAGE_MASK; addr < info->flush_end; addr += PAGE_SIZE)
			__flush_tlb_single(addr);
	}
}

} // namespace

extern "C" void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
					unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = {mm, start, end};
	smp_call_function_many(cpumask, flush_tlb_func, &info, true);
}

extern "C" void leave_mm(int cpu)
{
	struct mm_struct *active_mm = this_cpu_read(cpu_tlbstate.active_mm);
	BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
	if (active_mm && cpumask_test_cpu(cpu, mm_cpumask(active_mm))) {
		cpumask_clear_cpu(cpu, mm_cpumask(active_mm));
		native_write_cr3(__pa(init_level4_pgt));
	}
}

extern "C" void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
				   unsigned long vmflag)
{
	PreemptDisableGuard preempt_off;
	if (current->active_mm != mm)
		goto flush_all;
	if (!current->mm) {
		leave_mm(smp_processor_id());
		goto flush_all;
	}
	if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 || (vmflag & VMA_HUGETLB)) {
		__flush_tlb();
		goto flush_all;
	}
	{
		unsigned long entries = (vmflag & VMA_EXEC) ? tlb_lli_4k : tlb_lld_4k;
		unsigned long ceiling = entries >> tlb_flushall_shift;
		if (ceiling > mm->total_vm)
			ceiling = mm->total_vm;
		if ((end - start) >> PAGE_SHIFT > ceiling) {
			__flush_tlb();
			goto flush_all;
		}
		for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
			__flush_tlb_single(addr);
		flush_others(mm, start, end);
		return;
	}
flush_all:
	flush_others(mm, 0, TLB_FLUSH_ALL);
}
EXPORT_SYMBOL_GPL(flush_tlb_mm_range);

extern "C" void flush_tlb_page(struct vm_area_struct *vma, unsigned long start)
{
	struct mm_struct *mm = vma->vm_mm;
	PreemptDisableGuard preempt_off;
	if (current->active_mm == mm) {
		if (current->mm)
			__flush_tlb_single(start);
		else
			leave_mm(smp_processor_id());
	}
	flush_others(mm, start, 0);
}

extern "C" void flush_tlb_current_task(void)
{
	struct mm_struct *mm = current->mm;
	PreemptDisableGuard preempt_off;
	__flush_tlb();
	flush_others(mm, 0, TLB_FLUSH_ALL);
}
