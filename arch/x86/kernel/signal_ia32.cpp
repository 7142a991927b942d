// The signal frames of 32-bit (ia32) and x32 programs and their signal
// returns, and the 32-bit signal information record.
//
// 32-bit handlers get the legacy frame (no SA_SIGINFO) or the real-time
// one, with a register context of 32-bit words and, when the task has used
// the FPU, an FP area whose FNSAVE header precedes the FXSAVE/XSAVE image.
// x32 handlers run in 64-bit mode and get the 64-bit register context in
// the 32-bit record shapes. The layouts are user ABI (asm/sigframe.h).
#include <asm/fpu/internal.h>
#include <asm/segment.h>
#include <asm/sigcontext32.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "signal_internal.h"

using namespace x86_signal;

namespace {

// pop eax; mov eax, 119 (sigreturn); int 0x80
constexpr char legacy_retcode[8] = {0x58, static_cast<char>(0xb8), 0x77, 0, 0, 0, static_cast<char>(0xcd),
				    static_cast<char>(0x80)};
// mov eax, 173 (rt_sigreturn); int 0x80; one byte of padding
constexpr char rt_retcode[8] = {static_cast<char>(0xb8), static_cast<char>(0xad), 0, 0, 0,
				static_cast<char>(0xcd), static_cast<char>(0x80), 0};
static_assert(sizeof(legacy_retcode) == sizeof(sigframe_ia32::retcode));
static_assert(sizeof(rt_retcode) == sizeof(rt_sigframe_ia32::retcode));

// The FNSAVE header in front of a 32-bit frame's FXSAVE/XSAVE image.
constexpr unsigned long fsave_header_size = sizeof(struct i387_fsave_struct);

// Whether a data-segment selector can be loaded: tried in ES, whose
// checks are those of GS, since loading GS has no fix-up of its own. ES
// is put back; the frame's ES is loaded after GS anyway.
bool selector_loads(unsigned int sel)
{
	unsigned int probe = sel;
	const unsigned int old_es = savesegment<segment_register::es>();
	asm volatile("1:	movl %k0, %%es\n"
		     "2:\n"
		     "	.pushsection .fixup, \"ax\"\n"
		     "3:	movl $0xffffffff, %k0\n"
		     "	jmp 2b\n"
		     "	.popsection\n"
		     EX_TABLE_ENTRY(1b, 3b)
		     : "+r"(probe)
		     :
		     : "memory");
	loadsegment<segment_register::es>(old_es);
	return probe == sel;
}

template <typename Ptr> u32 user_addr32(Ptr *p)
{
	return static_cast<u32>(reinterpret_cast<unsigned long>(p));
}

// Offset of one of the 32-bit vDSO's symbols in its mapping; 0 when no
// 32-bit image was chosen.
long vdso32_symbol(long vdso_image::*sym)
{
	return selected_vdso32 ? selected_vdso32->*sym : 0;
}

void load_user_data_segments()
{
	loadsegment<segment_register::ds>(user_ds);
	loadsegment<segment_register::es>(user_ds);
}

// Where a 32-bit frame goes: at the user stack pointer (32-bit code has
// no red zone), or at the top of the alternate stack for SA_ONSTACK
// handlers not on it; a task that has used the FPU gets its FP area (the
// FNSAVE header, then the image 64-byte aligned) just above the frame.
// The frame is placed so that sp + 4 is 16-byte aligned at the handler's
// entry. ~0UL when the FP state cannot be stored.
unsigned long get_sigframe_ia32(const struct k_sigaction *ka, const struct pt_regs *regs,
				unsigned long frame_size, unsigned long *fpstate)
{
	unsigned long sp = regs->sp;
	if (ka->sa.sa_flags & SA_ONSTACK) {
		if (current->sas_ss_size && !on_sig_stack(sp))
			sp = current->sas_ss_sp + current->sas_ss_size;
	} else if (regs->ss != user_ds && !(ka->sa.sa_flags & SA_RESTORER) && ka->sa.sa_restorer) {
		// The historical stack switch of 16-bit stack segments.
		sp = reinterpret_cast<unsigned long>(ka->sa.sa_restorer);
	}
	*fpstate = 0;
	if (used_math()) {
		unsigned long image = (sp - sig_fp_size()) & ~63UL;
		sp = image - fsave_header_size;
		auto *buf = reinterpret_cast<void __user *>(sp);
		if (save_xstate_sig(buf, reinterpret_cast<void __user *>(image),
				    static_cast<int>(sig_fp_size() + fsave_header_size)) < 0)
			return ~0UL;
		*fpstate = sp;
	}
	return ((sp - frame_size + 4) & ~15UL) - 4;
}

void ia32_setup_sigcontext(struct sigcontext_ia32 *sc, unsigned long fpstate, const struct pt_regs *regs,
			   unsigned long mask)
{
	memset(sc, 0, sizeof(*sc));
	unsigned int sel;
	sel = savesegment<segment_register::gs>();
	sc->gs = static_cast<u16>(sel);
	sel = savesegment<segment_register::fs>();
	sc->fs = static_cast<u16>(sel);
	sel = savesegment<segment_register::ds>();
	sc->ds = static_cast<u16>(sel);
	sel = savesegment<segment_register::es>();
	sc->es = static_cast<u16>(sel);
	sc->di = static_cast<u32>(regs->di);
	sc->si = static_cast<u32>(regs->si);
	sc->bp = static_cast<u32>(regs->bp);
	sc->sp = static_cast<u32>(regs->sp);
	sc->bx = static_cast<u32>(regs->bx);
	sc->dx = static_cast<u32>(regs->dx);
	sc->cx = static_cast<u32>(regs->cx);
	sc->ax = static_cast<u32>(regs->ax);
	sc->trapno = static_cast<u32>(current->thread.trap_nr);
	sc->err = static_cast<u32>(current->thread.error_code);
	sc->ip = static_cast<u32>(regs->ip);
	sc->cs = static_cast<u16>(regs->cs);
	sc->flags = static_cast<u32>(regs->flags);
	sc->sp_at_signal = static_cast<u32>(regs->sp);
	sc->ss = static_cast<u16>(regs->ss);
	sc->fpstate = static_cast<u32>(fpstate);
	sc->oldmask = static_cast<u32>(mask);
	sc->cr2 = static_cast<u32>(current->thread.cr2);
}

// Restores a 32-bit register context; 0 or -EFAULT. The saved ax is the
// call's result and orig_ax becomes -1, so nothing is restarted.
int ia32_restore_sigcontext(struct pt_regs *regs, const struct sigcontext_ia32 __user *usc, unsigned long *ax)
{
	current_thread_info()->restart_block.fn = do_no_restart_syscall;
	struct sigcontext_ia32 sc;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return -EFAULT;

	// Selectors at privilege 3 only; each loaded when it differs.
	unsigned int cur, sel = sc.gs | 3U;
	cur = savesegment<segment_register::gs>();
	if (sel != cur)
		load_gs_index(selector_loads(sel) ? sel : 0);
	sel = sc.fs | 3U;
	cur = savesegment<segment_register::fs>();
	if (sel != cur)
		loadsegment<segment_register::fs>(sel);
	sel = sc.ds | 3U;
	cur = savesegment<segment_register::ds>();
	if (sel != cur)
		loadsegment<segment_register::ds>(sel);
	sel = sc.es | 3U;
	cur = savesegment<segment_register::es>();
	if (sel != cur)
		loadsegment<segment_register::es>(sel);

	regs->di = sc.di;
	regs->si = sc.si;
	regs->bp = sc.bp;
	regs->sp = sc.sp;
	regs->bx = sc.bx;
	regs->dx = sc.dx;
	regs->cx = sc.cx;
	regs->ip = sc.ip;
	regs->cs = sc.cs | 3U;
	regs->ss = sc.ss | 3U;
	regs->flags = (regs->flags & ~fix_eflags) | (sc.flags & fix_eflags);
	regs->orig_ax = static_cast<unsigned long>(-1);
	*ax = sc.ax;

	void __user *buf = reinterpret_cast<void __user *>(static_cast<unsigned long>(sc.fpstate));
	void __user *image = buf ? static_cast<char __user *>(buf) + fsave_header_size : nullptr;
	if (__restore_xstate_sig(buf, image, static_cast<int>(sig_fp_size() + fsave_header_size)))
		return -EFAULT;
	return 0;
}

// Where a 32-bit handler returns to: its own return routine, else the
// vDSO's return routine of the frame's kind when a 32-bit vDSO is mapped
// (the stack need not be executable), else the frame's own return code.
u32 ia32_return_address(const struct k_sigaction *ka, long vdso_offset, u32 retcode)
{
	if (ka->sa.sa_flags & SA_RESTORER)
		return static_cast<u32>(reinterpret_cast<unsigned long>(ka->sa.sa_restorer));
	const unsigned long vdso = reinterpret_cast<unsigned long>(current->mm->context.vdso);
	if (vdso && vdso_offset)
		return static_cast<u32>(vdso + static_cast<unsigned long>(vdso_offset));
	return retcode;
}

void ia32_handler_registers(struct pt_regs *regs, const struct k_sigaction *ka, unsigned long frame)
{
	regs->sp = frame;
	regs->ip = reinterpret_cast<unsigned long>(ka->sa.sa_handler);
	load_user_data_segments();
	regs->cs = user32_cs;
	regs->ss = user_ds;
}

compat_stack_t compat_stack_of(unsigned long sp)
{
	compat_stack_t st;
	st.ss_sp = static_cast<u32>(current->sas_ss_sp);
	st.ss_flags = sas_ss_flags(sp);
	st.ss_size = static_cast<u32>(current->sas_ss_size);
	return st;
}

} // namespace

int x86_signal::x32_setup_rt_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
	const struct k_sigaction *ka = &ksig->ka;
	unsigned long fpstate;
	unsigned long addr = get_sigframe(ka, regs, sizeof(struct rt_sigframe_x32), &fpstate);
	auto *frame = reinterpret_cast<struct rt_sigframe_x32 __user *>(addr);
	if (!access_ok(frame, sizeof(*frame)))
		return -EFAULT;
	if (!(ka->sa.sa_flags & SA_RESTORER))
		return -EFAULT;
	if ((ka->sa.sa_flags & SA_SIGINFO) && copy_siginfo_to_user32(&frame->info, &ksig->info))
		return -EFAULT;

	struct {
		u64 pretcode;
		struct ucontext_x32 uc;
	} head;
	static_assert(sizeof(head) == __builtin_offsetof(rt_sigframe_x32, info));
	memset(&head, 0, sizeof(head));
	head.pretcode = reinterpret_cast<u64>(ka->sa.sa_restorer);
	head.uc.uc_flags = use_xsave() ? UC_FP_XSTATE : 0;
	head.uc.uc_stack = compat_stack_of(regs->sp);
	setup_sigcontext(&head.uc.uc_mcontext, regs, set->sig[0], fpstate);
	head.uc.uc_sigmask = *set;
	if (copy_to_user(frame, &head, sizeof(head)))
		return -EFAULT;

	regs->sp = addr;
	regs->ip = reinterpret_cast<unsigned long>(ka->sa.sa_handler);
	regs->di = static_cast<unsigned long>(ksig->sig);
	regs->si = reinterpret_cast<unsigned long>(&frame->info);
	regs->dx = reinterpret_cast<unsigned long>(&frame->uc);
	load_user_data_segments();
	regs->cs = user_cs;
	regs->ss = user_ds;
	return 0;
}

extern "C" {

// sigaltstack with the 12-byte record: pointer and size zero-extended,
// the native call run on kernel copies, and the old record written only
// when the call succeeded.
long compat_sys_sigaltstack(const compat_stack_t __user *uss_ptr, compat_stack_t __user *uoss_ptr)
{
	stack_t uss, uoss;
	if (uss_ptr) {
		compat_stack_t in;
		if (!access_ok(uss_ptr, sizeof(*uss_ptr)) || copy_from_user(&in, uss_ptr, sizeof(in)))
			return -EFAULT;
		uss.ss_sp = reinterpret_cast<void *>(static_cast<unsigned long>(in.ss_sp));
		uss.ss_flags = in.ss_flags;
		uss.ss_size = in.ss_size;
	}
	int ret;
	{
		KernelAddrLimitGuard kernel_records;
		ret = do_sigaltstack(uss_ptr ? &uss : nullptr, uoss_ptr ? &uoss : nullptr, current_pt_regs()->sp);
	}
	if (!ret && uoss_ptr) {
		compat_stack_t out;
		out.ss_sp = static_cast<u32>(reinterpret_cast<unsigned long>(uoss.ss_sp));
		out.ss_flags = uoss.ss_flags;
		out.ss_size = static_cast<u32>(uoss.ss_size);
		if (!access_ok(uoss_ptr, sizeof(*uoss_ptr)) || copy_to_user(uoss_ptr, &out, sizeof(out)))
			ret = -EFAULT;
	}
	return ret;
}

// The alternate stack of a 32-bit or x32 frame back in force at sigreturn;
// only a fault is worth reporting there.
int compat_restore_altstack(const compat_stack_t __user *uss)
{
	long err = compat_sys_sigaltstack(uss, nullptr);
	return err == -EFAULT ? -EFAULT : 0;
}

int __compat_save_altstack(compat_stack_t __user *uss, unsigned long sp)
{
	const compat_stack_t st = compat_stack_of(sp);
	return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

int copy_siginfo_to_user32(compat_siginfo_t __user *to, const siginfo_t *from)
{
	if (!access_ok(to, sizeof(*to)))
		return -EFAULT;
	// Only the fields of the code's class are written, each with a
	// checked store; nothing else of the kernel record goes out.
	int err = 0;
	err |= put_user(from->si_signo, &to->si_signo);
	err |= put_user(from->si_errno, &to->si_errno);
	err |= put_user(static_cast<int>(static_cast<short>(from->si_code)), &to->si_code);
	auto &w = to->_sifields._words;
	if (from->si_code < 0) {
		err |= put_user(from->si_pid, &w._pid);
		err |= put_user(from->si_uid, &w._uid);
		err |= put_user(static_cast<u32>(reinterpret_cast<unsigned long>(from->si_ptr)), &w._value);
		return err ? -EFAULT : 0;
	}
	u64 first;
	memcpy(&first, &from->_sifields, sizeof(first));
	err |= put_user(static_cast<int>(static_cast<u32>(first)), &w._pid);
	switch (static_cast<unsigned int>(from->si_code) >> 16) {
	case __SI_TIMER >> 16:
		err |= put_user(static_cast<unsigned int>(from->si_overrun), &w._uid);
		err |= put_user(static_cast<u32>(reinterpret_cast<unsigned long>(from->si_ptr)), &w._value);
		break;
	case __SI_POLL >> 16:
		err |= put_user(static_cast<unsigned int>(from->si_fd), &w._uid);
		break;
	case __SI_FAULT >> 16:
		break;
	case __SI_CHLD >> 16:
		err |= put_user(from->si_uid, &w._uid);
		err |= put_user(static_cast<u32>(from->si_status), &w._value);
		if (test_ti_thread_flag(current_thread_info(), TIF_IA32)) {
			err |= put_user(static_cast<int>(from->si_utime), &to->_sifields._sigchld._utime);
			err |= put_user(static_cast<int>(from->si_stime), &to->_sifields._sigchld._stime);
		} else {
			auto &x = to->_sifields._sigchld_x32;
			const u64 utime = static_cast<u64>(from->si_utime), stime = static_cast<u64>(from->si_stime);
			err |= put_user(static_cast<u32>(utime), &x._utime[0]);
			err |= put_user(static_cast<u32>(utime >> 32), &x._utime[1]);
			err |= put_user(static_cast<u32>(stime), &x._stime[0]);
			err |= put_user(static_cast<u32>(stime >> 32), &x._stime[1]);
		}
		break;
	case __SI_RT >> 16:
	case __SI_MESGQ >> 16:
		err |= put_user(from->si_uid, &w._uid);
		err |= put_user(static_cast<u32>(from->si_int), &w._value);
		break;
	case __SI_SYS >> 16:
		err |= put_user(static_cast<unsigned int>(from->si_syscall), &w._uid);
		err |= put_user(from->si_arch, &w._value);
		break;
	default: // kill, and classes not known here
		err |= put_user(from->si_uid, &w._uid);
		break;
	}
	return err ? -EFAULT : 0;
}

int copy_siginfo_from_user32(siginfo_t *to, const compat_siginfo_t __user *from)
{
	compat_siginfo_t in;
	if (!access_ok(from, sizeof(*from)) || copy_from_user(&in, from, sizeof(in)))
		return -EFAULT;
	memset(to, 0, sizeof(*to));
	to->si_signo = in.si_signo;
	to->si_errno = in.si_errno;
	to->si_code = in.si_code;
	to->si_pid = in._sifields._words._pid;
	to->si_uid = in._sifields._words._uid;
	to->si_ptr = reinterpret_cast<void *>(static_cast<unsigned long>(in._sifields._words._value));
	return 0;
}

int ia32_setup_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
	const struct k_sigaction *ka = &ksig->ka;
	unsigned long fpstate;
	unsigned long addr = get_sigframe_ia32(ka, regs, sizeof(struct sigframe_ia32), &fpstate);
	auto *frame = reinterpret_cast<struct sigframe_ia32 __user *>(addr);
	if (!access_ok(frame, sizeof(*frame)))
		return -EFAULT;

	// The space of the unused FP area and the tail stay as they were.
	struct {
		u32 pretcode;
		int sig;
		struct sigcontext_ia32 sc;
	} head;
	static_assert(sizeof(head) == __builtin_offsetof(sigframe_ia32, fpstate_unused));
	struct {
		u32 extramask;
		char retcode[8];
	} tail;
	static_assert(sizeof(tail) == sizeof(sigframe_ia32) - sizeof(u32) - __builtin_offsetof(sigframe_ia32, extramask));
	head.pretcode = ia32_return_address(ka, vdso32_symbol(&vdso_image::sym___kernel_sigreturn), user_addr32(&frame->retcode));
	head.sig = ksig->sig;
	ia32_setup_sigcontext(&head.sc, fpstate, regs, set->sig[0]);
	tail.extramask = static_cast<u32>(set->sig[0] >> 32);
	memcpy(tail.retcode, legacy_retcode, sizeof(tail.retcode));
	if (copy_to_user(frame, &head, sizeof(head)) || copy_to_user(&frame->extramask, &tail, sizeof(tail)))
		return -EFAULT;

	ia32_handler_registers(regs, ka, addr);
	regs->ax = static_cast<unsigned long>(ksig->sig);
	regs->dx = 0;
	regs->cx = 0;
	return 0;
}

int ia32_setup_rt_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
	const struct k_sigaction *ka = &ksig->ka;
	unsigned long fpstate;
	unsigned long addr = get_sigframe_ia32(ka, regs, sizeof(struct rt_sigframe_ia32), &fpstate);
	auto *frame = reinterpret_cast<struct rt_sigframe_ia32 __user *>(addr);
	if (!access_ok(frame, sizeof(*frame)))
		return -EFAULT;
	if (copy_siginfo_to_user32(&frame->info, &ksig->info))
		return -EFAULT;

	struct {
		u32 pretcode;
		int sig;
		u32 pinfo;
		u32 puc;
	} head;
	static_assert(sizeof(head) == __builtin_offsetof(rt_sigframe_ia32, info));
	struct {
		struct ucontext_ia32 uc;
		char retcode[8];
	} tail;
	static_assert(sizeof(tail) == sizeof(rt_sigframe_ia32) - __builtin_offsetof(rt_sigframe_ia32, uc));
	head.pretcode = ia32_return_address(ka, vdso32_symbol(&vdso_image::sym___kernel_rt_sigreturn), user_addr32(&frame->retcode));
	head.sig = ksig->sig;
	head.pinfo = user_addr32(&frame->info);
	head.puc = user_addr32(&frame->uc);
	memset(&tail, 0, sizeof(tail));
	tail.uc.uc_flags = use_xsave() ? UC_FP_XSTATE : 0;
	tail.uc.uc_link = 0;
	tail.uc.uc_stack = compat_stack_of(regs->sp);
	ia32_setup_sigcontext(&tail.uc.uc_mcontext, fpstate, regs, set->sig[0]);
	tail.uc.uc_sigmask[0] = static_cast<u32>(set->sig[0]);
	tail.uc.uc_sigmask[1] = static_cast<u32>(set->sig[0] >> 32);
	memcpy(tail.retcode, rt_retcode, sizeof(tail.retcode));
	if (copy_to_user(frame, &head, sizeof(head)) || copy_to_user(&frame->uc, &tail, sizeof(tail)))
		return -EFAULT;

	ia32_handler_registers(regs, ka, addr);
	regs->ax = static_cast<unsigned long>(ksig->sig);
	regs->dx = reinterpret_cast<unsigned long>(&frame->info);
	regs->cx = reinterpret_cast<unsigned long>(&frame->uc);
	return 0;
}

// The signal returns of 32-bit and x32 programs, reached through stubs
// that stored the whole register frame. Each takes its frame from the
// user stack pointer (the handler's return popped pretcode, and the
// legacy return code popped sig too) and returns the restored ax; a frame
// that cannot be read kills the task with SIGSEGV.
long sys32_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	auto *frame = reinterpret_cast<struct sigframe_ia32 __user *>(regs->sp - 8);
	u32 low, high;
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)) || get_user(low, &frame->sc.oldmask) ||
	    get_user(high, &frame->extramask)) {
		signal_fault(regs, frame, "32bit sigreturn");
		return 0;
	}
	sigset_t set;
	set.sig[0] = low | static_cast<unsigned long>(high) << 32;
	set_current_blocked(&set);
	if (ia32_restore_sigcontext(regs, &frame->sc, &ax)) {
		signal_fault(regs, frame, "32bit sigreturn");
		return 0;
	}
	return static_cast<long>(ax);
}

long sys32_rt_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	auto *frame = reinterpret_cast<struct rt_sigframe_ia32 __user *>(regs->sp - 4);
	u32 mask[2];
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)) || copy_from_user(mask, frame->uc.uc_sigmask, sizeof(mask))) {
		signal_fault(regs, frame, "32bit rt sigreturn");
		return 0;
	}
	sigset_t set;
	set.sig[0] = mask[0] | static_cast<unsigned long>(mask[1]) << 32;
	set_current_blocked(&set);
	if (ia32_restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax) ||
	    compat_restore_altstack(&frame->uc.uc_stack)) {
		signal_fault(regs, frame, "32bit rt sigreturn");
		return 0;
	}
	return static_cast<long>(ax);
}

long sys32_x32_rt_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	auto *frame = reinterpret_cast<struct rt_sigframe_x32 __user *>(regs->sp - 8);
	sigset_t set;
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)) || copy_from_user(&set, &frame->uc.uc_sigmask, sizeof(set))) {
		signal_fault(regs, frame, "x32 rt_sigreturn");
		return 0;
	}
	set_current_blocked(&set);
	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax) || compat_restore_altstack(&frame->uc.uc_stack)) {
		signal_fault(regs, frame, "x32 rt_sigreturn");
		return 0;
	}
	return static_cast<long>(ax);
}

} // extern "C"
