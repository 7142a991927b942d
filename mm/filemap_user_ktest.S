/*
 * User-mode blob for the file-mapping tests: si = the data page, whose
 * word 0 is an address in a shared file mapping inside the file and word 1
 * an address of the same mapping past the end of the file. Reads the
 * first, records it at word 8, marks word 9 and stores to the second,
 * which must end the task with SIGBUS before word 10 is marked.
 */
	.section .rodata, "a"

	.globl blob_filemap_sigbus, blob_filemap_sigbus_end
blob_filemap_sigbus:
	movq	%rsi, %r15
	movq	0(%r15), %rbx
	movq	(%rbx), %rax
	movq	%rax, 64(%r15)
	movq	$1, 72(%r15)
	movq	8(%r15), %rcx
	movb	$1, (%rcx)
	movq	$2, 80(%r15)
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_filemap_sigbus_end:

	.section .note.GNU-stack, "", @progbits
