// Control groups.
//
// Present form: no controller is built in, so there is no hierarchy to set
// up; tasks belong to no group.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/seq_file.h>

extern "C" void __init cgroup_init_early(void)
{
}

extern "C" int __init cgroup_init(void)
{
	return 0;
}

// /proc/<pid>/cgroup: one line per mounted hierarchy with the task's group
// in it; with no hierarchy there are no lines. The seq file's data is the
// pid.
extern "C" int proc_cgroup_show(struct seq_file *m, void *)
{
	struct task_struct *tsk = get_pid_task(static_cast<struct pid *>(m->private_), PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	put_task_struct(tsk);
	return 0;
}
