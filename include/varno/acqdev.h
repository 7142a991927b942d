// The acqdev data-acquisition core as its drivers see it.
//
// The core is a separate module outside this system: it owns the devices,
// calls a driver's attach and detach, and dispatches instructions and
// commands to the handlers a driver installs on each subdevice. This header
// holds only the records and operations its drivers use; the core's own
// working, device files and instruction numbering stay the core's.
#pragma once

#include <varno/types.h>

struct module;
struct device;
struct acqdev_device;
struct acqdev_subdevice;

// Subdevice types.
enum : int {
	ACQDEV_SUBD_UNUSED = 0,
	ACQDEV_SUBD_DIO = 5,
};

// Subdevice flags.
enum : int {
	ACQDEV_SDF_READABLE = 0x10000,
	ACQDEV_SDF_WRITABLE = 0x20000,
};

// Trigger sources of a command.
enum : unsigned int {
	ACQDEV_TRIG_NONE = 0x01,
	ACQDEV_TRIG_NOW = 0x02,
	ACQDEV_TRIG_FOLLOW = 0x04,
	ACQDEV_TRIG_TIME = 0x08,
	ACQDEV_TRIG_TIMER = 0x10,
	ACQDEV_TRIG_COUNT = 0x20,
	ACQDEV_TRIG_EXT = 0x40,
	ACQDEV_TRIG_INT = 0x80,
	ACQDEV_TRIG_OTHER = 0x100,
};

// Events of an asynchronous buffer.
enum : unsigned int {
	ACQDEV_CB_EOS = 0x01,      // end of scan
	ACQDEV_CB_OVERFLOW = 0x20, // a sample found the buffer full
};

// Instructions and the digital configuration operations (data[0] of a
// configuration instruction).
enum : unsigned int {
	ACQDEV_INSN_BITS = 1,
	ACQDEV_INSN_CONFIG = 2,
};
enum : unsigned int {
	ACQDEV_DIO_INPUT = 0,
	ACQDEV_DIO_OUTPUT = 1,
	ACQDEV_DIO_QUERY = 2,
};

// The channel number of a channel specifier.
constexpr unsigned int acqdev_chan(unsigned int chanspec)
{
	return chanspec & 0xffff;
}

// Options a device is attached with.
inline constexpr int ACQDEV_NDEVCONFOPTS = 32;
struct acqdev_devconfig {
	int options[ACQDEV_NDEVCONFOPTS];
};

struct acqdev_insn {
	unsigned int insn;     // ACQDEV_INSN_*
	unsigned int n;        // data words
	unsigned int chanspec; // channel in the low 16 bits
	unsigned int subdev;
};

struct acqdev_cmd {
	unsigned int subdev;
	unsigned int flags;
	unsigned int start_src, start_arg;
	unsigned int scan_begin_src, scan_begin_arg;
	unsigned int convert_src, convert_arg;
	unsigned int scan_end_src, scan_end_arg;
	unsigned int stop_src, stop_arg;
	unsigned int *chanlist;
	unsigned int chanlist_len;
};

// A range table: the ranges a channel's values map to.
struct acqdev_krange {
	int min, max; // in millionths of the unit
	unsigned int flags;
};
struct acqdev_lrange {
	int length;
	struct acqdev_krange range[1];
};

// The asynchronous side of a subdevice: samples a command produces and the
// events raised for them. Drivers set bits in `events` and hand them over
// with acqdev_event; the rest belongs to the core.
struct acqdev_async {
	unsigned int events;
};

struct acqdev_subdevice {
	struct acqdev_device *device;
	int type;
	int subdev_flags;
	int n_chan;
	unsigned int maxdata;
	const struct acqdev_lrange *range_table;
	unsigned int io_bits; // a set bit makes the channel an output
	unsigned int state;   // last output values
	unsigned int len_chanlist;
	void *private_data;   // acqdev_alloc_spriv; freed with the subdevice
	struct acqdev_async *async;

	int (*insn_bits)(struct acqdev_device *dev, struct acqdev_subdevice *s, struct acqdev_insn *insn,
			 unsigned int *data);
	int (*insn_config)(struct acqdev_device *dev, struct acqdev_subdevice *s, struct acqdev_insn *insn,
			   unsigned int *data);
	int (*do_cmdtest)(struct acqdev_device *dev, struct acqdev_subdevice *s, struct acqdev_cmd *cmd);
	int (*do_cmd)(struct acqdev_device *dev, struct acqdev_subdevice *s);
	int (*cancel)(struct acqdev_device *dev, struct acqdev_subdevice *s);
};

struct acqdev_driver {
	const char *driver_name;
	struct module *module;
	int (*attach)(struct acqdev_device *dev, struct acqdev_devconfig *it);
	void (*detach)(struct acqdev_device *dev);
	struct acqdev_driver *next; // the core's list
};

struct acqdev_device {
	struct device *class_dev; // messages about the device go here
	struct acqdev_driver *driver;
	const char *board_name;
	void *private_data; // the driver's
	int n_subdevices;
	struct acqdev_subdevice *subdevices;
};

extern "C" {
int acqdev_driver_register(struct acqdev_driver *driver);
void acqdev_driver_unregister(struct acqdev_driver *driver);
int acqdev_alloc_subdevices(struct acqdev_device *dev, int count);
int __acqdev_request_region(struct acqdev_device *dev, unsigned long start, unsigned long len);
void *acqdev_alloc_spriv(struct acqdev_subdevice *s, size_t size);
unsigned int acqdev_dio_update_state(struct acqdev_subdevice *s, unsigned int *data);
int acqdev_dio_insn_config(struct acqdev_device *dev, struct acqdev_subdevice *s, struct acqdev_insn *insn,
			   unsigned int *data, unsigned int mask);
int acqdev_buf_put(struct acqdev_subdevice *s, unsigned short sample);
void acqdev_event(struct acqdev_device *dev, struct acqdev_subdevice *s);
extern const struct acqdev_lrange range_unipolar5;
}
