// The tty core: tty drivers and their device numbers, the tty objects of
// open lines with their reference counts and release, the file operations
// of terminal files, hangup, the secure attention key and the layer's
// start-up. The terminal requests of open files are in tty_file_ioctl.cpp.
//
// Lifetime: a tty is created by the first open of its line and put in its
// driver's table; every open file holds a kref reference through its
// tty_file_private, as do controlling-terminal pointers and tty_lock
// holders. The last close of both sides of a pair removes the tty from the
// table (release_tty under tty_mutex); the memory goes when the last
// reference is dropped, always from the system work queue.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/serial.h>
#include <uapi/varno/termbits.h>
#include <varno/scope_exit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/proc_fs.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include "tty_internal.h"

// Write chunks handed to the discipline, unless TTY_NO_WRITE_SPLIT.
inline constexpr size_t TTY_WRITE_CHUNK = 2048;
inline constexpr size_t TTY_WRITE_CHUNK_NOSPLIT = 65536;
inline constexpr size_t TTY_WRITE_BUF_MIN = 1024;

// The settings drivers copy into init_termios.
constinit struct ktermios tty_std_termios = TTY_STD_TERMIOS;
static_assert((ICRNL | IXON) == 0x500 && (OPOST | ONLCR) == 0x5);
static_assert((B38400 | CS8 | CREAD | HUPCL) == 0x4bf);
static_assert((ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN) == 0x8a3b);
EXPORT_SYMBOL(tty_std_termios);

// Registered drivers, newest first; tty_mutex.
LIST_HEAD(tty_drivers);
// Serialises driver-list changes, lookups of a line's tty, tty creation
// and the final release.
DEFINE_MUTEX(tty_mutex);
EXPORT_SYMBOL(tty_mutex);
// Guards every tty's tty_files list.
DEFINE_SPINLOCK(tty_files_lock);

// The file /dev/console writes go to instead (TIOCCONS); redirect_lock.
namespace tty_console {
struct file *redirect;
DEFINE_SPINLOCK(redirect_lock);
} // namespace tty_console

struct class_ *tty_class;
// The /dev/console device, for the "active" attribute.
static struct device *consdev;
static struct cdev tty_cdev, console_cdev;

static ssize_t hung_up_tty_read(struct file *, char __user *, size_t, loff_t *);
static ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, loff_t *);
static unsigned int hung_up_tty_poll(struct file *, poll_table *);
static long hung_up_tty_ioctl(struct file *, unsigned int, unsigned long);
static long hung_up_tty_compat_ioctl(struct file *, unsigned int, unsigned long);
static unsigned int tty_poll(struct file *, poll_table *);

// A terminal's file operations; the console's writes go where a
// redirection sends them.
static constexpr struct file_operations tty_file_operations(decltype(file_operations::write) write)
{
	return {
		.llseek = no_llseek,
		.read = tty_read,
		.write = write,
		.poll = tty_poll,
		.unlocked_ioctl = tty_ioctl,
		.compat_ioctl = tty_compat_ioctl,
		.open = tty_open,
		.release = tty_release,
		.fasync = tty_fasync,
	};
}

constinit const struct file_operations tty_fops = tty_file_operations(tty_write);
constinit const struct file_operations console_fops = tty_file_operations(redirected_tty_write);

constinit const struct file_operations hung_up_tty_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
};

// ------------------------------------------------------------ open files

extern "C" struct tty_struct *file_tty(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	return priv ? priv->tty : nullptr;
}

extern "C" int tty_alloc_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->tty = nullptr;
	priv->file = file;
	INIT_LIST_HEAD(&priv->list);
	file->private_data = priv;
	return 0;
}

extern "C" void tty_add_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	priv->tty = tty;
	priv->file = file;
	SpinLockGuard guard(tty_files_lock);
	list_add(&priv->list, &tty->tty_files);
}

extern "C" void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

// Unlinks the file from its tty and frees its private data.
static void tty_del_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_private *>(file->private_data);
	{
		SpinLockGuard guard(tty_files_lock);
		list_del(&priv->list);
	}
	tty_free_file(file);
}

// ------------------------------------------------------------ checks and names

extern "C" int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	unsigned int major = inode ? MAJOR(inode->i_rdev) : 0, minor = inode ? MINOR(inode->i_rdev) : 0;
	if (!tty) {
		pr_warn("null TTY for (%d:%d) in %s\n", major, minor, routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("bad magic number for tty struct (%d:%d) in %s\n", major, minor, routine);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(tty_paranoia_check);

static bool is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

static bool is_pty_slave(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE;
}

extern "C" int check_tty_count(struct tty_struct *tty, const char *routine)
{
	int count = 0;
	{
		SpinLockGuard guard(tty_files_lock);
		struct list_head *p;
		list_for_each(p, &tty->tty_files)
			count++;
	}
	if (is_pty_slave(tty) && tty->link && tty->link->count)
		count++;
	if (tty->count != count) {
		pr_warn("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count, count,
			routine);
		return count;
	}
	return 0;
}

extern "C" char *tty_name(struct tty_struct *tty, char *buf)
{
	if (!tty)
		strcpy(buf, "NULL tty");
	else
		strcpy(buf, tty->name);
	return buf;
}
EXPORT_SYMBOL(tty_name);

extern "C" dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}
EXPORT_SYMBOL(tty_devnum);

extern "C" int tty_line_name(struct tty_driver *driver, int index, char *buf)
{
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		return snprintf(buf, 64, "%s", driver->name);
	return snprintf(buf, 64, "%s%d", driver->name, index + driver->name_base);
}

// The node name of a pseudo-terminal line: a letter and a hex digit.
static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static constexpr char ptychar[] = "pqrstuvwxyzabcde";
	int n = index + driver->name_base;
	snprintf(p, 64, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
		 ptychar[(n & 0xff) >> 4], n & 0xf);
}

extern "C" struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	if (is_pty_master(tty))
		return tty->link;
	return tty;
}
EXPORT_SYMBOL(tty_pair_get_tty);

extern "C" struct tty_struct *tty_pair_get_pty(struct tty_struct *tty)
{
	if (is_pty_slave(tty))
		return tty->link;
	return tty;
}
EXPORT_SYMBOL(tty_pair_get_pty);

extern "C" int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}
EXPORT_SYMBOL(tty_put_char);

extern "C" int tty_hung_up_p(struct file *filp)
{
	return filp->f_op == &hung_up_tty_fops;
}
EXPORT_SYMBOL(tty_hung_up_p);

extern "C" void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

// ------------------------------------------------------------ drivers

extern "C" struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
		return static_cast<struct tty_driver *>(ERR_PTR(-EINVAL));

	auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
	if (!driver)
		return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
	// The tables allocated so far go with the driver when a later one
	// cannot be had.
	ScopeExit free_tables([&] {
		kfree(driver->ports);
		kfree(driver->ttys);
		kfree(driver->termios);
		kfree(driver->cdevs);
		kfree(driver);
	});
	kref_init(&driver->kref);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = static_cast<struct tty_struct **>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
		driver->termios = static_cast<struct ktermios **>(kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL));
		if (!driver->ttys || !driver->termios)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = static_cast<struct tty_port **>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
		if (!driver->ports)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
	}
	const unsigned int cdevs = (flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 1 : lines;
	driver->cdevs = static_cast<struct cdev *>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
	if (!driver->cdevs)
		return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
	free_tables.release();
	return driver;
}
EXPORT_SYMBOL(__tty_alloc_driver);

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		proc_tty_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(&driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

extern "C" void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}
EXPORT_SYMBOL(tty_driver_kref_put);

extern "C" void put_tty_driver(struct tty_driver *driver)
{
	tty_driver_kref_put(driver);
}
EXPORT_SYMBOL(put_tty_driver);

extern "C" void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
	driver->ops = op;
}
EXPORT_SYMBOL(tty_set_operations);

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	cdev_init(&driver->cdevs[index], &tty_fops);
	driver->cdevs[index].owner = driver->owner;
	return cdev_add(&driver->cdevs[index], dev, count);
}

static void tty_device_create_release(struct device *dev)
{
	kfree(dev);
}

extern "C" struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
						   void *drvdata, const struct attribute_group **attr_grp)
{
	char name[64];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;

	if (index >= driver->num) {
		pr_err("Attempt to register invalid tty line number  (%d).\n", index);
		return static_cast<struct device *>(ERR_PTR(-EINVAL));
	}
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, static_cast<int>(index), name);
	else
		tty_line_name(driver, static_cast<int>(index), name);

	bool cdev = false;
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		int retval = tty_cdev_add(driver, devt, index, 1);
		if (retval)
			return static_cast<struct device *>(ERR_PTR(retval));
		cdev = true;
	}

	struct device *dev =
		device_create_named(tty_class, device, devt, drvdata, attr_grp, tty_device_create_release, name);
	if (IS_ERR(dev) && cdev)
		cdev_del(&driver->cdevs[index]);
	return dev;
}
EXPORT_SYMBOL_GPL(tty_register_device_attr);

extern "C" struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}
EXPORT_SYMBOL(tty_register_device);

extern "C" void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
		cdev_del(&driver->cdevs[index]);
}
EXPORT_SYMBOL(tty_unregister_device);

extern "C" int tty_register_driver(struct tty_driver *driver)
{
	int error;
	dev_t dev;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, static_cast<unsigned>(driver->minor_start), driver->num,
					    driver->name);
		if (!error) {
			driver->major = static_cast<int>(MAJOR(dev));
			driver->minor_start = static_cast<int>(MINOR(dev));
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;
	// Each step that succeeded is undone, newest first, when a later one fails.
	ScopeExit unregister_region([&] { unregister_chrdev_region(dev, driver->num); });

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			return error;
	}
	ScopeExit delete_cdev([&] {
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(&driver->cdevs[0]);
	});

	{
		MutexGuard guard(tty_mutex);
		list_add(&driver->tty_drivers, &tty_drivers);
	}
	ScopeExit unlist([&] {
		MutexGuard guard(tty_mutex);
		list_del(&driver->tty_drivers);
	});

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (unsigned int i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				while (i-- > 0)
					tty_unregister_device(driver, i);
				return static_cast<int>(PTR_ERR(d));
			}
		}
	}
	unlist.release();
	delete_cdev.release();
	unregister_region.release();
	proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;
}
EXPORT_SYMBOL(tty_register_driver);

extern "C" int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	MutexGuard guard(tty_mutex);
	list_del(&driver->tty_drivers);
	return 0;
}
EXPORT_SYMBOL(tty_unregister_driver);

// The driver whose range holds `device`, newest first, with a reference.
extern "C" struct tty_driver *tty_lookup_driver_by_number(dev_t device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = static_cast<int>(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

// ------------------------------------------------------------ tty objects

extern "C" struct tty_struct *alloc_tty_struct(void)
{
	return static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
}

extern "C" void free_tty_struct(struct tty_struct *tty)
{
	if (!tty)
		return;
	if (tty->dev)
		put_device(tty->dev);
	kfree(tty->write_buf);
	tty->magic = TTY_MAGIC_FREED;
	kfree(tty);
}

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

static int dev_match_devt(struct device *dev, const void *data)
{
	return dev->devt == *static_cast<const dev_t *>(data);
}

// The device of class tty with the tty's number, with a reference.
static struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);
	if (!tty_class)
		return nullptr;
	return class_find_device(tty_class, nullptr, &devt, dev_match_devt);
}

// Sets up a zeroed tty. Fails only when the default discipline cannot be
// given to it.
static int __initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx)
{
	kref_init(&tty->kref);
	tty->magic = TTY_MAGIC;
	int retval = tty_ldisc_init(tty);
	if (retval)
		return retval;
	tty->session = nullptr;
	tty->pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_ldsem(&tty->ldisc_sem);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_line_name(driver, idx, tty->name);
	tty->dev = tty_get_device(tty);
	return 0;
}

extern "C" void initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx)
{
	if (__initialize_tty_struct(tty, driver, idx))
		panic("n_tty: init_tty");
}
EXPORT_SYMBOL(initialize_tty_struct);

extern "C" void deinitialize_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
}
EXPORT_SYMBOL(deinitialize_tty_struct);

extern "C" int tty_init_termios(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	struct ktermios *tp = nullptr;
	if (!(driver->flags & TTY_DRIVER_RESET_TERMIOS) && driver->termios)
		tp = driver->termios[tty->index];
	tty->termios = tp ? *tp : driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	return 0;
}
EXPORT_SYMBOL(tty_init_termios);

extern "C" void tty_free_termios(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	if ((driver->flags & TTY_DRIVER_RESET_TERMIOS) || !driver->termios)
		return;
	struct ktermios *tp = driver->termios[tty->index];
	if (!tp) {
		tp = static_cast<struct ktermios *>(kmalloc(sizeof(struct ktermios), GFP_KERNEL));
		if (!tp) {
			pr_warn("tty: no memory to save termios state.\n");
			return;
		}
		driver->termios[tty->index] = tp;
	}
	*tp = tty->termios;
}
EXPORT_SYMBOL(tty_free_termios);

extern "C" int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	int ret = tty_init_termios(tty);
	if (ret)
		return ret;
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}
EXPORT_SYMBOL_GPL(tty_standard_install);

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

extern "C" void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

// The line's open tty from the driver's lookup or table; tty_mutex held.
static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct inode *inode, int idx)
{
	if (driver->ops->lookup)
		return driver->ops->lookup(driver, inode, idx);
	return driver->ttys ? driver->ttys[idx] : nullptr;
}

extern "C" struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	int retval;

	if (!try_module_get(driver->owner))
		return static_cast<struct tty_struct *>(ERR_PTR(-ENODEV));

	struct tty_struct *tty = alloc_tty_struct();
	if (!tty) {
		module_put(driver->owner);
		return static_cast<struct tty_struct *>(ERR_PTR(-ENOMEM));
	}
	// A discipline that cannot be set up fails the open rather than the
	// system.
	retval = __initialize_tty_struct(tty, driver, idx);
	if (retval) {
		free_tty_struct(tty);
		module_put(driver->owner);
		return static_cast<struct tty_struct *>(ERR_PTR(retval));
	}

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		deinitialize_tty_struct(tty);
		free_tty_struct(tty);
		module_put(driver->owner);
		return static_cast<struct tty_struct *>(ERR_PTR(retval));
	}

	if (!tty->port && driver->ports)
		tty->port = driver->ports[idx];
	if (!tty->port)
		pr_warn_ratelimited("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
				    __func__, driver->name);
	else
		tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		tty_unlock(tty);
		pr_info_ratelimited("tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
		// The release worker leaves the discipline objects alone: give
		// them back here, as the last close does, or they and their
		// table's use count would outlive the tty.
		tty_ldisc_release(tty, tty->link);
		release_tty(tty, idx);
		return static_cast<struct tty_struct *>(ERR_PTR(retval));
	}
	return tty;
}

// The release worker: runs on the system work queue after the last
// reference.
static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	tty_driver_kref_put(driver);
	module_put(owner);
	{
		SpinLockGuard guard(tty_files_lock);
		list_del_init(&tty->tty_files);
	}
	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
	// The release never runs in the dropper's context: it may hold locks
	// the release takes.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

extern "C" void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}
EXPORT_SYMBOL(tty_kref_put);

extern "C" void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_free_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		flush_work(&tty->port->buf.work);

	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// ------------------------------------------------------------ hangup

static ssize_t hung_up_tty_read(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

static ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, loff_t *)
{
	return -EIO;
}

static unsigned int hung_up_tty_poll(struct file *, poll_table *)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
static_assert((POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM) == 0x15d);

// A hung-up file answers every request with -EIO, except that setting the
// foreground group says the file is no terminal any more (-ENOTTY), so a
// shell giving the terminal back to itself after a hangup sees the usual
// error.
static long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// 32-bit callers get the same answers as native ones.
static long hung_up_tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return hung_up_tty_ioctl(file, cmd, arg);
}

// Removes the file from the tty's asynchronous-notification list; the
// tty lock is held.
static int __tty_fasync(int fd, struct file *filp, int on);

// Cuts every open file off the tty. exit_session: the session leader is
// exiting, so the foreground group gets SIGHUP too.
static void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	struct file *f = nullptr;
	int closecount = 0, refs;

	if (!tty)
		return;

	{
		SpinLockGuard guard(redirect_lock);
		if (redirect && file_tty(redirect) == tty) {
			f = redirect;
			redirect = nullptr;
		}
	}

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	set_bit(TTY_HUPPING, &tty->flags);
	check_tty_count(tty, "tty_hangup");

	{
		SpinLockGuard guard(tty_files_lock);
		struct tty_file_private *priv;
		list_for_each_entry(priv, &tty->tty_files, list) {
			struct file *filp = priv->file;
			if (filp->f_op->write == redirected_tty_write)
				cons_filp = filp;
			if (filp->f_op->write != tty_write)
				continue;
			closecount++;
			__tty_fasync(-1, filp, 0);
			filp->f_op = &hung_up_tty_fops;
		}
	}

	// With a console file open, the driver closes each file cut off now
	// and the line stays up for the console. These closes go under the
	// same hold of the tty lock as the walk that counted them: the
	// discipline's hangup below lets go of the lock, and a file cut off
	// here that is released meanwhile leaves the tty's count while its
	// port count waits for this close, which would then find the counts
	// apart and shut the line down under the console.
	if (cons_filp && tty->ops->close)
		for (int n = 0; n < closecount; n++)
			tty->ops->close(tty, cons_filp);

	refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty);

	{
		SpinLockIrqGuard guard(tty->ctrl_lock);
		clear_bit(TTY_THROTTLED, &tty->flags);
		clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		tty->ctrl_status = 0;
	}

	if (!cons_filp && tty->ops->hangup)
		tty->ops->hangup(tty);

	set_bit(TTY_HUPPED, &tty->flags);
	clear_bit(TTY_HUPPING, &tty->flags);
	tty_unlock(tty);

	if (f)
		fput(f);
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

extern "C" void tty_hangup(struct tty_struct *tty)
{
	schedule_work(&tty->hangup_work);
}
EXPORT_SYMBOL(tty_hangup);

extern "C" void tty_vhangup(struct tty_struct *tty)
{
	__tty_hangup(tty, 0);
}
EXPORT_SYMBOL(tty_vhangup);

extern "C" void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(struct tty_struct *tty)
{
	__tty_hangup(tty, 1);
}

// ------------------------------------------------------------ secure attention key

static int this_tty(const void *t, struct file *file, unsigned fd)
{
	if (likely(file->f_op->read != tty_read))
		return 0;
	return file_tty(file) != t ? 0 : static_cast<int>(fd) + 1;
}

// fd < 0: killed for its session or controlling terminal.
static void sak_report(struct task_struct *p, int fd)
{
	char comm[16];
	get_task_comm(comm, p);
	if (fd < 0)
		pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n", task_pid_nr(p), comm);
	else
		pr_notice("SAK: killed process %d (%s): fd#%d opened to the tty\n", task_pid_nr(p), comm, fd);
}

extern "C" void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	struct pid *session = tty->session;

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	ReadLockGuard tasklist(tasklist_lock);
	struct task_struct *p;
	if (session) {
		do_each_pid_task(session, PIDTYPE_SID, p) {
			sak_report(p, -1);
			send_sig(SIGKILL, p, 1);
		} while_each_pid_task(session, PIDTYPE_SID, p);
	}
	struct task_struct *g;
	for_each_process(g) {
		p = g;
		do {
			if (p->signal->tty == tty) {
				sak_report(p, -1);
				send_sig(SIGKILL, p, 1);
				continue;
			}
			// The report reads the name under the task lock: search
			// the files first, then report.
			task_lock(p);
			int i = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
			task_unlock(p);
			if (i != 0) {
				sak_report(p, i - 1);
				force_sig(SIGKILL, p);
			}
		} while ((p = next_thread(p)) != g);
	}
}

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
	__do_SAK(tty);
}

extern "C" void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	schedule_work(&tty->SAK_work);
}
EXPORT_SYMBOL(do_SAK);

// ------------------------------------------------------------ flow control

extern "C" void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}
EXPORT_SYMBOL_GPL(tty_wakeup);

// Reports a stop or start to a pseudo-terminal master in packet mode.
static void packet_status_locked(struct tty_struct *tty, unsigned char set)
{
	lockdep_assert_held(&tty->ctrl_lock);
	if (!tty->link || !tty->link->packet)
		return;
	tty->ctrl_status &= static_cast<unsigned char>(~(TIOCPKT_START | TIOCPKT_STOP));
	tty->ctrl_status |= set;
	wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
}

extern "C" void stop_tty(struct tty_struct *tty)
{
	{
		SpinLockIrqSaveGuard guard(tty->ctrl_lock);
		if (tty->stopped)
			return;
		tty->stopped = 1;
		packet_status_locked(tty, TIOCPKT_STOP);
	}
	if (tty->ops->stop)
		tty->ops->stop(tty);
}
EXPORT_SYMBOL(stop_tty);

extern "C" void start_tty(struct tty_struct *tty)
{
	{
		SpinLockIrqSaveGuard guard(tty->ctrl_lock);
		if (!tty->stopped || tty->flow_stopped)
			return;
		tty->stopped = 0;
		packet_status_locked(tty, TIOCPKT_START);
	}
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}
EXPORT_SYMBOL(start_tty);

// ------------------------------------------------------------ read and write

// Keeps an inode time current to within 8 seconds without dirtying it on
// every transfer.
static void tty_update_time(struct timespec *time)
{
	long sec = static_cast<long>(get_seconds());
	if (sec - time->tv_sec >= 8 || time->tv_sec - sec >= 8)
		time->tv_sec = sec;
}

extern "C" ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t i = -EIO;
	if (ld->ops->read)
		i = ld->ops->read(tty, file, reinterpret_cast<unsigned char __user *>(buf), count);
	tty_ldisc_deref(ld);
	if (i > 0)
		tty_update_time(&inode->i_atime);
	return i;
}

extern "C" void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

extern "C" int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

// Copies the user's bytes into the tty's bounce buffer in chunks and hands
// each to the discipline.
static ssize_t do_tty_write(struct tty_struct *tty, struct file *file, struct tty_ldisc *ld,
			    const char __user *buf, size_t count)
{
	ssize_t ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;
	if (static_cast<size_t>(tty->write_cnt) < chunk) {
		size_t size = chunk < TTY_WRITE_BUF_MIN ? TTY_WRITE_BUF_MIN : chunk;
		auto *buf_chunk = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
		if (!buf_chunk) {
			tty_write_unlock(tty);
			return -ENOMEM;
		}
		kfree(tty->write_buf);
		tty->write_cnt = static_cast<int>(size);
		tty->write_buf = buf_chunk;
	}

	size_t written = 0;
	for (;;) {
		size_t size = count < chunk ? count : chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += static_cast<size_t>(ret);
		buf += ret;
		count -= static_cast<size_t>(ret);
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		tty_update_time(&file_inode(file)->i_mtime);
		ret = static_cast<ssize_t>(written);
	}
	tty_write_unlock(tty);
	return ret;
}

extern "C" ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = file_tty(file);

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		pr_err("tty driver %s lacks a write_room method.\n", tty->driver->name);

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t ret = -EIO;
	if (ld->ops->write)
		ret = do_tty_write(tty, file, ld, buf, count);
	tty_ldisc_deref(ld);
	return ret;
}

extern "C" ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;
	{
		SpinLockGuard guard(redirect_lock);
		if (redirect)
			p = get_file(redirect);
	}
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

extern "C" void tty_write_message(struct tty_struct *tty, char *msg)
{
	if (!tty)
		return;
	{
		MutexGuard writer(tty->atomic_write_lock);
		tty_lock(tty);
		if (tty->ops->write && !test_bit(TTY_CLOSING, &tty->flags)) {
			tty_unlock(tty);
			tty->ops->write(tty, reinterpret_cast<const unsigned char *>(msg), static_cast<int>(strlen(msg)));
		} else {
			tty_unlock(tty);
		}
	}
	// As tty_write_unlock: writers waiting for the lock look again.
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// ------------------------------------------------------------ poll and fasync

static unsigned int tty_poll(struct file *filp, poll_table *wait)
{
	struct tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	unsigned int ret = 0;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

static int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	int retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		return retval;

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->fasync)
			ld->ops->fasync(tty, on);
		tty_ldisc_deref(ld);
	}
	if (on) {
		enum pid_type type;
		struct pid *pid;
		{
			SpinLockIrqSaveGuard guard(tty->ctrl_lock);
			if (tty->pgrp) {
				pid = tty->pgrp;
				type = PIDTYPE_PGID;
			} else {
				pid = task_pid(current);
				type = PIDTYPE_PID;
			}
			get_pid(pid);
		}
		retval = __f_setown(filp, pid, type, 0);
		put_pid(pid);
	}
	return retval;
}

extern "C" int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	tty_lock(tty);
	int retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

// ------------------------------------------------------------ open

// Re-opens an existing tty; tty_mutex and the tty lock held.
static int tty_reopen(struct tty_struct *tty)
{
	if (test_bit(TTY_CLOSING, &tty->flags) || test_bit(TTY_HUPPING, &tty->flags))
		return -EIO;
	if (is_pty_master(tty)) {
		if (tty->count)
			return -EIO;
		tty->link->count++;
	}
	tty->count++;
	WARN_ON(!tty->ldisc);
	return 0;
}

// The driver and line behind a device number, with a driver reference;
// tty_mutex held.
static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
	struct tty_driver *driver;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		driver = console_device(index);
		if (!driver)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
		// Opening the console never blocks in the driver and never
		// makes it a controlling terminal.
		filp->f_flags |= O_NONBLOCK;
		*noctty = 1;
		return tty_driver_kref_get(driver);
	}
	if (device == MKDEV(TTY_MAJOR, 0)) {
		// The current virtual console: the foreground console's line,
		// never a controlling terminal through this name.
		*noctty = 1;
		if (!console_driver)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
		*index = fg_console;
		return tty_driver_kref_get(console_driver);
	}
	driver = tty_lookup_driver_by_number(device, index);
	if (!driver)
		return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
	return driver;
}

extern "C" int tty_open(struct inode *inode, struct file *filp)
{
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);

retry_open:
	int retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	int noctty = (filp->f_flags & O_NOCTTY) != 0;
	int index = -1;
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;

	MutexGuard tty_mutex_hold(tty_mutex);
	if (device == MKDEV(TTYAUX_MAJOR, 0)) {
		tty = get_current_tty();
		if (!tty) {
			tty_mutex_hold.unlock();
			tty_free_file(filp);
			return -ENXIO;
		}
		filp->f_flags |= O_NONBLOCK;
		// tty_mutex keeps the tty alive.
		tty_kref_put(tty);
	} else {
		driver = tty_lookup_driver(device, filp, &noctty, &index);
		if (IS_ERR(driver)) {
			tty_mutex_hold.unlock();
			tty_free_file(filp);
			filp->f_flags = saved_flags;
			return static_cast<int>(PTR_ERR(driver));
		}
		tty = tty_driver_lookup_tty(driver, inode, index);
		if (IS_ERR(tty)) {
			tty_mutex_hold.unlock();
			tty_driver_kref_put(driver);
			tty_free_file(filp);
			filp->f_flags = saved_flags;
			return static_cast<int>(PTR_ERR(tty));
		}
	}

	if (tty) {
		tty_lock(tty);
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
		}
	} else {
		tty = tty_init_dev(driver, index);
	}
	// The driver's reference and the file go without tty_mutex.
	tty_mutex_hold.unlock();
	if (driver)
		tty_driver_kref_put(driver);
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		filp->f_flags = saved_flags;
		return static_cast<int>(PTR_ERR(tty));
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");
	if (is_pty_master(tty))
		noctty = 1;

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	filp->f_flags = saved_flags;

	if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		retval = -EBUSY;

	if (retval) {
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// A hangup may have replaced the file's operations.
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);

	MutexGuard guard(tty_mutex);
	tty_lock(tty);
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		if (!noctty && current->signal->leader && !current->signal->tty && tty->session == nullptr)
			__proc_set_tty(current, tty);
	}
	tty_unlock(tty);
	return 0;
}

// ------------------------------------------------------------ release

// Sanity checks before a tty is taken apart; 0 when it looks sound.
static int tty_release_checks(struct tty_struct *tty, struct tty_struct *o_tty, int idx)
{
	if (idx < 0 || static_cast<unsigned int>(idx) >= tty->driver->num) {
		pr_debug("%s: bad idx when trying to free (%s)\n", __func__, tty->name);
		return -1;
	}
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx]) {
		pr_debug("%s: driver.table[%d] not tty for (%s)\n", __func__, idx, tty->name);
		return -1;
	}
	if (tty->driver->other) {
		if (o_tty != tty->driver->other->ttys[idx]) {
			pr_debug("%s: other->table[%d] not o_tty for (%s)\n", __func__, idx, tty->name);
			return -1;
		}
		if (o_tty->link != tty) {
			pr_debug("%s: bad pty pointers\n", __func__);
			return -1;
		}
	}
	return 0;
}

// Wakes the sleepers on a side that is closing; true when there were any,
// and they must be given time to leave.
static bool tty_wake_closing_side(struct tty_struct *tty)
{
	bool woke = false;
	if (waitqueue_active(&tty->read_wait)) {
		wake_up_poll(&tty->read_wait, POLLIN);
		woke = true;
	}
	if (waitqueue_active(&tty->write_wait)) {
		wake_up_poll(&tty->write_wait, POLLOUT);
		woke = true;
	}
	return woke;
}

// Waits, with back-off, until no reader or writer sleeps on a side that
// this release closes, and says which sides close. Entered and left with
// both ttys locked; the locks stay held while it sleeps, since a reader or
// writer leaves without them.
static void tty_wait_for_last_users(struct tty_struct *tty, struct tty_struct *o_tty, bool pty_master,
				    bool *tty_closing, bool *o_tty_closing)
{
	long timeout = 0;
	bool once = true;
	for (;;) {
		*tty_closing = tty->count <= 1;
		*o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
		bool do_sleep = false;
		if (*tty_closing)
			do_sleep |= tty_wake_closing_side(tty);
		if (*o_tty_closing)
			do_sleep |= tty_wake_closing_side(o_tty);
		if (!do_sleep)
			return;

		if (once) {
			once = false;
			pr_warn("%s: %s: read/write wait queue active!\n", "tty_release", tty->name);
		}
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}
}

extern "C" int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);

	if (tty_paranoia_check(tty, inode, __func__))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, __func__);
	__tty_fasync(-1, filp, 0);

	int idx = tty->index;
	bool pty_master = is_pty_master(tty);
	struct tty_struct *o_tty = tty->link;

	if (tty_release_checks(tty, o_tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);
	// The file leaves the count and the list under the same hold of the
	// lock as the driver's close: a hangup in between would count it as
	// open and close it in the driver a second time, and the port would
	// shut down under the files still open. The other side of a pair is
	// locked with this one in their fixed order (a pair has no port count
	// that a hangup closes).
	if (o_tty && o_tty != tty) {
		tty_unlock(tty);
		tty_lock_pair(tty, o_tty);
	}

	// Wait for readers and writers of a closing side to leave.
	bool tty_closing, o_tty_closing;
	tty_wait_for_last_users(tty, o_tty, pty_master, &tty_closing, &o_tty_closing);

	if (pty_master) {
		if (--o_tty->count < 0) {
			pr_warn("%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count, o_tty->name);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty->name);
		tty->count = 0;
	}

	tty_del_file(filp);

	if (tty_closing)
		set_bit(TTY_CLOSING, &tty->flags);
	if (o_tty_closing)
		set_bit(TTY_CLOSING, &o_tty->flags);

	if (tty_closing || o_tty_closing) {
		ReadLockGuard tasklist(tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
	}

	tty_unlock_pair(tty, o_tty);

	if (!tty_closing || (o_tty && !o_tty_closing))
		return 0;

	tty_ldisc_release(tty, o_tty);

	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (o_tty) {
		flush_work(&o_tty->SAK_work);
		flush_work(&o_tty->hangup_work);
	}

	MutexGuard tty_mutex_hold(tty_mutex);
	release_tty(tty, idx);
	return 0;
}

// ------------------------------------------------------------ start-up

static char *tty_devnode(struct device *dev, u16 *mode)
{
	if (!mode)
		return nullptr;
	if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
		*mode = 0666;
	return nullptr;
}

static int __init tty_class_init(void)
{
	tty_class = class_create(THIS_MODULE, "tty");
	if (IS_ERR(tty_class)) {
		int err = static_cast<int>(PTR_ERR(tty_class));
		tty_class = nullptr;
		return err;
	}
	tty_class->devnode = tty_devnode;
	return 0;
}
postcore_initcall(tty_class_init);

// The "active" attribute of /dev/console: the enabled consoles with a
// terminal behind them, the preferred one last.
ssize_t show_cons_active(struct device *, struct device_attribute *, char *buf)
{
	struct console *cs[16];
	int i = 0;
	ssize_t count = 0;
	struct console *c;

	ConsoleLockGuard guard;
	for (c = console_drivers; c; c = c->next) {
		if (!c->device || !c->write)
			continue;
		if ((c->flags & CON_ENABLED) == 0)
			continue;
		cs[i++] = c;
		if (i >= static_cast<int>(sizeof(cs) / sizeof(cs[0])))
			break;
	}
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);
		char name[64];
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			tty_line_name(drv, index, name);
		else
			snprintf(name, sizeof(name), "%s%d", cs[i]->name, cs[i]->index);
		count += snprintf(buf + count, PAGE_SIZE - static_cast<size_t>(count), "%s%c", name,
				  i ? ' ' : '\n');
	}
	return count;
}
static DEVICE_ATTR(active, 0444, show_cons_active, nullptr);

// Wakes pollers of the "active" attribute when the console list changes.
extern "C" void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}

// Ends the memory devices' start-up: /dev/tty, /dev/console and the
// virtual terminals.
extern "C" int __init tty_init(void)
{
	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	consdev = device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
	if (IS_ERR(consdev))
		consdev = nullptr;
	else if (device_create_file(consdev, &dev_attr_active) < 0)
		pr_warn("Couldn't create the console's active attribute\n");

	vty_init(&console_fops);
	return 0;
}

// Runs the console initcalls, before the ordinary initcall levels, once
// the default line discipline is registered.
extern "C" void __init console_init(void)
{
	tty_ldisc_begin();
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}
