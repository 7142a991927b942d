// The C2-port class: ports of the two-wire C2 debug and programming
// interface, each registered by a board driver that owns the clock line
// (C2CK) and the bidirectional data line (C2D) and drives them through the
// callbacks of its `c2port_ops`. The class module bit-bangs the protocol
// over those callbacks and shows the target's ids and flash in sysfs, under
// /sys/class/c2port/c2portN.
#pragma once

#include <varno/device.h>
#include <varno/mutex.h>
#include <varno/sysfs.h>
#include <varno/types.h>

struct c2port_device;

// Supplied by the board driver, which keeps it alive while the port is
// registered. The flash size is block_size x blocks_num.
struct c2port_ops {
	u16 block_size;
	u16 blocks_num;
	// Connects (1) or releases (0) the lines.
	void (*access)(struct c2port_device *dev, int status);
	// Data-line direction: 0 output, 1 input.
	void (*c2d_dir)(struct c2port_device *dev, int dir);
	int (*c2d_get)(struct c2port_device *dev);
	void (*c2d_set)(struct c2port_device *dev, int status);
	void (*c2ck_set)(struct c2port_device *dev, int status);
};

// Longest port name kept, with its terminator.
inline constexpr size_t C2PORT_NAME_LEN = 32;

// Allocated by c2port_device_register, freed by c2port_device_unregister.
struct c2port_device {
	unsigned int access : 1;       // lines connected; under `mutex`
	unsigned int flash_access : 1; // flash programming enabled; under `mutex`
	int id;
	char name[C2PORT_NAME_LEN];
	struct c2port_ops *ops;
	struct mutex mutex; // serialises every C2 transaction of this port
	struct device *dev; // the class device "c2port%d"
	void *private_data; // the board driver's
	// The port's own flash file, sized to its flash: a file shared by the
	// class would take the size of whichever port registered last.
	struct bin_attribute flash_data;
	struct bin_attribute *flash_data_attrs[2];
	struct attribute_group flash_group;
	const struct attribute_group *groups[2];
};

extern "C" {
// The port named `name` (at most 31 characters are kept), or an error
// pointer: -EINVAL when ops or one of its callbacks is missing, -ENOMEM, or
// the id allocator's or device creation's error.
struct c2port_device *c2port_device_register(const char *name, struct c2port_ops *ops, void *devdata);
void c2port_device_unregister(struct c2port_device *dev);
}
