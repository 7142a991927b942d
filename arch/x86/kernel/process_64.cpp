// A thread's processor state: set up at creation, switched at each task
// switch.
#include <asm/kdebug.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/errno.h>
#include <varno/panic.h>
#include <varno/printk.h>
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

// The register dump of oops reports and show_regs. Each line at the
// default level; the debug registers only when they hold anything.
extern "C" void __show_regs(struct pt_regs *regs, int all)
{
	printk(KERN_DEFAULT "RIP: %04lx:[<%016lx>] ", regs->cs & 0xffff, regs->ip);
	printk_address(regs->ip);
	printk(KERN_DEFAULT "RSP: %04lx:%016lx  EFLAGS: %08lx\n", regs->ss, regs->sp, regs->flags);
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);

	unsigned int ds, cs, es, fsindex, gsindex;
	asm("movl %%ds, %0" : "=r"(ds));
	asm("movl %%cs, %0" : "=r"(cs));
	asm("movl %%es, %0" : "=r"(es));
	asm("movl %%fs, %0" : "=r"(fsindex));
	asm("movl %%gs, %0" : "=r"(gsindex));
	unsigned long fs, gs, shadowgs;
	rdmsrl(MSR_FS_BASE, fs);
	rdmsrl(MSR_GS_BASE, gs);
	rdmsrl(MSR_KERNEL_GS_BASE, shadowgs);
	if (!all)
		return;

	printk(KERN_DEFAULT "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", fs, fsindex, gs,
	       gsindex, shadowgs);
	printk(KERN_DEFAULT "CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", cs, ds, es, read_cr0());
	printk(KERN_DEFAULT "CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr2(), read_cr3(),
	       read_cr4());

	unsigned long d0 = get_debugreg(0), d1 = get_debugreg(1), d2 = get_debugreg(2);
	unsigned long d3 = get_debugreg(3), d6 = get_debugreg(6), d7 = get_debugreg(7);
	// The values after reset: nothing to show.
	if (!(d0 | d1 | d2 | d3) && d6 == 0xffff0ff0 && d7 == 0x400)
		return;
	printk(KERN_DEFAULT "DR0: %016lx DR1: %016lx DR2: %016lx\n", d0, d1, d2);
	printk(KERN_DEFAULT "DR3: %016lx DR6: %016lx DR7: %016lx\n", d3, d6, d7);
}
