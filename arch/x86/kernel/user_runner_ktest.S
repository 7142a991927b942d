/*
 * User-mode blobs for the system-call tests. Each is position-independent
 * and entered with di = argument, si = its data page; results go to the
 * data page at the offsets the test reads.
 */
#include <asm/user_blob.h>

	.section .rodata, "a"

/* exit_group(0), never to return. */
.macro EXIT_GROUP_0
	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
.endm

/*
 * rt_sigaction(SIGUSR1, act, NULL, 8) with act built at 0x100 of the data
 * page (r12): the handler, the flags in ax, the restorer (none when left
 * out). Clobbers cx.
 */
.macro SIGUSR1_ACTION handler, restorer
	leaq	\handler(%rip), %rcx
	movq	%rcx, 0x100(%r12)
	movq	%rax, 0x108(%r12)
	.ifb \restorer
	movq	$0, 0x110(%r12)
	.else
	leaq	\restorer(%rip), %rcx
	movq	%rcx, 0x110(%r12)
	.endif
	movq	$0, 0x118(%r12)
	movl	$13, %eax
	movl	$10, %edi
	leaq	0x100(%r12), %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	syscall
.endm

/* A handler's way back: rt_sigreturn. */
.macro SIGRETURN
	movl	$15, %eax
	syscall
	ud2
.endm

/* Bounds, register preservation, arch_prctl, then exit_group(7). */
	.globl blob_syscalls, blob_syscalls_end
blob_syscalls:
	movq	%rsi, %r12
	CALL	511, 0		/* the last 64-bit slot: no call */
	CALL	512, 8		/* an x32 slot while x32 is off */
	movl	$0x40000027, %eax	/* getpid with the x32 bit */
	syscall
	movq	%rax, 16(%r12)
	movq	$-1, %rax
	syscall
	movq	%rax, 24(%r12)
	movq	$0x100000027, %rax	/* getpid's number with high bits */
	syscall
	movq	%rax, 32(%r12)
	/* Registers the call must give back. */
	movq	$0x1111, %rbx
	movq	$0x2222, %rbp
	movq	$0x3333, %r13
	movq	$0x4444, %r14
	movq	$0x5555, %r15
	movq	$0x6666, %rdi
	movq	$0x7777, %rsi
	movq	$0x8888, %rdx
	movq	$0x9999, %r8
	movq	$0xaaaa, %r9
	movq	$0xbbbb, %r10
	movq	%rsp, 40(%r12)
	movl	$511, %eax
	syscall
2:	movq	%rcx, 48(%r12)		/* the return address */
	movq	%rbx, 56(%r12)
	movq	%rbp, 64(%r12)
	movq	%r13, 72(%r12)
	movq	%r14, 80(%r12)
	movq	%r15, 88(%r12)
	movq	%rdi, 96(%r12)
	movq	%rsi, 104(%r12)
	movq	%rdx, 112(%r12)
	movq	%r8, 120(%r12)
	movq	%r9, 128(%r12)
	movq	%r10, 136(%r12)
	movq	%rsp, 144(%r12)
	leaq	2b(%rip), %rax
	movq	%rax, 152(%r12)
	/* arch_prctl: FS base set through a descriptor, read back. */
	movq	$0x1234, 0x800(%r12)
	movl	$0x1002, %edi
	leaq	0x800(%r12), %rsi
	CALL	__NR_arch_prctl, 160
	movq	%fs:0, %rax
	movq	%rax, 168(%r12)
	movl	$0x1003, %edi
	leaq	176(%r12), %rsi
	CALL	__NR_arch_prctl, 184
	/* A kernel address and an unmapped one for the result: -EFAULT. */
	movl	$0x1003, %edi
	movq	$0xffffffff81000000, %rsi
	CALL	__NR_arch_prctl, 192
	movl	$0x1003, %edi
	leaq	4096(%r12), %rsi
	CALL	__NR_arch_prctl, 200
	/* A base at the end of user space: -EPERM; an unknown code: -EINVAL. */
	movl	$0x1002, %edi
	movq	$0x7ffffffff000, %rsi
	CALL	__NR_arch_prctl, 208
	movl	$0x1005, %edi
	CALL	__NR_arch_prctl, 216
	/* A 64-bit FS base goes through the base register. */
	movq	$0x100000000, %rsi
	movl	$0x1002, %edi
	CALL	__NR_arch_prctl, 224
	movl	$158, %eax
	movl	$0x1003, %edi
	leaq	232(%r12), %rsi
	syscall
	movq	$1, 240(%r12)		/* reached the end */
	movl	$231, %eax
	movl	$7, %edi
	syscall
	ud2
blob_syscalls_end:

/*
 * di getpid round trips between two time-stamp reads: the difference
 * (instructions under -icount) goes to the data page's first word.
 */
	.globl blob_getpid_loop, blob_getpid_loop_end
blob_getpid_loop:
	movq	%rsi, %r12
	movq	%rdi, %r13
	TSC_TO	%r14
1:	movl	$39, %eax
	syscall
	decq	%r13
	jnz	1b
	TSC_SINCE %r14, 0
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_getpid_loop_end:

/* Touches the page after its data: the fault ends the task. */
	.globl blob_fault, blob_fault_end
blob_fault:
	movq	$1, 0(%rsi)
	movq	4096(%rsi), %rax
	movq	$2, 0(%rsi)
	ud2
blob_fault_end:

/*
 * A handler for SIGUSR1 (rt_sigaction with SA_SIGINFO | SA_RESTORER | di),
 * then kill(getpid(), SIGUSR1) with known values in the registers the
 * handler clobbers; what comes back after sigreturn is stored. Offsets:
 *   0 rt_sigaction  8 kill  16.. registers after the return
 *   96 signal number in di  104 si_signo  112 sp & 15 at entry
 *   120 the saved mask  128 uc_mcontext.r8  136 reached the end
 *   144 xmm0 after the return  152 fpstate & 63 (-1 without one)
 *   160 xmm0 in the frame's FP image  168 xmm0 in the handler
 */
	.globl blob_signal, blob_signal_end
blob_signal:
	movq	%rsi, %r12
	movq	$0x04000004, %rax
	orq	%rdi, %rax
	SIGUSR1_ACTION sig_handler, sig_restorer
	movq	%rax, 0(%r12)
	movl	$39, %eax
	syscall
	movq	%rax, %r13
	movq	$0x1111, %rbx
	movq	$0x2222, %rbp
	movq	$0x4444, %r14
	movq	$0x5555, %r15
	movq	$0x8888, %r8
	movq	$0x9999, %r9
	movq	$0xaaaa, %r10
	movq	$0xdddd, %rdx
	movq	$0x0123456789abcdef, %rax
	movq	%rax, %xmm0
	movq	%rsp, 0x180(%r12)
	movq	%r13, %rdi
	movl	$10, %esi
	CALL	__NR_kill, 8		/* kill(getpid(), SIGUSR1) */
	movq	%rbx, 16(%r12)
	movq	%rbp, 24(%r12)
	movq	%r14, 32(%r12)
	movq	%r15, 40(%r12)
	movq	%r8, 48(%r12)
	movq	%r9, 56(%r12)
	movq	%r10, 64(%r12)
	movq	%rdx, 72(%r12)
	movq	%xmm0, %rax
	movq	%rax, 144(%r12)
	movq	%rsp, 80(%r12)
	movq	%r12, 88(%r12)
	movq	$1, 136(%r12)
	EXIT_GROUP_0

sig_handler:
	movq	%rdi, 96(%r12)
	movl	(%rsi), %eax
	movq	%rax, 104(%r12)
	movq	%rsp, %rax
	andq	$15, %rax
	movq	%rax, 112(%r12)
	movq	296(%rdx), %rax		/* uc_sigmask */
	movq	%rax, 120(%r12)
	movq	40(%rdx), %rax		/* uc_mcontext.r8 */
	movq	%rax, 128(%r12)
	movq	%xmm0, %rax
	movq	%rax, 168(%r12)
	movq	$-1, 152(%r12)
	movq	224(%rdx), %rcx		/* uc_mcontext.fpstate */
	testq	%rcx, %rcx
	jz	1f
	movq	%rcx, %rax
	andq	$63, %rax
	movq	%rax, 152(%r12)
	movq	160(%rcx), %rax		/* the image's xmm0 */
	movq	%rax, 160(%r12)
1:	movq	$-1, %rax
	movq	%rax, %xmm0
	movq	$-1, %rbx
	movq	$-1, %rbp
	movq	$-1, %r14
	movq	$-1, %r15
	movq	$-1, %r8
	movq	$-1, %r9
	movq	$-1, %r10
	ret

sig_restorer:
	SIGRETURN
blob_signal_end:

/*
 * A wait4 interrupted by a signal: the child of a fork sends the parent
 * SIGUSR1 until the parent's handler reports that a signal found it in its
 * first wait, then exits. (A signal that lands before the parent blocks is
 * handled before the wait and proves nothing, so the child does not guess
 * at when the parent is blocked.) The handler is installed with
 * SA_RESTORER | SA_SIGINFO | di. With SA_RESTART the wait is re-issued
 * and reaps the child (its PID); without, it returns -EINTR and a second
 * wait reaps it. Offsets:
 *   0 the first wait's result  8 handler ran  16 fork result
 *   24 the second wait's result  0x48 the parent is about to wait
 *   0x50 a signal interrupted the first wait
 */
	.globl blob_restart, blob_restart_end
blob_restart:
	movq	%rsi, %r12
	movq	$0x04000004, %rax
	orq	%rdi, %rax
	SIGUSR1_ACTION restart_handler, sig_restorer2
	movl	$57, %eax		/* fork */
	syscall
	testq	%rax, %rax
	jz	restart_child
	movq	%rax, 16(%r12)
	movq	$1, 0x48(%r12)
	movl	$61, %eax		/* wait4(-1, NULL, 0, NULL) */
	movq	$-1, %rdi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
restart_wait:
	syscall
	movq	%rax, 0(%r12)
	/*
	 * The child, if the first wait did not reap it. A signal the child
	 * sent before it saw 0x50 set may still arrive: wait again then.
	 */
1:	movl	$61, %eax
	movq	$-1, %rdi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	syscall
	cmpq	$-4, %rax		/* -EINTR */
	je	1b
	movq	%rax, 24(%r12)
	EXIT_GROUP_0

restart_child:
1:	movl	$24, %eax		/* sched_yield until the parent is about to wait */
	syscall
	cmpq	$0, 0x48(%r12)
	je	1b
2:	movl	$110, %eax		/* kill(getppid(), SIGUSR1) */
	syscall
	movq	%rax, %rdi
	movl	$62, %eax
	movl	$10, %esi
	syscall
	movl	$24, %eax		/* let the parent run */
	syscall
	cmpq	$0, 0x50(%r12)
	je	2b
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2

/*
 * The interrupted address in the frame tells where the signal found the
 * parent: at the wait's syscall instruction when the call is to be
 * re-issued, just after it when it returns -EINTR.
 */
restart_handler:
	movq	$1, 8(%r12)
	movq	168(%rdx), %rax		/* uc_mcontext.rip */
	leaq	restart_wait(%rip), %rcx
	cmpq	%rcx, %rax
	je	1f
	addq	$2, %rcx
	cmpq	%rcx, %rax
	jne	2f
1:	movq	$1, 0x50(%r12)
2:	ret

sig_restorer2:
	SIGRETURN
blob_restart_end:

/* getpid by its x32 number and by its own: 0 and 8 of the data page. */
	.globl blob_x32_getpid, blob_x32_getpid_end
blob_x32_getpid:
	movq	%rsi, %r12
	movl	$0x40000027, %eax
	syscall
	movq	%rax, 0(%r12)
	CALL	__NR_getpid, 8
	EXIT_GROUP_0
blob_x32_getpid_end:

/*
 * Bad signal returns and frames, by di: 0 a frame on an unmapped page,
 * 1 a frame whose ip is not canonical, 2 a frame with the kernel's code
 * selector, 3 a handler without a restorer, 4 a frame whose FP area is a
 * kernel address: each must end the task with SIGSEGV. 5: a frame whose
 * FP image at 0x100 is all ones (no valid descriptor, every reserved
 * MXCSR bit set): only its legacy part is taken, masked, and the task goes
 * on. 0(%rsi) is set to 1 first, 8(%rsi) if the task went on.
 */
	.globl blob_bad_frames, blob_bad_frames_end
blob_bad_frames:
	movq	%rsi, %r12
	movq	$1, 0(%r12)
	cmpq	$3, %rdi
	je	bad_no_restorer
	cmpq	$0, %rdi
	jne	1f
	leaq	4096+8(%r12), %rsp	/* the unmapped page after the data */
	jmp	bad_sigreturn
1:	/* A frame at 0x800 of the data page: sp, ip, flags and cs. */
	leaq	0x800(%r12), %rbx
	movq	$2, 8+16+8(%rbx)		/* uc_stack.ss_flags = SS_DISABLE */
	leaq	0x400(%r12), %rax
	movq	%rax, 8+40+120(%rbx)		/* sp */
	movq	$0x202, 8+40+136(%rbx)		/* flags */
	movw	$0x33, 8+40+144(%rbx)		/* cs */
	leaq	bad_after(%rip), %rax
	movq	%rax, 8+40+128(%rbx)		/* ip */
	cmpq	$4, %rdi
	jne	4f
	movabsq	$0xffff880000000000, %rax
	movq	%rax, 8+40+184(%rbx)		/* fpstate */
	jmp	3f
4:	cmpq	$5, %rdi
	jne	5f
	movq	%r12, 8+40+32(%rbx)		/* r12, which bad_after uses */
	leaq	0x100(%r12), %rdi
	movq	%rdi, 8+40+184(%rbx)
	movl	$512, %ecx
	movb	$0xff, %al
	cld
	rep stosb
	jmp	3f
5:	cmpq	$1, %rdi
	jne	2f
	movabsq	$0x8000000000000000, %rax
	movq	%rax, 8+40+128(%rbx)
	jmp	3f
2:	movw	$0x10, 8+40+144(%rbx)
3:	leaq	8(%rbx), %rsp
bad_sigreturn:
	movl	$15, %eax
	syscall
bad_after:
	movq	$1, 8(%r12)
	EXIT_GROUP_0

bad_no_restorer:
	movl	$4, %eax			/* SA_SIGINFO, no SA_RESTORER */
	SIGUSR1_ACTION bad_after		/* a handler, never to run */
	movl	$39, %eax
	syscall
	movq	%rax, %rdi
	movl	$62, %eax
	movl	$10, %esi
	syscall
	jmp	bad_after
blob_bad_frames_end:

/*
 * Port access: ioperm grants port 0x80 and the out to it works; bad
 * ranges and levels are refused; iopl 3 then back to 0; once the grant is
 * withdrawn the same out faults and ends the task. Offsets: 0 grant,
 * 8 the out ran, 16 ioperm(65535, 2), 24 iopl(4), 32 iopl(3), 40 iopl(0),
 * 48 withdraw, 56 the denied out ran (must stay 0).
 */
	.globl blob_ioperm, blob_ioperm_end
blob_ioperm:
	movq	%rsi, %r12
	movl	$0x80, %edi
	movl	$1, %esi
	movl	$1, %edx
	CALL	__NR_ioperm, 0
	outb	%al, $0x80
	movq	$1, 8(%r12)
	movl	$65535, %edi
	movl	$2, %esi
	movl	$1, %edx
	CALL	__NR_ioperm, 16
	movl	$4, %edi
	CALL	__NR_iopl, 24
	movl	$3, %edi
	CALL	__NR_iopl, 32
	xorl	%edi, %edi
	CALL	__NR_iopl, 40
	movl	$0x80, %edi
	movl	$1, %esi
	xorl	%edx, %edx
	CALL	__NR_ioperm, 48
	outb	%al, $0x80
	movq	$1, 56(%r12)
	EXIT_GROUP_0
blob_ioperm_end:

	.section .note.GNU-stack, "", @progbits
