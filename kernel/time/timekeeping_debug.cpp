// "sleep_time" at the debugfs root: how long the system slept, as a count
// of injected sleeps per power-of-two range of whole seconds.
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/seq_file.h>

#include "timekeeping_internal.h"

namespace {

constexpr unsigned int SLEEP_TIME_BINS = 32;

int tk_debug_show_sleep_time(struct seq_file *s, void *)
{
	seq_puts(s, "      time (secs)        count\n");
	seq_puts(s, "------------------------------\n");
	for (unsigned int bin = 0; bin < SLEEP_TIME_BINS; bin++) {
		unsigned int count = tk_debug_sleep_time_count(bin);
		if (!count)
			continue;
		seq_printf(s, "%10u - %-10u %4u\n", bin ? 1U << (bin - 1) : 0U, 1U << bin, count);
	}
	return 0;
}

int tk_debug_sleep_time_open(struct inode *, struct file *file)
{
	return single_open(file, tk_debug_show_sleep_time, nullptr);
}

constexpr struct file_operations tk_debug_sleep_time_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tk_debug_sleep_time_open,
	.release = single_release,
};

} // namespace

static int __init tk_debug_sleep_time_init(void)
{
	if (!debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops)) {
		pr_err("Failed to create sleep_time debug file\n");
		return -ENOMEM;
	}
	return 0;
}
late_initcall(tk_debug_sleep_time_init);
