// A thread's processor state: set up at creation, switched at each task
// switch.
#include <asm/paravirt.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/errno.h>
#include <varno/panic.h>
#include <varno/sched.h>
#include <varno/string.h>

// Kernel code and data selectors.
static constexpr unsigned long kernel_cs = 0x10;
static constexpr unsigned long kernel_ds = 0x18;
// Interrupts enabled, plus the flags bit that always reads one.
static constexpr unsigned long kernel_thread_flags = 0x202;

extern "C" int copy_thread(unsigned long, unsigned long sp, unsigned long arg,
			   struct task_struct *p)
{
	p->thread.sp0 = reinterpret_cast<unsigned long>(p->stack) + THREAD_SIZE;
	auto *childregs = reinterpret_cast<struct pt_regs *>(p->thread.sp0) - 1;
	p->thread.sp = reinterpret_cast<unsigned long>(childregs);
	set_ti_thread_flag(task_thread_info(p), TIF_FORK);

	if (!(p->flags & PF_KTHREAD)) {
		// A user task copies its creator's user context, which needs the
		// system-call entry; nothing creates one yet.
		return -EINVAL;
	}
	memset(childregs, 0, sizeof(*childregs));
	childregs->sp = reinterpret_cast<unsigned long>(childregs);
	childregs->ss = kernel_ds;
	childregs->bx = sp; // the function
	childregs->bp = arg;
	childregs->orig_ax = static_cast<unsigned long>(-1);
	childregs->cs = kernel_cs;
	childregs->flags = kernel_thread_flags;
	return 0;
}

// Runs on next's stack with interrupts off. The segment, TLS, FPU and
// debug state join as the code that uses them arrives.
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
	// Entries from lower privilege land on next's stack.
	load_sp0(this_cpu_ptr(&init_tss), &next->thread);

	this_cpu_write(current_task, next);
	task_thread_info(prev)->saved_preempt_count = this_cpu_read(__preempt_count);
	this_cpu_write(__preempt_count, task_thread_info(next)->saved_preempt_count);
	this_cpu_write(kernel_stack, reinterpret_cast<unsigned long>(next->stack) + THREAD_SIZE - 40);
	return prev;
}

// A kernel thread's function returned, which it does only after loading a
// user program into its task; entering that program needs the system-call
// exit path.
extern "C" [[noreturn]] void ret_from_fork_to_user(void)
{
	panic("%s: kernel thread returned without a user program to enter", current->comm);
}
