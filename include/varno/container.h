// Container devices: devices on the "container" bus that can be taken
// offline as a whole, through their own offline operation when they have
// one.
#pragma once

#include <varno/device.h>

struct container_dev {
	struct device dev;
	int (*offline)(struct container_dev *cdev); // optional
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}

extern "C" {
extern struct bus_type container_subsys;
void container_dev_init(void);
}
