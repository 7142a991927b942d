// Work on the way back to user mode, the 64-bit signal frame, the restart
// rules for interrupted system calls, and signal return.
//
// The frame layout is user ABI (asm/sigframe.h). Which signal is
// delivered, the handler table, the blocked mask and the alternate stack
// belong to the signal core (kernel/signal.cpp).
#include <asm/fpu/internal.h>
#include <asm/mce.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <varno/uprobes.h>
#include <varno/user-return-notifier.h>
#include <varno/errno.h>
#include <varno/memory.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>

#include "signal_internal.h"

using namespace x86_signal;

namespace x86_signal {

// The ABI's red zone below the user stack pointer, which a frame skips.
constexpr unsigned long red_zone = 128;

unsigned int sig_fp_size()
{
	return xstate_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
}

// Where the frame goes: below the red zone, or at the top of the
// alternate stack for SA_ONSTACK handlers not already on it; a task that
// has used the FPU gets its FP area, saved here, just above the frame.
// ~0UL when a frame started on the alternate stack would leave it or the
// FP state cannot be stored.
unsigned long get_sigframe(const struct k_sigaction *ka, const struct pt_regs *regs,
			   unsigned long frame_size, unsigned long *fpstate)
{
	unsigned long sp = regs->sp - red_zone;
	bool onsigstack = on_sig_stack(regs->sp);
	if (!onsigstack && (ka->sa.sa_flags & SA_ONSTACK) && current->sas_ss_size)
		sp = current->sas_ss_sp + current->sas_ss_size;
	*fpstate = 0;
	if (used_math()) {
		sp = (sp - sig_fp_size()) & ~63UL;
		*fpstate = sp;
	}
	sp = ((sp - frame_size) & ~15UL) - 8;
	if (onsigstack && !on_sig_stack(sp))
		return ~0UL;
	if (*fpstate) {
		auto *fp = reinterpret_cast<void __user *>(*fpstate);
		if (save_xstate_sig(fp, fp, static_cast<int>(sig_fp_size())) < 0)
			return ~0UL;
	}
	return sp;
}

void setup_sigcontext(struct sigcontext *sc, const struct pt_regs *regs, unsigned long mask,
		      unsigned long fpstate)
{
	memset(sc, 0, sizeof(*sc));
	sc->r8 = regs->r8;
	sc->r9 = regs->r9;
	sc->r10 = regs->r10;
	sc->r11 = regs->r11;
	sc->r12 = regs->r12;
	sc->r13 = regs->r13;
	sc->r14 = regs->r14;
	sc->r15 = regs->r15;
	sc->di = regs->di;
	sc->si = regs->si;
	sc->bp = regs->bp;
	sc->bx = regs->bx;
	sc->dx = regs->dx;
	sc->ax = regs->ax;
	sc->cx = regs->cx;
	sc->sp = regs->sp;
	sc->ip = regs->ip;
	sc->flags = regs->flags;
	sc->cs = static_cast<u16>(regs->cs);
	sc->err = current->thread.error_code;
	sc->trapno = current->thread.trap_nr;
	sc->oldmask = mask;
	sc->cr2 = current->thread.cr2;
	sc->fpstate = fpstate;
}

} // namespace x86_signal

namespace {

// The restart system call of 64-bit (and x32) tasks, and of 32-bit ones.
constexpr unsigned long nr_restart_syscall = 219;
constexpr unsigned long nr_restart_syscall_ia32 = 0;
// Flags a handler starts without: direction, resume and trap.
constexpr unsigned long handler_flags_cleared = X86_EFLAGS_DF | X86_EFLAGS_RF | X86_EFLAGS_TF;
static_assert(handler_flags_cleared == 0x10500);

// The system call the frame interrupted, or -1 (orig_ax taken as a signed
// 32-bit value).
bool in_syscall(const struct pt_regs *regs)
{
	return static_cast<int>(regs->orig_ax) >= 0;
}

// The return value of an interrupted call; a compat call's is 32 bits.
long syscall_result(const struct pt_regs *regs)
{
	if (current_thread_info()->status & TS_COMPAT)
		return static_cast<int>(regs->ax);
	return static_cast<long>(regs->ax);
}

void restart_syscall_at(struct pt_regs *regs, unsigned long nr)
{
	regs->ax = nr;
	regs->ip -= 2; // back onto the two-byte syscall instruction
}

sigset_t *sigmask_to_save()
{
	if (current_thread_info()->status & TS_RESTORE_SIGMASK)
		return &current->saved_sigmask;
	return &current->blocked;
}

void restore_saved_sigmask()
{
	struct thread_info *ti = current_thread_info();
	if (ti->status & TS_RESTORE_SIGMASK) {
		ti->status &= ~TS_RESTORE_SIGMASK;
		set_current_blocked(&current->saved_sigmask);
	}
}

// Builds the frame in kernel memory and stores it with one copy, the
// siginfo with another (only for SA_SIGINFO handlers). 0 or -EFAULT.
int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	const struct k_sigaction *ka = &ksig->ka;
	unsigned long fpstate;
	unsigned long addr = get_sigframe(ka, regs, sizeof(struct rt_sigframe), &fpstate);
	auto *frame = reinterpret_cast<struct rt_sigframe __user *>(addr);
	if (!access_ok(frame, sizeof(*frame)))
		return -EFAULT;
	// Without a restorer the handler would have nowhere to return to.
	if (!(ka->sa.sa_flags & SA_RESTORER))
		return -EFAULT;
	if ((ka->sa.sa_flags & SA_SIGINFO) && copy_siginfo_to_user(&frame->info, &ksig->info))
		return -EFAULT;

	struct {
		char *pretcode;
		struct ucontext uc;
	} head;
	static_assert(sizeof(head) == __builtin_offsetof(rt_sigframe, info));
	memset(&head, 0, sizeof(head));
	const sigset_t *mask = sigmask_to_save();
	head.pretcode = reinterpret_cast<char *>(ka->sa.sa_restorer);
	head.uc.uc_flags = use_xsave() ? UC_FP_XSTATE : 0;
	head.uc.uc_stack.ss_sp = reinterpret_cast<void *>(current->sas_ss_sp);
	head.uc.uc_stack.ss_flags = sas_ss_flags(regs->sp);
	head.uc.uc_stack.ss_size = current->sas_ss_size;
	setup_sigcontext(&head.uc.uc_mcontext, regs, mask->sig[0], fpstate);
	head.uc.uc_sigmask = *mask;
	if (copy_to_user(frame, &head, sizeof(head)))
		return -EFAULT;

	regs->di = static_cast<unsigned long>(ksig->sig);
	regs->ax = 0;
	regs->si = reinterpret_cast<unsigned long>(&frame->info);
	regs->dx = reinterpret_cast<unsigned long>(&frame->uc);
	regs->ip = reinterpret_cast<unsigned long>(ka->sa.sa_handler);
	regs->sp = addr;
	// The handler runs in 64-bit mode whatever was interrupted.
	regs->cs = user_cs;
	return 0;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	bool stepping = test_ti_thread_flag(current_thread_info(), TIF_SINGLESTEP);
	if (in_syscall(regs)) {
		switch (syscall_result(regs)) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = static_cast<unsigned long>(-EINTR);
			break;
		case -ERESTARTSYS:
			if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
				regs->ax = static_cast<unsigned long>(-EINTR);
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			restart_syscall_at(regs, regs->orig_ax);
			break;
		}
	}
	// A trap flag the debugger set is not the handler's to inherit.
	if ((regs->flags & X86_EFLAGS_TF) &&
	    test_ti_thread_flag(current_thread_info(), TIF_FORCED_TF)) {
		clear_ti_thread_flag(current_thread_info(), TIF_FORCED_TF);
		regs->flags &= ~X86_EFLAGS_TF;
	}
	// The handler's frame follows the interrupted program's kind.
	const sigset_t *set = sigmask_to_save();
	struct thread_info *ti = current_thread_info();
	int failed;
	if (test_ti_thread_flag(ti, TIF_IA32))
		failed = (ksig->ka.sa.sa_flags & SA_SIGINFO) ? ia32_setup_rt_frame(ksig, set, regs)
							     : ia32_setup_frame(ksig, set, regs);
	else if (test_ti_thread_flag(ti, TIF_X32))
		failed = x32_setup_rt_frame(ksig, set, regs);
	else
		failed = setup_rt_frame(ksig, regs);
	if (!failed) {
		regs->flags &= ~handler_flags_cleared;
		if (used_math())
			drop_init_fpu(current);
	}
	signal_setup_done(failed, ksig, stepping);
}

DEFINE_RATELIMIT_STATE(signal_fault_ratelimit, DEFAULT_RATELIMIT_INTERVAL,
		       DEFAULT_RATELIMIT_BURST);

} // namespace

extern "C" {

void do_signal(struct pt_regs *regs)
{
	struct ksignal ksig;
	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}
	if (in_syscall(regs)) {
		switch (syscall_result(regs)) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			restart_syscall_at(regs, regs->orig_ax);
			break;
		case -ERESTART_RESTARTBLOCK:
			// The restart call's number in the table of the call
			// being restarted: a 64-bit program may have entered by
			// int 0x80, where 219 is another call.
			restart_syscall_at(regs, (current_thread_info()->status & TS_COMPAT) ? nr_restart_syscall_ia32
											  : nr_restart_syscall);
			break;
		}
	}
	restore_saved_sigmask();
}

// Called with interrupts on before a return to user mode, with the work
// flags the exit path found; each step only when its flag is there.
void do_notify_resume(struct pt_regs *regs, void *, u32 thread_info_flags)
{
	struct thread_info *ti = current_thread_info();
	// A recoverable machine check left its page for the task's return.
	if (thread_info_flags & _TIF_MCE_NOTIFY)
		mce_notify_process();
	// A user probe's handlers and step run before any signal is taken.
	if (thread_info_flags & _TIF_UPROBE)
		uprobe_notify_resume(regs);
	if (thread_info_flags & _TIF_SIGPENDING)
		do_signal(regs);
	if (thread_info_flags & _TIF_NOTIFY_RESUME) {
		clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
		if (current->task_works)
			task_work_run();
	}
	if (thread_info_flags & _TIF_USER_RETURN_NOTIFY)
		fire_user_return_notifiers();
}

void signal_fault(struct pt_regs *regs, void __user *frame, const char *where)
{
	struct task_struct *me = current;
	if (show_unhandled_signals && __ratelimit(&signal_fault_ratelimit)) {
		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx",
		       me->pid > 1 ? KERN_INFO : KERN_EMERG, me->comm, me->pid, where, frame,
		       regs->ip, regs->sp, regs->orig_ax);
		// The mapping holding the instruction: " in file[start+size]".
		print_vma_addr(" in ", regs->ip);
		pr_cont("\n");
	}
	force_sig(SIGSEGV, me);
}

} // extern "C"

// Restores the registers of a frame; 0 or -EFAULT. The saved ax is the
// call's result. orig_ax becomes -1, so the return path sees no call to
// restart.
int x86_signal::restore_sigcontext(struct pt_regs *regs, const struct sigcontext __user *usc,
			      unsigned long *ax)
{
	current_thread_info()->restart_block.fn = do_no_restart_syscall;
	struct sigcontext sc;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return -EFAULT;
	regs->r8 = sc.r8;
	regs->r9 = sc.r9;
	regs->r10 = sc.r10;
	regs->r11 = sc.r11;
	regs->r12 = sc.r12;
	regs->r13 = sc.r13;
	regs->r14 = sc.r14;
	regs->r15 = sc.r15;
	regs->di = sc.di;
	regs->si = sc.si;
	regs->bp = sc.bp;
	regs->bx = sc.bx;
	regs->dx = sc.dx;
	regs->cx = sc.cx;
	regs->sp = sc.sp;
	regs->ip = sc.ip;
	// User mode, whatever the frame says.
	regs->cs = sc.cs | 3;
	regs->flags = (regs->flags & ~fix_eflags) | (sc.flags & fix_eflags);
	regs->orig_ax = static_cast<unsigned long>(-1);
	*ax = sc.ax;
	auto *fp = reinterpret_cast<void __user *>(sc.fpstate);
	if (__restore_xstate_sig(fp, fp, static_cast<int>(sig_fp_size())))
		return -EFAULT;
	return 0;
}

extern "C" {

// Reached through stub_rt_sigreturn, which stored the whole frame: the
// restored registers all reach the user through iret.
long sys_rt_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	// The handler's return popped pretcode.
	auto *frame = reinterpret_cast<struct rt_sigframe __user *>(regs->sp - sizeof(char *));
	sigset_t set;
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)))
		goto badframe;
	if (copy_from_user(&set, &frame->uc.uc_sigmask, sizeof(set)))
		goto badframe;
	set_current_blocked(&set);
	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax))
		goto badframe;
	if (restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	return static_cast<long>(ax);

badframe:
	signal_fault(regs, frame, "rt_sigreturn");
	return 0;
}

} // extern "C"
