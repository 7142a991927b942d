// The in-kernel tests' tblk devices: made from a configuration and
// destroyed at the end of the scope, either left closed or with the whole
// disk opened for reading and writing (and closed first).
#pragma once

#include <varno/atomic.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/tblk.h>

// A multi-queue disk of 2048 sectors behind one hardware queue of 64
// tags: the plainest disk for the multi-queue paths.
inline tblk_config tblk_single_hw_queue_config()
{
	tblk_config cfg = tblk_basic_config(2048, tblk_personality::multi_queue);
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 64;
	return cfg;
}

// A device the test makes but does not open: what opens it (a node, a
// holder, the driver's open) is what the test looks at.
class TblkTestDevice {
public:
	explicit TblkTestDevice(tblk_config cfg) : dev_(tblk_create(&cfg)) {}
	~TblkTestDevice()
	{
		if (dev_)
			tblk_destroy(dev_);
	}
	TblkTestDevice(const TblkTestDevice &) = delete;
	TblkTestDevice &operator=(const TblkTestDevice &) = delete;

	bool ok() const { return dev_; }
	struct tblk_device *dev() const { return dev_; }
	struct gendisk *disk() const { return dev_->disk; }
	struct request_queue *q() const { return dev_->q; }

private:
	struct tblk_device *dev_;
};

class TblkTestDisk {
public:
	explicit TblkTestDisk(tblk_config cfg) : device_(cfg)
	{
		if (!device_.ok())
			return;
		bdev_ = bdget_disk(device_.disk(), 0);
		if (bdev_ && blkdev_get(bdev_, FMODE_READ | FMODE_WRITE, nullptr))
			bdev_ = nullptr;
	}
	// The disk is closed before device_ goes.
	~TblkTestDisk()
	{
		if (bdev_)
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
	}
	TblkTestDisk(const TblkTestDisk &) = delete;
	TblkTestDisk &operator=(const TblkTestDisk &) = delete;

	bool ok() const { return device_.ok() && bdev_; }
	struct tblk_device *dev() const { return device_.dev(); }
	struct block_device *bdev() const { return bdev_; }
	struct gendisk *disk() const { return device_.disk(); }
	struct request_queue *q() const { return device_.q(); }
	unsigned long cached_pages() const { return bdev_->bd_inode->i_mapping->nrpages; }

	// Runs "NAME words" on the control file.
	int control(const char *words) const
	{
		char line[64];
		snprintf(line, sizeof(line), "%s %s", disk()->disk_name, words);
		return tblk_control(line);
	}

	// The command log: how many were logged, the last one, and those from
	// `from` on (up to `max`; the number copied).
	unsigned int logged() const { return dev()->log_count; }
	struct tblk_cmd last() const
	{
		struct tblk_cmd c = {};
		tblk_read_log(dev(), dev()->log_count - 1, &c, 1);
		return c;
	}
	unsigned int since(unsigned int from, struct tblk_cmd *out, unsigned int max) const
	{
		return tblk_read_log(dev(), from, out, max);
	}

private:
	TblkTestDevice device_;
	struct block_device *bdev_ = nullptr;
};

// Bios sent without waiting, counted as they end: how many ended, how many
// with an error, and the last error.
struct async_count {
	atomic_t done;
	atomic_t errors;
	atomic_t last_error;
};

inline void count_end_io(struct bio *bio, int error)
{
	auto *c = static_cast<async_count *>(bio->bi_private);
	if (error) {
		atomic_inc(&c->errors);
		atomic_set(&c->last_error, error);
	}
	atomic_inc(&c->done);
	bio_put(bio);
}

// One bio of `bytes` from `page` at `sector`, counted in `c` when it ends.
inline void submit_async(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned int bytes,
			 async_count *c)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	bio_add_page(bio, page, bytes, 0);
	bio->bi_private = c;
	bio->bi_end_io = count_end_io;
	submit_bio(rw, bio);
}

// Waits until `n` of the counted bios have ended.
inline void wait_for(async_count *c, int n)
{
	while (atomic_read(&c->done) < n)
		schedule();
}
