// Huge-entry operations that flush: the young test clears and flushes only
// a young entry, and marking an entry as splitting flushes only once.
// A flush of an address space this processor does not run reaches the
// processors in its mask; a second processor in the mask counts each
// request it runs, which tells whether a flush was sent.
#include <asm/hardirq.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/smp.h>

namespace {

constexpr pmdval_t HUGE_ENTRY = 0x200000 | _PAGE_PRESENT | _PAGE_PSE;

// Runs op with a made-up address space whose mask holds one other online
// processor; returns how many flush requests that processor ran, or -1
// without a second processor.
template <typename Op>
long requests_seen(Op op)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	if (!mm)
		return -2;
	struct vm_area_struct vma = {};
	vma.vm_mm = mm;
	long seen = -1;
	{
		PreemptDisableGuard preempt_off;
		const unsigned int self = smp_processor_id();
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++) {
			if (cpu == self || !cpu_online(cpu))
				continue;
			cpumask_set_cpu(cpu, mm_cpumask(mm));
			const unsigned int before = per_cpu(irq_stat, cpu).irq_tlb_count;
			op(&vma);
			// A request waits until the other processor has run it.
			seen = static_cast<long>(per_cpu(irq_stat, cpu).irq_tlb_count - before);
			break;
		}
	}
	kfree(mm);
	return seen;
}

} // namespace

KTEST(pgtable, huge_young_entry_is_cleared_and_flushed)
{
	pmd_t pmd = __pmd(HUGE_ENTRY | _PAGE_ACCESSED);
	int young = -1;
	const long seen = requests_seen([&](struct vm_area_struct *vma) {
		young = pmdp_clear_flush_young(vma, 0x40000000, &pmd);
	});
	if (seen == -1)
		KT_SKIP("needs a second online processor");
	KT_ASSERT(seen >= 0);
	KT_EXPECT_EQ(young, 1);
	KT_EXPECT_EQ(pmd_val(pmd), HUGE_ENTRY);
	// Another processor's shootdown of its own may land there too.
	KT_EXPECT(seen >= 1);

	// Not young: nothing cleared, nothing sent. The call changes nothing,
	// so it is made again while an unrelated shootdown lands in the count.
	long quiet = -1;
	for (int attempt = 0; attempt < 10 && quiet != 0; attempt++)
		quiet = requests_seen([&](struct vm_area_struct *vma) {
			young = pmdp_clear_flush_young(vma, 0x40000000, &pmd);
		});
	KT_EXPECT_EQ(quiet, 0);
	KT_EXPECT_EQ(young, 0);
}

KTEST(pgtable, splitting_flush_flushes_only_when_it_sets_the_bit)
{
	pmd_t pmd = __pmd(HUGE_ENTRY);
	const long seen = requests_seen([&](struct vm_area_struct *vma) {
		pmdp_splitting_flush(vma, 0x600000, &pmd);
	});
	if (seen == -1)
		KT_SKIP("needs a second online processor");
	KT_ASSERT(seen >= 0);
	KT_EXPECT_EQ(pmd_val(pmd), HUGE_ENTRY | _PAGE_SPLITTING);
	KT_EXPECT(seen >= 1);

	// Already splitting: the entry stays and no second flush is sent
	// (made again while an unrelated shootdown lands in the count).
	long quiet = -1;
	for (int attempt = 0; attempt < 10 && quiet != 0; attempt++)
		quiet = requests_seen([&](struct vm_area_struct *vma) {
			pmdp_splitting_flush(vma, 0x600000, &pmd);
		});
	KT_EXPECT_EQ(quiet, 0);
	KT_EXPECT_EQ(pmd_val(pmd), HUGE_ENTRY | _PAGE_SPLITTING);
}
