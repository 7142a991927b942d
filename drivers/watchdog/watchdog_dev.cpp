// The watchdog device files: /dev/watchdogN for every registered timer
// and the legacy misc device /dev/watchdog (minor 130) for identifier 0.
// Opening starts the timer, every write pings it, and a close stops it
// only after the magic character (for a driver with magic close) and
// never with no way out. One open at a time.
//
// Every driver operation runs under the device's lock, which also orders
// it against unregistration: once the unregistered bit is set under the
// lock, no operation reaches the driver again (-ENODEV).
#include "watchdog_dev.h"
#include "watchdog_rules.h"

#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/uaccess.h>
#include <varno/watchdog.h>

dev_t watchdog_devt;

namespace {

// The device behind the legacy misc device: identifier 0 while registered.
struct watchdog_device *old_wdd;

int watchdog_start_locked(struct watchdog_device *wdd)
{
	lockdep_assert_held(&wdd->lock);
	if (watchdog_status_test(wdd, WatchdogStatus::unregistered))
		return -ENODEV;
	if (watchdog_status_test(wdd, WatchdogStatus::active))
		return 0;
	if (int err = wdd->ops->start(wdd))
		return err;
	watchdog_status_set(wdd, WatchdogStatus::active);
	return 0;
}

int watchdog_start(struct watchdog_device *wdd)
{
	MutexGuard guard(wdd->lock);
	return watchdog_start_locked(wdd);
}

int watchdog_stop(struct watchdog_device *wdd)
{
	MutexGuard guard(wdd->lock);
	if (watchdog_status_test(wdd, WatchdogStatus::unregistered))
		return -ENODEV;
	if (!watchdog_status_test(wdd, WatchdogStatus::active))
		return 0;
	if (watchdog_status_test(wdd, WatchdogStatus::no_way_out)) {
		dev_info(wdd->dev, "nowayout prevents watchdog being stopped!\n");
		return -EBUSY;
	}
	if (int err = wdd->ops->stop(wdd))
		return err;
	watchdog_status_clear(wdd, WatchdogStatus::active);
	return 0;
}

int watchdog_ping_locked(struct watchdog_device *wdd)
{
	lockdep_assert_held(&wdd->lock);
	if (watchdog_status_test(wdd, WatchdogStatus::unregistered))
		return -ENODEV;
	if (!watchdog_status_test(wdd, WatchdogStatus::active))
		return 0;
	return wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
}

int watchdog_ping(struct watchdog_device *wdd)
{
	MutexGuard guard(wdd->lock);
	return watchdog_ping_locked(wdd);
}

// Runs fn(wdd) under the device's lock, or gives -ENODEV once the device
// is unregistered.
template <typename Fn>
long under_lock(struct watchdog_device *wdd, Fn &&fn)
{
	MutexGuard guard(wdd->lock);
	if (watchdog_status_test(wdd, WatchdogStatus::unregistered))
		return -ENODEV;
	return fn(wdd);
}

ssize_t watchdog_write(struct file *file, const char __user *data, size_t len, loff_t *)
{
	struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);
	if (len == 0)
		return 0;

	// Only a write that carries the magic character leaves the close
	// allowed to stop the timer; every other write takes it back.
	watchdog_status_clear(wdd, WatchdogStatus::release_allowed);
	for (size_t i = 0; i < len; i++) {
		char c;
		if (get_user(c, data + i))
			return -EFAULT;
		if (c == watchdog_rules::magic_char)
			watchdog_status_set(wdd, WatchdogStatus::release_allowed);
	}

	if (int err = watchdog_ping(wdd))
		return err;
	return static_cast<ssize_t>(len);
}

long report(unsigned int value, int __user *p)
{
	return put_user(static_cast<int>(value), p);
}

long watchdog_get_timeout(struct watchdog_device *wdd, int __user *p)
{
	if (wdd->timeout == 0)
		return -EOPNOTSUPP;
	return report(wdd->timeout, p);
}

long watchdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);
	void __user *argp = reinterpret_cast<void __user *>(arg);
	int __user *p = static_cast<int __user *>(argp);

	if (wdd->ops->ioctl) {
		const long err = under_lock(wdd, [cmd, arg](struct watchdog_device *w) { return w->ops->ioctl(w, cmd, arg); });
		if (err != -ENOIOCTLCMD)
			return err;
	}

	switch (cmd) {
	case WDIOC_GETSUPPORT:
		return copy_to_user(argp, wdd->info, sizeof(struct watchdog_info)) ? -EFAULT : 0;
	case WDIOC_GETSTATUS: {
		if (!wdd->ops->status)
			return report(0, p);
		const long status =
			under_lock(wdd, [](struct watchdog_device *w) { return static_cast<long>(w->ops->status(w)); });
		if (status == -ENODEV)
			return status;
		return report(static_cast<unsigned int>(status), p);
	}
	case WDIOC_GETBOOTSTATUS:
		return report(wdd->bootstatus, p);
	case WDIOC_SETOPTIONS: {
		int options;
		if (get_user(options, p))
			return -EFAULT;
		if (options & WDIOS_DISABLECARD) {
			if (int err = watchdog_stop(wdd))
				return err;
		}
		if (options & WDIOS_ENABLECARD) {
			if (int err = watchdog_start(wdd))
				return err;
		}
		return 0;
	}
	case WDIOC_KEEPALIVE:
		if (int err = watchdog_rules::keepalive_check(wdd->info->options))
			return err;
		// The ping's own error is not the command's: a keep-alive of a
		// timer that stopped meanwhile is still answered.
		watchdog_ping(wdd);
		return 0;
	case WDIOC_SETTIMEOUT: {
		int value;
		if (get_user(value, p))
			return -EFAULT;
		const unsigned int t = static_cast<unsigned int>(value);
		if (int err = watchdog_rules::set_timeout_check(wdd->ops->set_timeout != nullptr, wdd->info->options, t,
								 wdd->min_timeout, wdd->max_timeout))
			return err;
		if (long err = under_lock(wdd, [t](struct watchdog_device *w) { return w->ops->set_timeout(w, t); }))
			return err;
		// The new timeout runs from now.
		watchdog_ping(wdd);
		return watchdog_get_timeout(wdd, p);
	}
	case WDIOC_GETTIMEOUT:
		return watchdog_get_timeout(wdd, p);
	case WDIOC_GETTIMELEFT: {
		if (!wdd->ops->get_timeleft)
			return -EOPNOTSUPP;
		const long left = under_lock(
			wdd, [](struct watchdog_device *w) { return static_cast<long>(w->ops->get_timeleft(w)); });
		if (left == -ENODEV)
			return left;
		return report(static_cast<unsigned int>(left), p);
	}
	default:
		return -ENOTTY;
	}
}

int watchdog_open(struct inode *inode, struct file *file)
{
	struct watchdog_device *wdd;
	if (MAJOR(inode->i_rdev) == MISC_MAJOR)
		wdd = old_wdd;
	else
		wdd = container_of(inode->i_cdev, struct watchdog_device, cdev);
	if (!wdd)
		return -ENODEV;

	if (watchdog_status_test_and_set(wdd, WatchdogStatus::open))
		return -EBUSY;
	// Whatever fails from here lets the next open try again.
	struct OpenBit {
		struct watchdog_device *wdd;
		bool keep = false;
		~OpenBit()
		{
			if (!keep)
				watchdog_status_clear(wdd, WatchdogStatus::open);
		}
	} open_bit{wdd};

	if (!try_module_get(wdd->ops->owner))
		return -EBUSY;
	if (int err = watchdog_start(wdd)) {
		module_put(wdd->ops->owner);
		return err;
	}
	file->private_data = wdd;
	if (wdd->ops->ref)
		wdd->ops->ref(wdd);
	open_bit.keep = true;
	return nonseekable_open(inode, file);
}

int watchdog_release(struct inode *, struct file *file)
{
	struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);

	int err = -EBUSY;
	if (!watchdog_status_test(wdd, WatchdogStatus::active))
		err = 0;
	else if (watchdog_rules::release_stops(watchdog_status_test_and_clear(wdd, WatchdogStatus::release_allowed),
					       wdd->info->options))
		err = watchdog_stop(wdd);

	if (err < 0) {
		{
			MutexGuard guard(wdd->lock);
			if (!watchdog_status_test(wdd, WatchdogStatus::unregistered))
				dev_crit(wdd->dev, "watchdog did not stop!\n");
		}
		// The timer keeps running: from now, not from the last write.
		watchdog_ping(wdd);
	}

	module_put(wdd->ops->owner);
	watchdog_status_clear(wdd, WatchdogStatus::open);
	if (wdd->ops->unref)
		wdd->ops->unref(wdd);
	return 0;
}

const struct file_operations watchdog_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.write = watchdog_write,
	.unlocked_ioctl = watchdog_ioctl,
	.open = watchdog_open,
	.release = watchdog_release,
};

struct miscdevice watchdog_miscdev = {
	.minor = watchdog_rules::legacy_minor,
	.name = "watchdog",
	.fops = &watchdog_fops,
};

} // namespace

int watchdog_dev_register(struct watchdog_device *wdd)
{
	const char *identity = reinterpret_cast<const char *>(wdd->info->identity);
	if (wdd->id == 0) {
		old_wdd = wdd;
		watchdog_miscdev.parent = wdd->parent;
		if (int err = misc_register(&watchdog_miscdev)) {
			printk(KERN_ERR "watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n", identity,
			       watchdog_miscdev.minor, err);
			if (err == -EBUSY)
				printk(KERN_ERR "watchdog: %s: a legacy watchdog module is probably present.\n", identity);
			old_wdd = nullptr;
			return err;
		}
	}

	cdev_init(&wdd->cdev, &watchdog_fops);
	wdd->cdev.owner = wdd->ops->owner;
	if (int err = cdev_add(&wdd->cdev, MKDEV(MAJOR(watchdog_devt), wdd->id), 1)) {
		printk(KERN_ERR "watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt),
		       wdd->id);
		if (wdd->id == 0) {
			misc_deregister(&watchdog_miscdev);
			old_wdd = nullptr;
		}
		return err;
	}
	return 0;
}

void watchdog_dev_unregister(struct watchdog_device *wdd)
{
	{
		MutexGuard guard(wdd->lock);
		watchdog_status_set(wdd, WatchdogStatus::unregistered);
	}
	cdev_del(&wdd->cdev);
	if (wdd->id == 0) {
		if (int err = misc_deregister(&watchdog_miscdev))
			printk(KERN_ERR "watchdog: error unregistering /dev/watchdog (err=%d)\n", err);
		old_wdd = nullptr;
	}
}

int watchdog_dev_init(void)
{
	if (int err = alloc_chrdev_region(&watchdog_devt, 0, watchdog_rules::max_devices, "watchdog")) {
		printk(KERN_ERR "watchdog: watchdog: unable to allocate char dev region\n");
		return err;
	}
	return 0;
}

void watchdog_dev_exit(void)
{
	unregister_chrdev_region(watchdog_devt, watchdog_rules::max_devices);
}
