/*
 * A user-mode blob for the futex tests, entered with si = its data pages.
 * Words it waits on live at 0x800 and up in the first page; the second
 * page is the stack of the threads it makes. Results go to the offsets
 * kernel/futex_ktest.cpp reads.
 */
#include <asm/unistd_64.h>
	.section .rodata, "a"

#define WAIT_P		128	/* FUTEX_WAIT | FUTEX_PRIVATE_FLAG */
#define WAKE_P		129
#define REQUEUE_P	131
#define CMP_REQUEUE_P	132
#define WAKE_OP_P	133

/* CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD */
#define THREAD_FLAGS	0x10f00

#define W0	0x800	/* 0 */
#define W1	0x808	/* 5, the wake-op target */
#define W3	0x818	/* a thread waits here */
#define W4	0x820	/* the thread says it is done */
#define W5	0x828	/* a second thread waits here, requeued to W6 */
#define W6	0x830
#define W7	0x838	/* the second thread is done */
#define TS	0x840	/* a timespec */
#define HEAD	0x860	/* a robust-list head */
#define W8	0x880	/* a robust lock held by a thread that exits */
#define HEAD2	0x890	/* that thread's list head */
#define ENTRY	0x8b0	/* and its one entry */

/* futex(r12 + off, op, val, r10, r8, r9) -> result stored at dst(r12) */
.macro FUTEX off, op, val, dst
	movl	$__NR_futex, %eax
	leaq	\off(%r12), %rdi
	movl	$\op, %esi
	movl	$\val, %edx
	syscall
	movq	%rax, \dst(%r12)
.endm

/*
 * FUTEX, repeated with a yield between tries (200000 at the most) until
 * it returns 1: until the other thread is queued on the word at off. The
 * last result is stored at dst(r12).
 */
.macro FUTEX_UNTIL_ONE off, op, val, dst
	movl	$200000, %ebx
1:	movl	$__NR_futex, %eax
	leaq	\off(%r12), %rdi
	movl	$\op, %esi
	movl	$\val, %edx
	syscall
	cmpq	$1, %rax
	je	2f
	movl	$__NR_sched_yield, %eax
	syscall
	decl	%ebx
	jnz	1b
2:	movq	%rax, \dst(%r12)
.endm

/*
 * A thread of this process on the stack at stack(r12), starting at entry;
 * the caller goes on with the flags of the clone's result (negative: it
 * failed).
 */
.macro THREAD stack, entry
	movl	$__NR_clone, %eax
	movl	$THREAD_FLAGS, %edi
	leaq	\stack(%r12), %rsi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	xorl	%r8d, %r8d
	syscall
	testq	%rax, %rax
	jz	\entry
.endm

	.globl blob_futex, blob_futex_end
blob_futex:
	movq	%rsi, %r12
	movl	$5, W1(%r12)

	/* 0: the word differs: -EAGAIN */
	xorl	%r10d, %r10d
	FUTEX	W0, WAIT_P, 1, 0
	/* 8: a zero relative timeout: -ETIMEDOUT */
	movq	$0, TS(%r12)
	movq	$0, TS+8(%r12)
	leaq	TS(%r12), %r10
	FUTEX	W0, WAIT_P, 0, 8
	/* 16: a misaligned word: -EINVAL */
	FUTEX	W0+1, WAKE_P, 1, 16
	/* 24: FUTEX_WAIT with the real-time clock flag: -ENOSYS */
	xorl	%r10d, %r10d
	FUTEX	W0, 0x180, 0, 24
	/* 32: the old descriptor command, 40: a command above 12: -ENOSYS */
	FUTEX	W0, 2, 0, 32
	FUTEX	W0, 13, 0, 40
	/* 48: a wake with nobody waiting: 0 */
	FUTEX	W0, WAKE_P, 1, 48
	/* 56: wake-op adding 3 to W1 and comparing its old value with 5 */
	movl	$1, %r10d
	leaq	W1(%r12), %r8
	movl	$0x10003005, %r9d	/* ADD, CMP_EQ, operand 3, argument 5 */
	FUTEX	W0, WAKE_OP_P, 1, 56
	movl	W1(%r12), %eax
	movq	%rax, 64(%r12)
	/* 72: comparison 6 sets W1 to 9 and fails with -ENOSYS */
	movl	$0x06009000, %r9d	/* SET, comparison 6, operand 9 */
	FUTEX	W0, WAKE_OP_P, 1, 72
	movl	W1(%r12), %eax
	movq	%rax, 80(%r12)
	/* 88: compare-requeue with a value W0 does not hold: -EAGAIN */
	movl	$1, %r10d
	leaq	W1(%r12), %r8
	movl	$99, %r9d
	FUTEX	W0, CMP_REQUEUE_P, 1, 88
	/* 96, 104: robust list of the wrong and the right size */
	movl	$__NR_set_robust_list, %eax
	leaq	HEAD(%r12), %rdi
	movl	$16, %esi
	syscall
	movq	%rax, 96(%r12)
	leaq	HEAD(%r12), %rax
	movq	%rax, HEAD(%r12)	/* an empty list points at itself */
	movl	$__NR_set_robust_list, %eax
	leaq	HEAD(%r12), %rdi
	movl	$24, %esi
	syscall
	movq	%rax, 104(%r12)
	/* 112: get_robust_list(0, &head at 120, &len at 128) */
	movl	$__NR_get_robust_list, %eax
	xorl	%edi, %edi
	leaq	120(%r12), %rsi
	leaq	128(%r12), %rdx
	syscall
	movq	%rax, 112(%r12)
	/* 136: a kernel address: -EFAULT */
	movl	$__NR_futex, %eax
	movabsq	$0xffff880000000000, %rdi
	movl	$WAKE_P, %esi
	movl	$1, %edx
	syscall
	movq	%rax, 136(%r12)
	/* 144: nanoseconds out of range: -EINVAL */
	movq	$0, TS(%r12)
	movq	$1000000000, TS+8(%r12)
	leaq	TS(%r12), %r10
	FUTEX	W0, WAIT_P, 0, 144

	/* A thread that waits on W3, then tells us through W4. */
	THREAD	0x1ff0, waiter_thread
	movq	%rax, 152(%r12)		/* the parent only: both share the page */
	js	done
	/* 168: wake it once it is queued (the wake counts one) */
	FUTEX_UNTIL_ONE	W3, WAKE_P, 1, 168
	call	wait_w4

	/* A second thread on W5, moved to W6 by a requeue, woken there. */
	THREAD	0x1800, requeued_thread
	js	done
	/* 184: requeue (no wake, one moved) until it is moved */
	movl	$1, %r10d
	leaq	W6(%r12), %r8
	xorl	%r9d, %r9d
	FUTEX_UNTIL_ONE	W5, CMP_REQUEUE_P, 0, 184
	/* 192: a wake on W5 finds nobody now; 200: one on W6 wakes it */
	FUTEX	W5, WAKE_P, 1, 192
	FUTEX	W6, WAKE_P, 1, 200
	call	wait_w7

	/* A thread that exits holding a robust lock with waiters. */
	THREAD	0x1400, robust_thread
	js	done
	/* 224: the word once the owner is gone */
	movl	$200000, %ebx
1:	movl	W8(%r12), %eax
	testl	$0x40000000, %eax
	jnz	2f
	movl	$__NR_sched_yield, %eax
	syscall
	decl	%ebx
	jnz	1b
2:	movl	W8(%r12), %eax
	movq	%rax, 224(%r12)

done:
	movq	$1, 240(%r12)
	movl	$__NR_exit_group, %eax
	xorl	%edi, %edi
	syscall
	ud2

/*
 * name: a routine that waits (bounded: 50 waits of 0.1 s) until the word
 * at word is set.
 */
.macro WAIT_UNTIL_SET name, word
\name:
	movl	$50, %ebx
1:	cmpl	$0, \word(%r12)
	jne	2f
	movq	$0, TS(%r12)
	movq	$100000000, TS+8(%r12)
	leaq	TS(%r12), %r10
	movl	$__NR_futex, %eax
	leaq	\word(%r12), %rdi
	movl	$WAIT_P, %esi
	xorl	%edx, %edx
	syscall
	decl	%ebx
	jnz	1b
2:	ret
.endm

WAIT_UNTIL_SET wait_w4, W4
WAIT_UNTIL_SET wait_w7, W7

/*
 * name: a thread that waits on the word at wait (its result at waited),
 * then sets the word at done, wakes one waiter there (the result at woke)
 * and exits.
 */
.macro WAIT_THEN_SIGNAL name, wait, waited, done, woke
\name:
	xorl	%r10d, %r10d
	FUTEX	\wait, WAIT_P, 0, \waited
	movl	$1, \done(%r12)
	FUTEX	\done, WAKE_P, 1, \woke
	movl	$__NR_exit, %eax
	xorl	%edi, %edi
	syscall
	ud2
.endm

/* 160: what the wait on W3 returned. */
WAIT_THEN_SIGNAL waiter_thread, W3, 160, W4, 176

/* 208: what the wait on W5 returned after the requeue and wake. */
WAIT_THEN_SIGNAL requeued_thread, W5, 208, W7, 216
/* Takes W8 (its thread id with the waiters bit), lists it and exits. */
robust_thread:
	movl	$186, %eax		/* gettid */
	syscall
	orl	$0x80000000, %eax
	movl	%eax, W8(%r12)
	leaq	ENTRY(%r12), %rax
	movq	%rax, HEAD2(%r12)		/* list.next */
	movq	$(W8 - ENTRY), HEAD2+8(%r12)	/* futex_offset */
	movq	$0, HEAD2+16(%r12)		/* list_op_pending */
	leaq	HEAD2(%r12), %rax
	movq	%rax, ENTRY(%r12)		/* back to the head */
	movl	$__NR_set_robust_list, %eax
	leaq	HEAD2(%r12), %rdi
	movl	$24, %esi
	syscall
	movl	$__NR_exit, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_futex_end:
