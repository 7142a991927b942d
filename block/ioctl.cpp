// Block special-file ioctls: sizes, block sizes, read-only state,
// read-ahead, flushing buffers and the queue limits. Commands the block
// layer does not know go to the driver.
#include <uapi/varno/blk_ioctl.h>
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/uaccess.h>

namespace {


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
