// mpage reads and writes and the buffer-head fall-back, driven by a
// test-only block-mapped file on a tblk device: its blocks come from a
// programmable extent map with holes, and blocks asked for with create
// are allocated from a cursor. What reached the device is read from the
// device's command log.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/mm.h>
#include <varno/mpage.h>
#include <varno/pagemap.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/writeback.h>

#include "vfs_test_sb.h"

namespace {

constexpr unsigned int BLKBITS = 10; // 1 KiB blocks, four a page
constexpr unsigned int BLOCK = 1U << BLKBITS;
constexpr unsigned int NR_PAGES = 4;

struct extent {
	sector_t logical;
	sector_t physical;
	unsigned int len; // 0 ends a table
};

// The file behind one inode: its extents and its allocation cursor.
struct mapped_file {
	struct extent map[16];
	sector_t next_free;
	struct block_device *bdev;
	unsigned int get_block_calls;
};

int harness_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	auto *f = static_cast<mapped_file *>(inode->i_private);
	f->get_block_calls++;
	unsigned int want = bh->b_size ? static_cast<unsigned int>(bh->b_size >> BLKBITS) : 1;
	unsigned int i = 0;
	for (; i < 16 && f->map[i].len; i++) {
		const struct extent &e = f->map[i];
		if (iblock < e.logical || iblock >= e.logical + e.len)
			continue;
		unsigned int off = static_cast<unsigned int>(iblock - e.logical);
		unsigned int n = min(want, e.len - off);
		map_bh(bh, inode->i_sb, e.physical + off);
		bh->b_bdev = f->bdev;
		bh->b_size = static_cast<size_t>(n) << BLKBITS;
		return 0;
	}
	if (!create || i == 16)
		return 0; // a hole
	f->map[i] = {iblock, f->next_free++, 1};
	map_bh(bh, inode->i_sb, f->map[i].physical);
	bh->b_bdev = f->bdev;
	bh->b_size = BLOCK;
	set_buffer_new(bh);
	return 0;
}

int harness_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, harness_get_block, wbc);
}

const struct address_space_operations harness_aops = [] {
	struct address_space_operations a = {};
	a.writepage = harness_writepage;
	a.set_page_dirty = __set_page_dirty_buffers;
	return a;
}();

// The byte the device holds at `offset` before a test writes.
unsigned char pattern(u64 offset) { return static_cast<unsigned char>((offset >> 9) * 13 + offset); }

// A tblk device filled with the pattern, opened, and a superblock for the
// files on it.
class Harness {
public:
	explicit Harness(bool rw_page = false)
	{
		tblk_config cfg = {tblk_personality::request_based,
				   tblk_completion::softirq,
				   2048,
				   512,
				   512,
				   0,
				   0,
				   0,
				   "noop",
				   0,
				   0,
				   0,
				   nullptr,
				   rw_page};
		dev_ = tblk_create(&cfg);
		if (!dev_)
			return;
		bdev_ = bdget_disk(dev_->disk, 0);
		if (bdev_ && blkdev_get(bdev_, FMODE_READ | FMODE_WRITE, nullptr))
			bdev_ = nullptr;
		sb_ = test_sb_create();
		page_ = alloc_page(GFP_KERNEL);
		if (!bdev_ || !page_)
			return;
		for (sector_t s = 0; s < 2048; s += 8) {
			for (unsigned int i = 0; i < PAGE_SIZE; i++)
				data()[i] = pattern((s << 9) + i);
			if (io(WRITE, s, PAGE_SIZE))
				return;
		}
		filled_ = true;
	}
	~Harness()
	{
		if (sb_)
			test_sb_destroy(sb_);
		if (page_)
			__free_page(page_);
		if (bdev_)
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
		if (dev_)
			tblk_destroy(dev_);
	}
	Harness(const Harness &) = delete;
	Harness &operator=(const Harness &) = delete;

	bool ok() const { return filled_ && sb_; }
	struct block_device *bdev() const { return bdev_; }
	struct tblk_device *dev() const { return dev_; }
	unsigned char *data() const { return static_cast<unsigned char *>(page_address(page_)); }

	// A file of `size` bytes over f.
	struct inode *file(mapped_file *f, loff_t size)
	{
		struct inode *inode = test_inode(sb_, ++ino_, S_IFREG | 0644);
		if (!inode)
			return nullptr;
		f->bdev = bdev_;
		inode->i_private = f;
		inode->i_blkbits = BLKBITS;
		inode->i_data.a_ops = &harness_aops;
		i_size_write(inode, size);
		return inode;
	}

	// Synchronous I/O of the scratch page at `sector`.
	int io(int rw, sector_t sector, unsigned int bytes)
	{
		return ktest_page_io(bdev_, rw, sector, page_, bytes);
	}

private:
	struct tblk_device *dev_ = nullptr;
	struct block_device *bdev_ = nullptr;
	struct super_block *sb_ = nullptr;
	struct page *page_ = nullptr;
	unsigned long ino_ = 1000;
	bool filled_ = false;
};

// Reads the file's first NR_PAGES pages with mpage_readpages and waits.
void read_pages(struct inode *inode)
{
	LIST_HEAD(pages);
	for (unsigned int i = 0; i < NR_PAGES; i++) {
		struct page *page = __page_cache_alloc(GFP_KERNEL);
		if (!page)
			break;
		page->index = i;
		list_add(&page->lru, &pages); // taken from the tail: page 0 first
	}
	unsigned int n = 0;
	struct page *p;
	list_for_each_entry(p, &pages, lru) n++;
	mpage_readpages(&inode->i_data, &pages, n, harness_get_block);
}

// Reads the file's pages (read_pages) and hands each to check once its
// read has ended; the case fails where a page is missing from the cache or
// not up to date. False when a page is missing: what the caller goes on to
// check about the read then has nothing to stand on.
template <typename Check>
bool check_read_pages(struct ktest *__kt, struct inode *inode, Check check)
{
	read_pages(inode);
	for (unsigned int i = 0; i < NR_PAGES; i++) {
		struct page *page = find_get_page(&inode->i_data, i);
		if (!page) {
			KT_EXPECT(page);
			return false;
		}
		wait_on_page_locked(page);
		KT_EXPECT(PageUptodate(page));
		check(i, page);
		page_cache_release(page);
	}
	return true;
}

// Where block b of the file lives on the device, or none for a hole.
bool physical_of(const mapped_file &f, sector_t b, sector_t *phys)
{
	for (const struct extent &e : f.map) {
		if (!e.len)
			break;
		if (b >= e.logical && b < e.logical + e.len) {
			*phys = e.physical + (b - e.logical);
			return true;
		}
	}
	return false;
}

} // namespace

KTEST(block, mpage_reads_over_extents_and_holes)
{
	struct {
		const char *what;
		struct extent map[4];
		unsigned int reads;	     // read commands the device saw
		unsigned int get_block_calls; // at most
		bool page0_buffers;	     // page 0 went through the buffer path
	} cases[] = {
		{"one extent: one bio, one mapping call", {{0, 100, 16}}, 1, 1, false},
		{"a gap between pages: two bios", {{0, 100, 8}, {8, 300, 8}}, 2, 2, false},
		{"a hole inside page 1 ends the bio; pages past the data are zeroes", {{0, 100, 6}}, 1, 16, false},
		// Page 0 reads blocks 0, 2 and 3 one by one; pages 1-3 share a bio.
		{"data after a hole: the buffer path", {{0, 100, 1}, {2, 102, 14}}, 4, 16, true},
	};
	Harness h;
	KT_ASSERT(h.ok());
	for (auto &c : cases) {
		mapped_file f = {};
		for (unsigned int i = 0; i < 4; i++)
			f.map[i] = c.map[i];
		struct inode *inode = h.file(&f, NR_PAGES * PAGE_SIZE);
		KT_ASSERT(inode);
		unsigned int before = h.dev()->log_count;
		check_read_pages(KT_CURRENT, inode, [&](unsigned int i, struct page *page) {
			if (i == 0)
				KT_EXPECT_EQ(page_has_buffers(page), c.page0_buffers);
			else
				KT_EXPECT(!page_has_buffers(page));
			const unsigned char *d = static_cast<unsigned char *>(page_address(page));
			for (unsigned int b = 0; b < PAGE_SIZE / BLOCK; b++) {
				sector_t phys = 0;
				bool mapped = physical_of(f, i * 4 + b, &phys);
				for (unsigned int o = 0; o < BLOCK; o += 97) {
					unsigned char want = mapped ? pattern((phys << BLKBITS) + o) : 0;
					if (d[b * BLOCK + o] != want) {
						KT_EXPECT_EQ(d[b * BLOCK + o], want);
						break;
					}
				}
			}
		});
		KT_EXPECT_EQ(h.dev()->log_count - before, c.reads);
		KT_EXPECT(f.get_block_calls <= c.get_block_calls);
		iput(inode);
	}
}

KTEST(block, mpage_writes_allocate_new_blocks_and_fall_back_past_the_end)
{
	struct {
		const char *what;
		loff_t size;
		struct extent map[2];
		unsigned int writes; // write commands the device saw
	} cases[] = {
		// Every block new, allocated in order: one bio for the file.
		{"holes get contiguous new blocks", NR_PAGES * PAGE_SIZE, {}, 1},
		// Page 1 maps elsewhere: a bio for page 0, one for page 1, one
		// for pages 2 and 3; the pass's plug joins the first and the
		// last, adjacent on the device, into one command.
		{"a discontiguous page starts a bio", NR_PAGES * PAGE_SIZE, {{4, 700, 4}}, 2},
		// 2.5 pages: page 2 is cut at the end and ends the bio, page 3
		// falls back (and is dropped, being past the end).
		{"the end of the file", 2 * PAGE_SIZE + 2048, {}, 1},
	};
	Harness h;
	KT_ASSERT(h.ok());
	for (auto &c : cases) {
		mapped_file f = {};
		f.map[0] = c.map[0];
		f.map[1] = c.map[1];
		f.next_free = 500;
		struct inode *inode = h.file(&f, c.size);
		KT_ASSERT(inode);
		for (unsigned int i = 0; i < NR_PAGES; i++) {
			struct page *page = find_or_create_page(&inode->i_data, i, GFP_KERNEL);
			KT_ASSERT(page);
			memset(page_address(page), 0x40 + i, PAGE_SIZE);
			SetPageUptodate(page);
			set_page_dirty(page);
			unlock_page(page);
			page_cache_release(page);
		}
		unsigned int before = h.dev()->log_count;
		struct writeback_control wbc = {};
		wbc.nr_to_write = LONG_MAX;
		wbc.range_end = LLONG_MAX;
		wbc.sync_mode = WB_SYNC_ALL;
		KT_EXPECT_EQ(mpage_writepages(&inode->i_data, &wbc, harness_get_block), 0);
		KT_EXPECT_EQ(filemap_fdatawait(&inode->i_data), 0);
		KT_EXPECT_EQ(h.dev()->log_count - before, c.writes);
		// Every block inside the file reached its place on the device.
		sector_t blocks = static_cast<sector_t>((c.size + BLOCK - 1) >> BLKBITS);
		for (sector_t b = 0; b < blocks; b++) {
			sector_t phys = 0;
			KT_ASSERT(physical_of(f, b, &phys));
			KT_ASSERT_EQ(h.io(READ, phys << (BLKBITS - 9), BLOCK), 0);
			loff_t left = c.size - static_cast<loff_t>(b << BLKBITS);
			unsigned int in_block = left < BLOCK ? static_cast<unsigned int>(left) : BLOCK;
			KT_EXPECT_EQ(h.data()[0], 0x40 + static_cast<unsigned int>(b / 4));
			KT_EXPECT_EQ(h.data()[in_block - 1], 0x40 + static_cast<unsigned int>(b / 4));
			// The page holding the end was zeroed past it.
			if (in_block < BLOCK)
				KT_EXPECT_EQ(h.data()[in_block], 0);
		}
		iput(inode);
	}
}

// A device that moves single pages itself takes every wholly mapped page
// without a bio, in both directions; a page with a hole still goes by bio.
KTEST(block, mpage_hands_whole_pages_to_a_device_that_moves_single_pages)
{
	Harness h(true);
	KT_ASSERT(h.ok());
	mapped_file f = {};
	// Pages 0-2 mapped, page 3 half a hole.
	f.map[0] = {0, 100, 14};
	struct inode *inode = h.file(&f, NR_PAGES * PAGE_SIZE);
	KT_ASSERT(inode);
	unsigned int before = h.dev()->log_count;
	const bool read = check_read_pages(KT_CURRENT, inode, [&](unsigned int i, struct page *page) {
		const unsigned char *d = static_cast<unsigned char *>(page_address(page));
		KT_EXPECT_EQ(d[5], pattern(((100 + i * 4) << BLKBITS) + 5));
	});
	KT_ASSERT(read);
	struct tblk_cmd cmds[NR_PAGES];
	KT_ASSERT_EQ(tblk_read_log(h.dev(), before, cmds, NR_PAGES), NR_PAGES);
	for (unsigned int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(cmds[i].bytes, static_cast<unsigned int>(PAGE_SIZE));
		KT_EXPECT_EQ(cmds[i].sector, static_cast<sector_t>((100 + i * 4) << (BLKBITS - 9)));
	}
	KT_EXPECT_EQ(cmds[3].bytes, 2 * BLOCK); // the mapped half, by bio

	for (unsigned int i = 0; i < 3; i++) {
		struct page *page = find_lock_page(&inode->i_data, i);
		KT_ASSERT(page);
		memset(page_address(page), 0x70 + i, PAGE_SIZE);
		set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
	}
	before = h.dev()->log_count;
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = 3 * PAGE_SIZE - 1;
	wbc.sync_mode = WB_SYNC_ALL;
	KT_EXPECT_EQ(mpage_writepages(&inode->i_data, &wbc, harness_get_block), 0);
	KT_EXPECT_EQ(filemap_fdatawait(&inode->i_data), 0);
	KT_ASSERT_EQ(tblk_read_log(h.dev(), before, cmds, NR_PAGES), 3U);
	for (unsigned int i = 0; i < 3; i++) {
		KT_EXPECT(cmds[i].flags & REQ_WRITE);
		KT_EXPECT_EQ(cmds[i].bytes, static_cast<unsigned int>(PAGE_SIZE));
		KT_ASSERT_EQ(h.io(READ, (100 + i * 4) << (BLKBITS - 9), PAGE_SIZE), 0);
		KT_EXPECT_EQ(h.data()[PAGE_SIZE - 1], 0x70 + i);
	}
	iput(inode);
}

// Background writeback that finds several of a page's buffers locked
// gives the page back once: the page stays dirty and counted as dirtied
// once, and each buffer passed over counts as skipped.
KTEST(block, background_writeback_past_locked_buffers_redirties_the_page_once)
{
	Harness h;
	KT_ASSERT(h.ok());
	mapped_file f = {};
	f.map[0] = {0, 600, 4};
	struct inode *inode = h.file(&f, PAGE_SIZE);
	KT_ASSERT(inode);
	struct page *page = find_or_create_page(&inode->i_data, 0, GFP_KERNEL);
	KT_ASSERT(page);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	SetPageUptodate(page);
	create_empty_buffers(page, BLOCK, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	const unsigned int dirtied = current->nr_dirtied;
	set_page_dirty(page);
	KT_EXPECT_EQ(current->nr_dirtied, dirtied + 1);
	struct buffer_head *second = page_buffers(page)->b_this_page;
	struct buffer_head *third = second->b_this_page;
	lock_buffer(second);
	lock_buffer(third);

	KT_EXPECT_EQ(clear_page_dirty_for_io(page), 1);
	struct writeback_control wbc = {};
	wbc.nr_to_write = 1;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_NONE;
	KT_EXPECT_EQ(harness_writepage(page, &wbc), 0); // unlocks the page
	KT_EXPECT_EQ(wbc.pages_skipped, 2L);
	KT_EXPECT(PageDirty(page));
	KT_EXPECT_EQ(current->nr_dirtied, dirtied + 1);

	wait_on_page_writeback(page);
	unlock_buffer(second);
	unlock_buffer(third);
	KT_EXPECT_EQ(filemap_write_and_wait(&inode->i_data), 0);
	page_cache_release(page);
	iput(inode);
}
