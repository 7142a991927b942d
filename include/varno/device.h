// Devices: the record drivers and the memory services share.
//
// Smallest form: the fields the allocators use (its node, DMA masks and
// operations, and its DMA pools). The device model completes it; until
// then its functions below are absent (weak), and what needs them does
// without: no sysfs file is made, messages carry no device name.
#pragma once

#include <asm/device.h>
#include <varno/list.h>
#include <varno/types.h>

struct device {
	int numa_node; // NUMA_NO_NODE (-1) when none
	u64 *dma_mask;
	u64 coherent_dma_mask;
	struct list_head dma_pools; // the device's DMA pools, under pools_lock
	struct dev_archdata archdata;
};

static inline int dev_to_node(const struct device *dev) { return dev ? dev->numa_node : -1; }

// A sysfs file of a device.
struct attribute {
	const char *name;
	u16 mode;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

#define DEVICE_ATTR(_name, _mode, _show, _store)                                   \
	struct device_attribute dev_attr_##_name = {{#_name, _mode}, _show, _store}

extern "C" {
int device_create_file(struct device *dev, const struct device_attribute *attr)
	__attribute__((weak));
void device_remove_file(struct device *dev, const struct device_attribute *attr)
	__attribute__((weak));
const char *dev_name(const struct device *dev) __attribute__((weak));
}
