// Lockless pinning of a transparent huge page: one array entry per 4 KiB
// part and one count increase on the head for all of them, undone by
// putting each part back.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/varno/mman.h>
#include <varno/huge_mm.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/swap.h>

namespace {

constexpr unsigned long AREA = 0x40000000UL;

// The PMD entry covering addr in mm, or null when a level above is missing.
pmd_t *pmd_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud) || pud_large(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

// Huge pages on advice for the test's length (small machines start
// without them), the previous mode put back after.
class ThpOnAdvice {
public:
	ThpOnAdvice() : saved_(transparent_hugepage_flags)
	{
		transparent_hugepage_flags =
			1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG | 1UL << TRANSPARENT_HUGEPAGE_DEFRAG_FLAG;
	}
	~ThpOnAdvice() { transparent_hugepage_flags = saved_; }
	ThpOnAdvice(const ThpOnAdvice &) = delete;
	ThpOnAdvice &operator=(const ThpOnAdvice &) = delete;

private:
	unsigned long saved_;
};

void pin_a_huge_page(struct ktest *__kt, void *)
{
	ThpOnAdvice thp;
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	KT_ASSERT_EQ(vm_mmap(nullptr, AREA, HPAGE_PMD_SIZE, PROTF_READ | PROTF_WRITE,
			     MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED, 0),
		     AREA);
	{
		down_write(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, AREA);
		if (vma)
			vma->vm_flags |= VMA_HUGEPAGE;
		up_write(&mm->mmap_sem);
		KT_ASSERT(vma);
	}
	// A write fault maps the whole block with one huge page.
	struct page *first = nullptr;
	down_read(&mm->mmap_sem);
	const long faulted = get_user_pages(current, mm, AREA, 1, 1, 0, &first, nullptr);
	up_read(&mm->mmap_sem);
	KT_ASSERT_EQ(faulted, 1L);
	put_page(first);
	pmd_t *pmd = pmd_of(mm, AREA);
	KT_ASSERT(pmd);
	if (!pmd_trans_huge(*pmd))
		KT_SKIP("no huge page could be allocated");
	struct page *head = pfn_to_page(pmd_pfn(*pmd));

	auto **pages = static_cast<struct page **>(kcalloc(HPAGE_PMD_NR, sizeof(struct page *), GFP_KERNEL));
	KT_ASSERT(pages);
	const int before = page_count(head);
	const int tail_before = page_mapcount(head + 7);
	const int pinned = get_user_pages_fast(AREA, HPAGE_PMD_NR, 1, pages);
	KT_EXPECT_EQ(pinned, static_cast<int>(HPAGE_PMD_NR));
	KT_EXPECT_EQ(page_count(head), before + static_cast<int>(HPAGE_PMD_NR));
	KT_EXPECT_EQ(page_mapcount(head + 7), tail_before + 1);
	bool in_order = true;
	for (int i = 0; i < pinned; i++)
		in_order &= pages[i] == head + i;
	KT_EXPECT(in_order);
	for (int i = 0; i < pinned; i++)
		put_page(pages[i]);
	KT_EXPECT_EQ(page_count(head), before);
	KT_EXPECT_EQ(page_mapcount(head + 7), tail_before);

	// From the middle of the block, read-only, in the form that never
	// sleeps: the parts from there on.
	const int from_middle = __get_user_pages_fast(AREA + 100 * PAGE_SIZE, 3, 0, pages);
	KT_EXPECT_EQ(from_middle, 3);
	KT_EXPECT(pages[0] == head + 100 && pages[2] == head + 102);
	KT_EXPECT_EQ(page_count(head), before + 3);
	for (int i = 0; i < from_middle; i++)
		put_page(pages[i]);
	KT_EXPECT_EQ(page_count(head), before);
	kfree(pages);
}

} // namespace

KTEST(gup, a_huge_page_is_pinned_part_by_part_with_one_head_count)
{
	ktest_run_in_process(KT_CURRENT, pin_a_huge_page);
	// This thread came back on the address space the other thread left
	// loaded: drop it, so the tests after this one find the kernel's own
	// tables.
	PreemptDisableGuard preempt_off;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
}
