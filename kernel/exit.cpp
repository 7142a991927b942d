// Task exit. Present form: there are no parents to notify, no files,
// address spaces or signals to release yet, so an exiting task records
// its exit code, leaves the run queue for good and is never switched to
// again. Reaping its record comes with the process life cycle.
#include <asm/fpu/internal.h>
#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/export.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/sched.h>

extern "C" [[noreturn]] void do_exit(long code)
{
	struct task_struct *tsk = current;

	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (!tsk->pid)
		panic("Attempted to kill the idle task!");
	if (tsk->pid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n", static_cast<int>(code));

	tsk->exit_code = static_cast<int>(code);
	exit_thread();
	// Whoever waits for this task's end (kthread_stop) may go on; the
	// task's stack and record stay until it is reaped.
	if (struct completion *done = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(done);
	}
	local_irq_disable();
	tsk->state = TASK_DEAD;
	schedule();
	// A dead task is never picked again.
	BUG();
}
EXPORT_SYMBOL_GPL(do_exit);
