/*
 * User-mode blob for the system-call tracepoint test: getpid with a mark
 * in di that the test's probes look for, then exit.
 */
	.section .rodata, "a"

	.globl blob_tracepoint_getpid, blob_tracepoint_getpid_end
blob_tracepoint_getpid:
	movq	$0x5eed, %rdi
	movl	$39, %eax
	syscall
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_tracepoint_getpid_end:

	.section .note.GNU-stack, "", @progbits
