/*
 * Kernel entry and exit paths. Present form: the first run of a new kernel
 * thread. The system-call, interrupt and exception paths come with the
 * entry code.
 */
#define TIF_FORK	18
#define TI_flags	16
/* Offsets in struct pt_regs. */
#define R15	0
#define R14	8
#define R13	16
#define R12	24
#define RBP	32
#define RBX	40
#define CS	136

	.text
/*
 * Entered from the context switch with %rsp at the new task's register
 * frame, %rdi the task switched away from and %r8 the new task's
 * thread_info.
 */
	.globl ret_from_fork
	.type ret_from_fork, @function
ret_from_fork:
	lock btrl $TIF_FORK, TI_flags(%r8)
	pushq	$0x0002
	popfq
	/* The frame is 168 bytes below a 16 KiB boundary: realign for calls. */
	subq	$8, %rsp
	call	schedule_tail
	addq	$8, %rsp
	movq	R15(%rsp), %r15
	movq	R14(%rsp), %r14
	movq	R13(%rsp), %r13
	movq	R12(%rsp), %r12
	movq	RBP(%rsp), %rbp
	movq	RBX(%rsp), %rbx
	testb	$3, CS(%rsp)
	jnz	1f
	/* A kernel thread: the function in %rbx, its argument in %rbp. */
	subq	$8, %rsp
	movq	%rbp, %rdi
	call	*%rbx
	/*
	 * The function returned: it would have loaded a user program into
	 * this task, and the return would enter it.
	 */
1:	call	ret_from_fork_to_user
	ud2
	.size ret_from_fork, . - ret_from_fork

	.section .note.GNU-stack, "", @progbits
