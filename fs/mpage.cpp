// mpage reads and writes: whole page-cache pages of a block-mapped file
// moved in multi-page bios without buffer heads, as long as each page's
// blocks lie contiguously on the device. A page that does not fit (it has
// buffers, a hole before data, discontiguous blocks, or data the mapping
// callback filled in) goes through the buffer-head path instead.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mpage.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/writeback.h>

namespace {

constexpr unsigned int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

void mpage_end_io(struct bio *bio, int err)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment_all(bv, bio, i)
		page_endio(bv->bv_page, bio_data_dir(bio), err);
	bio_put(bio);
}

struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
	bio->bi_end_io = mpage_end_io;
	submit_bio(rw, bio);
	return nullptr;
}

// A bio for `nr_vecs` pages at `first_sector`; a task reclaiming memory
// halves its wish until it gets one.
struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp)
{
	struct bio *bio = bio_alloc(gfp, static_cast<unsigned int>(nr_vecs));
	if (!bio && (current->flags & PF_MEMALLOC)) {
		while (!bio && (nr_vecs /= 2))
			bio = bio_alloc(gfp, static_cast<unsigned int>(nr_vecs));
	}
	if (bio) {
		bio->bi_bdev = bdev;
		bio->bi_iter.bi_sector = first_sector;
	}
	return bio;
}

// The callback filled block `page_block` of the page itself: its buffer
// takes the mapping's state (a page of one block is simply up to date).
void map_buffer_to_page(struct page *page, struct buffer_head *bh, unsigned int page_block)
{
	struct inode *inode = page->mapping->host;
	if (!page_has_buffers(page)) {
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			SetPageUptodate(page);
			return;
		}
		create_empty_buffers(page, 1UL << inode->i_blkbits, 0);
	}
	struct buffer_head *page_bh = page_buffers(page);
	for (unsigned int i = 0; i < page_block; i++)
		page_bh = page_bh->b_this_page;
	page_bh->b_state = bh->b_state;
	page_bh->b_bdev = bh->b_bdev;
	page_bh->b_blocknr = bh->b_blocknr;
}

// What a read remembers from page to page.
struct read_state {
	struct buffer_head map_bh;  // the last extent the callback answered
	sector_t first_logical;	    // the logical block it answered for
	sector_t last_block_in_bio; // device block of the bio's last block
};

struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned int nr_pages, struct read_state *st,
			      get_block_t get_block)
{
	struct inode *inode = page->mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned int blocksize = 1U << blkbits;
	struct buffer_head *map_bh = &st->map_bh;
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0;
	unsigned int first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool fully_mapped = true;
	unsigned int nblocks;
	unsigned int length;

	if (page_has_buffers(page))
		goto confused;
	{
		sector_t block_in_file = static_cast<sector_t>(page->index) << (PAGE_SHIFT - blkbits);
		sector_t last_block = block_in_file + nr_pages * blocks_per_page;
		sector_t last_block_in_file = static_cast<sector_t>((i_size_read(inode) + blocksize - 1) >> blkbits);
		if (last_block > last_block_in_file)
			last_block = last_block_in_file;

		// Blocks of the extent the last answer covered need no new call.
		nblocks = static_cast<unsigned int>(map_bh->b_size >> blkbits);
		if (buffer_mapped(map_bh) && block_in_file > st->first_logical &&
		    block_in_file < st->first_logical + nblocks) {
			unsigned int map_offset = static_cast<unsigned int>(block_in_file - st->first_logical);
			unsigned int last = nblocks - map_offset;
			for (unsigned int relative = 0;; relative++) {
				if (relative == last) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + map_offset + relative;
				page_block++;
				block_in_file++;
			}
			bdev = map_bh->b_bdev;
		}

		map_bh->b_page = page;
		while (page_block < blocks_per_page) {
			map_bh->b_state = 0;
			map_bh->b_size = 0;
			if (block_in_file < last_block) {
				map_bh->b_size = static_cast<size_t>(last_block - block_in_file) << blkbits;
				if (get_block(inode, block_in_file, map_bh, 0))
					goto confused;
				st->first_logical = block_in_file;
			}
			if (!buffer_mapped(map_bh)) {
				fully_mapped = false;
				if (first_hole == blocks_per_page)
					first_hole = page_block;
				page_block++;
				block_in_file++;
				continue;
			}
			if (buffer_uptodate(map_bh)) {
				map_buffer_to_page(page, map_bh, page_block);
				goto confused;
			}
			if (first_hole != blocks_per_page)
				goto confused; // data after a hole
			if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
				goto confused; // discontiguous
			nblocks = static_cast<unsigned int>(map_bh->b_size >> blkbits);
			for (unsigned int relative = 0;; relative++) {
				if (relative == nblocks) {
					clear_buffer_mapped(map_bh);
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map_bh->b_blocknr + relative;
				page_block++;
				block_in_file++;
			}
			bdev = map_bh->b_bdev;
		}
	}

	if (first_hole != blocks_per_page) {
		memset(static_cast<char *>(page_address(page)) + (first_hole << blkbits), 0,
		       PAGE_SIZE - (first_hole << blkbits));
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			return bio;
		}
	} else if (fully_mapped) {
		SetPageMappedToDisk(page);
	}

	// A page that does not continue the bio starts a new one.
	if (bio && st->last_block_in_bio != blocks[0] - 1)
		bio = mpage_bio_submit(READ, bio);
	// A whole page the device can move by itself needs no bio.
	if (!bio && first_hole == blocks_per_page && !bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
		return nullptr;
	length = first_hole << blkbits;
	for (;;) {
		if (!bio) {
			int max_vecs = bio_get_nr_vecs(bdev);
			int vecs = static_cast<int>(nr_pages) < max_vecs ? static_cast<int>(nr_pages) : max_vecs;
			bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), vecs, GFP_KERNEL);
			if (!bio)
				goto confused;
		}
		if (static_cast<unsigned int>(bio_add_page(bio, page, length, 0)) == length)
			break;
		bio = mpage_bio_submit(READ, bio);
	}
	if ((buffer_boundary(map_bh) && !buffer_mapped(map_bh)) || first_hole != blocks_per_page)
		bio = mpage_bio_submit(READ, bio);
	else
		st->last_block_in_bio = blocks[blocks_per_page - 1];
	return bio;

confused:
	if (bio)
		bio = mpage_bio_submit(READ, bio);
	if (!PageUptodate(page))
		block_read_full_page(page, get_block);
	else
		unlock_page(page);
	return bio;
}

// What a write-back pass carries from page to page.
struct mpage_data {
	struct bio *bio;
	sector_t last_block_in_bio;
	get_block_t get_block;
	unsigned int use_writepage;
};

void clean_buffers(struct page *page, unsigned int first_unmapped)
{
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page);
	struct buffer_head *bh = head;
	unsigned int buffer_counter = 0;
	do {
		if (buffer_counter++ == first_unmapped)
			break;
		clear_buffer_dirty(bh);
		bh = bh->b_this_page;
	} while (bh != head);
}

int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mpd = static_cast<struct mpage_data *>(data);
	struct bio *bio = mpd->bio;
	struct address_space *mapping = page->mapping;
	struct inode *inode = page->mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const loff_t i_size = i_size_read(inode);
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block;
	unsigned int first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool boundary = false;
	sector_t boundary_block = 0;
	struct block_device *boundary_bdev = nullptr;
	unsigned int length;
	int ret = 0;
	const int wr = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page);
		struct buffer_head *bh = head;
		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				// Dirty data over a hole (from a mapping).
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused; // mapped after unmapped
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while ((bh = bh->b_this_page) != head);
		if (first_unmapped)
			goto page_is_mapped;
		goto confused; // all unmapped
	}

	{
		BUG_ON(!PageUptodate(page));
		sector_t block_in_file = static_cast<sector_t>(page->index) << (PAGE_SHIFT - blkbits);
		sector_t last_block = static_cast<sector_t>((i_size - 1) >> blkbits);
		struct buffer_head map_bh;
		map_bh.b_page = page;
		for (page_block = 0; page_block < blocks_per_page;) {
			map_bh.b_state = 0;
			map_bh.b_size = 1UL << blkbits;
			if (mpd->get_block(inode, block_in_file, &map_bh, 1))
				goto confused;
			if (buffer_new(&map_bh))
				unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
			if (buffer_boundary(&map_bh)) {
				boundary_block = map_bh.b_blocknr;
				boundary_bdev = map_bh.b_bdev;
			}
			if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = map_bh.b_blocknr;
			boundary = buffer_boundary(&map_bh);
			bdev = map_bh.b_bdev;
			if (block_in_file == last_block)
				break;
			block_in_file++;
		}
		BUG_ON(page_block == 0);
		first_unmapped = page_block;
	}

page_is_mapped: {
	pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		// The page holding the end is zeroed past it; a page wholly
		// past the end is left to the fall-back.
		unsigned int offset = static_cast<unsigned int>(i_size & (PAGE_SIZE - 1));
		if (page->index > end_index || !offset)
			goto confused;
		memset(static_cast<char *>(page_address(page)) + offset, 0, PAGE_SIZE - offset);
	}
}

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = mpage_bio_submit(wr, bio);
	if (!bio && first_unmapped == blocks_per_page &&
	    !bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc)) {
		clean_buffers(page, first_unmapped);
		mpd->bio = bio;
		return 0;
	}
	length = first_unmapped << blkbits;
	for (;;) {
		if (!bio) {
			bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev),
					  static_cast<gfp_t>(GFP_NOFS) | GFP_HIGH);
			if (!bio)
				goto confused;
		}
		// Added before any buffer is cleaned, so that a fall-back still
		// finds the dirty buffers.
		if (static_cast<unsigned int>(bio_add_page(bio, page, length, 0)) == length)
			break;
		bio = mpage_bio_submit(wr, bio);
	}
	clean_buffers(page, first_unmapped);
	BUG_ON(PageWriteback(page));
	test_set_page_writeback(page);
	unlock_page(page);
	if (boundary || first_unmapped != blocks_per_page) {
		bio = mpage_bio_submit(wr, bio);
		if (boundary_block)
			write_boundary_block(boundary_bdev, boundary_block, 1U << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	mpd->bio = bio;
	return 0;

confused:
	if (bio)
		bio = mpage_bio_submit(wr, bio);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(page, wbc);
	} else {
		ret = -EAGAIN;
		mpd->bio = bio;
		return ret;
	}
	mapping_set_error(mapping, ret);
	mpd->bio = bio;
	return ret;
}

} // namespace

extern "C" {

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned int nr_pages,
		    get_block_t get_block)
{
	struct bio *bio = nullptr;
	struct read_state st = {};
	for (unsigned int page_idx = 0; page_idx < nr_pages; page_idx++) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &st, get_block);
		page_cache_release(page);
	}
	BUG_ON(!list_empty(pages));
	if (bio)
		mpage_bio_submit(READ, bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpages);

int mpage_readpage(struct page *page, get_block_t get_block)
{
	struct read_state st = {};
	struct bio *bio = do_mpage_readpage(nullptr, page, 1, &st, get_block);
	if (bio)
		mpage_bio_submit(READ, bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpage);

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	int ret;
	if (!get_block) {
		ret = generic_writepages(mapping, wbc);
	} else {
		struct mpage_data mpd = {nullptr, 0, get_block, 1};
		ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
		if (mpd.bio)
			mpage_bio_submit(wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE, mpd.bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(mpage_writepages);

int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct mpage_data mpd = {nullptr, 0, get_block, 0};
	int ret = __mpage_writepage(page, wbc, &mpd);
	if (mpd.bio)
		mpage_bio_submit(wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE, mpd.bio);
	return ret;
}
EXPORT_SYMBOL(mpage_writepage);

} // extern "C"
