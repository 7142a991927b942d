// Page-block isolation against real pages: what counts as unmovable in a
// block, and where a huge page is migrated to when its range goes.
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-isolation.h>
#include <varno/pageblock-flags.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

struct hstate *pool() { return size_to_hstate(PMD_SIZE); }

// One huge page taken from its pool for the test's life, the pool grown
// by grow pages for it and shrunk back however the test ends.
class PoolPage {
public:
	explicit PoolPage(unsigned long grow) : h_(pool()), before_(h_ ? h_->nr_huge_pages : 0)
	{
		if (!h_ || set_max_huge_pages(h_, before_ + grow, &node_states[N_MEMORY]) < before_ + grow)
			return;
		SpinLockGuard guard(hugetlb_lock);
		int nid;
		for_each_node_state(nid, N_MEMORY) if (!page_) page_ = dequeue_huge_page_node(h_, nid);
	}
	~PoolPage()
	{
		if (page_)
			put_page(page_);
		if (h_)
			set_max_huge_pages(h_, before_, &node_states[N_MEMORY]);
	}
	PoolPage(const PoolPage &) = delete;
	PoolPage &operator=(const PoolPage &) = delete;
	struct page *page() const { return page_; }

private:
	struct hstate *const h_;
	const unsigned long before_;
	struct page *page_ = nullptr;
};

// Gives a page block another migrate type while it lives. Only for a
// block with no free pages in it, whose free lists the type cannot name.
class BlockType {
public:
	BlockType(struct page *page, int type) : page_(page), saved_(get_pageblock_migratetype(page))
	{
		set(type);
	}
	~BlockType() { set(saved_); }
	BlockType(const BlockType &) = delete;
	BlockType &operator=(const BlockType &) = delete;

private:
	void set(int type) const
	{
		SpinLockIrqSaveGuard guard(page_zone(page_)->lock);
		set_pageblock_migratetype(page_, type);
	}
	struct page *const page_;
	const int saved_;
};

} // namespace

KTEST(page_isolation, huge_page_in_use_is_movable_in_an_unmovable_block)
{
	PoolPage huge(1);
	if (!huge.page())
		KT_SKIP("no huge page could be put in the pool");
	struct page *page = huge.page();
	struct zone *zone = page_zone(page);
	if (zone_idx(zone) == ZONE_MOVABLE)
		KT_SKIP("the huge page lies in the Movable zone, whose blocks are always isolable");
	KT_ASSERT_EQ(compound_order(page), static_cast<unsigned int>(pageblock_order));
	BlockType unmovable(page, MIGRATE_UNMOVABLE);
	// Its 512 pages are one huge page that migration moves whole.
	KT_EXPECT(!has_unmovable_pages(zone, page, 0, false));
}

KTEST(page_isolation, slab_page_makes_its_block_unmovable)
{
	void *object = kmalloc(64, GFP_KERNEL);
	KT_ASSERT(object);
	struct page *page = virt_to_page(object);
	struct zone *zone = page_zone(page);
	struct page *block = pfn_to_page(round_down(page_to_pfn(page), pageblock_nr_pages));
	const bool unmovable = get_pageblock_migratetype(block) != MIGRATE_MOVABLE && zone_idx(zone) != ZONE_MOVABLE;
	const bool counted = has_unmovable_pages(zone, block, 0, false);
	kfree(object);
	if (!unmovable)
		KT_SKIP("the slab page lies in a movable block");
	KT_EXPECT(counted);
}

KTEST(page_isolation, huge_page_migrates_into_a_huge_page)
{
	// A second pool page is left free for the target.
	PoolPage huge(2);
	if (!huge.page())
		KT_SKIP("no two huge pages could be put in the pool");
	struct page *page = huge.page();
	struct page *target = alloc_migrate_target(page + 3, 0, nullptr);
	if (!target)
		KT_SKIP("the free pool page could not be taken");
	const bool target_is_huge = PageHuge(target);
	const unsigned int order = compound_order(target);
	put_page(target);
	KT_EXPECT(target_is_huge);
	KT_EXPECT_EQ(order, compound_order(page));
}
