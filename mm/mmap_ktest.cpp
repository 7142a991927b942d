// The mapping calls on a real address space, from the kernel side: the
// test borrows a fresh address space as its current one (nothing touches
// the pages, so the page tables stay empty), maps, unmaps, moves the heap
// and the mappings, and copies it as fork does; and the merges of mappings
// whose anon_vmas differ, each shape of merge with its counts checked; which
// mappings ask to see the first write to each page.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/percpu_counter.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/backing-dev.h>
#include <varno/fs.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <uapi/varno/mman.h>
#include <asm/paravirt.h>
#include <varno/ksm.h>
#include <varno/memory.h>
#include <varno/page-flags.h>
#include <varno/swap.h>

#include "ksm_internal.h"
#include "madvise_advice.h"

extern "C" struct percpu_counter vm_committed_as;
extern "C" unsigned long ksm_run;

namespace {

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned long BASE = 0x40000000UL;
constexpr unsigned long ANON_RW = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;

int count_vmas(struct mm_struct *mm)
{
	int n = 0;
	for (auto *v = mm->mmap; v; v = v->vm_next)
		n++;
	return n;
}

// The commit charge is one count for the whole machine, and other tasks
// change it too: act and undo are repeated until a round in which nothing
// else did, where act must have charged exactly want pages and undo given
// them all back.
template <typename Act, typename Undo>
bool charged_in_a_quiet_round(long want, Act act, Undo undo)
{
	for (int round = 0; round < 50; round++) {
		const long before = percpu_counter_sum(&vm_committed_as);
		if (!act())
			return false;
		const long charged = percpu_counter_sum(&vm_committed_as) - before;
		undo();
		const long left = percpu_counter_sum(&vm_committed_as) - before;
		if (charged == want && left == 0)
			return true;
	}
	return false;
}

} // namespace

KTEST(mmap, unmap_of_a_middle_range_leaves_two_mappings)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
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
	constexpr unsigned long OTHER = BASE + 64 * PG;
	KT_EXPECT(charged_in_a_quiet_round(
		12,
		[] {
			return vm_mmap(nullptr, OTHER, 16 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0) == OTHER &&
			       vm_munmap(OTHER + 4 * PG, 4 * PG) == 0;
		},
		[] { vm_munmap(OTHER, 16 * PG); }));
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
	mmput(child);

	// The accounted mapping is charged again for a child and given back
	// with it.
	struct mm_struct *again = nullptr;
	KT_EXPECT(charged_in_a_quiet_round(
		4, [&] { return (again = dup_mm(current)) != nullptr; }, [&] { mmput(again); }));
}

// ---- Merges between mappings whose anon_vmas differ ----------------------

namespace {

constexpr unsigned long MAY = VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;
// Three sets of flags that differ only in protection: mappings of unlike
// sets never merge, but may share an anon_vma.
constexpr unsigned long FLAGS[] = {VMA_READ | VMA_WRITE | MAY, VMA_READ | MAY, VMA_READ | VMA_EXEC | MAY};
enum Kind : unsigned { RW, RO, RX };
constexpr int NONE = -1;

struct merge_vma {
	unsigned start, end; // pages from BASE
	Kind kind;
	bool anon;           // has an anon_vma of its own
};

struct merge_result {
	unsigned start, end;
	int anon_of; // whose anon_vma it has (index into the mappings), or NONE
};

// One call of vma_merge as mmap (over a hole, no anon_vma) or mprotect
// (over a mapping, with its anon_vma) makes it, the new flags read-write.
struct merge_case {
	const char *name;
	merge_vma vmas[3];
	unsigned nr;
	int prev;      // the mapping below the range, or NONE
	unsigned addr, end;
	int range_of;  // the mapping the range lies in, or NONE for a hole
	bool merges;
	merge_result after[3];
	unsigned nr_after;
};

// The eight shapes of a merge (P: the mapping before, A: the range's own
// mapping or a hole, N/X: the one after), each with anon_vmas that
// differ: only one side has one (the merged mapping then uses it), or both
// have their own (those never join).
constexpr merge_case merge_cases[] = {
	// 1: a hole between two like mappings joins both.
	{"1: P swallows the hole and N's anon_vma", {{0, 4, RW, false}, {8, 12, RW, true}}, 2, 0, 4, 8, NONE, true,
	 {{0, 12, 1}}, 1},
	{"1: P with its anon_vma swallows the hole and N", {{0, 4, RW, true}, {8, 12, RW, false}}, 2, 0, 4, 8, NONE,
	 true, {{0, 12, 0}}, 1},
	{"1: P and N with their own anon_vmas stay apart", {{0, 4, RW, true}, {8, 12, RW, true}}, 2, 0, 4, 8, NONE,
	 true, {{0, 8, 0}, {8, 12, 1}}, 2},
	// 2: P grows over the hole.
	{"2: P grows, N unlike", {{0, 4, RW, true}, {8, 12, RO, true}}, 2, 0, 4, 8, NONE, true,
	 {{0, 8, 0}, {8, 12, 1}}, 2},
	// 3: N grows down over the hole.
	{"3: N grows down, P unlike", {{0, 4, RO, true}, {8, 12, RW, true}}, 2, 0, 4, 8, NONE, true,
	 {{0, 4, 0}, {4, 12, 1}}, 2},
	// 4: the top of P joins N: the boundary moves down.
	{"4: N takes P's top and keeps its anon_vma", {{0, 8, RO, false}, {8, 12, RW, true}}, 2, 0, 4, 8, 0, true,
	 {{0, 4, NONE}, {4, 12, 1}}, 2},
	{"4: P's pages never go to N without one", {{0, 8, RO, true}, {8, 12, RW, false}}, 2, 0, 4, 8, 0, false,
	 {{0, 8, 0}, {8, 12, NONE}}, 2},
	{"4: P's pages never go to N's anon_vma", {{0, 8, RO, true}, {8, 12, RW, true}}, 2, 0, 4, 8, 0, false,
	 {{0, 8, 0}, {8, 12, 1}}, 2},
	// 5: the bottom of A joins P: the boundary moves up.
	{"5: P takes A's bottom with its anon_vma", {{0, 4, RW, true}, {4, 12, RO, false}}, 2, 0, 4, 8, 1, true,
	 {{0, 8, 0}, {8, 12, NONE}}, 2},
	{"5: A's pages never go to P without one", {{0, 4, RW, false}, {4, 12, RO, true}}, 2, 0, 4, 8, 1, false,
	 {{0, 4, NONE}, {4, 12, 1}}, 2},
	// 6: the whole of A joins P and X.
	{"6: P swallows A and X's anon_vma", {{0, 4, RW, false}, {4, 8, RO, false}, {8, 12, RW, true}}, 3, 0, 4, 8, 1,
	 true, {{0, 12, 2}}, 1},
	{"6: P with its anon_vma swallows A and X", {{0, 4, RW, true}, {4, 8, RO, false}, {8, 12, RW, false}}, 3, 0, 4,
	 8, 1, true, {{0, 12, 0}}, 1},
	{"6: P and X with their own anon_vmas stay apart", {{0, 4, RW, true}, {4, 8, RO, false}, {8, 12, RW, true}}, 3,
	 0, 4, 8, 1, true, {{0, 8, 0}, {8, 12, 2}}, 2},
	// 7: the whole of A joins P.
	{"7: P with its anon_vma swallows A", {{0, 4, RW, true}, {4, 8, RO, false}, {8, 12, RX, true}}, 3, 0, 4, 8, 1,
	 true, {{0, 8, 0}, {8, 12, 2}}, 2},
	{"7: A's pages never go to P without one", {{0, 4, RW, false}, {4, 8, RO, true}, {8, 12, RX, false}}, 3, 0, 4,
	 8, 1, false, {{0, 4, NONE}, {4, 8, 1}, {8, 12, NONE}}, 3},
	// 8: the whole of A joins X.
	{"8: A swallows X and its anon_vma", {{0, 4, RX, true}, {4, 8, RO, false}, {8, 12, RW, true}}, 3, 0, 4, 8, 1,
	 true, {{0, 4, 0}, {4, 12, 2}}, 2},
	{"8: A's pages never go to X without one", {{0, 4, RX, false}, {4, 8, RO, true}, {8, 12, RW, false}}, 3, 0, 4,
	 8, 1, false, {{0, 4, NONE}, {4, 8, 1}, {8, 12, NONE}}, 3},
};

// A mapping with the kind's flags, and with an anon_vma of its own (not its
// neighbour's, which anon_vma_prepare would otherwise reuse) when asked.
struct vm_area_struct *add_mapping(struct mm_struct *mm, const merge_vma &m)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	vma->vm_mm = mm;
	vma->vm_start = BASE + m.start * PG;
	vma->vm_end = BASE + m.end * PG;
	vma->vm_flags = FLAGS[m.kind];
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	if (insert_vm_struct(mm, vma)) {
		kmem_cache_free(vm_area_cachep, vma);
		return nullptr;
	}
	if (m.anon) {
		struct vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
		vma->vm_prev = vma->vm_next = nullptr;
		const int err = anon_vma_prepare(vma);
		vma->vm_prev = prev;
		vma->vm_next = next;
		if (err)
			return nullptr;
	}
	return vma;
}

// Every anon_vma that the mappings are linked to counts as active exactly
// the mappings whose own anon_vma it is, and as children only itself (none
// was forked); each mapping is linked to its own anon_vma.
bool anon_vma_counts_hold(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		bool linked_to_own = !vma->anon_vma;
		struct anon_vma_chain *avc;
		list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) {
			struct anon_vma *av = avc->anon_vma;
			linked_to_own |= av == vma->anon_vma;
			unsigned users = 0;
			for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
				users += v->anon_vma == av;
			if (av->num_active_vmas != users || av->num_children != 1)
				return false;
		}
		if (!linked_to_own)
			return false;
	}
	return true;
}

void check_merge_case(struct ktest *__kt, const merge_case &c)
{
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(mm);
	struct anon_vma *anon[3] = {};
	struct vm_area_struct *vmas[3] = {};
	for (unsigned i = 0; i < c.nr; i++) {
		vmas[i] = add_mapping(mm, c.vmas[i]);
		KT_ASSERT(vmas[i]);
		anon[i] = vmas[i]->anon_vma;
	}

	struct vm_area_struct *merged;
	{
		WriteSemGuard guard(mm->mmap_sem);
		merged = vma_merge(mm, c.prev == NONE ? nullptr : vmas[c.prev], BASE + c.addr * PG, BASE + c.end * PG,
				   FLAGS[RW], c.range_of == NONE ? nullptr : anon[c.range_of], nullptr,
				   (BASE >> PAGE_SHIFT) + c.addr, nullptr);
	}
	bool layout = (merged != nullptr) == c.merges;
	unsigned n = 0;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next, n++) {
		if (n >= c.nr_after)
			break;
		const merge_result &r = c.after[n];
		layout &= vma->vm_start == BASE + r.start * PG && vma->vm_end == BASE + r.end * PG &&
			  vma->anon_vma == (r.anon_of == NONE ? nullptr : anon[r.anon_of]);
	}
	layout &= n == c.nr_after && static_cast<unsigned>(mm->map_count) == c.nr_after;
	char what[96];
	if (!layout) {
		snprintf(what, sizeof(what), "the mappings after \"%s\"", c.name);
		ktest_fail(__kt, __FILE__, __LINE__, what);
	}
	// Miscounted anon_vmas would stop the machine at the release below:
	// the address space is left as it is instead.
	if (!anon_vma_counts_hold(mm)) {
		snprintf(what, sizeof(what), "the anon_vma counts after \"%s\"", c.name);
		ktest_fail(__kt, __FILE__, __LINE__, what);
		return;
	}
	mmput(mm);
}

} // namespace

KTEST(mmap, merges_between_differing_anon_vmas_keep_their_counts)
{
	for (const merge_case &c : merge_cases)
		check_merge_case(__kt, c);
}

namespace {

// A file on a device that accounts dirty pages, one on a device that does
// not, and the mapping shapes around them.
struct backing_dev_info accounting_bdi = {
	.capabilities = BDI_CAP_MAP_COPY,
};
struct backing_dev_info unaccounted_bdi = {
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

int mkwrite_says_yes(struct vm_area_struct *, struct vm_fault *) { return 0; }
const struct vm_operations_struct mkwrite_ops = {.page_mkwrite = mkwrite_says_yes};

enum class Backing { none, no_mapping, accounting, unaccounted };

struct writenotify_case {
	const char *name;
	unsigned long vm_flags;
	Backing backing;
	bool own_protection; // a driver chose vm_page_prot
	bool mkwrite;
	int wants;
};

constexpr unsigned long SHARED_RW = VMA_READ | VMA_WRITE | VMA_SHARED | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_SHARE;

constexpr writenotify_case writenotify_cases[] = {
	{"shared writable, accounting device", SHARED_RW, Backing::accounting, false, false, 1},
	{"shared writable, unaccounted device", SHARED_RW, Backing::unaccounted, false, false, 0},
	{"shared writable, no file", SHARED_RW, Backing::none, false, false, 0},
	{"shared writable, file without mapping", SHARED_RW, Backing::no_mapping, false, false, 0},
	{"private writable, accounting device", SHARED_RW & ~VMA_SHARED, Backing::accounting, false, false, 0},
	{"shared read-only, accounting device", SHARED_RW & ~VMA_WRITE, Backing::accounting, false, false, 0},
	{"shared writable, pfn map", SHARED_RW | VMA_PFN_MAP, Backing::accounting, false, false, 0},
	{"shared writable, driver's protection", SHARED_RW, Backing::accounting, true, false, 0},
	{"shared writable, page_mkwrite, unaccounted", SHARED_RW, Backing::unaccounted, false, true, 1},
};

} // namespace

KTEST(mmap, write_notification_for_accounted_shared_mappings)
{
	auto *mapping = static_cast<struct address_space *>(kzalloc(sizeof(struct address_space), GFP_KERNEL));
	auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	auto *vma = static_cast<struct vm_area_struct *>(kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
	ScopeExit freed([=] {
		kfree(vma);
		kfree(file);
		kfree(mapping);
	});
	KT_ASSERT(mapping && file && vma);
	for (const writenotify_case &c : writenotify_cases) {
		memset(vma, 0, sizeof(*vma));
		vma->vm_flags = c.vm_flags;
		vma->vm_page_prot = vm_get_page_prot(c.vm_flags);
		if (c.own_protection)
			vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) ^ _PAGE_PCD);
		vma->vm_ops = c.mkwrite ? &mkwrite_ops : nullptr;
		file->f_mapping = c.backing == Backing::no_mapping ? nullptr : mapping;
		mapping->backing_dev_info = c.backing == Backing::unaccounted ? &unaccounted_bdi : &accounting_bdi;
		vma->vm_file = c.backing == Backing::none ? nullptr : file;
		if (vma_wants_writenotify(vma) != c.wants) {
			char what[96];
			snprintf(what, sizeof(what), "write notification for \"%s\"", c.name);
			ktest_fail(__kt, __FILE__, __LINE__, what);
		}
	}
}

// ---- Stack growth, moves and the end of an address space -----------------

namespace {

// The page mapped at addr, with a reference, or null; faulted in for
// writing when write is set.
struct page *user_page(struct mm_struct *mm, unsigned long addr, bool write)
{
	ReadSemGuard guard(mm->mmap_sem);
	struct page *page = nullptr;
	if (get_user_pages(current, mm, addr, 1, write ? 1 : 0, 0, &page, nullptr) != 1)
		return nullptr;
	return page;
}

// The exits the paravirtual hook has seen of one address space, and what
// that space still had mapped when it was told.
struct mm_struct *exit_watched;
int exit_hook_calls;
int exit_hook_map_count;

void count_exit_mmap(struct mm_struct *mm)
{
	if (mm != READ_ONCE(exit_watched))
		return;
	exit_hook_calls++;
	exit_hook_map_count = mm->map_count;
}

} // namespace

KTEST(mmap, a_locked_stack_grown_under_mmap_sem_locks_its_new_page)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	constexpr unsigned long STACK = BASE + 0x100000;
	KT_ASSERT_EQ(vm_mmap(nullptr, STACK, 2 * PG, PROTF_READ | PROTF_WRITE,
			     ANON_RW | MAPF_GROWSDOWN | MAPF_LOCKED, 0),
		     STACK);
	KT_EXPECT_EQ(mm->locked_vm, 2UL);
	struct vm_area_struct *vma;
	{
		// get_user_pages and the loaders reach a stack with mmap_sem
		// held, exclusively in exec: growing it must not take it again.
		WriteSemGuard guard(mm->mmap_sem);
		vma = find_extend_vma(mm, STACK - 2 * PG + 16);
		KT_ASSERT(vma);
		KT_EXPECT_EQ(vma->vm_start, STACK - 2 * PG);
		KT_EXPECT_EQ(vma->vm_end, STACK + 2 * PG);
	}
	KT_EXPECT_EQ(mm->locked_vm, 4UL);
	// The new page above the lowest is there already, and locked; the
	// lowest is the stack's guard page, which locking leaves unfaulted.
	ReadSemGuard guard(mm->mmap_sem);
	unsigned int page_mask = 0;
	struct page *page = follow_page_mask(vma, STACK - PG, GUP_GET, &page_mask);
	KT_ASSERT(page && !IS_ERR(page));
	KT_EXPECT(PageMlocked(page));
	put_page(page);
	KT_EXPECT(!follow_page_mask(vma, STACK - 2 * PG, GUP_GET, &page_mask));
}

KTEST(mmap, mremap_refuses_a_fixed_destination_on_an_empty_source)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 2 * PG, PROTF_READ | PROTF_WRITE,
			     MAPF_SHARED | MAPF_ANONYMOUS | MAPF_FIXED, 0),
		     BASE);
	// A copy of length 0 onto the source itself would unmap what it copies.
	KT_EXPECT_EQ(sys_mremap(BASE, 0, 2 * PG, MREMAPF_MAYMOVE | MREMAPF_FIXED, BASE), -EINVAL);
	KT_EXPECT_EQ(sys_mremap(BASE + PG, 0, PG, MREMAPF_MAYMOVE | MREMAPF_FIXED, BASE + PG), -EINVAL);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KT_ASSERT(vma);
	KT_EXPECT_EQ(vma->vm_start, BASE);
	KT_EXPECT_EQ(vma->vm_end, BASE + 2 * PG);
	KT_EXPECT_EQ(mm->map_count, 1);
	// Elsewhere, it maps the same object a second time and keeps the first.
	const long copy = sys_mremap(BASE, 0, 2 * PG, MREMAPF_MAYMOVE, 0);
	KT_ASSERT(!IS_ERR_VALUE(copy));
	KT_EXPECT(static_cast<unsigned long>(copy) != BASE);
	struct vm_area_struct *second = find_vma(mm, static_cast<unsigned long>(copy));
	KT_ASSERT(second);
	KT_EXPECT_EQ(second->vm_start, static_cast<unsigned long>(copy));
	KT_EXPECT(second->vm_file && second->vm_file == find_vma(mm, BASE)->vm_file);
	KT_EXPECT_EQ(find_vma(mm, BASE)->vm_start, BASE);
	KT_EXPECT_EQ(mm->map_count, 2);
}

KTEST(mmap, a_move_breaks_the_merges_of_the_pages_it_moves)
{
	// ksmd stays stopped: the test scans itself, so nothing merges the
	// moved page again behind its back.
	KT_ASSERT_EQ(ksm_run, KSM_RUN_STOP);
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 2 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0), BASE);
	for (unsigned long i = 0; i < 2; i++) {
		struct page *page = user_page(mm, BASE + i * PG, true);
		KT_ASSERT(page);
		memset(page_address(page), 0x5a, PAGE_SIZE);
		put_page(page);
	}
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KT_ASSERT(vma);
	{
		WriteSemGuard guard(mm->mmap_sem);
		unsigned long flags = vma->vm_flags;
		KT_ASSERT_EQ(ksm_madvise(vma, BASE, BASE + 2 * PG, ADV_MERGEABLE, &flags), 0);
		vma->vm_flags = flags;
	}
	// Everything unmerged again on the way out, whatever happened.
	ScopeExit unmerge([] {
		(void)ksm_set_run(KSM_RUN_UNMERGE);
		(void)ksm_set_run(KSM_RUN_STOP);
	});
	auto merged = [&] {
		struct page *low = user_page(mm, BASE, false), *high = user_page(mm, BASE + PG, false);
		const bool same = low && low == high && PageKsm(low);
		if (low)
			put_page(low);
		if (high)
			put_page(high);
		return same;
	};
	// The first pass notes the checksums, a later one merges.
	for (int pass = 0; pass < 20 && !merged(); pass++)
		ksm_scan_pages(16);
	KT_ASSERT(merged());

	constexpr unsigned long TO = BASE + 64 * PG;
	KT_ASSERT_EQ(sys_mremap(BASE, PG, PG, MREMAPF_MAYMOVE | MREMAPF_FIXED, TO), static_cast<long>(TO));
	struct page *moved = user_page(mm, TO, false);
	KT_ASSERT(moved);
	KT_EXPECT(!PageKsm(moved));
	KT_EXPECT(page_holds_byte(moved, 0x5a));
	put_page(moved);
	// The mapping may still be merged where it landed.
	struct vm_area_struct *landed = find_vma(mm, TO);
	KT_ASSERT(landed);
	KT_EXPECT(landed->vm_flags & VMA_MERGEABLE);
	// The page that stayed is still the merged one.
	struct page *stayed = user_page(mm, BASE + PG, false);
	KT_ASSERT(stayed);
	KT_EXPECT(PageKsm(stayed));
	put_page(stayed);
}

KTEST(mmap, exit_tells_the_paravirtual_host_while_the_mappings_are_there)
{
	void (*const saved)(struct mm_struct *) = pv_mmu_ops.exit_mmap;
	ScopeExit restore([saved] { pv_mmu_ops.exit_mmap = saved; });
	exit_hook_calls = 0;
	exit_hook_map_count = -1;
	{
		BorrowedMm borrowed;
		struct mm_struct *mm = borrowed.get();
		KT_ASSERT(mm);
		KT_ASSERT_EQ(vm_mmap(nullptr, BASE, 2 * PG, PROTF_READ | PROTF_WRITE, ANON_RW, 0), BASE);
		KT_ASSERT_EQ(vm_mmap(nullptr, BASE + 8 * PG, PG, PROTF_READ, ANON_RW, 0), BASE + 8 * PG);
		WRITE_ONCE(exit_watched, mm);
		pv_mmu_ops.exit_mmap = count_exit_mmap;
	}
	WRITE_ONCE(exit_watched, nullptr);
	// The last user went with the scope: told once, before the tear-down.
	KT_EXPECT_EQ(exit_hook_calls, 1);
	KT_EXPECT_EQ(exit_hook_map_count, 2);
}

KTEST(mmap, unlocking_one_mapping_keeps_a_page_another_mapping_locks_locked)
{
	BorrowedMm borrowed;
	struct mm_struct *mm = borrowed.get();
	KT_ASSERT(mm);
	// A shared page, so that it lives on the LRU lists and a copy of the
	// address space maps the same page.
	KT_ASSERT_EQ(vm_mmap(nullptr, BASE, PG, PROTF_READ | PROTF_WRITE,
			     MAPF_SHARED | MAPF_ANONYMOUS | MAPF_FIXED | MAPF_LOCKED, 0),
		     BASE);
	struct page *page = user_page(mm, BASE, false);
	KT_ASSERT(page);
	ScopeExit put([page] { put_page(page); });
	KT_EXPECT(PageMlocked(page));

	struct mm_struct *child = dup_mm(current);
	KT_ASSERT(child);
	ScopeExit drop_child([child] { mmput(child); });
	struct page *child_page = user_page(child, BASE, false);
	KT_ASSERT(child_page == page);
	put_page(child_page);
	KT_EXPECT_EQ(page_mapcount(page), 2);
	{
		// The copy locks its mapping of the page too.
		WriteSemGuard guard(child->mmap_sem);
		struct vm_area_struct *vma = find_vma(child, BASE);
		KT_ASSERT(vma && vma->vm_start == BASE);
		vma->vm_flags |= VMA_LOCKED;
		child->locked_vm += 1;
	}
	lru_add_drain_all();
	KT_ASSERT(PageLRU(page));

	KT_EXPECT_EQ(sys_munlock(BASE, PG), 0L);
	KT_EXPECT_EQ(mm->locked_vm, 0UL);
	KT_EXPECT(!(find_vma(mm, BASE)->vm_flags & VMA_LOCKED));
	// Still locked by the copy's mapping: locked and unevictable.
	KT_EXPECT(PageMlocked(page));
	lru_add_drain_all();
	KT_EXPECT(PageUnevictable(page));
}
