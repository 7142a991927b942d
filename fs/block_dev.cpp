// Block device objects and block special files: one block_device per
// device number, living in the inode of the internal "bdev" file system
// whose page cache holds the device's data; opening, exclusive claims,
// sizes and block sizes, and the file operations of /dev nodes.
#include <varno/aio.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/device_cgroup.h>
#include <varno/direct-io.h>
#include <varno/elevator.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/stat.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/swap.h>
#include <varno/sysfs.h>
#include <varno/kobject.h>
#include <varno/device.h>
#include <varno/uio.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>

#include "inode_walk.h"

namespace {

struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

// One disk stacked on a device, with how many times its links were asked
// for.
struct bd_holder_disk {
	struct list_head list;
	struct gendisk *disk;
	int refcnt;
};

struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;
	list_for_each_entry(holder, &bdev->bd_holder_disks, list) if (holder->disk == disk) return holder;
	return nullptr;
}

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

struct kmem_cache *bdev_cachep;
struct super_block *blockdev_superblock;
constinit DEFINE_SPINLOCK(bdev_lock); // all_bdevs, claims, i_devices links
constinit LIST_HEAD(all_bdevs);

struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

// Points the device inode's page cache at another backing device. The
// flusher files a device inode on the lists of its mapping's device, so a
// dirty inode moves to the new device's lists with it, and never while it
// is being written (its writer files it on the lists it came from).
void bdev_inode_switch_bdi(struct inode *inode, struct backing_dev_info *dst)
{
	for (;;) {
		struct backing_dev_info *old = inode->i_data.backing_dev_info;
		if (old == dst)
			return;
		{
			auto both = bdi_lock_two(&old->wb, &dst->wb);
			SpinLockGuard guard(inode->i_lock);
			if (inode->i_data.backing_dev_info == old && !(inode->i_state & I_SYNC)) {
				WRITE_ONCE(inode->i_data.backing_dev_info, dst);
				if (inode->i_state & I_DIRTY)
					list_move(&inode->i_wb_list, &dst->wb.b_dirty);
				return;
			}
		}
		inode_wait_for_writeback(inode);
	}
}

struct inode *bdev_alloc_inode(struct super_block *)
{
	auto *ei = static_cast<struct bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
	return ei ? &ei->vfs_inode : nullptr;
}

void bdev_destroy_inode(struct inode *inode)
{
	kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

void init_once(void *foo)
{
	auto *ei = static_cast<struct bdev_inode *>(foo);
	struct block_device *bdev = &ei->bdev;
	memset(bdev, 0, sizeof(*bdev));
	mutex_init(&bdev->bd_mutex);
	INIT_LIST_HEAD(&bdev->bd_inodes);
	INIT_LIST_HEAD(&bdev->bd_list);
	INIT_LIST_HEAD(&bdev->bd_holder_disks);
	mutex_init(&bdev->bd_fsfreeze_mutex);
	inode_init_once(&ei->vfs_inode);
}

void bdev_evict_inode(struct inode *inode)
{
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	truncate_inode_pages_final(&inode->i_data);
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	SpinLockGuard guard(bdev_lock);
	// A special file still bound here holds a reference, so none can be
	// left while the device inode goes; unbind any all the same rather
	// than leave them pointing at freed memory.
	while (!list_empty(&bdev->bd_inodes)) {
		struct inode *bound = list_first_entry(&bdev->bd_inodes, struct inode, i_devices);
		list_del_init(&bound->i_devices);
		bound->i_bdev = nullptr;
		bound->i_mapping = &bound->i_data;
	}
	list_del_init(&bdev->bd_list);
}

const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.destroy_inode = bdev_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

struct dentry *bd_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

struct file_system_type bd_type = {
	.name = "bdev",
	.mount = bd_mount,
	.kill_sb = kill_anon_super,
};

int bdev_test(struct inode *inode, void *data)
{
	return BDEV_I(inode)->bdev.bd_dev == *static_cast<dev_t *>(data);
}

int bdev_set(struct inode *inode, void *data)
{
	BDEV_I(inode)->bdev.bd_dev = *static_cast<dev_t *>(data);
	return 0;
}

unsigned long hash_dev(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

// ---- The device's page cache ----

// Device blocks map one to one; blocks past the end are holes for reads
// and errors for writes.
int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	sector_t max_block = static_cast<sector_t>(i_size_read(inode) >> inode->i_blkbits);
	if (iblock >= max_block)
		return create ? -EIO : 0;
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

int blkdev_readpage(struct file *, struct page *page)
{
	return block_read_full_page(page, blkdev_get_block);
}

int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, blkdev_get_block, wbc);
}

int blkdev_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
		       unsigned int flags, struct page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	unlock_page(page);
	page_cache_release(page);
	return ret;
}

// A file system mounted on the device may know better which of its
// buffers can go.
int blkdev_releasepage(struct page *page, gfp_t wait)
{
	struct super_block *super = I_BDEV(page->mapping->host)->bd_super;
	if (super && super->s_op->bdev_try_to_free_page)
		return super->s_op->bdev_try_to_free_page(super, page, wait);
	return try_to_free_buffers(page);
}

ssize_t blkdev_direct_IO(int rw, struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	return __blockdev_direct_IO(rw, iocb, inode, I_BDEV(inode), iter, offset, blkdev_get_block, nullptr,
				    nullptr, 0);
}

const struct address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.writepages = generic_writepages,
	.set_page_dirty = __set_page_dirty_buffers,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidatepage = block_invalidatepage,
	.releasepage = blkdev_releasepage,
	.direct_IO = blkdev_direct_IO,
	.migratepage = buffer_migrate_page,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

// ---- Claims ----

// The holder a whole disk carries while one or more of its partitions are
// claimed: an address no caller can pass as its own holder.
bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder);
void *partition_claim_marker() { return reinterpret_cast<void *>(&bd_may_claim); }

// Whether `holder` may claim bdev, whose whole disk is `whole`. Called
// under bdev_lock.
bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
	if (bdev->bd_holder == holder)
		return true; // claims by one holder nest
	if (bdev->bd_holder)
		return false;
	if (bdev->bd_contains == bdev)
		return true; // open as a whole disk
	if (whole->bd_holder == partition_claim_marker())
		return true; // another partition is claimed
	if (whole->bd_holder)
		return false;
	return true;
}

unsigned int block_size_for(loff_t size, unsigned int logical)
{
	unsigned int bsize = logical;
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	return bsize;
}

void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);
int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part);

// Drops a reference get_gendisk took: the disk's and that on the module
// of its driver, which keeps the driver from unloading under an open.
void put_disk_and_owner(struct gendisk *disk)
{
	struct module *owner = disk->fops->owner;
	put_disk(disk);
	module_put(owner);
}

// The disk reference a lookup took, dropped unless an open keeps it.
struct DiskRef {
	struct gendisk *disk;
	explicit DiskRef(struct gendisk *d) : disk(d) {}
	~DiskRef()
	{
		if (disk)
			put_disk_and_owner(disk);
	}
	void keep() { disk = nullptr; }
	DiskRef(const DiskRef &) = delete;
	DiskRef &operator=(const DiskRef &) = delete;
};

// Keeps the disk's event polling off for a scope (an open in progress).
struct EventsBlocked {
	struct gendisk *disk;
	explicit EventsBlocked(struct gendisk *d) : disk(d) { disk_block_events(disk); }
	~EventsBlocked() { disk_unblock_events(disk); }
	EventsBlocked(const EventsBlocked &) = delete;
	EventsBlocked &operator=(const EventsBlocked &) = delete;
};

// After a whole-disk open asked the driver: partitions marked stale are
// read again when the open worked; after a failure they stay marked for
// the next open.
void settle_partitions_locked(struct block_device *bdev, struct gendisk *disk, int open_result)
{
	if (bdev->bd_invalidated && !open_result)
		rescan_partitions(disk, bdev);
}

// The first open of a whole disk: the driver's open, the size and, when
// asked for, a partition rescan.
int first_open_whole_locked(struct block_device *bdev, struct gendisk *disk, fmode_t mode)
{
	lockdep_assert_held(&bdev->bd_mutex);
	bdev->bd_part = disk_get_part(disk, 0);
	if (!bdev->bd_part)
		return -ENXIO;
	int ret = disk->fops->open ? disk->fops->open(bdev, mode) : 0;
	if (ret == -ERESTARTSYS)
		return ret; // the disk is being deleted: the caller looks it up again
	if (!ret) {
		bd_set_size(bdev, static_cast<loff_t>(get_capacity(disk)) << 9);
		bdev_inode_switch_bdi(bdev->bd_inode, &disk->queue->backing_dev_info);
	}
	settle_partitions_locked(bdev, disk, ret);
	return ret;
}

// The first open of a partition: the whole disk is opened on its behalf
// and stays open until the partition's last close.
int first_open_partition_locked(struct block_device *bdev, struct gendisk *disk, int partno, fmode_t mode)
{
	lockdep_assert_held(&bdev->bd_mutex);
	struct block_device *whole = bdget_disk(disk, 0);
	if (!whole)
		return -ENOMEM;
	BUG_ON(whole == bdev);
	int ret = __blkdev_get(whole, mode, 1);
	if (ret)
		return ret; // the inner open dropped the whole disk's reference
	bdev->bd_contains = whole;
	bdev_inode_switch_bdi(bdev->bd_inode, whole->bd_inode->i_data.backing_dev_info);
	bdev->bd_part = disk_get_part(disk, partno);
	if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects)
		return -ENXIO;
	bd_set_size(bdev, static_cast<loff_t>(bdev->bd_part->nr_sects) << 9);
	return 0;
}

// Undoes a first open that failed halfway.
void unwind_first_open_locked(struct block_device *bdev, fmode_t mode)
{
	lockdep_assert_held(&bdev->bd_mutex);
	disk_put_part(bdev->bd_part);
	bdev->bd_part = nullptr;
	bdev->bd_disk = nullptr;
	bdev->bd_queue = nullptr;
	bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
	if (bdev->bd_contains && bdev->bd_contains != bdev)
		__blkdev_put(bdev->bd_contains, mode, 1);
	bdev->bd_contains = nullptr;
}

// What the part of an open made under bd_mutex came to.
enum class OpenOutcome { done, failed, look_up_again };

// The part of an open made under bd_mutex; *err is the open's result.
OpenOutcome open_locked_section(struct block_device *bdev, DiskRef &ref, int partno, fmode_t mode, int for_part,
				int *err)
{
	struct gendisk *disk = ref.disk;
	MutexGuard guard(bdev->bd_mutex);
	if (!bdev->bd_openers) {
		bdev->bd_disk = disk;
		bdev->bd_queue = disk->queue;
		bdev->bd_contains = bdev;
		int ret = partno ? first_open_partition_locked(bdev, disk, partno, mode)
				 : first_open_whole_locked(bdev, disk, mode);
		if (ret) {
			unwind_first_open_locked(bdev, mode);
			*err = ret;
			// A whole disk whose driver answered -ERESTARTSYS is being
			// deleted; its number may name another disk by now.
			return !partno && ret == -ERESTARTSYS ? OpenOutcome::look_up_again : OpenOutcome::failed;
		}
		ref.keep(); // the first opener keeps the disk reference
	} else if (bdev->bd_contains == bdev) {
		int ret = disk->fops->open ? disk->fops->open(bdev, mode) : 0;
		settle_partitions_locked(bdev, disk, ret);
		if (ret) {
			*err = ret;
			return OpenOutcome::failed;
		}
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	*err = 0;
	return OpenOutcome::done;
}

// Opens bdev; `for_part` says the open is made on behalf of one of the
// disk's partitions. On failure the caller's reference is dropped; on
// success it belongs to the open.
int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
	// The devices group is asked once, for the device named by the
	// caller: not again for the whole disk a partition holds open, nor
	// only through the special file, since the kernel opens devices by
	// number and path too.
	if (!for_part) {
		int mask = (mode & FMODE_READ ? MAY_READ : 0) | (mode & FMODE_WRITE ? MAY_WRITE : 0);
		int ret = devcgroup_inode_permission(bdev->bd_inode, mask);
		if (ret) {
			bdput(bdev);
			return ret;
		}
	}
	for (;;) {
		int partno;
		DiskRef ref(get_gendisk(bdev->bd_dev, &partno));
		if (!ref.disk) {
			bdput(bdev);
			return -ENXIO;
		}
		int ret;
		OpenOutcome outcome;
		{
			EventsBlocked events(ref.disk);
			outcome = open_locked_section(bdev, ref, partno, mode, for_part, &ret);
		}
		if (outcome == OpenOutcome::look_up_again)
			continue; // the disk and its events were released above
		if (ret)
			bdput(bdev);
		return ret;
	}
}

// Closes one open of bdev and drops its reference; the last close of a
// partition closes the whole disk it held open.
void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct gendisk *disk = bdev->bd_disk;
	struct block_device *victim = nullptr;
	bool last;
	{
		MutexGuard guard(bdev->bd_mutex);
		if (for_part)
			bdev->bd_part_count--;
		last = !--bdev->bd_openers;
		if (last) {
			WARN_ON_ONCE(bdev->bd_holders);
			sync_blockdev(bdev);
			kill_bdev(bdev);
			bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
		}
		if (bdev->bd_contains == bdev && disk->fops->release)
			disk->fops->release(disk, mode);
		if (last) {
			disk_put_part(bdev->bd_part);
			bdev->bd_part = nullptr;
			bdev->bd_disk = nullptr;
			bdev->bd_queue = nullptr;
			if (bdev->bd_contains != bdev)
				victim = bdev->bd_contains;
			bdev->bd_contains = nullptr;
		}
	}
	if (last)
		put_disk_and_owner(disk);
	bdput(bdev);
	if (victim)
		__blkdev_put(victim, mode, 1);
}

// The whole-disk object of bdev for a claim, referenced; nullptr with *err
// set when there is none.
struct block_device *claim_whole_of(struct block_device *bdev, int *err)
{
	int partno;
	struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
	if (!disk) {
		*err = -ENXIO;
		return nullptr;
	}
	struct block_device *whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
	put_disk_and_owner(disk);
	if (!whole)
		*err = -ENOMEM;
	return whole;
}

// Starts a claim: waits while another holder is in the middle of claiming
// the whole disk, then marks this one as claiming. -EBUSY when the claim
// test refuses.
int bd_start_claiming(struct block_device *bdev, struct block_device *whole, void *holder)
{
	wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
	for (;;) {
		DEFINE_WAIT(wait);
		{
			SpinLockGuard guard(bdev_lock);
			if (!bd_may_claim(bdev, whole, holder))
				return -EBUSY;
			if (!whole->bd_claiming) {
				whole->bd_claiming = holder;
				return 0;
			}
			prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		}
		schedule();
		finish_wait(wq, &wait);
	}
}

struct block_device *bd_acquire(struct inode *inode)
{
	{
		SpinLockGuard guard(bdev_lock);
		struct block_device *bdev = inode->i_bdev;
		if (bdev) {
			ihold(bdev->bd_inode);
			return bdev;
		}
	}
	struct block_device *bdev = bdget(inode->i_rdev);
	if (bdev) {
		SpinLockGuard guard(bdev_lock);
		if (!inode->i_bdev) {
			// One more reference for the inode's link.
			ihold(bdev->bd_inode);
			inode->i_bdev = bdev;
			inode->i_mapping = bdev->bd_inode->i_mapping;
			list_add(&inode->i_devices, &bdev->bd_inodes);
		}
	}
	return bdev;
}

int blkdev_open(struct inode *inode, struct file *filp)
{
	filp->f_flags |= O_LARGEFILE;
	if (filp->f_flags & O_NDELAY)
		filp->f_mode |= FMODE_NDELAY;
	if (filp->f_flags & O_EXCL)
		filp->f_mode |= FMODE_EXCL;
	if ((filp->f_flags & O_ACCMODE) == 3)
		filp->f_mode |= FMODE_WRITE_IOCTL;
	struct block_device *bdev = bd_acquire(inode);
	if (!bdev)
		return -ENOMEM;
	filp->f_mapping = bdev->bd_inode->i_mapping;
	return blkdev_get(bdev, filp->f_mode, filp);
}

int blkdev_close(struct inode *, struct file *filp)
{
	blkdev_put(I_BDEV(filp->f_mapping->host), filp->f_mode);
	return 0;
}

long block_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	fmode_t mode = file->f_mode;
	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	return blkdev_ioctl(bdev, mode, cmd, arg);
}

loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *bd_inode = file->f_mapping->host;
	// The size stays put for the seek: bd_set_size writes it under this.
	MutexGuard guard(bd_inode->i_mutex);
	loff_t size = i_size_read(bd_inode);
	return generic_file_llseek_size(file, offset, whence, size, size);
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int)
{
	struct block_device *bdev = I_BDEV(filp->f_mapping->host);
	int error = filemap_write_and_wait_range(filp->f_mapping, start, end);
	if (error)
		return error;
	// The data is on the device; now make the device keep it.
	error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
	if (error == -EOPNOTSUPP)
		error = 0;
	return error;
}

ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	if (bdev_read_only(bdev))
		return -EPERM;
	struct blk_plug plug;
	blk_start_plug(&plug);
	ssize_t ret = generic_file_write_iter(iocb, from);
	blk_finish_plug(&plug);
	return ret;
}

ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = file->f_mapping->host;
	loff_t size = i_size_read(bd_inode);
	loff_t pos = iocb->ki_pos;
	if (pos >= size)
		return 0;
	size -= pos;
	iov_iter_truncate(to, static_cast<u64>(size));
	return generic_file_read_iter(iocb, to);
}

} // namespace

const struct file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read = new_sync_read,
	.write = new_sync_write,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.unlocked_ioctl = block_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

extern "C" {

bool sb_is_blkdev_sb(struct super_block *sb)
{
	return sb == blockdev_superblock;
}

// Unbinds a special file from its block device when the special file's
// inode goes, so that bd_inodes never links a freed inode, and drops the
// reference the binding took in bd_acquire.
void bd_forget(struct inode *inode)
{
	struct block_device *bdev = nullptr;
	{
		SpinLockGuard guard(bdev_lock);
		if (!inode->i_bdev)
			return;
		// The device's own inodes hold no binding reference.
		if (!sb_is_blkdev_sb(inode->i_sb))
			bdev = inode->i_bdev;
		list_del_init(&inode->i_devices);
		inode->i_bdev = nullptr;
		inode->i_mapping = &inode->i_data;
	}
	if (bdev)
		iput(bdev->bd_inode);
}
EXPORT_SYMBOL(bd_forget);

struct block_device *I_BDEV(struct inode *inode)
{
	return &BDEV_I(inode)->bdev;
}
EXPORT_SYMBOL(I_BDEV);

struct block_device *bdget(dev_t dev)
{
	struct inode *inode = iget5_locked(blockdev_superblock, hash_dev(dev), bdev_test, bdev_set, &dev);
	if (!inode)
		return nullptr;
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	if (inode->i_state & I_NEW) {
		bdev->bd_contains = nullptr;
		bdev->bd_super = nullptr;
		bdev->bd_inode = inode;
		bdev->bd_block_size = 1U << inode->i_blkbits;
		bdev->bd_part_count = 0;
		bdev->bd_invalidated = 0;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &def_blk_aops;
		mapping_set_gfp_mask(&inode->i_data, GFP_USER);
		inode->i_data.backing_dev_info = &default_backing_dev_info;
		{
			SpinLockGuard guard(bdev_lock);
			list_add(&bdev->bd_list, &all_bdevs);
		}
		unlock_new_inode(inode);
	}
	return bdev;
}
EXPORT_SYMBOL(bdget);

// The block device a path names: -EINVAL for an empty name, the lookup's
// error, -ENOTBLK when it is no block device, -EACCES on a mount that
// forbids device nodes.
extern "C" struct block_device *lookup_bdev(const char *pathname)
{
	if (!pathname || !*pathname)
		return static_cast<struct block_device *>(ERR_PTR(-EINVAL));
	struct path path;
	int error = kern_path(pathname, LOOKUP_FOLLOW, &path);
	if (error)
		return static_cast<struct block_device *>(ERR_PTR(error));
	struct inode *inode = path.dentry->d_inode;
	struct block_device *bdev;
	if (!S_ISBLK(inode->i_mode))
		bdev = static_cast<struct block_device *>(ERR_PTR(-ENOTBLK));
	else if (path.mnt->mnt_flags & MNT_NODEV)
		bdev = static_cast<struct block_device *>(ERR_PTR(-EACCES));
	else if (!(bdev = bd_acquire(inode)))
		bdev = static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
	path_put(&path);
	return bdev;
}
EXPORT_SYMBOL(lookup_bdev);

// The page-cache pages of every block device, as /proc/meminfo's and
// sysinfo's buffer figure.
long nr_blockdev_pages(void)
{
	long ret = 0;
	SpinLockGuard guard(bdev_lock);
	struct block_device *bdev;
	list_for_each_entry(bdev, &all_bdevs, bd_list) ret += static_cast<long>(bdev->bd_inode->i_mapping->nrpages);
	return ret;
}
EXPORT_SYMBOL(nr_blockdev_pages);

struct block_device *bdgrab(struct block_device *bdev)
{
	ihold(bdev->bd_inode);
	return bdev;
}
EXPORT_SYMBOL(bdgrab);

void bdput(struct block_device *bdev)
{
	iput(bdev->bd_inode);
}
EXPORT_SYMBOL(bdput);

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
	struct hd_struct *part = disk_get_part(disk, partno);
	if (!part)
		return nullptr;
	struct block_device *bdev = bdget(part_devt(part));
	disk_put_part(part);
	return bdev;
}
EXPORT_SYMBOL(bdget_disk);

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	if ((mode & FMODE_EXCL) && !holder) {
		WARN_ON_ONCE(true);
		mode &= ~FMODE_EXCL;
	}
	if (!(mode & FMODE_EXCL))
		return __blkdev_get(bdev, mode, 0);

	int err = 0;
	struct block_device *whole = claim_whole_of(bdev, &err);
	if (!whole) {
		bdput(bdev);
		return err;
	}
	err = bd_start_claiming(bdev, whole, holder);
	if (err) {
		bdput(whole);
		bdput(bdev);
		return err;
	}
	// The claim is ours to finish: other claimers of this disk wait.
	int res = __blkdev_get(bdev, mode, 0);
	{
		MutexGuard guard(bdev->bd_mutex);
		{
			SpinLockGuard lock(bdev_lock);
			if (!res) {
				BUG_ON(!bd_may_claim(bdev, whole, holder));
				// A whole disk ends with two counts and the holder.
				whole->bd_holders++;
				whole->bd_holder = partition_claim_marker();
				bdev->bd_holders++;
				bdev->bd_holder = holder;
			}
			BUG_ON(whole->bd_claiming != holder);
			whole->bd_claiming = nullptr;
			wake_up_bit(&whole->bd_claiming, 0);
		}
		if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder &&
		    (whole->bd_disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
			bdev->bd_write_holder = true;
			disk_block_events(whole->bd_disk);
		}
	}
	bdput(whole);
	return res;
}
EXPORT_SYMBOL(blkdev_get);

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	struct block_device *bdev = bdget(dev);
	if (!bdev)
		return static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return static_cast<struct block_device *>(ERR_PTR(err));
	return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_dev);

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	struct block_device *bdev = lookup_bdev(path);
	if (IS_ERR(bdev))
		return bdev;
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return static_cast<struct block_device *>(ERR_PTR(err));
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return static_cast<struct block_device *>(ERR_PTR(-EACCES));
	}
	return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_path);

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	MutexGuard guard(bdev->bd_mutex);
	WARN_ON_ONCE(!bdev->bd_holder); // the stacked driver claims the device first
	struct hd_struct *part = bdev->bd_part;
	if (WARN_ON(!disk->slave_dir || !part || !part->holder_dir))
		return 0;
	if (struct bd_holder_disk *found = bd_find_holder_disk(bdev, disk)) {
		found->refcnt++;
		return 0;
	}
	auto *holder = static_cast<struct bd_holder_disk *>(kzalloc(sizeof(struct bd_holder_disk), GFP_KERNEL));
	if (!holder)
		return -ENOMEM;
	INIT_LIST_HEAD(&holder->list);
	holder->disk = disk;
	holder->refcnt = 1;
	struct device *pdev = part_to_dev(part);
	struct device *ddev = disk_to_dev(disk);
	int ret = sysfs_create_link(disk->slave_dir, &pdev->kobj, dev_name(pdev));
	if (ret) {
		kfree(holder);
		return ret;
	}
	ret = sysfs_create_link(part->holder_dir, &ddev->kobj, dev_name(ddev));
	if (ret) {
		sysfs_remove_link(disk->slave_dir, dev_name(pdev));
		kfree(holder);
		return ret;
	}
	// The holder directory outlives a deleted partition while linked.
	kobject_get(part->holder_dir);
	list_add(&holder->list, &bdev->bd_holder_disks);
	return 0;
}
EXPORT_SYMBOL_GPL(bd_link_disk_holder);

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	MutexGuard guard(bdev->bd_mutex);
	struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
	if (WARN_ON_ONCE(!holder) || --holder->refcnt)
		return;
	struct hd_struct *part = bdev->bd_part;
	sysfs_remove_link(disk->slave_dir, dev_name(part_to_dev(part)));
	sysfs_remove_link(part->holder_dir, dev_name(disk_to_dev(disk)));
	kobject_put(part->holder_dir);
	list_del_init(&holder->list);
	kfree(holder);
}
EXPORT_SYMBOL_GPL(bd_unlink_disk_holder);


void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	{
		MutexGuard guard(bdev->bd_mutex);
		if (mode & FMODE_EXCL) {
			bool bdev_free;
			{
				SpinLockGuard lock(bdev_lock);
				struct block_device *whole = bdev->bd_contains;
				WARN_ON_ONCE(--bdev->bd_holders < 0);
				WARN_ON_ONCE(--whole->bd_holders < 0);
				bdev_free = !bdev->bd_holders;
				if (bdev_free)
					bdev->bd_holder = nullptr;
				if (!whole->bd_holders)
					whole->bd_holder = nullptr;
			}
			if (bdev_free && bdev->bd_write_holder) {
				disk_unblock_events(bdev->bd_disk);
				bdev->bd_write_holder = false;
			}
		}
		// An eject commanded from user space is seen now.
		disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
	}
	__blkdev_put(bdev, mode, 0);
}
EXPORT_SYMBOL(blkdev_put);

static sector_t part_start_of(struct block_device *bdev)
{
	return bdev->bd_part ? bdev->bd_part->start_sect : 0;
}

// One-page synchronous transfers, for drivers that can move a page without
// a bio. The driver ends the transfer with page_endio.
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	return ops->rw_page(bdev, sector + part_start_of(bdev), page, READ);
}
EXPORT_SYMBOL_GPL(bdev_read_page);

int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	int rw = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
	test_set_page_writeback(page);
	int result = ops->rw_page(bdev, sector + part_start_of(bdev), page, rw);
	if (result)
		end_page_writeback(page);
	else
		unlock_page(page);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_write_page);

void bd_set_size(struct block_device *bdev, loff_t size)
{
	unsigned int bsize = bdev_logical_block_size(bdev);
	{
		MutexGuard guard(bdev->bd_inode->i_mutex);
		i_size_write(bdev->bd_inode, size);
	}
	bsize = block_size_for(size, bsize);
	bdev->bd_block_size = bsize;
	bdev->bd_inode->i_blkbits = static_cast<unsigned int>(__builtin_ctz(bsize));
}
EXPORT_SYMBOL(bd_set_size);

unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}
EXPORT_SYMBOL(bdev_logical_block_size);

int set_blocksize(struct block_device *bdev, int size)
{
	// A power of two from 512 to the page size, and no smaller than the
	// device's logical block.
	if (size > static_cast<int>(PAGE_SIZE) || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (static_cast<unsigned int>(size) < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (bdev->bd_block_size != static_cast<unsigned int>(size)) {
		sync_blockdev(bdev);
		bdev->bd_block_size = static_cast<unsigned int>(size);
		bdev->bd_inode->i_blkbits = static_cast<unsigned int>(__builtin_ctz(static_cast<unsigned int>(size)));
		kill_bdev(bdev);
	}
	return 0;
}
EXPORT_SYMBOL(set_blocksize);

int sb_set_blocksize(struct super_block *sb, int size)
{
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = static_cast<unsigned long>(size);
	sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(static_cast<unsigned int>(size)));
	return static_cast<int>(sb->s_blocksize);
}
EXPORT_SYMBOL(sb_set_blocksize);

int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = static_cast<int>(bdev_logical_block_size(sb->s_bdev));
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}
EXPORT_SYMBOL(sb_min_blocksize);

int __sync_blockdev(struct block_device *bdev, int wait)
{
	if (!bdev)
		return 0;
	if (!wait)
		return filemap_fdatawrite(bdev->bd_inode->i_mapping);
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev)
{
	return __sync_blockdev(bdev, 1);
}
EXPORT_SYMBOL(sync_blockdev);

int fsync_bdev(struct block_device *bdev)
{
	if (struct super_block *sb = get_super(bdev)) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}
EXPORT_SYMBOL(fsync_bdev);

void kill_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	// A cache whose pages were all reclaimed still holds their shadow
	// entries; they go with the truncation too.
	if (mapping->nrpages == 0 && mapping->nrshadows == 0)
		return;
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}
EXPORT_SYMBOL(kill_bdev);

void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	if (mapping->nrpages == 0)
		return;
	// The per-CPU buffer lookups hold references that would keep pages.
	invalidate_bh_lrus();
	lru_add_drain_all();
	invalidate_mapping_pages(mapping, 0, static_cast<pgoff_t>(-1));
}
EXPORT_SYMBOL(invalidate_bdev);

// Freezing nests: only the first freeze freezes the mounted file system
// and only the last thaw thaws it.
struct super_block *freeze_bdev(struct block_device *bdev)
{
	MutexGuard guard(bdev->bd_fsfreeze_mutex);
	if (++bdev->bd_fsfreeze_count > 1) {
		// The first freeze holds the active reference.
		struct super_block *sb = get_super(bdev);
		if (sb)
			drop_super(sb);
		return sb;
	}
	struct super_block *sb = get_active_super(bdev);
	if (!sb) {
		sync_blockdev(bdev);
		return nullptr;
	}
	int error = freeze_super(sb);
	deactivate_super(sb);
	if (error) {
		bdev->bd_fsfreeze_count--;
		return static_cast<struct super_block *>(ERR_PTR(error));
	}
	sync_blockdev(bdev);
	return sb;
}
EXPORT_SYMBOL(freeze_bdev);

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	MutexGuard guard(bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count)
		return -EINVAL;
	if (--bdev->bd_fsfreeze_count > 0 || !sb)
		return 0;
	int error = thaw_super(sb);
	if (error)
		bdev->bd_fsfreeze_count++;
	return error;
}
EXPORT_SYMBOL(thaw_bdev);

// Issues a block command from inside the kernel: the argument is a kernel
// address and the mode carries no open bits, so commands that need an
// open for writing are refused.
int ioctl_by_bdev(struct block_device *bdev, unsigned int cmd, unsigned long arg)
{
	KernelAddrLimitGuard kernel_ds;
	return blkdev_ioctl(bdev, 0, cmd, arg);
}
EXPORT_SYMBOL(ioctl_by_bdev);

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
	int res = 0;
	if (struct super_block *sb = get_super(bdev)) {
		// Dentries first, so that their inodes can go.
		shrink_dcache_sb(sb);
		res = invalidate_inodes(sb, kill_dirty) ? 1 : 0;
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}
EXPORT_SYMBOL(__invalidate_device);

// Drops what was cached of the old medium or size; a partitionable disk
// is rescanned at its next open.
static void flush_disk(struct block_device *bdev, bool kill_dirty)
{
	if (__invalidate_device(bdev, kill_dirty)) {
		char name[BDEVNAME_SIZE] = "";
		if (bdev->bd_disk)
			disk_name(bdev->bd_disk, 0, name);
		pr_warn("VFS: busy inodes on changed media or resized disk %s\n", name);
	}
	if (!bdev->bd_disk)
		return;
	if (disk_part_scan_enabled(bdev->bd_disk))
		bdev->bd_invalidated = 1;
}

int check_disk_change(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *bdops = disk->fops;
	unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return 0;
	flush_disk(bdev, true);
	if (bdops->revalidate_disk)
		bdops->revalidate_disk(disk);
	return 1;
}
EXPORT_SYMBOL(check_disk_change);

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
	const loff_t disk_size = static_cast<loff_t>(get_capacity(disk)) << 9;
	const loff_t bdev_size = i_size_read(bdev->bd_inode);
	if (disk_size == bdev_size)
		return;
	char name[BDEVNAME_SIZE];
	disk_name(disk, 0, name);
	pr_info("%s: detected capacity change from %lld to %lld\n", name, static_cast<long long>(bdev_size),
		static_cast<long long>(disk_size));
	i_size_write(bdev->bd_inode, disk_size);
	flush_disk(bdev, false);
}
EXPORT_SYMBOL(check_disk_size_change);

int revalidate_disk(struct gendisk *disk)
{
	int ret = 0;
	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return ret;
	{
		MutexGuard guard(bdev->bd_mutex);
		check_disk_size_change(disk, bdev);
		bdev->bd_invalidated = 0;
	}
	bdput(bdev);
	return ret;
}
EXPORT_SYMBOL(revalidate_disk);

const char *bdevname(struct block_device *bdev, char *buf)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk) {
		snprintf(buf, 16, "%u:%u", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
		return buf;
	}
	if (bdev->bd_part && bdev->bd_part->partno)
		snprintf(buf, DISK_NAME_LEN + 16, "%s%d", disk->disk_name, bdev->bd_part->partno);
	else
		snprintf(buf, DISK_NAME_LEN + 16, "%s", disk->disk_name);
	return buf;
}
EXPORT_SYMBOL(bdevname);

// Calls func for every device whose page cache holds pages, walking the
// device inodes.
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
	for_each_cached_inode(blockdev_superblock, [&](struct inode *inode) { func(&BDEV_I(inode)->bdev, arg); });
}

static void do_thaw_one(struct super_block *sb, void *)
{
	char b[BDEVNAME_SIZE];
	while (sb->s_bdev && !thaw_bdev(sb->s_bdev, sb))
		printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(sb->s_bdev, b));
}

static void do_thaw_all(struct work_struct *work)
{
	iterate_supers(do_thaw_one, nullptr);
	kfree(work);
	printk(KERN_WARNING "Emergency Thaw complete\n");
}

// Thaws every frozen file system from a work item (the system request
// key's last resort).
void emergency_thaw_all(void)
{
	auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}

void __init bdev_cache_init(void)
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, init_once);
	int err = register_filesystem(&bd_type);
	if (err)
		panic("Cannot register bdev pseudo-fs");
	struct vfsmount *bd_mnt = kern_mount(&bd_type);
	if (IS_ERR(bd_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = bd_mnt->mnt_sb;
}

} // extern "C"
