// The scheduler's feature switches, read and changed by name through
// sched_features at the root of debugfs: one word per write, "NO_" in
// front to switch a feature off.
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "sched.h"

namespace {

constexpr unsigned nr_features = static_cast<unsigned>(SchedFeature::NR);

// In bit order: the name of bit i is entry i.
constexpr const char *sched_feat_names[] = {
	"GENTLE_FAIR_SLEEPERS", "START_DEBIT", "NEXT_BUDDY", "LAST_BUDDY", "CACHE_HOT_BUDDY",
	"WAKEUP_PREEMPTION", "ARCH_CAPACITY", "HRTICK", "DOUBLE_TICK", "LB_BIAS",
	"NONTASK_CAPACITY", "TTWU_QUEUE", "FORCE_SD_OVERLAP", "RT_RUNTIME_SHARE", "LB_MIN",
	"NUMA", "NUMA_FAVOUR_HIGHER", "NUMA_RESIST_LOWER",
};
static_assert(sizeof(sched_feat_names) / sizeof(sched_feat_names[0]) == nr_features);

// Longest write taken; the rest of a longer one is ignored.
constexpr size_t feat_write_max = 63;

int sched_feat_show(struct seq_file *m, void *)
{
	for (unsigned i = 0; i < nr_features; i++) {
		if (!(sysctl_sched_features & (1U << i)))
			seq_puts(m, "NO_");
		seq_printf(m, "%s ", sched_feat_names[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

} // namespace

// Applies one word; the feature's index, or the feature count when the
// word names none. Names compare exactly.
extern "C" int sched_feat_set(char *cmp)
{
	bool neg = false;
	if (strncmp(cmp, "NO_", 3) == 0) {
		neg = true;
		cmp += 3;
	}
	for (unsigned i = 0; i < nr_features; i++) {
		if (strcmp(cmp, sched_feat_names[i]) != 0)
			continue;
		if (neg)
			__atomic_and_fetch(&sysctl_sched_features, ~(1U << i), __ATOMIC_RELAXED);
		else
			__atomic_or_fetch(&sysctl_sched_features, 1U << i, __ATOMIC_RELAXED);
		return static_cast<int>(i);
	}
	return static_cast<int>(nr_features);
}

namespace {

ssize_t sched_feat_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[feat_write_max + 1];
	if (cnt > feat_write_max)
		cnt = feat_write_max;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	char *cmp = strim(buf);
	if (sched_feat_set(cmp) == static_cast<int>(nr_features))
		return -EINVAL;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

} // namespace

static int __init sched_init_debug(void)
{
	debugfs_create_file("sched_features", 0644, nullptr, nullptr,
			    &single_show_file_fops<sched_feat_show, sched_feat_write>);
	return 0;
}
late_initcall(sched_init_debug);
