// Bios: allocation sizes with and without a set, the registry of shared
// bio caches, and adding pages under a device's chunk, gap and driver
// limits.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/slab_def.h>
#include <varno/string.h>
#include <varno/tblk.h>

#include "blk.h"
#include "tblk_test_disk.h"

namespace {

class TestPages {
public:
	TestPages() : p_{alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)} {}
	~TestPages()
	{
		for (struct page *p : p_)
			if (p)
				__free_page(p);
	}
	TestPages(const TestPages &) = delete;
	TestPages &operator=(const TestPages &) = delete;
	bool ok() const { return p_[0] && p_[1]; }
	struct page *operator[](int i) const { return p_[i]; }

private:
	struct page *p_[2];
};

// Four physically consecutive pages, so that the tests choose which
// vectors touch in memory.
class ConsecutivePages {
public:
	ConsecutivePages() : first_(alloc_pages(GFP_KERNEL, 2)) {}
	~ConsecutivePages()
	{
		if (first_)
			__free_pages(first_, 2);
	}
	ConsecutivePages(const ConsecutivePages &) = delete;
	ConsecutivePages &operator=(const ConsecutivePages &) = delete;
	bool ok() const { return first_ != nullptr; }
	struct page *operator[](int i) const { return first_ + i; }

private:
	struct page *first_;
};

// Whether the bio's cached count agrees with a full recount of a copy:
// equal, with equal end sizes, while marked valid, and never below it.
bool segment_count_sound(struct request_queue *q, const struct bio *bio, int step)
{
	struct bio whole;
	memcpy(&whole, bio, sizeof(whole));
	whole.bi_next = nullptr;
	blk_recount_segments(q, &whole);
	bool sound = bio->bi_phys_segments >= whole.bi_phys_segments;
	if (bio_flagged(bio, BIO_SEG_VALID))
		sound = sound && bio->bi_phys_segments == whole.bi_phys_segments &&
			bio->bi_seg_front_size == whole.bi_seg_front_size &&
			bio->bi_seg_back_size == whole.bi_seg_back_size;
	if (!sound)
		printk(KERN_ERR "step %d: cached %u (%u/%u, %s), counted %u (%u/%u)\n", step, bio->bi_phys_segments,
		       bio->bi_seg_front_size, bio->bi_seg_back_size,
		       bio_flagged(bio, BIO_SEG_VALID) ? "valid" : "stale", whole.bi_phys_segments,
		       whole.bi_seg_front_size, whole.bi_seg_back_size);
	return sound;
}

int refuse_all(struct request_queue *, struct bvec_merge_data *, struct bio_vec *) { return 0; }

} // namespace

KTEST(bio, allocation_sizes_with_and_without_a_set)
{
	static const struct {
		int nr;
		struct bio_set *bs;
		bool ok;
		bool owns_vec;
	} cases[] = {
		{0, fs_bio_set, true, false},	  {4, fs_bio_set, true, false},	 {5, fs_bio_set, true, true},
		{256, fs_bio_set, true, true},	  {257, fs_bio_set, false, false}, {1000, nullptr, true, false},
		{1024, nullptr, true, false},	  {1025, nullptr, false, false},
	};
	for (auto &c : cases) {
		struct bio *bio = bio_alloc_bioset(GFP_KERNEL, c.nr, c.bs);
		KT_EXPECT_EQ(bio != nullptr, c.ok);
		if (!bio)
			continue;
		// The capacity asked for, not the size class's.
		KT_EXPECT_EQ(bio->bi_max_vecs, static_cast<unsigned short>(c.nr));
		KT_EXPECT_EQ(bio_flagged(bio, BIO_OWNS_VEC), c.owns_vec);
		KT_EXPECT_EQ(bio->bi_io_vec == nullptr, c.nr == 0);
		bio_put(bio);
	}
}

KTEST(bio, sets_share_caches_by_size_and_the_registry_grows)
{
	// Front paddings no other set uses, so each needs a cache of its own:
	// more than the registry starts with.
	constexpr int kSets = 12;
	struct bio_set *sets[kSets] = {};
	bool all = true;
	for (int i = 0; i < kSets; i++) {
		sets[i] = bioset_create(2, 4096 + 64 * static_cast<unsigned int>(i));
		all = all && sets[i];
	}
	KT_EXPECT(all);
	struct bio_set *twin = bioset_create(2, 4096);
	KT_EXPECT(twin && sets[0] && twin->bio_slab == sets[0]->bio_slab);
	if (twin)
		bioset_free(twin);
	// The emptied entries are used again: the first set's cache took the
	// lowest entry free then, and it is the lowest free once all are gone,
	// whatever size the next set asks for.
	char first_name[8] = {};
	if (sets[0])
		strlcpy(first_name, sets[0]->bio_slab->name, sizeof(first_name));
	for (struct bio_set *bs : sets)
		if (bs)
			bioset_free(bs);
	struct bio_set *again = bioset_create(2, 4096 + 64 * 5);
	KT_ASSERT(again);
	KT_EXPECT_STREQ(again->bio_slab->name, first_name);
	struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 1, again);
	KT_EXPECT(bio != nullptr);
	if (bio)
		bio_put(bio);
	bioset_free(again);
}

KTEST(bio, add_page_keeps_to_the_chunk_but_admits_a_first_fragment)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	TestPages pages;
	KT_ASSERT(disk.ok() && pages.ok());
	blk_queue_chunk_sectors(disk.q(), 8);
	{
		// At sector 6, two sectors are left in the chunk.
		struct bio *bio = bio_alloc(GFP_KERNEL, 4);
		KT_ASSERT(bio);
		bio->bi_bdev = disk.bdev();
		bio->bi_iter.bi_sector = 6;
		KT_EXPECT_EQ(bio_add_page(bio, pages[0], PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
		KT_EXPECT_EQ(bio_add_page(bio, pages[1], 512, 0), 0);
		bio_put(bio);
	}
	{
		struct bio *bio = bio_alloc(GFP_KERNEL, 4);
		KT_ASSERT(bio);
		bio->bi_bdev = disk.bdev();
		bio->bi_iter.bi_sector = 6;
		KT_EXPECT_EQ(bio_add_page(bio, pages[0], 512, 0), 512);
		KT_EXPECT_EQ(bio_add_page(bio, pages[1], PAGE_SIZE, 0), 0);
		KT_EXPECT_EQ(bio_add_page(bio, pages[1], 512, 0), 512);
		KT_EXPECT_EQ(bio->bi_vcnt, 2);
		bio_put(bio);
	}
}

KTEST(bio, add_page_refuses_gaps_and_what_the_driver_vetoes)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	TestPages pages;
	KT_ASSERT(disk.ok() && pages.ok());
	struct request_queue *q = disk.q();
	{
		QueueLockGuard guard(q);
		queue_flag_set(QUEUE_FLAG_SG_GAPS, q);
	}
	struct bio *bio = bio_alloc(GFP_KERNEL, 4);
	KT_ASSERT(bio);
	bio->bi_bdev = disk.bdev();
	KT_EXPECT_EQ(bio_add_page(bio, pages[0], 512, 0), 512);
	// The last vector ends inside its page, and this one starts inside.
	KT_EXPECT_EQ(bio_add_page(bio, pages[1], 512, 0), 0);
	KT_EXPECT_EQ(bio_add_page(bio, pages[1], 512, 512), 0);
	// Continuing the same page is no gap.
	KT_EXPECT_EQ(bio_add_page(bio, pages[0], PAGE_SIZE - 512, 512), static_cast<int>(PAGE_SIZE - 512));
	KT_EXPECT_EQ(bio_add_page(bio, pages[1], 512, 0), 512);
	{
		QueueLockGuard guard(q);
		queue_flag_clear(QUEUE_FLAG_SG_GAPS, q);
	}
	blk_queue_merge_bvec(q, refuse_all);
	struct bio *vetoed = bio_alloc(GFP_KERNEL, 4);
	if (vetoed)
		vetoed->bi_bdev = disk.bdev();
	int added = vetoed ? bio_add_page(vetoed, pages[0], 512, 0) : -1;
	int grown = bio_add_page(bio, pages[1], 512, 512);
	blk_queue_merge_bvec(q, nullptr);
	KT_EXPECT_EQ(added, 0);
	KT_EXPECT_EQ(grown, 0);
	KT_EXPECT_EQ(bio->bi_io_vec[1].bv_len, 512U);
	if (vetoed) {
		KT_EXPECT_EQ(vetoed->bi_vcnt, 0);
		bio_put(vetoed);
	}
	bio_put(bio);
}

KTEST(bio, vectors_worth_allocating_allow_for_an_unaligned_buffer)
{
	TblkTestDisk disk(tblk_basic_config(2048));
	KT_ASSERT(disk.ok());
	blk_queue_max_hw_sectors(disk.q(), 64);
	KT_EXPECT_EQ(bio_get_nr_vecs(disk.bdev()), 9);
}

// The count bio_add_page keeps without walking the bio stays exact while
// marked valid and never falls below a full recount, whichever vectors
// touch in memory, grow, or meet the segment limit.
KTEST(bio, add_page_keeps_the_segment_count_without_a_walk)
{
	enum class op { add, recount };
	struct step {
		op what;
		int page; // of the four consecutive pages
		unsigned int offset, len;
		bool added, valid;
	};
	static const step one_page_segments[] = {
		{op::recount, 0, 0, 0, false, true},
		{op::add, 2, 0, 4096, true, true},	// alone
		{op::add, 0, 2048, 2048, true, true},	// not after page 2
		{op::add, 1, 0, 2048, true, false},	// touches the last vector
		{op::recount, 0, 0, 0, false, true},
		{op::add, 1, 2048, 1024, true, false},	// grown past one segment with page 0
		{op::recount, 0, 0, 0, false, true},
		{op::add, 1, 3072, 1024, true, false},
		{op::recount, 0, 0, 0, false, true},
		{op::add, 3, 0, 1024, true, true},	// page 2 lies between
		{op::add, 3, 1024, 1024, true, true},	// grown, still alone
		{op::add, 0, 0, 512, true, true},
	};
	static const step large_segments[] = {
		{op::add, 0, 0, 4096, true, false},
		{op::add, 1, 0, 4096, true, false},
		{op::add, 2, 0, 4096, true, false},
		{op::add, 3, 0, 4096, true, false}, // at the limit: a recount finds one
	};
	static const step at_the_limit[] = {
		{op::add, 0, 0, 4096, true, false},
		{op::add, 1, 0, 4096, true, false},
		{op::add, 2, 0, 4096, true, false},
		{op::add, 3, 0, 4096, false, true}, // a recount finds three
	};
	static const struct {
		unsigned int max_segment_size;
		unsigned short max_segments;
		const step *steps;
		int n;
	} cases[] = {
		{4096, 8, one_page_segments, static_cast<int>(ARRAY_SIZE(one_page_segments))},
		{65536, 3, large_segments, static_cast<int>(ARRAY_SIZE(large_segments))},
		{4096, 3, at_the_limit, static_cast<int>(ARRAY_SIZE(at_the_limit))},
	};
	TblkTestDisk disk(tblk_basic_config(2048));
	ConsecutivePages pages;
	KT_ASSERT(disk.ok() && pages.ok());
	struct request_queue *q = disk.q();
	for (auto &c : cases) {
		blk_queue_max_segment_size(q, c.max_segment_size);
		blk_queue_max_segments(q, c.max_segments);
		struct bio *bio = bio_alloc(GFP_KERNEL, 16);
		KT_ASSERT(bio);
		bio->bi_bdev = disk.bdev();
		for (int i = 0; i < c.n; i++) {
			const step &s = c.steps[i];
			if (s.what == op::recount) {
				blk_recount_segments(q, bio);
			} else {
				int want = s.added ? static_cast<int>(s.len) : 0;
				KT_EXPECT_EQ(bio_add_page(bio, pages[s.page], s.len, s.offset), want);
			}
			KT_EXPECT_EQ(bio_flagged(bio, BIO_SEG_VALID), s.valid);
			KT_EXPECT(segment_count_sound(q, bio, i));
		}
		bio_put(bio);
	}
}

// A chunk leaves more room than the largest transfer: the bio stops at the
// transfer limit, so the device takes it rather than failing it as too big.
KTEST(bio, add_page_on_a_chunked_disk_keeps_to_the_largest_transfer)
{
	tblk_config cfg = tblk_basic_config(2048);
	cfg.max_hw_sectors = 255;
	cfg.chunk_sectors = 1024;
	TblkTestDisk disk(cfg);
	TestPages pages;
	KT_ASSERT(disk.ok() && pages.ok());
	KT_ASSERT(queue_max_sectors(disk.q()) <= 255);
	struct bio *bio = bio_alloc(GFP_KERNEL, 64);
	KT_ASSERT(bio);
	bio->bi_bdev = disk.bdev();
	int added = 0;
	while (bio_add_page(bio, pages[added & 1], PAGE_SIZE, 0))
		added++;
	KT_EXPECT_EQ(added, 31);
	KT_EXPECT_EQ(bio_sectors(bio), 248U);
	KT_EXPECT_EQ(submit_bio_wait(READ, bio), 0);
	bio_put(bio);
}
