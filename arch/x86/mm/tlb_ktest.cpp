// Flush requests between processors: the shootdown count that
// /proc/interrupts shows, and a lazy processor leaving a borrowed address
// space when it is told to flush everything.
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/smp.h>

namespace {

// An address space no processor runs: requests for it are only counted.
struct mm_struct *unused_mm()
{
	return static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
}

} // namespace

KTEST(tlb, a_request_from_another_processor_counts_a_shootdown)
{
	struct mm_struct *mm = unused_mm();
	KT_ASSERT(mm);
	unsigned int before = 0, after = 0;
	bool sent = false;
	{
		PreemptDisableGuard preempt_off;
		const unsigned int self = smp_processor_id();
		unsigned int other = self;
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++) {
			if (cpu != self && cpu_online(cpu)) {
				other = cpu;
				break;
			}
		}
		if (other != self) {
			before = per_cpu(irq_stat, other).irq_tlb_count;
			native_flush_tlb_others(cpumask_of(other), mm, 0, TLB_FLUSH_ALL);
			// The call waits until the other processor has run the request.
			after = per_cpu(irq_stat, other).irq_tlb_count;
			sent = true;
		}
	}
	kfree(mm);
	if (!sent)
		KT_SKIP("needs a second online processor");
	KT_EXPECT(after - before >= 1);
}

KTEST(tlb, a_lazy_processor_leaves_its_borrowed_space_on_a_global_flush)
{
	struct mm_struct *mm = unused_mm();
	KT_ASSERT(mm);
	bool still_in_mask;
	{
		// Preemption stays off while this processor pretends to borrow
		// mm, so no switch sees the made-up state; the real state and
		// page directory are put back before it is turned on again.
		PreemptDisableGuard preempt_off;
		const unsigned int cpu = smp_processor_id();
		struct mm_struct *saved_mm = this_cpu_read(cpu_tlbstate.active_mm);
		const int saved_state = this_cpu_read(cpu_tlbstate.state);
		const unsigned long saved_cr3 = native_read_cr3();

		cpumask_set_cpu(cpu, mm_cpumask(mm));
		this_cpu_write(cpu_tlbstate.active_mm, mm);
		this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
		flush_tlb_all();
		still_in_mask = cpumask_test_cpu(cpu, mm_cpumask(mm));

		this_cpu_write(cpu_tlbstate.active_mm, saved_mm);
		this_cpu_write(cpu_tlbstate.state, saved_state);
		native_write_cr3(saved_cr3);
	}
	kfree(mm);
	KT_EXPECT(!still_in_mask);
}
