// Integrity payloads of bios: allocation from a bio set's pools, the
// protection buffer made for a bio before submission, generation of the
// tuples for writes and their verification after reads, cloning, and
// keeping the payload in step when the bio advances, splits or is trimmed.
#include <varno/bio_integrity.h>

#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/kernel.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "blk-integrity-rules.h"
#include "blk.h"

namespace {

struct kmem_cache *bip_slab;		  // payloads with BIP_INLINE_VECS vectors
struct workqueue_struct *kintegrityd_wq; // read verification

// Whether the payload of `bio` comes from its set's pool (else from the
// general allocator).
bool bip_from_pool(const struct bio *bio)
{
	return bio->bi_pool && bio->bi_pool->bio_integrity_pool;
}

enum class integrity_op { generate, verify };

// Runs the profile over the data the payload describes, a vector at a
// time; for verification the first error the profile reports.
int bio_integrity_generate_verify(struct bio *bio, integrity_op op)
{
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	if (!bi)
		return 0; // the profile left while the bio was in flight
	const unsigned int interval = blk_rules::integrity_interval_bytes(bi->sector_size);
	sector_t sector = op == integrity_op::generate ? bio->bi_iter.bi_sector : bip->bip_iter.bi_sector;
	char *prot = static_cast<char *>(bip->bip_buf);
	struct blk_integrity_exchg bix = {};
	bix.sector_size = static_cast<unsigned short>(interval);
	bix.disk_name = bio->bi_bdev->bd_disk->disk_name;
	struct bvec_iter it = bip->bip_data_iter;
	while (it.bi_size) {
		struct bio_vec bv = bvec_iter_bvec(bio->bi_io_vec, it);
		bix.data_buf = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
		bix.data_size = bv.bv_len;
		bix.prot_buf = prot;
		bix.sector = sector;
		if (op == integrity_op::generate) {
			bi->generate_fn(&bix);
		} else {
			int ret = bi->verify_fn(&bix);
			if (ret)
				return ret;
		}
		// The sector counts 512-byte sectors whatever the interval, so
		// that an interval's tuple names the same sector whichever bio
		// carries it.
		unsigned int intervals = bv.bv_len / interval;
		sector += intervals * (interval >> 9);
		prot += intervals * bi->tuple_size;
		bio_advance_iter(bio, &it, bv.bv_len);
	}
	return 0;
}

void bio_integrity_verify_fn(struct work_struct *work)
{
	struct bio_integrity_payload *bip = container_of(work, struct bio_integrity_payload, bip_work);
	struct bio *bio = bip->bip_bio;
	int error = bio_integrity_generate_verify(bio, integrity_op::verify);
	bio->bi_end_io = bip->bip_end_io;
	bio_endio_nodec(bio, error);
}

int bio_integrity_tag(struct bio *bio, void *tag_buf, unsigned int len, bool set)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	BUG_ON(!bip->bip_buf);
	if (!bi->tag_size)
		return -1;
	unsigned int nr = blk_rules::tag_intervals(len, bi->tag_size, bi->sector_size);
	if (nr * bi->tuple_size > bip->bip_iter.bi_size) {
		printk(KERN_ERR "%s: tag too big for bio: %u > %u\n", "bio_integrity_tag", nr * bi->tuple_size,
		       bip->bip_iter.bi_size);
		return -1;
	}
	if (set ? !bi->set_tag_fn : !bi->get_tag_fn)
		return -1;
	if (set)
		bi->set_tag_fn(bip->bip_buf, tag_buf, nr);
	else
		bi->get_tag_fn(bip->bip_buf, tag_buf, nr);
	return 0;
}

} // namespace

extern "C" {

bool bio_integrity_enabled(struct bio *bio)
{
	// Discards and write-same carry no data of their own to protect.
	if (!bio || !bio_is_rw(bio) || bio_integrity(bio))
		return false;
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	if (!bi)
		return false;
	if (bio_data_dir(bio) == READ)
		return bi->verify_fn && (bi->flags & INTEGRITY_FLAG_READ);
	return bi->generate_fn && (bi->flags & INTEGRITY_FLAG_WRITE);
}
EXPORT_SYMBOL(bio_integrity_enabled);

struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs)
{
	struct bio_set *bs = bio->bi_pool;
	struct bio_integrity_payload *bip;
	unsigned int inline_vecs;
	if (bip_from_pool(bio)) {
		bip = static_cast<struct bio_integrity_payload *>(mempool_alloc(bs->bio_integrity_pool, gfp_mask));
		inline_vecs = BIP_INLINE_VECS;
	} else {
		if (nr_vecs > BIO_MAX_PAGES)
			return nullptr;
		bip = static_cast<struct bio_integrity_payload *>(
			kmalloc(sizeof(*bip) + nr_vecs * sizeof(struct bio_vec), gfp_mask));
		inline_vecs = nr_vecs;
	}
	if (!bip)
		return nullptr;
	memset(bip, 0, sizeof(*bip));
	if (nr_vecs > inline_vecs) {
		unsigned long idx = 0;
		bip->bip_vec = bvec_alloc(gfp_mask, nr_vecs, &idx, bs->bvec_integrity_pool);
		if (!bip->bip_vec) {
			mempool_free(bip, bs->bio_integrity_pool);
			return nullptr;
		}
		bip->bip_slab = static_cast<unsigned short>(idx);
		bip->bip_max_vcnt = static_cast<unsigned short>(bvec_nr_vecs(bip->bip_slab));
	} else {
		bip->bip_vec = bip->bip_inline_vecs;
		bip->bip_slab = BIP_INLINE_VECS_CLASS;
		bip->bip_max_vcnt = static_cast<unsigned short>(inline_vecs);
	}
	bip->bip_bio = bio;
	bio->bi_integrity = bip;
	return bip;
}
EXPORT_SYMBOL(bio_integrity_alloc);

void bio_integrity_free(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	if (!bip)
		return;
	if (bip->bip_owns_buf)
		kfree(bip->bip_buf);
	if (bip_from_pool(bio)) {
		struct bio_set *bs = bio->bi_pool;
		if (bip->bip_slab != BIP_INLINE_VECS_CLASS)
			bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_slab);
		mempool_free(bip, bs->bio_integrity_pool);
	} else {
		kfree(bip);
	}
	bio->bi_integrity = nullptr;
}
EXPORT_SYMBOL(bio_integrity_free);

int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	if (bip->bip_vcnt >= bip->bip_max_vcnt) {
		printk(KERN_ERR "%s: bip_vec full\n", __func__);
		return 0;
	}
	struct bio_vec *iv = &bip->bip_vec[bip->bip_vcnt++];
	iv->bv_page = page;
	iv->bv_len = len;
	iv->bv_offset = offset;
	return static_cast<int>(len);
}
EXPORT_SYMBOL(bio_integrity_add_page);

int bio_integrity_prep(struct bio *bio)
{
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	BUG_ON(!bi);
	BUG_ON(bio_integrity(bio));

	unsigned int len = blk_rules::integrity_bytes(bio->bi_iter.bi_size, bi->sector_size, bi->tuple_size);
	if (!len)
		return 0; // less than one interval: nothing to protect
	void *buf = kmalloc(len, q->bounce_gfp | GFP_NOIO);
	if (!buf) {
		printk(KERN_ERR "could not allocate integrity buffer\n");
		return -ENOMEM;
	}
	unsigned long start = reinterpret_cast<unsigned long>(buf) >> PAGE_SHIFT;
	unsigned long end = (reinterpret_cast<unsigned long>(buf) + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct bio_integrity_payload *bip =
		bio_integrity_alloc(bio, GFP_NOIO, static_cast<unsigned int>(end - start));
	if (!bip) {
		printk(KERN_ERR "could not allocate data integrity bioset\n");
		kfree(buf);
		return -EIO;
	}
	bip->bip_owns_buf = 1;
	bip->bip_buf = buf;
	bip->bip_iter.bi_size = len;
	bip->bip_iter.bi_sector = bio->bi_iter.bi_sector;
	bip->bip_data_iter = bio->bi_iter;

	// The buffer's pages in order, the first from the buffer's offset.
	unsigned int offset = offset_in_page(buf);
	char *p = static_cast<char *>(buf);
	for (unsigned int left = len; left;) {
		unsigned int bytes = min(left, static_cast<unsigned int>(PAGE_SIZE) - offset);
		int ret = bio_integrity_add_page(bio, virt_to_page(p), bytes, offset);
		if (static_cast<unsigned int>(ret) < bytes)
			break;
		left -= bytes;
		p += bytes;
		offset = 0;
	}

	if (bio_data_dir(bio) == READ) {
		bip->bip_end_io = bio->bi_end_io;
		bio->bi_end_io = bio_integrity_endio;
	} else {
		bio_integrity_generate_verify(bio, integrity_op::generate);
	}
	return 0;
}
EXPORT_SYMBOL(bio_integrity_prep);

void bio_integrity_endio(struct bio *bio, int error)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	BUG_ON(!bip || bip->bip_bio != bio);
	// An I/O error leaves nothing worth verifying.
	if (error) {
		bio->bi_end_io = bip->bip_end_io;
		bio_endio_nodec(bio, error);
		return;
	}
	INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
	queue_work(kintegrityd_wq, &bip->bip_work);
}
EXPORT_SYMBOL(bio_integrity_endio);

int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask)
{
	struct bio_integrity_payload *bip_src = bio_integrity(bio_src);
	BUG_ON(!bip_src);
	struct bio_integrity_payload *bip = bio_integrity_alloc(bio, gfp_mask, bip_src->bip_vcnt);
	if (!bip)
		return -EIO;
	memcpy(bip->bip_vec, bip_src->bip_vec, bip_src->bip_vcnt * sizeof(struct bio_vec));
	bip->bip_vcnt = bip_src->bip_vcnt;
	bip->bip_iter = bip_src->bip_iter;
	bip->bip_data_iter = bio->bi_iter;
	return 0;
}
EXPORT_SYMBOL(bio_integrity_clone);

void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	if (!bi)
		return; // the profile left while the bio was in flight
	unsigned int bytes = blk_rules::integrity_bytes(bytes_done, bi->sector_size, bi->tuple_size);
	if (WARN_ONCE(bytes > bip->bip_iter.bi_size, "Attempted to advance past end of bvec iter\n"))
		bytes = bip->bip_iter.bi_size;
	// Over the protection vectors only: bi_sector keeps the data sector
	// the tuples start at.
	bvec_iter_advance(bip->bip_vec, &bip->bip_iter, bytes);
}
EXPORT_SYMBOL(bio_integrity_advance);

void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	if (!bi)
		return;
	bio_integrity_advance(bio, offset << 9);
	bip->bip_iter.bi_size = blk_rules::integrity_bytes(sectors << 9, bi->sector_size, bi->tuple_size);
}
EXPORT_SYMBOL(bio_integrity_trim);

int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
	BUG_ON(bio_data_dir(bio) != READ);
	return bio_integrity_tag(bio, tag_buf, len, false);
}
EXPORT_SYMBOL(bio_integrity_get_tag);

int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
	BUG_ON(bio_data_dir(bio) != WRITE);
	return bio_integrity_tag(bio, tag_buf, len, true);
}
EXPORT_SYMBOL(bio_integrity_set_tag);

unsigned int bio_integrity_tag_size(struct bio *bio)
{
	struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
	BUG_ON(bio->bi_iter.bi_size == 0);
	return blk_rules::tag_bytes(bio->bi_iter.bi_size, bi->sector_size, bi->tag_size);
}
EXPORT_SYMBOL(bio_integrity_tag_size);

int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
	if (bs->bio_integrity_pool)
		return 0;
	bs->bio_integrity_pool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab, bip_slab);
	if (!bs->bio_integrity_pool)
		return -1;
	bs->bvec_integrity_pool = biovec_create_pool(pool_size);
	if (!bs->bvec_integrity_pool) {
		mempool_destroy(bs->bio_integrity_pool);
		bs->bio_integrity_pool = nullptr;
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(bioset_integrity_create);

void bioset_integrity_free(struct bio_set *bs)
{
	if (bs->bio_integrity_pool)
		mempool_destroy(bs->bio_integrity_pool);
	if (bs->bvec_integrity_pool)
		mempool_destroy(bs->bvec_integrity_pool);
	bs->bio_integrity_pool = bs->bvec_integrity_pool = nullptr;
}
EXPORT_SYMBOL(bioset_integrity_free);

void bio_integrity_init(void)
{
	// At most one verification per processor at a time.
	kintegrityd_wq = alloc_workqueue("kintegrityd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
	if (!kintegrityd_wq)
		panic("Failed to create kintegrityd\n");
	bip_slab = kmem_cache_create("bio_integrity_payload",
				     sizeof(struct bio_integrity_payload) + BIP_INLINE_VECS * sizeof(struct bio_vec), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"
