// Partition scanning and partition devices: a scan drops a disk's
// partitions and asks the partition-table readers (partitions/check.cpp),
// in a fixed order, whether they recognise the disk; the candidates of the
// first that does become partition devices. Partitions are also added and
// deleted one at a time.
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "partitions.h"

namespace {

bool name_ends_in_digit(const char *name)
{
	size_t n = strlen(name);
	return n && isdigit(name[n - 1]);
}

// Grows the table to hold partition `partno`. A number below 0 or one
// whose table length would not fit an int names no slot: refused before
// anything indexes the table with it.
int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *old_ptbl = disk->part_tbl;
	if (partno < 0 || partno == INT_MAX)
		return -EINVAL;
	int target = partno + 1;
	int max_parts = disk_max_parts(disk);
	if (max_parts && target > max_parts)
		return -EINVAL;
	if (target <= old_ptbl->len)
		return 0;
	size_t size = sizeof(struct disk_part_tbl) + static_cast<size_t>(target) * sizeof(struct hd_struct *);
	auto *new_ptbl = static_cast<struct disk_part_tbl *>(kzalloc(size, GFP_KERNEL));
	if (!new_ptbl)
		return -ENOMEM;
	new_ptbl->len = target;
	for (int i = 0; i < old_ptbl->len; i++)
		new_ptbl->part[i] = old_ptbl->part[i];
	// Readers walk the table under RCU: the new one is published whole,
	// and the old one is freed only when no reader can still hold it.
	rcu_assign_pointer(disk->part_tbl, new_ptbl);
	old_ptbl->last_lookup = nullptr;
	synchronize_rcu();
	kfree(old_ptbl);
	return 0;
}

ssize_t whole_disk_show(struct device *, struct device_attribute *, char *) { return 0; }
struct device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

// Drops every partition; -EBUSY while one is open.
int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (bdev->bd_part_count)
		return -EBUSY;
	int res = invalidate_partition(disk, 0);
	if (res)
		return res;
	for (int p = 1; p < disk->part_tbl->len; p++)
		delete_partition(disk, p);
	return 0;
}

bool disk_unlock_native_capacity(struct gendisk *disk)
{
	const struct block_device_operations *bdops = disk->fops;
	if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
		printk("enabling native capacity\n");
		bdops->unlock_native_capacity(disk);
		disk->flags |= GENHD_FL_NATIVE_CAPACITY;
		return true;
	}
	printk("truncated\n");
	return false;
}

// The last reference to a deleted partition is gone.
void free_partition(struct hd_struct *part)
{
	// Lookups under RCU may still hold the record.
	synchronize_sched();
	part->start_sect = 0;
	part->nr_sects = 0;
	memset(&part->dkstats, 0, sizeof(part->dkstats));
	put_device(part_to_dev(part));
}

void free_partition_work(struct work_struct *work)
{
	free_partition(container_of(work, struct hd_struct, free_work));
}

} // namespace

extern "C" {

const char *__bdevname(dev_t dev, char *buffer)
{
	snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}
EXPORT_SYMBOL(__bdevname);

unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	struct page *page = read_mapping_page(mapping, static_cast<pgoff_t>(n >> (PAGE_SHIFT - 9)), nullptr);
	if (!IS_ERR(page)) {
		if (PageError(page)) {
			page_cache_release(page);
		} else {
			p->v = page;
			return static_cast<unsigned char *>(page_address(page)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
		}
	}
	p->v = nullptr;
	return nullptr;
}
EXPORT_SYMBOL(read_dev_sector);

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				struct partition_meta_info *info)
{
	int err = disk_expand_part_tbl(disk, partno);
	if (err)
		return ERR_PTR<struct hd_struct>(err);
	struct disk_part_tbl *ptbl = disk->part_tbl;
	if (ptbl->part[partno])
		return ERR_PTR<struct hd_struct>(-EBUSY);
	auto *p = static_cast<struct hd_struct *>(kzalloc(sizeof(struct hd_struct), GFP_KERNEL));
	if (!p)
		return ERR_PTR<struct hd_struct>(-ENOMEM);
	p->start_sect = start;
	p->nr_sects = len;
	p->partno = partno;
	INIT_WORK(&p->free_work, free_partition_work);
	p->policy = disk->part0.policy;

	// Alignment of the partition's start against the device's granule.
	struct queue_limits *lim = &disk->queue->limits;
	unsigned int granularity = max(lim->physical_block_size, lim->io_min);
	if (granularity) {
		unsigned int alignment = static_cast<unsigned int>(start % (granularity >> 9)) << 9;
		p->alignment_offset = (granularity + lim->alignment_offset - alignment) % granularity;
	}
	if (lim->max_discard_sectors && lim->discard_granularity >= 512) {
		unsigned int g = lim->discard_granularity >> 9;
		unsigned int a = lim->discard_alignment >> 9;
		p->discard_alignment = ((g + a - static_cast<unsigned int>(start % g)) % g) << 9;
	}
	if (info) {
		p->info = kmemdup(info, sizeof(*info), GFP_KERNEL);
		if (!p->info) {
			kfree(p);
			return ERR_PTR<struct hd_struct>(-ENOMEM);
		}
	}

	struct device *ddev = disk_to_dev(disk);
	struct device *pdev = part_to_dev(p);
	const char *dname = dev_name(ddev);
	if (name_ends_in_digit(dname))
		dev_set_name(pdev, "%sp%d", dname, partno);
	else
		dev_set_name(pdev, "%s%d", dname, partno);
	device_initialize(pdev);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = ddev;

	dev_t devt;
	err = blk_alloc_devt(p, &devt);
	if (err) {
		put_device(pdev);
		return ERR_PTR<struct hd_struct>(err);
	}
	pdev->devt = devt;
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err) {
		put_device(pdev);
		return ERR_PTR<struct hd_struct>(err);
	}
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	pdev->kobj.uevent_suppress = 0;
	auto undo_add = [&](int error) {
		kobject_put(p->holder_dir);
		device_del(pdev);
		put_device(pdev);
		return ERR_PTR<struct hd_struct>(error);
	};
	if (!p->holder_dir)
		return undo_add(-ENOMEM);
	// A partition is traced through its own "trace" directory, as its
	// disk is.
	err = blk_trace_init_sysfs(pdev);
	if (err)
		return undo_add(err);
	if ((flags & PART_FLAG_WHOLEDISK) && (err = device_create_file(pdev, &dev_attr_whole_disk))) {
		blk_trace_remove_sysfs(pdev);
		return undo_add(err);
	}
	ptbl->part[partno] = p;
	if (!ddev->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	atomic_set(&p->ref, 1);
	return p;
}
EXPORT_SYMBOL(add_partition);

void delete_partition(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *ptbl = disk->part_tbl;
	if (partno < 0 || partno >= ptbl->len)
		return;
	struct hd_struct *part = ptbl->part[partno];
	if (!part)
		return;
	// The slot, then the cache, ordered: see disk_map_sector_rcu.
	WRITE_ONCE(ptbl->part[partno], nullptr);
	smp_mb();
	WRITE_ONCE(ptbl->last_lookup, nullptr);
	kobject_put(part->holder_dir);
	blk_trace_remove_sysfs(part_to_dev(part));
	device_del(part_to_dev(part));
	// Requests still accounted to it keep it until they end.
	if (atomic_dec_and_test(&part->ref))
		free_partition(part);
}
EXPORT_SYMBOL(delete_partition);

void hd_struct_put(struct hd_struct *part)
{
	// The whole disk's record lives as long as the disk.
	if (atomic_dec_and_test(&part->ref) && part->partno)
		schedule_work(&part->free_work);
}
EXPORT_SYMBOL(hd_struct_put);

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	for (;;) {
		int res = drop_partitions(disk, bdev);
		if (res)
			return res;
		if (disk->fops && disk->fops->revalidate_disk)
			disk->fops->revalidate_disk(disk);
		loff_t size = static_cast<loff_t>(get_capacity(disk)) << 9;
		if (i_size_read(bdev->bd_inode) != size)
			bd_set_size(bdev, size);
		bdev->bd_invalidated = 0;
		if (!get_capacity(disk))
			return 0;
		int err;
		struct parsed_partitions *state = check_partition(disk, bdev, &err);
		if (!state) {
			if (!err)
				return 0;
			if (err == -ENOSPC) {
				printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
				if (disk_unlock_native_capacity(disk))
					continue;
			}
			return -EIO;
		}
		if (state->access_beyond_eod) {
			printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
			if (disk_unlock_native_capacity(disk)) {
				free_partitions(state);
				continue;
			}
		}
		kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
		int highest = 0;
		for (int p = 1; p < state->limit; p++)
			if (state->parts[p].size)
				highest = p;
		disk_expand_part_tbl(disk, highest);
		bool restart = false;
		for (int p = 1; p < state->limit && !restart; p++) {
			sector_t from = state->parts[p].from;
			sector_t sz = state->parts[p].size;
			if (!sz)
				continue;
			sector_t cap = get_capacity(disk);
			if (from >= cap) {
				printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
				       static_cast<unsigned long long>(from));
				restart = disk_unlock_native_capacity(disk);
				continue;
			}
			if (sz > cap - from) {
				printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
				       static_cast<unsigned long long>(sz));
				if ((restart = disk_unlock_native_capacity(disk)))
					continue;
				sz = cap - from;
			}
			struct hd_struct *part = add_partition(disk, p, from, sz, state->parts[p].flags,
							       state->parts[p].has_info ? &state->parts[p].info : nullptr);
			if (IS_ERR(part))
				printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
		}
		free_partitions(state);
		if (!restart)
			return 0;
	}
}

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (!bdev->bd_invalidated)
		return 0;
	int res = drop_partitions(disk, bdev);
	if (res)
		return res;
	set_capacity(disk, 0);
	bd_set_size(bdev, 0);
	bdev->bd_invalidated = 0;
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	return 0;
}

} // extern "C"
