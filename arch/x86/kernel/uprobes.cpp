// The x86 half of user-space probes: emulating branches, stepping every
// other instruction from its slot with the trap flag and repairing the
// registers afterwards, redirecting return addresses, and handing the
// breakpoint and debug traps from user mode to the probe core.
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uprobes.h>
#include <varno/errno.h>
#include <varno/kdebug.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uprobes.h>

namespace {

// The word a call pushes in the current task.
unsigned long sizeof_long()
{
	return test_ti_thread_flag(current_thread_info(), TIF_IA32) ? 4 : 8;
}

int push_ret_address(struct pt_regs *regs, unsigned long ip)
{
	const unsigned long nr = sizeof_long();
	if (copy_to_user(reinterpret_cast<void __user *>(regs->sp - nr), &ip, nr))
		return -EFAULT;
	regs->sp -= nr;
	return 0;
}

unsigned long *scratch_reg(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_SI)
		return &regs->si;
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_DI)
		return &regs->di;
	return &regs->bx;
}

// The scratch register of a rewritten RIP-relative instruction gets back
// its own value.
void riprel_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_MASK)
		*scratch_reg(auprobe, regs) = current->utask->autask.saved_scratch_register;
}

int default_pre_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->defparam.fixups & UPROBE_FIX_RIP_MASK) {
		struct uprobe_task *utask = current->utask;
		unsigned long *sr = scratch_reg(auprobe, regs);
		utask->autask.saved_scratch_register = *sr;
		// What RIP would hold after the probed instruction.
		*sr = utask->vaddr + auprobe->defparam.ilen;
	}
	return 0;
}

int default_post_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	riprel_post_xol(auprobe, regs);
	if (auprobe->defparam.fixups & UPROBE_FIX_IP) {
		regs->ip += utask->vaddr - utask->xol_vaddr;
	} else if (auprobe->defparam.fixups & UPROBE_FIX_CALL) {
		// The stepped call pushed the slot's address: push the probed
		// call's own return address instead.
		regs->sp += sizeof_long();
		if (push_ret_address(regs, utask->vaddr + auprobe->defparam.ilen))
			return -ERESTART;
	}
	// popf decides the trap flag itself.
	if (auprobe->defparam.fixups & UPROBE_FIX_SETF)
		utask->autask.saved_tf = true;
	return 0;
}

void default_abort_op(struct arch_uprobe *auprobe, struct pt_regs *regs) { riprel_post_xol(auprobe, regs); }

bool branch_is_call(const struct arch_uprobe *auprobe) { return auprobe->branch.opc1 == 0xe8; }

bool check_jmp_cond(const struct arch_uprobe *auprobe, const struct pt_regs *regs)
{
	const u8 opc1 = auprobe->branch.opc1;
	if (opc1 < 0x70 || opc1 > 0x7f)
		return true;
	return uprobe_check_jmp_cond(opc1, regs->flags);
}

bool branch_emulate_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	const unsigned long new_ip = regs->ip + auprobe->branch.ilen;
	long offs = auprobe->branch.offs;
	if (branch_is_call(auprobe)) {
		// A failed push leaves the mangled call to be stepped, which
		// faults the same way.
		if (push_ret_address(regs, new_ip))
			return false;
	} else if (!check_jmp_cond(auprobe, regs)) {
		offs = 0;
	}
	regs->ip = new_ip + static_cast<unsigned long>(offs);
	return true;
}

int branch_post_xol_op(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	// Only a call whose push failed in emulation is stepped: drop the
	// slot's return address and run the probed call again.
	WARN_ON(!branch_is_call(auprobe));
	regs->sp += sizeof_long();
	return -ERESTART;
}

constinit const struct uprobe_xol_ops branch_xol_ops = {branch_emulate_op, nullptr, branch_post_xol_op, nullptr};
constinit const struct uprobe_xol_ops default_xol_ops = {nullptr, default_pre_xol_op, default_post_xol_op,
							 default_abort_op};

} // namespace

extern "C" int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long)
{
	enum uprobe_insn_kind kind;
	const int ret = uprobe_classify_insn(auprobe, mm->context.ia32_compat != TIF_IA32, &kind);
	if (ret == -ENOEXEC) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_WARNING "uprobe: cannot decode the probed instruction\n");
		}
	}
	if (ret)
		return ret;
	auprobe->ops = kind == uprobe_insn_kind::branch ? &branch_xol_ops : &default_xol_ops;
	return 0;
}

extern "C" int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	if (auprobe->ops->pre_xol) {
		if (int err = auprobe->ops->pre_xol(auprobe, regs))
			return err;
	}
	regs->ip = utask->xol_vaddr;
	utask->autask.saved_trap_nr = static_cast<u32>(current->thread.trap_nr);
	current->thread.trap_nr = UPROBE_TRAP_NR;
	utask->autask.saved_tf = (regs->flags & X86_EFLAGS_TF) != 0;
	regs->flags |= X86_EFLAGS_TF;
	// One instruction, not one branch.
	if (test_tsk_thread_flag(current, TIF_BLOCKSTEP))
		clear_tsk_thread_flag(current, TIF_BLOCKSTEP);
	return 0;
}

extern "C" bool arch_uprobe_xol_was_trapped(struct task_struct *t)
{
	return t->thread.trap_nr != UPROBE_TRAP_NR;
}

extern "C" int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	bool send_sigtrap = utask->autask.saved_tf;
	int err = 0;
	WARN_ON_ONCE(current->thread.trap_nr != UPROBE_TRAP_NR);
	current->thread.trap_nr = utask->autask.saved_trap_nr;
	if (auprobe->ops->post_xol) {
		err = auprobe->ops->post_xol(auprobe, regs);
		if (err) {
			// Run the probed instruction again (or leave ip there
			// for the post-mortem).
			regs->ip = utask->vaddr;
			if (err == -ERESTART)
				err = 0;
			send_sigtrap = false;
		}
	}
	// A debugger stepping the program sees the probed instruction as one
	// step.
	if (send_sigtrap)
		send_sig(SIGTRAP, current, 0);
	if (!utask->autask.saved_tf)
		regs->flags &= ~X86_EFLAGS_TF;
	return err;
}

extern "C" void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	if (auprobe->ops->abort)
		auprobe->ops->abort(auprobe, regs);
	current->thread.trap_nr = utask->autask.saved_trap_nr;
	regs->ip = utask->vaddr;
	if (!utask->autask.saved_tf)
		regs->flags &= ~X86_EFLAGS_TF;
}

extern "C" bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (auprobe->ops->emulate && auprobe->ops->emulate(auprobe, regs)) {
		if (regs->flags & X86_EFLAGS_TF)
			send_sig(SIGTRAP, current, 0);
		return true;
	}
	return false;
}

extern "C" bool arch_uprobe_ignore(struct arch_uprobe *, struct pt_regs *) { return false; }

extern "C" unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs)
{
	const unsigned long rasize = sizeof_long();
	unsigned long orig_ret_vaddr = 0; // a 4-byte read is zero-extended
	if (copy_from_user(&orig_ret_vaddr, reinterpret_cast<const void __user *>(regs->sp), rasize))
		return static_cast<unsigned long>(-1);
	if (orig_ret_vaddr == trampoline_vaddr)
		return orig_ret_vaddr;
	const unsigned long nleft = copy_to_user(reinterpret_cast<void __user *>(regs->sp), &trampoline_vaddr, rasize);
	if (likely(!nleft))
		return orig_ret_vaddr;
	if (nleft != rasize) {
		printk(KERN_ERR "uprobe: return address clobbered: pid=%d, %%sp=%#lx, %%ip=%#lx\n", current->pid,
		       regs->sp, regs->ip);
		force_sig_info(SIGSEGV, SEND_SIG_FORCED, current);
	}
	return static_cast<unsigned long>(-1);
}

extern "C" void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, const void *src, unsigned long len)
{
	// Instruction fetch sees stores to the same physical page on x86.
	memcpy(static_cast<char *>(page_address(page)) + (vaddr & ~PAGE_MASK), src, len);
}

extern "C" int arch_uprobe_exception_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	struct pt_regs *regs = args->regs;
	if (regs && !user_mode(regs))
		return NOTIFY_DONE;
	switch (val) {
	case DIE_INT3:
		return uprobe_pre_sstep_notifier(regs) ? NOTIFY_STOP : NOTIFY_DONE;
	case DIE_DEBUG:
		return uprobe_post_sstep_notifier(regs) ? NOTIFY_STOP : NOTIFY_DONE;
	default:
		return NOTIFY_DONE;
	}
}
