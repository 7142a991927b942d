// Processor exceptions: the interrupt descriptor tables and the handlers
// of the exception vectors.
//
// A handler offers the event to the die chain first; a fault in user mode
// becomes a signal to the task, a fault in kernel mode is fixed up through
// the exception table or ends in an oops.
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/espfix.h>
#include <asm/fixmap.h>
#include <asm/fpu/internal.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/kprobes.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <asm/trace/irq_vectors.h>
#include <varno/ftrace.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/panic.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/kprobes.h>
#include <varno/uprobes.h>

extern "C" {
gate_desc idt_table[NR_VECTORS] __aligned(4096);
gate_desc trace_idt_table[NR_VECTORS] __aligned(4096);
gate_desc debug_idt_table[NR_VECTORS] __aligned(4096);
struct desc_ptr idt_descr = {NR_VECTORS * 16 - 1, 0};
struct desc_ptr trace_idt_descr = {NR_VECTORS * 16 - 1, 0};
struct desc_ptr debug_idt_descr = {NR_VECTORS * 16 - 1, 0};

// Set bits with atomic operations.
unsigned long used_vectors[NR_VECTORS / (8 * sizeof(long))];
EXPORT_SYMBOL_GPL(used_vectors);

int show_unhandled_signals = 1;
}

// ---------------------------------------------------------------- gates

namespace {

void check_vector(unsigned int n)
{
	BUG_ON(n >= NR_VECTORS);
}

void write_gate(gate_desc *table, unsigned int n, const void *addr, unsigned int dpl,
		unsigned int ist)
{
	check_vector(n);
	table[n] = pack_gate(addr, dpl, ist, __KERNEL_CS);
}

// The regular table and the trace table get the same gate. So does the
// debug table, except for its own debug and breakpoint gates: a vector
// installed after start-up must reach its handler while an NMI runs over
// the debug stack too.
void set_gate(unsigned int n, const void *addr, unsigned int dpl, unsigned int ist)
{
	write_gate(idt_table, n, addr, dpl, ist);
	write_gate(trace_idt_table, n, addr, dpl, ist);
	if (n != X86_TRAP_DB && n != X86_TRAP_BP)
		write_gate(debug_idt_table, n, addr, dpl, ist);
}

} // namespace

extern "C" {

void set_intr_gate(unsigned int n, const void *addr)
{
	set_gate(n, addr, 0, 0);
}

void set_trace_intr_gate(unsigned int n, const void *addr)
{
	write_gate(trace_idt_table, n, addr, 0, 0);
}

void set_intr_gate_ist(unsigned int n, const void *addr, unsigned int ist)
{
	set_gate(n, addr, 0, ist);
}

void set_system_intr_gate(unsigned int n, const void *addr)
{
	set_gate(n, addr, 3, 0);
}

void set_system_intr_gate_ist(unsigned int n, const void *addr, unsigned int ist)
{
	set_gate(n, addr, 3, ist);
}

void set_nmi_gate(unsigned int n, const void *addr)
{
	write_gate(debug_idt_table, n, addr, 0, 0);
}

void alloc_intr_gate(unsigned int n, const void *addr)
{
	alloc_system_vector(static_cast<int>(n));
	set_intr_gate(n, addr);
}

} // extern "C"

// Which table this processor uses: trace_idt_ctr belongs to the
// interrupt-vector events (arch/x86/kernel/tracepoint.cpp).
extern "C" {

bool is_debug_idt_enabled(void)
{
	return this_cpu_read(debug_idt_ctr) != 0;
}

bool is_trace_idt_enabled(void)
{
	return __atomic_load_n(&trace_idt_ctr, __ATOMIC_RELAXED) != 0;
}

void load_debug_idt(void)
{
	load_idt(&debug_idt_descr);
}

void load_trace_idt(void)
{
	load_idt(&trace_idt_descr);
}

} // extern "C"

// ---------------------------------------------------------------- signals

namespace {

// The trap address a user signal reports: the probed instruction's
// address when the fault was in a user probe's out-of-line step slot.
void __user *trap_address(struct pt_regs *regs)
{
	return reinterpret_cast<void __user *>(uprobe_get_trap_addr(regs));
}

DEFINE_RATELIMIT_STATE(trap_log_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The "traps:" line of a user fault whose signal the task does not handle.
void log_user_trap(const char *str, struct pt_regs *regs, long error_code, int signr,
		   bool general_protection)
{
	struct task_struct *tsk = current;
	if (!show_unhandled_signals || !unhandled_signal(tsk, signr) ||
	    !__ratelimit(&trap_log_ratelimit))
		return;
	if (general_protection)
		printk(KERN_INFO "traps: %s[%d] general protection ip:%lx sp:%lx error:%lx",
		       tsk->comm, tsk->pid, regs->ip, regs->sp, error_code);
	else
		printk(KERN_INFO "traps: %s[%d] trap %s ip:%lx sp:%lx error:%lx", tsk->comm,
		       tsk->pid, str, regs->ip, regs->sp, error_code);
	// The mapping holding the instruction: " in file[start+size]".
	print_vma_addr(" in ", regs->ip);
	pr_cont("\n");
}

void record_trap(long error_code, int trapnr)
{
	current->thread.error_code = static_cast<unsigned long>(error_code);
	current->thread.trap_nr = static_cast<unsigned long>(trapnr);
}

void conditional_sti(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

void conditional_cli(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     siginfo_t *info)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs))
			return;
		record_trap(error_code, trapnr);
		// A die notifier may stop the oops: the kernel goes on, and no
		// signal is sent for a kernel-mode fault.
		die(str, regs, error_code);
		return;
	}
	record_trap(error_code, trapnr);
	log_user_trap(str, regs, error_code, signr, false);
	force_sig_info(signr, info ? info : SEND_SIG_PRIV, current);
}

// The plain traps: vectors 0, 6 and 17 carry a code, the others are
// privileged kernel signals without details.
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, int trapnr,
		   int signr, int si_code = 0, bool address_from_ip = true)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	conditional_sti(regs);
	siginfo_t info;
	siginfo_t *infop = nullptr;
	if (si_code) {
		memset(&info, 0, sizeof(info));
		info.si_signo = signr;
		info.si_code = si_code;
		info.si_addr = address_from_ip ? trap_address(regs) : nullptr;
		infop = &info;
	}
	do_trap(trapnr, signr, str, regs, error_code, infop);
}

} // namespace

// ---------------------------------------------------------------- handlers

extern "C" {

void do_divide_error(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV);
}

void do_overflow(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "overflow", X86_TRAP_OF, SIGSEGV);
}

void do_bounds(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "bounds", X86_TRAP_BR, SIGSEGV);
}

void do_invalid_op(struct pt_regs *regs, long error_code)
{
	// A user rdpmc answered by the simulated PMU.
	if (user_mode(regs) && pmu_sim_handle_invalid_op(regs))
		return;
	// A warning's assertion site: report it and go on after the ud2. A
	// fatal one is reported by die.
	if (!user_mode(regs) && is_valid_bugaddr(regs->ip)) {
		const struct bug_entry *bug = find_bug(regs->ip);
		if (bug && (bug->flags & BUGFLAG_WARNING)) {
			report_bug(regs->ip, regs);
			regs->ip += 2;
			return;
		}
	}
	do_error_trap(regs, error_code, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN);
}

void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE);
}

void do_invalid_TSS(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV);
}

void do_segment_not_present(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS);
}

void do_stack_segment(struct pt_regs *regs, long error_code)
{
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS);
}

void do_alignment_check(struct pt_regs *regs, long error_code)
{
	// The check reports no address: the sample carries the faulting ip.
	perf_sw_event(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1, regs, 0);
	do_error_trap(regs, error_code, "alignment check", X86_TRAP_AC, SIGBUS, BUS_ADRALN, false);
}

void do_general_protection(struct pt_regs *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs))
			return;
		record_trap(error_code, X86_TRAP_GP);
		if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP,
			       SIGSEGV) != NOTIFY_STOP)
			die("general protection fault", regs, error_code);
		return;
	}
	record_trap(error_code, X86_TRAP_GP);
	log_user_trap(nullptr, regs, error_code, SIGSEGV, true);
	force_sig_info(SIGSEGV, SEND_SIG_PRIV, current);
}

// The debug-stack handlers keep the preemption count raised while
// interrupts are on, so that they cannot leave this processor's stack.
void do_int3(struct pt_regs *regs, long error_code)
{
	// The function tracer first while it patches its call sites, then
	// the code patcher (a site it is rewriting), then kernel probes, then
	// the die chain.
	if (atomic_read(&modifying_ftrace_code) && ftrace_int3_handler(regs))
		return;
	if (poke_int3_handler(regs))
		return;
	if (kprobe_int3_handler(regs))
		return;
	if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP)
		return;
	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) + 1);
	__preempt_count_add(1);
	conditional_sti(regs);
	do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, nullptr);
	conditional_cli(regs);
	__preempt_count_sub(1);
	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) - 1);
}

void do_debug(struct pt_regs *regs, long error_code)
{
	constexpr unsigned long DR_STATUS_BITS = 0xf000; // access, step, task switch
	constexpr unsigned long X86_EFLAGS_TF_BIT = 0x100; // the trap flag
	struct task_struct *tsk = current;

	unsigned long dr6 = get_debugreg(6) & (DR_TRAP_BITS | DR_STATUS_BITS);
	// A user "int1" leaves no status bit.
	bool user_icebp = !dr6 && user_mode(regs);

	set_debugreg(0, 6);
	clear_ti_thread_flag(task_thread_info(tsk), TIF_BLOCKSTEP);
	tsk->thread.debugreg6 = dr6;

	// The single step of a kernel probe's displaced instruction.
	if ((dr6 & DR_STEP) && kprobe_debug_handler(regs))
		return;
	if (notify_die(DIE_DEBUG, "debug", regs, reinterpret_cast<long>(&dr6), X86_TRAP_DB,
		       SIGTRAP) == NOTIFY_STOP)
		return;

	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) + 1);
	__preempt_count_add(1);
	conditional_sti(regs);

	// The kernel was entered through a trap-flagged user instruction: the
	// step is reported when the task returns to user mode.
	if ((dr6 & DR_STEP) && !user_mode(regs)) {
		tsk->thread.debugreg6 &= ~DR_STEP;
		set_ti_thread_flag(task_thread_info(tsk), TIF_SINGLESTEP);
		regs->flags &= ~X86_EFLAGS_TF_BIT;
	}
	// The breakpoint bits left are those a tracer's breakpoint asked for.
	const unsigned long status = tsk->thread.debugreg6;
	int si_code = (status & DR_STEP) ? TRAP_TRACE : (status & DR_TRAP_BITS) ? TRAP_HWBKPT : TRAP_BRKPT;
	if ((tsk->thread.debugreg6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp) {
		if (user_mode(regs)) {
			siginfo_t info;
			memset(&info, 0, sizeof(info));
			info.si_signo = SIGTRAP;
			info.si_code = si_code;
			info.si_addr = trap_address(regs);
			record_trap(error_code, X86_TRAP_DB);
			force_sig_info(SIGTRAP, &info, tsk);
		}
		// Tracer breakpoints exclude kernel mode: a kernel hit was
		// already counted by its event.
	}

	conditional_cli(regs);
	__preempt_count_sub(1);
	this_cpu_write(debug_stack_usage, this_cpu_read(debug_stack_usage) - 1);
}

// Lazy FPU switching: the task's first FPU instruction since it was
// switched in loads its state (math_state_restore, arch/x86/kernel/fpu).
// Eager switching keeps CR0.TS clear, so the trap is then a kernel bug.
void do_device_not_available(struct pt_regs *regs, long error_code)
{
	if (use_eager_fpu()) {
		record_trap(error_code, X86_TRAP_NM);
		die("device not available", regs, error_code);
		return;
	}
	math_state_restore();
}

void math_error(struct pt_regs *regs, int error_code, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE) == NOTIFY_STOP)
		return;
	conditional_sti(regs);

	if (!user_mode(regs)) {
		if (!fixup_exception(regs)) {
			record_trap(error_code, trapnr);
			die(str, regs, error_code);
		}
		return;
	}

	record_trap(error_code, trapnr);
	// The pending unmasked exceptions.
	unsigned short err;
	if (trapnr == X86_TRAP_MF) {
		unsigned short swd, cwd;
		asm volatile("fnstsw %0; fnstcw %1" : "=m"(swd), "=m"(cwd));
		err = static_cast<unsigned short>(swd & ~cwd);
		asm volatile("fnclex");
	} else {
		unsigned int mxcsr;
		asm volatile("stmxcsr %0" : "=m"(mxcsr));
		err = static_cast<unsigned short>(~(mxcsr >> 7) & mxcsr);
	}

	int si_code;
	if (err & 0x001)
		si_code = FPE_FLTINV;
	else if (err & 0x004)
		si_code = FPE_FLTDIV;
	else if (err & 0x008)
		si_code = FPE_FLTOVF;
	else if (err & 0x012)
		si_code = FPE_FLTUND;
	else if (err & 0x020)
		si_code = FPE_FLTRES;
	else
		return; // a spurious trap: nothing to report

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGFPE;
	info.si_code = si_code;
	info.si_addr = trap_address(regs);
	force_sig_info(SIGFPE, &info, current);
}

void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, static_cast<int>(error_code), X86_TRAP_MF);
}

void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, static_cast<int>(error_code), X86_TRAP_XF);
}

void do_spurious_interrupt_bug(struct pt_regs *regs, long)
{
	conditional_sti(regs);
}

} // extern "C"

extern "C" const char native_irq_return_iret[];

// A fault of the interrupt return from the espfix stack (a bad segment or
// address in the user's frame) cannot push its frame on that read-only
// stack, so it arrives as a double fault. It is the user's fault: the frame
// the return was popping goes to the top of the task's stack with error
// code 0 below it, and the double fault returns into the general
// protection stub on that stack, which sees a fault from user mode.
static bool espfix_fault_to_general_protection(struct pt_regs *regs)
{
	if (!espfix_address(regs->sp) || regs->cs != __KERNEL_CS ||
	    regs->ip != reinterpret_cast<unsigned long>(native_irq_return_iret))
		return false;
	const auto *frame = reinterpret_cast<const unsigned long *>(regs->sp);
	// The espfix route is taken for returns to user mode only.
	if ((frame[1] & 3) != 3)
		return false;
	struct pt_regs *normal_regs = task_pt_regs(current);
	memmove(&normal_regs->ip, frame, 5 * sizeof(unsigned long));
	normal_regs->orig_ax = 0;
	regs->ip = reinterpret_cast<unsigned long>(general_protection);
	regs->sp = reinterpret_cast<unsigned long>(&normal_regs->orig_ax);
	return true;
}

extern "C" {

void do_double_fault(struct pt_regs *regs, long error_code)
{
	static const char str[] = "double fault";
	if (espfix_fault_to_general_protection(regs))
		return;
	notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_DF, SIGSEGV);
	record_trap(error_code, X86_TRAP_DF);
	printk(KERN_EMERG "PANIC: double fault, error_code: 0x%lx\n", error_code);
	show_regs(regs);
	panic("Machine halted.");
	for (;;)
		die(str, regs, error_code);
}

} // extern "C"

// A machine check before the machine-check code installs its handler.
static void unexpected_machine_check(struct pt_regs *, long)
{
	printk(KERN_ERR "mce: CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}

extern "C" {
void (*machine_check_vector)(struct pt_regs *, long) = unexpected_machine_check;
}

// ---------------------------------------------------------------- exception stacks

// A frame built on the top of the task's stack, as if the faulting
// interrupt return had reached user mode. Laid out as error_entry leaves
// it: its return address, then the frame.
struct bad_iret_stack {
	void *error_entry_ret;
	struct pt_regs regs;
};

extern "C" struct bad_iret_stack *fixup_bad_iret(struct bad_iret_stack *s)
{
	auto *new_stack = reinterpret_cast<bad_iret_stack *>(current->thread.sp0) - 1;
	// The five words the return was popping, from the stack it ran on.
	memmove(&new_stack->regs.ip, reinterpret_cast<void *>(s->regs.sp), 5 * sizeof(long));
	// The registers, error code and return slot from the faulting frame.
	memmove(new_stack, s, __builtin_offsetof(bad_iret_stack, regs.ip));
	BUG_ON(!user_mode(&new_stack->regs));
	return new_stack;
}

// Moves an exception-stack frame to where the work that may sleep can run.
extern "C" struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = eregs;
	if (eregs == reinterpret_cast<struct pt_regs *>(eregs->sp))
		return regs;
	if (user_mode(eregs)) {
		regs = reinterpret_cast<struct pt_regs *>(current->thread.sp0) - 1;
	} else if (eregs->flags & X86_EFLAGS_IF) {
		eregs->sp -= sizeof(struct pt_regs);
		regs = reinterpret_cast<struct pt_regs *>(eregs->sp);
	} else {
		return eregs;
	}
	if (eregs != regs)
		*regs = *eregs;
	return regs;
}

// ---------------------------------------------------------------- set-up

extern "C" void __init early_trap_init(void)
{
	set_intr_gate_ist(X86_TRAP_DB, reinterpret_cast<const void *>(debug), DEBUG_STACK);
	set_system_intr_gate_ist(X86_TRAP_BP, reinterpret_cast<const void *>(int3), DEBUG_STACK);
	load_idt(&idt_descr);
}

extern "C" void __init early_trap_pf_init(void)
{
	set_intr_gate(X86_TRAP_PF, reinterpret_cast<const void *>(page_fault));
	set_trace_intr_gate(X86_TRAP_PF, reinterpret_cast<const void *>(trace_page_fault));
}

// The processor reads the table through a read-only alias, so that a
// stray write cannot redirect a vector.
static void __init map_idt_read_only()
{
	__set_fixmap(FIX_RO_IDT, __pa_symbol(idt_table), PAGE_KERNEL_RO);
	idt_descr.address = fix_to_virt(FIX_RO_IDT);
}

extern "C" void __init trap_init(void)
{
	// The exception entry stubs replace the start-up handlers.
	early_trap_init();
	early_trap_pf_init();

	auto stub = [](void (*fn)(void)) { return reinterpret_cast<const void *>(fn); };
	set_intr_gate(X86_TRAP_DE, stub(divide_error));
	set_intr_gate_ist(X86_TRAP_NMI, stub(nmi), NMI_STACK);
	set_system_intr_gate(X86_TRAP_OF, stub(overflow));
	set_intr_gate(X86_TRAP_BR, stub(bounds));
	set_intr_gate(X86_TRAP_UD, stub(invalid_op));
	set_intr_gate(X86_TRAP_NM, stub(device_not_available));
	set_intr_gate_ist(X86_TRAP_DF, stub(double_fault), DOUBLEFAULT_STACK);
	set_intr_gate(X86_TRAP_OLD_MF, stub(coprocessor_segment_overrun));
	set_intr_gate(X86_TRAP_TS, stub(invalid_TSS));
	set_intr_gate(X86_TRAP_NP, stub(segment_not_present));
	set_intr_gate(X86_TRAP_SS, stub(stack_segment));
	set_intr_gate(X86_TRAP_GP, stub(general_protection));
	set_intr_gate(X86_TRAP_SPURIOUS, stub(spurious_interrupt_bug));
	set_intr_gate(X86_TRAP_MF, stub(coprocessor_error));
	set_intr_gate(X86_TRAP_AC, stub(alignment_check));
	set_intr_gate_ist(X86_TRAP_MC, stub(machine_check), MCE_STACK);
	set_intr_gate(X86_TRAP_XF, stub(simd_coprocessor_error));

	for (unsigned int i = 0; i < FIRST_EXTERNAL_VECTOR; i++)
		set_bit(i, used_vectors);
	// The 32-bit system-call gate: user mode may raise it.
	set_system_intr_gate(IA32_SYSCALL_VECTOR, stub(ia32_syscall));
	set_bit(IA32_SYSCALL_VECTOR, used_vectors);

	trace_idt_descr.address = reinterpret_cast<unsigned long>(trace_idt_table);
	debug_idt_descr.address = reinterpret_cast<unsigned long>(debug_idt_table);
	map_idt_read_only();

	// This processor's descriptor tables, task-state segment and stacks.
	cpu_init();
	x86_init.irqs.trap_init();

	// While an NMI runs over the debug stack, debug exceptions and
	// breakpoints stay on the stack they arrive on.
	memcpy(debug_idt_table, idt_table, sizeof(idt_table));
	set_nmi_gate(X86_TRAP_DB, stub(debug));
	set_nmi_gate(X86_TRAP_BP, stub(int3));
}

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(do_device_not_available);
NOKPROBE_SYMBOL(do_debug);
NOKPROBE_SYMBOL(fixup_bad_iret);
NOKPROBE_SYMBOL(sync_regs);
NOKPROBE_SYMBOL(do_int3);
NOKPROBE_SYMBOL(do_general_protection);
NOKPROBE_SYMBOL(do_trap);
