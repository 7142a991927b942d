/*
 * The register stores and reloads of a struct pt_regs frame, as assembler
 * macros: the 64-bit entry and the 32-bit entries build the same frame, so
 * they store and reload it through these and nothing else. \base is how far
 * above the stack pointer the frame starts when a stub still has words
 * pushed below it.
 */
#pragma once

#include <asm/ptrace.h>

/* Stores or reloads the nine call-clobbered registers and bp. */
	.macro SAVE_ARGS_BP base=0
	movq	%rdi, \base+PTREGS_RDI(%rsp)
	movq	%rsi, \base+PTREGS_RSI(%rsp)
	movq	%rdx, \base+PTREGS_RDX(%rsp)
	movq	%rcx, \base+PTREGS_RCX(%rsp)
	movq	%rax, \base+PTREGS_RAX(%rsp)
	movq	%r8, \base+PTREGS_R8(%rsp)
	movq	%r9, \base+PTREGS_R9(%rsp)
	movq	%r10, \base+PTREGS_R10(%rsp)
	movq	%r11, \base+PTREGS_R11(%rsp)
	movq	%rbp, \base+PTREGS_RBP(%rsp)
	.endm

	.macro RESTORE_ARGS_BP
	movq	PTREGS_R11(%rsp), %r11
	movq	PTREGS_R10(%rsp), %r10
	movq	PTREGS_R9(%rsp), %r9
	movq	PTREGS_R8(%rsp), %r8
	movq	PTREGS_RAX(%rsp), %rax
	movq	PTREGS_RCX(%rsp), %rcx
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDI(%rsp), %rdi
	movq	PTREGS_RBP(%rsp), %rbp
	.endm

/* bx and r12..r15: preserved by C code, stored only for a full frame. */
	.macro SAVE_REST base=0
	movq	%rbx, \base+PTREGS_RBX(%rsp)
	movq	%r12, \base+PTREGS_R12(%rsp)
	movq	%r13, \base+PTREGS_R13(%rsp)
	movq	%r14, \base+PTREGS_R14(%rsp)
	movq	%r15, \base+PTREGS_R15(%rsp)
	.endm

	.macro RESTORE_REST
	movq	PTREGS_R15(%rsp), %r15
	movq	PTREGS_R14(%rsp), %r14
	movq	PTREGS_R13(%rsp), %r13
	movq	PTREGS_R12(%rsp), %r12
	movq	PTREGS_RBX(%rsp), %rbx
	.endm

/* The current thread's thread_info, at the base of its kernel stack. */
	.macro GET_THREAD_INFO reg
	movq	%gs:current_task, \reg
	movq	ASM_TASK_stack(\reg), \reg
	.endm

/* Stores (or reloads) bx, bp and r12..r15: the full frame. */
	.macro SAVE_FULL base=0
	SAVE_REST \base
	movq	%rbp, \base+PTREGS_RBP(%rsp)
	.endm

	.macro RESTORE_FULL
	RESTORE_REST
	movq	PTREGS_RBP(%rsp), %rbp
	.endm
