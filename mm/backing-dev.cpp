// Backing devices: what stores the pages of a set of mappings. Each
// carries the writeback context of its dirty inodes and a flusher, a
// delayed work item on the shared queue "writeback" (bdi_wq).
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/wait.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/mmzone.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include <varno/blkdev.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <trace/events/writeback.h>

extern "C" {
struct backing_dev_info default_backing_dev_info = {};
struct backing_dev_info noop_backing_dev_info = {};
struct workqueue_struct *bdi_wq;
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
}
EXPORT_SYMBOL_GPL(default_backing_dev_info);
EXPORT_SYMBOL_GPL(noop_backing_dev_info);
EXPORT_SYMBOL_GPL(bdi_wq);

// ---- The class "bdi": one device per registered backing device ----

static struct class_ *bdi_class;

static struct backing_dev_info *dev_bdi(struct device *dev)
{
	return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
}

static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%lu\n", dev_bdi(dev)->ra_pages << (PAGE_SHIFT - 10));
}

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long read_ahead_kb;
	int ret = kstrtoul(buf, 10, &read_ahead_kb);
	if (ret < 0)
		return ret;
	dev_bdi(dev)->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
	return static_cast<ssize_t>(count);
}

// A ratio written to one of a device's files, handed to set.
static ssize_t ratio_store(struct device *dev, const char *buf, size_t count,
			   int (*set)(struct backing_dev_info *, unsigned int))
{
	unsigned int ratio;
	if (int ret = kstrtouint(buf, 10, &ratio); ret < 0)
		return ret;
	const int ret = set(dev_bdi(dev), ratio);
	return ret ? ret : static_cast<ssize_t>(count);
}

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%u\n", dev_bdi(dev)->min_ratio);
}

static ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return ratio_store(dev, buf, count, bdi_set_min_ratio);
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%u\n", dev_bdi(dev)->max_ratio);
}

static ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return ratio_store(dev, buf, count, bdi_set_max_ratio);
}

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

static struct device_attribute bdi_dev_attrs[] = {
	{{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
	{{"min_ratio", 0644}, min_ratio_show, min_ratio_store},
	{{"max_ratio", 0644}, max_ratio_show, max_ratio_store},
	{{"stable_pages_required", 0444}, stable_pages_required_show, nullptr},
};

static struct attribute *bdi_dev_attr_list[] = {
	&bdi_dev_attrs[0].attr, &bdi_dev_attrs[1].attr, &bdi_dev_attrs[2].attr, &bdi_dev_attrs[3].attr, nullptr,
};
static const struct attribute_group bdi_dev_group = {nullptr, nullptr, bdi_dev_attr_list, nullptr};
static const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// ---- Congestion ----

namespace {

// Waiters for a device to leave congestion, index 0 asynchronous and 1
// synchronous; shared by all devices, woken all at once.
wait_queue_head_t congestion_wqh[2] = {__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
				       __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1])};
// Devices congested in each direction.
constinit atomic_t nr_bdi_congested[2];

constexpr int congested_bit(int sync)
{
	return sync ? BDI_sync_congested : BDI_async_congested;
}

// Sleeps on the direction's queue for at most timeout jiffies, as I/O
// wait; the jiffies left.
long congestion_sleep(int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
	DEFINE_WAIT(wait);
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}

} // namespace

extern "C" void set_bdi_congested(struct backing_dev_info *bdi, int sync)
{
	if (!test_and_set_bit(congested_bit(sync), &bdi->state))
		atomic_inc(&nr_bdi_congested[sync ? 1 : 0]);
}
EXPORT_SYMBOL(set_bdi_congested);

extern "C" void clear_bdi_congested(struct backing_dev_info *bdi, int sync)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
	if (test_and_clear_bit(congested_bit(sync), &bdi->state))
		atomic_dec(&nr_bdi_congested[sync ? 1 : 0]);
	// The cleared bit before the test for waiters, which sleep after
	// queueing themselves.
	smp_mb__after_atomic();
	if (waitqueue_active(wqh))
		wake_up(wqh);
}
EXPORT_SYMBOL(clear_bdi_congested);

static unsigned int usecs_since(unsigned long start)
{
	return jiffies_to_usecs(jiffies - start);
}

extern "C" long congestion_wait(int sync, long timeout)
{
	const unsigned long start = jiffies;
	const long ret = congestion_sleep(sync, timeout);
	trace_writeback_congestion_wait(jiffies_to_usecs(static_cast<unsigned long>(timeout)), usecs_since(start));
	return ret;
}
EXPORT_SYMBOL(congestion_wait);

extern "C" long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
	const unsigned long start = jiffies;
	long ret;
	if (atomic_read(&nr_bdi_congested[sync ? 1 : 0]) == 0 || !test_bit(ZONE_CONGESTED, &zone->flags)) {
		// Nothing to wait for: only a chance for others to run, charged
		// to the timeout.
		cond_resched();
		ret = timeout - static_cast<long>(jiffies - start);
		if (ret < 0)
			ret = 0;
	} else {
		ret = congestion_sleep(sync, timeout);
	}
	trace_writeback_wait_iff_congested(jiffies_to_usecs(static_cast<unsigned long>(timeout)), usecs_since(start));
	return ret;
}
EXPORT_SYMBOL(wait_iff_congested);

// ---- Shares of the dirty limit ----

// The sum of all devices' min_ratio, always below 100; under bdi_lock.
unsigned int bdi_min_ratio;

extern "C" int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	SpinLockBhGuard guard(bdi_lock);
	if (min_ratio > bdi->max_ratio)
		return -EINVAL;
	// The new sum, with this device's old share taken out.
	if (bdi_min_ratio - bdi->min_ratio + min_ratio >= 100)
		return -EINVAL;
	bdi_min_ratio = bdi_min_ratio - bdi->min_ratio + min_ratio;
	bdi->min_ratio = min_ratio;
	return 0;
}
EXPORT_SYMBOL(bdi_set_min_ratio);

extern "C" int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	SpinLockBhGuard guard(bdi_lock);
	if (bdi->min_ratio > max_ratio)
		return -EINVAL;
	bdi->max_ratio = max_ratio;
	bdi->max_prop_frac = (1024 * max_ratio) / 100;
	return 0;
}
EXPORT_SYMBOL(bdi_set_max_ratio);

// ---- debugfs: "bdi/<device>/stats" ----

namespace {

// The "bdi" directory at the debugfs root, or null (the entries are
// optional: a failure to make them is not reported).
struct dentry *bdi_debug_root;

unsigned long list_length(const struct list_head *head)
{
	unsigned long n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

unsigned long stat_pages(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	long v = atomic_long_read(&bdi->bdi_stat[item]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

int bdi_debug_stats_show(struct seq_file *m, void *)
{
	auto *bdi = static_cast<struct backing_dev_info *>(m->private_);
	struct bdi_writeback *wb = &bdi->wb;
	unsigned long nr_dirty, nr_io, nr_more_io;
	{
		SpinLockGuard guard(wb->list_lock);
		nr_dirty = list_length(&wb->b_dirty);
		nr_io = list_length(&wb->b_io);
		nr_more_io = list_length(&wb->b_more_io);
	}
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
	auto kb = [](unsigned long pages) { return pages << (PAGE_SHIFT - 10); };
	seq_printf(m,
		   "BdiWriteback:       %10lu kB\n"
		   "BdiReclaimable:     %10lu kB\n"
		   "BdiDirtyThresh:     %10lu kB\n"
		   "DirtyThresh:        %10lu kB\n"
		   "BackgroundThresh:   %10lu kB\n"
		   "BdiDirtied:         %10lu kB\n"
		   "BdiWritten:         %10lu kB\n"
		   "BdiWriteBandwidth:  %10lu kBps\n"
		   "b_dirty:            %10lu\n"
		   "b_io:               %10lu\n"
		   "b_more_io:          %10lu\n"
		   "bdi_list:           %10u\n"
		   "state:              %10lx\n",
		   kb(stat_pages(bdi, BDI_WRITEBACK)), kb(stat_pages(bdi, BDI_RECLAIMABLE)), kb(bdi_thresh),
		   kb(dirty_thresh), kb(background_thresh), kb(stat_pages(bdi, BDI_DIRTIED)),
		   kb(stat_pages(bdi, BDI_WRITTEN)), kb(bdi->write_bandwidth), nr_dirty, nr_io, nr_more_io,
		   !list_empty_careful(&bdi->bdi_list) ? 1u : 0u, bdi->state);
	return 0;
}

void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
	if (!bdi_debug_root)
		return;
	bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
	if (IS_ERR_OR_NULL(bdi->debug_dir)) {
		bdi->debug_dir = nullptr;
		return;
	}
	bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi,
					       &single_show_data_fops<bdi_debug_stats_show, inode_private_data>);
}

void bdi_debug_unregister(struct backing_dev_info *bdi)
{
	debugfs_remove(bdi->debug_stats);
	debugfs_remove(bdi->debug_dir);
	bdi->debug_stats = nullptr;
	bdi->debug_dir = nullptr;
}

} // namespace

static void bdi_wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi)
{
	memset(static_cast<void *>(wb), 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	spin_lock_init(&wb->list_lock);
	INIT_DELAYED_WORK(&wb->dwork, bdi_writeback_workfn);
}

constexpr unsigned long INIT_BW = 100UL << (20 - PAGE_SHIFT); // 100 MB/s in pages

extern "C" int bdi_init(struct backing_dev_info *bdi)
{
	bdi->dev = nullptr;
	bdi->debug_dir = nullptr;
	bdi->debug_stats = nullptr;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	spin_lock_init(&bdi->wb_lock);
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->work_list);
	bdi_wb_init(&bdi->wb, bdi);
	// The block layer points the timer at its queue; every other device
	// has one that is never armed, so that it can always be deleted.
	init_timer(&bdi->laptop_mode_wb_timer);
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		atomic_long_set(&bdi->bdi_stat[i], 0);
	bdi->dirty_exceeded = 0;
	bdi->bw_time_stamp = jiffies;
	bdi->dirtied_stamp = 0;
	bdi->written_stamp = 0;
	bdi->balanced_dirty_ratelimit = INIT_BW;
	bdi->dirty_ratelimit = INIT_BW;
	bdi->write_bandwidth = INIT_BW;
	bdi->avg_write_bandwidth = INIT_BW;
	return fprop_local_init_percpu(&bdi->completions);
}
EXPORT_SYMBOL(bdi_init);

extern "C" const char *bdi_dev_name(const struct backing_dev_info *bdi)
{
	return bdi && bdi->name ? bdi->name : "(unknown)";
}

extern "C" int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
	// One registration per device: a second leaves everything as it is.
	if (bdi->dev || test_bit(BDI_registered, &bdi->state))
		return 0;
	va_list args;
	va_start(args, fmt);
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	va_end(args);
	if (!name)
		return -ENOMEM;
	// The device in class "bdi" carries the formatted name.
	if (bdi_class) {
		struct device *dev = device_create(bdi_class, parent, 0, bdi, "%s", name);
		if (IS_ERR_OR_NULL(dev)) {
			kfree(name);
			return dev ? static_cast<int>(PTR_ERR(dev)) : -ENOMEM;
		}
		bdi->dev = dev;
	}
	bdi_debug_register(bdi, bdi->dev ? dev_name(bdi->dev) : name);
	if (!bdi->name)
		bdi->name = name;
	else
		kfree(name);

	{
		SpinLockBhGuard guard(bdi->wb_lock);
		set_bit(BDI_registered, &bdi->state);
	}
	{
		SpinLockBhGuard guard(bdi_lock);
		list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	}
	trace_writeback_bdi_register(bdi);
	return 0;
}
EXPORT_SYMBOL(bdi_register);

extern "C" int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
	return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}
EXPORT_SYMBOL(bdi_register_dev);

extern "C" void bdi_unregister(struct backing_dev_info *bdi)
{
	if (!bdi->dev && !test_bit(BDI_registered, &bdi->state))
		return;
	// Its guaranteed share of the dirty limit goes back to the others.
	WARN_ON(bdi_set_min_ratio(bdi, 0));
	trace_writeback_bdi_unregister(bdi);
	bdi_prune_sb(bdi);

	// Off the list for every device, flusher or not, before the record
	// can go: walkers under RCU are done after the grace period.
	{
		SpinLockBhGuard guard(bdi_lock);
		if (!list_empty(&bdi->bdi_list))
			list_del_rcu(&bdi->bdi_list);
	}
	synchronize_rcu();
	INIT_LIST_HEAD(&bdi->bdi_list);

	// No new work is queued once the bit is clear; then drain the flusher.
	{
		SpinLockBhGuard guard(bdi->wb_lock);
		clear_bit(BDI_registered, &bdi->state);
	}
	if (bdi_cap_writeback_dirty(bdi)) {
		mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
		flush_delayed_work(&bdi->wb.dwork);
		WARN_ON(!list_empty(&bdi->work_list));
	}
	cancel_delayed_work_sync(&bdi->wb.dwork);

	bdi_debug_unregister(bdi);
	struct device *dev;
	{
		SpinLockBhGuard guard(bdi->wb_lock);
		dev = bdi->dev;
		bdi->dev = nullptr;
	}
	if (dev)
		device_unregister(dev);
}
EXPORT_SYMBOL(bdi_unregister);

extern "C" void bdi_destroy(struct backing_dev_info *bdi)
{
	// Dirty inodes left behind move to the default device.
	if (bdi_has_dirty_io(bdi) && bdi != &default_backing_dev_info) {
		struct bdi_writeback *dst = &default_backing_dev_info.wb;
		auto both = bdi_lock_two(&bdi->wb, dst);
		list_splice_init(&bdi->wb.b_dirty, &dst->b_dirty);
		list_splice_init(&bdi->wb.b_io, &dst->b_io);
		list_splice_init(&bdi->wb.b_more_io, &dst->b_more_io);
	}
	bdi_unregister(bdi);
	// It may have been queued again after an earlier unregistration.
	cancel_delayed_work_sync(&bdi->wb.dwork);
	fprop_local_destroy_percpu(&bdi->completions);
}
EXPORT_SYMBOL(bdi_destroy);

extern "C" int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name, unsigned int cap)
{
	static atomic_long_t bdi_seq;
	bdi->name = name;
	bdi->capabilities = cap;
	int err = bdi_init(bdi);
	if (err)
		return err;
	err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_inc_return(&bdi_seq));
	if (err)
		bdi_destroy(bdi);
	return err;
}
EXPORT_SYMBOL(bdi_setup_and_register);

extern "C" bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
	struct bdi_writeback *wb = &bdi->wb;
	return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

extern "C" void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi)
{
	const unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	SpinLockBhGuard guard(bdi->wb_lock);
	if (test_bit(BDI_registered, &bdi->state))
		queue_delayed_work(bdi_wq, &bdi->wb.dwork, timeout);
}

// ---- Laptop mode ----

// Dirty and unstable pages, counted exactly: the processors' pending
// differentials are folded only when they grow past their threshold, so
// the global totals may still read 0 with a few pages dirty, and a work
// item of 0 pages writes nothing.
static unsigned long nr_dirty_pages_exact(void)
{
	unsigned long n = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		n += zone_page_state_snapshot(zone, NR_FILE_DIRTY);
		n += zone_page_state_snapshot(zone, NR_UNSTABLE_NFS);
	}
	return n;
}

extern "C" void laptop_mode_timer_fn(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	struct backing_dev_info *bdi = &q->backing_dev_info;
	// Everything, not only down to a threshold: the disk is spinning.
	if (bdi_has_dirty_io(bdi))
		bdi_start_writeback(bdi, static_cast<long>(nr_dirty_pages_exact()), WB_REASON_LAPTOP_TIMER);
}

extern "C" void laptop_io_completion(struct backing_dev_info *info)
{
	mod_timer(&info->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode));
}

extern "C" void laptop_sync_completion(void)
{
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		del_timer(&bdi->laptop_mode_wb_timer);
	}
	rcu_read_unlock();
}

// ---- /proc/sys/vm/nr_pdflush_threads ----

extern "C" int pdflush_proc_obsolete(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	static bool warned;
	static const char kbuf[] = "0\n";
	// Read-only (the file's mode already refuses writers).
	if (write)
		return -EPERM;
	if (*ppos || *lenp < sizeof(kbuf)) {
		*lenp = 0;
		return 0;
	}
	if (copy_to_user(buffer, kbuf, sizeof(kbuf)))
		return -EFAULT;
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
	*lenp = 2;
	*ppos += static_cast<loff_t>(*lenp);
	return 2;
}

// The two built-in devices get their lists before the first inode can be
// dirtied (the root file system is set up with the caches); the flusher
// queue and the registration follow once work queues run.
extern "C" void __init bdi_early_init(void)
{
	default_backing_dev_info.name = "default";
	default_backing_dev_info.ra_pages = 32;
	default_backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
	bdi_init(&default_backing_dev_info);

	noop_backing_dev_info.name = "noop";
	noop_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	bdi_init(&noop_backing_dev_info);
}

static int __init bdi_class_init(void)
{
	bdi_class = class_create(THIS_MODULE, "bdi");
	if (IS_ERR_OR_NULL(bdi_class)) {
		int err = bdi_class ? static_cast<int>(PTR_ERR(bdi_class)) : -ENOMEM;
		bdi_class = nullptr;
		return err;
	}
	bdi_class->dev_groups = bdi_dev_groups;
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
	BUG_ON(!bdi_wq);
	return bdi_register(&default_backing_dev_info, nullptr, "default");
}
postcore_initcall(bdi_class_init);

// debugfs starts on the same level as the class, after it: its "bdi"
// directory is made one level later, with the entry of the one device
// registered before it, the default one.
static int __init bdi_debug_init(void)
{
	bdi_debug_root = debugfs_create_dir("bdi", nullptr);
	if (IS_ERR_OR_NULL(bdi_debug_root)) {
		bdi_debug_root = nullptr;
		return 0;
	}
	if (default_backing_dev_info.dev)
		bdi_debug_register(&default_backing_dev_info, dev_name(default_backing_dev_info.dev));
	return 0;
}
subsys_initcall(bdi_debug_init);

// The writeback events this file emits.
extern "C" {
constinit struct tracepoint __tracepoint_writeback_bdi_register = tracepoint_init("writeback_bdi_register");
constinit struct tracepoint __tracepoint_writeback_bdi_unregister = tracepoint_init("writeback_bdi_unregister");
constinit struct tracepoint __tracepoint_writeback_congestion_wait = tracepoint_init("writeback_congestion_wait");
constinit struct tracepoint __tracepoint_writeback_wait_iff_congested = tracepoint_init("writeback_wait_iff_congested");
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_writeback_bdi_register,
	&__tracepoint_writeback_bdi_unregister,
	&__tracepoint_writeback_congestion_wait,
	&__tracepoint_writeback_wait_iff_congested,
};
