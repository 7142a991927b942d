// /proc/driver/rtc: the time, the alarm and the event settings of "rtc0",
// then the driver's own lines.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/module.h>
#include <varno/proc_fs.h>
#include <varno/rtc_device.h>
#include <varno/seq_file.h>
#include <varno/string.h>

namespace {

const char *yes_no(bool v) { return v ? "yes" : "no"; }

// A field of the alarm that is set, or asterisks in its place.
void rtc_proc_field(struct seq_file *seq, int value, bool set, const char *fmt, const char *unset)
{
	if (set)
		seq_printf(seq, fmt, value);
	else
		seq_puts(seq, unset);
}

int rtc_proc_show(struct seq_file *seq, void *)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(seq->private_);
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm) == 0) {
		seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n", tm.tm_hour, tm.tm_min,
			   tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
	}
	struct rtc_wkalrm alrm;
	if (rtc_read_alarm(rtc, &alrm) == 0) {
		const struct rtc_time &a = alrm.time;
		seq_puts(seq, "alrm_time\t: ");
		rtc_proc_field(seq, a.tm_hour, static_cast<unsigned int>(a.tm_hour) < 24, "%02d:", "**:");
		rtc_proc_field(seq, a.tm_min, static_cast<unsigned int>(a.tm_min) < 60, "%02d:", "**:");
		rtc_proc_field(seq, a.tm_sec, static_cast<unsigned int>(a.tm_sec) < 60, "%02d\n", "**\n");
		seq_puts(seq, "alrm_date\t: ");
		rtc_proc_field(seq, a.tm_year + 1900, static_cast<unsigned int>(a.tm_year) <= 200, "%04d-", "****-");
		rtc_proc_field(seq, a.tm_mon + 1, static_cast<unsigned int>(a.tm_mon) < 12, "%02d-", "**-");
		rtc_proc_field(seq, a.tm_mday, a.tm_mday >= 1 && a.tm_mday <= 31, "%02d\n", "**\n");
		seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
		seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
		seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_printf(seq, "24hr\t\t: yes\n");
	// The driver's lines may take the RTC from seq->private_, which the
	// open file holds a reference on.
	const struct rtc_class_ops *ops = rtc->ops;
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

int rtc_proc_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(PDE_DATA(inode));
	if (!try_module_get(rtc->owner))
		return -ENODEV;
	// The device too: an open file outlives the RTC's unregistration.
	get_device(&rtc->dev);
	if (int err = single_open(file, rtc_proc_show, rtc)) {
		put_device(&rtc->dev);
		module_put(rtc->owner);
		return err;
	}
	return 0;
}

int rtc_proc_release(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = static_cast<struct rtc_device *>(PDE_DATA(inode));
	const int err = single_release(inode, file);
	module_put(rtc->owner);
	put_device(&rtc->dev);
	return err;
}

constinit const struct file_operations rtc_proc_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rtc_proc_open,
	.release = rtc_proc_release,
};

bool is_rtc0(struct rtc_device *rtc) { return strcmp(dev_name(&rtc->dev), "rtc0") == 0; }

} // namespace

extern "C" void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc0(rtc))
		proc_create_data("driver/rtc", 0, nullptr, &rtc_proc_fops, rtc);
}

extern "C" void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (is_rtc0(rtc))
		remove_proc_entry("driver/rtc", nullptr);
}
