/*
 * A user-mode blob for the CPU-time tests, entered with si = its data
 * page: it arms ITIMER_VIRTUAL with its signal blocked and spins in user
 * mode until the signal is pending, reading the process CPU-time clock
 * before and after. Results go to the offsets
 * kernel/time/posix-timers_ktest.cpp reads.
 */
#include <asm/user_blob.h>
	.section .rodata, "a"

#define TS0	0x800	/* process CPU time before */
#define TS1	0x810	/* and after */
#define SET	0x820	/* signals to block */
#define PEND	0x828	/* pending set */
#define ITV	0x840	/* the itimerval set */
#define CUR	0x860	/* the itimerval read back */

	.globl blob_cputime, blob_cputime_end
blob_cputime:
	movq	%rsi, %r12
	/* 0: the process CPU-time clock */
	movl	$2, %edi
	leaq	TS0(%r12), %rsi
	CALL	__NR_clock_gettime, 0
	/* 8: block SIGVTALRM (26) */
	movq	$(1 << 25), %rax
	movq	%rax, SET(%r12)
	xorl	%edi, %edi
	leaq	SET(%r12), %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigprocmask, 8
	/* 16: ITIMER_VIRTUAL, 20 ms, one-shot */
	movq	$20000, %rax
	movq	%rax, ITV+24(%r12)
	movl	$1, %edi
	leaq	ITV(%r12), %rsi
	xorl	%edx, %edx
	CALL	__NR_setitimer, 16

	/* Spin in user mode until SIGVTALRM is pending, bounded. */
	xorl	%r13d, %r13d
1:	movl	$200000, %ecx
2:	decl	%ecx
	jnz	2b
	leaq	PEND(%r12), %rdi
	movl	$8, %esi
	movl	$__NR_rt_sigpending, %eax
	syscall
	btq	$25, PEND(%r12)
	jc	3f
	incq	%r13
	cmpq	$100000, %r13
	jb	1b
3:	/* 24: rounds spun; 32: the pending set */
	movq	%r13, 24(%r12)
	movq	PEND(%r12), %rax
	movq	%rax, 32(%r12)
	/* 40: the clock again; 48: the timer read back */
	movl	$2, %edi
	leaq	TS1(%r12), %rsi
	CALL	__NR_clock_gettime, 40
	movl	$1, %edi
	leaq	CUR(%r12), %rsi
	CALL	__NR_getitimer, 48

	movq	$1, 56(%r12)
	movl	$__NR_exit_group, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_cputime_end:
