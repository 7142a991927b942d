// The mouse device: an input handler that turns relative pointers,
// tablets, touch screens and touchpads into the byte stream of a PS/2
// mouse. Each matching input device gets a "mouse%d" file; "mice" (and the
// misc device "psaux") mixes the motion and buttons of them all. Bytes
// written are PS/2 commands, answered in the stream.
//
// Lock order: the mixed device's mutex, then a device's mutex, then the
// input core's locks. Events arrive under the input device's event lock
// with interrupts off; a client's ring and reply are guarded by its
// packet_lock, its list walked under RCU and changed under client_lock.
#include <varno/bitops.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/miscdevice.h>
#include <varno/mousedev_rules.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include <uapi/varno/fcntl.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "mousedev."
#include <varno/moduleparam.h>

namespace {

constexpr int MOUSEDEV_MINOR_BASE = 32;
constexpr unsigned int MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;
constexpr int PSMOUSE_MINOR = 1;


unsigned int xres = 1024;
unsigned int yres = 768;
unsigned int tap_time = 200;

} // namespace

module_param(xres, uint, 0644);
module_param(yres, uint, 0644);
module_param(tap_time, uint, 0644);

namespace {

struct mousedev {
	int open; // opens of the input handle (or of the mix), under mutex
	struct input_handle handle;
	wait_queue_head_t wait;
	struct list_head client_list; // written under client_lock, read under RCU
	spinlock_t client_lock;
	struct mutex mutex;
	struct device dev;
	struct cdev cdev;
	bool exist; // under mutex

	struct list_head mixdev_node; // under the mixed device's mutex
	bool opened_by_mixdev;	      // under the mixed device's mutex

	// Under the input device's event lock.
	struct mousedev_hw_data packet;
	unsigned int pkt_count;
	int old_x[4], old_y[4];
	int frac_dx, frac_dy;
	unsigned long touch;

	int (*open_device)(struct mousedev *mousedev);
	void (*close_device)(struct mousedev *mousedev);
};

struct mousedev_client {
	struct fasync_struct *fasync;
	struct mousedev *mousedev;
	struct list_head node;
	spinlock_t packet_lock; // taken with interrupts off: events arrive with them off
	struct mousedev_client_state state;
};

constinit struct mousedev *mousedev_mix;
LIST_HEAD(mousedev_mix_list);
constinit bool psaux_registered;

int fx(const struct mousedev *m, unsigned int i) { return m->old_x[(m->pkt_count - i) & 3]; }
int fy(const struct mousedev *m, unsigned int i) { return m->old_y[(m->pkt_count - i) & 3]; }

void mousedev_touchpad_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
	int size = 0;
	if (dev->absinfo)
		size = dev->absinfo[0].maximum - dev->absinfo[0].minimum;
	const bool moving = mousedev->touch && mousedev->pkt_count >= 2;
	switch (code) {
	case 0:
		mousedev->old_x[mousedev->pkt_count & 3] = value;
		if (moving)
			mousedev->packet.dx = mousedev_rules::touchpad_delta(value, fx(mousedev, 2), size, mousedev->frac_dx);
		break;
	case 1:
		mousedev->old_y[mousedev->pkt_count & 3] = value;
		// Up is positive in the stream: the difference is negated.
		if (moving)
			mousedev->packet.dy = mousedev_rules::touchpad_delta(fy(mousedev, 2), value, size, mousedev->frac_dy);
		break;
	}
}

void mousedev_abs_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
	if (code > 1 || !dev->absinfo)
		return;
	const struct input_absinfo &axis = dev->absinfo[code];
	if (code == 0)
		mousedev->packet.x = mousedev_rules::tablet_x(value, axis.minimum, axis.maximum, static_cast<int>(xres));
	else
		mousedev->packet.y = mousedev_rules::tablet_y(value, axis.minimum, axis.maximum, static_cast<int>(yres));
	mousedev->packet.abs_event = 1;
}

void mousedev_rel_event(struct mousedev *mousedev, unsigned int code, int value)
{
	switch (code) {
	case 0:
		mousedev->packet.dx += value;
		break;
	case 1:
		mousedev->packet.dy -= value;
		break;
	case input_code::rel_wheel:
		mousedev->packet.dz -= value;
		break;
	}
}

void mousedev_key_event(struct mousedev *mousedev, unsigned int code, int value)
{
	const int index = mousedev_rules::button_of_key(code);
	if (index < 0)
		return;
	// The mixed device's buttons are shared by every device: atomic.
	if (value) {
		set_bit(index, &mousedev->packet.buttons);
		set_bit(index, &mousedev_mix->packet.buttons);
	} else {
		clear_bit(index, &mousedev->packet.buttons);
		clear_bit(index, &mousedev_mix->packet.buttons);
	}
}

// Adds the packet to every reader of the device and wakes them. Called
// from event handling, interrupts off.
void mousedev_notify_readers(struct mousedev *mousedev, const struct mousedev_hw_data *packet)
{
	bool wake_readers = false;
	{
		RcuReadGuard rcu;
		struct mousedev_client *client;
		list_for_each_entry_rcu(client, &mousedev->client_list, node) {
			bool ready;
			{
				SpinLockGuard guard(client->packet_lock);
				ready = mousedev_rules::add_packet(client->state, *packet, mousedev->packet.buttons,
								   static_cast<int>(xres), static_cast<int>(yres));
			}
			if (ready) {
				kill_fasync(&client->fasync, SIGIO, POLL_IN);
				wake_readers = true;
			}
		}
	}
	if (wake_readers)
		wake_up_interruptible(&mousedev->wait);
}

void mousedev_touchpad_touch(struct mousedev *mousedev, int value)
{
	if (value) {
		if (!mousedev->touch)
			mousedev->touch = jiffies ? jiffies : 1;
		return;
	}
	// A short touch is a tap: a left click with no motion.
	if (mousedev->touch && time_before(jiffies, mousedev->touch + msecs_to_jiffies(tap_time))) {
		set_bit(0, &mousedev->packet.buttons);
		set_bit(0, &mousedev_mix->packet.buttons);
		mousedev_notify_readers(mousedev, &mousedev_mix->packet);
		mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
		clear_bit(0, &mousedev->packet.buttons);
		clear_bit(0, &mousedev_mix->packet.buttons);
	}
	mousedev->touch = mousedev->pkt_count = 0;
	mousedev->frac_dx = mousedev->frac_dy = 0;
}

void mousedev_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->private_);
	struct input_dev *dev = handle->dev;
	switch (type) {
	case input_ev::abs:
		// A joystick contributes no absolute motion.
		if (test_bit(input_code::btn_trigger, dev->keybit))
			return;
		if (test_bit(input_code::btn_tool_finger, dev->keybit))
			mousedev_touchpad_event(dev, mousedev, code, value);
		else
			mousedev_abs_event(dev, mousedev, code, value);
		break;
	case input_ev::rel:
		mousedev_rel_event(mousedev, code, value);
		break;
	case input_ev::key:
		if (value == 2)
			return;
		if (code == input_code::btn_touch && test_bit(input_code::btn_tool_finger, dev->keybit))
			mousedev_touchpad_touch(mousedev, value);
		else
			mousedev_key_event(mousedev, code, value);
		break;
	case input_ev::syn:
		if (code != input_code::syn_report)
			break;
		if (mousedev->touch) {
			// Equal values are dropped by the core: carry the last
			// position forward.
			mousedev->pkt_count++;
			mousedev->old_x[mousedev->pkt_count & 3] = fx(mousedev, 1);
			mousedev->old_y[mousedev->pkt_count & 3] = fy(mousedev, 1);
		}
		mousedev_notify_readers(mousedev, &mousedev->packet);
		mousedev_notify_readers(mousedev_mix, &mousedev->packet);
		mousedev->packet.dx = mousedev->packet.dy = mousedev->packet.dz = 0;
		mousedev->packet.abs_event = 0;
		break;
	}
}

// ------------------------------------------------------------ opening the input devices

int mousedev_open_device(struct mousedev *mousedev)
{
	InterruptibleMutexGuard guard(mousedev->mutex);
	if (int error = guard.error())
		return error;
	if (!mousedev->exist)
		return -ENODEV;
	if (!mousedev->open++) {
		if (int error = input_open_device(&mousedev->handle)) {
			mousedev->open--;
			return error;
		}
	}
	return 0;
}

void mousedev_close_device(struct mousedev *mousedev)
{
	MutexGuard guard(mousedev->mutex);
	if (mousedev->exist && !--mousedev->open)
		input_close_device(&mousedev->handle);
}

// The first open of the mix opens every device not yet opened for it; a
// device that fails to open is left out.
int mixdev_open_devices(struct mousedev *mixdev)
{
	InterruptibleMutexGuard guard(mixdev->mutex);
	if (int error = guard.error())
		return error;
	if (!mixdev->open++) {
		struct mousedev *mousedev;
		list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
			if (mousedev->opened_by_mixdev)
				continue;
			if (mousedev_open_device(mousedev))
				continue;
			mousedev->opened_by_mixdev = true;
		}
	}
	return 0;
}

void mixdev_close_devices(struct mousedev *mixdev)
{
	MutexGuard guard(mixdev->mutex);
	if (--mixdev->open)
		return;
	struct mousedev *mousedev;
	list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
		if (mousedev->opened_by_mixdev) {
			mousedev->opened_by_mixdev = false;
			mousedev_close_device(mousedev);
		}
	}
}

// ------------------------------------------------------------ files

void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	SpinLockGuard guard(mousedev->client_lock);
	list_add_tail_rcu(&client->node, &mousedev->client_list);
}

void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
	{
		SpinLockGuard guard(mousedev->client_lock);
		list_del_rcu(&client->node);
	}
	synchronize_rcu();
}

int mousedev_open(struct inode *inode, struct file *file)
{
	struct mousedev *mousedev = MAJOR(inode->i_rdev) == static_cast<unsigned int>(MISC_MAJOR)
					    ? mousedev_mix
					    : container_of(inode->i_cdev, struct mousedev, cdev);
	auto *client = static_cast<struct mousedev_client *>(kzalloc(sizeof(struct mousedev_client), GFP_KERNEL));
	if (!client)
		return -ENOMEM;
	spin_lock_init(&client->packet_lock);
	client->state.pos_x = static_cast<int>(xres / 2);
	client->state.pos_y = static_cast<int>(yres / 2);
	client->mousedev = mousedev;
	mousedev_attach_client(mousedev, client);
	if (int error = mousedev->open_device(mousedev)) {
		mousedev_detach_client(mousedev, client);
		kfree(client);
		return error;
	}
	file->private_data = client;
	nonseekable_open(inode, file);
	return 0;
}

int mousedev_fasync(int fd, struct file *file, int on)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	return fasync_helper(fd, file, on, &client->fasync);
}

int mousedev_release(struct inode *, struct file *file)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	mousedev_fasync(-1, file, 0);
	mousedev_detach_client(mousedev, client);
	kfree(client);
	mousedev->close_device(mousedev);
	return 0;
}

ssize_t mousedev_read(struct file *file, char __user *buffer, size_t count, loff_t *)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	auto pending = [client] { return READ_ONCE(client->state.ready) || READ_ONCE(client->state.buffer); };
	if (!pending() && READ_ONCE(mousedev->exist) && (file->f_flags & O_NONBLOCK))
		return -EAGAIN;
	if (int error = wait_event_interruptible(mousedev->wait, !READ_ONCE(mousedev->exist) || pending()))
		return error;
	if (!READ_ONCE(mousedev->exist))
		return -ENODEV;
	u8 data[sizeof(client->state.ps2)];
	unsigned int n;
	{
		SpinLockIrqGuard guard(client->packet_lock);
		n = mousedev_rules::read_reply(client->state, data,
					       static_cast<unsigned int>(count < sizeof(data) ? count : sizeof(data)));
	}
	if (copy_to_user(buffer, data, n))
		return -EFAULT;
	return n;
}

ssize_t mousedev_write(struct file *file, const char __user *buffer, size_t count, loff_t *)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	for (size_t i = 0; i < count; i++) {
		u8 c;
		if (get_user(c, reinterpret_cast<const u8 __user *>(buffer) + i))
			return -EFAULT;
		{
			SpinLockIrqGuard guard(client->packet_lock);
			mousedev_rules::write_byte(client->state, c);
		}
		// A long write must not hold the processor: kernel code is
		// not preempted.
		cond_resched();
	}
	kill_fasync(&client->fasync, SIGIO, POLL_IN);
	wake_up_interruptible(&client->mousedev->wait);
	return static_cast<ssize_t>(count);
}

unsigned int mousedev_poll(struct file *file, poll_table *wait)
{
	auto *client = static_cast<struct mousedev_client *>(file->private_data);
	struct mousedev *mousedev = client->mousedev;
	poll_wait(file, &mousedev->wait, wait);
	unsigned int mask = READ_ONCE(mousedev->exist) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
	if (READ_ONCE(client->state.ready) || READ_ONCE(client->state.buffer))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

const struct file_operations mousedev_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = mousedev_read,
	.write = mousedev_write,
	.poll = mousedev_poll,
	.open = mousedev_open,
	.release = mousedev_release,
	.fasync = mousedev_fasync,
};

// ------------------------------------------------------------ device files

void mousedev_free(struct device *dev)
{
	struct mousedev *mousedev = container_of(dev, struct mousedev, dev);
	if (mousedev->handle.dev)
		put_device(&mousedev->handle.dev->dev);
	kfree(mousedev);
}

// Marks the file gone, tells its clients, and closes the input handle.
void mousedev_cleanup(struct mousedev *mousedev)
{
	{
		MutexGuard guard(mousedev->mutex);
		mousedev->exist = false;
	}
	{
		RcuReadGuard rcu;
		struct mousedev_client *client;
		list_for_each_entry_rcu(client, &mousedev->client_list, node) kill_fasync(&client->fasync, SIGIO, POLL_HUP);
	}
	wake_up_interruptible(&mousedev->wait);
	cdev_del(&mousedev->cdev);
	if (mousedev != mousedev_mix) {
		MutexGuard guard(mousedev->mutex);
		if (mousedev->open)
			input_close_device(&mousedev->handle);
	}
}

struct mousedev *mousedev_create(struct input_dev *dev, struct input_handler *handler, bool mixdev)
{
	int minor;
	if (mixdev) {
		minor = input_get_new_minor(MOUSEDEV_MIX, 1, false);
		if (minor < 0) {
			pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
			return static_cast<struct mousedev *>(ERR_PTR(minor));
		}
	} else {
		minor = input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
		if (minor < 0) {
			pr_err("mousedev: failed to reserve new minor: %d\n", minor);
			return static_cast<struct mousedev *>(ERR_PTR(minor));
		}
	}
	auto *mousedev = static_cast<struct mousedev *>(kzalloc(sizeof(struct mousedev), GFP_KERNEL));
	if (!mousedev) {
		input_free_minor(static_cast<unsigned int>(minor));
		return static_cast<struct mousedev *>(ERR_PTR(-ENOMEM));
	}
	INIT_LIST_HEAD(&mousedev->client_list);
	INIT_LIST_HEAD(&mousedev->mixdev_node);
	spin_lock_init(&mousedev->client_lock);
	mutex_init(&mousedev->mutex);
	init_waitqueue_head(&mousedev->wait);
	if (mixdev) {
		mousedev->open_device = mixdev_open_devices;
		mousedev->close_device = mixdev_close_devices;
	} else {
		mousedev->open_device = mousedev_open_device;
		mousedev->close_device = mousedev_close_device;
	}
	mousedev->exist = true;

	mousedev->dev.class_ = &input_class;
	if (dev)
		mousedev->dev.parent = &dev->dev;
	mousedev->dev.devt = MKDEV(INPUT_MAJOR, static_cast<unsigned int>(minor));
	mousedev->dev.release = mousedev_free;
	device_initialize(&mousedev->dev);
	// Legacy minors number the files from 0; dynamic ones by the minor.
	const int number = minor < MOUSEDEV_MINOR_BASE + static_cast<int>(MOUSEDEV_MINORS) ? minor - MOUSEDEV_MINOR_BASE
											 : minor;
	const int name_error = mixdev ? dev_set_name(&mousedev->dev, "mice")
				      : dev_set_name(&mousedev->dev, "mouse%d", number);
	if (dev)
		mousedev->handle.dev = to_input_dev(get_device(&dev->dev));
	mousedev->handle.name = dev_name(&mousedev->dev);
	mousedev->handle.handler = handler;
	mousedev->handle.private_ = mousedev;
	if (name_error) {
		input_free_minor(static_cast<unsigned int>(minor));
		put_device(&mousedev->dev);
		return static_cast<struct mousedev *>(ERR_PTR(name_error));
	}

	if (!mixdev) {
		if (int error = input_register_handle(&mousedev->handle)) {
			input_free_minor(static_cast<unsigned int>(minor));
			put_device(&mousedev->dev);
			return static_cast<struct mousedev *>(ERR_PTR(error));
		}
	}
	cdev_init(&mousedev->cdev, &mousedev_fops);
	// The character device holds the record's device: an open file keeps
	// the record (and the embedded character device) alive past its
	// disconnection, until the file's last close puts the character device.
	mousedev->cdev.kobj.parent = &mousedev->dev.kobj;
	int error = cdev_add(&mousedev->cdev, mousedev->dev.devt, 1);
	if (!error) {
		error = device_add(&mousedev->dev);
		if (error)
			mousedev_cleanup(mousedev);
	}
	if (error) {
		if (!mixdev)
			input_unregister_handle(&mousedev->handle);
		input_free_minor(static_cast<unsigned int>(minor));
		put_device(&mousedev->dev);
		return static_cast<struct mousedev *>(ERR_PTR(error));
	}
	return mousedev;
}

void mousedev_destroy(struct mousedev *mousedev)
{
	device_del(&mousedev->dev);
	mousedev_cleanup(mousedev);
	input_free_minor(MINOR(mousedev->dev.devt));
	if (mousedev != mousedev_mix)
		input_unregister_handle(&mousedev->handle);
	put_device(&mousedev->dev);
}

// ------------------------------------------------------------ the handler

int mousedev_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	struct mousedev *mousedev = mousedev_create(dev, handler, false);
	if (IS_ERR(mousedev))
		return static_cast<int>(PTR_ERR(mousedev));
	InterruptibleMutexGuard guard(mousedev_mix->mutex);
	if (int error = guard.error()) {
		mousedev_destroy(mousedev);
		return error;
	}
	if (mousedev_mix->open) {
		if (int error = mousedev_open_device(mousedev)) {
			mousedev_destroy(mousedev);
			return error;
		}
		mousedev->opened_by_mixdev = true;
	}
	get_device(&mousedev->dev);
	list_add_tail(&mousedev->mixdev_node, &mousedev_mix_list);
	return 0;
}

void mousedev_disconnect(struct input_handle *handle)
{
	auto *mousedev = static_cast<struct mousedev *>(handle->private_);
	{
		MutexGuard guard(mousedev_mix->mutex);
		if (mousedev->opened_by_mixdev) {
			mousedev->opened_by_mixdev = false;
			mousedev_close_device(mousedev);
		}
		list_del_init(&mousedev->mixdev_node);
	}
	put_device(&mousedev->dev);
	mousedev_destroy(mousedev);
}

// One entry of the id table: a type set, at most one key, relative and
// absolute axes.
constexpr struct input_device_id mousedev_id(unsigned long flags, unsigned long evbit, unsigned int key,
					     unsigned long relbit, unsigned long absbit)
{
	struct input_device_id id = {};
	id.flags = flags;
	id.evbit[0] = evbit;
	if (key)
		id.keybit[key / 64] = 1UL << (key % 64);
	id.relbit[0] = relbit;
	id.absbit[0] = absbit;
	return id;
}

constexpr unsigned long ev_key = 1UL << input_ev::key, ev_rel = 1UL << input_ev::rel, ev_abs = 1UL << input_ev::abs;
constexpr unsigned long axes_xy = (1UL << 0) | (1UL << 1);

constinit const struct input_device_id mousedev_ids[] = {
	// Relative pointers with a left button.
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_RELBIT,
		    ev_key | ev_rel, input_code::btn_left, axes_xy, 0),
	// Wheels.
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_RELBIT, ev_key | ev_rel, 0,
		    1UL << input_code::rel_wheel, 0),
	// Touch screens and tablets.
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT,
		    ev_key | ev_abs, input_code::btn_touch, 0, axes_xy),
	// Touchpads: pressure 24 and tool width 28 as well.
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT,
		    ev_key | ev_abs, input_code::btn_tool_finger, 0, axes_xy | (1UL << 24) | (1UL << 28)),
	// Absolute pointers with a left button.
	mousedev_id(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT,
		    ev_key | ev_abs, input_code::btn_left, 0, axes_xy),
	{},
};

constinit struct input_handler mousedev_handler = {
	.event = mousedev_event,
	.connect = mousedev_connect,
	.disconnect = mousedev_disconnect,
	.legacy_minors = true,
	.minor = MOUSEDEV_MINOR_BASE,
	.name = "mousedev",
	.id_table = mousedev_ids,
};

constinit struct miscdevice psaux_mouse = {
	.minor = PSMOUSE_MINOR,
	.name = "psaux",
	.fops = &mousedev_fops,
};

int __init mousedev_init()
{
	mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
	if (IS_ERR(mousedev_mix)) {
		const int error = static_cast<int>(PTR_ERR(mousedev_mix));
		mousedev_mix = nullptr;
		return error;
	}
	if (int error = input_register_handler(&mousedev_handler)) {
		mousedev_destroy(mousedev_mix);
		mousedev_mix = nullptr;
		return error;
	}
	if (int error = misc_register(&psaux_mouse))
		pr_warn("mousedev: could not register psaux device, error: %d\n", error);
	else
		psaux_registered = true;
	pr_info("mousedev: PS/2 mouse device common for all mice\n");
	return 0;
}
device_initcall(mousedev_init);

} // namespace

// Undoes mousedev_init; built in, so nothing calls it yet.
extern "C" void mousedev_exit(void)
{
	if (psaux_registered)
		misc_deregister(&psaux_mouse);
	input_unregister_handler(&mousedev_handler);
	mousedev_destroy(mousedev_mix);
}
