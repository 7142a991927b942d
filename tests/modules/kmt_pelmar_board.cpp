// Test module: an acqdev board driver for a board that does not exist, with
// one pelmar chip behind a simulated register block. Not part of the
// system; it lets the tests reach pelmar's register traffic and its
// interrupt-driven read command, which no machine QEMU offers has.
//
// The driver "kmt_pelmar_board" takes option 0 as the chip's base. It sets
// its subdevice up with subdev_pelmar_init_irq and the simulated access
// routine, and requests an interrupt line of its own with a software chip.
// The debugfs file kmt_pelmar_board shows the simulated chip and takes:
//
//   inputs A B C   the levels the chip's input lines see
//   irq            the chip raises its interrupt
//   clear          forgets the register writes seen so far
#include <varno/acqdev.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pelmar.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int log_entries = 32;

// The chip: a mode-0 peripheral interface whose ports read their input
// lines where the control word makes them inputs and their output latches
// elsewhere.
struct simulated_chip {
	spinlock_t lock; // guards the fields below; the interrupt path reads the ports
	unsigned long base;
	u8 control;
	u8 latch[3];
	u8 inputs[3];
	struct {
		u8 port, value;
	} writes[log_entries];
	unsigned int nwrites; // may exceed log_entries: only the first are kept
	unsigned int foreign; // accesses at a base other than the chip's
};

simulated_chip chip;

// Guards `attached_device` and `irq`. Taken after the core's own lock when
// the core attaches or detaches.
DEFINE_MUTEX(board_mutex);
struct acqdev_device *attached_device;
unsigned int irq; // 0: none requested
struct dentry *board_file;

u8 read_port_locked(int port)
{
	lockdep_assert_held(&chip.lock);
	switch (port) {
	case PELMAR_PORT_A:
		return (chip.control & PELMAR_CW_A_INPUT) ? chip.inputs[0] : chip.latch[0];
	case PELMAR_PORT_B:
		return (chip.control & PELMAR_CW_B_INPUT) ? chip.inputs[1] : chip.latch[1];
	case PELMAR_PORT_C: {
		u8 low = (chip.control & PELMAR_CW_C_LOW_INPUT) ? chip.inputs[2] : chip.latch[2];
		u8 high = (chip.control & PELMAR_CW_C_HIGH_INPUT) ? chip.inputs[2] : chip.latch[2];
		return static_cast<u8>((low & 0x0f) | (high & 0xf0));
	}
	default:
		return chip.control;
	}
}

void write_port_locked(int port, u8 value)
{
	lockdep_assert_held(&chip.lock);
	if (chip.nwrites < log_entries)
		chip.writes[chip.nwrites] = {static_cast<u8>(port), value};
	chip.nwrites++;
	if (port >= PELMAR_PORT_A && port <= PELMAR_PORT_C) {
		chip.latch[port] = value;
	} else if (value & PELMAR_CW_MODE_SET) {
		chip.control = value;
	} else {
		// Without the mode bit the word sets or resets one line of C.
		u8 bit = static_cast<u8>(1U << ((value >> 1) & 7));
		chip.latch[2] = (value & 1) ? (chip.latch[2] | bit) : (chip.latch[2] & ~bit);
	}
}

int simulated_io(int dir, int port, int data, unsigned long iobase)
{
	SpinLockIrqSaveGuard guard(chip.lock);
	if (iobase != chip.base)
		chip.foreign++;
	if (dir) {
		write_port_locked(port & 3, static_cast<u8>(data));
		return 0;
	}
	return read_port_locked(port & 3);
}

irqreturn_t board_interrupt(int, void *dev_id)
{
	auto *dev = static_cast<struct acqdev_device *>(dev_id);
	subdev_pelmar_interrupt(dev, &dev->subdevices[0]);
	return IRQ_HANDLED;
}

void release_irq_locked()
{
	WARN_ON_ONCE(!mutex_is_locked(&board_mutex));
	if (!irq)
		return;
	free_irq(irq, attached_device);
	irq_free_desc(irq);
	irq = 0;
}

int board_attach(struct acqdev_device *dev, struct acqdev_devconfig *it)
{
	MutexGuard guard(board_mutex);
	if (attached_device)
		return -EBUSY;
	{
		// A fresh chip for each attach.
		SpinLockIrqSaveGuard chip_guard(chip.lock);
		chip.base = static_cast<unsigned int>(it->options[0]);
		chip.control = 0;
		memset(chip.latch, 0, sizeof(chip.latch));
		memset(chip.inputs, 0, sizeof(chip.inputs));
		chip.nwrites = 0;
		chip.foreign = 0;
	}
	int ret = acqdev_alloc_subdevices(dev, 1);
	if (ret)
		return ret;
	attached_device = dev;
	ret = subdev_pelmar_init_irq(dev, &dev->subdevices[0], simulated_io, chip.base);
	if (ret)
		return ret;
	int line = irq_alloc_desc(0);
	if (line < 0)
		return line;
	irq = static_cast<unsigned int>(line);
	irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
	ret = request_irq(irq, board_interrupt, 0, "kmt_pelmar_board", dev);
	if (ret) {
		irq_free_desc(irq);
		irq = 0;
	}
	return ret;
}

void board_detach(struct acqdev_device *dev)
{
	MutexGuard guard(board_mutex);
	if (attached_device != dev)
		return;
	release_irq_locked();
	attached_device = nullptr;
}

struct acqdev_driver board_driver = {
	.driver_name = "kmt_pelmar_board",
	.module = THIS_MODULE,
	.attach = board_attach,
	.detach = board_detach,
	.next = nullptr,
};

ssize_t board_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char text[512];
	size_t n;
	{
		SpinLockIrqSaveGuard guard(chip.lock);
		n = scnprintf(text, sizeof(text),
			      "control 0x%02x latch 0x%02x 0x%02x 0x%02x inputs 0x%02x 0x%02x 0x%02x foreign %u writes",
			      chip.control, chip.latch[0], chip.latch[1], chip.latch[2], chip.inputs[0],
			      chip.inputs[1], chip.inputs[2], chip.foreign);
		for (unsigned int i = 0; i < chip.nwrites && i < log_entries; i++)
			n += scnprintf(text + n, sizeof(text) - n, " %u:%02x", chip.writes[i].port,
				       chip.writes[i].value);
		if (chip.nwrites > log_entries)
			n += scnprintf(text + n, sizeof(text) - n, " ...");
	}
	n += scnprintf(text + n, sizeof(text) - n, "\n");
	return simple_read_from_buffer(buf, count, ppos, text, n);
}

int raise_interrupt()
{
	MutexGuard guard(board_mutex);
	if (!irq)
		return -ENODEV;
	// As the line would arrive: on this processor, interrupts off.
	IrqSaveGuard irqs_off;
	return generic_handle_irq(irq);
}

ssize_t board_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char text[64];
	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';
	char *rest = strim(text);
	char *word = strsep(&rest, " ");
	int ret;
	if (!strcmp(word, "irq")) {
		ret = raise_interrupt();
	} else if (!strcmp(word, "clear")) {
		SpinLockIrqSaveGuard guard(chip.lock);
		chip.nwrites = 0;
		ret = 0;
	} else if (!strcmp(word, "inputs")) {
		u8 levels[3];
		ret = 0;
		for (u8 &level : levels) {
			char *value = strsep(&rest, " ");
			ret = value ? kstrtou8(value, 0, &level) : -EINVAL;
			if (ret)
				break;
		}
		if (!ret && rest)
			ret = -EINVAL;
		if (!ret) {
			SpinLockIrqSaveGuard guard(chip.lock);
			memcpy(chip.inputs, levels, sizeof(levels));
		}
	} else {
		ret = -EINVAL;
	}
	return ret ? ret : static_cast<ssize_t>(count);
}

const struct file_operations board_fops = {
	.owner = THIS_MODULE,
	.read = board_read,
	.write = board_write,
};

int __init kmt_pelmar_board_init(void)
{
	spin_lock_init(&chip.lock);
	board_file = debugfs_create_file("kmt_pelmar_board", 0600, nullptr, nullptr, &board_fops);
	if (!board_file)
		return -ENOMEM;
	int ret = acqdev_driver_register(&board_driver);
	if (ret)
		debugfs_remove(board_file);
	return ret;
}

void kmt_pelmar_board_exit(void)
{
	acqdev_driver_unregister(&board_driver);
	debugfs_remove(board_file);
}

} // namespace

module_init(kmt_pelmar_board_init);
module_exit(kmt_pelmar_board_exit);
