/*
 * User-mode blob for the page-fault tests: entered with di = mode and
 * si = the data page, whose first words the test fills with the region
 * address, the protection to set, an unmapped address, the handler flags,
 * the signal number, the pages to touch and a kernel address; results go to the words from
 * 64 on. Mode 0 ends in a write to a read-only page, mode 1 in an access
 * where nothing is mapped, mode 2 times first touches, mode 3 ends in a
 * write to a kernel address.
 */
	.section .rodata, "a"

	.globl blob_vm_faults, blob_vm_faults_end
blob_vm_faults:
	movq	%rsi, %r15
	movq	%rdi, %r14
	/* rt_sigaction(signal, {handler, flags, restorer, 0}, NULL, 8) */
	subq	$64, %rsp
	leaq	vm_fault_handler(%rip), %rax
	movq	%rax, 0(%rsp)
	movq	24(%r15), %rax
	movq	%rax, 8(%rsp)
	leaq	vm_fault_restorer(%rip), %rax
	movq	%rax, 16(%rsp)
	movq	$0, 24(%rsp)
	movl	$13, %eax
	movq	32(%r15), %rdi
	movq	%rsp, %rsi
	xorl	%edx, %edx
	movl	$8, %r10d
	syscall
	movq	%rax, 64(%r15)
	cmpq	$2, %r14
	je	3f
	/* Demand paging: a write, then a read of the untouched next page. */
	movq	0(%r15), %rbx
	movq	$0x1234, (%rbx)
	movq	(%rbx), %rax
	movq	%rax, 72(%r15)
	movq	4096(%rbx), %rax
	movq	%rax, 80(%r15)
	movq	16(%r15), %rbx
	cmpq	$1, %r14
	je	1f
	movq	48(%r15), %rbx
	cmpq	$3, %r14
	je	1f
	movq	0(%r15), %rbx
	/* mprotect(region, 8192, read) then read and write. */
	movl	$10, %eax
	movq	%rbx, %rdi
	movl	$8192, %esi
	movq	8(%r15), %rdx
	syscall
	movq	%rax, 88(%r15)
	movq	(%rbx), %rax
	movq	%rax, 96(%r15)
	movq	$7, (%rbx)
	movq	$0xbad, 104(%r15)
	jmp	2f
1:	/* An address no mapping covers, or a kernel address. */
	movq	$1, (%rbx)
	movq	$0xbad, 104(%r15)
2:	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
3:	/* First touches of the region's pages, timed by the cycle counter. */
	movq	0(%r15), %rbx
	movq	40(%r15), %rcx
	rdtsc
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, %r13
4:	movq	$1, (%rbx)
	addq	$4096, %rbx
	decq	%rcx
	jnz	4b
	rdtsc
	shlq	$32, %rdx
	orq	%rdx, %rax
	subq	%r13, %rax
	movq	%rax, 136(%r15)
	jmp	2b

/* di = signal, si = siginfo: record signal, code and address, exit 42. */
vm_fault_handler:
	movq	%rdi, 112(%r15)
	movslq	8(%rsi), %rax
	movq	%rax, 120(%r15)
	movq	16(%rsi), %rax
	movq	%rax, 128(%r15)
	movl	$231, %eax
	movl	$42, %edi
	syscall
	ud2
vm_fault_restorer:
	ud2
blob_vm_faults_end:

	.section .note.GNU-stack, "", @progbits
