// Transparent huge pages driven directly in an address space of the test's
// own: faults that map the huge zero page and huge pages, their copy at
// fork, zap, protection change, mincore and lookup, and splitting.
#include <varno/huge_mm.h>

#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/mmu_gather.h>
#include <varno/rmap.h>
#include <varno/shrinker.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

#include <varno/kthread.h>
#include <varno/ktest_kthread.h>

#include "internal.h"
#include "memory_ktest.h"

namespace {

constexpr unsigned long HUGE_FLAGS = ANON_FLAGS | VMA_HUGEPAGE;

long anon_pages(struct mm_struct *mm) { return get_mm_counter(mm, MM_ANONPAGES); }

// The PMD entry covering addr, or null when a level above is missing.
pmd_t *pmd_at(struct mm_struct *mm, unsigned long addr) { return mm_pmd_offset(mm, addr); }

// The mode "madvise" with the huge zero page for the test's length, the
// previous mode put back after.
class ThpMode {
public:
	explicit ThpMode(bool zero_page = true) : saved_(transparent_hugepage_flags)
	{
		transparent_hugepage_flags = 1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG |
					     1UL << TRANSPARENT_HUGEPAGE_DEFRAG_FLAG |
					     (zero_page ? 1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG : 0);
	}
	~ThpMode() { transparent_hugepage_flags = saved_; }
	ThpMode(const ThpMode &) = delete;
	ThpMode &operator=(const ThpMode &) = delete;

private:
	unsigned long saved_;
};

// The head page a huge entry maps.
struct page *huge_page_of(pmd_t *pmd) { return pfn_to_page(pmd_pfn(*pmd)); }

// Fills page with byte, then makes the fork copy of pvma into child: null
// when the copy failed or does not map its first range huge, *cpmd the
// child's entry for that range.
struct vm_area_struct *fork_after_filling(TestMm &parent, TestMm &child, struct vm_area_struct *pvma,
					  struct page *page, int byte, pmd_t **cpmd)
{
	memset(page_address(page), byte, PAGE_SIZE);
	struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
	if (!cvma)
		return nullptr;
	*cpmd = pmd_at(child.mm(), BASE);
	return *cpmd && pmd_trans_huge(**cpmd) ? cvma : nullptr;
}

// A fault a case starts with: its address and whether it writes.
struct Fault {
	unsigned long addr;
	bool write;
};

// The set-up of a case on huge entries: a test address space with one
// mapping at BASE, advised for huge pages, of one block for each of FAULTS,
// which are taken in order. The case's body runs with the address space,
// the mapping and the entry of each fault's block, unless one of them is
// not huge: then the case is skipped, saying WHY.
template <size_t N, typename Body>
void with_huge_entries(struct ktest *__kt, const Fault (&faults)[N], const char *why, Body body)
{
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, N * HPAGE_PMD_NR, HUGE_FLAGS);
	KT_ASSERT(vma);
	for (const Fault &f : faults)
		KT_EXPECT_EQ(t.fault(vma, f.addr, f.write), 0U);
	pmd_t *pmds[N];
	for (size_t i = 0; i < N; i++) {
		pmds[i] = pmd_at(t.mm(), faults[i].addr);
		KT_ASSERT(pmds[i]);
	}
	for (pmd_t *pmd : pmds)
		if (!pmd_trans_huge(*pmd))
			KT_SKIP(why);
	body(t, vma, pmds);
}

} // namespace

KTEST(thp, read_fault_maps_the_huge_zero_page_and_a_write_replaces_it)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE + 0x1234, false}}, "no huge zero page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		struct page *zero = huge_page_of(pmd);
		KT_EXPECT(is_huge_zero_page(zero));
		KT_EXPECT(!pmd_write(*pmd));
		KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
		KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
		// Another read of the range finds it mapped.
		KT_EXPECT_EQ(t.fault(vma, BASE + HPAGE_PMD_SIZE - 1, false), 0U);
		KT_EXPECT_EQ(huge_page_of(pmd), zero);

		// The first write takes a cleared huge page of its own.
		const unsigned int ret = t.fault(vma, BASE + 8, true);
		if (!pmd_trans_huge(*pmd)) {
			// No huge page: the zero-page entry was split for small pages.
			KT_EXPECT(ret == 0 || ret == FR_WRITE);
			KT_SKIP("no huge page could be allocated");
		}
		KT_EXPECT_EQ(ret, FR_WRITE);
		struct page *page = huge_page_of(pmd);
		KT_EXPECT(page != zero);
		KT_EXPECT(PageHead(page) && PageAnon(page));
		KT_EXPECT(pmd_write(*pmd) && pmd_dirty(*pmd));
		KT_EXPECT_EQ(page_mapcount(page), 1);
		KT_EXPECT_EQ(anon_pages(t.mm()), static_cast<long>(HPAGE_PMD_NR));
		KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
		const auto *bytes = static_cast<const unsigned char *>(page_address(page + 100));
		bool cleared = true;
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			cleared &= bytes[i] == 0;
		KT_EXPECT(cleared);
	});
}

KTEST(thp, without_the_zero_page_a_read_fault_maps_a_cleared_huge_page)
{
	ThpMode mode(false);
	with_huge_entries(KT_CURRENT, {{BASE, false}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		KT_EXPECT(!is_huge_zero_page(huge_page_of(pmd)));
		KT_EXPECT_EQ(anon_pages(t.mm()), static_cast<long>(HPAGE_PMD_NR));
	});
}

KTEST(thp, ranges_that_do_not_hold_a_whole_block_or_lack_the_advice_get_small_pages)
{
	ThpMode mode;
	TestMm t;
	KT_ASSERT(t.mm());
	static const struct {
		unsigned long start, pages, flags;
	} cases[] = {
		{BASE, HPAGE_PMD_NR - 1, HUGE_FLAGS},             // ends before the block does
		{BASE + 2 * HPAGE_PMD_SIZE + PAGE_SIZE, HPAGE_PMD_NR, HUGE_FLAGS}, // starts inside a block
		{BASE + 4 * HPAGE_PMD_SIZE, HPAGE_PMD_NR, ANON_FLAGS}, // no advice in madvise mode
		{BASE + 8 * HPAGE_PMD_SIZE, HPAGE_PMD_NR, ANON_FLAGS | VMA_NO_HUGEPAGE},
	};
	for (const auto &c : cases) {
		struct vm_area_struct *vma = t.map(c.start, c.pages, c.flags);
		KT_ASSERT(vma);
		KT_EXPECT_EQ(t.fault(vma, c.start + PAGE_SIZE, true), 0U);
		pmd_t *pmd = pmd_at(t.mm(), c.start + PAGE_SIZE);
		KT_ASSERT(pmd);
		KT_EXPECT(!pmd_trans_huge(*pmd));
		KT_EXPECT(t.page_at(c.start + PAGE_SIZE));
	}
}

KTEST(thp, zap_of_a_zero_page_entry_and_of_a_huge_page)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, false}, {BASE + HPAGE_PMD_SIZE, true}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *zero_pmd = pmds[0], *huge_pmd = pmds[1];
		KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 2L);
		KT_EXPECT_EQ(anon_pages(t.mm()), static_cast<long>(HPAGE_PMD_NR));

		// The zero-page entry: one table less, no anonymous pages.
		zap_page_range(vma, BASE, HPAGE_PMD_SIZE, nullptr);
		KT_EXPECT(pmd_none(*zero_pmd));
		KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
		KT_EXPECT_EQ(anon_pages(t.mm()), static_cast<long>(HPAGE_PMD_NR));
		// The huge page: both go.
		zap_page_range(vma, BASE + HPAGE_PMD_SIZE, HPAGE_PMD_SIZE, nullptr);
		KT_EXPECT(pmd_none(*huge_pmd));
		KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 0L);
		KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
	});
}

KTEST(thp, mincore_lookup_and_protection_of_a_huge_entry)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, true}, {BASE + HPAGE_PMD_SIZE, false}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0], *zero_pmd = pmds[1];
		struct page *head = huge_page_of(pmd);

		// 1 MiB of the entry fills 256 bytes of the vector.
		static unsigned char vec[HPAGE_PMD_NR + 1];
		memset(vec, 0, sizeof(vec));
		KT_EXPECT_EQ(mincore_huge_pmd(vma, pmd, BASE, BASE + HPAGE_PMD_SIZE / 2, vec), 1);
		int set = 0;
		for (unsigned char v : vec)
			set += v;
		KT_EXPECT_EQ(set, static_cast<int>(HPAGE_PMD_NR / 2));

		// A pinned lookup 12 KiB in gives the fourth small page and raises
		// the head's count.
		{
			ReadSemGuard guard(t.mm()->mmap_sem);
			const int before = page_count(head);
			struct page *got;
			{
				SpinLockGuard ptl(*pmd_lockptr(t.mm(), pmd));
				got = follow_trans_huge_pmd(vma, BASE + 3 * PAGE_SIZE, pmd, GUP_GET);
			}
			KT_EXPECT_EQ(got, head + 3);
			KT_EXPECT_EQ(page_count(head), before + 1);
			put_page(got);
			KT_EXPECT_EQ(page_count(head), before);
			// Writes through the zero page find nothing; a dump is refused.
			SpinLockGuard ptl(*pmd_lockptr(t.mm(), zero_pmd));
			KT_EXPECT(!follow_trans_huge_pmd(vma, BASE + HPAGE_PMD_SIZE, zero_pmd, GUP_WRITE));
			KT_EXPECT_EQ(PTR_ERR(follow_trans_huge_pmd(vma, BASE + HPAGE_PMD_SIZE, zero_pmd, GUP_DUMP)),
				     static_cast<long>(-EFAULT));
		}

		// A NUMA hint passes the zero page by; a read-only protection
		// changes the whole entry.
		KT_EXPECT_EQ(change_huge_pmd(vma, zero_pmd, BASE + HPAGE_PMD_SIZE, vma->vm_page_prot, 1), 1);
		KT_EXPECT_EQ(change_huge_pmd(vma, pmd, BASE, vm_get_page_prot(VMA_READ), 0),
			     static_cast<int>(HPAGE_PMD_NR));
		KT_EXPECT(pmd_trans_huge(*pmd) && !pmd_write(*pmd));
		KT_EXPECT_EQ(huge_page_of(pmd), head);
		// Not aligned, or too short: mremap moves small entries.
		KT_EXPECT_EQ(move_huge_pmd(vma, vma, BASE + PAGE_SIZE, BASE + 4 * HPAGE_PMD_SIZE, BASE + 3 * HPAGE_PMD_SIZE,
					   pmd, pmd),
			     0);
		KT_EXPECT_EQ(move_huge_pmd(vma, vma, BASE, BASE + 4 * HPAGE_PMD_SIZE, BASE + HPAGE_PMD_SIZE / 2, pmd, pmd),
			     0);
	});
}

KTEST(thp, a_protection_change_over_a_whole_huge_entry_counts_it_as_one_huge_update)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, true}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		struct page *head = huge_page_of(pmd);
		unsigned long before[NR_VM_EVENT_ITEMS];
		all_vm_events(before);
		unsigned long pages;
		{
			WriteSemGuard guard(t.mm()->mmap_sem);
			pages = change_protection(vma, BASE, BASE + HPAGE_PMD_SIZE, vm_get_page_prot(VMA_READ), 0, 0);
		}
		unsigned long after[NR_VM_EVENT_ITEMS];
		all_vm_events(after);
		// Changed whole: 512 entries, one huge update, no split.
		KT_EXPECT_EQ(pages, HPAGE_PMD_NR);
		KT_EXPECT(pmd_trans_huge(*pmd) && !pmd_write(*pmd));
		KT_EXPECT_EQ(huge_page_of(pmd), head);
		KT_EXPECT(after[NUMA_HUGE_PTE_UPDATES] - before[NUMA_HUGE_PTE_UPDATES] >= 1UL);
	});
}

KTEST(thp, fork_shares_the_huge_page_and_a_split_reaches_both_mappings)
{
	ThpMode mode;
	with_parent_and_child(KT_CURRENT, HPAGE_PMD_NR, true, HUGE_FLAGS, [&](TestMm &parent, TestMm &child, auto *pvma) {
		pmd_t *ppmd = pmd_at(parent.mm(), BASE);
		KT_ASSERT(ppmd);
		if (!pmd_trans_huge(*ppmd))
			KT_SKIP("no huge page could be allocated");
		lru_add_drain_all();
		struct page *head = huge_page_of(ppmd);
		pmd_t *cpmd = nullptr;
		struct vm_area_struct *cvma = fork_after_filling(parent, child, pvma, head + 7, 0x5a, &cpmd);
		KT_ASSERT(cvma);
		KT_EXPECT(!pmd_write(*ppmd) && !pmd_write(*cpmd));
		KT_EXPECT(!pmd_young(*cpmd));
		KT_EXPECT_EQ(huge_page_of(cpmd), head);
		KT_EXPECT_EQ(page_mapcount(head), 2);
		KT_EXPECT_EQ(anon_pages(child.mm()), static_cast<long>(HPAGE_PMD_NR));
		KT_EXPECT_EQ(atomic_long_read(&child.mm()->nr_ptes), 1L);

		// Splitting through the parent's entry splits the page and both
		// entries: 512 write-protected small entries on each side, each
		// page mapped twice and held once per mapping.
		{
			ReadSemGuard guard(parent.mm()->mmap_sem);
			split_huge_page_pmd(pvma, BASE + 5 * PAGE_SIZE, ppmd);
		}
		KT_EXPECT(!pmd_trans_huge(*ppmd) && !pmd_trans_huge(*cpmd));
		KT_EXPECT(!PageHead(head) && !PageTail(head + 1));
		bool all_ok = true;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
			const unsigned long addr = BASE + i * PAGE_SIZE;
			pte_t *p = parent.entry(addr);
			pte_t *c = child.entry(addr);
			all_ok &= p && c && pte_present(*p) && pte_present(*c) && !pte_write(*p) && !pte_write(*c);
			all_ok &= parent.page_at(addr) == head + i && child.page_at(addr) == head + i;
			all_ok &= page_mapcount(head + i) == 2;
			if (i)
				all_ok &= page_count(head + i) == 2;
		}
		KT_EXPECT(all_ok);
		KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(child.page_at(BASE + 7 * PAGE_SIZE)))[9], 0x5a);
		// Each side counts its 512 small pages still.
		KT_EXPECT_EQ(anon_pages(parent.mm()), static_cast<long>(HPAGE_PMD_NR));
		KT_EXPECT_EQ(anon_pages(child.mm()), static_cast<long>(HPAGE_PMD_NR));

		// A write now copies one small page only.
		KT_EXPECT_EQ(child.fault(cvma, BASE + 7 * PAGE_SIZE, true), FR_WRITE);
		KT_EXPECT(child.page_at(BASE + 7 * PAGE_SIZE) != head + 7);
		KT_EXPECT_EQ(page_mapcount(head + 7), 1);
	});
}

KTEST(thp, splitting_a_zero_page_entry_maps_the_small_zero_page)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, false}}, "no huge zero page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		{
			ReadSemGuard guard(t.mm()->mmap_sem);
			split_huge_page_pmd(vma, BASE, pmd);
		}
		KT_ASSERT(!pmd_trans_huge(*pmd));
		bool all_zero = true;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
			pte_t *pte = t.entry(BASE + i * PAGE_SIZE);
			all_zero &= pte && pte_pfn(*pte) == zero_pfn && pte_special(*pte) && !pte_write(*pte);
		}
		KT_EXPECT(all_zero);
		KT_EXPECT_EQ(anon_pages(t.mm()), 0L);
		// A write now takes one small page.
		KT_EXPECT_EQ(t.fault(vma, BASE + PAGE_SIZE, true), FR_WRITE);
		KT_EXPECT_EQ(anon_pages(t.mm()), 1L);
	});
}

KTEST(thp, a_split_leaves_old_entries_old_and_the_tails_on_a_given_list)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, true}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		set_pmd(pmd, pmd_mkold(*pmd));
		struct page *head = huge_page_of(pmd);
		get_page(head);
		LIST_HEAD(tails);
		{
			ReadSemGuard guard(t.mm()->mmap_sem);
			KT_EXPECT_EQ(split_huge_page_to_list(head, &tails), 0);
			// Already split: nothing more to do.
			KT_EXPECT_EQ(split_huge_page_to_list(head, &tails), 0);
		}
		unsigned int on_list = 0;
		struct page *tail;
		list_for_each_entry(tail, &tails, lru)
			on_list++;
		KT_EXPECT_EQ(on_list, HPAGE_PMD_NR - 1);
		bool entries_ok = true;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
			pte_t *pte = t.entry(BASE + i * PAGE_SIZE);
			entries_ok &= pte && pte_present(*pte) && !pte_young(*pte) && pte_write(*pte) && pte_dirty(*pte);
		}
		KT_EXPECT(entries_ok);
		// The list's references go back, and the tails to the LRU.
		while (!list_empty(&tails)) {
			tail = list_first_entry(&tails, struct page, lru);
			list_del(&tail->lru);
			putback_lru_page(tail);
		}
		put_page(head);
	});
}

KTEST(thp, bounds_changes_split_only_blocks_they_cut)
{
	ThpMode mode;
	// Two blocks: [BASE, BASE + 2 MiB) and the next.
	with_huge_entries(KT_CURRENT, {{BASE, true}, {BASE + HPAGE_PMD_SIZE, true}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *first = pmds[0], *second = pmds[1];
		WriteSemGuard guard(t.mm()->mmap_sem);
		// Aligned bounds cut nothing.
		__vma_adjust_trans_huge(vma, BASE, BASE + 2 * HPAGE_PMD_SIZE, 0);
		KT_EXPECT(pmd_trans_huge(*first) && pmd_trans_huge(*second));
		// An end 1 MiB into the second block splits that block only.
		__vma_adjust_trans_huge(vma, BASE, BASE + HPAGE_PMD_SIZE + HPAGE_PMD_SIZE / 2, 0);
		KT_EXPECT(pmd_trans_huge(*first));
		KT_EXPECT(!pmd_trans_huge(*second));
		// A start 1 MiB into the first block splits it.
		__vma_adjust_trans_huge(vma, BASE + HPAGE_PMD_SIZE / 2, BASE + 2 * HPAGE_PMD_SIZE, 0);
		KT_EXPECT(!pmd_trans_huge(*first));
	});
}

KTEST(thp, the_zero_page_shrinker_frees_it_only_when_unmapped)
{
	ThpMode mode;
	struct page *zero = get_huge_zero_page();
	if (!zero)
		KT_SKIP("no huge zero page could be allocated");
	struct shrink_control sc = {};
	// Held here: nothing to free.
	KT_EXPECT_EQ(huge_zero_page_shrinker.count_objects(&huge_zero_page_shrinker, &sc), 0UL);
	KT_EXPECT_EQ(huge_zero_page_shrinker.scan_objects(&huge_zero_page_shrinker, &sc), 0UL);
	KT_EXPECT(is_huge_zero_page(zero));
	put_huge_zero_page();
	// Other mappings (another test's, a program's) may hold it: only
	// when nobody does is it freed, and the next user gets a new one.
	if (huge_zero_page_shrinker.count_objects(&huge_zero_page_shrinker, &sc) == HPAGE_PMD_NR &&
	    huge_zero_page_shrinker.scan_objects(&huge_zero_page_shrinker, &sc) == HPAGE_PMD_NR) {
		KT_EXPECT(!is_huge_zero_page(zero));
		struct page *again = get_huge_zero_page();
		if (again) {
			KT_EXPECT(is_huge_zero_page(again));
			put_huge_zero_page();
		}
	}
}

KTEST(thp, a_write_that_gets_no_huge_page_copies_into_small_pages)
{
	ThpMode mode;
	with_parent_and_child(KT_CURRENT, 2 * HPAGE_PMD_NR, true, HUGE_FLAGS, [&](TestMm &parent, TestMm &child, auto *pvma) {
		KT_ASSERT_EQ(parent.fault(pvma, BASE + HPAGE_PMD_SIZE, false), 0U);
		pmd_t *ppmd = pmd_at(parent.mm(), BASE);
		pmd_t *zero_pmd = pmd_at(parent.mm(), BASE + HPAGE_PMD_SIZE);
		KT_ASSERT(ppmd && zero_pmd);
		if (!pmd_trans_huge(*ppmd) || !pmd_trans_huge(*zero_pmd))
			KT_SKIP("no huge page could be allocated");
		struct page *head = huge_page_of(ppmd);
		pmd_t *cpmd = nullptr;
		struct vm_area_struct *cvma = fork_after_filling(parent, child, pvma, head + 300, 0x77, &cpmd);
		KT_ASSERT(cvma);

		// Huge pages are off now: the child's write copies the huge page
		// into 512 small pages of its own, the parent keeps the huge page.
		transparent_hugepage_flags = 0;
		KT_EXPECT_EQ(child.fault(cvma, BASE + 300 * PAGE_SIZE, true), FR_WRITE);
		KT_ASSERT(!pmd_trans_huge(*cpmd));
		bool copied = true;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++) {
			pte_t *pte = child.entry(BASE + i * PAGE_SIZE);
			struct page *small = child.page_at(BASE + i * PAGE_SIZE);
			copied &= pte && pte_write(*pte) && small && small != head + i && !PageCompound(small);
		}
		KT_EXPECT(copied);
		KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(child.page_at(BASE + 300 * PAGE_SIZE)))[5], 0x77);
		KT_EXPECT(pmd_trans_huge(*ppmd));
		KT_EXPECT_EQ(page_mapcount(head), 1);
		KT_EXPECT_EQ(anon_pages(child.mm()), static_cast<long>(HPAGE_PMD_NR));

		// A write on the zero-page entry splits it and takes one small page.
		KT_EXPECT_EQ(parent.fault(pvma, BASE + HPAGE_PMD_SIZE + PAGE_SIZE, true), FR_WRITE);
		KT_EXPECT(!pmd_trans_huge(*zero_pmd));
		KT_EXPECT_EQ(anon_pages(parent.mm()), static_cast<long>(HPAGE_PMD_NR + 1));
		pte_t *other = parent.entry(BASE + HPAGE_PMD_SIZE);
		KT_EXPECT(other && pte_pfn(*other) == zero_pfn);
	});
}

namespace {

// max_ptes_none for the test's length, put back after.
class MaxPtesNone {
public:
	explicit MaxPtesNone(unsigned int value) : saved_(khugepaged_max_ptes_none) { khugepaged_max_ptes_none = value; }
	~MaxPtesNone() { khugepaged_max_ptes_none = saved_; }
	MaxPtesNone(const MaxPtesNone &) = delete;
	MaxPtesNone &operator=(const MaxPtesNone &) = delete;

private:
	unsigned int saved_;
};

// Scans the range at BASE the way khugepaged does: whether it collapsed.
bool scan_range(TestMm &t, struct vm_area_struct *vma)
{
	struct page *hpage = nullptr;
	down_read(&t.mm()->mmap_sem);
	const int collapsed = khugepaged_scan_pmd(t.mm(), vma, BASE, &hpage);
	if (!collapsed)
		up_read(&t.mm()->mmap_sem);
	if (hpage && !IS_ERR(hpage))
		put_page(hpage);
	return collapsed;
}

} // namespace

KTEST(thp, khugepaged_collapses_a_range_within_max_ptes_none)
{
	ThpMode mode;
	TestMm t;
	KT_ASSERT(t.mm());
	// Small pages first: the mapping is advised only afterwards.
	struct vm_area_struct *vma = t.map(BASE, HPAGE_PMD_NR, ANON_FLAGS);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(t.fault(vma, BASE + 5 * PAGE_SIZE, true), 0U);
	memset(page_address(t.page_at(BASE + 5 * PAGE_SIZE)), 0x3c, PAGE_SIZE);
	lru_add_drain_all();
	vma->vm_flags |= VMA_HUGEPAGE;
	KT_EXPECT_EQ(anon_pages(t.mm()), 1L);
	pmd_t *pmd = pmd_at(t.mm(), BASE);
	KT_ASSERT(pmd);

	{
		// 511 empty entries are too many with max_ptes_none 0.
		MaxPtesNone limit(0);
		KT_EXPECT(!scan_range(t, vma));
		KT_EXPECT(!pmd_trans_huge(*pmd));
	}
	{
		// A pinned page blocks the collapse.
		struct page *pinned = t.page_at(BASE + 5 * PAGE_SIZE);
		get_page(pinned);
		KT_EXPECT(!scan_range(t, vma));
		put_page(pinned);
	}
	if (!scan_range(t, vma) || !pmd_trans_huge(*pmd))
		KT_SKIP("no huge page could be allocated");
	struct page *head = huge_page_of(pmd);
	KT_EXPECT(PageHead(head) && pmd_write(*pmd));
	KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(head + 5))[17], 0x3c);
	KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(head + 6))[17], 0);
	KT_EXPECT_EQ(anon_pages(t.mm()), static_cast<long>(HPAGE_PMD_NR));
	KT_EXPECT_EQ(atomic_long_read(&t.mm()->nr_ptes), 1L);
}

KTEST(thp, khugepaged_leaves_write_protected_and_empty_ranges)
{
	ThpMode mode;
	with_parent_and_child(KT_CURRENT, 2 * HPAGE_PMD_NR, true, [&](TestMm &parent, TestMm &child, auto *pvma) {
		// The second range has a page table and no page at all.
		KT_ASSERT_EQ(parent.fault(pvma, BASE + HPAGE_PMD_SIZE, true), 0U);
		zap_page_range(pvma, BASE + HPAGE_PMD_SIZE, PAGE_SIZE, nullptr);
		lru_add_drain_all();
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		pvma->vm_flags |= VMA_HUGEPAGE;
		// After fork the entry is write-protected (and the page shared).
		KT_EXPECT(!scan_range(parent, pvma));
		struct page *hpage = nullptr;
		down_read(&parent.mm()->mmap_sem);
		KT_EXPECT_EQ(khugepaged_scan_pmd(parent.mm(), pvma, BASE + HPAGE_PMD_SIZE, &hpage), 0);
		up_read(&parent.mm()->mmap_sem);
		KT_EXPECT(!hpage);
	});
}

namespace {

// A walker that looks the pages of a huge range up over and over, as
// get_user_pages does, and counts what it finds.
struct RangeWalker {
	struct vm_area_struct *vma;
	struct page *head; // the huge page the range maps
	unsigned long rounds;
	unsigned long wrong; // a page missing or not the range's own
	bool stop;
};

int range_walker(void *p)
{
	auto *w = static_cast<RangeWalker *>(p);
	struct mm_struct *mm = w->vma->vm_mm;
	while (!READ_ONCE(w->stop)) {
		{
			ReadSemGuard guard(mm->mmap_sem);
			for (unsigned long i = 0; i < HPAGE_PMD_NR; i += 37) {
				unsigned int page_mask;
				struct page *page =
					follow_page_mask(w->vma, BASE + i * PAGE_SIZE, GUP_GET, &page_mask);
				if (IS_ERR_OR_NULL(page) || page != w->head + i)
					WRITE_ONCE(w->wrong, w->wrong + 1);
				if (!IS_ERR_OR_NULL(page))
					put_page(page);
			}
		}
		WRITE_ONCE(w->rounds, w->rounds + 1);
		cond_resched();
	}
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A huge entry split while another processor keeps looking its pages up:
// the walker finds every page, the same frames, before, during and after.
KTEST(thp, a_split_under_a_concurrent_walker_keeps_every_page_found)
{
	ThpMode mode;
	with_huge_entries(KT_CURRENT, {{BASE, true}}, "no huge page could be allocated",
			  [&](TestMm &t, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		RangeWalker w{vma, huge_page_of(pmd), 0, 0, false};
		struct task_struct *walker = kthread_create(range_walker, &w, "ktest-thpwalk");
		KT_ASSERT(!IS_ERR(walker));
		const int other = ktest_other_online_cpu();
		if (other >= 0)
			kthread_bind(walker, other);
		wake_up_process(walker);
		ktest_wait_until([&] { return READ_ONCE(w.rounds) >= 3; });
		{
			ReadSemGuard guard(t.mm()->mmap_sem);
			split_huge_page_pmd(vma, BASE, pmd);
		}
		KT_EXPECT(!pmd_trans_huge(*pmd));
		const unsigned long at_split = READ_ONCE(w.rounds);
		ktest_wait_until([&] { return READ_ONCE(w.rounds) >= at_split + 3; });
		WRITE_ONCE(w.stop, true);
		kthread_stop(walker);
		KT_EXPECT_EQ(w.wrong, 0UL);
		// Small entries for the same frames now.
		bool same_frames = true;
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++)
			same_frames &= t.page_at(BASE + i * PAGE_SIZE) == w.head + i;
		KT_EXPECT(same_frames);
	});
}

namespace {

long locked_pages()
{
	long sum = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		sum += static_cast<long>(zone_page_state_snapshot(zone, NR_MLOCK));
	return sum;
}

} // namespace

KTEST(thp, a_huge_page_of_a_locked_mapping_counts_every_page_locked_and_gives_all_back)
{
	ThpMode mode(false);
	TestMm t;
	struct vm_area_struct *vma = t.map(BASE, HPAGE_PMD_NR, HUGE_FLAGS | VMA_LOCKED);
	KT_ASSERT(vma);
	const long before = locked_pages();
	KT_ASSERT_EQ(t.fault(vma, BASE, true), 0U);
	pmd_t *pmd = pmd_at(t.mm(), BASE);
	KT_ASSERT(pmd);
	if (!pmd_trans_huge(*pmd))
		KT_SKIP("no huge page could be allocated");
	KT_EXPECT(PageMlocked(huge_page_of(pmd)));
	KT_EXPECT_EQ(locked_pages() - before, static_cast<long>(HPAGE_PMD_NR));
	zap_page_range(vma, BASE, HPAGE_PMD_SIZE, nullptr);
	KT_EXPECT_EQ(locked_pages() - before, 0L);
}

KTEST(thp, a_used_huge_entry_counts_as_referenced_even_under_the_sequential_hint)
{
	ThpMode mode(false);
	with_huge_entries(KT_CURRENT, {{BASE, true}}, "no huge page could be allocated",
			  [&](TestMm &, struct vm_area_struct *vma, pmd_t **pmds) {
		pmd_t *pmd = pmds[0];
		struct page *page = huge_page_of(pmd);
		vma->vm_flags |= VMA_SEQ_READ;
		*pmd = pmd_mkyoung(*pmd);
		unsigned long vm_flags;
		KT_EXPECT_EQ(page_referenced(page, 0, nullptr, &vm_flags), 1);
		KT_EXPECT(vm_flags & VMA_SEQ_READ);
		// The accessed bit went with the first look.
		KT_EXPECT_EQ(page_referenced(page, 0, nullptr, &vm_flags), 0);
		vma->vm_flags &= ~VMA_SEQ_READ;
	});
}
