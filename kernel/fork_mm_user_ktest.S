/*
 * User-mode blobs for the address-space tests of fork: entered with
 * di = argument, si = the data pages (shared by every task the blob makes);
 * results go to the data pages at the offsets the tests read.
 */
	.section .rodata, "a"

/*
 * Copy-on-write after fork, on private memory below the stack pointer:
 *   0 the parent's slot after both wrote   8 the child's slot after both wrote
 *  16 the untouched slot as the child sees it   24 wait4's result
 *  32 the child's status
 */
	.globl blob_fork_cow, blob_fork_cow_end
blob_fork_cow:
	movq	%rsi, %r12
	movq	$0x1111, -256(%rsp)	/* present before the fork */
	movq	$0x5555, -512(%rsp)
	movl	$57, %eax		/* fork */
	syscall
	testq	%rax, %rax
	jnz	1f
	movq	$0x2222, -256(%rsp)
	movq	-256(%rsp), %rax
	movq	%rax, 8(%r12)
	movq	-512(%rsp), %rax
	movq	%rax, 16(%r12)
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
1:	movq	$0x3333, -256(%rsp)
	movq	%rax, %rdi		/* wait4(child, status, 0, NULL) */
	leaq	32(%r12), %rsi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
	movq	%rax, 24(%r12)
	movq	-256(%rsp), %rax
	movq	%rax, 0(%r12)
	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_fork_cow_end:

/*
 * di rounds of fork, a child that touches a page and exits, and the
 * parent's wait:
 *   0 rounds whose wait returned the child with status 0   8 the first failure
 */
	.globl blob_fork_many, blob_fork_many_end
blob_fork_many:
	movq	%rsi, %r12
	movq	%rdi, %r13
	movq	$1, -256(%rsp)
1:	testq	%r13, %r13
	jz	3f
	movl	$57, %eax
	syscall
	testq	%rax, %rax
	jnz	2f
	movq	$2, -256(%rsp)		/* a private copy of the stack page */
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
2:	js	4f
	movq	%rax, %rbx
	movq	%rax, %rdi
	leaq	-64(%rsp), %rsi
	movl	$0xff, -64(%rsp)
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
	cmpq	%rbx, %rax
	jne	4f
	cmpl	$0, -64(%rsp)
	jne	4f
	incq	0(%r12)
	decq	%r13
	jmp	1b
4:	movq	%rax, 8(%r12)
3:	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_fork_many_end:
