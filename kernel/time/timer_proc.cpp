// /proc/timer_list and /proc/timer_stats: the timer texts rendered into
// the file's buffer.
#include <varno/errno.h>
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

// "timer_list" is read record by record (a pass's header, then one
// processor), so that the file's buffer need only hold one processor's
// timers at a time.
static void *timer_list_seq_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct timer_list_iter *>(m->private_);
	return timer_list_start_iter(iter, static_cast<long>(*pos)) ? iter : nullptr;
}

static void *timer_list_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	++*pos;
	auto *iter = static_cast<struct timer_list_iter *>(v);
	return timer_list_next_iter(iter) ? iter : nullptr;
}

static void timer_list_seq_stop(struct seq_file *, void *)
{
}

static int timer_list_seq_show(struct seq_file *m, void *v)
{
	struct timer_text_sink sink = {seq_sink_write, m};
	timer_list_show_iter(&sink, static_cast<const struct timer_list_iter *>(v));
	return 0;
}

static const struct seq_operations timer_list_sops = {
	.start = timer_list_seq_start,
	.stop = timer_list_seq_stop,
	.next = timer_list_seq_next,
	.show = timer_list_seq_show,
};

static int timer_list_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &timer_list_sops, sizeof(struct timer_list_iter));
}

static ssize_t timer_stats_proc_write(struct file *, const char __user *buf, size_t count, loff_t *offs)
{
	// A write of the wrong size or place is refused before the caller's
	// memory is touched, so that it gets -EINVAL whatever the pointer.
	if (!timer_stats_write_fits(count, static_cast<long>(*offs)))
		return -EINVAL;
	char ctl[TIMER_STATS_WRITE_LEN];
	if (copy_from_user(ctl, buf, sizeof(ctl)))
		return -EFAULT;
	return timer_stats_write(ctl, count, static_cast<long>(*offs));
}

static const struct file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = seq_release_private,
};

static const struct file_operations timer_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timer_stats_proc_write,
	.open = timer_text_open<timer_stats_show>,
	.release = single_release,
};

static int __init init_timer_list_procfs(void)
{
	return proc_create("timer_list", 0444, nullptr, &timer_list_fops) ? 0 : -ENOMEM;
}
device_initcall(init_timer_list_procfs);

static int __init init_tstats_procfs(void)
{
	return proc_create("timer_stats", 0644, nullptr, &timer_stats_fops) ? 0 : -ENOMEM;
}
device_initcall(init_tstats_procfs);
