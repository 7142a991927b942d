// Disks and block device numbers: registered block majors, the map from
// device numbers to disks, extended numbers under major 259, and the life
// of a disk from alloc_disk through add_disk and del_gendisk to its
// release.
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/random.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/kobj_map.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pm_runtime.h>
#include <varno/preempt.h>
#include <varno/jiffies.h>
#include <varno/time.h>
#include <varno/smp.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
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

// A device number as the boot-time list writes it: four hex digits
// padded to nine columns when both halves fit a byte.
constexpr size_t BDEVT_SIZE = 10;
char *bdevt_str(dev_t devt, char *buf)
{
	if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
		char tbuf[BDEVT_SIZE];
		snprintf(tbuf, BDEVT_SIZE, "%02x%02x", MAJOR(devt), MINOR(devt));
		snprintf(buf, BDEVT_SIZE, "%-9s", tbuf);
	} else {
		snprintf(buf, BDEVT_SIZE, "%03x:%05x", MAJOR(devt), MINOR(devt));
	}
	return buf;
}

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
	disk_release_events(disk);
	blk_free_devt(dev->devt);
	kfree(disk->random);
	kfree(disk->part_tbl);
	kfree(disk->part0.info);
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
	// User space hears of the disk once its partitions exist: its add
	// event, and those of the partitions the scan finds, wait until the
	// end. The scan's own change event is not sent for a new disk.
	ddev->kobj.uevent_suppress = 1;
	if (device_add(ddev))
		return;
	if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
		device_del(ddev);
		return;
	}
	// Resuming the disk or its parents must not wait on I/O to itself.
	pm_runtime_set_memalloc_noio(ddev, true);
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
		// Opening the whole disk scans it for partitions.
		if (struct block_device *bdev = bdget_disk(disk, 0)) {
			bdev->bd_invalidated = 1;
			if (!blkdev_get(bdev, FMODE_READ, nullptr))
				blkdev_put(bdev, FMODE_READ);
		}
	}
	ddev->kobj.uevent_suppress = 0;
	kobject_uevent(&ddev->kobj, KOBJ_ADD);
	struct disk_part_iter piter;
	disk_part_iter_init(&piter, disk, 0);
	while (struct hd_struct *part = disk_part_iter_next(&piter))
		kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
	disk_part_iter_exit(&piter);
}



// ---- Attributes of disks and partitions ----

template <typename... Args> ssize_t show_line(char *buf, const char *fmt, Args... args)
{
	return sprintf(buf, fmt, args...);
}

ssize_t disk_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", dev_to_disk(dev)->minors);
}

ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

ssize_t disk_removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

ssize_t disk_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", dev_to_disk(dev)->part0.policy ? 1 : 0);
}

ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct request_queue *q = dev_to_disk(dev)->queue;
	return show_line(buf, "%d\n", q->limits.misaligned ? -1 : static_cast<int>(q->limits.alignment_offset));
}

ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct request_queue *q = dev_to_disk(dev)->queue;
	return show_line(buf, "%d\n",
			 q->limits.discard_misaligned ? -1 : static_cast<int>(q->limits.discard_alignment));
}

ssize_t disk_capability_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%x\n", static_cast<unsigned int>(dev_to_disk(dev)->flags));
}

// The statistics as shown: brought up to date for what is in flight.
struct disk_stats rounded_stats(struct hd_struct *p)
{
	{
		PreemptDisableGuard guard;
		part_round_stats(smp_processor_id(), p);
	}
	return p->dkstats;
}

ssize_t part_partition_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", dev_to_part(dev)->partno);
}

ssize_t part_start_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->start_sect));
}

ssize_t part_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->nr_sects));
}

ssize_t part_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->alignment_offset));
}

ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_line(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

ssize_t part_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);
	struct disk_stats st = rounded_stats(p);
	return show_line(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", st.ios[READ], st.merges[READ],
			 static_cast<unsigned long long>(st.sectors[READ]), jiffies_to_msecs(st.ticks[READ]),
			 st.ios[WRITE], st.merges[WRITE], static_cast<unsigned long long>(st.sectors[WRITE]),
			 jiffies_to_msecs(st.ticks[WRITE]), part_in_flight(p), jiffies_to_msecs(st.io_ticks),
			 jiffies_to_msecs(st.time_in_queue));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);
	return show_line(buf, "%8u %8u\n", static_cast<unsigned int>(atomic_read(&p->in_flight[0])),
			 static_cast<unsigned int>(atomic_read(&p->in_flight[1])));
}

DEVICE_ATTR(range, 0444, disk_range_show, nullptr);
DEVICE_ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
DEVICE_ATTR(removable, 0444, disk_removable_show, nullptr);
DEVICE_ATTR(ro, 0444, disk_ro_show, nullptr);
DEVICE_ATTR(size, 0444, part_size_show, nullptr);
DEVICE_ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
DEVICE_ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
DEVICE_ATTR(capability, 0444, disk_capability_show, nullptr);
DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);

struct attribute *disk_attrs[] = {
	&dev_attr_range.attr,
	&dev_attr_ext_range.attr,
	&dev_attr_removable.attr,
	&dev_attr_ro.attr,
	&dev_attr_size.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_capability.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	nullptr,
};

const struct attribute_group disk_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = disk_attrs,
						.bin_attrs = nullptr};
const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// The partition's own readers under the same names as the disk's.
struct device_attribute part_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
struct device_attribute part_attr_start = {{"start", 0444}, part_start_show, nullptr};
struct device_attribute part_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
struct device_attribute part_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show,
						      nullptr};
struct device_attribute part_attr_discard_alignment = {{"discard_alignment", 0444}, part_discard_alignment_show,
						       nullptr};

struct attribute *part_attrs[] = {
	&part_attr_partition.attr,
	&part_attr_start.attr,
	&dev_attr_size.attr,
	&part_attr_ro.attr,
	&part_attr_alignment_offset.attr,
	&part_attr_discard_alignment.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	nullptr,
};

const struct attribute_group part_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = part_attrs,
						.bin_attrs = nullptr};
const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

} // namespace

struct class_ block_class = {
	.name = "block",
};

const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.devnode = block_devnode,
	.release = disk_release,
};

const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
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
	rand_initialize_disk(disk);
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
	disk_alloc_events(disk);

	struct backing_dev_info *bdi = &disk->queue->backing_dev_info;
	WARN_ON(bdi_register(bdi, disk_to_dev(disk)->parent, "%u:%u", MAJOR(devt), MINOR(devt)));
	blk_register_region(devt, static_cast<unsigned long>(disk->minors), nullptr, exact_match, exact_lock,
			    disk);
	register_disk(disk);
	// The disk works without its queue's sysfs entries, and del_gendisk
	// removes only what was registered.
	WARN_ON(blk_register_queue(disk));
	WARN_ON_ONCE(!blk_get_queue(disk->queue));
	if (bdi->dev)
		WARN_ON(sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi"));
	disk_add_events(disk);
}
EXPORT_SYMBOL(add_disk);

void del_gendisk(struct gendisk *disk)
{
	disk_del_events(disk);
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
	disk->part0.stamp = 0;
	kobject_put(disk->part0.holder_dir);
	kobject_put(disk->slave_dir);
	disk->driverfs_dev = nullptr;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	pm_runtime_set_memalloc_noio(disk_to_dev(disk), false);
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
		struct disk_part_iter piter;
		disk_part_iter_init(&piter, disk, PART_ITER_INCL_PART0);
		while (struct hd_struct *part = disk_part_iter_next(&piter)) {
			bool is_part0 = part == &disk->part0;
			char devt_buf[BDEVT_SIZE], name[BDEVNAME_SIZE];
			auto *info = static_cast<struct partition_meta_info *>(part->info);
			printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", bdevt_str(part_devt(part), devt_buf),
			       static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(disk, part->partno, name),
			       info ? info->uuid : "");
			if (!is_part0) {
				printk("\n");
			} else {
				struct device *parent = disk->driverfs_dev;
				if (parent && parent->driver)
					printk(" driver: %s\n", parent->driver->name);
				else
					printk(" (driver?)\n");
			}
		}
		disk_part_iter_exit(&piter);
		return 0;
	});
}

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
	piter->disk = disk;
	piter->part = nullptr;
	if (flags & PART_ITER_REVERSE)
		piter->idx = disk->part_tbl->len - 1;
	else if (flags & (PART_ITER_INCL_PART0 | PART_ITER_INCL_EMPTY_PART0))
		piter->idx = 0;
	else
		piter->idx = 1;
	piter->flags = flags;
}
EXPORT_SYMBOL(disk_part_iter_init);

struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
	disk_put_part(piter->part);
	piter->part = nullptr;
	int inc, end;
	if (piter->flags & PART_ITER_REVERSE) {
		inc = -1;
		end = (piter->flags & (PART_ITER_INCL_PART0 | PART_ITER_INCL_EMPTY_PART0)) ? -1 : 0;
	} else {
		inc = 1;
		end = piter->disk->part_tbl->len; // the table may have grown
	}
	for (; piter->idx != end; piter->idx += inc) {
		struct hd_struct *part = piter->disk->part_tbl->part[piter->idx];
		if (!part)
			continue;
		if (!part->nr_sects && !(piter->flags & PART_ITER_INCL_EMPTY) &&
		    !((piter->flags & PART_ITER_INCL_EMPTY_PART0) && piter->idx == 0))
			continue;
		get_device(part_to_dev(part));
		piter->part = part;
		piter->idx += inc;
		break;
	}
	return piter->part;
}
EXPORT_SYMBOL(disk_part_iter_next);

void disk_part_iter_exit(struct disk_part_iter *piter)
{
	disk_put_part(piter->part);
	piter->part = nullptr;
}
EXPORT_SYMBOL(disk_part_iter_exit);

void blkdev_show(struct seq_file *seqf, long offset)
{
	if (offset < 0 || offset >= BLKDEV_MAJOR_HASH_SIZE)
		return;
	MutexGuard guard(block_class_lock);
	for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
		seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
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
	struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
	struct hd_struct *part = READ_ONCE(ptbl->last_lookup);
	auto in_part = [](struct hd_struct *p, sector_t s) {
		return p->start_sect <= s && s < p->start_sect + p->nr_sects;
	};
	if (part && in_part(part, sector))
		return part;
	for (int i = 1; i < ptbl->len; i++) {
		part = READ_ONCE(ptbl->part[i]);
		if (part && in_part(part, sector)) {
			// A delete clears the slot, then the cache: caching a part
			// it has just taken out would keep a pointer past its
			// free. Look again once the cache is written.
			WRITE_ONCE(ptbl->last_lookup, part);
			smp_mb();
			struct hd_struct *cached = part;
			if (READ_ONCE(ptbl->part[i]) != part)
				__atomic_compare_exchange_n(&ptbl->last_lookup, &cached, nullptr, false, __ATOMIC_RELAXED,
							    __ATOMIC_RELAXED);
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
	fsync_bdev(bdev);
	__invalidate_device(bdev, true);
	bdput(bdev);
	return 0;
}
EXPORT_SYMBOL(invalidate_partition);

} // extern "C"

// ---- /proc/partitions and /proc/diskstats ----
//
// Both walk the block class's disks; the current one is held referenced
// between calls, so disks may come and go during a read.

namespace {

int is_disk(struct device *dev, const void *) { return dev->type == &disk_type; }

void *disk_seqf_start(struct seq_file *, loff_t *pos)
{
	struct device *dev = class_find_device(&block_class, nullptr, nullptr, is_disk);
	for (loff_t skip = *pos; dev && skip > 0; skip--) {
		struct device *next = class_find_device(&block_class, dev, nullptr, is_disk);
		put_device(dev);
		dev = next;
	}
	return dev ? dev_to_disk(dev) : nullptr;
}

// By position again rather than from the current disk, which may have
// left the class meanwhile.
void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
	put_device(disk_to_dev(static_cast<struct gendisk *>(v)));
	++*pos;
	return disk_seqf_start(seqf, pos);
}

void disk_seqf_stop(struct seq_file *, void *v)
{
	if (v)
		put_device(disk_to_dev(static_cast<struct gendisk *>(v)));
}

void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);
	if (p && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

int show_partition(struct seq_file *seqf, void *v)
{
	auto *sgp = static_cast<struct gendisk *>(v);
	if (!get_capacity(sgp) || (disk_max_parts(sgp) == 0 && (sgp->flags & GENHD_FL_REMOVABLE)) ||
	    (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	struct disk_part_iter piter;
	disk_part_iter_init(&piter, sgp, PART_ITER_INCL_PART0);
	while (struct hd_struct *part = disk_part_iter_next(&piter)) {
		char buf[BDEVNAME_SIZE];
		seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
			   static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(sgp, part->partno, buf));
	}
	disk_part_iter_exit(&piter);
	return 0;
}

int diskstats_show(struct seq_file *seqf, void *v)
{
	auto *gp = static_cast<struct gendisk *>(v);
	struct disk_part_iter piter;
	disk_part_iter_init(&piter, gp, PART_ITER_INCL_EMPTY_PART0);
	while (struct hd_struct *hd = disk_part_iter_next(&piter)) {
		struct disk_stats st = rounded_stats(hd);
		char buf[BDEVNAME_SIZE];
		seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
			   MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), st.ios[READ], st.merges[READ],
			   st.sectors[READ], jiffies_to_msecs(st.ticks[READ]), st.ios[WRITE], st.merges[WRITE],
			   st.sectors[WRITE], jiffies_to_msecs(st.ticks[WRITE]), part_in_flight(hd),
			   jiffies_to_msecs(st.io_ticks), jiffies_to_msecs(st.time_in_queue));
	}
	disk_part_iter_exit(&piter);
	return 0;
}

const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

} // namespace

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
	proc_create("partitions", 0, nullptr, &seq_file_fops<&partitions_op>);
	proc_create("diskstats", 0, nullptr, &seq_file_fops<&diskstats_op>);
	return 0;
}
device_initcall(proc_genhd_init);
