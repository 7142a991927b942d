/*
 * The entries of 32-bit programs: int 0x80, sysenter (through the vDSO's
 * __kernel_vsyscall) and syscall in compatibility mode.
 *
 * Each builds the struct pt_regs of a 64-bit system call at the top of the
 * task's stack, with cs 0x23 and ss 0x2b, marks the call as a 32-bit one
 * (TS_COMPAT), and calls the slot of ia32_sys_call_table with the 32-bit
 * registers bx, cx, dx, si, di, bp as the six arguments, each
 * zero-extended. r8..r11 are not the user's (a 32-bit program cannot see
 * them) and read 0 in the frame. Like the 64-bit entry, the fast paths
 * store a partial frame: bx, bp and r12..r15 stay live in their registers
 * unless a full frame is stored.
 *
 * Every call with work to do, every error of the entry itself and every
 * call that replaces the frame leaves through int_ret_from_sys_call
 * (entry_64.S), which returns by iret and clears TS_COMPAT.
 */
#include <asm/linkage.h>
#include <asm/ptrace.h>
#include <asm/smap.h>
#include <asm/unistd_32.h>

#include "entry_frame.h"

	/* r8..r11 of a 32-bit frame read 0. */
	.macro CLEAR_R8_R11
	movq	$0, PTREGS_R8(%rsp)
	movq	$0, PTREGS_R9(%rsp)
	movq	$0, PTREGS_R10(%rsp)
	movq	$0, PTREGS_R11(%rsp)
	.endm

	/*
	 * The 32-bit registers bx, cx, dx, si, di (and bp, unless the sixth
	 * argument is already in r9) become di, si, dx, cx, r8 (r9): every
	 * one written as a 32-bit register, so zero-extended.
	 */
	.macro IA32_ARG_FIXUP sixth_in_r9=0
	movl	%edi, %r8d
	.if \sixth_in_r9 == 0
	movl	%ebp, %r9d
	.endif
	xchgl	%ecx, %esi
	movl	%ebx, %edi
	movl	%edx, %edx
	.endm


	/*
	 * Reads the sixth argument, the 32-bit word at the user stack address
	 * in \addr (zero-extended; \addr32 is its low half), into \dst. An
	 * address in the last page of the 4 GiB or a fault goes to
	 * ia32_badarg.
	 */
	.macro READ_SIXTH_ARG addr addr32 dst
	cmpl	$ASM_IA32_USER_LIMIT - 3, \addr32
	jae	ia32_badarg
	USER_ACCESS_OPEN
1:	movl	(\addr), \dst
	USER_ACCESS_CLOSE
	.pushsection __ex_table, "a"
	.balign 4
	.long	1b - .
	.long	ia32_badarg_fault - .
	.popsection
	.endm

	/*
	 * Completes the frame below ss, sp, flags, cs and ip (pushed by the
	 * processor for int 0x80, by the entry for sysenter): orig_ax, the
	 * number zero-extended, and the argument registers; r8-r11 are
	 * cleared.
	 */
	.macro COMPAT_SAVE_ARGS
	movl	%eax, %eax
	pushq	%rax			/* orig_ax: the number */
	cld
	subq	$PTREGS_ORIG_RAX, %rsp
	movq	%rdi, PTREGS_RDI(%rsp)
	movq	%rsi, PTREGS_RSI(%rsp)
	movq	%rdx, PTREGS_RDX(%rsp)
	movq	%rcx, PTREGS_RCX(%rsp)
	movq	%rax, PTREGS_RAX(%rsp)
	CLEAR_R8_R11
	.endm

	/*
	 * The steps every entry takes on its frame. COMPAT_ENTRY_CHECKS marks
	 * the task as in a 32-bit call and sends entry work to \tracesys and a
	 * number beyond the table to ia32_badsys.
	 */
	.macro COMPAT_ENTRY_CHECKS tracesys
	GET_THREAD_INFO %r10
	orl	$ASM_TS_COMPAT, ASM_TI_status(%r10)
	testl	$ASM__TIF_WORK_SYSCALL_ENTRY, ASM_TI_flags(%r10)
	jnz	\tracesys
	cmpq	$IA32_NR_syscalls - 1, %rax
	ja	ia32_badsys
	.endm

	/* The call through the table, its result in ax. */
	.macro COMPAT_CALL sixth_in_r9=0
	IA32_ARG_FIXUP \sixth_in_r9
	subq	$8, %rsp
	call	*ia32_sys_call_table(, %rax, 8)
	addq	$8, %rsp
	.endm

	/*
	 * The fast returns (sysexit, sysret) store the result and, with
	 * interrupts off, take the slow return when any exit work is pending;
	 * otherwise the task leaves its 32-bit call.
	 */
	.macro COMPAT_FAST_EXIT_CHECKS
	movq	%rax, PTREGS_RAX(%rsp)
	cli
	GET_THREAD_INFO %r10
	testl	$ASM__TIF_ALLWORK_MASK, ASM_TI_flags(%r10)
	jnz	int_ret_from_sys_call
	andl	$ASM_TS_COMPAT_CLEAR, ASM_TI_status(%r10)
	.endm

	/*
	 * Entry work (tracing, seccomp, single-step) on a full frame laid out
	 * as for int 0x80: ax is -ENOSYS unless the tracer sets it. The
	 * tracer's changes to the number and to the six argument registers
	 * take effect; a number beyond the table skips the call with ax as the
	 * tracer left it. For the syscall entry (\cstar) the tracer sees the
	 * sixth argument in bp, and r9 keeps the user's bp, which goes back to
	 * bp for the exit.
	 */
	.macro COMPAT_ENTRY_WORK cstar=0
	.if \cstar
	movq	%rbp, PTREGS_R9(%rsp)
	movl	%r9d, %ebp
	.endif
	SAVE_FULL
	movq	$ASM_MINUS_ENOSYS, PTREGS_RAX(%rsp)
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	RESTORE_FULL
	.if \cstar
	movl	%ebp, %r9d		/* the sixth argument, as the tracer left it */
	movq	PTREGS_R9(%rsp), %rbp	/* the user's bp again */
	movq	$0, PTREGS_R9(%rsp)
	movq	%rbp, PTREGS_RBP(%rsp)
	.endif
	movq	PTREGS_RCX(%rsp), %rcx
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDI(%rsp), %rdi
	cmpq	$IA32_NR_syscalls - 1, %rax
	ja	int_ret_from_sys_call
	.endm

	.section .entry.text, "ax"

/* ------------------------------------------------------------ int 0x80 */

/*
 * Gate 0x80, an interrupt gate of privilege 3: interrupts are off, the
 * processor pushed ss, sp, flags, cs, ip on the task's stack.
 */
ENTRY ia32_syscall
	/*
	 * The gate leaves the alignment-check flag as user code set it: the
	 * call runs with user memory closed (the frame keeps the user's flags).
	 */
	USER_ACCESS_CLOSE
	swapgs
	sti
	COMPAT_SAVE_ARGS
	COMPAT_ENTRY_CHECKS ia32_tracesys
ia32_do_call:
	COMPAT_CALL
ia32_sysret:
	movq	%rax, PTREGS_RAX(%rsp)
	jmp	int_ret_from_sys_call

/* Entry work for int 0x80 and sysenter. */
ia32_tracesys:
	COMPAT_ENTRY_WORK
	jmp	ia32_do_call

/* A number beyond the table: -ENOSYS, and orig_ax 0. */
ia32_badsys:
	movq	$0, PTREGS_ORIG_RAX(%rsp)
	movq	$ASM_MINUS_ENOSYS, %rax
	jmp	ia32_sysret
END ia32_syscall

/*
 * A fault reading the sixth argument (the fix-up of READ_SIXTH_ARG, run on
 * the entry's frame with the access window still open): -EFAULT through
 * the full exit.
 */
ENTRY ia32_badarg_fault
	USER_ACCESS_CLOSE
ia32_badarg:
	movq	$ASM_MINUS_EFAULT, %rax
	jmp	ia32_sysret
END ia32_badarg_fault

/* ------------------------------------------------------------ sysenter */

/*
 * The processor arrives with interrupts off, no frame and the stack
 * pointer 0. The vDSO pushed cx, dx and bp and passes its stack pointer
 * in bp; the sixth argument lies at that address. The return goes to the
 * vDSO's return point (thread_info's sysenter_return), which pops them.
 */
ENTRY ia32_sysenter_target
	swapgs
	movq	%gs:kernel_stack, %rsp
	addq	$40, %rsp		/* the very top of the task's stack */
	sti
	movl	%ebp, %ebp		/* the user stack pointer */
	pushq	$ASM_USER_DS		/* ss */
	pushq	%rbp			/* sp */
	pushfq				/* flags: the user's, interrupts on */
	USER_ACCESS_CLOSE		/* sysenter keeps the user's AC: close */
	pushq	$ASM_USER32_CS		/* cs */
	GET_THREAD_INFO %r10
	movl	ASM_TI_sysenter_return(%r10), %r10d
	pushq	%r10			/* ip */
	COMPAT_SAVE_ARGS
	READ_SIXTH_ARG %rbp, %ebp, %ebp
	/*
	 * sysenter keeps the user's nested-task flag: the kernel runs
	 * without it (the frame keeps it for the return).
	 */
	testl	$ASM_X86_EFLAGS_NT, PTREGS_EFLAGS(%rsp)
	jz	1f
	pushq	$0x202
	popfq
1:	COMPAT_ENTRY_CHECKS ia32_tracesys
	COMPAT_CALL
	COMPAT_FAST_EXIT_CHECKS
	/*
	 * sysexit: ip from dx, sp from cx. The flags are loaded with
	 * interrupts off; sti's one-instruction delay covers sysexit.
	 */
	andl	$ASM_X86_EFLAGS_IF_CLEAR, PTREGS_EFLAGS(%rsp)
	movl	PTREGS_RIP(%rsp), %edx
	movl	PTREGS_RSP(%rsp), %ecx
	movq	PTREGS_RAX(%rsp), %rax
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDI(%rsp), %rdi
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	pushq	PTREGS_EFLAGS(%rsp)
	popfq
	/* As native_irq_enable_sysexit: back to compatibility mode. */
	swapgs
	sti
	sysexitl
END ia32_sysenter_target

/* ------------------------------------------------------------ syscall */

/*
 * syscall in compatibility mode: interrupts off, cx the return address,
 * r11 the user's flags, the stack still the user's. The second argument
 * comes in bp (cx is taken); the sixth lies at the user stack address.
 */
ENTRY ia32_cstar_target
	swapgs
	movl	%esp, %r8d		/* the user stack pointer */
	movq	%gs:kernel_stack, %rsp
	sti
	subq	$PTREGS_RIP, %rsp
	movl	%eax, %eax
	movq	%rdi, PTREGS_RDI(%rsp)
	movq	%rsi, PTREGS_RSI(%rsp)
	movq	%rdx, PTREGS_RDX(%rsp)
	movq	%rax, PTREGS_RAX(%rsp)
	movq	%rax, PTREGS_ORIG_RAX(%rsp)
	movl	%ecx, %ecx
	movq	%rcx, PTREGS_RIP(%rsp)
	movl	%ebp, %ecx		/* the second argument, where int 0x80 has it */
	movq	%rcx, PTREGS_RCX(%rsp)
	movq	$ASM_USER32_CS, PTREGS_CS(%rsp)
	movq	%r11, PTREGS_EFLAGS(%rsp)
	movq	%r8, PTREGS_RSP(%rsp)
	movq	$ASM_USER_DS, PTREGS_SS(%rsp)
	CLEAR_R8_R11
	READ_SIXTH_ARG %r8, %r8d, %r9d
	COMPAT_ENTRY_CHECKS cstar_tracesys
cstar_do_call:
	COMPAT_CALL sixth_in_r9=1
	COMPAT_FAST_EXIT_CHECKS
	/* sysret: ip from cx, flags from r11; bp is still the user's. */
	movl	PTREGS_RIP(%rsp), %ecx
	movq	PTREGS_EFLAGS(%rsp), %r11
	movq	PTREGS_RAX(%rsp), %rax
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDI(%rsp), %rdi
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	movl	PTREGS_RSP(%rsp), %esp
	/* As native_usergs_sysret32. */
	swapgs
	sysretl

/*
 * Entry work for syscall: the tracer sees the int 0x80 layout, the
 * second argument in cx and the sixth in bp.
 */
cstar_tracesys:
	COMPAT_ENTRY_WORK cstar=1
	COMPAT_CALL sixth_in_r9=1
	movq	%rax, PTREGS_RAX(%rsp)
	jmp	int_ret_from_sys_call
END ia32_cstar_target

/* ------------------------------------------------------------ stubs */

/*
 * Calls that need the full frame: entered by the table call (the frame
 * lies 16 bytes up: the return address and the alignment word), they
 * store bx, bp and r12..r15, call the handler and leave through the full
 * exit, so that a frame the handler replaced reaches the user whole.
 */
	.macro PTREGSCALL32 stub func
ENTRY \stub
	leaq	\func(%rip), %rax
	jmp	ia32_ptregs_common
END \stub
	.endm

	PTREGSCALL32 stub32_rt_sigreturn sys32_rt_sigreturn
	PTREGSCALL32 stub32_sigreturn sys32_sigreturn
	PTREGSCALL32 stub32_execve compat_sys_execve
	PTREGSCALL32 stub32_fork sys_fork
	PTREGSCALL32 stub32_vfork sys_vfork

/*
 * The 32-bit clone passes the thread pointer fourth and the child's TID
 * address fifth; sys_clone takes the TID address fourth (the thread
 * pointer is read from the saved si).
 */
ENTRY stub32_clone
	movl	%r8d, %ecx
	leaq	sys_clone(%rip), %rax
	jmp	ia32_ptregs_common
END stub32_clone

ENTRY ia32_ptregs_common
	addq	$16, %rsp
	SAVE_FULL
	subq	$8, %rsp
	call	*%rax
	addq	$8, %rsp
	movq	%rax, PTREGS_RAX(%rsp)
	RESTORE_FULL
	jmp	int_ret_from_sys_call
END ia32_ptregs_common

	.section .note.GNU-stack, "", @progbits
