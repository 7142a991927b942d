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
#include <asm/paravirt.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/sched.h>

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

namespace {

// The last request flush_tlb_mm_range handed to the other processors.
struct SentRange {
	unsigned long start, end;
	int count;
};
SentRange sent_range;

// Only the test's own requests are recorded: every other processor's
// flushes, and this one's for other address spaces, still go out.
struct mm_struct *recorded_mm;
int recording_cpu = -1;
void (*real_flush_others)(const struct cpumask *, struct mm_struct *, unsigned long, unsigned long);

void record_flush_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (mm != __atomic_load_n(&recorded_mm, __ATOMIC_ACQUIRE) ||
	    smp_processor_id() != __atomic_load_n(&recording_cpu, __ATOMIC_RELAXED))
		return real_flush_others(cpus, mm, start, end);
	sent_range.start = start;
	sent_range.end = end;
	sent_range.count++;
}

// In a thread of its own that runs a borrowed address space, so that the
// address space flushed is the one this processor uses.
void page_or_full_choice(struct ktest *__kt, void *)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	if (nr_cpu_ids < 2)
		KT_SKIP("needs a second processor number");
	constexpr unsigned long A = 0x40000000UL;
	struct row {
		s8 shift;
		unsigned long pages, vmflag;
		bool by_page;
	};
	// 512 data-TLB entries >> 5 = 16, below the 1,000 pages mapped.
	const row rows[] = {
		{5, 16, 0, true},
		{5, 17, 0, false},
		{5, 1, VMA_HUGETLB, false},
		{-1, 1, 0, false},
	};
	PreemptDisableGuard preempt_off;
	const unsigned int self = smp_processor_id();
	const unsigned int other = self == 0 ? 1 : 0;
	const u16 saved_lld = tlb_lld_4k;
	const s8 saved_shift = tlb_flushall_shift;
	const unsigned long saved_total_vm = mm->total_vm;
	auto *saved_others = pv_mmu_ops.flush_tlb_others;
	// No request of the test leaves this processor: the other one is
	// only named in the mask, and the recorder takes what would be sent
	// to it.
	real_flush_others = saved_others;
	__atomic_store_n(&recording_cpu, static_cast<int>(self), __ATOMIC_RELAXED);
	__atomic_store_n(&recorded_mm, mm, __ATOMIC_RELEASE);
	pv_mmu_ops.flush_tlb_others = record_flush_others;
	cpumask_set_cpu(other, mm_cpumask(mm));
	tlb_lld_4k = 512;
	mm->total_vm = 1000;
	SentRange seen[sizeof(rows) / sizeof(rows[0])];
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		tlb_flushall_shift = rows[i].shift;
		sent_range = {};
		flush_tlb_mm_range(mm, A, A + rows[i].pages * PAGE_SIZE, rows[i].vmflag);
		seen[i] = sent_range;
	}
	tlb_lld_4k = saved_lld;
	tlb_flushall_shift = saved_shift;
	mm->total_vm = saved_total_vm;
	cpumask_clear_cpu(other, mm_cpumask(mm));
	pv_mmu_ops.flush_tlb_others = saved_others;
	// A flush that read the recorder's address just before the swap
	// back still finds its way out through real_flush_others.
	__atomic_store_n(&recorded_mm, nullptr, __ATOMIC_RELEASE);

	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		KT_EXPECT_EQ(seen[i].count, 1);
		KT_EXPECT_EQ(seen[i].start, rows[i].by_page ? A : 0UL);
		KT_EXPECT_EQ(seen[i].end, rows[i].by_page ? A + rows[i].pages * PAGE_SIZE : TLB_FLUSH_ALL);
	}
}

} // namespace

KTEST(tlb, a_range_is_flushed_page_by_page_only_up_to_the_ceiling)
{
	ktest_run_in_process(KT_CURRENT, page_or_full_choice);
	// This thread came back on the address space the other thread left
	// loaded: drop it, so the tests after this one find the kernel's own
	// tables.
	PreemptDisableGuard preempt_off;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
}
