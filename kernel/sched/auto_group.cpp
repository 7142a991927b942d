// Automatic process groups: the per-process "autogroup" file. Present
// form: sessions do not get groups of their own (there are no task groups
// in the scheduler), so every process is in the default group, which is
// the root group: it shows nothing and its weight cannot be changed.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>

namespace {
// Unprivileged weight changes are throttled together, to one per tenth of
// a second.
constinit unsigned long next_autogroup_write;
} // namespace

extern "C" void proc_sched_autogroup_show_task(struct task_struct *, struct seq_file *)
{
	// The default group prints nothing.
}

extern "C" int proc_sched_autogroup_set_nice(struct task_struct *, int nice)
{
	if (nice < MIN_NICE || nice > MAX_NICE)
		return -EINVAL;
	int err = security_task_setnice(current, nice);
	if (err)
		return err;
	if (nice < 0 && !can_nice(current, nice))
		return -EPERM;
	if (!capable(CAP_SYS_ADMIN) && time_before(jiffies, next_autogroup_write))
		return -EAGAIN;
	next_autogroup_write = jiffies + HZ / 10;
	// The process's group is the root group, whose shares are fixed.
	return -EINVAL;
}
