// Balloon page migration with a test balloon of our own: its pages are
// isolated once only, go back to the balloon when put back, and are
// exchanged through the driver's migratepage operation, both by page
// migration directly and by compaction of their node.
#include <varno/balloon_compaction.h>
#include <varno/compaction.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>

namespace {

// Pages the test driver took over through migratepage.
unsigned long exchanged;

// The driver's half of a move: the new page joins the balloon in place of
// the old one.
int test_balloon_migratepage(struct address_space *mapping, struct page *newpage, struct page *page, int)
{
	auto *b_dev_info = static_cast<struct balloon_dev_info *>(mapping->private_data);
	SpinLockIrqSaveGuard guard(b_dev_info->pages_lock);
	balloon_page_insert(newpage, mapping, &b_dev_info->pages);
	balloon_page_delete(page);
	exchanged++;
	return MIGRATEPAGE_BALLOON_SUCCESS;
}

const struct address_space_operations test_balloon_aops = {
	.migratepage = test_balloon_migratepage,
};

// A balloon filled with pages, emptied and freed when it goes.
class TestBalloon {
public:
	explicit TestBalloon(unsigned long pages)
	{
		info_ = balloon_devinfo_alloc(this);
		if (IS_ERR(info_)) {
			info_ = nullptr;
			return;
		}
		if (IS_ERR(balloon_mapping_alloc(info_, &test_balloon_aops)))
			return;
		grow(pages);
	}
	// Takes pages into the balloon until it holds `pages`; false when the
	// allocator had none left.
	bool grow(unsigned long pages)
	{
		for (; pages_ < pages; pages_++)
			if (!balloon_page_enqueue(info_))
				return false;
		return true;
	}
	TestBalloon(const TestBalloon &) = delete;
	TestBalloon &operator=(const TestBalloon &) = delete;
	~TestBalloon()
	{
		if (!info_)
			return;
		// A dequeued page carries the balloon's reference and dequeue's.
		// (Dequeue from an empty balloon stops the machine.)
		while (info_->mapping && !list_empty(&info_->pages)) {
			struct page *page = balloon_page_dequeue(info_);
			if (!page)
				break;
			put_page(page);
			put_page(page);
		}
		kfree(info_->mapping);
		kfree(info_);
	}
	bool ready() const { return info_ && info_->mapping && pages_; }
	struct balloon_dev_info *info() { return info_; }
	unsigned long pages() const { return pages_; }

private:
	struct balloon_dev_info *info_ = nullptr;
	unsigned long pages_ = 0;
};

struct page *new_target(struct page *page, unsigned long, int **)
{
	return alloc_pages_node(page_to_nid(page), GFP_HIGHUSER_MOVABLE, 0);
}

} // namespace

KTEST(balloon, pages_isolate_once_and_go_back_to_their_balloon)
{
	TestBalloon balloon(4);
	KT_ASSERT(balloon.ready());
	struct page *page = list_first_entry(&balloon.info()->pages, struct page, lru);
	KT_ASSERT(balloon_page_movable(page));
	KT_ASSERT(balloon_page_isolate(page));
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 1UL);
	// Already isolated: the count is 2 before the attempt.
	KT_EXPECT(!balloon_page_isolate(page));
	KT_EXPECT_EQ(page_count(page), 2);
	balloon_page_putback(page);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 0UL);
	KT_EXPECT_EQ(page_count(page), 1);
	KT_EXPECT_EQ(list_first_entry(&balloon.info()->pages, struct page, lru), page);
}

KTEST(balloon, migration_asks_the_driver_to_exchange_the_page)
{
	TestBalloon balloon(8);
	KT_ASSERT(balloon.ready());
	LIST_HEAD(source);
	unsigned long isolated = 0;
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &balloon.info()->pages, lru) {
		if (isolated == 4)
			break;
		if (balloon_page_isolate(page)) {
			list_add(&page->lru, &source);
			inc_zone_page_state(page, NR_ISOLATED_FILE);
			isolated++;
		}
	}
	KT_ASSERT_EQ(isolated, 4UL);
	exchanged = 0;
	KT_EXPECT_EQ(migrate_pages(&source, new_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
	KT_EXPECT(list_empty(&source));
	KT_EXPECT_EQ(exchanged, 4UL);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 0UL);
	unsigned long in_balloon = 0;
	list_for_each_entry(page, &balloon.info()->pages, lru)
		in_balloon++;
	KT_EXPECT_EQ(in_balloon, balloon.pages());
}

KTEST(balloon, compaction_moves_balloon_pages)
{
	// Balloon pages with free pages between them, wherever the allocator
	// places them: each balloon page is followed by a page of the same
	// kind held aside and freed once the balloon is full, so the free
	// scanner finds targets among the balloon pages and the migrate
	// scanner meets balloon pages before the two scanners meet.
	constexpr unsigned long pages = 4096;
	TestBalloon balloon(1);
	KT_ASSERT(balloon.ready());
	LIST_HEAD(aside);
	for (unsigned long i = 1; i < pages && balloon.grow(i + 1); i++) {
		struct page *spare = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!spare)
			break;
		list_add(&spare->lru, &aside);
	}
	struct page *spare, *next_spare;
	list_for_each_entry_safe(spare, next_spare, &aside, lru) {
		list_del(&spare->lru);
		__free_page(spare);
	}
	struct page *first = list_first_entry(&balloon.info()->pages, struct page, lru);
	exchanged = 0;
	compact_node(page_to_nid(first));
	KT_EXPECT(exchanged > 0);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 0UL);
	unsigned long in_balloon = 0;
	struct page *page;
	list_for_each_entry(page, &balloon.info()->pages, lru)
		in_balloon++;
	KT_EXPECT_EQ(in_balloon, balloon.pages());
}

KTEST(balloon, dequeue_with_every_page_isolated_returns_nothing)
{
	TestBalloon balloon(1);
	KT_ASSERT(balloon.ready());
	struct page *page = list_first_entry(&balloon.info()->pages, struct page, lru);
	KT_ASSERT(balloon_page_isolate(page));
	// The list is empty, but a page is out for migration: nothing lost.
	KT_EXPECT(balloon_page_dequeue(balloon.info()) == nullptr);
	KT_EXPECT_EQ(page_count(page), 2);
	balloon_page_putback(page);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 0UL);
	KT_EXPECT(!list_empty(&balloon.info()->pages));
}

KTEST(balloon, put_back_of_a_page_no_longer_in_its_balloon_warns_and_leaves_it)
{
	TestBalloon balloon(2);
	KT_ASSERT(balloon.ready());
	struct page *page = list_first_entry(&balloon.info()->pages, struct page, lru);
	KT_ASSERT(balloon_page_isolate(page));
	struct address_space *mapping = page->mapping;
	page->mapping = nullptr;
	const int before = ktest_log_count("not movable balloon page");
	balloon_page_putback(page);
	KT_EXPECT_EQ(ktest_log_count("not movable balloon page"), before + 1);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 1UL);
	KT_EXPECT_EQ(page_count(page), 2);
	KT_EXPECT(list_first_entry(&balloon.info()->pages, struct page, lru) != page);
	KT_EXPECT(!PageLocked(page));
	// Back in the balloon, it goes back as any isolated page does.
	page->mapping = mapping;
	balloon_page_putback(page);
	KT_EXPECT_EQ(balloon.info()->isolated_pages, 0UL);
	KT_EXPECT_EQ(page_count(page), 1);
}
