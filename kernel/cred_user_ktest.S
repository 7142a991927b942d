/*
 * A user-mode blob that runs a script of system calls: the data page
 * holds the number of calls at offset 0 and, from offset 64, one 64-byte
 * entry per call (number, six arguments, result). Each result is stored
 * in its entry; then exit_group(0).
 */
	.section .rodata, "a"

	.globl cred_script_blob, cred_script_blob_end
cred_script_blob:
	movq	%rsi, %r12
	movq	0(%r12), %r13
	leaq	64(%r12), %r14
1:	testq	%r13, %r13
	jz	2f
	movq	0(%r14), %rax
	movq	8(%r14), %rdi
	movq	16(%r14), %rsi
	movq	24(%r14), %rdx
	movq	32(%r14), %r10
	movq	40(%r14), %r8
	movq	48(%r14), %r9
	syscall
	movq	%rax, 56(%r14)
	addq	$64, %r14
	decq	%r13
	jmp	1b
2:	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
cred_script_blob_end:

	.section .note.GNU-stack, "", @progbits
