// A thread's processor state: set up at creation, switched at each task
// switch.
#include <asm/fpu/internal.h>
#include <asm/kdebug.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <uapi/varno/personality.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/uaccess.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

// Kernel code and data selectors.
static constexpr unsigned long kernel_cs = 0x10;
static constexpr unsigned long kernel_ds = 0x18;
// Interrupts enabled, plus the flags bit that always reads one.
static constexpr unsigned long kernel_thread_flags = 0x202;

// The clone flag that gives the child its own TLS (CLONE_SETTLS).
static constexpr unsigned long clone_settls = 0x00080000;
// arch_prctl codes.
#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004

extern "C" int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
			   struct task_struct *p)
{
	struct task_struct *me = current;
	p->thread.sp0 = reinterpret_cast<unsigned long>(p->stack) + THREAD_SIZE;
	auto *childregs = reinterpret_cast<struct pt_regs *>(p->thread.sp0) - 1;
	p->thread.sp = reinterpret_cast<unsigned long>(childregs);
	p->thread.usersp = me->thread.usersp;
	set_ti_thread_flag(task_thread_info(p), TIF_FORK);
	p->thread.fpu_counter = 0;
	p->thread.io_bitmap_ptr = nullptr;
	clear_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);

	// A non-null selector supplies its own base.
	unsigned int sel;
	sel = savesegment<segment_register::gs>();
	p->thread.gsindex = static_cast<unsigned short>(sel);
	p->thread.gs = sel ? 0 : me->thread.gs;
	sel = savesegment<segment_register::fs>();
	p->thread.fsindex = static_cast<unsigned short>(sel);
	p->thread.fs = sel ? 0 : me->thread.fs;
	sel = savesegment<segment_register::es>();
	p->thread.es = static_cast<unsigned short>(sel);
	sel = savesegment<segment_register::ds>();
	p->thread.ds = static_cast<unsigned short>(sel);
	// A tracer's breakpoints belong to the task it set them on.
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

	if (!(p->flags & PF_KTHREAD)) {
		// A user task starts from its creator's completed system-call
		// frame and returns 0 from the creating call.
		*childregs = *current_pt_regs();
		childregs->ax = 0;
		if (sp)
			childregs->sp = sp;
		if (test_ti_thread_flag(current_thread_info(), TIF_IO_BITMAP)) {
			p->thread.io_bitmap_ptr = static_cast<unsigned long *>(
				kmemdup(me->thread.io_bitmap_ptr, IO_BITMAP_BYTES, GFP_KERNEL));
			if (!p->thread.io_bitmap_ptr) {
				p->thread.io_bitmap_max = 0;
				return -ENOMEM;
			}
			set_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
		}
		if (clone_flags & clone_settls) {
			// A 32-bit creator passes a user_desc in si, a 64-bit one the
			// new FS base in r8.
			long err = test_ti_thread_flag(current_thread_info(), TIF_IA32)
					   ? do_set_thread_area(p, -1,
								reinterpret_cast<struct user_desc __user *>(
									childregs->si),
								0)
					   : do_arch_prctl(p, ARCH_SET_FS, childregs->r8);
			if (err) {
				kfree(p->thread.io_bitmap_ptr);
				p->thread.io_bitmap_ptr = nullptr;
				p->thread.io_bitmap_max = 0;
				clear_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
				return static_cast<int>(err);
			}
		}
		return 0;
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

// The time-stamp counter switch belongs to the task on this processor
// alone: the features later processors start with stay as they are.
static void hard_disable_TSC()
{
	write_cr4(read_cr4() | X86_CR4_TSD);
}

static void hard_enable_TSC()
{
	write_cr4(read_cr4() & ~X86_CR4_TSD);
}

// Branch stepping, the time-stamp counter control and user-return
// notifiers follow the task switched to. The I/O permission bitmap joins
// with the task's bitmap.
extern "C" void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p,
				 struct tss_struct *)
{
	struct thread_info *prev = task_thread_info(prev_p), *next = task_thread_info(next_p);
	if ((prev->flags ^ next->flags) & _TIF_BLOCKSTEP) {
		unsigned long debugctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		debugctl &= ~DEBUGCTLMSR_BTF;
		if (next->flags & _TIF_BLOCKSTEP)
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}
	if ((prev->flags ^ next->flags) & _TIF_NOTSC) {
		if (next->flags & _TIF_NOTSC)
			hard_disable_TSC();
		else
			hard_enable_TSC();
	}
	// The next task's port grants, or none: only the bytes either task
	// may have cleared are rewritten.
	struct tss_struct *tss = this_cpu_ptr(&init_tss);
	if (next->flags & _TIF_IO_BITMAP) {
		unsigned int max = prev_p->thread.io_bitmap_max > next_p->thread.io_bitmap_max
					   ? prev_p->thread.io_bitmap_max
					   : next_p->thread.io_bitmap_max;
		memcpy(tss->io_bitmap, next_p->thread.io_bitmap_ptr, max);
	} else if (prev->flags & _TIF_IO_BITMAP) {
		memset(tss->io_bitmap, 0xff, prev_p->thread.io_bitmap_max);
	}
	if (prev->flags & _TIF_USER_RETURN_NOTIFY) {
		clear_ti_thread_flag(prev, TIF_USER_RETURN_NOTIFY);
		set_ti_thread_flag(next, TIF_USER_RETURN_NOTIFY);
	}
}

// Values of the time-stamp counter control.
#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2

extern "C" void disable_TSC(void)
{
	preempt_disable();
	u32 old = __atomic_fetch_or(&current_thread_info()->flags, _TIF_NOTSC, __ATOMIC_SEQ_CST);
	if (!(old & _TIF_NOTSC))
		hard_disable_TSC();
	preempt_enable();
}

static void enable_TSC()
{
	preempt_disable();
	if (__atomic_fetch_and(&current_thread_info()->flags, ~_TIF_NOTSC, __ATOMIC_SEQ_CST) &
	    _TIF_NOTSC)
		hard_enable_TSC();
	preempt_enable();
}

extern "C" int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_ti_thread_flag(current_thread_info(), TIF_NOTSC) ? PR_TSC_SIGSEGV
										: PR_TSC_ENABLE;
	return put_user(val, reinterpret_cast<unsigned int __user *>(adr));
}

extern "C" int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

// User selectors and the first user flags: interrupts enabled.
static constexpr unsigned short user_cs = 0x33;
static constexpr unsigned short user32_cs = 0x23;
static constexpr unsigned short user_ds = 0x2b;
static constexpr unsigned long user_flags = 0x200;

static void start_thread_common(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp,
				unsigned short cs, unsigned short ss, unsigned short ds)
{
	// The old program's segment bases must not come back at the next
	// switch to this task, whatever format the new one has: the switch
	// reloads a nonzero saved base.
	struct thread_struct *t = &current->thread;
	t->fs = t->gs = 0;
	t->fsindex = t->gsindex = 0;
	t->ds = t->es = ds;
	loadsegment<segment_register::fs>(0);
	loadsegment<segment_register::es>(ds);
	loadsegment<segment_register::ds>(ds);
	load_gs_index(0);
	current->thread.usersp = new_sp;
	this_cpu_write(old_rsp, new_sp);
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = cs;
	regs->ss = ss;
	regs->flags = user_flags;
}

extern "C" void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	start_thread_common(regs, new_ip, new_sp, user_cs, user_ds, 0);
}

extern "C" void start_thread_ia32(struct pt_regs *regs, u32 new_ip, u32 new_sp)
{
	unsigned short cs =
		test_ti_thread_flag(current_thread_info(), TIF_X32) ? user_cs : user32_cs;
	start_thread_common(regs, new_ip, new_sp, cs, user_ds, user_ds);
}

extern "C" void set_personality_64bit(void)
{
	struct thread_info *ti = current_thread_info();
	clear_ti_thread_flag(ti, TIF_IA32);
	clear_ti_thread_flag(ti, TIF_ADDR32);
	clear_ti_thread_flag(ti, TIF_X32);
	if (current->mm)
		current->mm->context.ia32_compat = 0;
	// The loader decides afresh for each program whether its data is
	// executable.
	current->personality &= ~READ_IMPLIES_EXEC;
}

// Personality bits forced on 32-bit programs (arch/x86/mm/init_64.cpp).
extern "C" int force_personality32;

extern "C" void set_personality_ia32(bool x32)
{
	struct thread_info *ti = current_thread_info();
	set_ti_thread_flag(ti, TIF_ADDR32);
	if (x32) {
		clear_ti_thread_flag(ti, TIF_IA32);
		set_ti_thread_flag(ti, TIF_X32);
		if (current->mm)
			current->mm->context.ia32_compat = TIF_X32;
		current->personality &= ~READ_IMPLIES_EXEC;
		ti->status &= ~TS_COMPAT;
	} else {
		set_ti_thread_flag(ti, TIF_IA32);
		clear_ti_thread_flag(ti, TIF_X32);
		if (current->mm)
			current->mm->context.ia32_compat = TIF_IA32;
		current->personality |= static_cast<unsigned int>(force_personality32);
		// The exec in progress returns as a 32-bit call.
		ti->status |= TS_COMPAT;
	}
}

// TLS selectors: GDT entries 12 (FS) and 13 (GS), privilege 3.
static constexpr unsigned short fs_tls_sel = 0x63;
static constexpr unsigned short gs_tls_sel = 0x6b;

// A 32-bit data descriptor for user mode: the base, a 4 GiB limit in 4 KiB
// units, present, privilege 3, read/write, 32-bit and available bits.
static u64 tls_data_descriptor(u32 base)
{
	constexpr u64 limit = 0xfffff, access = 0xf2, flags = 0xd;
	return (limit & 0xffff) | (static_cast<u64>(base & 0xffffff) << 16) | (access << 40) |
	       ((limit >> 16) << 48) | (flags << 52) | (static_cast<u64>(base >> 24) << 56);
}

static unsigned long tls_descriptor_base(const struct desc_struct *d)
{
	return ((d->raw >> 16) & 0xffffff) | (((d->raw >> 56) & 0xff) << 24);
}

// The end of the task's user address space, which a set base must lie
// below: a 32-bit task's ends below 4 GiB, or at 3 GiB under the caller's
// personality.
static unsigned long arch_prctl_limit(struct task_struct *task)
{
	return task_size_for(task, current->personality);
}

extern "C" long do_arch_prctl(struct task_struct *task, int code, unsigned long addr)
{
	bool doit = task == current;
	unsigned int cpu;
	switch (code) {
	case ARCH_SET_GS:
		if (addr >= arch_prctl_limit(task))
			return -EPERM;
		cpu = static_cast<unsigned int>(get_cpu());
		if (addr <= 0xffffffffUL) {
			task->thread.tls_array[1].raw = tls_data_descriptor(static_cast<u32>(addr));
			if (doit) {
				load_TLS(&task->thread, cpu);
				load_gs_index(gs_tls_sel);
			}
			task->thread.gsindex = gs_tls_sel;
			task->thread.gs = 0;
		} else {
			task->thread.gsindex = 0;
			task->thread.gs = addr;
			if (doit) {
				load_gs_index(0);
				int ret = wrmsrl_safe(MSR_KERNEL_GS_BASE, addr);
				put_cpu();
				return ret;
			}
		}
		put_cpu();
		return 0;
	case ARCH_SET_FS:
		if (addr >= arch_prctl_limit(task))
			return -EPERM;
		cpu = static_cast<unsigned int>(get_cpu());
		if (addr <= 0xffffffffUL) {
			task->thread.tls_array[0].raw = tls_data_descriptor(static_cast<u32>(addr));
			if (doit) {
				load_TLS(&task->thread, cpu);
				loadsegment<segment_register::fs>(fs_tls_sel);
			}
			task->thread.fsindex = fs_tls_sel;
			task->thread.fs = 0;
		} else {
			task->thread.fsindex = 0;
			task->thread.fs = addr;
			if (doit) {
				loadsegment<segment_register::fs>(0);
				int ret = wrmsrl_safe(MSR_FS_BASE, addr);
				put_cpu();
				return ret;
			}
		}
		put_cpu();
		return 0;
	case ARCH_GET_FS: {
		unsigned long base;
		if (task->thread.fsindex == fs_tls_sel)
			base = tls_descriptor_base(&task->thread.tls_array[0]);
		else if (doit)
			rdmsrl(MSR_FS_BASE, base);
		else
			base = task->thread.fs;
		return put_user(base, reinterpret_cast<unsigned long __user *>(addr));
	}
	case ARCH_GET_GS: {
		unsigned long base;
		if (task->thread.gsindex == gs_tls_sel) {
			base = tls_descriptor_base(&task->thread.tls_array[1]);
		} else if (doit) {
			unsigned int gsindex;
			gsindex = savesegment<segment_register::gs>();
			if (gsindex)
				rdmsrl(MSR_KERNEL_GS_BASE, base);
			else
				base = task->thread.gs;
		} else {
			base = task->thread.gs;
		}
		return put_user(base, reinterpret_cast<unsigned long __user *>(addr));
	}
	default:
		return -EINVAL;
	}
}

extern "C" long sys_arch_prctl(int code, unsigned long addr)
{
	return do_arch_prctl(current, code, addr);
}

// The user stack pointer of a task: from its saved frame for a 32-bit
// task, else the one its system call saved.
extern "C" unsigned long KSTK_ESP(struct task_struct *task)
{
	if (test_ti_thread_flag(task_thread_info(task), TIF_IA32))
		return *reinterpret_cast<unsigned long *>(task->thread.sp0 - 16);
	return task->thread.usersp;
}

// Runs on next's stack with interrupts off. Never hooked by the function
// graph: it is entered as prev and returns as next, so its return would
// be taken from the wrong task's return stack. Segment registers and bases
// are reloaded only when either task uses them; the rarely needed work
// (I/O bitmap, TSC control, debug control) joins with its users.
extern "C" notrace struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	// Saves prev's FPU state; decides whether next's is loaded now.
	fpu_switch_t fpu = switch_fpu_prepare(prev_p, next_p, cpu);

	// Entries from lower privilege land on next's stack.
	load_sp0(this_cpu_ptr(&init_tss), next);

	// The selectors of the outgoing context, before the TLS entries
	// change under them.
	unsigned int fsindex, gsindex;
	fsindex = savesegment<segment_register::fs>();
	gsindex = savesegment<segment_register::gs>();

	load_TLS(next, cpu);

	unsigned int sel;
	sel = savesegment<segment_register::es>();
	prev->es = static_cast<unsigned short>(sel);
	if (next->es | prev->es)
		loadsegment<segment_register::es>(next->es);
	sel = savesegment<segment_register::ds>();
	prev->ds = static_cast<unsigned short>(sel);
	if (next->ds | prev->ds)
		loadsegment<segment_register::ds>(next->ds);

	if (fsindex | next->fsindex | prev->fs) {
		loadsegment<segment_register::fs>(next->fsindex);
		if (fsindex)
			prev->fs = 0;
	}
	if (next->fs)
		wrmsrl(MSR_FS_BASE, next->fs);
	prev->fsindex = static_cast<unsigned short>(fsindex);

	if (gsindex | next->gsindex | prev->gs) {
		load_gs_index(next->gsindex);
		if (gsindex)
			prev->gs = 0;
	}
	if (next->gs)
		wrmsrl(MSR_KERNEL_GS_BASE, next->gs);
	prev->gsindex = static_cast<unsigned short>(gsindex);

	switch_fpu_finish(next_p, fpu);

	// The user stack pointer of a system call in progress goes with its task.
	prev->usersp = this_cpu_read(old_rsp);
	this_cpu_write(old_rsp, next->usersp);
	this_cpu_write(current_task, next_p);
	task_thread_info(prev_p)->saved_preempt_count = this_cpu_read(__preempt_count);
	this_cpu_write(__preempt_count, task_thread_info(next_p)->saved_preempt_count);
	this_cpu_write(kernel_stack, reinterpret_cast<unsigned long>(next_p->stack) + THREAD_SIZE - 40);

	// The rarely needed work, behind one test of both tasks' flags.
	if (unlikely((task_thread_info(next_p)->flags & _TIF_WORK_CTXSW) ||
		     (task_thread_info(prev_p)->flags & _TIF_WORK_CTXSW_PREV)))
		__switch_to_xtra(prev_p, next_p, this_cpu_ptr(&init_tss));
	return prev_p;
}

// The local descriptor table belongs to the address space and goes with
// it, which a released task no longer holds: one still attached means the
// exit path lost track of it.
extern "C" void release_thread(struct task_struct *dead_task)
{
	struct mm_struct *mm = dead_task->mm;
	if (mm && mm->context.size) {
		pr_warn("WARNING: dead process %s still has LDT? <%p/%d>\n", dead_task->comm,
			static_cast<void *>(mm->context.ldt), static_cast<int>(mm->context.size));
		BUG();
	}
}

// Where a sleeping task waits: the first return address outside the
// scheduler on its saved frame chain, or 0. Every frame pointer must lie
// within the task's stack, which the task does not change while it sleeps.
extern "C" unsigned long get_wchan(struct task_struct *p)
{
	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	unsigned long stack = reinterpret_cast<unsigned long>(p->stack);
	auto inside = [stack](unsigned long addr) {
		return addr >= stack && addr + 16 <= stack + THREAD_SIZE;
	};
	if (!inside(p->thread.sp))
		return 0;
	unsigned long fp = *reinterpret_cast<unsigned long *>(p->thread.sp);
	for (int count = 0; count < 17; count++) {
		if (!inside(fp))
			return 0;
		unsigned long ip = *reinterpret_cast<unsigned long *>(fp + 8);
		if (!in_sched_functions(ip))
			return ip;
		fp = *reinterpret_cast<unsigned long *>(fp);
		if (p->state == TASK_RUNNING)
			return 0;
	}
	return 0;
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
