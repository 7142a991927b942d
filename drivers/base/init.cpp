// The device model's start-up: its core, buses, classes and the platform
// bus, before any initcall registers a device.
#include "base.h"

#include <varno/container.h>
#include <varno/cpu.h>
#include <varno/devtmpfs.h>
#include <varno/init.h>
#include <varno/memory_hotplug.h>
#include <varno/platform_device.h>
#include <varno/printk.h>

extern "C" void __init driver_init(void)
{
	// devtmpfs first: every device with a number gets its node.
	devtmpfs_init();
	if (devices_init() || buses_init() || classes_init() || firmware_init() || hypervisor_init() ||
	    platform_bus_init())
		printk(KERN_ERR "driver_init: the device model could not start\n");
	cpu_dev_init();
	memory_dev_init();
	container_dev_init();
}
