// The "event_source" bus: a device for each named event source, with its
// type, format and events attributes.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/device.h>
#include <varno/kstrtox.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <varno/sysctl.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/hw_breakpoint.h>
#include "core_internal.h"

// ---- The "event_source" bus: one device per named PMU ---------------------------------

static int pmu_bus_running; // pmus_lock

static ssize_t type_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->type);
}

static ssize_t perf_event_mux_interval_ms_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->hrtimer_interval_ms);
}

static ssize_t perf_event_mux_interval_ms_store(struct device *dev, struct device_attribute *, const char *buf,
						size_t count)
{
	auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	int timer;
	int ret = kstrtoint(buf, 0, &timer);
	if (ret)
		return ret;
	if (timer < 1)
		return -EINVAL;
	if (timer == pmu->hrtimer_interval_ms)
		return static_cast<ssize_t>(count);
	pmu->hrtimer_interval_ms = timer;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
		cpuctx->hrtimer_interval = ns_to_ktime(NSEC_PER_MSEC * static_cast<u64>(timer));
		if (hrtimer_active(&cpuctx->hrtimer))
			hrtimer_forward_now(&cpuctx->hrtimer, cpuctx->hrtimer_interval);
	}
	return static_cast<ssize_t>(count);
}

static struct device_attribute pmu_dev_attrs[] = {
	{{"type", 0444}, type_show, nullptr},
	{{"perf_event_mux_interval_ms", 0644}, perf_event_mux_interval_ms_show, perf_event_mux_interval_ms_store},
	{},
};

static struct bus_type pmu_bus = {
	.name = "event_source",
	.dev_attrs = pmu_dev_attrs,
};

static void pmu_dev_release(struct device *dev)
{
	kfree(dev);
}

static int pmu_dev_alloc(struct pmu *pmu)
{
	pmu->dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!pmu->dev)
		return -ENOMEM;
	pmu->dev->groups = pmu->attr_groups;
	device_initialize(pmu->dev);
	int ret = dev_set_name(pmu->dev, "%s", pmu->name);
	if (!ret) {
		dev_set_drvdata(pmu->dev, pmu);
		pmu->dev->bus = &pmu_bus;
		pmu->dev->release = pmu_dev_release;
		ret = device_add(pmu->dev);
	}
	if (ret) {
		put_device(pmu->dev);
		pmu->dev = nullptr;
	}
	return ret;
}

static int __init perf_event_sysfs_init(void)
{
	MutexGuard guard(pmus_lock);
	int ret = bus_register(&pmu_bus);
	if (ret)
		return ret;
	struct pmu *pmu;
	list_for_each_entry(pmu, &pmus, entry) {
		if (!pmu->name || pmu->type < 0)
			continue;
		int err = pmu_dev_alloc(pmu);
		if (err)
			pr_warn("Failed to register pmu: %s, reason %d\n", pmu->name, err);
	}
	pmu_bus_running = 1;
	return ret;
}
device_initcall(perf_event_sysfs_init);

extern "C" int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
	MutexGuard guard(pmus_lock);
	pmu->pmu_disable_count = alloc_percpu(int);
	if (!pmu->pmu_disable_count)
		return -ENOMEM;
	pmu->type = -1;
	bool idr_taken = false;
	if (name) {
		pmu->name = name;
		if (type < 0) {
			type = idr_alloc(&pmu_idr, pmu, PERF_TYPE_MAX, 0, GFP_KERNEL);
			if (type < 0) {
				free_percpu(pmu->pmu_disable_count);
				return type;
			}
			idr_taken = true;
		}
		pmu->type = type;
		if (pmu_bus_running) {
			int err = pmu_dev_alloc(pmu);
			if (err) {
				if (idr_taken)
					idr_remove(&pmu_idr, pmu->type);
				free_percpu(pmu->pmu_disable_count);
				return err;
			}
		}
	}

	pmu->pmu_cpu_context = find_pmu_context(pmu->task_ctx_nr);
	if (!pmu->pmu_cpu_context) {
		pmu->pmu_cpu_context = alloc_percpu(struct perf_cpu_context);
		if (!pmu->pmu_cpu_context) {
			if (pmu->dev) {
				device_del(pmu->dev);
				put_device(pmu->dev);
				pmu->dev = nullptr;
			}
			if (idr_taken)
				idr_remove(&pmu_idr, pmu->type);
			free_percpu(pmu->pmu_disable_count);
			return -ENOMEM;
		}
		if (pmu->hrtimer_interval_ms < 1)
			pmu->hrtimer_interval_ms = 4;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
			__perf_event_init_context(&cpuctx->ctx);
			cpuctx->ctx.type = cpu_context;
			cpuctx->ctx.pmu = pmu;
			if (pmu->task_ctx_nr != perf_sw_context) {
				cpuctx->hrtimer_interval = ns_to_ktime(NSEC_PER_MSEC * pmu->hrtimer_interval_ms);
				hrtimer_init(&cpuctx->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
				cpuctx->hrtimer.function = perf_cpu_hrtimer_handler;
			}
			INIT_LIST_HEAD(&cpuctx->rotation_list);
			cpuctx->unique_pmu = pmu;
		}
	}

	if (!pmu->start_txn) {
		if (pmu->pmu_enable) {
			pmu->start_txn = perf_pmu_start_txn;
			pmu->commit_txn = perf_pmu_commit_txn;
			pmu->cancel_txn = perf_pmu_cancel_txn;
		} else {
			pmu->start_txn = perf_pmu_nop_void;
			pmu->commit_txn = perf_pmu_nop_int;
			pmu->cancel_txn = perf_pmu_nop_void;
		}
	}
	if (!pmu->pmu_enable) {
		pmu->pmu_enable = perf_pmu_nop_void;
		pmu->pmu_disable = perf_pmu_nop_void;
	}
	if (!pmu->event_idx)
		pmu->event_idx = perf_event_idx_default;
	list_add_rcu(&pmu->entry, &pmus);
	return 0;
}
EXPORT_SYMBOL_GPL(perf_pmu_register);

extern "C" void perf_pmu_unregister(struct pmu *pmu)
{
	{
		MutexGuard guard(pmus_lock);
		list_del_rcu(&pmu->entry);
	}
	synchronize_sched();
	free_percpu(pmu->pmu_disable_count);
	if (pmu->type >= static_cast<int>(PERF_TYPE_MAX))
		idr_remove(&pmu_idr, pmu->type);
	if (pmu->dev) {
		device_del(pmu->dev);
		put_device(pmu->dev);
		pmu->dev = nullptr;
	}
	MutexGuard guard(pmus_lock);
	// Hand the shared processor contexts to another user, or free them.
	struct pmu *other;
	list_for_each_entry(other, &pmus, entry) {
		if (other->pmu_cpu_context == pmu->pmu_cpu_context) {
			unsigned int cpu;
			for_each_possible_cpu(cpu) {
				struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
				if (cpuctx->unique_pmu == pmu)
					cpuctx->unique_pmu = other;
				if (cpuctx->ctx.pmu == pmu)
					cpuctx->ctx.pmu = other;
			}
			return;
		}
	}
	free_percpu(pmu->pmu_cpu_context);
}
EXPORT_SYMBOL_GPL(perf_pmu_unregister);

static int perf_try_init_event(struct pmu *pmu, struct perf_event *event)
{
	if (!try_module_get(pmu->module))
		return -ENODEV;
	event->pmu = pmu;
	int ret = pmu->event_init(event);
	if (ret) {
		event->pmu = nullptr;
		module_put(pmu->module);
	}
	return ret;
}

int perf_init_event(struct perf_event *event)
{
	rcu_read_lock();
	auto *pmu = static_cast<struct pmu *>(idr_find(&pmu_idr, static_cast<int>(event->attr.type)));
	rcu_read_unlock();
	if (pmu)
		return perf_try_init_event(pmu, event);
	// The walk may sleep in event_init: registration holds pmus_lock to
	// change the list.
	MutexGuard guard(pmus_lock);
	list_for_each_entry(pmu, &pmus, entry) {
		int ret = perf_try_init_event(pmu, event);
		if (ret != -ENOENT)
			return ret;
	}
	return -ENOENT;
}
