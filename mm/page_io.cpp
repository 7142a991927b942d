// Reading and writing single swap pages: frontswap first, then a file
// system that does its own swap I/O, then the device's one-page transfer,
// then a one-page bio. Completions run in interrupt context and touch only
// page flags, the bio and the device's slot-free notification.
#include <varno/swap.h>

#include <varno/aio.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

namespace {

// Kernel-originated write through a file's direct_IO.
constexpr int KERNEL_WRITE = 5;

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, bio_end_io_t end_io)
{
	struct bio *bio = bio_alloc(gfp_flags, 1);
	if (!bio)
		return nullptr;
	bio->bi_iter.bi_sector = map_swap_page(page, &bio->bi_bdev) << (PAGE_SHIFT - 9);
	bio->bi_end_io = end_io;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	return bio;
}

// The alert of a failed swap transfer ("Read" or "Write"): the device
// and the sector it was at.
void report_swap_error(const char *direction, const struct bio *bio)
{
	pr_alert("%s-error on swap-device (%u:%u:%Lu)\n", direction, MAJOR(bio->bi_bdev->bd_dev),
		 MINOR(bio->bi_bdev->bd_dev), static_cast<unsigned long long>(bio->bi_iter.bi_sector));
}

void end_swap_bio_read(struct bio *bio, int err)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (!err) {
		SetPageUptodate(page);
		// A device that keeps its own copy (a compressing RAM disk)
		// may drop it now: the page is dirty again and owns the data.
		if (PageSwapCache(page)) {
			swap_info_struct *sis = page_swap_info(page);
			if (sis->flags & SWP_BLKDEV) {
				struct gendisk *disk = sis->bdev->bd_disk;
				if (disk->fops->swap_slot_free_notify) {
					SetPageDirty(page);
					disk->fops->swap_slot_free_notify(sis->bdev, __page_file_index(page));
				}
			}
		}
	} else {
		SetPageError(page);
		ClearPageUptodate(page);
		report_swap_error("Read", bio);
	}
	unlock_page(page);
	bio_put(bio);
}

DEFINE_RATELIMIT_STATE(swapfile_write_ratelimit, 5 * HZ, 10);

} // namespace

extern "C" {

void end_swap_bio_write(struct bio *bio, int err)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (err) {
		// Reclaim will try again with the page dirty once more.
		SetPageError(page);
		set_page_dirty(page);
		report_swap_error("Write", bio);
		ClearPageReclaim(page);
	}
	end_page_writeback(page);
	bio_put(bio);
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	if (try_to_free_swap(page)) {
		unlock_page(page);
		return 0;
	}
	if (__frontswap_store(page) == 0) {
		test_set_page_writeback(page);
		unlock_page(page);
		end_page_writeback(page);
		return 0;
	}
	return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_io)(struct bio *bio, int err))
{
	swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FILE) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		struct bio_vec bv = {.bv_page = page, .bv_len = PAGE_SIZE, .bv_offset = 0};
		struct iov_iter from;
		iov_iter_bvec(&from, ITER_BVEC | WRITE, &bv, 1, PAGE_SIZE);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, swap_file);
		const loff_t pos = static_cast<loff_t>(__page_file_index(page)) << PAGE_SHIFT;
		kiocb.ki_pos = pos;

		test_set_page_writeback(page);
		unlock_page(page);
		ssize_t ret = mapping->a_ops->direct_IO(KERNEL_WRITE, &kiocb, &from, pos);
		if (ret == PAGE_SIZE) {
			count_vm_event(PSWPOUT);
			ret = 0;
		} else {
			// The page stays dirty and is tried again later.
			set_page_dirty(page);
			ClearPageReclaim(page);
			if (__ratelimit(&swapfile_write_ratelimit))
				pr_err("Write error on dio swapfile (%Lu)\n", static_cast<unsigned long long>(pos));
		}
		end_page_writeback(page);
		return static_cast<int>(ret);
	}

	struct block_device *bdev;
	const sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
	if (!bdev_write_page(bdev, sector, page, wbc)) {
		count_vm_event(PSWPOUT);
		return 0;
	}
	struct bio *bio = get_swap_bio(GFP_NOIO, page, end_io);
	if (!bio) {
		set_page_dirty(page);
		unlock_page(page);
		return -ENOMEM;
	}
	const int rw = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
	count_vm_event(PSWPOUT);
	test_set_page_writeback(page);
	unlock_page(page);
	submit_bio(rw, bio);
	return 0;
}

int swap_readpage(struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(PageUptodate(page));
	if (__frontswap_load(page) == 0) {
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FILE) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		const int ret = mapping->a_ops->readpage(swap_file, page);
		if (!ret)
			count_vm_event(PSWPIN);
		return ret;
	}
	struct block_device *bdev;
	const sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
	if (!bdev_read_page(bdev, sector, page)) {
		count_vm_event(PSWPIN);
		return 0;
	}
	struct bio *bio = get_swap_bio(GFP_KERNEL, page, end_swap_bio_read);
	if (!bio) {
		unlock_page(page);
		return -ENOMEM;
	}
	count_vm_event(PSWPIN);
	submit_bio(READ, bio);
	return 0;
}

int swap_set_page_dirty(struct page *page)
{
	swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FILE) {
		struct address_space *mapping = sis->swap_file->f_mapping;
		return mapping->a_ops->set_page_dirty(page);
	}
	return __set_page_dirty_no_writeback(page);
}

} // extern "C"
