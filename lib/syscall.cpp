// What system call a task is in: for reports about other tasks (proc).
#include <asm/syscall.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>

namespace {

int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6],
		    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	// Kernel threads have no user register state.
	if (target->flags & PF_KTHREAD)
		return -EAGAIN;
	const struct pt_regs *regs = task_pt_regs(target);
	*sp = regs->sp;
	*pc = regs->ip;
	*callno = syscall_get_nr(target, regs);
	if (*callno != -1L && maxargs > 0)
		syscall_get_arguments(target, regs, maxargs, args);
	return 0;
}

} // namespace

// 0 with the call's number (-1 when not in one), its first maxargs
// arguments and the user stack and instruction pointers; -EINVAL for more
// than six arguments; -EAGAIN when the task ran meanwhile or has no user
// registers. Another task is read only while it is off its processor.
extern "C" int task_current_syscall(struct task_struct *target, long *callno,
				    unsigned long args[6], unsigned int maxargs,
				    unsigned long *sp, unsigned long *pc)
{
	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);

	long state = target->state;
	if (state == TASK_RUNNING)
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw)
		return -EAGAIN;
	int err = collect_syscall(target, callno, args, maxargs, sp, pc);
	if (err)
		return err;
	if (wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
EXPORT_SYMBOL_GPL(task_current_syscall);
