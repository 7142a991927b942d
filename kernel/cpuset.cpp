// The cpuset controller. Present form: not built yet; every task may use
// every processor and memory node.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/seq_file.h>

extern "C" int __init cpuset_init(void)
{
	return 0;
}

extern "C" void __init cpuset_init_smp(void)
{
}

// /proc/<pid>/cpuset: the path of the task's cpuset, which is the top one
// while no other can be made. The seq file's data is the pid.
extern "C" int proc_cpuset_show(struct seq_file *m, void *)
{
	struct task_struct *tsk = get_pid_task(static_cast<struct pid *>(m->private_), PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	put_task_struct(tsk);
	seq_puts(m, "/\n");
	return 0;
}
