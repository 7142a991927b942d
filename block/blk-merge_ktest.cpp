// Scatter lists of requests: contiguous pieces merge into one entry only
// when the queue clusters and the entry stays within the maximum segment
// size and one boundary window; discard and write-same map to a single
// entry; user copies are padded; a drain buffer is appended where the
// driver asks for one. Requests come from a tblk queue and carry bios
// built here, so that the pages and pieces are known.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/err.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/fs.h>

#include "tblk_test_disk.h"

namespace {

// A tblk queue and four physically contiguous pages.
class SgDisk : public TblkTestDevice {
public:
	SgDisk() : TblkTestDevice(tblk_basic_config(2048)), pages_(alloc_pages(GFP_KERNEL, 2)) {}
	~SgDisk()
	{
		if (pages_)
			__free_pages(pages_, 2);
	}
	bool ok() const { return TblkTestDevice::ok() && pages_; }
	struct page *page(unsigned int i) const { return pfn_to_page(page_to_pfn(pages_) + i); }

private:
	struct page *pages_;
};

struct piece {
	unsigned int page; // of the four
	unsigned int offset;
	unsigned int len;
};

// A bio over the pieces (bi_size: their sum, unless `size` is given).
struct bio *make_bio(const SgDisk &d, u64 rw, const piece *pieces, unsigned int n, unsigned int size = 0)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, n ? n : 1);
	if (!bio)
		return nullptr;
	unsigned int sum = 0;
	for (unsigned int i = 0; i < n; i++) {
		bio->bi_io_vec[i].bv_page = d.page(pieces[i].page);
		bio->bi_io_vec[i].bv_offset = pieces[i].offset;
		bio->bi_io_vec[i].bv_len = pieces[i].len;
		sum += pieces[i].len;
	}
	bio->bi_vcnt = static_cast<unsigned short>(n);
	bio->bi_iter.bi_size = size ? size : sum;
	bio->bi_rw = rw;
	return bio;
}

// A request carrying a chain of bios, taken apart again at the end.
class ChainRq {
public:
	ChainRq(struct request_queue *q, u64 rw) : rq_(blk_get_request(q, static_cast<int>(rw & REQ_WRITE), GFP_KERNEL))
	{
		if (IS_ERR_OR_NULL(rq_))
			rq_ = nullptr;
		else
			rq_->cmd_flags |= rw;
	}
	~ChainRq()
	{
		struct bio *bio = rq_ ? rq_->bio : nullptr;
		if (rq_) {
			rq_->bio = rq_->biotail = nullptr;
			blk_put_request(rq_);
		}
		while (bio) {
			struct bio *next = bio->bi_next;
			bio->bi_next = nullptr;
			bio_put(bio);
			bio = next;
		}
	}
	ChainRq(const ChainRq &) = delete;
	ChainRq &operator=(const ChainRq &) = delete;
	struct request *rq() const { return rq_; }
	bool add(struct bio *bio)
	{
		if (!rq_ || !bio)
			return false;
		if (rq_->bio)
			rq_->biotail->bi_next = bio;
		else
			rq_->bio = bio;
		rq_->biotail = bio;
		rq_->__data_len += bio->bi_iter.bi_size;
		return true;
	}

private:
	struct request *rq_;
};

constexpr unsigned int kListLen = 8;

struct merge_case {
	const char *what;
	bool cluster;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
	piece pieces[3];
	unsigned int npieces;
	bool second_bio; // the last piece in a bio of its own
	unsigned int nents;
	unsigned int lens[3];
};

const merge_case merge_cases[] = {
	{"contiguous pages merge", true, 65536, 0xffffffffUL, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}}, 3, false, 1, {12288}},
	{"no clustering", false, 65536, 0xffffffffUL, {{0, 0, 4096}, {1, 0, 4096}}, 2, false, 2, {4096, 4096}},
	{"segment size limit", true, 8192, 0xffffffffUL, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}}, 3, false, 2, {8192, 4096}},
	{"boundary window", true, 65536, 4095, {{0, 0, 2048}, {0, 2048, 2048}, {1, 0, 2048}}, 3, false, 2, {4096, 2048}},
	{"not contiguous", true, 65536, 0xffffffffUL, {{0, 0, 4096}, {2, 0, 4096}}, 2, false, 2, {4096, 4096}},
	{"merge across bios", true, 65536, 0xffffffffUL, {{1, 0, 1024}, {1, 1024, 3072}}, 2, true, 1, {4096}},
	{"gap within a page", true, 65536, 0xffffffffUL, {{1, 0, 1024}, {1, 2048, 1024}}, 2, true, 2, {1024, 1024}},
};

} // namespace

KTEST(blk_map_sg, pieces_merge_within_the_queue_limits)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	for (const merge_case &c : merge_cases) {
		q->limits.cluster = c.cluster;
		q->limits.max_segment_size = c.max_segment_size;
		q->limits.seg_boundary_mask = c.seg_boundary_mask;
		ChainRq r(q, REQ_WRITE);
		KT_ASSERT(r.rq());
		unsigned int first = c.second_bio ? c.npieces - 1 : c.npieces;
		KT_ASSERT(r.add(make_bio(d, REQ_WRITE, c.pieces, first)));
		if (c.second_bio)
			KT_ASSERT(r.add(make_bio(d, REQ_WRITE, c.pieces + first, 1)));
		struct scatterlist sgl[kListLen];
		sg_init_table(sgl, kListLen);
		int n = blk_rq_map_sg(q, r.rq(), sgl);
		KT_EXPECT_EQ(n, static_cast<int>(c.nents));
		// The list never holds more entries than the counted segments.
		blk_recalc_rq_segments(r.rq());
		KT_EXPECT_EQ(static_cast<unsigned int>(r.rq()->nr_phys_segments), c.nents);
		unsigned int at = 0;
		for (unsigned int i = 0; i < c.nents && i < static_cast<unsigned int>(n); i++) {
			KT_EXPECT_EQ(sgl[i].length, c.lens[i]);
			KT_EXPECT(sg_page(&sgl[i]) == d.page(c.pieces[at].page));
			KT_EXPECT_EQ(sgl[i].offset, c.pieces[at].offset);
			KT_EXPECT_EQ(sg_is_last(&sgl[i]), i + 1 == c.nents);
			// The next entry starts with the piece after this entry's bytes.
			for (unsigned int bytes = 0; bytes < sgl[i].length && at < c.npieces; at++)
				bytes += c.pieces[at].len;
		}
	}
}

KTEST(blk_map_sg, discard_and_write_same_map_one_entry)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	struct scatterlist sgl[kListLen];

	// A discard without a payload maps nothing.
	{
		ChainRq r(q, REQ_WRITE | REQ_DISCARD);
		KT_ASSERT(r.add(make_bio(d, REQ_WRITE | REQ_DISCARD, nullptr, 0, 65536)));
		sg_init_table(sgl, kListLen);
		KT_EXPECT_EQ(blk_rq_map_sg(q, r.rq(), sgl), 0);
		KT_EXPECT(!sg_is_last(&sgl[0]));
	}
	// One with a payload maps its page once, whatever range it covers.
	{
		const piece p[] = {{2, 0, 4096}};
		ChainRq r(q, REQ_WRITE | REQ_DISCARD);
		KT_ASSERT(r.add(make_bio(d, REQ_WRITE | REQ_DISCARD, p, 1, 65536)));
		sg_init_table(sgl, kListLen);
		KT_EXPECT_EQ(blk_rq_map_sg(q, r.rq(), sgl), 1);
		KT_EXPECT(sg_page(&sgl[0]) == d.page(2));
		KT_EXPECT_EQ(sgl[0].length, 4096U);
		KT_EXPECT(sg_is_last(&sgl[0]));
	}
	// Write-same: the one block that is repeated.
	{
		const piece p[] = {{1, 512, 512}};
		ChainRq r(q, REQ_WRITE | REQ_WRITE_SAME);
		KT_ASSERT(r.add(make_bio(d, REQ_WRITE | REQ_WRITE_SAME, p, 1, 32768)));
		sg_init_table(sgl, kListLen);
		KT_EXPECT_EQ(blk_rq_map_sg(q, r.rq(), sgl), 1);
		KT_EXPECT(sg_page(&sgl[0]) == d.page(1));
		KT_EXPECT_EQ(sgl[0].offset, 512U);
		KT_EXPECT_EQ(sgl[0].length, 512U);
		KT_EXPECT(sg_is_last(&sgl[0]));
	}
}

KTEST(blk_map_sg, a_single_bio_maps_alone)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	const piece a[] = {{0, 0, 4096}, {1, 0, 4096}};
	const piece b[] = {{2, 0, 4096}};
	ChainRq r(q, 0);
	KT_ASSERT(r.add(make_bio(d, 0, a, 2)));
	KT_ASSERT(r.add(make_bio(d, 0, b, 1)));
	blk_recount_segments(q, r.rq()->bio);
	struct scatterlist sgl[kListLen];
	sg_init_table(sgl, kListLen);
	KT_EXPECT_EQ(blk_bio_map_sg(q, r.rq()->bio, sgl), 1);
	KT_EXPECT_EQ(sgl[0].length, 8192U);
	KT_EXPECT(sg_is_last(&sgl[0]));
	// The chain is left as it was.
	KT_EXPECT(r.rq()->bio->bi_next == r.rq()->biotail);
}

KTEST(blk_map_sg, user_copies_are_padded)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	blk_queue_dma_pad(q, 511);
	blk_queue_update_dma_pad(q, 255); // never lowers the mask
	KT_EXPECT_EQ(q->dma_pad_mask, 511U);
	struct pad_case {
		u64 flags;
		unsigned int len;
		unsigned int mapped;
	} cases[] = {
		{REQ_COPY_USER, 100, 512},
		{REQ_COPY_USER, 1000, 1024},
		{REQ_COPY_USER, 1024, 1024},
		{0, 100, 100},
	};
	for (const pad_case &c : cases) {
		const piece p[] = {{3, 0, c.len}};
		ChainRq r(q, c.flags);
		KT_ASSERT(r.add(make_bio(d, 0, p, 1)));
		struct scatterlist sgl[kListLen];
		sg_init_table(sgl, kListLen);
		KT_EXPECT_EQ(blk_rq_map_sg(q, r.rq(), sgl), 1);
		KT_EXPECT_EQ(sgl[0].length, c.mapped);
		KT_EXPECT_EQ(r.rq()->extra_len, c.mapped - c.len);
		KT_EXPECT_EQ(blk_rq_bytes(r.rq()), c.len);
	}
}

namespace {
int drain_wanted;
int want_drain(struct request *) { return drain_wanted; }
} // namespace

KTEST(blk_map_sg, a_drain_buffer_follows_the_data)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	constexpr unsigned int kDrain = 256;
	u8 *buf = static_cast<u8 *>(kmalloc(kDrain, GFP_KERNEL));
	KT_ASSERT(buf);
	unsigned short segs = queue_max_segments(q);
	KT_ASSERT(segs >= 2);
	KT_ASSERT_EQ(blk_queue_dma_drain(q, want_drain, buf, kDrain), 0);
	// One segment is kept back for the drain entry.
	KT_EXPECT_EQ(queue_max_segments(q), segs - 1);

	const piece p[] = {{0, 0, 4096}, {2, 0, 4096}};
	struct drain_case {
		u64 rw;
		int wanted;
		int nents;
		bool zeroed;
	} cases[] = {
		{REQ_WRITE, 1, 3, true},
		{0, 1, 3, false},
		{REQ_WRITE, 0, 2, false},
	};
	for (const drain_case &c : cases) {
		drain_wanted = c.wanted;
		memset(buf, 0xa5, kDrain);
		ChainRq r(q, c.rw);
		KT_ASSERT(r.add(make_bio(d, c.rw, p, 2)));
		struct scatterlist sgl[kListLen];
		sg_init_table(sgl, kListLen);
		KT_EXPECT_EQ(blk_rq_map_sg(q, r.rq(), sgl), c.nents);
		KT_EXPECT(sg_is_last(&sgl[c.nents - 1]));
		KT_EXPECT(!sg_is_last(&sgl[0]));
		KT_EXPECT_EQ(buf[0] == 0 && buf[kDrain - 1] == 0, c.zeroed);
		if (c.wanted) {
			KT_EXPECT(sg_page(&sgl[2]) == virt_to_page(buf));
			KT_EXPECT_EQ(sgl[2].offset, static_cast<unsigned int>(offset_in_page(buf)));
			KT_EXPECT_EQ(sgl[2].length, kDrain);
			KT_EXPECT_EQ(r.rq()->extra_len, kDrain);
		} else {
			KT_EXPECT_EQ(r.rq()->extra_len, 0U);
		}
	}
	q->dma_drain_size = 0;
	q->dma_drain_buffer = nullptr;
	kfree(buf);

	// No segment to spare: refused, and nothing changes.
	q->limits.max_segments = 1;
	KT_EXPECT_EQ(blk_queue_dma_drain(q, want_drain, nullptr, kDrain), -EINVAL);
	KT_EXPECT_EQ(queue_max_segments(q), 1);
	KT_EXPECT_EQ(q->dma_drain_size, 0U);
}

namespace {

// A file-system write request over `pieces` at `sector`, its bio aimed at
// the whole disk, as the make-request path would build it.
void make_fs_request(ChainRq &r, struct block_device *bdev, struct bio *bio, sector_t sector)
{
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	r.rq()->cmd_type = REQ_TYPE_FS;
	r.rq()->rq_disk = bdev->bd_disk;
	r.rq()->__sector = sector;
	r.add(bio);
}

} // namespace

KTEST(blk_merge, pages_the_queue_bounces_stand_alone_when_counted)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	const piece p[] = {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}};
	struct bio *bio = make_bio(d, 0, p, 3);
	KT_ASSERT(bio);
	const u64 saved = q->limits.bounce_pfn;
	blk_recount_segments(q, bio);
	KT_EXPECT_EQ(bio->bi_phys_segments, 1U);
	// The second page is the last one kept: the third is bounced and so
	// counts as a segment of its own.
	q->limits.bounce_pfn = page_to_pfn(d.page(1));
	blk_recount_segments(q, bio);
	KT_EXPECT_EQ(bio->bi_phys_segments, 2U);
	KT_EXPECT_EQ(bio->bi_seg_front_size, 8192U);
	KT_EXPECT_EQ(bio->bi_seg_back_size, 4096U);
	q->limits.bounce_pfn = saved;
	bio_put(bio);
}

KTEST(blk_merge, gaps_write_same_blocks_and_chunks_refuse_a_join)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	struct block_device *bdev = bdget_disk(d.disk(), 0);
	KT_ASSERT(bdev);

	const piece head[] = {{0, 0, 4096}};
	const piece whole[] = {{1, 0, 4096}};
	const piece offset[] = {{1, 512, 3584}};
	{
		ChainRq r(q, REQ_WRITE);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, REQ_WRITE, head, 1), 0);
		struct bio *ok = make_bio(d, REQ_WRITE, whole, 1);
		struct bio *gap = make_bio(d, REQ_WRITE, offset, 1);
		KT_ASSERT(ok && gap);
		ok->bi_bdev = gap->bi_bdev = bdev;
		ok->bi_iter.bi_sector = gap->bi_iter.bi_sector = 8;
		KT_EXPECT(blk_rq_merge_ok(r.rq(), ok));
		KT_EXPECT(blk_rq_merge_ok(r.rq(), gap));
		queue_flag_set_unlocked(QUEUE_FLAG_SG_GAPS, q);
		KT_EXPECT(blk_rq_merge_ok(r.rq(), ok));
		KT_EXPECT(!blk_rq_merge_ok(r.rq(), gap));
		queue_flag_clear_unlocked(QUEUE_FLAG_SG_GAPS, q);
		bio_put(ok);
		bio_put(gap);
	}
	{
		// Write-same repeats its first block: only the same block joins.
		const piece block0[] = {{0, 0, 512}};
		const piece block1[] = {{1, 0, 512}};
		ChainRq r(q, REQ_WRITE | REQ_WRITE_SAME);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, REQ_WRITE | REQ_WRITE_SAME, block0, 1, 4096), 0);
		struct bio *same = make_bio(d, REQ_WRITE | REQ_WRITE_SAME, block0, 1, 4096);
		struct bio *other = make_bio(d, REQ_WRITE | REQ_WRITE_SAME, block1, 1, 4096);
		KT_ASSERT(same && other);
		same->bi_bdev = other->bi_bdev = bdev;
		same->bi_iter.bi_sector = other->bi_iter.bi_sector = 8;
		KT_EXPECT(blk_rq_merge_ok(r.rq(), same));
		KT_EXPECT(!blk_rq_merge_ok(r.rq(), other));
		bio_put(same);
		bio_put(other);
	}
	{
		// A chunk of 256 sectors: a request at sector 250 grows to 6
		// sectors and no further, whatever its kind.
		const unsigned int saved_chunk = q->limits.chunk_sectors;
		q->limits.chunk_sectors = 256;
		const piece two[] = {{0, 0, 2048}};
		const piece one[] = {{0, 2048, 1024}};
		const piece more[] = {{0, 3072, 512}};
		ChainRq r(q, REQ_WRITE);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, REQ_WRITE, two, 1), 250);
		r.rq()->nr_phys_segments = 1;
		struct bio *fits = make_bio(d, REQ_WRITE, one, 1);
		struct bio *over = make_bio(d, REQ_WRITE, more, 1);
		KT_ASSERT(fits && over);
		fits->bi_bdev = over->bi_bdev = bdev;
		KT_EXPECT_EQ(ll_back_merge_fn(q, r.rq(), fits), 1);
		r.add(fits);
		KT_EXPECT_EQ(blk_rq_sectors(r.rq()), 6U);
		KT_EXPECT_EQ(ll_back_merge_fn(q, r.rq(), over), 0);
		KT_EXPECT(r.rq()->cmd_flags & REQ_NOMERGE);
		// Discards obey the chunk too.
		const unsigned int saved_discard = q->limits.max_discard_sectors;
		q->limits.max_discard_sectors = 1024;
		r.rq()->cmd_flags = (r.rq()->cmd_flags & ~REQ_NOMERGE) | REQ_DISCARD;
		KT_EXPECT_EQ(ll_back_merge_fn(q, r.rq(), over), 0);
		q->limits.max_discard_sectors = saved_discard;
		q->limits.chunk_sectors = saved_chunk;
		bio_put(over);
	}
	bdput(bdev);
}

// A front merge moves a request's start back: its size is bounded in the
// chunk of the new start, and the gap rule looks at the bio's end against
// the request's start.
KTEST(blk_merge, front_merges_keep_chunks_and_gaps)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	struct block_device *bdev = bdget_disk(d.disk(), 0);
	KT_ASSERT(bdev);
	const piece page0[] = {{0, 0, 4096}};
	const piece page1[] = {{1, 0, 4096}};
	const piece short_end[] = {{1, 0, 3584}};
	{
		// Chunks of 256 sectors: a bio at 248 may not join a request
		// at 256 in front, one at 256 may join a request at 264.
		const unsigned int saved_chunk = q->limits.chunk_sectors;
		q->limits.chunk_sectors = 256;
		ChainRq across(q, REQ_WRITE), within(q, REQ_WRITE);
		KT_ASSERT(across.rq() && within.rq());
		make_fs_request(across, bdev, make_bio(d, REQ_WRITE, page1, 1), 256);
		make_fs_request(within, bdev, make_bio(d, REQ_WRITE, page1, 1), 264);
		across.rq()->nr_phys_segments = within.rq()->nr_phys_segments = 1;
		struct bio *before = make_bio(d, REQ_WRITE, page0, 1);
		struct bio *inside = make_bio(d, REQ_WRITE, page0, 1);
		KT_ASSERT(before && inside);
		before->bi_bdev = inside->bi_bdev = bdev;
		before->bi_iter.bi_sector = 248;
		inside->bi_iter.bi_sector = 256;
		KT_EXPECT_EQ(ll_front_merge_fn(q, across.rq(), before), 0);
		KT_EXPECT_EQ(ll_front_merge_fn(q, within.rq(), inside), 1);
		q->limits.chunk_sectors = saved_chunk;
		bio_put(before);
		bio_put(inside);
	}
	queue_flag_set_unlocked(QUEUE_FLAG_SG_GAPS, q);
	{
		// In front of a request starting on a page: a bio ending on a
		// page boundary joins, one ending inside its page does not.
		ChainRq r(q, REQ_WRITE);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, REQ_WRITE, page0, 1), 16);
		r.rq()->nr_phys_segments = 1;
		struct bio *whole = make_bio(d, REQ_WRITE, page1, 1);
		struct bio *cut = make_bio(d, REQ_WRITE, short_end, 1);
		KT_ASSERT(whole && cut);
		whole->bi_bdev = cut->bi_bdev = bdev;
		whole->bi_iter.bi_sector = 8;
		cut->bi_iter.bi_sector = 9;
		KT_EXPECT_EQ(ll_front_merge_fn(q, r.rq(), whole), 1);
		KT_EXPECT_EQ(ll_front_merge_fn(q, r.rq(), cut), 0);
		bio_put(whole);
		bio_put(cut);
	}
	queue_flag_clear_unlocked(QUEUE_FLAG_SG_GAPS, q);
	bdput(bdev);
}

KTEST(blk_merge, stacked_requests_are_checked_against_the_lower_limits)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();

	// A pass-through request built around a chain of two bios.
	const piece a[] = {{0, 0, 4096}};
	const piece b[] = {{1, 0, 4096}};
	struct bio *first = make_bio(d, REQ_WRITE, a, 1);
	struct bio *second = make_bio(d, REQ_WRITE, b, 1);
	KT_ASSERT(first && second);
	first->bi_next = second;
	struct request *rq = blk_make_request(q, first, GFP_KERNEL);
	KT_ASSERT(!IS_ERR_OR_NULL(rq));
	KT_EXPECT_EQ(rq->cmd_type, REQ_TYPE_BLOCK_PC);
	KT_EXPECT(rq->bio == first && rq->biotail == second);
	KT_EXPECT_EQ(blk_rq_bytes(rq), 8192U);
	KT_EXPECT(rq_data_dir(rq) == WRITE);
	rq->bio = rq->biotail = nullptr;
	blk_put_request(rq);
	first->bi_next = nullptr;
	bio_put(first);
	bio_put(second);

	// A file-system request one sector over the lower queue's size limit,
	// and one within it with more segments than the queue takes.
	ChainRq r(q, REQ_WRITE);
	KT_ASSERT(r.rq());
	const piece big[] = {{0, 0, 4096}};
	struct bio *bio = make_bio(d, REQ_WRITE, big, 1, (queue_max_sectors(q) + 1) << 9);
	KT_ASSERT(bio);
	r.add(bio);
	r.rq()->cmd_type = REQ_TYPE_FS;
	KT_EXPECT_EQ(blk_rq_check_limits(q, r.rq()), -EIO);
	KT_EXPECT_EQ(blk_insert_cloned_request(q, r.rq()), -EIO);
	bio->bi_iter.bi_size = 4096;
	r.rq()->__data_len = 4096;
	KT_EXPECT_EQ(blk_rq_check_limits(q, r.rq()), 0);
	KT_EXPECT_EQ(r.rq()->nr_phys_segments, 1U);
	const unsigned short saved = q->limits.max_segments;
	q->limits.max_segments = 0;
	KT_EXPECT_EQ(blk_rq_check_limits(q, r.rq()), -EIO);
	q->limits.max_segments = saved;
	// Pass-through requests are the driver's business: not checked.
	r.rq()->cmd_type = REQ_TYPE_BLOCK_PC;
	r.rq()->__data_len = (queue_max_sectors(q) + 1) << 9;
	KT_EXPECT_EQ(blk_rq_check_limits(q, r.rq()), 0);
	r.rq()->__data_len = 4096;
}

KTEST(blk_merge, a_recount_over_a_chain_gives_its_end_bios_the_whole_segment)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct request_queue *q = d.q();
	// Two bios over two contiguous pages: one segment that spans both.
	const piece first[] = {{0, 0, 4096}};
	const piece second[] = {{1, 0, 4096}};
	ChainRq r(q, REQ_WRITE);
	KT_ASSERT(r.rq());
	struct bio *a = make_bio(d, REQ_WRITE, first, 1);
	struct bio *b = make_bio(d, REQ_WRITE, second, 1);
	KT_ASSERT(r.add(a));
	KT_ASSERT(r.add(b));
	blk_recount_segments(q, a);
	blk_recount_segments(q, b);
	KT_EXPECT_EQ(a->bi_seg_front_size, 4096U);
	KT_EXPECT_EQ(b->bi_seg_back_size, 4096U);

	blk_recalc_rq_segments(r.rq());
	KT_EXPECT_EQ(r.rq()->nr_phys_segments, 1U);
	// A later join of this request with its neighbours must see 8 KiB at
	// either end, not the 4 KiB of one bio.
	KT_EXPECT_EQ(a->bi_seg_front_size, 8192U);
	KT_EXPECT_EQ(b->bi_seg_back_size, 8192U);

	// With a third bio elsewhere the request has two segments; the first
	// still spans the first two bios.
	const piece far[] = {{3, 0, 4096}};
	ChainRq r2(q, REQ_WRITE);
	KT_ASSERT(r2.rq());
	struct bio *c = make_bio(d, REQ_WRITE, first, 1);
	struct bio *e = make_bio(d, REQ_WRITE, second, 1);
	struct bio *f = make_bio(d, REQ_WRITE, far, 1);
	KT_ASSERT(r2.add(c));
	KT_ASSERT(r2.add(e));
	KT_ASSERT(r2.add(f));
	blk_recount_segments(q, c);
	blk_recount_segments(q, e);
	blk_recount_segments(q, f);
	blk_recalc_rq_segments(r2.rq());
	KT_EXPECT_EQ(r2.rq()->nr_phys_segments, 2U);
	KT_EXPECT_EQ(c->bi_seg_front_size, 8192U);
	KT_EXPECT_EQ(f->bi_seg_back_size, 4096U);
}

KTEST(blk_merge, a_discard_joins_a_discard_and_nothing_else)
{
	SgDisk d;
	KT_ASSERT(d.ok());
	struct block_device *bdev = bdget_disk(d.disk(), 0);
	KT_ASSERT(bdev);
	struct request_queue *q = d.q();
	const u64 discard = REQ_WRITE | REQ_DISCARD;
	struct bio *join = make_bio(d, discard, nullptr, 0, 4096);
	KT_ASSERT(join);
	join->bi_bdev = bdev;
	join->bi_iter.bi_sector = 8;
	{
		ChainRq r(q, discard);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, discard, nullptr, 0, 4096), 0);
		KT_EXPECT(blk_rq_merge_ok(r.rq(), join));
		KT_EXPECT_EQ(blk_try_merge(r.rq(), join), static_cast<int>(ELV_BACK_MERGE));
	}
	{
		const piece head[] = {{0, 0, 4096}};
		ChainRq r(q, REQ_WRITE);
		KT_ASSERT(r.rq());
		make_fs_request(r, bdev, make_bio(d, REQ_WRITE, head, 1), 0);
		KT_EXPECT(!blk_rq_merge_ok(r.rq(), join));
	}
	bio_put(join);
	bdput(bdev);
}
