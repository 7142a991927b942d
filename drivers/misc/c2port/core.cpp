// The C2-port class, a loadable module: ports registered by board drivers
// get a class device "c2port%d" whose files read the target's ids, switch
// the lines and flash programming on and off, erase the flash and read and
// write it through the binary file flash_data. Every transaction bit-bangs
// the C2 protocol (varno/c2port_wire.h) over the board's line callbacks,
// under the port's mutex.
#include <varno/bug.h>
#include <varno/c2port.h>
#include <varno/c2port_wire.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>

MODULE_INFO(description, "Silicon Labs C2 port support");
MODULE_INFO(version, "0.51.0");

namespace {

// C2 target registers, selected through the address register.
constexpr u8 kDeviceId = 0x00;
constexpr u8 kRevisionId = 0x01;
constexpr u8 kFlashControl = 0x02;
constexpr u8 kFlashData = 0xB4;

// Flash-programming commands written to kFlashData, and the status byte
// that accepts one.
constexpr u8 kBlockRead = 0x06;
constexpr u8 kBlockWrite = 0x07;
constexpr u8 kDeviceErase = 0x03;
constexpr u8 kCommandOk = 0x0D;
// Bytes that arm a device erase, in order.
constexpr u8 kEraseArming[] = {0xDE, 0xAD, 0xA5};

// Address-register bits as read back.
constexpr u8 kOutReady = 0x01;
constexpr u8 kInBusy = 0x02;

constexpr unsigned int kInBusyPolls = 20;
constexpr unsigned int kOutReadyPolls = 10000;
// The most flash bytes one block command moves.
constexpr size_t kBlockBytes = 128;
// Flash offsets go to the target as 16 bits: the file ends here even when
// the board reports a larger flash, so that no offset wraps onto the start.
constexpr unsigned int kAddressableFlash = 0x10000;

struct class_ *c2port_class;
DEFINE_IDR(c2port_idr);
DEFINE_SPINLOCK(c2port_idr_lock); // guards c2port_idr

unsigned int flash_size(const struct c2port_device *c2dev)
{
	return static_cast<unsigned int>(c2dev->ops->block_size) * c2dev->ops->blocks_num;
}

// Where flash_data ends.
unsigned int flash_end(const struct c2port_device *c2dev)
{
	return min(flash_size(c2dev), kAddressableFlash);
}

// The _locked functions below run with the port's mutex held.
void assert_port_locked(struct c2port_device *c2dev)
{
	WARN_ON_ONCE(!mutex_is_locked(&c2dev->mutex));
}

struct c2port_device *to_port(struct device *dev)
{
	return static_cast<struct c2port_device *>(dev_get_drvdata(dev));
}

// One clock pulse; interrupts are off only while the clock is low, which
// the target must see for about a microsecond.
void c2port_strobe_ck(struct c2port_device *c2dev)
{
	{
		IrqSaveGuard irqs_off;
		c2dev->ops->c2ck_set(c2dev, 0);
		udelay(1);
		c2dev->ops->c2ck_set(c2dev, 1);
	}
	udelay(1);
}

// The port's lines as the frame encoder wants them.
struct PortLines {
	struct c2port_device *c2dev;

	void strobe() { c2port_strobe_ck(c2dev); }
	void output() { c2dev->ops->c2d_dir(c2dev, 0); }
	void input() { c2dev->ops->c2d_dir(c2dev, 1); }
	void set(bool level) { c2dev->ops->c2d_set(c2dev, level); }
	bool sample() { return c2dev->ops->c2d_get(c2dev) != 0; }
	void pause() { udelay(1); }
};

int transfer_locked(struct c2port_device *c2dev, c2::Instruction ins, u8 value, u8 *read)
{
	assert_port_locked(c2dev);
	PortLines lines{c2dev};
	return c2::transfer(lines, ins, value, read);
}

void c2port_write_ar(struct c2port_device *c2dev, u8 addr)
{
	transfer_locked(c2dev, c2::Instruction::address_write, addr, nullptr);
}

u8 c2port_read_ar(struct c2port_device *c2dev)
{
	u8 addr = 0;
	transfer_locked(c2dev, c2::Instruction::address_read, 0, &addr);
	return addr;
}

int c2port_write_dr(struct c2port_device *c2dev, u8 data)
{
	return transfer_locked(c2dev, c2::Instruction::data_write, data, nullptr);
}

int c2port_read_dr(struct c2port_device *c2dev, u8 *data)
{
	return transfer_locked(c2dev, c2::Instruction::data_read, 0, data);
}

int c2port_poll_in_busy(struct c2port_device *c2dev)
{
	for (unsigned int i = 0; i < kInBusyPolls; i++) {
		if (!(c2port_read_ar(c2dev) & kInBusy))
			return 0;
		udelay(1);
	}
	return -EIO;
}

int c2port_poll_out_ready(struct c2port_device *c2dev)
{
	for (unsigned int i = 0; i < kOutReadyPolls; i++) {
		if (c2port_read_ar(c2dev) & kOutReady)
			return 0;
		udelay(1);
	}
	return -EIO;
}

// A data byte for the target followed by the wait until it took it.
int write_dr_in_busy(struct c2port_device *c2dev, u8 data)
{
	int ret = c2port_write_dr(c2dev, data);
	return ret ? ret : c2port_poll_in_busy(c2dev);
}

// Waits for the target's answer and reads it: -EBUSY unless it accepts.
int read_status(struct c2port_device *c2dev)
{
	int ret = c2port_poll_out_ready(c2dev);
	if (ret)
		return ret;
	u8 status;
	ret = c2port_read_dr(c2dev, &status);
	if (ret)
		return ret;
	return status == kCommandOk ? 0 : -EBUSY;
}

// A block command on the flash-data register with its offset and length,
// up to the target's acceptance of both.
int start_block_command(struct c2port_device *c2dev, u8 command, unsigned int offset, u8 n)
{
	c2port_write_ar(c2dev, kFlashData);
	int ret = write_dr_in_busy(c2dev, command);
	if (!ret)
		ret = read_status(c2dev);
	const u8 args[] = {static_cast<u8>(offset >> 8), static_cast<u8>(offset), n};
	for (size_t i = 0; i < ARRAY_SIZE(args) && !ret; i++)
		ret = write_dr_in_busy(c2dev, args[i]);
	return ret ? ret : read_status(c2dev);
}

ssize_t show_int(char *buf, int value)
{
	return sprintf(buf, "%d\n", value);
}

ssize_t c2port_show_name(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_port(dev)->name);
}

ssize_t c2port_show_flash_blocks_num(struct device *dev, struct device_attribute *, char *buf)
{
	return show_int(buf, to_port(dev)->ops->blocks_num);
}

ssize_t c2port_show_flash_block_size(struct device *dev, struct device_attribute *, char *buf)
{
	return show_int(buf, to_port(dev)->ops->block_size);
}

ssize_t c2port_show_flash_size(struct device *dev, struct device_attribute *, char *buf)
{
	// Two 16-bit counts: the product can pass INT_MAX.
	return sprintf(buf, "%u\n", flash_size(to_port(dev)));
}

ssize_t access_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_int(buf, to_port(dev)->access);
}

ssize_t access_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct c2port_device *c2dev = to_port(dev);
	int status;
	if (kstrtoint(buf, 0, &status))
		return -EINVAL;
	MutexGuard guard(c2dev->mutex);
	c2dev->access = status != 0;
	// The clock idles high while the lines are connected.
	if (c2dev->access)
		c2dev->ops->c2ck_set(c2dev, 1);
	c2dev->ops->access(c2dev, c2dev->access);
	if (c2dev->access)
		c2dev->ops->c2d_dir(c2dev, 1);
	return static_cast<ssize_t>(count);
}

ssize_t c2port_store_reset(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	struct c2port_device *c2dev = to_port(dev);
	MutexGuard guard(c2dev->mutex);
	if (!c2dev->access)
		return -EBUSY;
	// A clock held low for 20 us or more resets the target.
	{
		IrqSaveGuard irqs_off;
		c2dev->ops->c2ck_set(c2dev, 0);
		udelay(25);
		c2dev->ops->c2ck_set(c2dev, 1);
	}
	udelay(1);
	c2dev->flash_access = 0;
	return static_cast<ssize_t>(count);
}

ssize_t show_register(struct device *dev, u8 reg, char *buf)
{
	struct c2port_device *c2dev = to_port(dev);
	u8 data;
	int ret;
	{
		MutexGuard guard(c2dev->mutex);
		if (!c2dev->access)
			return -EBUSY;
		c2port_write_ar(c2dev, reg);
		ret = c2port_read_dr(c2dev, &data);
	}
	if (ret < 0) {
		dev_err(dev, "cannot read from %s\n", c2dev->name);
		return ret;
	}
	return show_int(buf, data);
}

ssize_t c2port_show_dev_id(struct device *dev, struct device_attribute *, char *buf)
{
	return show_register(dev, kDeviceId, buf);
}

ssize_t c2port_show_rev_id(struct device *dev, struct device_attribute *, char *buf)
{
	return show_register(dev, kRevisionId, buf);
}

ssize_t c2port_show_flash_access(struct device *dev, struct device_attribute *, char *buf)
{
	return show_int(buf, to_port(dev)->flash_access);
}

int c2port_start_flash_access_locked(struct c2port_device *c2dev)
{
	assert_port_locked(c2dev);
	c2port_write_ar(c2dev, kFlashControl);
	int ret = write_dr_in_busy(c2dev, 0x02);
	if (!ret)
		ret = write_dr_in_busy(c2dev, 0x01);
	if (ret)
		return ret;
	// The target needs this long before it takes programming commands.
	msleep(25);
	return 0;
}

ssize_t c2port_store_flash_access(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct c2port_device *c2dev = to_port(dev);
	int status;
	if (kstrtoint(buf, 0, &status))
		return -EINVAL;
	int ret = 0;
	{
		MutexGuard guard(c2dev->mutex);
		if (!c2dev->access)
			return -EBUSY;
		c2dev->flash_access = status != 0;
		if (c2dev->flash_access)
			ret = c2port_start_flash_access_locked(c2dev);
	}
	if (ret < 0) {
		dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
		return ret;
	}
	return static_cast<ssize_t>(count);
}

int c2port_erase_device_locked(struct c2port_device *c2dev)
{
	assert_port_locked(c2dev);
	c2port_write_ar(c2dev, kFlashData);
	int ret = write_dr_in_busy(c2dev, kDeviceErase);
	if (!ret)
		ret = read_status(c2dev);
	for (size_t i = 0; i < ARRAY_SIZE(kEraseArming) && !ret; i++)
		ret = write_dr_in_busy(c2dev, kEraseArming[i]);
	return ret ? ret : c2port_poll_out_ready(c2dev);
}

ssize_t c2port_store_flash_erase(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	struct c2port_device *c2dev = to_port(dev);
	int ret;
	{
		MutexGuard guard(c2dev->mutex);
		if (!c2dev->access || !c2dev->flash_access)
			return -EBUSY;
		ret = c2port_erase_device_locked(c2dev);
	}
	if (ret < 0) {
		dev_err(dev, "cannot erase %s flash\n", c2dev->name);
		return ret;
	}
	return static_cast<ssize_t>(count);
}

ssize_t c2port_read_flash_data_locked(struct c2port_device *c2dev, char *buffer, unsigned int offset, size_t count)
{
	assert_port_locked(c2dev);
	const unsigned int end = flash_end(c2dev);
	if (offset >= end)
		return 0;
	const u8 n = static_cast<u8>(min(min(kBlockBytes, static_cast<size_t>(end - offset)), count));
	if (n == 0)
		return 0;
	int ret = start_block_command(c2dev, kBlockRead, offset, n);
	for (u8 i = 0; i < n && !ret; i++) {
		ret = c2port_poll_out_ready(c2dev);
		if (!ret)
			ret = c2port_read_dr(c2dev, reinterpret_cast<u8 *>(buffer) + i);
	}
	return ret ? ret : n;
}

ssize_t c2port_write_flash_data_locked(struct c2port_device *c2dev, const char *buffer, unsigned int offset,
				       size_t count)
{
	assert_port_locked(c2dev);
	const unsigned int end = flash_end(c2dev);
	if (offset >= end)
		return -EINVAL;
	const u8 n = static_cast<u8>(min(min(kBlockBytes, static_cast<size_t>(end - offset)), count));
	int ret = start_block_command(c2dev, kBlockWrite, offset, n);
	for (u8 i = 0; i < n && !ret; i++)
		ret = write_dr_in_busy(c2dev, static_cast<u8>(buffer[i]));
	if (!ret)
		ret = c2port_poll_out_ready(c2dev);
	return ret ? ret : n;
}

// The offset as the target's flash sees it, or past the end of any flash
// for offsets no file position reaches.
unsigned int flash_offset(loff_t offset)
{
	return offset < 0 || offset >= kAddressableFlash ? kAddressableFlash : static_cast<unsigned int>(offset);
}

// Runs one flash transfer under the port's mutex once access is on; a
// failure is reported with its direction ("read" or "write").
template <typename Buffer>
ssize_t flash_transfer(struct kobject *kobj, Buffer buffer, loff_t offset, size_t count, const char *what,
		       ssize_t (*op)(struct c2port_device *, Buffer, unsigned int, size_t))
{
	struct device *dev = kobj_to_dev(kobj);
	struct c2port_device *c2dev = to_port(dev);
	ssize_t ret;
	{
		MutexGuard guard(c2dev->mutex);
		if (!c2dev->access || !c2dev->flash_access)
			return -EBUSY;
		ret = op(c2dev, buffer, flash_offset(offset), count);
	}
	if (ret < 0)
		dev_err(dev, "cannot %s %s flash\n", what, c2dev->name);
	return ret;
}

ssize_t c2port_read_flash_data(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer,
			       loff_t offset, size_t count)
{
	return flash_transfer<char *>(kobj, buffer, offset, count, "read", c2port_read_flash_data_locked);
}

ssize_t c2port_write_flash_data(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer,
				loff_t offset, size_t count)
{
	return flash_transfer<const char *>(kobj, buffer, offset, count, "write", c2port_write_flash_data_locked);
}

DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
DEVICE_ATTR(access, 0644, access_show, access_store);
DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

struct attribute *c2port_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_flash_blocks_num.attr,
	&dev_attr_flash_block_size.attr,
	&dev_attr_flash_size.attr,
	&dev_attr_access.attr,
	&dev_attr_reset.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_rev_id.attr,
	&dev_attr_flash_access.attr,
	&dev_attr_flash_erase.attr,
	nullptr,
};

const struct attribute_group c2port_group = {.attrs = c2port_attrs};
const struct attribute_group *c2port_groups[] = {&c2port_group, nullptr};

int alloc_id(struct c2port_device *c2dev)
{
	idr_preload(GFP_KERNEL);
	int id;
	{
		SpinLockIrqSaveGuard guard(c2port_idr_lock);
		id = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
	}
	idr_preload_end();
	return id;
}

void free_id(int id)
{
	SpinLockIrqSaveGuard guard(c2port_idr_lock);
	idr_remove(&c2port_idr, id);
}

} // namespace

extern "C" struct c2port_device *c2port_device_register(const char *name, struct c2port_ops *ops, void *devdata)
{
	if (!ops || !ops->access || !ops->c2d_dir || !ops->c2d_get || !ops->c2d_set || !ops->c2ck_set)
		return ERR_PTR<struct c2port_device>(-EINVAL);
	auto *c2dev = static_cast<struct c2port_device *>(kzalloc(sizeof(struct c2port_device), GFP_KERNEL));
	if (!c2dev)
		return ERR_PTR<struct c2port_device>(-ENOMEM);
	const int id = alloc_id(c2dev);
	if (id < 0) {
		kfree(c2dev);
		return ERR_PTR<struct c2port_device>(id);
	}
	c2dev->id = id;
	// The name may be as long as the caller likes: keep what fits.
	const size_t len = name ? strnlen(name, C2PORT_NAME_LEN - 1) : 0;
	memcpy(c2dev->name, name, len);
	c2dev->name[len] = '\0';
	c2dev->ops = ops;
	mutex_init(&c2dev->mutex);
	c2dev->access = 0;
	c2dev->flash_access = 0;
	c2dev->private_data = devdata;
	// Everything the files use is set before the device shows them.
	c2dev->flash_data.attr.name = "flash_data";
	c2dev->flash_data.attr.mode = 0644;
	c2dev->flash_data.size = flash_end(c2dev);
	c2dev->flash_data.read = c2port_read_flash_data;
	c2dev->flash_data.write = c2port_write_flash_data;
	c2dev->flash_data_attrs[0] = &c2dev->flash_data;
	c2dev->flash_group.bin_attrs = c2dev->flash_data_attrs;
	c2dev->groups[0] = &c2dev->flash_group;
	ops->access(c2dev, 0);

	struct device *dev = device_create_with_groups(c2port_class, nullptr, 0, c2dev, c2dev->groups, "c2port%d", id);
	if (IS_ERR(dev)) {
		free_id(id);
		kfree(c2dev);
		return ERR_PTR<struct c2port_device>(PTR_ERR(dev));
	}
	c2dev->dev = dev;
	dev_info(dev, "C2 port %s added\n", c2dev->name);
	dev_info(dev, "%s flash has %d blocks x %d bytes (%u bytes total)\n", c2dev->name, ops->blocks_num,
		 ops->block_size, flash_size(c2dev));
	return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

extern "C" void c2port_device_unregister(struct c2port_device *c2dev)
{
	if (!c2dev)
		return;
	dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
	free_id(c2dev->id);
	device_unregister(c2dev->dev);
	kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

static int __init c2port_init(void)
{
	printk(KERN_INFO "Silicon Labs C2 port support v. 0.51.0\n");
	c2port_class = class_create(THIS_MODULE, "c2port");
	if (IS_ERR(c2port_class)) {
		printk(KERN_ERR "c2port: failed to allocate class\n");
		return static_cast<int>(PTR_ERR(c2port_class));
	}
	c2port_class->dev_groups = c2port_groups;
	return 0;
}

static void c2port_exit(void)
{
	class_destroy(c2port_class);
}

module_init(c2port_init);
module_exit(c2port_exit);
