// The devices of work queues under /sys/bus/workqueue: the attributes of
// every queue made visible, and for unbound queues their pool attributes,
// read and changed through apply_workqueue_attrs.
#include "workqueue_internal.h"
#include <asm/numa.h>
#include <varno/scope_exit.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_device, dev)->wq;
}

static ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

static ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int val;
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(dev_to_wq(dev), val);
	return static_cast<ssize_t>(count);
}

static struct device_attribute wq_sysfs_attrs[] = {
	{{"per_cpu", 0444}, per_cpu_show, nullptr},
	{{"max_active", 0644}, max_active_show, max_active_store},
};

static struct attribute *wq_sysfs_attr_list[] = {&wq_sysfs_attrs[0].attr, &wq_sysfs_attrs[1].attr, nullptr};
static constinit struct attribute_group wq_sysfs_group = {nullptr, nullptr, wq_sysfs_attr_list, nullptr};
static const struct attribute_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

static ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	const char *delim = "";
	ssize_t written = 0;
	rcu_read_lock_sched();
	// Possible nodes only: the table also has slots for the gaps.
	int node;
	for_each_node(node) {
		struct pool_workqueue *pwq = unbound_pwq_by_node(wq, node);
		written += scnprintf(buf + written, PAGE_SIZE - static_cast<size_t>(written), "%s%d:%d", delim,
				     node, pwq ? pwq->pool->id : -1);
		delim = " ";
	}
	written += scnprintf(buf + written, PAGE_SIZE - static_cast<size_t>(written), "\n");
	rcu_read_unlock_sched();
	return written;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

// A working copy of the queue's attributes, to change one field and apply.
static struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!attrs)
		return nullptr;
	MutexGuard guard(wq->mutex);
	copy_workqueue_attrs(attrs, wq->unbound_attrs);
	return attrs;
}

static ssize_t wq_apply(struct workqueue_struct *wq, struct workqueue_attrs *attrs, int parse_error, size_t count)
{
	int ret = parse_error ? parse_error : apply_workqueue_attrs(wq, attrs);
	free_workqueue_attrs(attrs);
	return ret ? ret : static_cast<ssize_t>(count);
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	int ret = -EINVAL;
	if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= MIN_NICE && attrs->nice <= MAX_NICE)
		ret = 0;
	return wq_apply(wq, attrs, ret, count);
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	MutexGuard guard(wq->mutex);
	int written = cpumask_scnprintf(buf, static_cast<int>(PAGE_SIZE), &wq->unbound_attrs->cpumask);
	written += scnprintf(buf + written, PAGE_SIZE - static_cast<size_t>(written), "\n");
	return written;
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	size_t len = strnlen(buf, count);
	const char *nl = static_cast<const char *>(memchr(buf, '\n', len));
	if (nl)
		len = static_cast<size_t>(nl - buf);
	int ret = bitmap_parse(buf, static_cast<unsigned int>(len), attrs->cpumask.bits, nr_cpumask_bits);
	return wq_apply(wq, attrs, ret, count);
}

static ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

static ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (!attrs)
		return -ENOMEM;
	int v, ret = -EINVAL;
	if (sscanf(buf, "%d", &v) == 1) {
		attrs->no_numa = !v;
		ret = 0;
	}
	return wq_apply(wq, attrs, ret, count);
}

static struct device_attribute wq_sysfs_unbound_attrs[] = {
	{{"pool_ids", 0444}, wq_pool_ids_show, nullptr},
	{{"nice", 0644}, wq_nice_show, wq_nice_store},
	{{"cpumask", 0644}, wq_cpumask_show, wq_cpumask_store},
	{{"numa", 0644}, wq_numa_show, wq_numa_store},
};

static constinit struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_groups = wq_sysfs_groups,
};

static int __init wq_sysfs_init(void)
{
	return subsys_virtual_register(&wq_subsys, nullptr);
}
core_initcall(wq_sysfs_init);

static void wq_device_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_device, dev));
}

extern "C" int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	// Ordered queues cannot have their attributes changed.
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return -EINVAL;
	auto *wq_dev = static_cast<struct wq_device *>(kzalloc(sizeof(struct wq_device), GFP_KERNEL));
	if (!wq_dev)
		return -ENOMEM;
	wq->wq_dev = wq_dev;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.init_name = wq->name;
	wq_dev->dev.release = wq_device_release;
	// The "add" event waits for the attribute files.
	wq_dev->dev.kobj.uevent_suppress = 1;
	int ret = device_register(&wq_dev->dev);
	if (ret) {
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return ret;
	}
	if (wq->flags & WQ_UNBOUND) {
		for (auto &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}
	wq_dev->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev = wq->wq_dev;
	if (!wq_dev)
		return;
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}
