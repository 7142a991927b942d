/*
 * The machine-level half of hibernation.
 *
 * swsusp_arch_suspend saves the registers and the page-table root, then
 * makes the image. When that image is later restored, execution leaves the
 * same call again, with result 0, in the restored system.
 *
 * restore_image runs in the restoring kernel with interrupts off, on one
 * processor: it switches to the temporary page tables and jumps to the copy
 * of core_restore_code in a safe page, which puts every loaded page back
 * where it belongs and jumps to restore_registers of the image kernel.
 * Nothing between the switch and the jump uses the stack or any memory
 * but the page list and the pages themselves.
 *
 * Constants named ASM_* come from hibernate_64.cpp, which takes them from
 * the records.
 */
#include <asm/ptrace.h>

#define X86_CR4_PGE 0x80
#define SC(field) (ASM_SC_regs + PTREGS_##field)

	.text
	.code64

	.globl	swsusp_arch_suspend
	.type	swsusp_arch_suspend, @function
swsusp_arch_suspend:
	leaq	saved_context(%rip), %rax
	movq	%rsp, SC(RSP)(%rax)
	movq	%rbp, SC(RBP)(%rax)
	movq	%rsi, SC(RSI)(%rax)
	movq	%rdi, SC(RDI)(%rax)
	movq	%rbx, SC(RBX)(%rax)
	movq	%rcx, SC(RCX)(%rax)
	movq	%rdx, SC(RDX)(%rax)
	movq	%r8, SC(R8)(%rax)
	movq	%r9, SC(R9)(%rax)
	movq	%r10, SC(R10)(%rax)
	movq	%r11, SC(R11)(%rax)
	movq	%r12, SC(R12)(%rax)
	movq	%r13, SC(R13)(%rax)
	movq	%r14, SC(R14)(%rax)
	movq	%r15, SC(R15)(%rax)
	pushfq
	popq	SC(EFLAGS)(%rax)

	/* Where the restore comes back, and on which page tables. */
	leaq	restore_registers(%rip), %rdx
	movq	%rdx, restore_jump_address(%rip)
	movq	%cr3, %rdx
	movq	%rdx, restore_cr3(%rip)

	call	swsusp_save
	ret
	.size	swsusp_arch_suspend, . - swsusp_arch_suspend

	.globl	restore_image
	.type	restore_image, @function
restore_image:
	/* Everything the loop needs goes into registers first. */
	movq	restore_jump_address(%rip), %r8
	movq	restore_cr3(%rip), %r9
	movq	temp_level4_pgt(%rip), %rax
	movq	restore_pblist(%rip), %rdx
	movq	relocated_restore_code(%rip), %r10

	/* Onto the temporary tables, with no global translation left. */
	movq	%cr4, %rbx
	movq	%rbx, %rcx
	andq	$~X86_CR4_PGE, %rcx
	movq	%rcx, %cr4
	movq	%rax, %cr3
	movq	%rbx, %cr4

	jmpq	*%r10
	.size	restore_image, . - restore_image

	/* Copied into a safe page and run from there: position independent. */
	.globl	core_restore_code
core_restore_code:
1:
	testq	%rdx, %rdx
	jz	2f
	movq	ASM_PBE_address(%rdx), %rsi
	movq	ASM_PBE_orig_address(%rdx), %rdi
	movq	$512, %rcx
	rep movsq
	movq	ASM_PBE_next(%rdx), %rdx
	jmp	1b
2:
	jmpq	*%r8

	/* Reached in the image kernel's code, its pages all in place. */
	.globl	restore_registers
	.type	restore_registers, @function
restore_registers:
	movq	%cr4, %rbx
	movq	%rbx, %rcx
	andq	$~X86_CR4_PGE, %rcx
	movq	%rcx, %cr4
	movq	%r9, %cr3
	movq	%rbx, %cr4

	leaq	saved_context(%rip), %rax
	movq	SC(RSP)(%rax), %rsp
	movq	SC(RBP)(%rax), %rbp
	movq	SC(RSI)(%rax), %rsi
	movq	SC(RDI)(%rax), %rdi
	movq	SC(RBX)(%rax), %rbx
	movq	SC(RCX)(%rax), %rcx
	movq	SC(RDX)(%rax), %rdx
	movq	SC(R8)(%rax), %r8
	movq	SC(R9)(%rax), %r9
	movq	SC(R10)(%rax), %r10
	movq	SC(R11)(%rax), %r11
	movq	SC(R12)(%rax), %r12
	movq	SC(R13)(%rax), %r13
	movq	SC(R14)(%rax), %r14
	movq	SC(R15)(%rax), %r15
	pushq	SC(EFLAGS)(%rax)
	popfq

	lgdt	ASM_SC_gdt_desc(%rax)

	/* This is the restored system. */
	movl	$0, in_suspend(%rip)
	xorl	%eax, %eax
	ret
	.size	restore_registers, . - restore_registers

	.section .note.GNU-stack, "", @progbits
