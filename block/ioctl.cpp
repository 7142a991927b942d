// Block special-file ioctls: sizes, block sizes, read-only state,
// read-ahead, flushing buffers, the queue limits, re-reading the partition
// table and editing partitions. Commands the block layer does not know go
// to the driver.
#include <uapi/varno/blk_ioctl.h>
#include <uapi/varno/blkpg.h>
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/mutex.h>
#include <varno/uaccess.h>

namespace {

// Whether [start, start + length) meets partition p's sectors.
bool overlaps(const struct hd_struct *p, sector_t start, sector_t length)
{
	return !(start + length <= p->start_sect || start >= p->start_sect + p->nr_sects);
}

// Whether a partition other than `except` meets the range; the whole
// disk's bd_mutex held.
bool any_overlap_locked(struct gendisk *disk, int except, sector_t start, sector_t length)
{
	struct disk_part_tbl *ptbl = disk->part_tbl;
	for (int i = 1; i < ptbl->len; i++) {
		struct hd_struct *p = ptbl->part[i];
		if (p && i != except && overlaps(p, start, length))
			return true;
	}
	return false;
}

int blkpg_delete(struct block_device *bdev, struct gendisk *disk, int pno)
{
	struct hd_struct *part = disk_get_part(disk, pno);
	if (!part)
		return -ENXIO;
	struct block_device *bdevp = bdget(part_devt(part));
	disk_put_part(part);
	if (!bdevp)
		return -ENOMEM;
	int ret = 0;
	{
		MutexGuard guard(bdevp->bd_mutex);
		if (bdevp->bd_openers) {
			ret = -EBUSY;
		} else {
			sync_blockdev(bdevp);
			invalidate_bdev(bdevp);
			MutexGuard whole(bdev->bd_mutex);
			delete_partition(disk, pno);
		}
	}
	bdput(bdevp);
	return ret;
}

int blkpg_resize(struct block_device *bdev, struct gendisk *disk, int pno, sector_t start, sector_t length,
		 long long length_bytes)
{
	struct hd_struct *part = disk_get_part(disk, pno);
	if (!part)
		return -ENXIO;
	struct block_device *bdevp = bdget(part_devt(part));
	if (!bdevp) {
		disk_put_part(part);
		return -ENOMEM;
	}
	int ret = 0;
	{
		MutexGuard guard(bdevp->bd_mutex);
		MutexGuard whole(bdev->bd_mutex);
		if (start != part->start_sect)
			ret = -EINVAL;
		else if (any_overlap_locked(disk, pno, start, length))
			ret = -EBUSY;
		else {
			part->nr_sects = length;
			i_size_write(bdevp->bd_inode, length_bytes);
		}
	}
	disk_put_part(part);
	bdput(bdevp);
	return ret;
}

int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct blkpg_ioctl_arg a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	struct blkpg_partition p;
	if (copy_from_user(&p, a.data, sizeof(p)))
		return -EFAULT;
	struct gendisk *disk = bdev->bd_disk;
	if (bdev != bdev->bd_contains || p.pno <= 0)
		return -EINVAL;
	// A number the disk cannot hold is refused before the table is
	// grown for it.
	if ((a.op == BLKPG_ADD_PARTITION || a.op == BLKPG_RESIZE_PARTITION) && p.pno >= disk_max_parts(disk))
		return -EINVAL;
	// Negative ranges, and ranges whose end wraps, would make partitions
	// whose sectors wrap.
	long long end;
	bool bad_range = p.start < 0 || p.length < 0 || __builtin_add_overflow(p.start, p.length, &end);
	sector_t start = static_cast<sector_t>(p.start) >> 9;
	sector_t length = static_cast<sector_t>(p.length) >> 9;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		if (bad_range)
			return -EINVAL;
		MutexGuard guard(bdev->bd_mutex);
		if (any_overlap_locked(disk, 0, start, length))
			return -EBUSY;
		struct hd_struct *part = add_partition(disk, p.pno, start, length, ADDPART_FLAG_NONE, nullptr);
		return IS_ERR(part) ? static_cast<int>(PTR_ERR(part)) : 0;
	}
	case BLKPG_DEL_PARTITION:
		return blkpg_delete(bdev, disk, p.pno);
	case BLKPG_RESIZE_PARTITION:
		if (bad_range)
			return -EINVAL;
		return blkpg_resize(bdev, disk, p.pno, start, length, p.length);
	default:
		return -EINVAL;
	}
}

int blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// Only tried: a scan already under way, or an open, answers busy.
	if (!mutex_trylock(&bdev->bd_mutex))
		return -EBUSY;
	MutexGuard guard(bdev->bd_mutex, adopt_lock);
	return rescan_partitions(disk, bdev);
}


bool is_unrecognised(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	if (disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}

template <typename T> int put_value(unsigned long arg, T value)
{
	return put_user(value, reinterpret_cast<T __user *>(arg));
}

int blkdev_roset(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognised(ret))
		return ret;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int n;
	if (get_user(n, reinterpret_cast<const int __user *>(arg)))
		return -EFAULT;
	set_device_ro(bdev, n);
	return 0;
}

int blkdev_flsbuf(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognised(ret))
		return ret;
	sync_blockdev(bdev);
	invalidate_bdev(bdev);
	return 0;
}

int blkdev_bszset(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!arg)
		return -EINVAL;
	int n;
	if (get_user(n, reinterpret_cast<const int __user *>(arg)))
		return -EFAULT;
	// Changing the block size needs the device to itself.
	if (!(mode & FMODE_EXCL)) {
		bdgrab(bdev);
		if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
			return -EBUSY;
	}
	int ret = set_blocksize(bdev, n);
	if (!(mode & FMODE_EXCL))
		blkdev_put(bdev, mode | FMODE_EXCL);
	return ret;
}

} // namespace

extern "C" int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	struct request_queue *q = bdev_get_queue(bdev);
	struct backing_dev_info *bdi = q ? &q->backing_dev_info : nullptr;
	loff_t size = i_size_read(bdev->bd_inode);

	switch (cmd) {
	case BLKROSET:
		return blkdev_roset(bdev, mode, cmd, arg);
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKPG:
		return blkpg_ioctl(bdev, reinterpret_cast<struct blkpg_ioctl_arg __user *>(arg));
	case BLKROGET:
		return put_value<int>(arg, bdev_read_only(bdev) != 0);
	case BLKGETSIZE:
		return put_value<unsigned long>(arg, static_cast<unsigned long>(size >> 9));
	case BLKFLSBUF:
		return blkdev_flsbuf(bdev, mode, cmd, arg);
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!bdi)
			return -ENOTTY;
		bdi->ra_pages = (arg * 512) / PAGE_SIZE;
		return 0;
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		if (!bdi)
			return -ENOTTY;
		return put_value<long>(arg, static_cast<long>((bdi->ra_pages * PAGE_SIZE) / 512));
	case BLKSECTGET:
		return put_value<unsigned short>(arg, static_cast<unsigned short>(q ? queue_max_sectors(q) : 0));
	case BLKSSZGET:
		return put_value<int>(arg, static_cast<int>(bdev_logical_block_size(bdev)));
	case BLKBSZGET:
		// Stored as an int although the command number declares 8 bytes.
		return put_value<int>(arg, static_cast<int>(bdev->bd_block_size));
	case BLKBSZSET:
		return blkdev_bszset(bdev, mode, arg);
	case BLKGETSIZE64:
		return put_value<u64>(arg, static_cast<u64>(size));
	case BLKIOMIN:
		return put_value<unsigned int>(arg, q ? q->limits.io_min : 512);
	case BLKIOOPT:
		return put_value<unsigned int>(arg, q ? q->limits.io_opt : 0);
	case BLKALIGNOFF:
		return put_value<int>(arg, q && q->limits.misaligned ? -1 : static_cast<int>(q ? q->limits.alignment_offset : 0));
	case BLKPBSZGET:
		return put_value<unsigned int>(arg, q ? queue_physical_block_size(q) : 512);
	case BLKDISCARDZEROES:
		return put_value<unsigned int>(arg, q && q->limits.max_discard_sectors && q->limits.discard_zeroes_data);
	case BLKROTATIONAL:
		return put_value<unsigned short>(arg, q && !blk_queue_flag(q, QUEUE_FLAG_NONROT));
	default:
		(void)disk;
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}
EXPORT_SYMBOL(blkdev_ioctl);
