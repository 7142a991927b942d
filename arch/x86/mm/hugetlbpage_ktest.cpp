// The huge-page hooks: which entries count as huge, and where an unfixed
// huge-page mapping goes in a real (borrowed) address space.
#include <asm/hugetlb.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/pgtable.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <uapi/varno/mman.h>

namespace {

constexpr unsigned long HUGE = PMD_SIZE;

long as_error(unsigned long v)
{
	return static_cast<long>(v);
}

} // namespace

KTEST(hugetlbpage, huge_entries)
{
	struct row {
		pmdval_t pmd;
		int huge;
	};
	const row rows[] = {
		{0, 0},                      // empty
		{0x1234000 | 0x63, 0},       // table pointer
		{0x40000000 | 0xe3, 1},      // 2 MiB leaf
		{0x40000000 | 0x80, 1},      // not present, page-size bit
		{0x5000 | 0x2, 1},           // not present, not empty: a migration entry
	};
	for (const row &r : rows)
		KT_EXPECT_EQ(pmd_huge(pmd_t{r.pmd}), r.huge);
	KT_EXPECT_EQ(pud_huge(pud_t{0x40000000 | 0xe3}), 1);
	KT_EXPECT_EQ(pud_huge(pud_t{0x1234000 | 0x63}), 0);
	struct page *p = follow_huge_addr(nullptr, 0x400000, 0);
	KT_EXPECT(IS_ERR(p) && PTR_ERR(p) == -EINVAL);
}

namespace {

// In a thread of its own, whose borrowed page tables leave with it rather
// than stay loaded on the test's thread.
void unmapped_area_requests(struct ktest *__kt, void *)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	const unsigned long task_size = task_size_current();
	// Bad lengths and fixed addresses.
	KT_EXPECT_EQ(as_error(hugetlb_get_unmapped_area(nullptr, 0, HUGE + PAGE_SIZE, 0, 0)), -EINVAL);
	KT_EXPECT_EQ(as_error(hugetlb_get_unmapped_area(nullptr, 0, (task_size + HUGE) & ~(HUGE - 1), 0, 0)),
		     -ENOMEM);
	KT_EXPECT_EQ(as_error(hugetlb_get_unmapped_area(nullptr, 0x40001000, HUGE, 0, MAPF_FIXED)), -EINVAL);
	KT_EXPECT_EQ(hugetlb_get_unmapped_area(nullptr, 0x40000000, HUGE, 0, MAPF_FIXED), 0x40000000UL);

	// A free hint is aligned up to the huge-page size and taken.
	KT_EXPECT_EQ(hugetlb_get_unmapped_area(nullptr, 0x40001000, HUGE, 0, 0), 0x40200000UL);

	// A hint that rounds up past the top is no hint: the search answers.
	const unsigned long past_top = hugetlb_get_unmapped_area(nullptr, ~0UL - HUGE + 2, HUGE, 0, 0);
	KT_EXPECT(!IS_ERR_VALUE(past_top));
	KT_EXPECT(past_top != 0);
	KT_EXPECT_EQ(past_top & (HUGE - 1), 0UL);

	// A hint that collides with a mapping falls through to the search.
	KT_ASSERT_EQ(vm_mmap(nullptr, 0x40200000, PAGE_SIZE, PROTF_READ, MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED, 0),
		     0x40200000UL);
	const unsigned long addr = hugetlb_get_unmapped_area(nullptr, 0x40001000, HUGE, 0, 0);
	KT_EXPECT(!IS_ERR_VALUE(addr));
	KT_EXPECT_EQ(addr & (HUGE - 1), 0UL);
	KT_EXPECT(addr != 0x40200000UL);
	// Top-down layout: below the base.
	if (mm->get_unmapped_area == arch_get_unmapped_area_topdown)
		KT_EXPECT(addr + HUGE <= mm->mmap_base);
	KT_EXPECT_EQ(vm_munmap(0x40200000, PAGE_SIZE), 0);
}

} // namespace

KTEST(hugetlbpage, unmapped_area_requests)
{
	ktest_run_in_process(KT_CURRENT, unmapped_area_requests);
	// This thread has no address space of its own and came back on the
	// one the other thread left loaded: drop it, as a flush would, so the
	// tests after this one find the kernel's own tables.
	PreemptDisableGuard preempt_off;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
}
