/*
 * A user-mode blob for the signal-call tests, entered with si = its data
 * page. Records it passes live at 0x800 and up; results go to the offsets
 * kernel/signal_user_ktest.cpp reads.
 */
#include <asm/user_blob.h>
	.section .rodata, "a"

#define ACT	0x800	/* a sigaction */
#define SET	0x820	/* a signal set */
#define OLD	0x828	/* the old set / pending set */
#define STK	0x840	/* a stack_t */
#define INFO	0x880	/* a siginfo, 128 bytes */
#define OUT	0x900	/* a siginfo written by the kernel */
#define TS	0x980	/* a timespec of zero */

	.globl blob_sigcalls, blob_sigcalls_end
blob_sigcalls:
	movq	%rsi, %r12
	CALL	__NR_getpid, 0x700
	movq	%rax, %r13			/* pid */
	CALL	__NR_gettid, 0x708
	movq	%rax, %r14			/* tid */

	/* 0: kill with signal 65: -EINVAL; 8: a pid nobody has: -ESRCH */
	movq	%r13, %rdi
	movl	$65, %esi
	CALL	__NR_kill, 0
	movl	$0x3ffffff, %edi
	movl	$10, %esi
	CALL	__NR_kill, 8
	/* 16: tgkill with a thread of another group: -ESRCH */
	leaq	1000(%r13), %rdi
	movq	%r14, %rsi
	xorl	%edx, %edx
	CALL	__NR_tgkill, 16
	/* 24: tgkill with tgid 0, 32: tkill with tid -1: -EINVAL */
	xorl	%edi, %edi
	movq	%r14, %rsi
	xorl	%edx, %edx
	CALL	__NR_tgkill, 24
	movq	$-1, %rdi
	xorl	%esi, %esi
	CALL	__NR_tkill, 32
	/* 40: tgkill of oneself with signal 0: 0 */
	movq	%r13, %rdi
	movq	%r14, %rsi
	xorl	%edx, %edx
	CALL	__NR_tgkill, 40

	/* 48: an action for SIGKILL: -EINVAL; 56: asking for it: 0 */
	movq	$1, ACT(%r12)			/* SIG_IGN */
	movl	$9, %edi
	leaq	ACT(%r12), %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigaction, 48
	movl	$9, %edi
	xorl	%esi, %esi
	leaq	ACT(%r12), %rdx
	movl	$8, %r10d
	CALL	__NR_rt_sigaction, 56
	/* 64: a set size of 4: -EINVAL */
	movl	$10, %edi
	xorl	%esi, %esi
	leaq	ACT(%r12), %rdx
	movl	$4, %r10d
	CALL	__NR_rt_sigaction, 64
	/* 72: an action at a kernel address: -EFAULT */
	movl	$10, %edi
	movabsq	$0xffff880000000000, %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigaction, 72

	/* 80: block SIGKILL and SIGUSR1; 88: the mask read back */
	movq	$0x300, SET(%r12)		/* SIGKILL (9) and SIGUSR1 (10) */
	xorl	%edi, %edi			/* SIG_BLOCK */
	leaq	SET(%r12), %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigprocmask, 80
	xorl	%edi, %edi
	xorl	%esi, %esi
	leaq	OLD(%r12), %rdx
	movl	$8, %r10d
	CALL	__NR_rt_sigprocmask, 88
	movq	OLD(%r12), %rax
	movq	%rax, 96(%r12)
	/* 104: an unknown how: -EINVAL; 112: an unmapped set: -EFAULT */
	movl	$7, %edi
	leaq	SET(%r12), %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigprocmask, 104
	xorl	%edi, %edi
	movl	$0x10, %esi
	xorl	%edx, %edx
	movl	$8, %r10d
	CALL	__NR_rt_sigprocmask, 112

	/* 120: SI_USER information queued to pid 1: -EPERM */
	movl	$0, INFO+8(%r12)		/* si_code SI_USER */
	movl	$1, %edi
	movl	$10, %esi
	leaq	INFO(%r12), %rdx
	CALL	__NR_rt_sigqueueinfo, 120
	/* 128: to oneself with a user code (-1) and a value: 0 */
	movl	$-1, INFO+8(%r12)
	movl	$0x5a5a, INFO+24(%r12)		/* si_int */
	movq	%r13, %rdi
	movl	$10, %esi
	leaq	INFO(%r12), %rdx
	CALL	__NR_rt_sigqueueinfo, 128
	/* 136: pending (SIGUSR1 is blocked, so it shows) */
	leaq	OLD(%r12), %rdi
	movl	$8, %esi
	CALL	__NR_rt_sigpending, 136
	movq	OLD(%r12), %rax
	movq	%rax, 144(%r12)
	/* 152: wait for it with a zero timeout: 10; 160, 168: its code and value */
	movq	$0x200, SET(%r12)
	movq	$0, TS(%r12)
	movq	$0, TS+8(%r12)
	leaq	SET(%r12), %rdi
	leaq	OUT(%r12), %rsi
	leaq	TS(%r12), %rdx
	movl	$8, %r10d
	CALL	__NR_rt_sigtimedwait, 152
	movslq	OUT+8(%r12), %rax
	movq	%rax, 160(%r12)
	movslq	OUT+24(%r12), %rax
	movq	%rax, 168(%r12)
	/* 176: again, nothing left: -EAGAIN */
	leaq	SET(%r12), %rdi
	leaq	OUT(%r12), %rsi
	leaq	TS(%r12), %rdx
	movl	$8, %r10d
	CALL	__NR_rt_sigtimedwait, 176

	/* 184: an alternate stack of 2047 bytes: -ENOMEM; 192: 2048: 0 */
	leaq	0x400(%r12), %rax
	movq	%rax, STK(%r12)
	movl	$0, STK+8(%r12)
	movq	$2047, STK+16(%r12)
	leaq	STK(%r12), %rdi
	xorl	%esi, %esi
	CALL	__NR_sigaltstack, 184
	movq	$2048, STK+16(%r12)
	leaq	STK(%r12), %rdi
	xorl	%esi, %esi
	CALL	__NR_sigaltstack, 192
	/* 200: flags 4: -EINVAL */
	movl	$4, STK+8(%r12)
	leaq	STK(%r12), %rdi
	xorl	%esi, %esi
	CALL	__NR_sigaltstack, 200
	/* 208: read back: 216 base, 224 flags, 232 size */
	xorl	%edi, %edi
	leaq	STK(%r12), %rsi
	CALL	__NR_sigaltstack, 208
	movq	STK(%r12), %rax
	movq	%rax, 216(%r12)
	movslq	STK+8(%r12), %rax
	movq	%rax, 224(%r12)
	movq	STK+16(%r12), %rax
	movq	%rax, 232(%r12)

	/* 248: kill of process group -INT_MIN: -ESRCH */
	movl	$0x80000000, %edi
	movl	$10, %esi
	CALL	__NR_kill, 248

	movq	$1, 240(%r12)
	movl	$__NR_exit_group, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_sigcalls_end:
