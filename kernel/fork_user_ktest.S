/*
 * User-mode blobs for the process tests: entered with di = argument,
 * si = the data page; results go to the data page at the offsets the
 * tests read.
 */
#include <asm/user_blob.h>

	.section .rodata, "a"

/*
 * wait4(rdi, status, options, NULL), its result at dst of the data page:
 * status is an offset of the data page, or none for a null pointer.
 */
.macro WAIT4 dst, status=none, options=0
.ifc \status,none
	xorl	%esi, %esi
.else
	leaq	\status(%r12), %rsi
.endif
	movl	$\options, %edx
	xorl	%r10d, %r10d
	CALL	__NR_wait4, \dst
.endm

/*
 * fork, vfork, exit, kill and the wait calls:
 *   0 getpid            8 fork's result        16 wait4's result   24 status
 *  32 second fork      40 wait4's result       48 status (killed)
 *  56 vfork's result   64 the vfork child's pid, written through the shared memory
 *  72 wait4's result   80 status
 *  88 waitid's result  96 fourth fork         104 the last wait4 (no children)
 * 0x200 the waitid record
 */
	.globl blob_fork_wait, blob_fork_wait_end
blob_fork_wait:
	movq	%rsi, %r12
	movl	$39, %eax		/* getpid */
	syscall
	movq	%rax, 0(%r12)
	movq	%rax, %r13

	/* A child sees 0 and its parent's PID; it exits with 42. */
	movl	$57, %eax		/* fork */
	syscall
	testq	%rax, %rax
	jnz	1f
	movq	%rax, %rbx
	movl	$110, %eax		/* getppid */
	syscall
	movl	$1, %edi
	cmpq	%r13, %rax
	jne	9f
	testq	%rbx, %rbx
	jne	9f
	movl	$42, %edi
9:	movl	$60, %eax		/* exit */
	syscall
	ud2
1:	movq	%rax, 8(%r12)
	movq	%rax, %rdi
	WAIT4	16, 24

	/* A child that kills itself with SIGKILL. */
	movl	$57, %eax
	syscall
	testq	%rax, %rax
	jnz	2f
	movl	$39, %eax
	syscall
	movq	%rax, %rdi
	movl	$9, %esi
	movl	$62, %eax		/* kill(getpid(), SIGKILL) */
	syscall
3:	jmp	3b
2:	movq	%rax, 32(%r12)
	movq	$-1, %rdi
	WAIT4	40, 48

	/* vfork: the parent goes on only once the child exited (5). */
	movl	$58, %eax
	syscall
	testq	%rax, %rax
	jnz	4f
	movl	$39, %eax
	syscall
	movq	%rax, 64(%r12)		/* shared memory: the parent sees it */
	movl	$5, %edi
	movl	$60, %eax
	syscall
	ud2
4:	movq	%rax, 56(%r12)
	movq	%rax, %rdi
	WAIT4	72, 80

	/* waitid's record of an exit(3). */
	movl	$57, %eax
	syscall
	testq	%rax, %rax
	jnz	5f
	movl	$3, %edi
	movl	$60, %eax
	syscall
	ud2
5:	movq	%rax, 96(%r12)
	movl	$1, %edi		/* P_PID */
	movq	%rax, %rsi
	leaq	0x200(%r12), %rdx
	movl	$4, %r10d		/* WEXITED */
	xorl	%r8d, %r8d
	movl	$247, %eax
	syscall
	movq	%rax, 88(%r12)

	/* Nothing left to wait for. */
	movq	$-1, %rdi
	WAIT4	104

	movl	$231, %eax		/* exit_group(0) */
	xorl	%edi, %edi
	syscall
	ud2
blob_fork_wait_end:

/*
 * Bad input: flag words and PIDs the calls refuse.
 *   0 clone(CLONE_THREAD)      8 clone(CLONE_SIGHAND)    16 wait4 with bad options
 *  24 waitid without an event 32 waitid P_PID 0         40 waitid bad id type
 *  48 wait4 of a PID that is no child   56 wait4 with a status pointer into the kernel
 *  64 set_tid_address(kernel pointer) == getpid   72 getpid
 */
	.globl blob_bad_input, blob_bad_input_end
blob_bad_input:
	movq	%rsi, %r12
	movl	$56, %eax		/* clone(CLONE_THREAD, 0, 0, 0, 0) */
	movl	$0x10000, %edi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	xorl	%r8d, %r8d
	syscall
	movq	%rax, 0(%r12)
	movl	$56, %eax		/* clone(CLONE_SIGHAND) */
	movl	$0x800, %edi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	xorl	%r8d, %r8d
	syscall
	movq	%rax, 8(%r12)
	movq	$-1, %rdi		/* an option wait4 does not know */
	WAIT4	16, options=0x100
	xorl	%edi, %edi		/* waitid(P_ALL, 0, NULL, WNOHANG, NULL) */
	xorl	%esi, %esi
	xorl	%edx, %edx
	movl	$1, %r10d
	xorl	%r8d, %r8d
	movl	$247, %eax
	syscall
	movq	%rax, 24(%r12)
	movl	$1, %edi		/* waitid(P_PID, 0, NULL, WEXITED, NULL) */
	xorl	%esi, %esi
	xorl	%edx, %edx
	movl	$4, %r10d
	xorl	%r8d, %r8d
	movl	$247, %eax
	syscall
	movq	%rax, 32(%r12)
	movl	$9, %edi		/* waitid(9, 1, NULL, WEXITED, NULL) */
	movl	$1, %esi
	xorl	%edx, %edx
	movl	$4, %r10d
	xorl	%r8d, %r8d
	movl	$247, %eax
	syscall
	movq	%rax, 40(%r12)
	movl	$1, %edi		/* not a child */
	WAIT4	48
	/* A child reaped with its status aimed at the kernel: -EFAULT. */
	movl	$57, %eax
	syscall
	testq	%rax, %rax
	jnz	1f
	xorl	%edi, %edi
	movl	$60, %eax
	syscall
	ud2
1:	movq	%rax, %rdi
	movq	$0xffffffff81000000, %rsi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
	movq	%rax, 56(%r12)
	movq	$0xffffffff81000000, %rdi	/* set_tid_address never fails */
	movl	$218, %eax
	syscall
	movq	%rax, 64(%r12)
	movl	$39, %eax
	syscall
	movq	%rax, 72(%r12)
	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_bad_input_end:

/* fork + exit + wait, di times; then the instruction count in data[0]. */
	.globl blob_fork_bench, blob_fork_bench_end
blob_fork_bench:
	movq	%rsi, %r12
	movq	%rdi, %r13
	TSC_TO	%r14
1:	movl	$57, %eax
	syscall
	testq	%rax, %rax
	jnz	2f
	xorl	%edi, %edi
	movl	$60, %eax
	syscall
	ud2
2:	movq	%rax, %rdi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
	decq	%r13
	jnz	1b
	TSC_SINCE %r14, 0
	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_fork_bench_end:
