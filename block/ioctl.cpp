// Block special-file ioctls: sizes, block sizes, read-only state,
// read-ahead, flushing buffers, the queue limits, geometry, discarding
// and zeroing ranges, re-reading the partition table and editing
// partitions; the 32-bit entry translates the commands whose records
// differ. Commands the block layer does not know go to the driver.
#include <uapi/varno/blk_ioctl.h>
#include <uapi/varno/blkpg.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/hdreg.h>
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "blk-lib-rules.h"
#include "blk.h"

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
			fsync_bdev(bdevp);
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
		struct hd_struct *part = add_partition(disk, p.pno, start, length, PART_FLAG_NONE, nullptr);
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
	MutexGuard guard(bdev->bd_mutex, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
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
	fsync_bdev(bdev);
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

// Discard, secure discard and zero-out of a byte range read from user
// space. A range that is misaligned, wraps or runs past the end is refused
// before any bio is issued.
int blk_range_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	if (!(mode & FMODE_WRITE))
		return -EBADF;
	u64 range[2];
	if (copy_from_user(range, reinterpret_cast<const void __user *>(arg), sizeof(range)))
		return -EFAULT;
	blk_lib_rules::sector_range r;
	int ret = blk_lib_rules::range_to_sectors(range[0], range[1], static_cast<u64>(i_size_read(bdev->bd_inode)), &r);
	if (ret || !r.nr_sects)
		return ret;
	// The device's cache must not keep the old data: dirty pages of the
	// range go out first (they would land over the new contents later),
	// and the cached copies go before and after.
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	const loff_t first = static_cast<loff_t>(r.sector << 9);
	const loff_t last = first + static_cast<loff_t>(r.nr_sects << 9) - 1;
	ret = filemap_write_and_wait_range(mapping, first, last);
	if (ret)
		return ret;
	const auto drop_cached = [&] {
		if (mapping->nrpages)
			invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(first >> PAGE_SHIFT),
						      static_cast<pgoff_t>(last >> PAGE_SHIFT));
	};
	drop_cached();
	if (cmd == BLKZEROOUT)
		ret = blkdev_issue_zeroout(bdev, r.sector, r.nr_sects, GFP_KERNEL);
	else
		ret = blkdev_issue_discard(bdev, r.sector, r.nr_sects, GFP_KERNEL,
					   cmd == BLKSECDISCARD ? BLKDEV_DISCARD_SECURE : 0);
	drop_cached();
	return ret;
}

// The driver's geometry, `start` preset to the partition's first sector.
int blk_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk->fops->getgeo)
		return -ENOTTY;
	*geo = {};
	geo->start = bdev->bd_part ? bdev->bd_part->start_sect : 0;
	return disk->fops->getgeo(bdev, geo);
}

// -1 on a misaligned queue; a partition answers its own offset from the
// device's alignment, a whole disk the queue's.
int blkdev_alignment_offset(struct block_device *bdev, struct request_queue *q)
{
	if (q && q->limits.misaligned)
		return -1;
	if (bdev != bdev->bd_contains && bdev->bd_part)
		return static_cast<int>(bdev->bd_part->alignment_offset);
	return q ? static_cast<int>(q->limits.alignment_offset) : 0;
}

int blkdev_getgeo(struct block_device *bdev, unsigned long arg)
{
	if (!arg)
		return -EINVAL;
	struct hd_geometry geo;
	int ret = blk_getgeo(bdev, &geo);
	if (ret)
		return ret;
	if (copy_to_user(reinterpret_cast<void __user *>(arg), &geo, sizeof(geo)))
		return -EFAULT;
	return 0;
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
		return put_value<int>(arg, blkdev_alignment_offset(bdev, q));
	case BLKPBSZGET:
		return put_value<unsigned int>(arg, q ? queue_physical_block_size(q) : 512);
	case BLKDISCARDZEROES:
		return put_value<unsigned int>(arg, q && blk_queue_flag(q, QUEUE_FLAG_DISCARD) && q->limits.discard_zeroes_data);
	case BLKROTATIONAL:
		return put_value<unsigned short>(arg, q && !blk_queue_flag(q, QUEUE_FLAG_NONROT));
	case BLKDISCARD:
	case BLKSECDISCARD:
	case BLKZEROOUT:
		return blk_range_ioctl(bdev, mode, cmd, arg);
	case HDIO_GETGEO:
		return blkdev_getgeo(bdev, arg);
	case BLK_TRACE_IOC_SETUP:
	case BLK_TRACE_IOC_SETUP32:
	case BLK_TRACE_IOC_START:
	case BLK_TRACE_IOC_STOP:
	case BLK_TRACE_IOC_TEARDOWN:
		return blk_trace_ioctl(bdev, cmd, reinterpret_cast<char __user *>(arg));
	default:
		(void)disk;
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}
EXPORT_SYMBOL(blkdev_ioctl);

// ---- 32-bit processes ----

namespace {

unsigned long compat_arg(unsigned long arg) { return static_cast<unsigned long>(static_cast<u32>(arg)); }

struct compat_blkpg_ioctl_arg {
	s32 op;
	s32 flags;
	s32 datalen;
	u32 data;
};
static_assert(sizeof(compat_blkpg_ioctl_arg) == 16, "32-bit blkpg argument layout");

// The native record is built in kernel memory and handed on with the
// address limit widened; its `data` still names the caller's memory.
int compat_blkpg_ioctl(struct block_device *bdev, fmode_t mode, unsigned long uarg)
{
	compat_blkpg_ioctl_arg a32;
	if (copy_from_user(&a32, reinterpret_cast<const void __user *>(uarg), sizeof(a32)))
		return -EFAULT;
	struct blkpg_ioctl_arg a = {a32.op, a32.flags, a32.datalen,
				    reinterpret_cast<void __user *>(static_cast<unsigned long>(a32.data))};
	KernelAddrLimitGuard kernel_ds;
	return blkdev_ioctl(bdev, mode, BLKPG, reinterpret_cast<unsigned long>(&a));
}

int compat_getgeo(struct block_device *bdev, unsigned long uarg)
{
	if (!uarg)
		return -EINVAL;
	struct hd_geometry geo;
	int ret = blk_getgeo(bdev, &geo);
	if (ret)
		return ret;
	auto *ugeo = reinterpret_cast<struct compat_hd_geometry __user *>(uarg);
	if (copy_to_user(ugeo, &geo, 4) || put_user(static_cast<u32>(geo.start), &ugeo->start))
		return -EFAULT;
	return 0;
}

// A native query answered into a kernel word, stored with the 32-bit width.
template <typename Out, typename Native>
int compat_query(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long uarg)
{
	Native v{};
	int ret;
	{
		KernelAddrLimitGuard kernel_ds;
		ret = blkdev_ioctl(bdev, mode, cmd, reinterpret_cast<unsigned long>(&v));
	}
	if (ret)
		return ret;
	return put_value<Out>(uarg, static_cast<Out>(v));
}

// ATA queries whose answer the driver writes as an unsigned long.
constexpr unsigned int compat_ata_queries[] = {0x0302, 0x0304, 0x0308, 0x0309, 0x030A, 0x030B,
					       0x030C, 0x030E, 0x030F, 0x0310, 0x031A};

// Driver commands whose argument is the same for both widths.
struct cmd_span {
	unsigned int first;
	unsigned int last;
};
constexpr cmd_span compat_unchanged[] = {
	{0x030D, 0x030D}, {0x031E, 0x031F}, {0x0321, 0x0327}, {0x0329, 0x0329}, {0x032B, 0x032D},
	{0x032F, 0x0330}, {0x1266, 0x1266}, {0x5301, 0x530D}, {0x530F, 0x5319}, {0x5320, 0x5323},
	{0x5325, 0x5329}, {0x5330, 0x5331}, {0x5390, 0x5392}, {0x0241, 0x0241}, {0x0245, 0x0247},
	{0x0249, 0x024B}, {0x0254, 0x0254}, {0x0256, 0x0256}, {0x0258, 0x025A}, {0x400C0248, 0x400C0248},
	{0x4014024C, 0x4014024C}, {0x8014020E, 0x8014020E}, {0x8010020F, 0x8010020F},
};

template <typename T, size_t N, typename F> bool any_of(const T (&table)[N], F pred)
{
	for (const T &e : table)
		if (pred(e))
			return true;
	return false;
}

// Records of drive types the block layer does not implement itself, whose
// 32-bit layout differs: converted field by field. Toward the native
// record narrower values are zero- or sign-extended and addresses
// zero-extended; toward the 32-bit record values are truncated. Fields of
// equal width are copied unchanged.
struct compat_field {
	u8 native_off;
	u8 compat_off;
	u8 native_width;
	u8 compat_width;
	bool is_signed;
};

struct compat_record {
	const compat_field *fields;
	unsigned int nr_fields;
	unsigned int native_size;
	unsigned int compat_size;
};

template <size_t N>
constexpr compat_record record_of(const compat_field (&f)[N], unsigned int native_size, unsigned int compat_size)
{
	return {f, N, native_size, compat_size};
}

constexpr compat_field floppy_struct_fields[] = {
	{0, 0, 20, 20, false}, // size, sect, head, track, stretch
	{20, 20, 4, 4, false}, // gap, rate, spec1, fmt_gap
	{24, 24, 8, 4, false}, // name
};
constexpr compat_field floppy_drive_params_fields[] = {
	{0, 0, 1, 1, true},	 // cmos
	{8, 4, 8, 4, false},	 // max_dtr
	{16, 8, 8, 4, false},	 // hlt
	{24, 12, 8, 4, false},	 // hut
	{32, 16, 8, 4, false},	 // srt
	{40, 20, 8, 4, false},	 // spinup
	{48, 24, 8, 4, false},	 // spindown
	{56, 28, 4, 4, false},	 // spindown_offset, select_delay, rps, tracks
	{64, 32, 8, 4, false},	 // timeout
	{72, 36, 1, 1, false},	 // interleave_sect
	{76, 40, 20, 20, false}, // max_errors
	{96, 60, 2, 2, false},	 // flags, read_track
	{98, 62, 16, 16, false}, // autodetect
	{116, 80, 4, 4, true},	 // checkfreq
	{120, 84, 4, 4, true},	 // native_format
};
constexpr compat_field floppy_drive_struct_fields[] = {
	{0, 0, 8, 1, false},   // flags, to its low byte
	{8, 4, 8, 4, false},   // spinup_date
	{16, 8, 8, 4, false},  // select_date
	{24, 12, 8, 4, false}, // first_read_date
	{32, 16, 8, 8, false}, // probed_format, track, maxblock, maxtrack
	{40, 24, 16, 16, false}, // generation, keep_data, fd_ref, fd_device
	{56, 40, 8, 4, true},  // last_checked
	{64, 44, 8, 4, false}, // dmabuf
	{72, 48, 4, 4, true},  // bufblocks
};
constexpr compat_field floppy_fdc_state_fields[] = {
	{0, 0, 14, 14, false}, // spec1, spec2, dtr, version, dor
	{16, 16, 8, 4, false}, // address
	{24, 20, 4, 4, false}, // the bit-field word
	{28, 24, 4, 4, false}, // driver_version
	{32, 28, 4, 4, false}, // track
};
constexpr compat_field floppy_write_errors_fields[] = {
	{0, 0, 4, 4, false},   // write_errors
	{8, 4, 8, 4, false},   // first_error_sector
	{16, 8, 4, 4, true},   // first_error_generation
	{24, 12, 8, 4, false}, // last_error_sector
	{32, 16, 4, 4, true},  // last_error_generation
	{36, 20, 4, 4, false}, // badness
};
constexpr compat_field cdrom_read_audio_fields[] = {
	{0, 0, 12, 12, false}, // address, address format, frame count
	{16, 12, 8, 4, false}, // buf
};
constexpr compat_field cdrom_generic_command_fields[] = {
	{0, 0, 12, 12, false}, // cmd
	{16, 12, 8, 4, false}, // buffer
	{24, 16, 8, 8, false}, // buflen, stat
	{32, 24, 8, 4, false}, // sense
	{40, 28, 1, 1, false}, // data_direction
	{44, 32, 8, 8, false}, // quiet, timeout
	{56, 40, 8, 4, false}, // reserved[0]
};

constexpr bool fits(const compat_record &r)
{
	for (unsigned int i = 0; i < r.nr_fields; i++) {
		const compat_field &f = r.fields[i];
		if (f.native_off + f.native_width > r.native_size || f.compat_off + f.compat_width > r.compat_size ||
		    f.native_width < f.compat_width || r.compat_size > 128)
			return false;
	}
	return true;
}

constexpr compat_record floppy_struct_record = record_of(floppy_struct_fields, 32, 28);
constexpr compat_record floppy_drive_params_record = record_of(floppy_drive_params_fields, 128, 88);
constexpr compat_record floppy_drive_struct_record = record_of(floppy_drive_struct_fields, 80, 52);
constexpr compat_record floppy_fdc_state_record = record_of(floppy_fdc_state_fields, 40, 32);
constexpr compat_record floppy_write_errors_record = record_of(floppy_write_errors_fields, 40, 24);
constexpr compat_record cdrom_read_audio_record = record_of(cdrom_read_audio_fields, 24, 16);
constexpr compat_record cdrom_generic_command_record = record_of(cdrom_generic_command_fields, 64, 44);
static_assert(fits(floppy_struct_record) && fits(floppy_drive_params_record) && fits(floppy_drive_struct_record) &&
		      fits(floppy_fdc_state_record) && fits(floppy_write_errors_record) &&
		      fits(cdrom_read_audio_record) && fits(cdrom_generic_command_record),
	      "32-bit record layouts");

void compat_to_native(const compat_record &r, const unsigned char *c, unsigned char *n)
{
	for (unsigned int i = 0; i < r.nr_fields; i++) {
		const compat_field &f = r.fields[i];
		if (f.native_width == f.compat_width) {
			memcpy(n + f.native_off, c + f.compat_off, f.native_width);
			continue;
		}
		u64 v = 0;
		memcpy(&v, c + f.compat_off, f.compat_width);
		const unsigned int bits = f.compat_width * 8U;
		if (f.is_signed && (v >> (bits - 1)) & 1)
			v |= ~0ULL << bits;
		memcpy(n + f.native_off, &v, f.native_width);
	}
}

void native_to_compat(const compat_record &r, const unsigned char *n, unsigned char *c)
{
	for (unsigned int i = 0; i < r.nr_fields; i++) {
		const compat_field &f = r.fields[i];
		memcpy(c + f.compat_off, n + f.native_off, f.compat_width); // little-endian: the low bytes
	}
}

enum class compat_dir { set, get };
struct compat_translation {
	unsigned int cmd32;
	unsigned int cmd;
	const compat_record *record;
	compat_dir dir;
};
constexpr compat_translation floppy_translations[] = {
	{0x401C0242, 0x40200242, &floppy_struct_record, compat_dir::set},
	{0x401C0243, 0x40200243, &floppy_struct_record, compat_dir::set},
	{0x801C0204, 0x80200204, &floppy_struct_record, compat_dir::get},
	{0x40580290, 0x40800290, &floppy_drive_params_record, compat_dir::set},
	{0x80580211, 0x80800211, &floppy_drive_params_record, compat_dir::get},
	{0x80340212, 0x80500212, &floppy_drive_struct_record, compat_dir::get},
	{0x80340213, 0x80500213, &floppy_drive_struct_record, compat_dir::get},
	{0x80200215, 0x80280215, &floppy_fdc_state_record, compat_dir::get},
	{0x80180217, 0x80280217, &floppy_write_errors_record, compat_dir::get},
};

// A translated command: the native record in kernel memory, handed to the
// driver with the address limit widened.
long compat_translated_ioctl(struct block_device *bdev, fmode_t mode, const compat_translation &t,
			     unsigned long uarg)
{
	const compat_record &r = *t.record;
	auto *native = static_cast<unsigned char *>(kzalloc(r.native_size, GFP_KERNEL));
	if (!native)
		return -ENOMEM;
	unsigned char compat[128];
	long ret = 0;
	if (t.dir == compat_dir::set) {
		if (copy_from_user(compat, reinterpret_cast<const void __user *>(uarg), r.compat_size))
			ret = -EFAULT;
		else
			compat_to_native(r, compat, native);
	}
	if (!ret) {
		KernelAddrLimitGuard kernel_ds;
		ret = __blkdev_driver_ioctl(bdev, mode, t.cmd, reinterpret_cast<unsigned long>(native));
	}
	if (!ret && t.dir == compat_dir::get) {
		memset(compat, 0, sizeof(compat));
		native_to_compat(r, native, compat);
		if (copy_to_user(reinterpret_cast<void __user *>(uarg), compat, r.compat_size))
			ret = -EFAULT;
	}
	kfree(native);
	return ret;
}

// A CD command whose record carries addresses: the native record is built
// in kernel memory; the addresses in it still name the caller's memory.
long compat_cdrom_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, const compat_record &r,
			unsigned long uarg)
{
	unsigned char compat[64], native[64] = {};
	if (copy_from_user(compat, reinterpret_cast<const void __user *>(uarg), r.compat_size))
		return -EFAULT;
	compat_to_native(r, compat, native);
	KernelAddrLimitGuard kernel_ds;
	return __blkdev_driver_ioctl(bdev, mode, cmd, reinterpret_cast<unsigned long>(native));
}

// The commands of drive types the block layer does not implement itself.
long compat_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long uarg)
{
	if (any_of(compat_ata_queries, [cmd](unsigned int c) { return c == cmd; })) {
		unsigned long kval = 0;
		int ret;
		{
			KernelAddrLimitGuard kernel_ds;
			ret = __blkdev_driver_ioctl(bdev, mode, cmd, reinterpret_cast<unsigned long>(&kval));
		}
		if (ret)
			return ret;
		return put_value<u32>(uarg, static_cast<u32>(kval));
	}
	for (const compat_translation &t : floppy_translations)
		if (t.cmd32 == cmd)
			return compat_translated_ioctl(bdev, mode, t, uarg);
	if (cmd == 0x530E)
		return compat_cdrom_ioctl(bdev, mode, cmd, cdrom_read_audio_record, uarg);
	if (cmd == 0x5393)
		return compat_cdrom_ioctl(bdev, mode, cmd, cdrom_generic_command_record, uarg);
	if (any_of(compat_unchanged, [cmd](const cmd_span &s) { return cmd >= s.first && cmd <= s.last; }))
		return __blkdev_driver_ioctl(bdev, mode, cmd, uarg);
	return -ENOIOCTLCMD;
}

} // namespace

// The 32-bit commands with the argument already widened to a native
// address (`arg`, and `uarg` for the pointer-taking ones).
long compat_blkdev_ioctl_widened(struct file *file, unsigned int cmd, unsigned long arg, unsigned long uarg)
{
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev->bd_disk;
	fmode_t mode = file->f_mode;
	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;

	switch (cmd) {
	case HDIO_GETGEO:
		return compat_getgeo(bdev, uarg);
	case BLKPBSZGET:
	case BLKIOMIN:
	case BLKIOOPT:
	case BLKDISCARDZEROES:
		return compat_query<u32, unsigned int>(bdev, mode, cmd, uarg);
	case BLKALIGNOFF:
	case BLKROGET:
	case BLKSSZGET:
		return compat_query<s32, int>(bdev, mode, cmd, uarg);
	case BLKFLSBUF:
	case BLKROSET:
	case BLKDISCARD:
	case BLKSECDISCARD:
	case BLKZEROOUT:
	case BLKRRPART:
		return blkdev_ioctl(bdev, mode, cmd, uarg);
	case BLKBSZSET_32:
		return blkdev_ioctl(bdev, mode, BLKBSZSET, uarg);
	case BLKPG:
		return compat_blkpg_ioctl(bdev, mode, uarg);
	case BLKRAGET:
	case BLKFRAGET:
		if (!uarg)
			return -EINVAL;
		return compat_query<u32, long>(bdev, mode, cmd, uarg);
	case BLKBSZGET_32:
		return put_value<s32>(uarg, static_cast<s32>(bdev->bd_block_size));
	case BLKSECTGET:
	case BLKROTATIONAL:
		return compat_query<u16, unsigned short>(bdev, mode, cmd, uarg);
	case BLKRASET:
	case BLKFRASET:
		return blkdev_ioctl(bdev, mode, cmd, arg);
	case BLKGETSIZE: {
		// Devices of 2^32 sectors or more cannot answer in 32 bits.
		const u64 sectors = static_cast<u64>(i_size_read(bdev->bd_inode)) >> 9;
		if (sectors > 0xFFFFFFFFULL)
			return -EFBIG;
		return put_value<u32>(uarg, static_cast<u32>(sectors));
	}
	case BLKGETSIZE64_32:
		return put_value<u64>(uarg, static_cast<u64>(i_size_read(bdev->bd_inode)));
	case BLK_TRACE_IOC_SETUP32:
	case BLK_TRACE_IOC_START:
	case BLK_TRACE_IOC_STOP:
	case BLK_TRACE_IOC_TEARDOWN:
		return blkdev_ioctl(bdev, mode, cmd, uarg);
	default: {
		long ret = -ENOIOCTLCMD;
		if (disk->fops->compat_ioctl)
			ret = disk->fops->compat_ioctl(bdev, mode, cmd, uarg);
		if (ret == -ENOIOCTLCMD)
			ret = compat_driver_ioctl(bdev, mode, cmd, uarg);
		return ret;
	}
	}
}

extern "C" long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return compat_blkdev_ioctl_widened(file, cmd, arg, compat_arg(arg));
}
EXPORT_SYMBOL(compat_blkdev_ioctl);
