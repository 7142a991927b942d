// The hibernation image on swap. The image's pages go into free slots of
// the swap area on the resume device, listed in a chain of swap map
// pages; the swap area's header page gets the hibernation signature last,
// with the slot of the first map page and how the image was written, so
// that an interrupted write leaves the area as it was. Compressed images
// are chunks of up to 32 stream pages, each compressed with LZO1X-1 by
// one of up to three worker threads, with a CRC32 of the uncompressed
// stream run alongside; reading runs a read-ahead ring and parallel
// decompression. The signature is taken off the disk as soon as it is
// found, so a failed resume never finds the same image twice.
//
// Page I/O goes straight to the block device in one-page bios, either
// synchronously or queued on a chain that is waited for as a whole.
#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/crc32.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/lzo.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/timekeeping.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

#include "power.h"
#include "swap_rules.h"

using swap_rules::HIBERNATE_SIG;
using swap_rules::LZO_CMP_PAGES;
using swap_rules::LZO_CMP_SIZE;
using swap_rules::LZO_HEADER;
using swap_rules::LZO_MAX_RD_PAGES;
using swap_rules::LZO_THREADS;
using swap_rules::LZO_UNC_SIZE;
using swap_rules::MAP_PAGE_ENTRIES;
using swap_rules::PAGE_BYTES;
using swap_rules::SIG_LEN;
using swap_rules::swap_map_page;

namespace {

static_assert(LZO1X_1_MEM_COMPRESS >= 16384);

struct swsusp_extent {
	struct rb_node node;
	unsigned long start;
	unsigned long end;
};
static_assert(sizeof(struct swsusp_extent) == 40);

struct swap_map_page_list {
	swap_map_page *map;
	struct swap_map_page_list *next;
};
static_assert(sizeof(struct swap_map_page_list) == 16);

struct swap_map_handle {
	swap_map_page *cur;
	struct swap_map_page_list *maps;
	sector_t cur_swap;
	sector_t first_sector;
	unsigned int k;
	unsigned long reqd_free_pages;
	u32 crc32;
};

// One compression worker. The task fills unc, sets ready and wakes go; the
// worker clears ready, compresses, sets stop and wakes done.
struct cmp_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	int ret;
	wait_queue_head_t go;
	wait_queue_head_t done;
	unsigned long unc_len;
	unsigned long cmp_len;
	unsigned char unc[LZO_UNC_SIZE];
	unsigned char cmp[LZO_CMP_SIZE];
	// The library's dictionary: 16384 pointer-sized entries.
	unsigned char wrk[LZO1X_1_MEM_COMPRESS];
};

struct dec_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	int ret;
	wait_queue_head_t go;
	wait_queue_head_t done;
	unsigned long unc_len;
	unsigned long cmp_len;
	unsigned char unc[LZO_UNC_SIZE];
	unsigned char cmp[LZO_CMP_SIZE];
};

struct crc_data {
	struct task_struct *thr;
	atomic_t ready;
	atomic_t stop;
	unsigned int run_threads;
	wait_queue_head_t go;
	wait_queue_head_t done;
	u32 *crc32;
	unsigned long *unc_len[LZO_THREADS];
	unsigned char *unc[LZO_THREADS];
};

// Used by the one task that hibernates or resumes, under pm_mutex.
constinit swap_rules::swsusp_header *swsusp_header;
constinit struct block_device *hib_resume_bdev;
constinit int root_swap = 0xffff;
constinit struct rb_root swsusp_extents = RB_ROOT;

unsigned long low_free_pages() { return global_page_state(NR_FREE_PAGES); }

// Half the free memory: asynchronous writes never take more.
unsigned long reqd_free_pages() { return low_free_pages() / 2; }

void show_speed(s64 start, s64 stop, unsigned int nr_pages, const char *msg)
{
	swsusp_show_speed(start, stop, nr_pages, msg);
}

int swsusp_extents_insert(unsigned long swap_offset)
{
	struct rb_node **link = &swsusp_extents.rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		struct swsusp_extent *ext = rb_entry(*link, struct swsusp_extent, node);
		parent = *link;
		if (swap_offset < ext->start) {
			if (swap_offset == ext->start - 1) {
				ext->start--;
				return 0;
			}
			link = &(*link)->rb_left;
		} else if (swap_offset > ext->end) {
			if (swap_offset == ext->end + 1) {
				ext->end++;
				return 0;
			}
			link = &(*link)->rb_right;
		} else {
			return -EINVAL;
		}
	}
	auto *ext = static_cast<struct swsusp_extent *>(kzalloc(sizeof(struct swsusp_extent), GFP_KERNEL));
	if (!ext)
		return -ENOMEM;
	ext->start = swap_offset;
	ext->end = swap_offset;
	rb_link_node(&ext->node, parent, link);
	rb_insert_color(&ext->node, &swsusp_extents);
	return 0;
}

// ---- Page I/O --------------------------------------------------------------

void hib_end_io(struct bio *bio, int err)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (!err) {
		SetPageUptodate(page);
	} else {
		SetPageError(page);
		ClearPageUptodate(page);
	}
	unlock_page(page);
	bio_put(bio);
}

// Slots of the open resume device.
unsigned long device_slots()
{
	return static_cast<unsigned long>(i_size_read(hib_resume_bdev->bd_inode)) / PAGE_BYTES;
}

int hib_submit(int rw, sector_t page_off, void *addr, struct bio **bio_chain)
{
	if (!hib_resume_bdev || IS_ERR(hib_resume_bdev))
		return -ENODEV;
	// A slot read back from swap that lies past the device.
	if (page_off >= device_slots())
		return -EIO;
	struct page *page = virt_to_page(addr);
	struct bio *bio = bio_alloc(static_cast<gfp_t>(GFP_WAIT) | GFP_HIGH, 1);
	if (!bio)
		return -ENOMEM;
	bio->bi_iter.bi_sector = page_off * (PAGE_BYTES >> 9);
	bio->bi_bdev = hib_resume_bdev;
	bio->bi_end_io = hib_end_io;
	if (bio_add_page(bio, page, PAGE_SIZE, 0) < static_cast<int>(PAGE_SIZE)) {
		pr_err("PM: Adding page to bio failed at %llu\n",
		       static_cast<unsigned long long>(bio->bi_iter.bi_sector));
		bio_put(bio);
		return -EFAULT;
	}
	lock_page(page);
	ClearPageError(page);
	ClearPageUptodate(page);
	// One reference for the completion, one for whoever waits.
	bio_get(bio);
	if (!bio_chain) {
		submit_bio(rw | REQ_SYNC, bio);
		wait_on_page_locked(page);
		bio_put(bio);
		// A failed transfer is not a success.
		return PageUptodate(page) && !PageError(page) ? 0 : -EIO;
	}
	// The waiter drops the page: a read's page is the caller's and gets
	// an extra reference, a write's is a private copy.
	if (rw == READ)
		get_page(page);
	bio->bi_private = *bio_chain;
	*bio_chain = bio;
	submit_bio(rw | REQ_SYNC, bio);
	return 0;
}

int hib_bio_read_page(sector_t page_off, void *addr, struct bio **bio_chain)
{
	return hib_submit(READ, page_off, addr, bio_chain);
}

int hib_bio_write_page(sector_t page_off, void *addr, struct bio **bio_chain)
{
	return hib_submit(WRITE, page_off, addr, bio_chain);
}

int hib_wait_on_bio_chain(struct bio **bio_chain)
{
	int ret = 0;
	struct bio *bio = *bio_chain;
	while (bio) {
		struct bio *next = static_cast<struct bio *>(bio->bi_private);
		struct page *page = bio->bi_io_vec[0].bv_page;
		wait_on_page_locked(page);
		if (!PageUptodate(page) || PageError(page))
			ret = -EIO;
		put_page(page);
		bio_put(bio);
		bio = next;
	}
	*bio_chain = nullptr;
	return ret;
}

// ---- The writer ------------------------------------------------------------

// Finds the swap area of the resume device and opens the device for mode.
int open_resume_swap(fmode_t mode)
{
	struct block_device *bdev = nullptr;
	const int res = swap_type_of(swsusp_resume_device, swsusp_resume_block, &bdev);
	if (res < 0)
		return res;
	root_swap = res;
	if (int err = blkdev_get(bdev, mode, nullptr))
		return err;
	hib_resume_bdev = bdev;
	if (int err = set_blocksize(hib_resume_bdev, PAGE_SIZE); err < 0) {
		blkdev_put(hib_resume_bdev, mode);
		hib_resume_bdev = nullptr;
		return err;
	}
	return 0;
}

void release_swap_writer(struct swap_map_handle *handle)
{
	if (handle->cur)
		free_page(reinterpret_cast<unsigned long>(handle->cur));
	handle->cur = nullptr;
}

int get_swap_writer(struct swap_map_handle *handle)
{
	int ret = open_resume_swap(FMODE_WRITE);
	if (ret) {
		if (ret != -ENOSPC)
			pr_err("PM: Cannot find swap device, try swapon -a.\n");
		return ret;
	}
	handle->cur = reinterpret_cast<swap_map_page *>(get_zeroed_page(GFP_KERNEL));
	if (!handle->cur) {
		ret = -ENOMEM;
	} else {
		handle->cur_swap = alloc_swapdev_block(root_swap);
		if (!handle->cur_swap)
			ret = -ENOSPC;
	}
	if (ret) {
		release_swap_writer(handle);
		swsusp_close(FMODE_WRITE);
		return ret;
	}
	handle->k = 0;
	handle->reqd_free_pages = reqd_free_pages();
	handle->first_sector = handle->cur_swap;
	return 0;
}

int write_page(void *buf, sector_t offset, struct bio **bio_chain)
{
	if (!offset)
		return -ENOSPC;
	void *src = buf;
	if (bio_chain) {
		constexpr gfp_t gfp = static_cast<gfp_t>(GFP_WAIT) | GFP_NOWARN | GFP_NORETRY;
		src = reinterpret_cast<void *>(__get_free_page(gfp));
		if (!src) {
			if (int ret = hib_wait_on_bio_chain(bio_chain))
				return ret;
			src = reinterpret_cast<void *>(__get_free_page(gfp));
		}
		if (src) {
			copy_page(src, buf);
		} else {
			WARN_ON_ONCE(1);
			bio_chain = nullptr;
			src = buf;
		}
	}
	return hib_bio_write_page(offset, src, bio_chain);
}

int swap_write_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
	if (!handle->cur)
		return -EINVAL;
	sector_t offset = alloc_swapdev_block(root_swap);
	if (int error = write_page(buf, offset, bio_chain))
		return error;
	handle->cur->entries[handle->k++] = offset;
	if (handle->k >= MAP_PAGE_ENTRIES) {
		offset = alloc_swapdev_block(root_swap);
		if (!offset)
			return -ENOSPC;
		handle->cur->next_swap = offset;
		if (int error = write_page(handle->cur, handle->cur_swap, bio_chain))
			return error;
		clear_page(handle->cur);
		handle->cur_swap = offset;
		handle->k = 0;
		if (bio_chain && low_free_pages() <= handle->reqd_free_pages) {
			if (int error = hib_wait_on_bio_chain(bio_chain))
				return error;
			handle->reqd_free_pages = reqd_free_pages();
		}
	}
	return 0;
}

int mark_swapfiles(struct swap_map_handle *handle, unsigned int flags)
{
	if (int error = hib_bio_read_page(swsusp_resume_block, swsusp_header, nullptr))
		return error;
	if (!swap_rules::is_swap_sig(swsusp_header->sig)) {
		pr_err("PM: Swap header not found!\n");
		return -ENODEV;
	}
	memcpy(swsusp_header->orig_sig, swsusp_header->sig, SIG_LEN);
	memcpy(swsusp_header->sig, HIBERNATE_SIG, SIG_LEN);
	swsusp_header->image = handle->first_sector;
	swsusp_header->flags = flags;
	if (flags & SF_CRC32_MODE)
		swsusp_header->crc32 = handle->crc32;
	return hib_bio_write_page(swsusp_resume_block, swsusp_header, nullptr);
}

int swap_writer_finish(struct swap_map_handle *handle, unsigned int flags, int error)
{
	if (!error) {
		// The last, partly used map page.
		if (handle->cur && handle->cur_swap)
			error = write_page(handle->cur, handle->cur_swap, nullptr);
	}
	if (!error) {
		pr_info("PM: S");
		error = mark_swapfiles(handle, flags);
		pr_cont("|\n");
	}
	if (error)
		free_all_swap_pages(root_swap);
	release_swap_writer(handle);
	swsusp_close(FMODE_WRITE);
	return error;
}

unsigned int progress_step(unsigned int nr_to_write)
{
	const unsigned int m = nr_to_write / 10;
	return m ? m : 1;
}

int save_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
	pr_info("PM: Saving image data pages (%u pages)...\n", nr_to_write);
	const unsigned int m = progress_step(nr_to_write);
	unsigned int nr_pages = 0;
	struct bio *bio = nullptr;
	const s64 start = ktime_get();
	int ret;
	for (;;) {
		ret = snapshot_read_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_write_page(handle, snapshot->buffer, &bio);
		if (ret)
			break;
		if (!(nr_pages % m))
			pr_info("PM: Image saving progress: %3d%%\n", nr_pages / m * 10);
		nr_pages++;
	}
	const int err2 = hib_wait_on_bio_chain(&bio);
	const s64 stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret)
		pr_info("PM: Image saving done.\n");
	show_speed(start, stop, nr_to_write, "Wrote");
	return ret;
}

int lzo_compress_threadfn(void *data)
{
	auto *d = static_cast<struct cmp_data *>(data);
	for (;;) {
		wait_event(d->go, atomic_read(&d->ready) || kthread_should_stop());
		if (kthread_should_stop()) {
			d->thr = nullptr;
			d->ret = -1;
			atomic_set(&d->stop, 1);
			wake_up(&d->done);
			break;
		}
		atomic_set(&d->ready, 0);
		d->ret = lzo1x_1_compress(d->unc, d->unc_len, d->cmp + LZO_HEADER, &d->cmp_len, d->wrk);
		atomic_set(&d->stop, 1);
		wake_up(&d->done);
	}
	return 0;
}

int lzo_decompress_threadfn(void *data)
{
	auto *d = static_cast<struct dec_data *>(data);
	for (;;) {
		wait_event(d->go, atomic_read(&d->ready) || kthread_should_stop());
		if (kthread_should_stop()) {
			d->thr = nullptr;
			d->ret = -1;
			atomic_set(&d->stop, 1);
			wake_up(&d->done);
			break;
		}
		atomic_set(&d->ready, 0);
		d->unc_len = LZO_UNC_SIZE;
		d->ret = lzo1x_decompress_safe(d->cmp + LZO_HEADER, d->cmp_len, d->unc, &d->unc_len, nullptr);
		atomic_set(&d->stop, 1);
		wake_up(&d->done);
	}
	return 0;
}

int crc32_threadfn(void *data)
{
	auto *d = static_cast<struct crc_data *>(data);
	for (;;) {
		wait_event(d->go, atomic_read(&d->ready) || kthread_should_stop());
		if (kthread_should_stop()) {
			d->thr = nullptr;
			atomic_set(&d->stop, 1);
			wake_up(&d->done);
			break;
		}
		atomic_set(&d->ready, 0);
		for (unsigned int i = 0; i < d->run_threads; i++)
			*d->crc32 = crc32_le(*d->crc32, d->unc[i], *d->unc_len[i]);
		atomic_set(&d->stop, 1);
		wake_up(&d->done);
	}
	return 0;
}

void wait_for_stop(wait_queue_head_t *done, atomic_t *stop)
{
	wait_event(*done, atomic_read(stop));
	atomic_set(stop, 0);
}

void kick(wait_queue_head_t *go, atomic_t *ready)
{
	atomic_set(ready, 1);
	wake_up(go);
}

// The workers of one compressed save or load and what they share; all
// stopped and freed at the end of the scope.
template <typename Data>
struct lzo_workers {
	unsigned int nr_threads = 0;
	Data *data = nullptr;
	struct crc_data *crc = nullptr;

	~lzo_workers()
	{
		if (crc) {
			if (crc->thr)
				kthread_stop(crc->thr);
			kfree(crc);
		}
		if (data) {
			for (unsigned int thr = 0; thr < nr_threads; thr++)
				if (data[thr].thr)
					kthread_stop(data[thr].thr);
			vfree(data);
		}
	}

	// 0, or -ENOMEM with the message of what failed.
	int start(int (*fn)(void *), const char *name, const char *start_failed, u32 *crc32)
	{
		nr_threads = swap_rules::worker_threads(num_online_cpus());
		data = static_cast<Data *>(vzalloc(sizeof(Data) * nr_threads));
		if (!data) {
			pr_err("PM: Failed to allocate LZO data\n");
			return -ENOMEM;
		}
		crc = static_cast<struct crc_data *>(kzalloc(sizeof(struct crc_data), GFP_KERNEL));
		if (!crc) {
			pr_err("PM: Failed to allocate crc\n");
			return -ENOMEM;
		}
		for (unsigned int thr = 0; thr < nr_threads; thr++) {
			init_waitqueue_head(&data[thr].go);
			init_waitqueue_head(&data[thr].done);
			struct task_struct *t = kthread_run(fn, &data[thr], name, thr);
			if (IS_ERR(t)) {
				pr_err("%s", start_failed);
				return -ENOMEM;
			}
			data[thr].thr = t;
		}
		init_waitqueue_head(&crc->go);
		init_waitqueue_head(&crc->done);
		*crc32 = 0;
		crc->crc32 = crc32;
		for (unsigned int thr = 0; thr < nr_threads; thr++) {
			crc->unc[thr] = data[thr].unc;
			crc->unc_len[thr] = &data[thr].unc_len;
		}
		struct task_struct *t = kthread_run(crc32_threadfn, crc, "image_crc32");
		if (IS_ERR(t)) {
			pr_err("PM: Cannot start CRC32 thread\n");
			return -ENOMEM;
		}
		crc->thr = t;
		return 0;
	}
};

int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
	auto *page = reinterpret_cast<unsigned char *>(__get_free_page(static_cast<gfp_t>(GFP_WAIT) | GFP_HIGH));
	if (!page) {
		pr_err("PM: Failed to allocate LZO page\n");
		return -ENOMEM;
	}
	struct page_release {
		unsigned char *p;
		~page_release() { free_page(reinterpret_cast<unsigned long>(p)); }
	} release{page};
	lzo_workers<struct cmp_data> w;
	if (int ret = w.start(lzo_compress_threadfn, "image_compress/%u", "PM: Cannot start compression threads\n",
			      &handle->crc32))
		return ret;
	handle->reqd_free_pages = reqd_free_pages();

	pr_info("PM: Using %u thread(s) for compression.\nPM: Compressing and saving image data (%u pages)...\n",
		w.nr_threads, nr_to_write);
	const unsigned int m = progress_step(nr_to_write);
	unsigned int nr_pages = 0;
	struct bio *bio = nullptr;
	const s64 start = ktime_get();
	int ret = 0;
	for (;;) {
		unsigned int thr;
		for (thr = 0; thr < w.nr_threads; thr++) {
			struct cmp_data *d = &w.data[thr];
			unsigned long off;
			for (off = 0; off < LZO_UNC_SIZE; off += PAGE_BYTES) {
				ret = snapshot_read_next(snapshot);
				if (ret < 0)
					goto out_finish;
				if (!ret)
					break;
				memcpy(d->unc + off, snapshot->buffer, PAGE_BYTES);
				if (!(nr_pages % m))
					pr_info("PM: Image saving progress: %3d%%\n", nr_pages / m * 10);
				nr_pages++;
			}
			if (!off)
				break;
			d->unc_len = off;
			kick(&d->go, &d->ready);
		}
		ret = 0;
		if (!thr)
			break;
		w.crc->run_threads = thr;
		kick(&w.crc->go, &w.crc->ready);
		for (unsigned int run_threads = thr, t = 0; t < run_threads; t++) {
			struct cmp_data *d = &w.data[t];
			wait_for_stop(&d->done, &d->stop);
			ret = d->ret;
			if (ret < 0) {
				pr_err("PM: LZO compression failed\n");
				goto out_finish;
			}
			if (!swap_rules::compressed_length_ok(d->cmp_len, d->unc_len)) {
				pr_err("PM: Invalid LZO compressed length\n");
				ret = -1;
				goto out_finish;
			}
			const u64 len = d->cmp_len;
			memcpy(d->cmp, &len, LZO_HEADER);
			// Given to the writer a page at a time: it keeps a copy of
			// each, so the output page is reused at once.
			for (unsigned long off = 0; off < LZO_HEADER + d->cmp_len; off += PAGE_BYTES) {
				memcpy(page, d->cmp + off, PAGE_BYTES);
				ret = swap_write_page(handle, page, &bio);
				if (ret)
					goto out_finish;
			}
		}
		wait_for_stop(&w.crc->done, &w.crc->stop);
	}
out_finish: {
	// Workers still busy finish before they are stopped, and are
	// stopped before their buffers go (lzo_workers).
	const int err2 = hib_wait_on_bio_chain(&bio);
	const s64 stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret)
		pr_info("PM: Image saving done.\n");
	show_speed(start, stop, nr_to_write, "Wrote");
}
	return ret;
}

// ---- The reader ------------------------------------------------------------

void release_swap_reader(struct swap_map_handle *handle)
{
	while (handle->maps) {
		struct swap_map_page_list *tmp = handle->maps;
		if (tmp->map)
			free_page(reinterpret_cast<unsigned long>(tmp->map));
		handle->maps = tmp->next;
		kfree(tmp);
	}
	handle->cur = nullptr;
}

int get_swap_reader(struct swap_map_handle *handle, unsigned int *flags_p)
{
	*flags_p = swsusp_header->flags;
	if (!swsusp_header->image)
		return -EINVAL;
	handle->cur = nullptr;
	handle->maps = nullptr;
	struct swap_map_page_list *last = nullptr;
	sector_t offset = swsusp_header->image;
	// Each map page lists 511 slots and takes one itself: a chain longer
	// than the device allows loops back on itself.
	const unsigned long max_maps = device_slots() / (MAP_PAGE_ENTRIES + 1) + 1;
	unsigned long nr_maps = 0;
	while (offset) {
		if (++nr_maps > max_maps) {
			release_swap_reader(handle);
			return -EINVAL;
		}
		auto *tmp = static_cast<struct swap_map_page_list *>(kzalloc(sizeof(struct swap_map_page_list), GFP_KERNEL));
		if (!tmp) {
			release_swap_reader(handle);
			return -ENOMEM;
		}
		if (!handle->maps)
			handle->maps = tmp;
		if (last)
			last->next = tmp;
		last = tmp;
		tmp->map = reinterpret_cast<swap_map_page *>(__get_free_page(GFP_HIGH));
		if (!tmp->map) {
			release_swap_reader(handle);
			return -ENOMEM;
		}
		if (int error = hib_bio_read_page(offset, tmp->map, nullptr)) {
			release_swap_reader(handle);
			return error;
		}
		offset = tmp->map->next_swap;
	}
	handle->k = 0;
	handle->cur = handle->maps->map;
	return 0;
}

int swap_read_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
	if (!handle->cur)
		return -EINVAL;
	const sector_t offset = handle->cur->entries[handle->k];
	if (!offset)
		return -EFAULT;
	if (int error = hib_bio_read_page(offset, buf, bio_chain))
		return error;
	if (++handle->k >= MAP_PAGE_ENTRIES) {
		handle->k = 0;
		struct swap_map_page_list *tmp = handle->maps;
		free_page(reinterpret_cast<unsigned long>(tmp->map));
		handle->maps = tmp->next;
		kfree(tmp);
		if (!handle->maps)
			release_swap_reader(handle);
		else
			handle->cur = handle->maps->map;
	}
	return 0;
}

int load_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
	pr_info("PM: Loading image data pages (%u pages)...\n", nr_to_read);
	const unsigned int m = progress_step(nr_to_read);
	unsigned int nr_pages = 0;
	struct bio *bio = nullptr;
	const s64 start = ktime_get();
	int ret;
	for (;;) {
		ret = snapshot_write_next(snapshot);
		if (ret <= 0)
			break;
		ret = swap_read_page(handle, snapshot->buffer, &bio);
		if (ret)
			break;
		if (snapshot->sync_read)
			ret = hib_wait_on_bio_chain(&bio);
		if (ret)
			break;
		if (!(nr_pages % m))
			pr_info("PM: Image loading progress: %3d%%\n", nr_pages / m * 10);
		nr_pages++;
	}
	const int err2 = hib_wait_on_bio_chain(&bio);
	const s64 stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret) {
		pr_info("PM: Image loading done.\n");
		snapshot_write_finalize(snapshot);
		if (!snapshot_image_loaded(snapshot))
			ret = -ENODATA;
	}
	show_speed(start, stop, nr_to_read, "Read");
	return ret;
}

// The read-ahead ring's pages, freed at the end of the scope.
struct read_ring {
	unsigned char **page = nullptr;
	unsigned int size = 0;
	~read_ring()
	{
		for (unsigned int i = 0; i < size; i++)
			free_page(reinterpret_cast<unsigned long>(page[i]));
		vfree(page);
	}
};

int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
	read_ring ring_pages_of;
	ring_pages_of.page = static_cast<unsigned char **>(vmalloc(sizeof(unsigned char *) * LZO_MAX_RD_PAGES));
	if (!ring_pages_of.page) {
		pr_err("PM: Failed to allocate LZO page\n");
		return -ENOMEM;
	}
	lzo_workers<struct dec_data> w;
	if (int ret = w.start(lzo_decompress_threadfn, "image_decompress/%u",
			      "PM: Cannot start decompression threads\n", &handle->crc32))
		return ret;

	const unsigned long read_pages = swap_rules::ring_pages(low_free_pages(), snapshot_get_image_size());
	unsigned int i;
	for (i = 0; i < read_pages; i++) {
		const gfp_t gfp = i < LZO_CMP_PAGES ? static_cast<gfp_t>(GFP_WAIT) | GFP_HIGH
						    : static_cast<gfp_t>(GFP_WAIT) | GFP_NOWARN | GFP_NORETRY;
		ring_pages_of.page[i] = reinterpret_cast<unsigned char *>(__get_free_page(gfp));
		if (!ring_pages_of.page[i]) {
			if (i < LZO_CMP_PAGES) {
				pr_err("PM: Failed to allocate LZO pages\n");
				return -ENOMEM;
			}
			break;
		}
		ring_pages_of.size = i + 1;
	}
	unsigned char **page = ring_pages_of.page;
	const unsigned int ring_size = ring_pages_of.size;
	unsigned int want = ring_size, have = 0, asked = 0, ring = 0, pg = 0;
	int eof = 0;

	pr_info("PM: Using %u thread(s) for decompression.\nPM: Loading and decompressing image data (%u pages)...\n",
		w.nr_threads, nr_to_read);
	const unsigned int m = progress_step(nr_to_read);
	unsigned int nr_pages = 0;
	struct bio *bio = nullptr;
	const s64 start = ktime_get();
	struct crc_data *crc = w.crc;

	int ret = snapshot_write_next(snapshot);
	if (ret <= 0)
		goto out_finish;
	for (;;) {
		for (i = 0; !eof && i < want; i++) {
			ret = swap_read_page(handle, page[ring], &bio);
			if (ret) {
				// A real error while the map still lists a page;
				// else the end of the data.
				if (handle->cur && handle->cur->entries[handle->k])
					goto out_finish;
				eof = 1;
				break;
			}
			if (++ring >= ring_size)
				ring = 0;
		}
		asked += i;
		want -= i;
		ret = 0;

		if (!have) {
			if (!asked)
				break;
			ret = hib_wait_on_bio_chain(&bio);
			if (ret)
				goto out_finish;
			have += asked;
			asked = 0;
			if (eof)
				eof = 2;
		}

		if (crc->run_threads) {
			wait_for_stop(&crc->done, &crc->stop);
			crc->run_threads = 0;
		}

		unsigned int thr;
		for (thr = 0; have && thr < w.nr_threads; thr++) {
			struct dec_data *d = &w.data[thr];
			u64 len;
			memcpy(&len, page[pg], sizeof(len));
			if (!swap_rules::stored_length_ok(len)) {
				pr_err("PM: Invalid LZO compressed length\n");
				ret = -1;
				goto out_finish;
			}
			d->cmp_len = len;
			const unsigned long need = swap_rules::chunk_pages(len);
			if (need > have) {
				if (eof > 1) {
					ret = -1;
					goto out_finish;
				}
				break;
			}
			for (unsigned long off = 0; off < LZO_HEADER + d->cmp_len; off += PAGE_BYTES) {
				memcpy(d->cmp + off, page[pg], PAGE_BYTES);
				have--;
				want++;
				if (++pg >= ring_size)
					pg = 0;
			}
			kick(&d->go, &d->ready);
		}

		// More data arrives while the chunks decompress.
		if (have < LZO_CMP_PAGES && asked) {
			ret = hib_wait_on_bio_chain(&bio);
			if (ret)
				goto out_finish;
			have += asked;
			asked = 0;
			if (eof)
				eof = 2;
		}

		for (unsigned int run_threads = thr, t = 0; t < run_threads; t++) {
			struct dec_data *d = &w.data[t];
			wait_for_stop(&d->done, &d->stop);
			ret = d->ret;
			if (ret < 0) {
				pr_err("PM: LZO decompression failed\n");
				// The other started threads are still at work.
				for (unsigned int rest = t + 1; rest < run_threads; rest++)
					wait_for_stop(&w.data[rest].done, &w.data[rest].stop);
				goto out_finish;
			}
			if (!swap_rules::uncompressed_length_ok(d->unc_len)) {
				pr_err("PM: Invalid LZO uncompressed length\n");
				ret = -1;
				for (unsigned int rest = t + 1; rest < run_threads; rest++)
					wait_for_stop(&w.data[rest].done, &w.data[rest].stop);
				goto out_finish;
			}
			for (unsigned long off = 0; off < d->unc_len; off += PAGE_BYTES) {
				memcpy(snapshot->buffer, d->unc + off, PAGE_BYTES);
				if (!(nr_pages % m))
					pr_info("PM: Image loading progress: %3d%%\n", nr_pages / m * 10);
				nr_pages++;
				ret = snapshot_write_next(snapshot);
				if (ret <= 0) {
					crc->run_threads = t + 1;
					kick(&crc->go, &crc->ready);
					for (unsigned int rest = t + 1; rest < run_threads; rest++)
						wait_for_stop(&w.data[rest].done, &w.data[rest].stop);
					goto out_finish;
				}
			}
		}
		// Woken with nothing to do, the CRC thread would leave its stop
		// flag set, and the next pass would not wait for it before the
		// buffers it still reads are refilled.
		if (thr) {
			crc->run_threads = thr;
			kick(&crc->go, &crc->ready);
		}
	}

out_finish: {
	if (crc->run_threads) {
		wait_for_stop(&crc->done, &crc->stop);
		crc->run_threads = 0;
	}
	// Reads still queued land in the ring: wait before it goes.
	const int err2 = hib_wait_on_bio_chain(&bio);
	const s64 stop = ktime_get();
	if (!ret)
		ret = err2;
	if (!ret) {
		pr_info("PM: Image loading done.\n");
		snapshot_write_finalize(snapshot);
		if (!snapshot_image_loaded(snapshot))
			ret = -ENODATA;
		if (!ret && (swsusp_header->flags & SF_CRC32_MODE) && handle->crc32 != swsusp_header->crc32) {
			pr_err("PM: Invalid image CRC32!\n");
			ret = -ENODATA;
		}
	}
	show_speed(start, stop, nr_to_read, "Read");
}
	return ret;
}

} // namespace

extern "C" {

dev_t swsusp_resume_device;
sector_t swsusp_resume_block;

sector_t alloc_swapdev_block(int swap)
{
	const unsigned long offset = swp_offset(get_swap_page_of_type(swap));
	if (offset) {
		if (swsusp_extents_insert(offset))
			swap_free(swp_entry(static_cast<unsigned int>(swap), offset));
		else
			return swapdev_block(swap, offset);
	}
	return 0;
}

void free_all_swap_pages(int swap)
{
	while (struct rb_node *node = swsusp_extents.rb_node) {
		struct swsusp_extent *ext = rb_entry(node, struct swsusp_extent, node);
		rb_erase(node, &swsusp_extents);
		for (unsigned long offset = ext->start; offset <= ext->end; offset++)
			swap_free(swp_entry(static_cast<unsigned int>(swap), offset));
		kfree(ext);
	}
}

int swsusp_swap_in_use(void)
{
	return swsusp_extents.rb_node != nullptr;
}

int swsusp_write(unsigned int flags)
{
	struct swap_map_handle handle = {};
	const unsigned long pages = snapshot_get_image_size();
	if (int error = get_swap_writer(&handle)) {
		pr_err("PM: Cannot get swap writer\n");
		return error;
	}
	int error = 0;
	if (flags & SF_NOCOMPRESS_MODE) {
		const unsigned int free_swap = count_swap_pages(root_swap, 1);
		pr_debug("PM: Free swap pages: %u\n", free_swap);
		if (!swap_rules::enough_swap(free_swap, pages)) {
			pr_err("PM: Not enough free swap\n");
			error = -ENOSPC;
		}
	}
	if (!error) {
		struct snapshot_handle snapshot = {};
		error = snapshot_read_next(&snapshot);
		if (error < static_cast<int>(PAGE_SIZE)) {
			if (error >= 0)
				error = -EFAULT;
		} else {
			error = swap_write_page(&handle, snapshot.buffer, nullptr);
			if (!error) {
				const unsigned int rest = static_cast<unsigned int>(pages - 1);
				error = (flags & SF_NOCOMPRESS_MODE) ? save_image(&handle, &snapshot, rest)
								     : save_image_lzo(&handle, &snapshot, rest);
			}
		}
	}
	return swap_writer_finish(&handle, flags, error);
}

int swsusp_read(unsigned int *flags_p)
{
	*flags_p = swsusp_header->flags;
	struct snapshot_handle snapshot = {};
	int error = snapshot_write_next(&snapshot);
	if (error < static_cast<int>(PAGE_SIZE))
		return error < 0 ? error : -EFAULT;
	auto *header = static_cast<struct swsusp_info *>(snapshot.buffer);
	struct swap_map_handle handle = {};
	error = get_swap_reader(&handle, flags_p);
	if (!error)
		error = swap_read_page(&handle, header, nullptr);
	if (!error) {
		const unsigned int rest = static_cast<unsigned int>(header->pages - 1);
		error = (*flags_p & SF_NOCOMPRESS_MODE) ? load_image(&handle, &snapshot, rest)
							 : load_image_lzo(&handle, &snapshot, rest);
	}
	release_swap_reader(&handle);
	if (!error)
		pr_debug("PM: Image successfully loaded\n");
	else
		pr_debug("PM: Error %d resuming\n", error);
	return error;
}

int swsusp_check(void)
{
	struct block_device *bdev = blkdev_get_by_dev(swsusp_resume_device, FMODE_READ, nullptr);
	int error;
	if (IS_ERR(bdev)) {
		error = static_cast<int>(PTR_ERR(bdev));
	} else {
		hib_resume_bdev = bdev;
		set_blocksize(hib_resume_bdev, PAGE_SIZE);
		clear_page(swsusp_header);
		error = hib_bio_read_page(swsusp_resume_block, swsusp_header, nullptr);
		if (!error) {
			if (swap_rules::is_hibernate_sig(swsusp_header->sig)) {
				// Off the disk at once: a failed resume must not
				// find this image again.
				memcpy(swsusp_header->sig, swsusp_header->orig_sig, SIG_LEN);
				error = hib_bio_write_page(swsusp_resume_block, swsusp_header, nullptr);
			} else {
				error = -EINVAL;
			}
		}
		if (error) {
			blkdev_put(hib_resume_bdev, FMODE_READ);
			hib_resume_bdev = nullptr;
		} else {
			pr_debug("PM: Image signature found, resuming\n");
		}
	}
	if (error)
		pr_debug("PM: Image not found (code %d)\n", error);
	return error;
}

void swsusp_close(fmode_t mode)
{
	if (!hib_resume_bdev || IS_ERR(hib_resume_bdev)) {
		pr_debug("PM: Image device not initialised\n");
		return;
	}
	blkdev_put(hib_resume_bdev, mode);
	hib_resume_bdev = nullptr;
}

int swsusp_unmark(void)
{
	// The writer has closed the device: open it again for the header.
	int error = open_resume_swap(FMODE_WRITE);
	if (!error) {
		error = hib_bio_read_page(swsusp_resume_block, swsusp_header, nullptr);
		if (!error && swap_rules::is_hibernate_sig(swsusp_header->sig)) {
			memcpy(swsusp_header->sig, swsusp_header->orig_sig, SIG_LEN);
			error = hib_bio_write_page(swsusp_resume_block, swsusp_header, nullptr);
		} else {
			pr_err("PM: Cannot find swsusp signature!\n");
			error = -ENODEV;
		}
		swsusp_close(FMODE_WRITE);
	}
	free_all_swap_pages(root_swap);
	return error;
}

} // extern "C"

namespace {

int __init swsusp_header_init()
{
	swsusp_header = reinterpret_cast<swap_rules::swsusp_header *>(__get_free_page(GFP_KERNEL));
	if (!swsusp_header)
		panic("Could not allocate memory for swsusp_header\n");
	return 0;
}

} // namespace

core_initcall(swsusp_header_init);
