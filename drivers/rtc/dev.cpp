// The RTC character devices "rtc%d": exclusive opens, reads of the event
// word, and the commands of group 'p'.
//
// A command takes ops_lock for its permission check and, unless it calls
// the RTC interface (which takes ops_lock itself), for the command too.
// Reads and polls meet event delivery through irq_lock and irq_queue.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/rtc.h>
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// The region of minors: an RTC with id N has minor N.
constexpr unsigned int RTC_DEV_MAX = 16;
constinit dev_t rtc_devt;

constexpr unsigned long RTC_SECONDS_PER_DAY = 86400;

int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	file->private_data = rtc;
	const struct rtc_class_ops *ops = rtc->ops;
	const int err = ops && ops->open ? ops->open(rtc->dev.parent) : 0;
	if (err) {
		clear_bit(RTC_DEV_BUSY, &rtc->flags);
		return err;
	}
	SpinLockIrqSaveGuard guard(rtc->irq_lock);
	rtc->irq_data = 0;
	return 0;
}

ssize_t rtc_dev_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;

	unsigned long data;
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(rtc->irq_lock);
			data = rtc->irq_data;
			rtc->irq_data = 0;
		}
		if (data)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(rtc->irq_queue, rtc->irq_data != 0))
			return -ERESTARTSYS;
	}

	const struct rtc_class_ops *ops = rtc->ops;
	if (ops && ops->read_callback)
		data = static_cast<unsigned long>(ops->read_callback(rtc->dev.parent, static_cast<int>(data)));

	if (count == sizeof(unsigned int)) {
		const unsigned int word = static_cast<unsigned int>(data);
		if (copy_to_user(buf, &word, sizeof(word)))
			return -EFAULT;
		return sizeof(word);
	}
	if (copy_to_user(buf, &data, sizeof(data)))
		return -EFAULT;
	return sizeof(data);
}

unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	poll_wait(file, &rtc->irq_queue, wait);
	SpinLockIrqSaveGuard guard(rtc->irq_lock);
	return rtc->irq_data ? POLLIN | POLLRDNORM : 0;
}

// The commands that call the RTC interface, which takes ops_lock itself.
constexpr bool rtc_dev_cmd_unlocked(unsigned int cmd)
{
	switch (cmd) {
	case RTC_AIE_ON:
	case RTC_AIE_OFF:
	case RTC_UIE_ON:
	case RTC_UIE_OFF:
	case RTC_ALM_SET:
	case RTC_ALM_READ:
	case RTC_RD_TIME:
	case RTC_SET_TIME:
	case RTC_WKALM_SET:
	case RTC_WKALM_RD:
		return true;
	default:
		return false;
	}
}

// ops_lock held.
int rtc_dev_cmd_permitted_locked(struct rtc_device *rtc, unsigned int cmd, unsigned long arg)
{
	lockdep_assert_held(&rtc->ops_lock);
	switch (cmd) {
	case RTC_DRIVER_SET:
	case RTC_SET_TIME:
		return capable(CAP_SYS_TIME) ? 0 : -EACCES;
	case RTC_IRQP_SET:
		if (arg > static_cast<unsigned long>(rtc->max_user_freq) && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		return 0;
	case RTC_PIE_ON:
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		return 0;
	default:
		return 0;
	}
}

// ops_lock held.
long rtc_dev_cmd_locked(struct rtc_device *rtc, unsigned int cmd, unsigned long arg)
{
	lockdep_assert_held(&rtc->ops_lock);
	switch (cmd) {
	case RTC_PIE_ON:
		return rtc_irq_set_state(rtc, nullptr, 1);
	case RTC_PIE_OFF:
		return rtc_irq_set_state(rtc, nullptr, 0);
	case RTC_IRQP_READ: {
		const unsigned long freq = static_cast<unsigned long>(rtc->irq_freq);
		return put_user(freq, reinterpret_cast<unsigned long __user *>(arg));
	}
	case RTC_IRQP_SET:
		// A rate beyond any the class takes must not wrap into one
		// it does.
		return rtc_irq_set_freq(rtc, nullptr,
					arg > static_cast<unsigned long>(RTC_MAX_FREQ) ? RTC_MAX_FREQ + 1
										       : static_cast<int>(arg));
	default: {
		const struct rtc_class_ops *ops = rtc->ops;
		if (!ops || !ops->ioctl)
			return -ENOTTY;
		const int err = ops->ioctl(rtc->dev.parent, cmd, arg);
		return err == -ENOIOCTLCMD ? -ENOTTY : err;
	}
	}
}

// An alarm time of day within the next 24 hours: today's date, or
// tomorrow's when the time has passed today. Armed disabled.
int rtc_dev_alarm_within_day(struct rtc_device *rtc, const struct rtc_time &tm)
{
	struct rtc_wkalrm alarm = {};
	alarm.time = tm;
	alarm.time.tm_wday = -1;
	alarm.time.tm_yday = -1;
	alarm.time.tm_isdst = -1;

	struct rtc_time now;
	if (int err = rtc_read_time(rtc, &now))
		return err;
	alarm.time.tm_mday = now.tm_mday;
	alarm.time.tm_mon = now.tm_mon;
	alarm.time.tm_year = now.tm_year;
	if (int err = rtc_valid_tm(&alarm.time))
		return err;
	unsigned long now_secs = 0, then = 0;
	rtc_tm_to_time(&now, &now_secs);
	rtc_tm_to_time(&alarm.time, &then);
	if (then < now_secs) {
		struct rtc_time tomorrow;
		rtc_time_to_tm(now_secs + RTC_SECONDS_PER_DAY, &tomorrow);
		alarm.time.tm_mday = tomorrow.tm_mday;
		alarm.time.tm_mon = tomorrow.tm_mon;
		alarm.time.tm_year = tomorrow.tm_year;
	}
	return rtc_set_alarm(rtc, &alarm);
}

long rtc_dev_cmd_unlocked_call(struct rtc_device *rtc, unsigned int cmd, void __user *uarg)
{
	switch (cmd) {
	case RTC_AIE_ON:
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_AIE_OFF:
		return rtc_alarm_irq_enable(rtc, 0);
	case RTC_UIE_ON:
		return rtc_update_irq_enable(rtc, 1);
	case RTC_UIE_OFF:
		return rtc_update_irq_enable(rtc, 0);
	case RTC_ALM_SET: {
		struct rtc_time tm;
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_dev_alarm_within_day(rtc, tm);
	}
	case RTC_ALM_READ: {
		struct rtc_wkalrm alarm;
		if (int err = rtc_read_alarm(rtc, &alarm))
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
	}
	case RTC_RD_TIME: {
		struct rtc_time tm;
		if (int err = rtc_read_time(rtc, &tm))
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	}
	case RTC_SET_TIME: {
		struct rtc_time tm;
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);
	}
	case RTC_WKALM_SET: {
		struct rtc_wkalrm alarm;
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	}
	case RTC_WKALM_RD: {
		struct rtc_wkalrm alarm;
		if (int err = rtc_read_alarm(rtc, &alarm))
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
	}
	default:
		return -ENOTTY;
	}
}

long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	{
		InterruptibleMutexGuard guard(rtc->ops_lock);
		if (guard.error())
			return guard.error();
		if (int err = rtc_dev_cmd_permitted_locked(rtc, cmd, arg))
			return err;
		if (!rtc_dev_cmd_unlocked(cmd))
			return rtc_dev_cmd_locked(rtc, cmd, arg);
	}
	return rtc_dev_cmd_unlocked_call(rtc, cmd, reinterpret_cast<void __user *>(arg));
}

int rtc_dev_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	return fasync_helper(fd, file, on, &rtc->async_queue);
}

int rtc_dev_release(struct inode *, struct file *file)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(file->private_data);
	// Update and periodic events end with the file; the alarm stays, as
	// it may wake the system later.
	rtc_dev_ioctl(file, RTC_UIE_OFF, 0);
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, nullptr, 0);
	const struct rtc_class_ops *ops = rtc->ops;
	if (ops && ops->release)
		ops->release(rtc->dev.parent);
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

constinit const struct file_operations rtc_dev_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = rtc_dev_read,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.fasync = rtc_dev_fasync,
};

} // namespace

extern "C" void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	if (static_cast<unsigned int>(rtc->id) >= RTC_DEV_MAX) {
		pr_debug("%s: too many RTC devices\n", rtc->name);
		return;
	}
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), static_cast<unsigned int>(rtc->id));
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
}

extern "C" void rtc_dev_add_device(struct rtc_device *rtc)
{
	if (!MAJOR(rtc->dev.devt))
		return;
	// An open file holds the cdev, and through it the device: the record
	// outlives its unregistration while a file still uses it.
	rtc->char_dev.kobj.parent = &rtc->dev.kobj;
	if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1)) {
		rtc->char_dev.kobj.parent = nullptr;
		dev_warn(&rtc->dev, "%s: failed to add char device %d:%d\n", rtc->name, MAJOR(rtc_devt), rtc->id);
		return;
	}
	dev_dbg(&rtc->dev, "%s: dev (%d:%d)\n", rtc->name, MAJOR(rtc_devt), rtc->id);
}

extern "C" void rtc_dev_del_device(struct rtc_device *rtc)
{
	if (MAJOR(rtc->dev.devt) && rtc->char_dev.kobj.parent)
		cdev_del(&rtc->char_dev);
}

extern "C" void rtc_dev_init(void)
{
	if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
		rtc_devt = 0;
		pr_err("rtc_core: failed to allocate char dev region\n");
	}
}

extern "C" void rtc_dev_exit(void)
{
	if (rtc_devt)
		unregister_chrdev_region(rtc_devt, RTC_DEV_MAX);
}
