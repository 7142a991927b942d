// Backing devices: what stores the pages of a set of mappings. Each
// carries the writeback context of its dirty inodes and a flusher, a
// delayed work item on the shared queue "writeback" (bdi_wq).
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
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

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%u\n", dev_bdi(dev)->min_ratio);
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%u\n", dev_bdi(dev)->max_ratio);
}

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *page)
{
	return sprintf(page, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

static struct device_attribute bdi_dev_attrs[] = {
	{{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
	{{"min_ratio", 0444}, min_ratio_show, nullptr},
	{{"max_ratio", 0444}, max_ratio_show, nullptr},
	{{"stable_pages_required", 0444}, stable_pages_required_show, nullptr},
};

static struct attribute *bdi_dev_attr_list[] = {
	&bdi_dev_attrs[0].attr, &bdi_dev_attrs[1].attr, &bdi_dev_attrs[2].attr, &bdi_dev_attrs[3].attr, nullptr,
};
static const struct attribute_group bdi_dev_group = {nullptr, nullptr, bdi_dev_attr_list, nullptr};
static const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// Write congestion: no device here reports congestion, so there is never
// any to wait for.
extern "C" long wait_iff_congested(struct zone *, int, long)
{
	return 0;
}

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
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 1024;
	spin_lock_init(&bdi->wb_lock);
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->work_list);
	bdi_wb_init(&bdi->wb, bdi);
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		atomic_long_set(&bdi->bdi_stat[i], 0);
	bdi->bw_time_stamp = jiffies;
	bdi->write_bandwidth = INIT_BW;
	bdi->avg_write_bandwidth = INIT_BW;
	return 0;
}
EXPORT_SYMBOL(bdi_init);

extern "C" const char *bdi_dev_name(const struct backing_dev_info *bdi)
{
	return bdi && bdi->name ? bdi->name : "(unknown)";
}

extern "C" int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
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
	if (!bdi->name)
		bdi->name = name;
	else
		kfree(name);

	{
		SpinLockBhGuard guard(bdi_lock);
		list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	}
	SpinLockBhGuard guard(bdi->wb_lock);
	set_bit(BDI_registered, &bdi->state);
	return 0;
}
EXPORT_SYMBOL(bdi_register);

extern "C" void bdi_unregister(struct backing_dev_info *bdi)
{
	if (!test_bit(BDI_registered, &bdi->state))
		return;
	{
		SpinLockBhGuard guard(bdi_lock);
		list_del_rcu(&bdi->bdi_list);
	}
	synchronize_rcu();

	// No new work is queued once the bit is clear; then drain the flusher.
	{
		SpinLockBhGuard guard(bdi->wb_lock);
		clear_bit(BDI_registered, &bdi->state);
	}
	mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
	flush_delayed_work(&bdi->wb.dwork);
	WARN_ON(!list_empty(&bdi->work_list));
	cancel_delayed_work_sync(&bdi->wb.dwork);
	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
}
EXPORT_SYMBOL(bdi_unregister);

extern "C" void bdi_destroy(struct backing_dev_info *bdi)
{
	// Dirty inodes left behind move to the default device.
	if (bdi_has_dirty_io(bdi)) {
		struct bdi_writeback *dst = &default_backing_dev_info.wb;
		SpinLockGuard src_guard(bdi->wb.list_lock);
		SpinLockGuard dst_guard(dst->list_lock);
		list_splice_init(&bdi->wb.b_dirty, &dst->b_dirty);
		list_splice_init(&bdi->wb.b_io, &dst->b_io);
		list_splice_init(&bdi->wb.b_more_io, &dst->b_more_io);
	}
	bdi_unregister(bdi);
	cancel_delayed_work_sync(&bdi->wb.dwork);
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

// Dirty thresholds. Present form: fixed ratios of memory (background 10%,
// throttling 20%), the whole of it for each device.
extern "C" void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	const unsigned long available = global_page_state(NR_FREE_PAGES) + global_page_state(NR_FILE_PAGES);
	*pdirty = available / 5;
	*pbackground = available / 10;
}

extern "C" unsigned long bdi_dirty_limit(struct backing_dev_info *, unsigned long dirty)
{
	return dirty;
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

static int __init default_bdi_init(void)
{
	bdi_class = class_create(THIS_MODULE, "bdi");
	if (IS_ERR_OR_NULL(bdi_class))
		bdi_class = nullptr;
	else
		bdi_class->dev_groups = bdi_dev_groups;
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND, 0);
	BUG_ON(!bdi_wq);
	return bdi_register(&default_backing_dev_info, nullptr, "default");
}
postcore_initcall(default_bdi_init);
