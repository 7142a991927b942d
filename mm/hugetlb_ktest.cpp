// Huge-page pools, reservation maps and subpools, driven directly.
#include <varno/hugetlb.h>

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/mmzone.h>
#include <varno/rmap.h>
#include <varno/spinlock.h>
#include <varno/swapops.h>

#include "memory_ktest.h"

namespace {

struct Range {
	long from;
	long to;
};

// The map's regions as a list of ranges; false when there are more than
// max of them.
bool regions_of(struct resv_map *resv, Range *out, int max, int *count)
{
	SpinLockGuard guard(resv->lock);
	int n = 0;
	struct file_region *rg;
	list_for_each_entry(rg, &resv->regions, link) {
		if (n == max)
			return false;
		out[n++] = {rg->from, rg->to};
	}
	*count = n;
	return true;
}

// Adds a range the way every caller does: the change first, then the
// region.
long reserve_range(struct resv_map *resv, long f, long t)
{
	const long chg = region_chg(resv, f, t);
	if (chg >= 0)
		region_add(resv, f, t);
	return chg;
}

struct hstate *pool()
{
	return size_to_hstate(PMD_SIZE);
}

// Changes the pool's overcommit limit under the pool lock while it lives,
// and puts back the limit it found, however the test ends.
class OvercommitLimit {
public:
	explicit OvercommitLimit(struct hstate *h) : h_(h), saved_(h->nr_overcommit_huge_pages) {}
	~OvercommitLimit() { set(saved_); }
	OvercommitLimit(const OvercommitLimit &) = delete;
	OvercommitLimit &operator=(const OvercommitLimit &) = delete;
	void set(unsigned long limit) const
	{
		SpinLockGuard guard(hugetlb_lock);
		h_->nr_overcommit_huge_pages = limit;
	}
	// Room for n surplus pages more than the pool has now.
	void allow_more_surplus(unsigned long n) const
	{
		SpinLockGuard guard(hugetlb_lock);
		h_->nr_overcommit_huge_pages = h_->surplus_huge_pages + n;
	}

private:
	struct hstate *const h_;
	const unsigned long saved_;
};

} // namespace

KTEST(hugetlb, region_arithmetic)
{
	struct step {
		char op; // 'r' reserve (chg then add), 'c' count, 't' truncate
		long a, b;
		long result;
		Range after[3];
		int nr_after;
	};
	static constexpr step steps[] = {
		{'r', 2, 4, 2, {{2, 4}}, 1},
		{'r', 6, 9, 3, {{2, 4}, {6, 9}}, 2},
		// [5, 7) joins [6, 9); [2, 4) stays apart.
		{'r', 5, 7, 1, {{2, 4}, {5, 9}}, 2},
		// Covered already: nothing new to reserve.
		{'r', 6, 8, 0, {{2, 4}, {5, 9}}, 2},
		{'c', 0, 10, 6, {{2, 4}, {5, 9}}, 2},
		{'c', 3, 6, 2, {{2, 4}, {5, 9}}, 2},
		{'c', 9, 20, 0, {{2, 4}, {5, 9}}, 2},
		// Bridging the hole merges all.
		{'r', 1, 6, 2, {{1, 9}}, 1},
		{'t', 7, 0, 2, {{1, 7}}, 1},
		{'r', 10, 12, 2, {{1, 7}, {10, 12}}, 2},
		{'t', 3, 0, 6, {{1, 3}}, 1},
		{'t', 0, 0, 2, {}, 0},
	};
	struct resv_map *resv = resv_map_alloc();
	KT_ASSERT(resv);
	for (const step &s : steps) {
		long result = 0;
		if (s.op == 'r')
			result = reserve_range(resv, s.a, s.b);
		else if (s.op == 'c')
			result = region_count(resv, s.a, s.b);
		else
			result = region_truncate(resv, s.a);
		KT_EXPECT_EQ(result, s.result);
		Range got[4] = {};
		int n = 0;
		KT_EXPECT(regions_of(resv, got, 4, &n));
		KT_EXPECT_EQ(n, s.nr_after);
		for (int i = 0; i < n && i < s.nr_after; i++) {
			KT_EXPECT_EQ(got[i].from, s.after[i].from);
			KT_EXPECT_EQ(got[i].to, s.after[i].to);
		}
	}
	kref_put(&resv->refs, resv_map_release);
}

// A change over an uncovered range leaves a placeholder that the add
// then fills; a second change of the same range counts nothing.
KTEST(hugetlb, region_placeholder)
{
	struct resv_map *resv = resv_map_alloc();
	KT_ASSERT(resv);
	KT_EXPECT_EQ(region_chg(resv, 0, 4), 4L);
	Range got[2] = {};
	int n = 0;
	KT_EXPECT(regions_of(resv, got, 2, &n));
	KT_ASSERT_EQ(n, 1);
	KT_EXPECT_EQ(got[0].from, 0L);
	KT_EXPECT_EQ(got[0].to, 0L);
	region_add(resv, 0, 4);
	KT_EXPECT_EQ(region_chg(resv, 0, 4), 0L);
	KT_EXPECT_EQ(region_count(resv, 0, 4), 4L);
	kref_put(&resv->refs, resv_map_release);
}

KTEST(hugetlb, subpool_quota)
{
	struct hugepage_subpool *spool = hugepage_new_subpool(2);
	KT_ASSERT(spool);
	KT_EXPECT_EQ(hugepage_subpool_get_pages(spool, 2), 0);
	KT_EXPECT_EQ(hugepage_subpool_get_pages(spool, 1), -ENOMEM);
	hugepage_subpool_put_pages(spool, 1);
	KT_EXPECT_EQ(hugepage_subpool_get_pages(spool, 1), 0);
	// The mount's reference goes first: the subpool lives on while pages
	// hold quota, and the last uncharge frees it.
	hugepage_put_subpool(spool);
	hugepage_subpool_put_pages(spool, 2);
	// No subpool: everything is allowed.
	KT_EXPECT_EQ(hugepage_subpool_get_pages(nullptr, 1000), 0);
}

KTEST(hugetlb, pool_grows_and_shrinks)
{
	struct hstate *h = pool();
	KT_ASSERT(h);
	const unsigned long before = h->nr_huge_pages;
	KT_ASSERT_EQ(h->surplus_huge_pages, 0UL);
	const unsigned long want = before + 2;
	const unsigned long reached = set_max_huge_pages(h, want, &node_states[N_MEMORY]);
	if (reached < want)
		KT_SKIP("not enough contiguous memory for two huge pages");
	KT_EXPECT_EQ(h->nr_huge_pages, want);
	KT_EXPECT(h->free_huge_pages >= 2);

	// A page in use cannot leave: shrinking marks it surplus, and it goes
	// back to the buddy allocator as it falls free.
	struct page *page;
	{
		SpinLockGuard guard(hugetlb_lock);
		page = dequeue_huge_page_node(h, first_node(node_states[N_MEMORY]));
		if (!page) {
			int nid;
			for_each_node_state(nid, N_MEMORY) if (!page) page = dequeue_huge_page_node(h, nid);
		}
	}
	KT_ASSERT(page);
	KT_EXPECT(PageHuge(page));
	KT_EXPECT(PageHeadHuge(page));
	KT_EXPECT(PageHuge(page + 5));
	KT_EXPECT(!PageHeadHuge(page + 5));
	KT_EXPECT_EQ(page_count(page), 1);

	KT_EXPECT_EQ(set_max_huge_pages(h, before, &node_states[N_MEMORY]), before);
	KT_EXPECT_EQ(h->nr_huge_pages, before + 1);
	KT_EXPECT_EQ(h->surplus_huge_pages, 1UL);
	put_page(page);
	KT_EXPECT_EQ(h->nr_huge_pages, before);
	KT_EXPECT_EQ(h->surplus_huge_pages, 0UL);
	h->max_huge_pages = before;
}

KTEST(hugetlb, surplus_within_overcommit_limit)
{
	struct hstate *h = pool();
	KT_ASSERT(h);
	OvercommitLimit limit(h);
	const unsigned long before = h->nr_huge_pages;
	limit.set(0);
	KT_EXPECT(!alloc_buddy_huge_page(h, -1));
	KT_EXPECT_EQ(h->nr_huge_pages, before);
	limit.set(1);
	struct page *page = alloc_buddy_huge_page(h, -1);
	if (!page)
		KT_SKIP("no contiguous memory for a surplus page");
	KT_EXPECT_EQ(h->surplus_huge_pages, 1UL);
	KT_EXPECT(!alloc_buddy_huge_page(h, -1));
	KT_EXPECT_EQ(h->nr_huge_pages, before + 1);
	{
		SpinLockGuard guard(hugetlb_lock);
		list_add(&page->lru, &h->hugepage_activelist);
	}
	// A surplus page leaves the pool as soon as it is free.
	put_page(page);
	KT_EXPECT_EQ(h->nr_huge_pages, before);
	KT_EXPECT_EQ(h->surplus_huge_pages, 0UL);
}

// Reservations grow the pool with surplus pages up to the limit, and give
// them back when released.
KTEST(hugetlb, reservation_gathers_surplus)
{
	struct hstate *h = pool();
	KT_ASSERT(h);
	OvercommitLimit limit(h);
	const unsigned long before = h->nr_huge_pages;
	const unsigned long resv_before = h->resv_huge_pages;
	const long free_unreserved = static_cast<long>(h->free_huge_pages - h->resv_huge_pages);
	limit.allow_more_surplus(2);
	const int ok = hugetlb_acct_memory(h, free_unreserved + 2);
	if (ok)
		KT_SKIP("no contiguous memory for two surplus pages");
	KT_EXPECT_EQ(h->nr_huge_pages, before + 2);
	KT_EXPECT_EQ(h->resv_huge_pages, resv_before + static_cast<unsigned long>(free_unreserved) + 2);
	// One more is beyond the limit: refused, nothing left allocated.
	KT_EXPECT_EQ(hugetlb_acct_memory(h, 1), -ENOMEM);
	KT_EXPECT_EQ(h->nr_huge_pages, before + 2);
	KT_EXPECT_EQ(hugetlb_acct_memory(h, -(free_unreserved + 2)), 0);
	KT_EXPECT_EQ(h->nr_huge_pages, before);
	KT_EXPECT_EQ(h->resv_huge_pages, resv_before);
}

// A page of a hugetlbfs file moves to another pool page: the page cache
// then holds the new page with the whole contents, and the reservation
// and pool counts come out even once the file goes.
KTEST(hugetlb, file_page_migrates_whole)
{
	struct hstate *h = pool();
	KT_ASSERT(h);
	const unsigned long before = h->nr_huge_pages;
	const unsigned long resv_before = h->resv_huge_pages;
	if (set_max_huge_pages(h, before + 2, &node_states[N_MEMORY]) < before + 2) {
		h->max_huge_pages = set_max_huge_pages(h, before, &node_states[N_MEMORY]);
		KT_SKIP("not enough contiguous memory for two huge pages");
	}
	struct user_struct *user = nullptr;
	struct file *file = hugetlb_file_setup("ktest-migrate", PMD_SIZE, 0, &user, HUGETLB_ANONHUGE_INODE, 0);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(h->resv_huge_pages, resv_before + 1);
	struct address_space *mapping = file->f_mapping;

	// Index 0 instantiated as a fault would: its reservation consumed.
	struct page *page = nullptr;
	{
		SpinLockGuard guard(hugetlb_lock);
		int nid;
		for_each_node_state(nid, N_MEMORY) if (!page) page = dequeue_huge_page_node(h, nid);
		if (page)
			h->resv_huge_pages--;
	}
	KT_ASSERT(page);
	for (unsigned long off = 0; off < PMD_SIZE; off += 4096)
		static_cast<unsigned char *>(page_address(nth_page(page, off >> PAGE_SHIFT)))[off & 4095] =
			static_cast<unsigned char>(off >> 12);
	__SetPageLocked(page);
	KT_ASSERT_EQ(add_to_page_cache_locked(page, mapping, 0, GFP_KERNEL), 0);
	SetPageUptodate(page);

	struct page *newpage = alloc_huge_page_node(h, page_to_nid(page));
	KT_ASSERT(newpage);
	// As the migration core hands the pages over: the new page named by
	// the mapping first, the old one let go of it after.
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	const int rc = mapping->a_ops->migratepage(mapping, newpage, page, MIGRATE_SYNC);
	KT_EXPECT_EQ(rc, MIGRATEPAGE_SUCCESS);
	if (rc == MIGRATEPAGE_SUCCESS)
		page->mapping = nullptr;
	else
		newpage->mapping = nullptr;
	unlock_page(page);
	struct page *found = find_get_page(mapping, 0);
	KT_EXPECT(found == newpage);
	if (found)
		put_page(found);
	unsigned long bad = 0;
	for (unsigned long off = 0; off < PMD_SIZE; off += 4096)
		bad += static_cast<unsigned char *>(page_address(nth_page(newpage, off >> PAGE_SHIFT)))[off & 4095] !=
		       static_cast<unsigned char>(off >> 12);
	KT_EXPECT_EQ(bad, 0UL);
	KT_EXPECT(PageUptodate(newpage));
	put_page(page);
	put_page(newpage);
	fput(file);
	// The file's last reference goes from a work item: wait for the
	// pool to hold every page free again.
	while (h->free_huge_pages != h->nr_huge_pages)
		schedule();
	KT_EXPECT_EQ(h->resv_huge_pages, resv_before);
	h->max_huge_pages = set_max_huge_pages(h, before, &node_states[N_MEMORY]);
	KT_EXPECT_EQ(h->nr_huge_pages, before);
}

namespace {

// Pages a huge page holds, and the base-page offset of a huge index.
constexpr unsigned long HUGE_NR = PMD_SIZE >> PAGE_SHIFT;

void fill_huge(struct page *page)
{
	for (unsigned long off = 0; off < PMD_SIZE; off += 4096)
		static_cast<unsigned char *>(page_address(nth_page(page, off >> PAGE_SHIFT)))[off & 4095] =
			static_cast<unsigned char>((off >> 12) ^ 0x5a);
}

unsigned long huge_mismatches(struct page *page)
{
	unsigned long bad = 0;
	for (unsigned long off = 0; off < PMD_SIZE; off += 4096)
		bad += static_cast<unsigned char *>(page_address(nth_page(page, off >> PAGE_SHIFT)))[off & 4095] !=
		       static_cast<unsigned char>((off >> 12) ^ 0x5a);
	return bad;
}

// A huge page at index 2 of a hugetlbfs file, faulted in through a mapping
// of indexes 1 and 2 (so neither the mapping's offset nor the page's place
// in it is 0): shared, the file's own page; private, the mapping's
// anonymous copy. The reverse map must find it at its address, and a move
// done the way the migration core does it (unmapped to migration entries,
// copied, the entries turned into mappings of the new page) must leave the
// mapping on the new page.
void move_mapped_huge_page(struct ktest *__kt, bool shared)
{
	struct hstate *h = pool();
	KT_ASSERT(h);
	const unsigned long before = h->nr_huge_pages;
	if (set_max_huge_pages(h, before + 2, &node_states[N_MEMORY]) < before + 2) {
		h->max_huge_pages = set_max_huge_pages(h, before, &node_states[N_MEMORY]);
		KT_SKIP("not enough contiguous memory for two huge pages");
	}
	// Whatever the outcome, the pool shrinks back once every page of the
	// test is free again (the file's last reference goes from a work item).
	struct PoolBack {
		struct hstate *h;
		unsigned long nr;
		~PoolBack()
		{
			while (h->free_huge_pages != h->nr_huge_pages)
				schedule();
			h->max_huge_pages = set_max_huge_pages(h, nr, &node_states[N_MEMORY]);
		}
	} pool_back{h, before};

	struct user_struct *user = nullptr;
	struct file *file =
		hugetlb_file_setup("ktest-rmap", 3 * PMD_SIZE, VMA_NO_RESERVE, &user, HUGETLB_ANONHUGE_INODE, 0);
	KT_ASSERT(!IS_ERR(file));
	struct FileBack {
		struct file *file;
		~FileBack() { fput(file); }
	} file_back{file};

	TestMm tm;
	KT_ASSERT(tm.mm());
	const unsigned long flags = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_NO_RESERVE |
				    (shared ? VMA_SHARED | VMA_MAY_SHARE : 0);
	struct vm_area_struct *vma = tm.map_file(BASE, 2 * HUGE_NR, file, HUGE_NR, flags);
	KT_ASSERT(vma);
	const unsigned long addr = BASE + PMD_SIZE;
	KT_ASSERT(!(tm.fault(vma, addr, true) & FR_ERROR));
	pte_t *ptep = huge_pte_offset(tm.mm(), addr);
	KT_ASSERT(ptep && pte_present(*ptep));
	struct page *page = pfn_to_page(pte_pfn(*ptep));
	KT_ASSERT(PageHuge(page));
	KT_EXPECT(PageAnon(page) == !shared);
	// File and anonymous huge pages alike are indexed in huge pages.
	KT_EXPECT_EQ(page->index, 2UL);
	KT_EXPECT_EQ(vma_address(page, vma), addr);
	KT_EXPECT_EQ(page_address_in_vma(page, vma), addr);
	KT_EXPECT_EQ(page_mapped_in_vma(page, vma), 1);
	fill_huge(page);

	// The isolation's reference keeps the page while it is unmapped.
	get_page(page);
	lock_page(page);
	const int unmapped =
		try_to_unmap(page, static_cast<enum ttu_flags>(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS));
	KT_EXPECT_EQ(unmapped, RMAP_SUCCESS);
	const pte_t entry = *ptep;
	const bool migration_entry = !pte_present(entry) && pte_is_swap(entry) &&
				     swp_entry_is_migration(pte_to_swp_entry(entry)) &&
				     swp_offset(pte_to_swp_entry(entry)) == page_to_pfn(page);
	KT_EXPECT(migration_entry);
	if (!migration_entry) {
		unlock_page(page);
		put_page(page);
		return;
	}
	struct page *newpage = alloc_huge_page_node(h, page_to_nid(page));
	if (!newpage) {
		remove_migration_ptes(page, page);
		unlock_page(page);
		put_page(page);
		KT_SKIP("no second huge page for the move");
	}

	KT_ASSERT(trylock_page(newpage));
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	struct address_space *mapping = page_mapping(page);
	const int rc = mapping ? mapping->a_ops->migratepage(mapping, newpage, page, MIGRATE_SYNC)
			       : migrate_page(nullptr, newpage, page, MIGRATE_SYNC);
	KT_EXPECT_EQ(rc, MIGRATEPAGE_SUCCESS);
	struct page *now = rc == MIGRATEPAGE_SUCCESS ? newpage : page;
	if (rc == MIGRATEPAGE_SUCCESS) {
		remove_migration_ptes(page, newpage);
		page->mapping = nullptr;
	} else {
		newpage->mapping = nullptr;
		remove_migration_ptes(page, page);
	}
	unlock_page(newpage);
	unlock_page(page);

	KT_EXPECT(pte_present(*ptep));
	KT_EXPECT(pte_pfn(*ptep) == page_to_pfn(now));
	KT_EXPECT(pte_write(*ptep));
	KT_EXPECT_EQ(page_mapcount(now), 1);
	KT_EXPECT_EQ(huge_mismatches(now), 0UL);
	KT_EXPECT_EQ(now->index, 2UL);
	KT_EXPECT(PageAnon(now) == !shared);
	if (shared) {
		struct page *cached = find_get_page(file->f_mapping, 2);
		KT_EXPECT(cached == now);
		if (cached)
			put_page(cached);
	}
	KT_EXPECT_EQ(page_address_in_vma(now, vma), addr);
	// Written again: the same page, no copy.
	KT_EXPECT(!(tm.fault(vma, addr, true) & FR_ERROR));
	KT_EXPECT(pte_pfn(*ptep) == page_to_pfn(now));
	put_page(page);
	put_page(newpage);
}

} // namespace

KTEST(hugetlb, shared_page_at_a_later_index_moves_with_its_mapping)
{
	move_mapped_huge_page(KT_CURRENT, true);
}

KTEST(hugetlb, private_page_at_a_later_index_moves_with_its_mapping)
{
	move_mapped_huge_page(KT_CURRENT, false);
}
