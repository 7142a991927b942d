// /proc/timer_list and /proc/timer_stats: the timer texts rendered into
// the file's buffer.
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

#include "timer_text.h"

static void seq_sink_write(void *ctx, const char *text, size_t len)
{
	seq_write(static_cast<struct seq_file *>(ctx), text, len);
}

template <void (*Show)(struct timer_text_sink *)>
static int timer_text_show(struct seq_file *m, void *)
{
	struct timer_text_sink sink = {seq_sink_write, m};
	Show(&sink);
	return 0;
}

template <void (*Show)(struct timer_text_sink *)>
static int timer_text_open(struct inode *, struct file *file)
{
	return single_open(file, timer_text_show<Show>, nullptr);
}

static ssize_t timer_stats_proc_write(struct file *, const char __user *buf, size_t count, loff_t *offs)
{
	char ctl[8];
	if (count > sizeof(ctl) - 1)
		return -EINVAL;
	if (copy_from_user(ctl, buf, count))
		return -EFAULT;
	ctl[count] = 0;
	return timer_stats_write(ctl, count, static_cast<long>(*offs));
}

static const struct file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_text_open<timer_list_show_all>,
	.release = single_release,
};

static const struct file_operations timer_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timer_stats_proc_write,
	.open = timer_text_open<timer_stats_show>,
	.release = single_release,
};

static int __init timer_proc_init(void)
{
	proc_create("timer_list", 0444, nullptr, &timer_list_fops);
	proc_create("timer_stats", 0644, nullptr, &timer_stats_fops);
	return 0;
}
device_initcall(timer_proc_init);
