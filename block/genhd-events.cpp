// Disk events: media changes and eject requests of removable disks. A
// driver with check_events is polled from a freezable work item at the
// disk's interval (or the system default); events seen accumulate in
// `pending` until somebody clears them, and new ones of the kinds the
// disk reports go to user space as a change uevent. Opening and checking
// a disk block the polling; every block is paired with one unblock.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/jiffies.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."

struct disk_events {
	struct list_head node; // on disk_events, under disk_events_mutex
	struct gendisk *disk;
	spinlock_t lock; // block, pending, clearing and the queueing decisions

	struct mutex block_mutex; // orders blockers behind the cancel
	int block; // polling runs only at 0
	unsigned int pending; // seen, not yet cleared
	unsigned int clearing; // to clear at the next check

	long poll_msecs; // -1: the system default
	struct delayed_work dwork;
};

namespace {

constinit LIST_HEAD(disk_events_list);
constinit DEFINE_MUTEX(disk_events_mutex);
constinit unsigned long disk_events_dfl_poll_msecs;

constexpr const char *disk_events_strs[] = {
	"media_change",  // DISK_EVENT_MEDIA_CHANGE
	"eject_request", // DISK_EVENT_EJECT_REQUEST
};
constexpr const char *disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};
constexpr unsigned int NR_DISK_EVENTS = sizeof(disk_events_strs) / sizeof(disk_events_strs[0]);
static_assert(DISK_EVENT_MEDIA_CHANGE == 1 && DISK_EVENT_EJECT_REQUEST == 2, "event bits name the tables' rows");

unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	long intv_msecs = 0;
	// A disk whose events all arrive by themselves is polled only when
	// asked for by its own interval.
	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->events & ~disk->async_events)
		intv_msecs = static_cast<long>(disk_events_dfl_poll_msecs);
	return msecs_to_jiffies(static_cast<unsigned int>(intv_msecs));
}

void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->ev;
	SpinLockIrqSaveGuard guard(ev->lock);
	if (WARN_ON_ONCE(ev->block <= 0))
		return;
	if (--ev->block)
		return;
	unsigned long intv = disk_events_poll_jiffies(disk);
	set_timer_slack(&ev->dwork.timer, static_cast<int>(intv / 4));
	if (check_now)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->fops->check_events(disk, clearing);
	unsigned int new_events;
	{
		SpinLockIrqSaveGuard guard(ev->lock);
		new_events = events & ~ev->pending;
		ev->pending |= new_events;
		*clearing_ptr &= ~clearing;
		unsigned long intv = disk_events_poll_jiffies(disk);
		if (!ev->block && intv)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	}
	// Only the kinds the disk reports reach user space; the others
	// are still kept for the next clear.
	char *envp[NR_DISK_EVENTS + 1];
	unsigned int nr = 0;
	for (unsigned int i = 0; i < NR_DISK_EVENTS; i++)
		if (new_events & disk->events & (1U << i))
			envp[nr++] = const_cast<char *>(disk_uevents[i]);
	envp[nr] = nullptr;
	if (nr)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_workfn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct disk_events *ev = container_of(dwork, struct disk_events, dwork);
	disk_check_events(ev, &ev->clearing);
}

// The names of the bits, in bit order, one blank between, a newline at
// the end; nothing for no bits.
ssize_t __disk_events_show(unsigned int events, char *buf)
{
	ssize_t pos = 0;
	for (unsigned int i = 0; i < NR_DISK_EVENTS; i++)
		if (events & (1U << i))
			pos += sprintf(buf + pos, "%s ", disk_events_strs[i]);
	if (pos)
		buf[pos - 1] = '\n';
	return pos;
}

ssize_t disk_events_show(struct device *dev, struct device_attribute *, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->events, buf);
}

ssize_t disk_events_async_show(struct device *dev, struct device_attribute *, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	long intv;
	if (!count || !sscanf(buf, "%ld", &intv))
		return -EINVAL;
	if (intv < 0 && intv != -1)
		return -EINVAL;
	disk_block_events(disk);
	disk->ev->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return static_cast<ssize_t>(count);
}

DEVICE_ATTR(events, 0444, disk_events_show, nullptr);
DEVICE_ATTR(events_async, 0444, disk_events_async_show, nullptr);
DEVICE_ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

const struct attribute *disk_events_attrs[] = {
	&dev_attr_events.attr,
	&dev_attr_events_async.attr,
	&dev_attr_events_poll_msecs.attr,
	nullptr,
};

// The default interval: every disk re-arms with it at once.
int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
	int ret = param_set_ulong(val, kp);
	if (ret < 0)
		return ret;
	MutexGuard guard(disk_events_mutex);
	struct disk_events *ev;
	list_for_each_entry(ev, &disk_events_list, node) disk_flush_events(ev->disk, 0);
	return 0;
}

const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.set = disk_events_set_dfl_poll_msecs,
	.get = param_get_ulong,
};

} // namespace

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

extern "C" {

void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return;
	// The mutex makes a later blocker wait until the first one's cancel
	// has finished, so that no check is running when either returns.
	MutexGuard guard(ev->block_mutex);
	bool cancel;
	{
		SpinLockIrqSaveGuard lock(ev->lock);
		cancel = !ev->block++;
	}
	if (cancel)
		cancel_delayed_work_sync(&disk->ev->dwork);
}
EXPORT_SYMBOL(disk_block_events);

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->ev)
		__disk_unblock_events(disk, false);
}
EXPORT_SYMBOL(disk_unblock_events);

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return;
	SpinLockIrqSaveGuard guard(ev->lock);
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}
EXPORT_SYMBOL(disk_flush_events);

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
	const struct block_device_operations *bdops = disk->fops;
	struct disk_events *ev = disk->ev;
	if (!ev) {
		// Without the state, the driver's own media-change test.
		if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
			return DISK_EVENT_MEDIA_CHANGE;
		return 0;
	}
	disk_block_events(disk);
	unsigned int clearing;
	{
		SpinLockIrqSaveGuard guard(ev->lock);
		clearing = mask | ev->clearing;
		ev->clearing = 0;
	}
	disk_check_events(ev, &clearing);
	bool check_now;
	{
		SpinLockIrqSaveGuard guard(ev->lock);
		check_now = ev->clearing != 0;
	}
	__disk_unblock_events(disk, check_now);
	unsigned int pending;
	{
		SpinLockIrqSaveGuard guard(ev->lock);
		pending = ev->pending & mask;
		ev->pending &= ~mask;
	}
	WARN_ON_ONCE(clearing & mask);
	return pending;
}
EXPORT_SYMBOL(disk_clear_events);

void disk_alloc_events(struct gendisk *disk)
{
	if (!disk->fops->check_events)
		return;
	auto *ev = static_cast<struct disk_events *>(kzalloc(sizeof(struct disk_events), GFP_KERNEL));
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->ev = ev;
}

void disk_add_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
		pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
	{
		MutexGuard guard(disk_events_mutex);
		list_add_tail(&disk->ev->node, &disk_events_list);
	}
	// Polling starts with a check at once.
	__disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	disk_block_events(disk);
	{
		MutexGuard guard(disk_events_mutex);
		list_del_init(&disk->ev->node);
	}
	sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(struct gendisk *disk)
{
	// del_gendisk left the one block that stops the polling for good.
	WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
	kfree(disk->ev);
	disk->ev = nullptr;
}

} // extern "C"
