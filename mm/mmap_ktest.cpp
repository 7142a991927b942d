// The mapping calls on a real address space, from the kernel side: the
// test borrows a fresh address space as its current one (nothing touches
// the pages, so the page tables stay empty), maps, unmaps, moves the heap
// and the mappings, and copies it as fork does.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/percpu_counter.h>
#include <varno/sched.h>
#include <uapi/varno/mman.h>

extern "C" struct percpu_counter vm_committed_as;

namespace {

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned long BASE = 0x40000000UL;
constexpr unsigned long ANON_RW = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;

// Makes a new address space the current task's for the scope.
// The test thread adopts a fresh address space for the test: its page
// tables are loaded and the thread holds it as its active one, so that a
// task switch in the middle of the test comes back to it and the pages are
// not freed while they may still be loaded.
class BorrowedMm {
public:
	BorrowedMm() : mm_(current->mm ? nullptr : mm_alloc())
	{
		if (mm_) {
			use_mm(mm_);
			arch_pick_mmap_layout(mm_);
		}
	}
	~BorrowedMm()
	{
		if (mm_) {
			unuse_mm(mm_);
			mmput(mm_);
		}
	}
	BorrowedMm(const BorrowedMm &) = delete;
	BorrowedMm &operator=(const BorrowedMm &) = delete;
	struct mm_struct *get() const { return mm_; }

private:
	struct mm_struct *mm_;
};

int count_vmas(struct mm_struct *mm)
{
	int n = 0;
	for (auto *v = mm->mmap; v; v = v->vm_next)
		n++;
	return n;
}

} // namespace

KTEST(mmap, unmap_of_a_middle_range_leaves_two_mappings)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	const long committed = percpu_counter_sum(&vm_committed_as);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 16 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0), BASE);
	KT_EXPECT_EQ(mm->map_count, 1);
	KT_EXPECT_EQ(mm->total_vm, 16UL);
	KT_EXPECT_EQ(vm_munmap(BASE + 4 * PG, 4 * PG), 0);
	KT_EXPECT_EQ(mm->map_count, 2);
	KT_EXPECT_EQ(count_vmas(mm), 2);
	struct vm_area_struct *low = find_vma(mm, BASE);
	KT_ASSERT(low);
	KT_EXPECT_EQ(low->vm_start, BASE);
	KT_EXPECT_EQ(low->vm_end, BASE + 4 * PG);
	struct vm_area_struct *high = find_vma(mm, BASE + 4 * PG);
	KT_ASSERT(high);
	KT_EXPECT_EQ(high->vm_start, BASE + 8 * PG);
	KT_EXPECT_EQ(high->vm_pgoff, (BASE + 8 * PG) >> PAGE_SHIFT);
	KT_EXPECT_EQ(mm->total_vm, 12UL);
	// The charge follows the mapped pages.
	KT_EXPECT_EQ(percpu_counter_sum(&vm_committed_as) - committed, 12L);
	// Bad requests change nothing.
	KT_EXPECT_EQ(vm_munmap(BASE + 1, PG), -EINVAL);
	KT_EXPECT_EQ(vm_munmap(BASE, 0), -EINVAL);
	KT_EXPECT_EQ(vm_mmap(nullptr, 0, 0, PROTF_READ, MAPF_PRIVATE | MAPF_ANONYMOUS, 0),
		     static_cast<unsigned long>(-EINVAL));
	KT_EXPECT_EQ(vm_mmap(nullptr, 0, PG, PROTF_READ, MAPF_SHARED | MAPF_PRIVATE | MAPF_ANONYMOUS, 0),
		     static_cast<unsigned long>(-EINVAL));
	KT_EXPECT_EQ(mm->map_count, 2);
	// Placement without a hint lands in free space of the layout.
	const unsigned long free_choice = vm_mmap(nullptr, 0, 4 * PG, PROTF_READ, MAPF_PRIVATE | MAPF_ANONYMOUS, 0);
	KT_ASSERT(!IS_ERR_VALUE(free_choice));
	KT_EXPECT(free_choice >= mmap_min_addr);
	KT_EXPECT(free_choice + 4 * PG <= TASK_SIZE_MAX_64);
	struct vm_area_struct *placed = find_vma(mm, free_choice);
	KT_ASSERT(placed);
	KT_EXPECT_EQ(placed->vm_start, free_choice);
	KT_EXPECT_EQ(mm->map_count, 3);
}

KTEST(mmap, brk_grows_and_shrinks)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	mm->start_brk = mm->brk = BASE + 0x10000;
	KT_EXPECT_EQ(sys_brk(0), static_cast<long>(BASE + 0x10000));
	KT_EXPECT_EQ(sys_brk(BASE + 0x13004), static_cast<long>(BASE + 0x13004));
	struct vm_area_struct *heap = find_vma(mm, BASE + 0x10000);
	KT_ASSERT(heap);
	KT_EXPECT_EQ(heap->vm_start, BASE + 0x10000);
	KT_EXPECT_EQ(heap->vm_end, BASE + 0x14000);
	KT_EXPECT(heap->vm_flags & VMA_ACCOUNT);
	KT_EXPECT_EQ(sys_brk(BASE + 0x20000), static_cast<long>(BASE + 0x20000));
	KT_EXPECT_EQ(mm->map_count, 1);
	KT_EXPECT_EQ(sys_brk(BASE + 0x11000), static_cast<long>(BASE + 0x11000));
	heap = find_vma(mm, BASE + 0x10000);
	KT_ASSERT(heap);
	KT_EXPECT_EQ(heap->vm_end, BASE + 0x11000);
	KT_EXPECT_EQ(sys_brk(BASE + 0x10000), static_cast<long>(BASE + 0x10000));
	KT_EXPECT_EQ(mm->map_count, 0);
}

KTEST(mmap, mremap_grows_in_place_moves_and_refuses)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 4 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0), BASE);
	// In place while the next pages are free.
	KT_EXPECT_EQ(sys_mremap(BASE, 4 * PG, 8 * PG, 0, 0), static_cast<long>(BASE));
	KT_EXPECT_EQ(find_vma(mm, BASE)->vm_end, BASE + 8 * PG);
	// Blocked by a mapping: moved only when allowed.
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE + 8 * PG, PG, PROTF_READ, ANON_RW, 0), BASE + 8 * PG);
	KT_EXPECT_EQ(sys_mremap(BASE, 8 * PG, 16 * PG, 0, 0), -ENOMEM);
	const long moved = sys_mremap(BASE, 8 * PG, 16 * PG, MREMAPF_MAYMOVE, 0);
	KT_ASSERT(!IS_ERR_VALUE(moved));
	struct vm_area_struct *vma = find_vma(mm, static_cast<unsigned long>(moved));
	KT_ASSERT(vma);
	KT_EXPECT_EQ(vma->vm_start, static_cast<unsigned long>(moved));
	KT_EXPECT_EQ(vma->vm_end, static_cast<unsigned long>(moved) + 16 * PG);
	KT_EXPECT(vma->vm_flags & VMA_ACCOUNT);
	// The old range is gone.
	KT_EXPECT_EQ(find_vma(mm, BASE)->vm_start, BASE + 8 * PG);
	KT_EXPECT_EQ(mm->total_vm, 17UL);
	// Shrinking unmaps the tail.
	KT_EXPECT_EQ(sys_mremap(static_cast<unsigned long>(moved), 16 * PG, 2 * PG, 0, 0), moved);
	KT_EXPECT_EQ(find_vma(mm, static_cast<unsigned long>(moved))->vm_end,
		     static_cast<unsigned long>(moved) + 2 * PG);
	// A fixed move onto an overlapping range, bad flags, crossing the end.
	KT_EXPECT_EQ(sys_mremap(static_cast<unsigned long>(moved), 2 * PG, 2 * PG,
				MREMAPF_MAYMOVE | MREMAPF_FIXED, static_cast<unsigned long>(moved) + PG),
		     -EINVAL);
	KT_EXPECT_EQ(sys_mremap(BASE + 8 * PG, PG, 2 * PG, MREMAPF_FIXED, BASE), -EINVAL);
	KT_EXPECT_EQ(sys_mremap(BASE + 8 * PG, PG, 2 * PG, 4, 0), -EINVAL);
	KT_EXPECT_EQ(sys_mremap(BASE + 8 * PG, 2 * PG, 4 * PG, MREMAPF_MAYMOVE, 0), -EFAULT);
	KT_EXPECT_EQ(sys_mremap(BASE + 8 * PG, PG, 0, MREMAPF_MAYMOVE, 0), -EINVAL);
	// A fixed move to a free place.
	KT_EXPECT_EQ(sys_mremap(static_cast<unsigned long>(moved), 2 * PG, 2 * PG, MREMAPF_MAYMOVE | MREMAPF_FIXED,
				BASE),
		     static_cast<long>(BASE));
	KT_EXPECT_EQ(find_vma(mm, BASE)->vm_start, BASE);
}

KTEST(mmap, dup_mm_copies_the_mapping_list)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 4 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0), BASE);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE + 8 * PG, 2 * PG, PROTF_READ, ANON_RW, 0), BASE + 8 * PG);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE + 16 * PG, 2 * PG, PROTF_READ | PROTF_EXEC, ANON_RW, 0), BASE + 16 * PG);
	// A don't-copy mapping stays behind.
	find_vma(mm, BASE + 16 * PG)->vm_flags |= VMA_DONT_COPY;
	mm->start_brk = 0x1234000;
	mm->brk = 0x1235000;
	const long committed = percpu_counter_sum(&vm_committed_as);

	struct mm_struct *child = dup_mm(current);
	KT_ASSERT(child);
	KT_EXPECT_EQ(child->map_count, 2);
	KT_EXPECT_EQ(atomic_read(&child->mm_users), 1);
	KT_EXPECT_EQ(child->brk, 0x1235000UL);
	KT_EXPECT_EQ(child->total_vm, 6UL);
	struct vm_area_struct *p = mm->mmap, *c = child->mmap;
	for (int i = 0; i < 2; i++, p = p->vm_next, c = c->vm_next) {
		KT_ASSERT(p && c);
		KT_EXPECT_EQ(c->vm_start, p->vm_start);
		KT_EXPECT_EQ(c->vm_end, p->vm_end);
		KT_EXPECT_EQ(c->vm_flags, p->vm_flags);
		KT_EXPECT_EQ(c->vm_pgoff, p->vm_pgoff);
		KT_EXPECT(c->vm_mm == child);
	}
	KT_EXPECT(!c);
	KT_EXPECT_EQ(child->highest_vm_end, BASE + 10 * PG);
	// The accounted mapping is charged again for the child.
	KT_EXPECT_EQ(percpu_counter_sum(&vm_committed_as) - committed, 4L);
	mmput(child);
	KT_EXPECT_EQ(percpu_counter_sum(&vm_committed_as), committed);
}
