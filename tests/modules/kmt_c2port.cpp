// Test stand-in, not part of the system: a board driver for the C2-port
// class whose two lines lead to a simulated C2 target instead of a chip.
// QEMU offers no C2 device, so the tests drive the class through this.
//
// The target decodes the strobed frames (varno/c2port_wire.h), holds WAIT
// low until it is ready, and implements the device-id (0x00),
// revision-id (0x01), flash-control (0x02) and flash-data (0xB4)
// registers: block read (0x06), block write (0x07) and device erase
// (0x03, armed by 0xDE 0xAD 0xA5), each answered with status 0x0D.
//
// debugfs, under kmt_c2port/:
//   control       "add NAME BLOCK_SIZE BLOCKS" registers another port;
//                 "remove ID" unregisters c2portID; "write ID OFFSET COUNT"
//                 calls c2portID's flash_data write at OFFSET directly, past
//                 the file layer's own bounds (the write's error is the
//                 command's).
//   c2portN/wire  the frames on the wire, a line each ("AW 02", "DR 0d",
//                 "DW 01 cut" for one cut short); a write empties it.
//   c2portN/fault a fault to inject: none, no_wait (WAIT never ends: -EIO),
//                 in_busy (input busy never clears: -EIO), out_ready
//                 (output never ready: -EIO), status (commands refused:
//                 -EBUSY). Each change drops the frame and the command in
//                 progress.
// The module registers one port, "kmt_c2port", of 16 blocks of 512 bytes.
#include <varno/c2port.h>
#include <varno/c2port_wire.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

constexpr u8 kDeviceIdValue = 0x16;
constexpr u8 kRevisionIdValue = 0x02;
constexpr u8 kCommandOk = 0x0D;
constexpr u8 kCommandRefused = 0x02;
constexpr u8 kOutReady = 0x01;
constexpr u8 kInBusy = 0x02;
constexpr u8 kEraseArming[] = {0xDE, 0xAD, 0xA5};
// The target's flash is addressed with 16 bits.
constexpr unsigned int kTargetFlashMax = 0x10000;
constexpr size_t kLogBytes = 32768;

enum class Fault : u8 { none, no_wait, in_busy, out_ready, status };
constexpr const char *kFaultNames[] = {"none", "no_wait", "in_busy", "out_ready", "status"};

struct SimPort;

// The target's registers and flash-programming engine, as the decoder
// calls them. Everything here runs with the port's mutex held (the class
// calls the line callbacks only so), or before the port is registered.
struct Target {
	enum class Engine : u8 { idle, arguments, reading, writing, arming };

	SimPort *port;
	u8 address;
	bool out_ready;
	u8 out_byte;
	u8 control_step; // of the 0x02, 0x01 sequence that enables programming
	bool programming;
	Engine engine;
	u8 command;
	u8 args[3];
	u8 nargs;
	unsigned int flash_address;
	unsigned int remaining;
	u8 *flash;
	unsigned int flash_len;
	Fault fault;

	u8 address_status();
	void address_write(u8 value) { address = value; }
	bool data_ready() { return fault != Fault::no_wait; }
	u8 data_read();
	void data_write(u8 value);
	void frame(c2::Instruction ins, u8 value, c2::FrameEnd end);

	void answer(u8 status)
	{
		out_byte = status;
		out_ready = true;
	}
	void control_write(u8 value);
	void flash_data_write(u8 value);
	void command_write(u8 value);
	void arguments_done();
	u8 flash_data_read();
};

struct SimPort {
	struct list_head node; // in sim_ports, under sim_lock
	struct c2port_ops ops;
	struct c2port_device *c2dev;
	Target target;
	c2::Decoder<Target> decoder;
	bool connected;
	bool clock;
	bool host_output;
	bool host_level;
	char *log;
	size_t log_len;
	bool log_full;
	struct dentry *dir;
};

DEFINE_MUTEX(sim_lock);
LIST_HEAD(sim_ports); // under sim_lock
struct dentry *sim_dir;

u8 Target::address_status()
{
	u8 status = 0;
	if (out_ready && fault != Fault::out_ready)
		status |= kOutReady;
	if (fault == Fault::in_busy)
		status |= kInBusy;
	return status;
}

u8 Target::data_read()
{
	switch (address) {
	case 0x00:
		return kDeviceIdValue;
	case 0x01:
		return kRevisionIdValue;
	case 0x02:
		return programming ? 1 : 0;
	case 0xB4:
		return flash_data_read();
	default:
		return 0;
	}
}

void Target::data_write(u8 value)
{
	if (address == 0x02)
		control_write(value);
	else if (address == 0xB4)
		flash_data_write(value);
}

void Target::control_write(u8 value)
{
	if (control_step == 1 && value == 0x01) {
		programming = true;
		control_step = 0;
		return;
	}
	programming = false;
	control_step = value == 0x02 ? 1 : 0;
}

u8 Target::flash_data_read()
{
	const u8 byte = out_byte;
	out_ready = false;
	if (engine == Engine::reading) {
		if (remaining) {
			answer(flash[flash_address++]);
			remaining--;
		} else {
			engine = Engine::idle;
		}
	}
	return byte;
}

void Target::flash_data_write(u8 value)
{
	switch (engine) {
	case Engine::arguments:
		args[nargs++] = value;
		if (nargs == ARRAY_SIZE(args))
			arguments_done();
		return;
	case Engine::writing:
		flash[flash_address++] = value;
		if (--remaining == 0) {
			engine = Engine::idle;
			answer(kCommandOk);
		}
		return;
	case Engine::arming:
		if (value != kEraseArming[nargs]) {
			engine = Engine::idle;
			return;
		}
		if (++nargs == ARRAY_SIZE(kEraseArming)) {
			if (flash_len)
				memset(flash, 0xFF, flash_len);
			engine = Engine::idle;
			answer(kCommandOk);
		}
		return;
	case Engine::idle:
	case Engine::reading:
		command_write(value);
		return;
	}
}

void Target::command_write(u8 value)
{
	engine = Engine::idle;
	command = value;
	nargs = 0;
	const bool known = value == 0x06 || value == 0x07 || value == 0x03;
	if (!programming || !known || fault == Fault::status) {
		answer(kCommandRefused);
		return;
	}
	engine = value == 0x03 ? Engine::arming : Engine::arguments;
	answer(kCommandOk);
}

// Offset high, offset low and length of a block command are in.
void Target::arguments_done()
{
	const unsigned int start = static_cast<unsigned int>(args[0]) << 8 | args[1];
	const unsigned int n = args[2] ? args[2] : 256;
	engine = Engine::idle;
	if (start + n > flash_len) {
		answer(kCommandRefused);
		return;
	}
	flash_address = start;
	remaining = n;
	answer(kCommandOk);
	// A block read's bytes follow its status, one per data read.
	engine = command == 0x06 ? Engine::reading : Engine::writing;
}

void log_line(SimPort *port, const char *text)
{
	const size_t len = strlen(text);
	if (port->log_full || port->log_len + len > kLogBytes) {
		port->log_full = true;
		return;
	}
	memcpy(port->log + port->log_len, text, len);
	port->log_len += len;
}

void Target::frame(c2::Instruction ins, u8 value, c2::FrameEnd end)
{
	static constexpr const char *kNames[] = {"DR", "DW", "AR", "AW"};
	char line[24];
	snprintf(line, sizeof(line), "%s %02x%s\n", kNames[static_cast<u8>(ins)], value,
		 end == c2::FrameEnd::cut ? " cut" : "");
	log_line(port, line);
}

SimPort *sim_port(struct c2port_device *c2dev)
{
	return static_cast<SimPort *>(c2dev->private_data);
}

void sim_access(struct c2port_device *c2dev, int status)
{
	SimPort *port = sim_port(c2dev);
	port->connected = status != 0;
	port->decoder.reset();
}

void sim_c2d_dir(struct c2port_device *c2dev, int dir)
{
	sim_port(c2dev)->host_output = dir == 0;
}

int sim_c2d_get(struct c2port_device *c2dev)
{
	SimPort *port = sim_port(c2dev);
	if (port->host_output)
		return port->host_level;
	return port->connected && port->decoder.level();
}

void sim_c2d_set(struct c2port_device *c2dev, int status)
{
	sim_port(c2dev)->host_level = status != 0;
}

// The target acts on the clock's rising edge.
void sim_c2ck_set(struct c2port_device *c2dev, int status)
{
	SimPort *port = sim_port(c2dev);
	const bool rising = !port->clock && status;
	port->clock = status != 0;
	if (rising && port->connected)
		port->decoder.strobe(port->target, port->host_output, port->host_level);
}

ssize_t wire_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *port = static_cast<SimPort *>(file->private_data);
	MutexGuard guard(port->c2dev->mutex);
	return simple_read_from_buffer(buf, count, ppos, port->log, port->log_len);
}

ssize_t wire_write(struct file *file, const char __user *, size_t count, loff_t *)
{
	auto *port = static_cast<SimPort *>(file->private_data);
	MutexGuard guard(port->c2dev->mutex);
	port->log_len = 0;
	port->log_full = false;
	return static_cast<ssize_t>(count);
}

const struct file_operations wire_fops = {
	.owner = THIS_MODULE,
	.read = wire_read,
	.write = wire_write,
	.open = simple_open,
};

// The text a user wrote, terminated, without its newline.
int copy_text(char *text, size_t size, const char __user *buf, size_t count)
{
	if (count >= size)
		return -EINVAL;
	if (_copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';
	if (count && text[count - 1] == '\n')
		text[count - 1] = '\0';
	return 0;
}

ssize_t fault_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *port = static_cast<SimPort *>(file->private_data);
	char text[16];
	int len;
	{
		MutexGuard guard(port->c2dev->mutex);
		len = snprintf(text, sizeof(text), "%s\n", kFaultNames[static_cast<u8>(port->target.fault)]);
	}
	return simple_read_from_buffer(buf, count, ppos, text, static_cast<size_t>(len));
}

ssize_t fault_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	auto *port = static_cast<SimPort *>(file->private_data);
	char text[16];
	int ret = copy_text(text, sizeof(text), buf, count);
	if (ret)
		return ret;
	for (size_t i = 0; i < ARRAY_SIZE(kFaultNames); i++) {
		if (strcmp(text, kFaultNames[i]))
			continue;
		MutexGuard guard(port->c2dev->mutex);
		port->target.fault = static_cast<Fault>(i);
		// A frame or command the old behaviour left hanging does not
		// finish later: the target starts afresh, still programmable.
		port->decoder.reset();
		port->target.engine = Target::Engine::idle;
		port->target.out_ready = false;
		return static_cast<ssize_t>(count);
	}
	return -EINVAL;
}

const struct file_operations fault_fops = {
	.owner = THIS_MODULE,
	.read = fault_read,
	.write = fault_write,
	.open = simple_open,
};

void free_port(SimPort *port)
{
	vfree(port->target.flash);
	kfree(port->log);
	kfree(port);
}

int add_port_locked(const char *name, unsigned int block_size, unsigned int blocks)
{
	if (block_size > 0xFFFF || blocks > 0xFFFF)
		return -EINVAL;
	auto *port = static_cast<SimPort *>(kzalloc(sizeof(SimPort), GFP_KERNEL));
	if (!port)
		return -ENOMEM;
	port->ops = {
		.block_size = static_cast<u16>(block_size),
		.blocks_num = static_cast<u16>(blocks),
		.access = sim_access,
		.c2d_dir = sim_c2d_dir,
		.c2d_get = sim_c2d_get,
		.c2d_set = sim_c2d_set,
		.c2ck_set = sim_c2ck_set,
	};
	port->decoder = c2::Decoder<Target>();
	port->target.port = port;
	port->target.flash_len = min(block_size * blocks, kTargetFlashMax);
	port->clock = true;
	port->log = static_cast<char *>(kmalloc(kLogBytes, GFP_KERNEL));
	if (port->target.flash_len)
		port->target.flash = static_cast<u8 *>(vmalloc(port->target.flash_len));
	if (!port->log || (port->target.flash_len && !port->target.flash)) {
		free_port(port);
		return -ENOMEM;
	}
	if (port->target.flash_len)
		memset(port->target.flash, 0xFF, port->target.flash_len);

	struct c2port_device *c2dev = c2port_device_register(name, &port->ops, port);
	if (IS_ERR(c2dev)) {
		free_port(port);
		return static_cast<int>(PTR_ERR(c2dev));
	}
	port->c2dev = c2dev;
	char dir[16];
	snprintf(dir, sizeof(dir), "c2port%d", c2dev->id);
	port->dir = debugfs_create_dir(dir, sim_dir);
	debugfs_create_file("wire", 0600, port->dir, port, &wire_fops);
	debugfs_create_file("fault", 0600, port->dir, port, &fault_fops);
	list_add_tail(&port->node, &sim_ports);
	return 0;
}

void remove_port_locked(SimPort *port)
{
	list_del(&port->node);
	debugfs_remove_recursive(port->dir);
	c2port_device_unregister(port->c2dev);
	free_port(port);
}

SimPort *find_port_locked(int id)
{
	SimPort *port;
	list_for_each_entry(port, &sim_ports, node) {
		if (port->c2dev->id == id)
			return port;
	}
	return nullptr;
}

// The flash_data write the file layer would make, at any offset.
int write_direct_locked(int id, long long offset, unsigned int count)
{
	SimPort *port = find_port_locked(id);
	if (!port)
		return -ENODEV;
	static char bytes[256];
	if (count > sizeof(bytes))
		return -EINVAL;
	memset(bytes, 0x5A, count);
	struct bin_attribute *battr = &port->c2dev->flash_data;
	ssize_t ret = battr->write(nullptr, &port->c2dev->dev->kobj, battr, bytes, offset, count);
	return ret < 0 ? static_cast<int>(ret) : 0;
}

ssize_t control_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char text[128];
	int ret = copy_text(text, sizeof(text), buf, count);
	if (ret)
		return ret;
	char name[64];
	unsigned int block_size, blocks, n;
	int id;
	long long offset;
	MutexGuard guard(sim_lock);
	if (sscanf(text, "add %63s %u %u", name, &block_size, &blocks) == 3) {
		ret = add_port_locked(name, block_size, blocks);
	} else if (sscanf(text, "remove %d", &id) == 1) {
		SimPort *port = find_port_locked(id);
		ret = port ? (remove_port_locked(port), 0) : -ENODEV;
	} else if (sscanf(text, "write %d %lld %u", &id, &offset, &n) == 3) {
		ret = write_direct_locked(id, offset, n);
	} else {
		ret = -EINVAL;
	}
	return ret ? ret : static_cast<ssize_t>(count);
}

const struct file_operations control_fops = {
	.owner = THIS_MODULE,
	.write = control_write,
	.open = simple_open,
};

} // namespace

static int __init kmt_c2port_init(void)
{
	sim_dir = debugfs_create_dir("kmt_c2port", nullptr);
	if (!sim_dir)
		return -ENOMEM;
	debugfs_create_file("control", 0200, sim_dir, nullptr, &control_fops);
	int ret;
	{
		MutexGuard guard(sim_lock);
		ret = add_port_locked("kmt_c2port", 512, 16);
	}
	if (ret)
		debugfs_remove_recursive(sim_dir);
	return ret;
}

static void kmt_c2port_exit(void)
{
	{
		MutexGuard guard(sim_lock);
		while (!list_empty(&sim_ports))
			remove_port_locked(list_first_entry(&sim_ports, SimPort, node));
	}
	debugfs_remove_recursive(sim_dir);
}

module_init(kmt_c2port_init);
module_exit(kmt_c2port_exit);
