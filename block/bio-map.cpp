// Bios over user and kernel memory for command pass-through: kernel pages
// standing in for a user buffer (copied in before a write, back after a
// read), the pinned user pages themselves, a kernel buffer's own pages or
// a kernel copy of it; and the re-dirtying of pages a read filled, which
// needs process context.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/bio_map.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

namespace {

constexpr unsigned long kPage = PAGE_SIZE;
constexpr int kMaxMapSegments = 1024;

// Pages a user segment touches, or -EINVAL when its end wraps.
long segment_pages(unsigned long base, unsigned long len)
{
	unsigned long end = (base + len + kPage - 1) >> PAGE_SHIFT;
	unsigned long start = base >> PAGE_SHIFT;
	if (end < start || base + len < base)
		return -EINVAL;
	return static_cast<long>(end - start);
}

// The pages a user segment array touches, or -EINVAL when a segment's
// base has bits of `align`, a segment's end wraps, or the total does not
// fit the signed page counts the pinning takes (a total cut to 32 bits
// would size the bio and the page array smaller than the segments that
// are then pinned into them).
long user_segments_pages(const struct sg_iovec *iov, int iov_count, unsigned long align)
{
	unsigned long total = 0;
	for (int i = 0; i < iov_count; i++) {
		if (iov[i].iov_base & align)
			return -EINVAL;
		long n = segment_pages(iov[i].iov_base, iov[i].iov_len);
		if (n < 0)
			return -EINVAL;
		total += static_cast<unsigned long>(n);
		if (total > static_cast<unsigned long>(INT_MAX))
			return -EINVAL;
	}
	return static_cast<long>(total);
}

struct bio_map_data *bio_alloc_map_data(int iov_count, gfp_t gfp_mask)
{
	if (iov_count > kMaxMapSegments)
		return nullptr;
	return static_cast<struct bio_map_data *>(
		kmalloc(sizeof(struct bio_map_data) + sizeof(struct sg_iovec) * static_cast<size_t>(iov_count), gfp_mask));
}

// Walks the bio's vectors against the user segments and copies each
// overlap: towards the pages (to_bio) or towards the user. After a fault
// nothing more is copied but the walk goes on, so that pages are still
// freed when asked.
int __bio_copy_iov(struct bio *bio, const struct sg_iovec *iov, int iov_count, bool to_user, bool from_user,
		   bool do_free_page)
{
	int ret = 0;
	int iov_idx = 0;
	unsigned long iov_off = 0;
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		char *bv_addr = static_cast<char *>(page_address(bvec->bv_page)) + bvec->bv_offset;
		unsigned int bv_len = bvec->bv_len;
		while (bv_len && iov_idx < iov_count) {
			unsigned long left = iov[iov_idx].iov_len - iov_off;
			unsigned int bytes = static_cast<unsigned int>(min(left, static_cast<unsigned long>(bv_len)));
			if (!ret && bytes) {
				auto *uaddr = reinterpret_cast<char __user *>(iov[iov_idx].iov_base + iov_off);
				if (to_user)
					ret = copy_to_user(uaddr, bv_addr, bytes) ? -EFAULT : 0;
				if (from_user)
					ret = copy_from_user(bv_addr, uaddr, bytes) ? -EFAULT : 0;
			}
			bv_len -= bytes;
			bv_addr += bytes;
			iov_off += bytes;
			if (iov[iov_idx].iov_len == iov_off) {
				iov_idx++;
				iov_off = 0;
			}
		}
		if (do_free_page)
			__free_page(bvec->bv_page);
	}
	return ret;
}

// Frees the pages a copying bio allocated for itself.
void bio_free_pages(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i)
		__free_page(bvec->bv_page);
}

void bio_map_kern_endio(struct bio *bio, int) { bio_put(bio); }

void bio_copy_kern_endio(struct bio *bio, int)
{
	auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);
	auto *p = reinterpret_cast<char *>(bmd->sgvecs[0].iov_base);
	bool read = !(bio->bi_rw & REQ_WRITE);
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		if (read)
			memcpy(p, page_address(bvec->bv_page), bvec->bv_len);
		__free_page(bvec->bv_page);
		p += bvec->bv_len;
	}
	kfree(bmd);
	bio_put(bio);
}

// Releases a bio's pinned pages: dirtied first when a read filled them.
void release_user_pages(struct bio *bio, bool dirty)
{
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		if (dirty)
			set_page_dirty_lock(bvec->bv_page);
		put_page(bvec->bv_page);
	}
}

bool page_is_compound(struct page *page) { return PageHead(page) || PageTail(page); }

// Bios whose pages wait to be dirtied in process context, chained
// through bi_private.
constinit DEFINE_SPINLOCK(bio_dirty_lock); // bio_dirty_list
struct bio *bio_dirty_list;

void bio_release_pages(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		if (bvec->bv_page)
			put_page(bvec->bv_page);
	}
}

void bio_dirty_fn(struct work_struct *)
{
	struct bio *bio;
	{
		SpinLockIrqSaveGuard guard(bio_dirty_lock);
		bio = bio_dirty_list;
		bio_dirty_list = nullptr;
	}
	while (bio) {
		struct bio *next = static_cast<struct bio *>(bio->bi_private);
		bio_set_pages_dirty(bio);
		bio_release_pages(bio);
		bio_put(bio);
		bio = next;
	}
}

constinit DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

} // namespace

extern "C" {

struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct sg_iovec *iov,
			      int iov_count, int write_to_vm, gfp_t gfp_mask)
{
	const long total_pages = user_segments_pages(iov, iov_count, 0);
	if (total_pages < 0)
		return static_cast<struct bio *>(ERR_PTR(total_pages));
	auto nr_pages = static_cast<unsigned int>(total_pages);
	unsigned long len = 0;
	for (int i = 0; i < iov_count; i++)
		len += iov[i].iov_len;
	unsigned int offset = map_data ? static_cast<unsigned int>(map_data->offset & (kPage - 1)) : 0;
	if (offset)
		nr_pages++;

	struct bio_map_data *bmd = bio_alloc_map_data(iov_count, gfp_mask);
	if (!bmd)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	int ret = -ENOMEM;
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	if (!bio) {
		kfree(bmd);
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	}
	if (!write_to_vm)
		bio->bi_rw |= REQ_WRITE;

	ret = 0;
	unsigned long i = 0;
	if (map_data) {
		nr_pages = 1U << map_data->page_order;
		i = map_data->offset >> PAGE_SHIFT;
	}
	while (len) {
		unsigned int bytes = static_cast<unsigned int>(kPage) - offset;
		if (bytes > len)
			bytes = static_cast<unsigned int>(len);
		struct page *page;
		if (map_data) {
			if (i == static_cast<unsigned long>(map_data->nr_entries) * nr_pages) {
				ret = -ENOMEM;
				break;
			}
			page = map_data->pages[i / nr_pages] + (i % nr_pages);
			i++;
		} else {
			// Zeroed for a read: what the device leaves unwritten is
			// copied back to the caller.
			page = alloc_page(gfp_mask | q->bounce_gfp | (write_to_vm ? GFP_ZERO : static_cast<gfp_t>(0)));
			if (!page) {
				ret = -ENOMEM;
				break;
			}
		}
		if (bio_add_pc_page(q, bio, page, bytes, offset) < static_cast<int>(bytes)) {
			if (!map_data)
				__free_page(page);
			break;
		}
		len -= bytes;
		offset = 0;
	}
	if (ret)
		goto cleanup;

	// Data for the device is copied in now.
	if ((!write_to_vm && (!map_data || !map_data->null_mapped)) || (map_data && map_data->from_user)) {
		ret = __bio_copy_iov(bio, iov, iov_count, false, true, false);
		if (ret)
			goto cleanup;
	}
	bmd->nr_sgvecs = iov_count;
	bmd->is_our_pages = map_data ? 0 : 1;
	memcpy(bmd->sgvecs, iov, sizeof(struct sg_iovec) * static_cast<size_t>(iov_count));
	bio->bi_private = bmd;
	return bio;
cleanup:
	if (!map_data)
		bio_free_pages(bio);
	bio_put(bio);
	kfree(bmd);
	return static_cast<struct bio *>(ERR_PTR(ret));
}

struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data, unsigned long uaddr,
			  unsigned int len, int write_to_vm, gfp_t gfp_mask)
{
	struct sg_iovec iov = {uaddr, len};
	return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp_mask);
}
EXPORT_SYMBOL(bio_copy_user);

int bio_uncopy_user(struct bio *bio)
{
	auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);
	int ret = 0;
	if (!bio_flagged(bio, BIO_NULL_MAPPED)) {
		// An orphaned request completes in a kernel thread: no user
		// memory to touch then.
		if (current->mm)
			ret = __bio_copy_iov(bio, bmd->sgvecs, bmd->nr_sgvecs, !(bio->bi_rw & REQ_WRITE), false,
					     bmd->is_our_pages);
		else if (bmd->is_our_pages)
			bio_free_pages(bio);
	}
	kfree(bmd);
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(bio_uncopy_user);

struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
			     int iov_count, int write_to_vm, gfp_t gfp_mask)
{
	const long total_pages = user_segments_pages(iov, iov_count, q ? q->dma_alignment : 511);
	if (total_pages < 0)
		return static_cast<struct bio *>(ERR_PTR(total_pages));
	const auto nr_pages = static_cast<unsigned int>(total_pages);
	if (!nr_pages)
		return static_cast<struct bio *>(ERR_PTR(-EINVAL));
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	if (!bio)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	auto **pages = static_cast<struct page **>(kcalloc(nr_pages, sizeof(struct page *), gfp_mask));
	if (!pages) {
		bio_put(bio);
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	}

	int ret = 0;
	unsigned int cur_page = 0;
	for (int i = 0; i < iov_count; i++) {
		unsigned long uaddr = iov[i].iov_base;
		unsigned long len = iov[i].iov_len;
		unsigned long end = (uaddr + len + kPage - 1) >> PAGE_SHIFT;
		unsigned long start = uaddr >> PAGE_SHIFT;
		int local_nr_pages = static_cast<int>(end - start);
		if (!local_nr_pages)
			continue;
		int got = get_user_pages_fast(uaddr, local_nr_pages, write_to_vm, &pages[cur_page]);
		if (got < local_nr_pages) {
			// The pages pinned so far, this segment's included, are
			// released below.
			if (got > 0)
				cur_page += static_cast<unsigned int>(got);
			ret = -EFAULT;
			goto out_unmap;
		}
		unsigned int offset = static_cast<unsigned int>(uaddr & (kPage - 1));
		unsigned int limit = cur_page + static_cast<unsigned int>(local_nr_pages);
		unsigned int j = cur_page;
		for (; j < limit && len; j++) {
			unsigned int bytes = static_cast<unsigned int>(kPage) - offset;
			if (bytes > len)
				bytes = static_cast<unsigned int>(len);
			if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < static_cast<int>(bytes))
				break;
			len -= bytes;
			offset = 0;
		}
		// Pages the queue did not take go back now; their slots are
		// reused by the next segment.
		cur_page = j;
		for (unsigned int k = j; k < limit; k++) {
			put_page(pages[k]);
			pages[k] = nullptr;
		}
	}
	goto done;
out_unmap:
	for (unsigned int k = 0; k < cur_page; k++)
		put_page(pages[k]);
	kfree(pages);
	bio_put(bio);
	return static_cast<struct bio *>(ERR_PTR(ret));
done:
	kfree(pages);
	if (!write_to_vm)
		bio->bi_rw |= REQ_WRITE;
	bio->bi_bdev = bdev;
	bio_set_flag(bio, BIO_USER_MAPPED);
	// A bounce copy could free the bio at completion before the unmap.
	bio_get(bio);
	return bio;
}

struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr, unsigned int len,
			 int write_to_vm, gfp_t gfp_mask)
{
	struct sg_iovec iov = {uaddr, len};
	return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm, gfp_mask);
}
EXPORT_SYMBOL(bio_map_user);

void bio_unmap_user(struct bio *bio)
{
	release_user_pages(bio, !(bio->bi_rw & REQ_WRITE));
	bio_put(bio); // the mapping's extra reference
	bio_put(bio);
}
EXPORT_SYMBOL(bio_unmap_user);

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
	unsigned long kaddr = reinterpret_cast<unsigned long>(data);
	unsigned long end = (kaddr + len + kPage - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	unsigned int nr_pages = static_cast<unsigned int>(end - start);
	unsigned int offset = static_cast<unsigned int>(kaddr & (kPage - 1));
	struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
	if (!bio)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	unsigned int left = len;
	for (unsigned int i = 0; i < nr_pages && left; i++) {
		unsigned int bytes = static_cast<unsigned int>(kPage) - offset;
		if (bytes > left)
			bytes = left;
		if (bio_add_pc_page(q, bio, virt_to_page(static_cast<char *>(data) + (len - left)), bytes, offset) <
		    static_cast<int>(bytes))
			break;
		left -= bytes;
		offset = 0;
	}
	if (bio->bi_iter.bi_size != len) {
		bio_put(bio);
		return static_cast<struct bio *>(ERR_PTR(-EINVAL));
	}
	bio->bi_end_io = bio_map_kern_endio;
	return bio;
}
EXPORT_SYMBOL(bio_map_kern);

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
	struct bio *bio = bio_copy_user(q, nullptr, reinterpret_cast<unsigned long>(data), len, 1, gfp_mask);
	if (IS_ERR(bio))
		return bio;
	if (!reading) {
		char *p = static_cast<char *>(data);
		struct bio_vec *bvec;
		int i;
		bio_for_each_segment_all(bvec, bio, i) {
			memcpy(page_address(bvec->bv_page), p, bvec->bv_len);
			p += bvec->bv_len;
		}
	}
	bio->bi_end_io = bio_copy_kern_endio;
	return bio;
}
EXPORT_SYMBOL(bio_copy_kern);

void bio_set_pages_dirty(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;
		if (page && !page_is_compound(page))
			set_page_dirty_lock(page);
	}
}

void bio_check_pages_dirty(struct bio *bio)
{
	int nr_clean_pages = 0;
	struct bio_vec *bvec;
	int i;
	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;
		if (PageDirty(page) || page_is_compound(page)) {
			put_page(page);
			bvec->bv_page = nullptr;
		} else {
			nr_clean_pages++;
		}
	}
	if (!nr_clean_pages) {
		bio_put(bio);
		return;
	}
	{
		SpinLockIrqSaveGuard guard(bio_dirty_lock);
		bio->bi_private = bio_dirty_list;
		bio_dirty_list = bio;
	}
	schedule_work(&bio_dirty_work);
}

} // extern "C"
