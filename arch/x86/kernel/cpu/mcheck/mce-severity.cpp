// Grading of machine-check records by the severity table of
// mce_severity_rules.h, with the table's coverage kept for the debugfs
// file "severities-coverage".
#define pr_fmt(fmt) "mce: " fmt

#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/seq_file.h>

#include "mce-internal.h"

namespace {

// Set when a row matched at least once; written from the exception
// handler, so plain byte stores only.
constinit u8 severity_covered[mce_rules::SEVERITY_ROWS];

int severities_coverage_show(struct seq_file *seq, void *)
{
	for (int i = 0; i < mce_rules::SEVERITY_ROWS; i++)
		seq_printf(seq, "%d\t%s\n", __atomic_load_n(&severity_covered[i], __ATOMIC_RELAXED),
			   mce_rules::severities[i].msg);
	return 0;
}

int severities_coverage_open(struct inode *, struct file *file)
{
	return single_open(file, severities_coverage_show, nullptr);
}

// Any write clears the flags; the whole count is reported written.
ssize_t severities_coverage_write(struct file *, const char __user *, size_t count, loff_t *)
{
	for (u8 &c : severity_covered)
		__atomic_store_n(&c, u8{0}, __ATOMIC_RELAXED);
	return static_cast<ssize_t>(count);
}

const struct file_operations severities_coverage_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = severities_coverage_write,
	.open = severities_coverage_open,
	.release = single_release,
};

int __init severities_debugfs_init()
{
	struct dentry *dmce = mce_get_debugfs_dir();
	if (!dmce)
		return -ENOMEM;
	if (!debugfs_create_file("severities-coverage", 0444, dmce, nullptr, &severities_coverage_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(severities_debugfs_init);

} // namespace

extern "C" int mce_severity(struct mce *m, int tolerant, const char **msg)
{
	const mce_rules::grade g =
		mce_rules::grade_record(m->status, m->mcgstatus, m->cs, mca_cfg.ser, tolerant, panic_on_oops != 0);
	if (msg)
		*msg = mce_rules::severities[g.row].msg;
	__atomic_store_n(&severity_covered[g.row], u8{1}, __ATOMIC_RELAXED);
	return g.severity;
}
