// The clock-source and clock-event files under /sys/devices/system: the
// "clocksource" subsystem with clocksource0 (current, available, unbind),
// and the "clockevents" subsystem with a clockevent<cpu> device per
// possible processor and the "broadcast" device.
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>

#include "clock_sysfs.h"

// ---- clock sources ----

static ssize_t current_clocksource_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_show_current_clocksources(buf, PAGE_SIZE);
}

static ssize_t current_clocksource_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return sysfs_override_clocksource(buf, count);
}

static ssize_t unbind_clocksource_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return sysfs_unbind_clocksource(buf, count);
}

static ssize_t available_clocksource_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_show_available_clocksources(buf, PAGE_SIZE);
}

static DEVICE_ATTR(current_clocksource, 0644, current_clocksource_show, current_clocksource_store);
static DEVICE_ATTR(unbind_clocksource, 0200, nullptr, unbind_clocksource_store);
static DEVICE_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

static constinit struct bus_type clocksource_subsys = {
	.name = "clocksource",
	.dev_name = "clocksource",
};

static constinit struct device device_clocksource = {
	.bus = &clocksource_subsys,
	.id = 0,
};

static int __init init_clocksource_sysfs(void)
{
	int error = subsys_system_register(&clocksource_subsys, nullptr);
	if (!error)
		error = device_register(&device_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
	if (!error)
		error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
	return error;
}
device_initcall(init_clocksource_sysfs);

// ---- clock event devices ----

// The processor a clockevents device stands for; -1 for "broadcast".
static int clockevent_cpu(struct device *dev);

static ssize_t current_device_show(struct device *dev, struct device_attribute *, char *buf)
{
	return clockevents_show_current_device(clockevent_cpu(dev), buf, PAGE_SIZE);
}

static ssize_t unbind_device_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return clockevents_store_unbind_device(clockevent_cpu(dev), buf, count);
}

static DEVICE_ATTR(current_device, 0444, current_device_show, nullptr);
static DEVICE_ATTR(unbind_device, 0200, nullptr, unbind_device_store);

static constinit struct bus_type clockevents_subsys = {
	.name = "clockevents",
	.dev_name = "clockevent",
};

static DEFINE_PER_CPU(struct device, tick_percpu_dev);
static constinit struct device tick_bc_dev = {
	.init_name = "broadcast",
	.bus = &clockevents_subsys,
	.id = 0,
};

static int clockevent_cpu(struct device *dev)
{
	return dev == &tick_bc_dev ? -1 : static_cast<int>(dev->id);
}

static int __init clockevents_init_sysfs(void)
{
	int error = subsys_system_register(&clockevents_subsys, nullptr);
	if (!error)
		error = device_register(&tick_bc_dev);
	if (!error)
		error = device_create_file(&tick_bc_dev, &dev_attr_current_device);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (error)
			break;
		struct device *dev = &per_cpu(tick_percpu_dev, cpu);
		dev->id = cpu;
		dev->bus = &clockevents_subsys;
		error = device_register(dev);
		if (!error)
			error = device_create_file(dev, &dev_attr_current_device);
		if (!error)
			error = device_create_file(dev, &dev_attr_unbind_device);
	}
	return error;
}
device_initcall(clockevents_init_sysfs);
