// Pages of an address space moved between nodes as migrate_pages moves
// them: anonymous and page-cache pages land on the other node and stay
// mapped, a page two address spaces share moves only when every page is
// asked for, and a locked page is waited for. Needs two nodes with memory.
#include <varno/backing-dev.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/huge_mm.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest.h>
#include <varno/mempolicy.h>
#include <varno/migrate.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/topology.h>
#include <varno/vmstat.h>

#include "internal.h"
#include "ktest_page_cache.h"
#include "memory_ktest.h"

namespace {

// Two nodes with memory, or none.
bool two_memory_nodes(int *a, int *b)
{
	*a = first_node(node_states[N_MEMORY]);
	*b = next_node(*a, node_states[N_MEMORY]);
	return *a < MAX_NUMNODES && *b < MAX_NUMNODES;
}

int nid_at(const TestMm &tm, unsigned long addr)
{
	struct page *page = tm.page_at(addr);
	return page ? page_to_nid(page) : -1;
}

// Moves everything of mm onto node to, from whichever node it is on.
int move_all_to(struct mm_struct *mm, int to, int flags)
{
	nodemask_t from = node_states[N_MEMORY];
	node_clear(to, from);
	const nodemask_t dest = nodemask_of_node(to);
	return do_migrate_pages(mm, &from, &dest, flags);
}

void fill(struct page *page, unsigned char seed)
{
	memset(page_address(page), seed, PAGE_SIZE);
}

struct backing_dev_info ballast_bdi = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
const struct address_space_operations ballast_aops = {
	.set_page_dirty = __set_page_dirty_nobuffers,
};

// A node takes misplaced pages only while it has pages to reclaim
// (without swap, page-cache pages): clean page-cache pages on the node,
// more than the other processors' unfolded counts may hide, with this
// processor's counts folded.
struct NodeBallast {
	static constexpr pgoff_t pages = 64;
	TestPageCache cache{&ballast_aops, &ballast_bdi, static_cast<loff_t>(pages * PAGE_SIZE)};
	bool ok = false;

	explicit NodeBallast(int nid)
	{
		if (!cache.mapping())
			return;
		KtestStayOnProcessor stay;
		for (pgoff_t i = 0; i < pages; i++) {
			struct page *bp = alloc_pages_node(nid, static_cast<gfp_t>(GFP_HIGHUSER_MOVABLE) | GFP_THISNODE, 0);
			if (!bp)
				return;
			if (add_to_page_cache_lru(bp, cache.mapping(), i, GFP_KERNEL)) {
				put_page(bp);
				return;
			}
			SetPageUptodate(bp);
			unlock_page(bp);
			put_page(bp);
		}
		lru_add_drain();
		refresh_cpu_vm_stats();
		ok = true;
	}
};

// A node's rate-limit window, held far off so that it does not end
// meanwhile (nothing else moves misplaced pages while the tests run), and
// reset when the test ends.
struct HeldWindow {
	pg_data_t *pgdat;
	explicit HeldWindow(int nid) : pgdat(NODE_DATA(nid))
	{
		pgdat->numabalancing_migrate_next_window = jiffies + 1000 * HZ;
	}
	~HeldWindow()
	{
		pgdat->numabalancing_migrate_nr_pages = 0;
		pgdat->numabalancing_migrate_next_window = jiffies;
	}
	HeldWindow(const HeldWindow &) = delete;
	HeldWindow &operator=(const HeldWindow &) = delete;
};

// One anonymous page at BASE, filled with seed and moved onto node nid;
// its mapping, or nullptr.
struct vm_area_struct *one_page_on(TestMm &tm, int nid, unsigned char seed)
{
	tm.mm()->task_size = TASK_SIZE_MAX_64;
	struct vm_area_struct *vma = tm.map(BASE, 1);
	if (!vma || (tm.fault(vma, BASE, true) & FR_ERROR))
		return nullptr;
	fill(tm.page_at(BASE), seed);
	return move_all_to(tm.mm(), nid, MPOL_MF_MOVE) >= 0 ? vma : nullptr;
}

// The "madvise" mode of transparent huge pages for the test's length.
struct ThpMadvise {
	unsigned long saved = transparent_hugepage_flags;
	ThpMadvise()
	{
		transparent_hugepage_flags = 1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG |
					     1UL << TRANSPARENT_HUGEPAGE_DEFRAG_FLAG;
	}
	~ThpMadvise() { transparent_hugepage_flags = saved; }
	ThpMadvise(const ThpMadvise &) = delete;
	ThpMadvise &operator=(const ThpMadvise &) = delete;
};

// Runs body over an address space whose mapping at BASE a write fault
// gave one transparent huge page, with its huge entry and head page;
// skips when no huge page could be allocated.
template <typename Body>
void with_huge_page(struct ktest *__kt, Body body)
{
	ThpMadvise mode;
	TestMm tm;
	KT_ASSERT(tm.mm());
	tm.mm()->task_size = TASK_SIZE_MAX_64;
	struct vm_area_struct *vma = tm.map(BASE, HPAGE_PMD_NR, ANON_FLAGS | VMA_HUGEPAGE);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(tm.fault(vma, BASE, true), 0U);
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset(tm.mm(), BASE), BASE), BASE);
	if (!pmd_trans_huge(*pmd))
		KT_SKIP("no huge page could be allocated");
	body(tm, vma, pmd, pfn_to_page(pmd_pfn(*pmd)));
}

} // namespace

KTEST(numa_migrate, anonymous_and_page_cache_pages_follow_the_node_sets)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	struct file *file = shmem_kernel_file_setup("ktest-numa-migrate", 2 * PAGE_SIZE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	{
		TestMm tm;
		KT_ASSERT(tm.mm());
		tm.mm()->task_size = TASK_SIZE_MAX_64;
		struct vm_area_struct *anon = tm.map(BASE, 2);
		KT_ASSERT(anon);
		struct vm_area_struct *cache =
			tm.map_file(BASE + 4 * PAGE_SIZE, 2, file, 0, ANON_FLAGS | VMA_SHARED | VMA_MAY_SHARE);
		KT_ASSERT(cache);
		const unsigned long addrs[] = {BASE, BASE + PAGE_SIZE, BASE + 4 * PAGE_SIZE, BASE + 5 * PAGE_SIZE};
		for (unsigned int i = 0; i < 4; i++) {
			struct vm_area_struct *vma = i < 2 ? anon : cache;
			KT_ASSERT(!(tm.fault(vma, addrs[i], true) & FR_ERROR));
			fill(tm.page_at(addrs[i]), static_cast<unsigned char>(0x40 + i));
		}
		// Everything onto a, then everything from a onto b, then back.
		KT_ASSERT(move_all_to(tm.mm(), a, MPOL_MF_MOVE) >= 0);
		for (int round = 0; round < 2; round++) {
			const int from = round ? b : a, to = round ? a : b;
			for (unsigned long addr : addrs)
				KT_ASSERT_EQ(nid_at(tm, addr), from);
			nodemask_t f = nodemask_of_node(from), t = nodemask_of_node(to);
			KT_EXPECT_EQ(do_migrate_pages(tm.mm(), &f, &t, MPOL_MF_MOVE), 0);
			for (unsigned int i = 0; i < 4; i++) {
				KT_EXPECT_EQ(nid_at(tm, addrs[i]), to);
				KT_EXPECT(page_holds_byte(tm.page_at(addrs[i]), static_cast<unsigned char>(0x40 + i)));
			}
		}
		// The cache holds the moved pages.
		struct page *cached = find_get_page(file->f_mapping, 1);
		KT_ASSERT(cached);
		KT_EXPECT(cached == tm.page_at(addrs[3]));
		put_page(cached);
		// Sets that do not meet the pages move nothing.
		nodemask_t f = nodemask_of_node(b), t = nodemask_of_node(a);
		KT_EXPECT_EQ(do_migrate_pages(tm.mm(), &f, &t, MPOL_MF_MOVE), 0);
		KT_EXPECT_EQ(nid_at(tm, BASE), a);
	}
	fput(file);
}

KTEST(numa_migrate, shared_page_moves_only_with_move_all)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	TestMm parent, child;
	KT_ASSERT(parent.mm() && child.mm());
	struct vm_area_struct *vma = one_page_on(parent, a, 0x77);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(nid_at(parent, BASE), a);
	KT_ASSERT(child.fork_from(parent.mm(), vma));
	struct page *shared = parent.page_at(BASE);
	KT_ASSERT(child.page_at(BASE) == shared);
	KT_ASSERT_EQ(page_mapcount(shared), 2);

	nodemask_t f = nodemask_of_node(a), t = nodemask_of_node(b);
	// Mapped twice: a plain move leaves it, uncounted (it was never taken).
	KT_EXPECT_EQ(do_migrate_pages(parent.mm(), &f, &t, MPOL_MF_MOVE), 0);
	KT_EXPECT(parent.page_at(BASE) == shared);
	// Every page: both address spaces map the moved page.
	KT_EXPECT_EQ(do_migrate_pages(parent.mm(), &f, &t, MPOL_MF_MOVE_ALL), 0);
	struct page *moved = parent.page_at(BASE);
	KT_ASSERT(moved);
	KT_EXPECT(moved != shared);
	KT_EXPECT_EQ(page_to_nid(moved), b);
	KT_EXPECT(child.page_at(BASE) == moved);
	KT_EXPECT(page_holds_byte(moved, 0x77));
}

namespace {

struct MoveArg {
	struct mm_struct *mm;
	int from, to;
	int result;
	bool done;
};

int move_thread(void *p)
{
	auto *arg = static_cast<MoveArg *>(p);
	nodemask_t f = nodemask_of_node(arg->from), t = nodemask_of_node(arg->to);
	WRITE_ONCE(arg->result, do_migrate_pages(arg->mm, &f, &t, MPOL_MF_MOVE));
	WRITE_ONCE(arg->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(numa_migrate, locked_page_is_waited_for)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	TestMm tm;
	KT_ASSERT(tm.mm());
	struct vm_area_struct *vma = one_page_on(tm, a, 0x99);
	KT_ASSERT(vma);
	struct page *page = tm.page_at(BASE);
	KT_ASSERT(page && page_to_nid(page) == a);
	// No reference of ours: the migration wants only the mapping's. The
	// mapping keeps the page until the mover has it, after our unlock.
	lock_page(page);
	MoveArg arg{tm.mm(), a, b, -1, false};
	struct task_struct *t = kthread_run(move_thread, &arg, "ktest-numamove");
	if (IS_ERR(t)) {
		unlock_page(page);
		KT_ASSERT(!IS_ERR(t));
	}
	// The mover takes the page off its list, then sleeps on its lock once
	// its passes may wait.
	ktest_wait_until([&] {
		return (!PageLRU(page) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE) || READ_ONCE(arg.done);
	});
	KT_EXPECT(!READ_ONCE(arg.done));
	unlock_page(page);
	ktest_wait_until([&] { return READ_ONCE(arg.done); });
	kthread_stop(t);
	KT_EXPECT_EQ(arg.result, 0);
	KT_EXPECT_EQ(nid_at(tm, BASE), b);
	KT_EXPECT(page_holds_byte(tm.page_at(BASE), 0x99));
}

// A hinting fault's move: refused while the target node is over its
// allowance for the window, done once it has room again.
KTEST(numa_migrate, misplaced_page_moves_within_the_rate_limit)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	TestMm tm;
	KT_ASSERT(tm.mm());
	struct vm_area_struct *vma = one_page_on(tm, a, 0x3c);
	KT_ASSERT(vma);
	// A node takes misplaced pages only while it has pages to reclaim.
	NodeBallast ballast(b);
	KT_ASSERT(ballast.ok);
	lru_add_drain_all();

	HeldWindow window(b);
	pg_data_t *pgdat = window.pgdat;
	pgdat->numabalancing_migrate_nr_pages = 32769;
	KT_EXPECT(migrate_ratelimited(b));
	struct page *page = tm.page_at(BASE);
	get_page(page);
	KT_EXPECT_EQ(migrate_misplaced_page(page, vma, b), 0);
	KT_EXPECT(tm.page_at(BASE) == page);
	KT_EXPECT(PageLRU(page));

	pgdat->numabalancing_migrate_nr_pages = 0;
	KT_EXPECT(!migrate_ratelimited(b));
	get_page(page);
	KT_EXPECT_EQ(migrate_misplaced_page(page, vma, b), 1);
	KT_EXPECT_EQ(nid_at(tm, BASE), b);
	KT_EXPECT(page_holds_byte(tm.page_at(BASE), 0x3c));
	KT_EXPECT_EQ(pgdat->numabalancing_migrate_nr_pages, 1UL);
}

// A transparent huge page is split before its pages are queued: each small
// page moves on its own and the range is mapped by small entries after.
KTEST(numa_migrate, huge_page_is_split_and_its_pages_moved)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	with_huge_page(KT_CURRENT, [&](TestMm &tm, struct vm_area_struct *, pmd_t *pmd, struct page *head) {
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i += 64)
			memset(static_cast<char *>(page_address(head + i)), static_cast<int>(i / 64 + 1), 8);
		const int from = page_to_nid(head), to = from == a ? b : a;
		nodemask_t f = nodemask_of_node(from), t = nodemask_of_node(to);
		KT_EXPECT_EQ(do_migrate_pages(tm.mm(), &f, &t, MPOL_MF_MOVE), 0);
		KT_EXPECT(!pmd_trans_huge(*pmd));
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i++)
			KT_ASSERT_EQ(nid_at(tm, BASE + i * PAGE_SIZE), to);
		for (unsigned int i = 0; i < HPAGE_PMD_NR; i += 64) {
			const auto *p = static_cast<const char *>(page_address(tm.page_at(BASE + i * PAGE_SIZE)));
			KT_EXPECT_EQ(p[7], static_cast<char>(i / 64 + 1));
		}
	});
}

// A hinting fault's move of a transparent huge page: moved whole, still
// mapped by one huge entry, its contents with it.
KTEST(numa_migrate, misplaced_huge_page_moves_whole)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	with_huge_page(KT_CURRENT, [&](TestMm &tm, struct vm_area_struct *vma, pmd_t *pmd, struct page *head) {
		memset(page_address(head + 300), 0x5e, PAGE_SIZE);
		const int to = page_to_nid(head) == a ? b : a;
		NodeBallast ballast(to);
		KT_ASSERT(ballast.ok);
		lru_add_drain_all();

		get_page(head);
		lock_page(head);
		KT_EXPECT_EQ(migrate_misplaced_transhuge_page(tm.mm(), vma, pmd, *pmd, BASE, head, to), 1);
		KT_ASSERT(pmd_trans_huge(*pmd));
		struct page *moved = pfn_to_page(pmd_pfn(*pmd));
		KT_EXPECT(moved != head);
		KT_EXPECT_EQ(page_to_nid(moved), to);
		KT_EXPECT(page_holds_byte(moved + 300, 0x5e));
		KT_EXPECT_EQ(page_mapcount(moved), 1);
		KT_EXPECT(!PageLocked(moved));
	});
}

// A NUMA-hinting fault from a processor of node a on a page of node b whose
// mapping's policy lets pages move: the page comes over while a's window
// allows, and stays (its entry made ordinary again) when the window is
// spent.
KTEST(numa_migrate, hinting_fault_moves_the_page_within_the_rate_limit)
{
	int a, b;
	if (!two_memory_nodes(&a, &b))
		KT_SKIP("one node with memory");
	const unsigned int cpu = cpumask_first(cpumask_of_node(a));
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no processor on the first node");
	KtestStayOnProcessor stay(cpu);
	TestMm tm;
	KT_ASSERT(tm.mm());
	struct vm_area_struct *vma = one_page_on(tm, b, 0x5a);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(nid_at(tm, BASE), b);
	// Prefer node a, and let faults move pages.
	nodemask_t prefer = nodemask_of_node(a);
	struct mempolicy *pol = mpol_new(MPOL_PREFERRED, 0, &prefer);
	KT_ASSERT(!IS_ERR_OR_NULL(pol));
	pol->v.preferred_node = static_cast<short>(a);
	pol->flags |= MPOL_F_MOF;
	vma->vm_policy = pol;
	NodeBallast ballast(a);
	KT_ASSERT(ballast.ok);
	lru_add_drain_all();

	HeldWindow window(a);
	pg_data_t *pgdat = window.pgdat;

	// The window spent: the hint is cleared and the page stays.
	pgdat->numabalancing_migrate_nr_pages = 32769;
	KT_ASSERT_EQ(change_prot_numa(vma, BASE, BASE + PAGE_SIZE), 1UL);
	KT_EXPECT(!(tm.fault(vma, BASE, false) & FR_ERROR));
	KT_EXPECT_EQ(nid_at(tm, BASE), b);
	lru_add_drain_all();

	// Room in the window: the next hinting fault brings it over whole.
	pgdat->numabalancing_migrate_nr_pages = 0;
	KT_ASSERT_EQ(change_prot_numa(vma, BASE, BASE + PAGE_SIZE), 1UL);
	KT_EXPECT(!(tm.fault(vma, BASE, false) & FR_ERROR));
	KT_EXPECT_EQ(nid_at(tm, BASE), a);
	KT_EXPECT(page_holds_byte(tm.page_at(BASE), 0x5a));
	KT_EXPECT_EQ(pgdat->numabalancing_migrate_nr_pages, 1UL);
}
