// Same-page merging driven through ksmd: two address spaces of the test's
// own with identical pages come to share one merged page; a write copies
// it for the writer; the unmerging advice, "run" 2 and the per-node trees;
// a reverse-map walk over a merged page; and migration of a merged page.
#include <varno/ksm.h>

#include <asm/timex.h>

#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/migrate.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

#include "ksm_internal.h"
#include "madvise_advice.h"
#include "memory_ktest.h"
#include "mm_inline.h"

namespace {

constexpr unsigned long PAGES = 3;

// ksmd merging for the test's length. Declared before the address spaces,
// so that they go first: ksmd lets go of an exiting one only while it
// runs. Everything is unmerged and ksmd stopped after, the trees shared
// across nodes again.
class KsmRunning {
public:
	KsmRunning() : err_(ksm_set_run(KSM_RUN_MERGE)) {}
	~KsmRunning()
	{
		(void)ksm_set_run(KSM_RUN_UNMERGE);
		(void)ksm_set_merge_across_nodes(1);
		(void)ksm_set_run(KSM_RUN_STOP);
	}
	KsmRunning(const KsmRunning &) = delete;
	KsmRunning &operator=(const KsmRunning &) = delete;
	int error() const { return err_; }

private:
	int err_;
};

// An address space with PAGES mergeable pages at BASE: page 0 holds
// pattern 0x21, page 1 pattern 0x42, page 2 the address space's own.
struct Side {
	TestMm t;
	struct vm_area_struct *vma = nullptr;

	bool set_up(unsigned char own)
	{
		if (!t.mm() || !(vma = t.map(BASE, PAGES)))
			return false;
		const unsigned char patterns[PAGES] = {0x21, 0x42, own};
		for (unsigned long i = 0; i < PAGES; i++) {
			if (t.fault(vma, addr(i), true) & FR_ERROR)
				return false;
			memset(page_address(t.page_at(addr(i))), patterns[i], PAGE_SIZE);
		}
		return advise(ADV_MERGEABLE) == 0;
	}
	int advise(int advice)
	{
		WriteSemGuard guard(t.mm()->mmap_sem);
		unsigned long flags = vma->vm_flags;
		const int err = ksm_madvise(vma, vma->vm_start, vma->vm_end, advice, &flags);
		if (!err)
			vma->vm_flags = flags;
		return err;
	}
	static unsigned long addr(unsigned long i) { return BASE + i * PAGE_SIZE; }
	struct page *page(unsigned long i) const { return t.page_at(addr(i)); }
};

bool shared(const Side &a, const Side &b, unsigned long i)
{
	struct page *pa = a.page(i);
	return pa && pa == b.page(i) && PageKsm(pa);
}

// Waits until ksmd has merged both common pages of a and b.
void wait_merged(const Side &a, const Side &b)
{
	ktest_wait_until([&] { return shared(a, b, 0) && shared(a, b, 1); });
}

// Counts the visits of a reverse-map walk per address space.
struct Visits {
	struct mm_struct *mm[2];
	unsigned long addr;
	int count[2];
	int others;
};

int count_visit(struct page *, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	auto *v = static_cast<Visits *>(arg);
	bool known = false;
	for (int i = 0; i < 2; i++)
		if (vma->vm_mm == v->mm[i] && addr == v->addr) {
			v->count[i]++;
			known = true;
		}
	if (!known)
		v->others++;
	return RMAP_AGAIN;
}

struct page *new_target(struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE); }

// Runs body over two address spaces set up with own patterns own_a and
// own_b while ksmd merges, once it has merged their common pages where
// merged is set.
template <typename Body>
void with_sides(struct ktest *__kt, unsigned char own_a, unsigned char own_b, bool merged, Body body)
{
	KsmRunning run;
	KT_ASSERT_EQ(run.error(), 0);
	Side a, b;
	KT_ASSERT(a.set_up(own_a));
	KT_ASSERT(b.set_up(own_b));
	if (merged)
		wait_merged(a, b);
	body(a, b);
}

} // namespace

KTEST(ksm, identical_pages_of_two_address_spaces_come_to_share_one_merged_page)
{
	with_sides(KT_CURRENT, 0x61, 0x62, false, [&](Side &a, Side &b) {
		KT_EXPECT(test_bit(MMF_VM_MERGEABLE, &a.t.mm()->flags));
		KT_EXPECT(a.vma->vm_flags & VMA_MERGEABLE);
		wait_merged(a, b);

		for (unsigned long i = 0; i < 2; i++) {
			struct page *kpage = a.page(i);
			KT_EXPECT(page_holds_byte(kpage, i ? 0x42 : 0x21));
			KT_EXPECT_EQ(page_mapcount(kpage), 2);
			// Both entries read-only: a write must fault.
			KT_EXPECT(!pte_write(*a.t.entry(a.addr(i))));
			KT_EXPECT(!pte_write(*b.t.entry(b.addr(i))));
		}
		// Different contents are never merged.
		KT_EXPECT(a.page(2) != b.page(2));
		KT_EXPECT(page_holds_byte(a.page(2), 0x61) && page_holds_byte(b.page(2), 0x62));
	});
}

KTEST(ksm, a_write_to_a_merged_page_gives_the_writer_a_copy)
{
	with_sides(KT_CURRENT, 0x63, 0x64, true, [&](Side &a, Side &b) {
		struct page *kpage = a.page(0);
		get_page(kpage);

		KT_EXPECT_EQ(a.t.fault(a.vma, a.addr(0), true), FR_WRITE);
		struct page *copy = a.page(0);
		KT_EXPECT(copy != kpage);
		KT_EXPECT(!PageKsm(copy));
		KT_EXPECT(page_holds_byte(copy, 0x21));
		KT_EXPECT(pte_write(*a.t.entry(a.addr(0))));
		// The other address space still maps the merged page, alone now.
		KT_EXPECT(b.page(0) == kpage);
		KT_EXPECT_EQ(page_mapcount(kpage), 1);
		KT_EXPECT(page_holds_byte(kpage, 0x21));
		put_page(kpage);
	});
}

KTEST(ksm, unmergeable_advice_breaks_the_merged_pages_of_its_range)
{
	with_sides(KT_CURRENT, 0x65, 0x66, true, [&](Side &a, Side &b) {
		KT_ASSERT_EQ(a.advise(ADV_UNMERGEABLE), 0);
		KT_EXPECT(!(a.vma->vm_flags & VMA_MERGEABLE));
		for (unsigned long i = 0; i < 2; i++) {
			KT_EXPECT(!PageKsm(a.page(i)));
			KT_EXPECT(a.page(i) != b.page(i));
			KT_EXPECT(page_holds_byte(a.page(i), i ? 0x42 : 0x21));
		}
		// Advice on a mapping that is not mergeable is ignored.
		KT_EXPECT_EQ(a.advise(ADV_UNMERGEABLE), 0);
	});
}

KTEST(ksm, run_2_unmerges_everything_and_drops_nodes_of_unmapped_pages)
{
	with_sides(KT_CURRENT, 0x67, 0x68, true, [&](Side &a, Side &b) {
		// Page 1's merged page is kept by the test alone once both writers
		// have their copies: still merged, but with no mapping.
		struct page *kpage = a.page(1);
		get_page(kpage);
		KT_EXPECT_EQ(a.t.fault(a.vma, a.addr(1), true), FR_WRITE);
		KT_EXPECT_EQ(b.t.fault(b.vma, b.addr(1), true), FR_WRITE);
		KT_EXPECT(!page_mapped(kpage));
		KT_EXPECT(PageKsm(kpage) && reinterpret_cast<unsigned long>(kpage->mapping) != 3);

		KT_ASSERT_EQ(ksm_set_run(KSM_RUN_UNMERGE), 0);
		KT_EXPECT(!PageKsm(a.page(0)) && !PageKsm(b.page(0)));
		KT_EXPECT(a.page(0) != b.page(0));
		KT_EXPECT(page_holds_byte(a.page(0), 0x21) && page_holds_byte(b.page(0), 0x21));
		KT_EXPECT_EQ(ksm_full_scans(), 0UL);
		// Its node is gone: the page is a merged page without one.
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(kpage->mapping), 3UL);
		put_page(kpage);
		// ksmd lets go of the address spaces only while it runs.
		KT_EXPECT_EQ(ksm_set_run(KSM_RUN_MERGE), 0);
	});
}

KTEST(ksm, control_values_out_of_range_are_refused)
{
	KT_EXPECT_EQ(ksm_set_run(3), -EINVAL);
	KT_EXPECT_EQ(ksm_set_run(~0UL), -EINVAL);
	KT_EXPECT_EQ(ksm_set_merge_across_nodes(2), -EINVAL);
	KT_EXPECT_EQ(ksm_run, KSM_RUN_STOP);
	KT_EXPECT_EQ(ksm_merge_across_nodes, 1U);
}

KTEST(ksm, per_node_trees_wait_for_no_page_to_be_shared)
{
	with_sides(KT_CURRENT, 0x69, 0x6a, true, [&](Side &a, Side &b) {
		KT_EXPECT_EQ(ksm_set_merge_across_nodes(0), -EBUSY);
		KT_EXPECT_EQ(ksm_merge_across_nodes, 1U);

		KT_ASSERT_EQ(ksm_set_run(KSM_RUN_UNMERGE), 0);
		KT_ASSERT_EQ(ksm_set_merge_across_nodes(0), 0);
		KT_EXPECT_EQ(ksm_merge_across_nodes, 0U);
		// Pages of one node still merge, in that node's tree.
		KT_ASSERT_EQ(ksm_set_run(KSM_RUN_MERGE), 0);
		if (page_to_nid(a.page(0)) != page_to_nid(b.page(0)) || page_to_nid(a.page(1)) != page_to_nid(b.page(1)))
			KT_SKIP("the two address spaces' pages lie on different nodes");
		wait_merged(a, b);
	});
}

KTEST(ksm, reverse_map_walk_visits_every_mapping_of_a_merged_page)
{
	with_sides(KT_CURRENT, 0x6b, 0x6c, true, [&](Side &a, Side &b) {
		struct page *kpage = a.page(0);
		get_page(kpage);
		lock_page(kpage);
		Visits v = {{a.t.mm(), b.t.mm()}, a.addr(0), {0, 0}, 0};
		struct rmap_walk_control rwc = {};
		rwc.arg = &v;
		rwc.rmap_one = count_visit;
		// Unless the page was unmerged meanwhile (it cannot be: it is
		// locked, and nothing writes it).
		KT_EXPECT_EQ(rmap_walk(kpage, &rwc), RMAP_AGAIN);
		unlock_page(kpage);
		put_page(kpage);
		KT_EXPECT_EQ(v.count[0], 1);
		KT_EXPECT_EQ(v.count[1], 1);
		KT_EXPECT_EQ(v.others, 0);
	});
}

KTEST(ksm, a_migrated_merged_page_stays_merged_in_every_mapping)
{
	with_sides(KT_CURRENT, 0x6d, 0x6e, true, [&](Side &a, Side &b) {
		struct page *old = a.page(0);
		LIST_HEAD(list);
		lru_add_drain_all();
		KT_ASSERT_EQ(isolate_lru_page(old), 0);
		inc_zone_page_state(old, NR_ISOLATED_ANON);
		list_add(&old->lru, &list);
		KT_ASSERT_EQ(migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
		lru_add_drain_all();

		struct page *moved = a.page(0);
		KT_ASSERT(moved);
		KT_EXPECT(moved != old);
		KT_EXPECT(b.page(0) == moved);
		KT_EXPECT(PageKsm(moved));
		KT_EXPECT(page_holds_byte(moved, 0x21));
		KT_EXPECT_EQ(page_mapcount(moved), 2);
		// Its node followed it: a write still copies, and the other mapping
		// keeps the moved page.
		KT_EXPECT_EQ(a.t.fault(a.vma, a.addr(0), true), FR_WRITE);
		KT_EXPECT(a.page(0) != moved && page_holds_byte(a.page(0), 0x21));
		KT_EXPECT(b.page(0) == moved);
	});
}

KTEST(ksm, swap_in_copies_a_page_only_for_a_mapping_that_does_not_own_it)
{
	with_sides(KT_CURRENT, 0x6f, 0x70, false, [&](Side &a, Side &b) {
		// Its own mapping at its own address: mapped as it is.
		struct page *own = a.page(2);
		KT_EXPECT(ksm_might_need_to_copy(own, a.vma, a.addr(2)) == own);
		// The same page for another address space's mapping: a copy of its
		// own, locked, up to date and dirty.
		struct page *copy = ksm_might_need_to_copy(own, b.vma, b.addr(2));
		KT_ASSERT(copy);
		KT_EXPECT(copy != own);
		KT_EXPECT(PageLocked(copy) && PageUptodate(copy) && PageDirty(copy));
		KT_EXPECT(page_holds_byte(copy, 0x6f));
		unlock_page(copy);
		put_page(copy);
		// A merged page with its node is shared as it is while merging runs.
		wait_merged(a, b);
		struct page *kpage = a.page(0);
		KT_EXPECT(ksm_might_need_to_copy(kpage, b.vma, b.addr(0)) == kpage);
	});
}

// The instructions ksmd spends per page scanned in batches of 100, over
// two address spaces of 256 pages each: half of them identical pairs, so
// that a pass finds twins in the unstable tree and merges them, and the
// next finds them in the stable tree.
KTEST_MANUAL(ksm_bench, page_scanned)
{
	constexpr unsigned long pages = 256;
	TestMm a, b;
	KT_ASSERT(a.mm() && b.mm());
	struct vm_area_struct *va = a.map(BASE, pages), *vb = b.map(BASE, pages);
	KT_ASSERT(va && vb);
	for (unsigned long i = 0; i < pages; i++) {
		const unsigned long addr = BASE + i * PAGE_SIZE;
		KT_ASSERT(!(a.fault(va, addr, true) & FR_ERROR) && !(b.fault(vb, addr, true) & FR_ERROR));
		// The first word makes each page's contents its own; the
		// second half of b's pages differs from a's.
		TestMm *const sides[] = {&a, &b};
		for (TestMm *t : sides) {
			auto *words = static_cast<unsigned long *>(page_address(t->page_at(addr)));
			memset(words, 0x77, PAGE_SIZE);
			words[0] = (t == &b && i >= pages / 2) ? i + pages : i;
		}
	}
	struct vm_area_struct *vmas[] = {va, vb};
	for (struct vm_area_struct *vma : vmas) {
		WriteSemGuard guard(vma->vm_mm->mmap_sem);
		unsigned long flags = vma->vm_flags;
		KT_ASSERT_EQ(ksm_madvise(vma, vma->vm_start, vma->vm_end, ADV_MERGEABLE, &flags), 0);
		vma->vm_flags = flags;
	}
	// ksmd stays stopped: the test runs the batches itself.
	KT_ASSERT_EQ(ksm_run, KSM_RUN_STOP);
	constexpr unsigned int batches = 20, batch = 100;
	const u64 start = get_cycles();
	for (unsigned int i = 0; i < batches; i++)
		ksm_scan_pages(batch);
	const u64 ticks = get_cycles() - start;
	KT_EXPECT(PageKsm(a.page_at(BASE)));
	printk("bench: ksmd page scanned: %llu instructions per page\n",
	       static_cast<unsigned long long>(ticks / (batches * batch)));
	// Everything unmerged and the address spaces let go of.
	KT_EXPECT_EQ(ksm_set_run(KSM_RUN_UNMERGE), 0);
	KT_EXPECT_EQ(ksm_set_run(KSM_RUN_STOP), 0);
}
