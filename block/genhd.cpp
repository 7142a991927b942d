// Disks and block device numbers: registered block majors, the map from
// device numbers to disks, extended numbers under major 259, and the life
// of a disk from alloc_disk through add_disk and del_gendisk to its
// release.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/kobj_map.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "../drivers/base/base.h"

namespace {

constexpr int BLKDEV_MAJOR_HASH_SIZE = 255;

struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
};

constinit struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
constinit DEFINE_MUTEX(block_class_lock); // major_names and the region map
struct kobj_map *bdev_map;
struct kobject *block_depr; // /sys/block

constinit DEFINE_SPINLOCK(ext_devt_lock); // ext_devt_idr
DEFINE_IDR(ext_devt_idr);

int major_to_index(unsigned int major) { return static_cast<int>(major % BLKDEV_MAJOR_HASH_SIZE); }

struct kobject *exact_match(dev_t, int *, void *data)
{
	auto *p = static_cast<struct gendisk *>(data);
	return &disk_to_dev(p)->kobj;
}

int exact_lock(dev_t, void *data)
{
	auto *p = static_cast<struct gendisk *>(data);
	return get_disk(p) ? 0 : -1;
}

struct kobject *base_probe(dev_t devt, int *, void *)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);
	blk_free_devt(dev->devt);
	kfree(disk->part_tbl);
	if (disk->queue)
		blk_put_queue(disk->queue);
	kfree(disk);
}

char *block_devnode(struct device *dev, u16 *mode, kuid_t *, kgid_t *)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (disk->devnode)
		return disk->devnode(disk, mode);
	return nullptr;
}

void part_release(struct device *dev)
{
	struct hd_struct *part = dev_to_part(dev);
	blk_free_devt(dev->devt);
	kfree(part->info);
	kfree(part);
}

void register_disk(struct gendisk *disk)
{
	struct device *ddev = disk_to_dev(disk);
	ddev->parent = disk->driverfs_dev;
	dev_set_name(ddev, "%s", disk->disk_name);
	if (device_add(ddev))
		return;
	if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
		device_del(ddev);
		return;
	}
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (!disk_part_scan_enabled(disk) || !get_capacity(disk))
		return;
	// Opening the whole disk scans it for partitions.
	struct block_device *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return;
	bdev->bd_invalidated = 1;
	if (!blkdev_get(bdev, FMODE_READ, nullptr))
		blkdev_put(bdev, FMODE_READ);
}

// The registered disks, in registration order.
constinit LIST_HEAD(disk_list);
constinit DEFINE_MUTEX(disk_list_lock);
struct disk_entry {
	struct list_head node;
	struct gendisk *disk;
};

} // namespace

struct class_ block_class = {
	.name = "block",
};

const struct device_type disk_type = {
	.name = "disk",
	.devnode = block_devnode,
	.release = disk_release,
};

const struct device_type part_type = {
	.name = "partition",
	.release = part_release,
};

extern "C" {

int register_blkdev(unsigned int major, const char *name)
{
	MutexGuard guard(block_class_lock);
	int ret = 0;
	if (major == 0) {
		int index;
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--) {
			if (!major_names[index])
				break;
		}
		if (index == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			return -EBUSY;
		}
		major = static_cast<unsigned int>(index);
		ret = index;
	}
	auto *p = static_cast<struct blk_major_name *>(kmalloc(sizeof(struct blk_major_name), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->major = static_cast<int>(major);
	strlcpy(p->name, name, sizeof(p->name));
	p->next = nullptr;
	struct blk_major_name **n;
	for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
		if ((*n)->major == static_cast<int>(major)) {
			printk("register_blkdev: cannot get major %d for %s\n", major, name);
			kfree(p);
			return -EBUSY;
		}
	}
	*n = p;
	return ret;
}
EXPORT_SYMBOL(register_blkdev);

void unregister_blkdev(unsigned int major, const char *name)
{
	MutexGuard guard(block_class_lock);
	struct blk_major_name **n;
	for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
		if ((*n)->major == static_cast<int>(major))
			break;
	}
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON(1);
		return;
	}
	struct blk_major_name *p = *n;
	*n = p->next;
	kfree(p);
}
EXPORT_SYMBOL(unregister_blkdev);

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data)
{
	kobj_map(bdev_map, devt, range, module, probe, lock, data);
}
EXPORT_SYMBOL(blk_register_region);

void blk_unregister_region(dev_t devt, unsigned long range)
{
	kobj_unmap(bdev_map, devt, range);
}
EXPORT_SYMBOL(blk_unregister_region);

int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
	struct gendisk *disk = part_to_disk(part);
	if (part->partno < disk->minors) {
		*devt = MKDEV(disk->major, disk->first_minor + part->partno);
		return 0;
	}
	idr_preload(GFP_KERNEL);
	int idx;
	{
		SpinLockGuard guard(ext_devt_lock);
		idx = idr_alloc(&ext_devt_idr, part, 0, MINORMASK + 1, GFP_NOWAIT);
	}
	idr_preload_end();
	if (idx < 0)
		return idx == -ENOSPC ? -EBUSY : idx;
	*devt = MKDEV(BLOCK_EXT_MAJOR, idx);
	return 0;
}

void blk_free_devt(dev_t devt)
{
	if (devt == MKDEV(0, 0))
		return;
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		SpinLockGuard guard(ext_devt_lock);
		idr_remove(&ext_devt_idr, static_cast<int>(MINOR(devt)));
	}
}

struct gendisk *alloc_disk(int minors)
{
	return alloc_disk_node(minors, -1);
}
EXPORT_SYMBOL(alloc_disk);

struct gendisk *alloc_disk_node(int minors, int node_id)
{
	auto *disk = static_cast<struct gendisk *>(kzalloc(sizeof(struct gendisk), GFP_KERNEL));
	if (!disk)
		return nullptr;
	disk->node_id = node_id;
	disk->part_tbl = static_cast<struct disk_part_tbl *>(
		kzalloc(sizeof(struct disk_part_tbl) + sizeof(struct hd_struct *), GFP_KERNEL));
	if (!disk->part_tbl) {
		kfree(disk);
		return nullptr;
	}
	disk->part_tbl->len = 1;
	disk->part_tbl->part[0] = &disk->part0;
	atomic_set(&disk->part0.ref, 1);
	disk->minors = minors;
	struct device *ddev = disk_to_dev(disk);
	ddev->class_ = &block_class;
	ddev->type = &disk_type;
	device_initialize(ddev);
	return disk;
}
EXPORT_SYMBOL(alloc_disk_node);

void add_disk(struct gendisk *disk)
{
	WARN_ON(disk->minors && !(disk->major || disk->first_minor));
	WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
	disk->flags |= GENHD_FL_UP;
	dev_t devt;
	int retval = blk_alloc_devt(&disk->part0, &devt);
	if (retval) {
		WARN_ON(1);
		return;
	}
	disk_to_dev(disk)->devt = devt;
	disk->major = static_cast<int>(MAJOR(devt));
	disk->first_minor = static_cast<int>(MINOR(devt));

	struct backing_dev_info *bdi = &disk->queue->backing_dev_info;
	WARN_ON(bdi_register(bdi, disk_to_dev(disk)->parent, "%u:%u", MAJOR(devt), MINOR(devt)));
	blk_register_region(devt, static_cast<unsigned long>(disk->minors), nullptr, exact_match, exact_lock,
			    disk);
	register_disk(disk);
	blk_register_queue(disk);
	WARN_ON_ONCE(!blk_get_queue(disk->queue));
	if (bdi->dev)
		WARN_ON(sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi"));

	auto *e = static_cast<struct disk_entry *>(kzalloc(sizeof(struct disk_entry), GFP_KERNEL));
	if (e) {
		e->disk = disk;
		MutexGuard guard(disk_list_lock);
		list_add_tail(&e->node, &disk_list);
	}
}
EXPORT_SYMBOL(add_disk);

void del_gendisk(struct gendisk *disk)
{
	{
		MutexGuard guard(disk_list_lock);
		struct disk_entry *e;
		list_for_each_entry(e, &disk_list, node) {
			if (e->disk == disk) {
				list_del(&e->node);
				kfree(e);
				break;
			}
		}
	}
	for (int p = disk->part_tbl->len - 1; p > 0; p--) {
		invalidate_partition(disk, p);
		delete_partition(disk, p);
	}
	invalidate_partition(disk, 0);
	set_capacity(disk, 0);
	disk->flags &= ~GENHD_FL_UP;
	sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
	bdi_unregister(&disk->queue->backing_dev_info);
	blk_unregister_queue(disk);
	blk_unregister_region(disk_devt(disk), static_cast<unsigned long>(disk->minors));
	memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
	kobject_put(disk->part0.holder_dir);
	kobject_put(disk->slave_dir);
	disk->driverfs_dev = nullptr;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));
}
EXPORT_SYMBOL(del_gendisk);

struct kobject *get_disk(struct gendisk *disk)
{
	if (!disk->fops)
		return nullptr;
	struct module *owner = disk->fops->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	struct kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
	if (!kobj) {
		module_put(owner);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL(get_disk);

void put_disk(struct gendisk *disk)
{
	if (disk)
		kobject_put(&disk_to_dev(disk)->kobj);
}
EXPORT_SYMBOL(put_disk);

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		struct kobject *kobj = kobj_lookup(bdev_map, devt, partno);
		return kobj ? dev_to_disk(kobj_to_dev(kobj)) : nullptr;
	}
	struct hd_struct *part;
	struct gendisk *disk = nullptr;
	SpinLockGuard guard(ext_devt_lock);
	part = static_cast<struct hd_struct *>(idr_find(&ext_devt_idr, static_cast<int>(MINOR(devt))));
	if (part && get_disk(part_to_disk(part))) {
		*partno = part->partno;
		disk = part_to_disk(part);
	}
	return disk;
}
EXPORT_SYMBOL(get_gendisk);

dev_t blk_lookup_devt(const char *name, int partno)
{
	struct LookupName {
		const char *name;
		int partno;
		dev_t devt;
	} want = {name, partno, 0};
	// The first disk of that name that has the partition: a number within
	// its own range, or the partition's number when it lies beyond.
	struct device *found = class_find_device(&block_class, nullptr, &want, [](struct device *dev, const void *data) {
		auto *w = static_cast<LookupName *>(const_cast<void *>(data));
		if (dev->type != &disk_type || strcmp(dev_name(dev), w->name))
			return 0;
		struct gendisk *disk = dev_to_disk(dev);
		if (w->partno < disk->minors) {
			w->devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + static_cast<unsigned int>(w->partno));
			return 1;
		}
		struct hd_struct *part = disk_get_part(disk, w->partno);
		if (!part)
			return 0;
		w->devt = part_devt(part);
		disk_put_part(part);
		return 1;
	});
	put_device(found);
	return want.devt;
}
EXPORT_SYMBOL(blk_lookup_devt);

void printk_all_partitions(void)
{
	class_for_each_device(&block_class, nullptr, nullptr, [](struct device *dev, void *) {
		if (dev->type != &disk_type)
			return 0;
		struct gendisk *disk = dev_to_disk(dev);
		if (!get_capacity(disk) || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			return 0;
		for (int i = 0; i < disk->part_tbl->len; i++) {
			struct hd_struct *part = disk_get_part(disk, i);
			if (!part)
				continue;
			if (i && !part->nr_sects) {
				disk_put_part(part);
				continue;
			}
			// The number as the boot-time list writes it.
			char devt_buf[10];
			dev_t devt = part_devt(part);
			if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
				char tmp[5];
				snprintf(tmp, sizeof(tmp), "%02x%02x", MAJOR(devt), MINOR(devt));
				snprintf(devt_buf, sizeof(devt_buf), "%-9s", tmp);
			} else {
				snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(devt), MINOR(devt));
			}
			char name[BDEVNAME_SIZE];
			auto *info = static_cast<struct partition_meta_info *>(part->info);
			printk("%s%s %10llu %s %s", i ? "  " : "", devt_buf,
			       static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(disk, i, name),
			       info ? info->uuid : "");
			if (i) {
				printk("\n");
			} else {
				struct device *parent = disk->driverfs_dev;
				if (parent && parent->driver)
					printk(" driver: %s\n", parent->driver->name);
				else
					printk(" (driver?)\n");
			}
			disk_put_part(part);
		}
		return 0;
	});
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *ptbl = disk->part_tbl;
	if (partno < 0 || partno >= ptbl->len || !ptbl->part[partno])
		return nullptr;
	get_device(part_to_dev(ptbl->part[partno]));
	return ptbl->part[partno];
}
EXPORT_SYMBOL(disk_get_part);

void disk_put_part(struct hd_struct *part)
{
	if (part)
		put_device(part_to_dev(part));
}
EXPORT_SYMBOL(disk_put_part);

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
	struct disk_part_tbl *ptbl = disk->part_tbl;
	struct hd_struct *part = ptbl->last_lookup;
	auto in_part = [](struct hd_struct *p, sector_t s) {
		return p->start_sect <= s && s < p->start_sect + p->nr_sects;
	};
	if (part && in_part(part, sector))
		return part;
	for (int i = 1; i < ptbl->len; i++) {
		part = ptbl->part[i];
		if (part && in_part(part, sector)) {
			ptbl->last_lookup = part;
			return part;
		}
	}
	return &disk->part0;
}
EXPORT_SYMBOL(disk_map_sector_rcu);

int bdev_read_only(struct block_device *bdev)
{
	return bdev && bdev->bd_part ? bdev->bd_part->policy : 0;
}
EXPORT_SYMBOL(bdev_read_only);

void set_device_ro(struct block_device *bdev, int flag)
{
	bdev->bd_part->policy = flag;
}
EXPORT_SYMBOL(set_device_ro);

void set_disk_ro(struct gendisk *disk, int flag)
{
	if (disk->part0.policy != flag) {
		char event[] = "DISK_RO=1";
		char *envp[] = {event, nullptr};
		if (!flag)
			event[8] = '0';
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
		disk->part0.policy = flag;
	}
	for (int i = 1; i < disk->part_tbl->len; i++)
		if (disk->part_tbl->part[i])
			disk->part_tbl->part[i]->policy = flag;
}
EXPORT_SYMBOL(set_disk_ro);

int invalidate_partition(struct gendisk *disk, int partno)
{
	struct block_device *bdev = bdget_disk(disk, partno);
	if (!bdev)
		return 0;
	sync_blockdev(bdev);
	invalidate_bdev(bdev);
	bdput(bdev);
	return 0;
}
EXPORT_SYMBOL(invalidate_partition);

} // extern "C"

// /proc/partitions: every registered disk and its partitions, whole.
static int show_partitions(struct seq_file *seqf, void *)
{
	seq_puts(seqf, "major minor  #blocks  name\n\n");
	MutexGuard guard(disk_list_lock);
	struct disk_entry *e;
	list_for_each_entry(e, &disk_list, node) {
		struct gendisk *sgp = e->disk;
		if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			continue;
		if ((sgp->flags & GENHD_FL_REMOVABLE) && disk_max_parts(sgp) == 0)
			continue;
		for (int i = 0; i < sgp->part_tbl->len; i++) {
			struct hd_struct *part = sgp->part_tbl->part[i];
			if (!part || (i && !part->nr_sects))
				continue;
			char name[DISK_NAME_LEN + 8];
			if (i)
				snprintf(name, sizeof(name), "%s%d", sgp->disk_name, i);
			else
				strlcpy(name, sgp->disk_name, sizeof(name));
			seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
				   static_cast<unsigned long long>(part->nr_sects >> 1), name);
		}
	}
	return 0;
}

static int partitions_open(struct inode *, struct file *file)
{
	return single_open(file, show_partitions, nullptr);
}

static const struct file_operations proc_partitions_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = single_release,
};

static int __init genhd_device_init(void)
{
	block_class.dev_kobj = sysfs_dev_block_kobj;
	int error = class_register(&block_class);
	if (error)
		return error;
	bdev_map = kobj_map_init(base_probe, &block_class_lock);
	blk_dev_init();
	register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}
subsys_initcall(genhd_device_init);

static int __init proc_genhd_init(void)
{
	proc_create("partitions", 0, nullptr, &proc_partitions_operations);
	return 0;
}
device_initcall(proc_genhd_init);
