// IOVA domains over the kernel's own tree and record cache: the cached
// 32-bit node, reservations, cuts, copies, and allocations from several
// processors at once and with interrupts off.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/iova.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>

namespace {

constexpr unsigned long DMA_32BIT_PFN = 0xFFFFF;

// The record cache the VT-d driver makes at start-up; made here when no
// driver did, as the driver would.
bool have_iova_cache()
{
	if (!READ_ONCE(iommu_iova_cache))
		iommu_iova_cache = kmem_cache_create("iommu_iova", sizeof(struct iova), 0, SLAB_HWCACHE_ALIGN, nullptr);
	return iommu_iova_cache != nullptr;
}

// A domain emptied when the test ends.
struct TestDomain {
	struct iova_domain d;
	explicit TestDomain(unsigned long pfn_32bit = DMA_32BIT_PFN) { init_iova_domain(&d, pfn_32bit); }
	~TestDomain() { put_iova_domain(&d); }
	TestDomain(const TestDomain &) = delete;
	TestDomain &operator=(const TestDomain &) = delete;

	// The ranges in ascending order as (lo, hi) pairs; how many there are.
	int ranges(unsigned long (*out)[2], int room)
	{
		int n = 0;
		for (struct rb_node *node = rb_first(&d.rbroot); node; node = rb_next(node)) {
			if (n < room) {
				out[n][0] = rb_entry(node, struct iova, node)->pfn_lo;
				out[n][1] = rb_entry(node, struct iova, node)->pfn_hi;
			}
			n++;
		}
		return n;
	}
	struct iova *cached() { return d.cached32_node ? rb_entry(d.cached32_node, struct iova, node) : nullptr; }
};

} // namespace

KTEST(iova, the_cached_node_guides_32bit_allocations)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	struct iova *one = alloc_iova(&t.d, 1, DMA_32BIT_PFN, false);
	KT_ASSERT(one);
	KT_EXPECT_EQ(one->pfn_lo, 0xFFFFFUL);
	KT_EXPECT_EQ(one->pfn_hi, 0xFFFFFUL);
	KT_EXPECT(t.cached() == one);

	struct iova *aligned = alloc_iova(&t.d, 16, DMA_32BIT_PFN, true);
	KT_ASSERT(aligned);
	KT_EXPECT_EQ(aligned->pfn_lo, 0xFFFE0UL);
	KT_EXPECT_EQ(aligned->pfn_hi, 0xFFFEFUL);
	KT_EXPECT(t.cached() == aligned);

	// Another limit neither uses nor moves the cache.
	struct iova *low = alloc_iova(&t.d, 4, 0x1000, false);
	KT_ASSERT(low);
	KT_EXPECT_EQ(low->pfn_lo, 0xFFDUL);
	KT_EXPECT(t.cached() == aligned);

	// Freeing at or above the cached node moves it to the next higher
	// range only when that starts below the 32-bit limit: [0xFFFFF] does
	// not, so the cache is cleared and the search starts from the top.
	__free_iova(&t.d, aligned);
	KT_EXPECT(t.cached() == nullptr);
	struct iova *again = alloc_iova(&t.d, 1, DMA_32BIT_PFN, false);
	KT_ASSERT(again);
	KT_EXPECT_EQ(again->pfn_lo, 0xFFFFEUL);
	KT_EXPECT(t.cached() == again);
	// A range freed above the cached node also moves it (here: away).
	free_iova(&t.d, 0xFFFFF);
	KT_EXPECT(t.cached() == nullptr);
	free_iova(&t.d, 0xFFFFE);
	KT_EXPECT(find_iova(&t.d, 0xFFFFF) == nullptr);
	KT_EXPECT(find_iova(&t.d, 0xFFE) == low);
}

KTEST(iova, sizes_limits_and_the_bottom_of_the_space)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	struct iova *three = alloc_iova(&t.d, 3, 0x100, true);
	KT_ASSERT(three);
	KT_EXPECT_EQ(three->pfn_hi - three->pfn_lo + 1, 4UL);
	KT_EXPECT_EQ(three->pfn_lo % 4, 0UL);

	TestDomain small;
	KT_EXPECT(alloc_iova(&small.d, 5, 5, false) == nullptr);
	struct iova *four = alloc_iova(&small.d, 4, 5, false);
	KT_ASSERT(four);
	KT_EXPECT_EQ(four->pfn_lo, 2UL);
	KT_EXPECT_EQ(four->pfn_hi, 5UL);
	KT_EXPECT(alloc_iova(&small.d, 1, 5, false) == nullptr);
	KT_EXPECT(alloc_iova(&small.d, 0, 0x100, false) == nullptr);
}

KTEST(iova, reservations_stretch_what_they_overlap)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	KT_ASSERT(reserve_iova(&t.d, 10, 19));
	KT_ASSERT(reserve_iova(&t.d, 30, 39));
	struct iova *added = reserve_iova(&t.d, 5, 45);
	KT_ASSERT(added);
	KT_EXPECT_EQ(added->pfn_lo, 40UL);
	KT_EXPECT_EQ(added->pfn_hi, 45UL);
	unsigned long r[4][2];
	KT_ASSERT_EQ(t.ranges(r, 4), 3);
	const unsigned long want[3][2] = {{5, 19}, {20, 39}, {40, 45}};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(r[i][0], want[i][0]);
		KT_EXPECT_EQ(r[i][1], want[i][1]);
	}
	struct iova *inside = reserve_iova(&t.d, 12, 15);
	KT_ASSERT(inside);
	KT_EXPECT_EQ(inside->pfn_lo, 5UL);
	KT_EXPECT_EQ(t.ranges(r, 4), 3);
	// Reservations do not touch the cache, and allocations go round them.
	KT_EXPECT(t.cached() == nullptr);
	struct iova *a = alloc_iova(&t.d, 10, 45, false);
	KT_EXPECT(a == nullptr || a->pfn_hi < 5);
}

KTEST(iova, a_cut_leaves_both_sides_in_the_tree)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	struct iova *range = reserve_iova(&t.d, 5, 19);
	KT_ASSERT(range);
	struct iova *cut = split_and_remove_iova(&t.d, range, 8, 9);
	KT_ASSERT(cut == range);
	KT_EXPECT_EQ(cut->pfn_lo, 8UL);
	KT_EXPECT_EQ(cut->pfn_hi, 9UL);
	free_iova_mem(cut);
	unsigned long r[3][2];
	KT_ASSERT_EQ(t.ranges(r, 3), 2);
	KT_EXPECT_EQ(r[0][0], 5UL);
	KT_EXPECT_EQ(r[0][1], 7UL);
	KT_EXPECT_EQ(r[1][0], 10UL);
	KT_EXPECT_EQ(r[1][1], 19UL);
	KT_EXPECT(find_iova(&t.d, 8) == nullptr);

	// A PFN no range holds frees nothing.
	free_iova(&t.d, 9);
	KT_EXPECT_EQ(t.ranges(r, 3), 2);
}

KTEST(iova, a_cut_at_or_above_the_cached_node_moves_it)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	struct iova *high = alloc_iova(&t.d, 16, DMA_32BIT_PFN, false);
	struct iova *low = alloc_iova(&t.d, 16, DMA_32BIT_PFN, false);
	KT_ASSERT(high && low);
	KT_ASSERT(t.cached() == low);
	struct iova *cut = split_and_remove_iova(&t.d, low, low->pfn_lo + 4, low->pfn_lo + 5);
	KT_ASSERT(cut);
	// The cache moved to the range's successor: the upper remainder is not
	// yet in the tree at that moment, so it is the higher allocation.
	KT_EXPECT(t.cached() == high);
	free_iova_mem(cut);
}

KTEST(iova, reserved_ranges_are_copied_into_another_domain)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain from, to;
	KT_ASSERT(reserve_iova(&from.d, 0xFEE00, 0xFEEFF));
	KT_ASSERT(reserve_iova(&from.d, 0x80000, 0x8FFFF));
	KT_ASSERT(reserve_iova(&to.d, 0x80010, 0x80020));
	copy_reserved_iova(&from.d, &to.d);
	// The target's own range is stretched down to the copy's start, and
	// the rest of the copy is a range of its own above it.
	unsigned long r[4][2];
	KT_ASSERT_EQ(to.ranges(r, 4), 3);
	const unsigned long want[3][2] = {{0x80000, 0x80020}, {0x80021, 0x8FFFF}, {0xFEE00, 0xFEEFF}};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(r[i][0], want[i][0]);
		KT_EXPECT_EQ(r[i][1], want[i][1]);
	}
	struct iova *a = alloc_iova(&to.d, 0x100, 0xFEEFF, false);
	KT_ASSERT(a);
	KT_EXPECT_EQ(a->pfn_hi, 0xFEDFFUL);
}

KTEST(iova, allocation_works_with_interrupts_off)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	unsigned long lo;
	{
		IrqSaveGuard irqs_off;
		struct iova *a = alloc_iova(&t.d, 8, DMA_32BIT_PFN, true);
		lo = a ? a->pfn_lo : 0;
		if (a)
			__free_iova(&t.d, a);
	}
	KT_EXPECT_EQ(lo, 0xFFFF8UL);
	KT_EXPECT(rb_first(&t.d.rbroot) == nullptr);
}

namespace {

constexpr int PER_THREAD = 200;

struct Racer {
	struct iova_domain *d;
	atomic_t done;
	int failed;
};

int race_allocations(void *arg)
{
	auto *r = static_cast<Racer *>(arg);
	for (int i = 0; i < PER_THREAD; i++) {
		if (!alloc_iova(r->d, 1 + (i % 3), DMA_32BIT_PFN, i % 2))
			r->failed++;
	}
	atomic_set(&r->done, 1);
	return 0;
}

} // namespace

// Two threads allocate from one domain at once: every range they get is
// distinct and the tree stays ordered.
KTEST(iova, concurrent_allocations_never_overlap)
{
	if (!have_iova_cache())
		KT_SKIP("no memory for the iommu_iova cache");
	TestDomain t;
	Racer a{&t.d, ATOMIC_INIT(0), 0};
	Racer b{&t.d, ATOMIC_INIT(0), 0};
	struct task_struct *ta = kthread_run(race_allocations, &a, "iova_race_a");
	KT_ASSERT(!IS_ERR(ta));
	struct task_struct *tb = kthread_run(race_allocations, &b, "iova_race_b");
	if (IS_ERR(tb))
		race_allocations(&b);
	KT_ASSERT(ktest_wait_bounded([&] { return atomic_read(&a.done) && atomic_read(&b.done); }));
	KT_EXPECT_EQ(a.failed + b.failed, 0);

	int n = 0;
	unsigned long prev_hi = 0;
	bool ordered = true;
	for (struct rb_node *node = rb_first(&t.d.rbroot); node; node = rb_next(node)) {
		struct iova *iova = rb_entry(node, struct iova, node);
		if (iova->pfn_lo > iova->pfn_hi || (n && iova->pfn_lo <= prev_hi))
			ordered = false;
		prev_hi = iova->pfn_hi;
		n++;
	}
	KT_EXPECT(ordered);
	KT_EXPECT_EQ(n, 2 * PER_THREAD);
}
