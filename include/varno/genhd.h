// Disks, their partitions and block device numbers.
#pragma once

#include <varno/blkdev.h>
#include <varno/device.h>
#include <varno/kdev_t.h>

struct module;
struct hd_geometry;
struct blk_integrity;
struct disk_events;
struct seq_file;

constexpr unsigned int DISK_NAME_LEN = 32;
constexpr unsigned int BLOCK_EXT_MAJOR = 259;
constexpr unsigned int DISK_MAX_PARTS = 256;
constexpr unsigned int BDEVNAME_SIZE = 32; // disk and partition names with their number

// Flags of a partition candidate.
enum : int {
	PART_FLAG_NONE = 0,
	PART_FLAG_RAID = 1,
	PART_FLAG_WHOLEDISK = 2,
};

// What a partition table tells of a partition besides its place.
struct partition_meta_info {
	char uuid[37]; // text form with its terminator
	u8 volname[64];
};

// Disk flag bits.
enum : int {
	GENHD_FL_REMOVABLE = 0x1,
	GENHD_FL_UP = 0x10,
	GENHD_FL_SUPPRESS_PARTITION_INFO = 0x20,
	GENHD_FL_EXT_DEVT = 0x40,
	GENHD_FL_NATIVE_CAPACITY = 0x80,
	GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100,
	GENHD_FL_NO_PART_SCAN = 0x200,
};

// Events a removable disk reports (check_events).
enum : unsigned int {
	DISK_EVENT_MEDIA_CHANGE = 1 << 0, // media changed
	DISK_EVENT_EJECT_REQUEST = 1 << 1, // eject requested
};

struct disk_stats {
	unsigned long sectors[2];
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	unsigned int nr_sects_seq;
	sector_t alignment_offset;
	unsigned int discard_alignment;
	struct device __dev;
	struct kobject *holder_dir;
	int policy; // non-zero: read-only
	int partno;
	void *info;
	unsigned long stamp;
	atomic_t in_flight[2];
	// Statistics: one copy, updated under the queue lock; the per-CPU
	// split is a performance refinement the sums do not depend on.
	struct disk_stats dkstats;
	// References: the partition table's one, and one per request
	// accounted to it; the last one frees the partition.
	atomic_t ref;
	struct work_struct free_work; // the last put from a completion
};

struct disk_part_tbl {
	int len;
	struct hd_struct *last_lookup;
	struct hd_struct *part[];
};

struct block_device_operations {
	int (*open)(struct block_device *, fmode_t);
	void (*release)(struct gendisk *, fmode_t);
	int (*rw_page)(struct block_device *, sector_t, struct page *, int rw);
	int (*ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	int (*compat_ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	long (*direct_access)(struct block_device *, sector_t, void **, unsigned long *pfn, long size);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	int (*media_changed)(struct gendisk *);
	void (*unlock_native_capacity)(struct gendisk *);
	int (*revalidate_disk)(struct gendisk *);
	int (*getgeo)(struct block_device *, struct hd_geometry *);
	void (*swap_slot_free_notify)(struct block_device *, unsigned long);
	struct module *owner;
};

struct timer_rand_state;

struct gendisk {
	int major;
	int first_minor;
	int minors; // 1: not partitionable
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(struct gendisk *gd, u16 *mode);
	unsigned int events; // the events reported to user space
	unsigned int async_events; // those the driver reports without polling
	struct disk_part_tbl *part_tbl;
	struct hd_struct part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	struct device *driverfs_dev;
	struct kobject *slave_dir;
	struct blk_integrity *integrity; // the disk's integrity profile, or null
	atomic_t sync_io;
	struct disk_events *ev; // with a check_events driver only
	struct timer_rand_state *random; // its completions' timing history, or null
	int node_id;
};

// Walking a disk's partitions, each returned referenced.
enum : unsigned int {
	PART_ITER_REVERSE = 0x1, // downwards
	PART_ITER_INCL_EMPTY = 0x2, // partitions of size 0 too
	PART_ITER_INCL_PART0 = 0x4, // from slot 0
	PART_ITER_INCL_EMPTY_PART0 = 0x8, // from slot 0, partition 0 even when empty
};

struct disk_part_iter {
	struct gendisk *disk;
	struct hd_struct *part;
	int idx;
	unsigned int flags;
};

extern struct class_ block_class;
extern const struct device_type disk_type;
extern const struct device_type part_type;

static inline struct device *disk_to_dev(struct gendisk *disk) { return &disk->part0.__dev; }
static inline struct device *part_to_dev(struct hd_struct *part) { return &part->__dev; }
static inline struct hd_struct *dev_to_part(struct device *dev) { return container_of(dev, struct hd_struct, __dev); }
static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
	if (!part)
		return nullptr;
	if (part->partno)
		return container_of(part->__dev.parent, struct gendisk, part0.__dev);
	return container_of(part, struct gendisk, part0);
}
static inline struct gendisk *dev_to_disk(struct device *dev) { return part_to_disk(dev_to_part(dev)); }
// A reference on a partition still in its table (its count not yet 0).
static inline bool hd_struct_try_get(struct hd_struct *part) { return atomic_inc_not_zero(&part->ref); }
static inline unsigned int part_in_flight(struct hd_struct *part)
{
	return static_cast<unsigned int>(atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]));
}
static inline dev_t disk_devt(struct gendisk *disk) { return disk_to_dev(disk)->devt; }
static inline dev_t part_devt(struct hd_struct *part) { return part_to_dev(part)->devt; }
static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline int disk_max_parts(struct gendisk *disk)
{
	return (disk->flags & GENHD_FL_EXT_DEVT) ? static_cast<int>(DISK_MAX_PARTS) : disk->minors;
}
static inline bool disk_part_scan_enabled(struct gendisk *disk)
{
	return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}

extern "C" {
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct gendisk *get_gendisk(dev_t dev, int *partno);
dev_t blk_lookup_devt(const char *name, int partno);
// The device a root= value names (a disk or partition by name, PARTUUID=,
// major:minor or the old hexadecimal number); 0 when it names none. Also
// after start-up (hibernation's resume file).
dev_t name_to_dev_t(const char *name);
// Drops a reference taken by hd_struct_try_get; the last frees a deleted
// partition (from any context).
void hd_struct_put(struct hd_struct *part);
// Charges the time since the last rounding to io_ticks and, weighted by
// the requests in flight, to time_in_queue: the partition's and, for a
// partition, its whole disk's.
void part_round_stats(int cpu, struct hd_struct *part);
void printk_all_partitions(void);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
void disk_put_part(struct hd_struct *part);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *),
			 void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
int bdev_read_only(struct block_device *bdev);
void set_device_ro(struct block_device *bdev, int flag);
void set_disk_ro(struct gendisk *disk, int flag);
int invalidate_partition(struct gendisk *disk, int partno);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *__bdevname(dev_t dev, char *buffer);
int blk_dev_init(void);

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);

// Disk events (block/genhd-events.cpp).
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);
void disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);

// The block majors of one chain of the devices list.
void blkdev_show(struct seq_file *seqf, long offset);
}
