// The queue's sysfs directory "queue": its limits shown, its request
// count, read-ahead, merging, completion affinity, statistics and
// scheduler tuned.
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

#include "blk.h"

namespace {

struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *, char *);
	ssize_t (*store)(struct request_queue *, const char *, size_t);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// A decimal number of at most 4294967295, or -EINVAL.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v;
	int err = kstrtoul(page, 10, &v);
	if (err || v > 0xFFFFFFFFUL)
		return -EINVAL;
	*var = v;
	return static_cast<ssize_t>(count);
}

ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
	if (!q->request_fn && !q->mq_ops)
		return -EINVAL;
	unsigned long nr;
	ssize_t ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	if (nr < 4)
		nr = 4;
	int err = q->request_fn ? blk_update_nr_requests(q, static_cast<unsigned int>(nr))
				: blk_mq_update_nr_requests(q, static_cast<unsigned int>(nr));
	return err ? err : ret;
}

ssize_t queue_ra_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;
	ssize_t ret = queue_var_store(&ra_kb, page, count);
	if (ret < 0)
		return ret;
	q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return ret;
}

ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_max_sectors(q) >> 1, page);
}

ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long max_sectors_kb, max_hw_sectors_kb = queue_max_hw_sectors(q) >> 1;
	ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
	if (ret < 0)
		return ret;
	if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	QueueLockGuard guard(q);
	q->limits.max_sectors = static_cast<unsigned int>(max_sectors_kb << 1);
	return ret;
}

ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_max_hw_sectors(q) >> 1, page);
}
ssize_t queue_max_segments_show(struct request_queue *q, char *page) { return queue_var_show(queue_max_segments(q), page); }
ssize_t queue_max_integrity_segments_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.cluster ? queue_max_segment_size(q) : PAGE_SIZE, page);
}
ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_logical_block_size(q), page);
}
ssize_t queue_physical_block_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_physical_block_size(q), page);
}
ssize_t queue_io_min_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.discard_granularity, page);
}
ssize_t queue_discard_max_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->limits.max_discard_sectors) << 9);
}
ssize_t queue_discard_zeroes_data_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data ? 1 : 0, page);
}
ssize_t queue_write_same_max_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->limits.max_write_same_sectors) << 9);
}

// Parses the number written and applies it to the queue's flags under the
// queue lock; the bytes taken, or the parse error with nothing changed.
template <typename Apply> ssize_t queue_flags_store(struct request_queue *q, const char *page, size_t count, Apply apply)
{
	unsigned long val;
	const ssize_t ret = queue_var_store(&val, page, count);
	if (ret < 0)
		return ret;
	QueueLockGuard guard(q);
	apply(val);
	return ret;
}

// A flag shown as 0 or 1 and set by any non-zero value (or, inverted, by 0).
template <unsigned int Flag, bool Inverted> ssize_t queue_flag_show(struct request_queue *q, char *page)
{
	return queue_var_show(blk_queue_flag(q, Flag) != Inverted, page);
}

template <unsigned int Flag, bool Inverted>
ssize_t queue_flag_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flags_store(q, page, count, [q](unsigned long val) {
		if ((val != 0) != Inverted)
			queue_flag_set(Flag, q);
		else
			queue_flag_clear(Flag, q);
	});
}

ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
	return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flags_store(q, page, count, [q](unsigned long nm) {
		queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
		queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
		if (nm == 2)
			queue_flag_set(QUEUE_FLAG_NOMERGES, q);
		else if (nm)
			queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	});
}

ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
	bool set = blk_queue_flag(q, QUEUE_FLAG_SAME_COMP);
	bool force = blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE);
	return queue_var_show(static_cast<unsigned long>(set) << force, page);
}

ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flags_store(q, page, count, [q](unsigned long val) {
		if (val == 2) {
			queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
			queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
		} else if (val == 1) {
			queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
			queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
		} else if (val == 0) {
			queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
			queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
		}
	});
}

constexpr u16 RW = 0644, RO = 0444;

struct queue_sysfs_entry queue_entries[] = {
	{{"nr_requests", RW}, queue_requests_show, queue_requests_store},
	{{"read_ahead_kb", RW}, queue_ra_show, queue_ra_store},
	{{"max_hw_sectors_kb", RO}, queue_max_hw_sectors_show, nullptr},
	{{"max_sectors_kb", RW}, queue_max_sectors_show, queue_max_sectors_store},
	{{"max_segments", RO}, queue_max_segments_show, nullptr},
	{{"max_integrity_segments", RO}, queue_max_integrity_segments_show, nullptr},
	{{"max_segment_size", RO}, queue_max_segment_size_show, nullptr},
	{{"scheduler", RW}, elv_iosched_show, elv_iosched_store},
	{{"hw_sector_size", RO}, queue_logical_block_size_show, nullptr},
	{{"logical_block_size", RO}, queue_logical_block_size_show, nullptr},
	{{"physical_block_size", RO}, queue_physical_block_size_show, nullptr},
	{{"minimum_io_size", RO}, queue_io_min_show, nullptr},
	{{"optimal_io_size", RO}, queue_io_opt_show, nullptr},
	{{"discard_granularity", RO}, queue_discard_granularity_show, nullptr},
	{{"discard_max_bytes", RO}, queue_discard_max_show, nullptr},
	{{"discard_zeroes_data", RO}, queue_discard_zeroes_data_show, nullptr},
	{{"write_same_max_bytes", RO}, queue_write_same_max_show, nullptr},
	{{"rotational", RW}, queue_flag_show<QUEUE_FLAG_NONROT, true>, queue_flag_store<QUEUE_FLAG_NONROT, true>},
	{{"nomerges", RW}, queue_nomerges_show, queue_nomerges_store},
	{{"rq_affinity", RW}, queue_rq_affinity_show, queue_rq_affinity_store},
	{{"iostats", RW}, queue_flag_show<QUEUE_FLAG_IO_STAT, false>, queue_flag_store<QUEUE_FLAG_IO_STAT, false>},
	{{"add_random", RW}, queue_flag_show<QUEUE_FLAG_ADD_RANDOM, false>,
	 queue_flag_store<QUEUE_FLAG_ADD_RANDOM, false>},
};

constexpr size_t kNrEntries = sizeof(queue_entries) / sizeof(queue_entries[0]);

struct attribute *default_attrs[kNrEntries + 1] = {
#define E(i) &queue_entries[i].attr
	E(0),  E(1),  E(2),  E(3),  E(4),  E(5),  E(6),  E(7),	E(8),  E(9),  E(10),
	E(11), E(12), E(13), E(14), E(15), E(16), E(17), E(18), E(19), E(20), E(21),
#undef E
	nullptr,
};
static_assert(kNrEntries == 22);

// A dying queue is no longer shown or changed.
template <auto Handler, typename... Args>
ssize_t queue_attr_call(struct kobject *kobj, struct attribute *attr, Args... args)
{
	auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	return blk_sysfs_call(entry->*Handler, q->sysfs_lock, [q] { return !blk_queue_dying(q); }, q, args...);
}

ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	return queue_attr_call<&queue_sysfs_entry::show>(kobj, attr, page);
}

ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	return queue_attr_call<&queue_sysfs_entry::store>(kobj, attr, page, length);
}

constinit const struct sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

} // namespace

const struct kobj_type blk_queue_ktype = {
	.release = blk_release_queue,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attrs = default_attrs,
};

extern "C" {

int blk_register_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return -ENXIO;
	blk_queue_bypass_end(q);
	queue_flag_set_unlocked(QUEUE_FLAG_INIT_DONE, q);
	struct device *dev = disk_to_dev(disk);
	int ret = blk_trace_init_sysfs(dev);
	if (ret)
		return ret;
	ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
	if (ret < 0) {
		blk_trace_remove_sysfs(dev);
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	if (q->mq_ops)
		blk_mq_register_disk(disk);
	if (!q->request_fn)
		return 0;
	ret = elv_register_queue(q);
	if (ret) {
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		blk_trace_remove_sysfs(dev);
		kobject_put(&dev->kobj);
		return ret;
	}
	return 0;
}

void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return;
	// The queue's kobject is in sysfs exactly while its registration
	// holds; a registration that failed undid itself and left nothing
	// to remove here.
	if (!q->kobj.state_in_sysfs)
		return;
	if (q->mq_ops)
		blk_mq_unregister_disk(disk);
	if (q->request_fn && q->elevator)
		elv_unregister_queue(q);
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	blk_trace_remove_sysfs(disk_to_dev(disk));
	kobject_put(&disk_to_dev(disk)->kobj);
}

} // extern "C"
