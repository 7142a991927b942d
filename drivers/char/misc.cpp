// Misc devices: small drivers share character major 10, one minor each,
// fixed by the driver or handed out from 63 downwards. The registry makes
// each device in the class "misc" and routes every open of the major to
// its driver, asking for a module when nobody has the minor.
#include "misc_internal.h"

#include <asm/bitops.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kmod.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>

// Registered devices, newest first.
static LIST_HEAD(misc_list);
// Guards misc_list and misc_minors; held across a driver's own open.
static DEFINE_MUTEX(misc_mtx);

// Dynamic minors in use: bit i stands for minor 63 - i. Fixed minors are
// not recorded here; they are checked against the list.
constexpr unsigned int DYNAMIC_MINORS = 64;
static unsigned long misc_minors[DYNAMIC_MINORS / (8 * sizeof(unsigned long))];

struct class_ *misc_class;

// The bit of a minor that may be dynamic.
static constexpr long minor_bit(int minor)
{
	return static_cast<long>(DYNAMIC_MINORS) - 1 - minor;
}

// The registered device with this minor, its operations' module held;
// none when there is none or its module is going away. Under misc_mtx.
static struct miscdevice *find_misc_locked(int minor)
{
	lockdep_assert_held(&misc_mtx);
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list) {
		if (c->minor != minor)
			continue;
		if (!c->fops || (c->fops->owner && !try_module_get(c->fops->owner)))
			return nullptr;
		return c;
	}
	return nullptr;
}

// Whether a registered device has this minor. Under misc_mtx.
static bool minor_in_use_locked(int minor)
{
	lockdep_assert_held(&misc_mtx);
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list) {
		if (c->minor == minor)
			return true;
	}
	return false;
}

static int misc_open(struct inode *inode, struct file *file)
{
	const int minor = static_cast<int>(MINOR(inode->i_rdev));
	struct miscdevice *c;

	MutexGuard guard(misc_mtx);
	c = find_misc_locked(minor);
	if (!c) {
		// The module's start-up registers its device: it needs the mutex.
		guard.call_unlocked([minor] { return request_module("char-major-%d-%d", MISC_MAJOR, minor); });
		c = find_misc_locked(minor);
		if (!c)
			return -ENODEV;
	}

	if (file->f_op && file->f_op->owner)
		module_put(file->f_op->owner);
	file->f_op = c->fops;

	int err = 0;
	if (file->f_op->open) {
		file->private_data = c;
		err = file->f_op->open(inode, file);
	}
	return err;
}

extern "C" int misc_register(struct miscdevice *misc)
{
	MutexGuard guard(misc_mtx);

	INIT_LIST_HEAD(&misc->list);

	if (misc->minor == MISC_DYNAMIC_MINOR) {
		// The lowest clear bit whose minor no fixed registration holds:
		// fixed minors are not in the bitmap, and two devices on one
		// number would send the opens of one to the other.
		unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
		while (i < DYNAMIC_MINORS && minor_in_use_locked(static_cast<int>(DYNAMIC_MINORS - 1 - i)))
			i = find_next_zero_bit(misc_minors, DYNAMIC_MINORS, i + 1);
		if (i >= DYNAMIC_MINORS)
			return -EBUSY;
		misc->minor = static_cast<int>(DYNAMIC_MINORS - 1 - i);
		set_bit(static_cast<long>(i), misc_minors);
	} else if (minor_in_use_locked(misc->minor)) {
		return -EBUSY;
	}

	const dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		const int err = static_cast<int>(PTR_ERR(misc->this_device));
		if (misc->minor >= 0 && misc->minor < static_cast<int>(DYNAMIC_MINORS))
			clear_bit(minor_bit(misc->minor), misc_minors);
		return err;
	}

	list_add(&misc->list, &misc_list);
	return 0;
}
EXPORT_SYMBOL(misc_register);

extern "C" int misc_deregister(struct miscdevice *misc)
{
	// A record whose registration failed was never added.
	if (WARN_ON(list_empty(&misc->list)))
		return -EINVAL;

	MutexGuard guard(misc_mtx);
	// Emptied again, so that a second deregistration is caught above.
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	if (misc->minor >= 0 && misc->minor < static_cast<int>(DYNAMIC_MINORS))
		clear_bit(minor_bit(misc->minor), misc_minors);
	return 0;
}
EXPORT_SYMBOL(misc_deregister);

char *misc_devnode(struct device *dev, umode_t *mode)
{
	const struct miscdevice *c = static_cast<const struct miscdevice *>(dev_get_drvdata(dev));
	if (!c)
		return nullptr;
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

static const struct file_operations misc_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.open = misc_open,
};

// ------------------------------------------- /proc/misc and the start-up

// "%3i %s" of every registered device, newest first, under misc_mtx.
static void *misc_seq_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

static void misc_seq_stop(struct seq_file *, void *) { mutex_unlock(&misc_mtx); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry(static_cast<struct list_head *>(v), struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

const struct seq_operations misc_seq_ops = {misc_seq_start, misc_seq_stop, misc_seq_next, misc_seq_show};

extern "C" int __init misc_init(void)
{
	proc_create("misc", 0, nullptr, &seq_file_fops<&misc_seq_ops>);

	misc_class = class_create(THIS_MODULE, "misc");
	if (IS_ERR(misc_class)) {
		remove_proc_entry("misc", nullptr);
		return static_cast<int>(PTR_ERR(misc_class));
	}

	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		remove_proc_entry("misc", nullptr);
		return -EIO;
	}
	misc_class->devnode = misc_devnode;
	return 0;
}
subsys_initcall(misc_init);
