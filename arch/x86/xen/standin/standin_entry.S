/*
 * The stand-in hypervisor's entry (the hypervisor the kernel runs over
 * under QEMU): every filled slot of the hypercall page loads its hypercall
 * number into EAX and jumps here. The arguments arrive in RDI, RSI, RDX,
 * R10 and R8 as for the real hypervisor; the result leaves in RAX.
 *
 * The hypercall wrappers declare RAX, the five argument registers, RCX,
 * R11 and the flags clobbered; everything else is kept: the C dispatcher
 * keeps the callee-saved registers, and R9 is saved here.
 */
#include <asm/linkage.h>

	.text
ENTRY xen_standin_entry
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%r9
	/* Called from a slot by a near call: the stack is 16-byte aligned
	 * again after the two pushes and this one. */
	subq	$8, %rsp
	movq	%r8, %r9
	movq	%r10, %r8
	movq	%rdx, %rcx
	movq	%rsi, %rdx
	movq	%rdi, %rsi
	movl	%eax, %edi
	call	xen_standin_hypercall
	addq	$8, %rsp
	popq	%r9
	popq	%rbp
	ret
END xen_standin_entry

/*
 * The iret hypercall is jumped to, not called, with the hypervisor's iret
 * frame on the stack (a flags word, then RIP, CS, RFLAGS, RSP, SS), and
 * never returns: its slot jumps here. The CPU row's stand-in gives the
 * full model; this default drops the flags word and returns by iretq.
 */
	.weak xen_standin_iret
ENTRY xen_standin_iret
	addq	$8, %rsp
	iretq
END xen_standin_iret
