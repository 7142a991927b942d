/*
 * Suspend to RAM at the machine level. do_suspend_lowlevel saves the
 * processor state and the registers and enters S3; after the wake-up the
 * real-mode trampoline and the 64-bit secondary entry arrive at
 * wakeup_long64, which goes on at resume_point: the control registers,
 * flags and general registers come back, then the rest of the processor
 * state, and do_suspend_lowlevel returns to its caller. A failed entry
 * goes to resume_point at once.
 */

#include <asm/suspend_64.h>

#define KERNEL_DS	0x18

	.text
	.code64

	.globl wakeup_long64
wakeup_long64:
	movq	saved_magic(%rip), %rax
	movabsq	$WAKEUP_SAVED_MAGIC, %rdx
	cmpq	%rdx, %rax
	jne	bogus_64_magic

	/*
	 * The data selectors; GS keeps the per-CPU base the secondary entry
	 * loaded (a selector load would clear it, and the C code below reads
	 * its stack guard through it), restore_processor_state sets it.
	 */
	movw	$KERNEL_DS, %ax
	movw	%ax, %ss
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movq	saved_rsp(%rip), %rsp
	movq	saved_rbx(%rip), %rbx
	movq	saved_rdi(%rip), %rdi
	movq	saved_rsi(%rip), %rsi
	movq	saved_rbp(%rip), %rbp
	movq	saved_rip(%rip), %rax
	jmp	*%rax

	/* A wake-up this kernel did not prepare goes no further. */
bogus_64_magic:
	cli
1:	hlt
	jmp	1b

	.globl do_suspend_lowlevel
do_suspend_lowlevel:
	subq	$8, %rsp
	xorl	%eax, %eax
	call	save_processor_state

	leaq	saved_context(%rip), %rax
	movq	%rsp, SAVED_CONTEXT_REGS + PT_REGS_SP(%rax)
	movq	%rbp, SAVED_CONTEXT_REGS + PT_REGS_BP(%rax)
	movq	%rsi, SAVED_CONTEXT_REGS + PT_REGS_SI(%rax)
	movq	%rdi, SAVED_CONTEXT_REGS + PT_REGS_DI(%rax)
	movq	%rbx, SAVED_CONTEXT_REGS + PT_REGS_BX(%rax)
	movq	%rcx, SAVED_CONTEXT_REGS + PT_REGS_CX(%rax)
	movq	%rdx, SAVED_CONTEXT_REGS + PT_REGS_DX(%rax)
	movq	%r8, SAVED_CONTEXT_REGS + PT_REGS_R8(%rax)
	movq	%r9, SAVED_CONTEXT_REGS + PT_REGS_R9(%rax)
	movq	%r10, SAVED_CONTEXT_REGS + PT_REGS_R10(%rax)
	movq	%r11, SAVED_CONTEXT_REGS + PT_REGS_R11(%rax)
	movq	%r12, SAVED_CONTEXT_REGS + PT_REGS_R12(%rax)
	movq	%r13, SAVED_CONTEXT_REGS + PT_REGS_R13(%rax)
	movq	%r14, SAVED_CONTEXT_REGS + PT_REGS_R14(%rax)
	movq	%r15, SAVED_CONTEXT_REGS + PT_REGS_R15(%rax)
	pushfq
	popq	SAVED_CONTEXT_REGS + PT_REGS_FLAGS(%rax)

	leaq	resume_point(%rip), %rax
	movq	%rax, saved_rip(%rip)
	movq	%rsp, saved_rsp(%rip)
	movq	%rbp, saved_rbp(%rip)
	movq	%rbx, saved_rbx(%rip)
	movq	%rdi, saved_rdi(%rip)
	movq	%rsi, saved_rsi(%rip)

	addq	$8, %rsp
	movl	$3, %edi
	xorl	%eax, %eax
	call	x86_acpi_enter_sleep_state
	/* The entry failed: put the state back and return. */
	jmp	resume_point

	.balign 16
	.globl resume_point
resume_point:
	leaq	saved_context(%rip), %rax
	movq	SAVED_CONTEXT_CR4(%rax), %rbx
	movq	%rbx, %cr4
	movq	SAVED_CONTEXT_CR3(%rax), %rbx
	movq	%rbx, %cr3
	movq	SAVED_CONTEXT_CR2(%rax), %rbx
	movq	%rbx, %cr2
	movq	SAVED_CONTEXT_CR0(%rax), %rbx
	movq	%rbx, %cr0
	pushq	SAVED_CONTEXT_REGS + PT_REGS_FLAGS(%rax)
	popfq
	movq	SAVED_CONTEXT_REGS + PT_REGS_SP(%rax), %rsp
	movq	SAVED_CONTEXT_REGS + PT_REGS_BP(%rax), %rbp
	movq	SAVED_CONTEXT_REGS + PT_REGS_SI(%rax), %rsi
	movq	SAVED_CONTEXT_REGS + PT_REGS_DI(%rax), %rdi
	movq	SAVED_CONTEXT_REGS + PT_REGS_BX(%rax), %rbx
	movq	SAVED_CONTEXT_REGS + PT_REGS_CX(%rax), %rcx
	movq	SAVED_CONTEXT_REGS + PT_REGS_DX(%rax), %rdx
	movq	SAVED_CONTEXT_REGS + PT_REGS_R8(%rax), %r8
	movq	SAVED_CONTEXT_REGS + PT_REGS_R9(%rax), %r9
	movq	SAVED_CONTEXT_REGS + PT_REGS_R10(%rax), %r10
	movq	SAVED_CONTEXT_REGS + PT_REGS_R11(%rax), %r11
	movq	SAVED_CONTEXT_REGS + PT_REGS_R12(%rax), %r12
	movq	SAVED_CONTEXT_REGS + PT_REGS_R13(%rax), %r13
	movq	SAVED_CONTEXT_REGS + PT_REGS_R14(%rax), %r14
	movq	SAVED_CONTEXT_REGS + PT_REGS_R15(%rax), %r15
	xorl	%eax, %eax
	addq	$8, %rsp
	jmp	restore_processor_state

	.data
	.balign 8
	.globl saved_magic, saved_rip, saved_rsp, saved_rbp, saved_rbx, saved_rdi, saved_rsi
saved_magic:	.quad	0
saved_rip:	.quad	0
saved_rsp:	.quad	0
saved_rbp:	.quad	0
saved_rbx:	.quad	0
saved_rdi:	.quad	0
saved_rsi:	.quad	0

	.section .note.GNU-stack, "", @progbits
