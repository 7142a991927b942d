/*
 * User-mode blob for the mapping tests: si = the data page, whose words
 * 0 to 4 the test fills with the region (16 pages), the start of the heap,
 * the stack mapping (grows down), a free place for a fixed move, and a
 * blocker address; results go to the words from 8 on (offset 64).
 */
	.section .rodata, "a"

	.globl blob_vm_mappings, blob_vm_mappings_end
blob_vm_mappings:
	movq	%rsi, %r15
	/* Touch: page i of the region holds i + 1. */
	movq	0(%r15), %rbx
	xorl	%ecx, %ecx
1:	leaq	1(%rcx), %rax
	movq	%rcx, %rdx
	shlq	$12, %rdx
	movq	%rax, (%rbx,%rdx)
	incq	%rcx
	cmpq	$16, %rcx
	jne	1b
	movq	5*4096(%rbx), %rax
	movq	%rax, 64(%r15)
	/* munmap(region + 4 pages, 4 pages); pages 3 and 8 keep their values. */
	movl	$11, %eax
	leaq	4*4096(%rbx), %rdi
	movl	$4*4096, %esi
	syscall
	movq	%rax, 72(%r15)
	movq	3*4096(%rbx), %rax
	movq	%rax, 80(%r15)
	movq	8*4096(%rbx), %rax
	movq	%rax, 88(%r15)
	/* brk(0), brk(+3 pages), write and read, brk back, brk(+3 pages) again. */
	movl	$12, %eax
	xorl	%edi, %edi
	syscall
	movq	%rax, 96(%r15)
	movq	%rax, %r12
	movl	$12, %eax
	leaq	3*4096(%r12), %rdi
	syscall
	movq	%rax, 104(%r15)
	movq	$0x77, 2*4096+8(%r12)
	movq	2*4096+8(%r12), %rax
	movq	%rax, 112(%r15)
	movl	$12, %eax
	movq	%r12, %rdi
	syscall
	movq	%rax, 120(%r15)
	movl	$12, %eax
	leaq	3*4096(%r12), %rdi
	syscall
	movq	2*4096+8(%r12), %rax
	movq	%rax, 128(%r15)
	/* Stack growth: three pages below the stack mapping's start, with
	 * the stack pointer at that start as a program's would be. */
	movq	%rsp, %r13
	movq	16(%r15), %rsp
	movq	$0x55, -3*4096+8(%rsp)
	movq	-3*4096+8(%rsp), %rax
	movq	%r13, %rsp
	movq	%rax, 136(%r15)
	/* mremap(region, 4 pages, 4 pages, may move | fixed, free place). */
	movl	$25, %eax
	movq	%rbx, %rdi
	movl	$4*4096, %esi
	movl	$4*4096, %edx
	movl	$3, %r10d
	movq	24(%r15), %r8
	syscall
	movq	%rax, 144(%r15)
	movq	2*4096(%rax), %rax
	movq	%rax, 152(%r15)
	/* A blocker after pages 8-15, then mremap(8 pages -> 16, may move). */
	movl	$9, %eax
	movq	32(%r15), %rdi
	movl	$4096, %esi
	movl	$3, %edx
	movl	$0x32, %r10d
	movq	$-1, %r8
	xorl	%r9d, %r9d
	syscall
	movq	%rax, 160(%r15)
	movl	$25, %eax
	leaq	8*4096(%rbx), %rdi
	movl	$8*4096, %esi
	movl	$16*4096, %edx
	movl	$1, %r10d
	syscall
	movq	%rax, 168(%r15)
	movq	4096(%rax), %rcx
	movq	%rcx, 176(%r15)
	movq	15*4096(%rax), %rcx
	movq	%rcx, 184(%r15)
	/* exit_group(0) */
	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_vm_mappings_end:

	.section .note.GNU-stack, "", @progbits
