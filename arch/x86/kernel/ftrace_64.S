/*
 * The function tracer's trampolines.
 *
 * Every traceable function starts with "call __fentry__" (5 bytes); at
 * start-up each such site becomes a 5-byte no-op, and a site that some
 * callback set wants is patched into a call to ftrace_caller (or to
 * ftrace_regs_caller when a set wants the full register frame).
 *
 * On entry to a trampoline the stack holds the return address into the
 * traced function (its call site + 5) and, above it, the traced
 * function's own return address. The call instructions at ftrace_call and
 * ftrace_regs_call, and the jump at ftrace_graph_call, are themselves
 * patched live (update_ftrace_func) to the current callback and to the
 * graph trampoline; they must stay 5-byte instructions.
 *
 * The graph trampoline hands the traced function's return-address slot to
 * prepare_ftrace_return, which may point it at return_to_handler; that
 * routine then asks the return stack where the function really returns.
 *
 * Frame offsets come from asm/ptrace.h; the segment selectors from
 * asm-offsets.cpp.
 */
#include <asm/linkage.h>
#include <asm/ptrace.h>

/* A pt_regs frame plus one word, so that the calls below see the stack
 * 16-byte aligned (a trampoline is entered with it so aligned). */
#define FRAME_SIZE	(PTREGS_SIZE + 8)
/* The trampoline's return address (site + 5) and the parent's. */
#define RET_ADDR	FRAME_SIZE
#define PARENT_ADDR	(FRAME_SIZE + 8)

	/* ret: where the trampoline's return address sits above the frame;
	 * size: the frame's size. */
	.macro SAVE_ARGS ret=RET_ADDR, size=FRAME_SIZE
	subq	$\size, %rsp
	movq	%rax, PTREGS_RAX(%rsp)
	movq	%rcx, PTREGS_RCX(%rsp)
	movq	%rdx, PTREGS_RDX(%rsp)
	movq	%rsi, PTREGS_RSI(%rsp)
	movq	%rdi, PTREGS_RDI(%rsp)
	movq	%r8, PTREGS_R8(%rsp)
	movq	%r9, PTREGS_R9(%rsp)
	movq	\ret(%rsp), %rdx
	movq	%rdx, PTREGS_RIP(%rsp)
	.endm

	.macro RESTORE_ARGS size=FRAME_SIZE
	movq	PTREGS_R9(%rsp), %r9
	movq	PTREGS_R8(%rsp), %r8
	movq	PTREGS_RDI(%rsp), %rdi
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_RCX(%rsp), %rcx
	movq	PTREGS_RAX(%rsp), %rax
	addq	$\size, %rsp
	.endm

	.section .text, "ax"

/* What an unpatched site calls before start-up converts it. */
ENTRY __fentry__
	retq
END __fentry__

/* The traced function calls this before its own prologue, so its return
 * address (site + 5) would lie off the frame-pointer chain and a stack
 * record taken by a callback would go from the trampoline's return
 * straight to the traced function's caller's caller. The trampoline
 * therefore links a frame of its own, whose return address is the one
 * into the traced function: the fixed skips of the callbacks' stack
 * records count it, so it must stay the first thing pushed, and the saved
 * frame pointer takes the place of the alignment word (the stack stays
 * 16-byte aligned at the call). */
ENTRY ftrace_caller
	cmpl	$0, function_trace_stop(%rip)
	jne	ftrace_stub

	pushq	%rbp
	movq	%rsp, %rbp
	SAVE_ARGS ret=PTREGS_SIZE+8, size=PTREGS_SIZE
	/* ip = the site, parent ip, the set, no registers. */
	movq	PTREGS_RIP(%rsp), %rdi
	subq	$5, %rdi
	movq	PTREGS_SIZE+16(%rsp), %rsi
	movq	function_trace_op(%rip), %rdx
	xorl	%ecx, %ecx

	.globl ftrace_call
ftrace_call:
	call	ftrace_stub

	RESTORE_ARGS size=PTREGS_SIZE
	popq	%rbp

	/* Always the 5-byte form (the assembler would shorten a plain jump
	 * to the next instruction): displacement 0 falls into ftrace_stub. */
	.globl ftrace_graph_call
ftrace_graph_call:
	.byte	0xe9
	.long	0

	.globl ftrace_stub
ftrace_stub:
	retq
END ftrace_caller

ENTRY ftrace_regs_caller
	/* The same frame as ftrace_caller's, linked first, then the flags
	 * (the comparison below changes them; the push and the move leave
	 * them alone). The callbacks' fixed skips count the frame here too. */
	pushq	%rbp
	movq	%rsp, %rbp
	pushfq
	cmpl	$0, function_trace_stop(%rip)
	jne	ftrace_restore_flags

	/* Above the register frame: the flags, the saved frame pointer, then
	 * the return addresses, two words further up than in a frame with
	 * neither (the stack is 16-byte aligned at the call). */
	SAVE_ARGS ret=RET_ADDR+16
	movq	%r15, PTREGS_R15(%rsp)
	movq	%r14, PTREGS_R14(%rsp)
	movq	%r13, PTREGS_R13(%rsp)
	movq	%r12, PTREGS_R12(%rsp)
	movq	%r11, PTREGS_R11(%rsp)
	movq	%r10, PTREGS_R10(%rsp)
	movq	FRAME_SIZE+8(%rsp), %rcx
	movq	%rcx, PTREGS_RBP(%rsp)
	movq	%rbx, PTREGS_RBX(%rsp)
	movq	FRAME_SIZE(%rsp), %rcx
	movq	%rcx, PTREGS_EFLAGS(%rsp)
	movq	$ASM_KERNEL_CS, PTREGS_CS(%rsp)
	movq	$ASM_KERNEL_DS, PTREGS_SS(%rsp)
	/* The traced function's stack pointer on entry: its return slot. */
	leaq	PARENT_ADDR+16(%rsp), %rcx
	movq	%rcx, PTREGS_RSP(%rsp)

	movq	PTREGS_RIP(%rsp), %rdi
	subq	$5, %rdi
	movq	PARENT_ADDR+16(%rsp), %rsi
	movq	function_trace_op(%rip), %rdx
	movq	%rsp, %rcx

	.globl ftrace_regs_call
ftrace_regs_call:
	call	ftrace_stub

	/* A callback may change the flags, the frame pointer and where the
	 * function resumes. */
	movq	PTREGS_EFLAGS(%rsp), %rax
	movq	%rax, FRAME_SIZE(%rsp)
	movq	PTREGS_RBP(%rsp), %rax
	movq	%rax, FRAME_SIZE+8(%rsp)
	movq	PTREGS_RIP(%rsp), %rax
	movq	%rax, RET_ADDR+16(%rsp)

	movq	PTREGS_R15(%rsp), %r15
	movq	PTREGS_R14(%rsp), %r14
	movq	PTREGS_R13(%rsp), %r13
	movq	PTREGS_R12(%rsp), %r12
	movq	PTREGS_R10(%rsp), %r10
	movq	PTREGS_RBX(%rsp), %rbx
	RESTORE_ARGS
	popfq
	popq	%rbp
	jmp	ftrace_graph_call

ftrace_restore_flags:
	popfq
	popq	%rbp
	jmp	ftrace_stub
END ftrace_regs_caller

/* Reached from ftrace_graph_call with the trampoline's frame released: the
 * stack holds the return address into the traced function and, above it,
 * the traced function's own return-address slot. */
ENTRY ftrace_graph_caller
	SAVE_ARGS
	/* The slot, the traced function's call site, no frame pointer. */
	leaq	PARENT_ADDR(%rsp), %rdi
	movq	PTREGS_RIP(%rsp), %rsi
	subq	$5, %rsi
	xorl	%edx, %edx
	call	prepare_ftrace_return
	RESTORE_ARGS
	retq
END ftrace_graph_caller

/* A hooked function returns here. Its return value (ax, dx) is kept
 * across the call; 16 bytes keep the stack 16-byte aligned for it. */
ENTRY return_to_handler
	subq	$16, %rsp
	movq	%rax, (%rsp)
	movq	%rdx, 8(%rsp)
	movq	%rbp, %rdi
	call	ftrace_return_to_handler
	movq	%rax, %rdi
	movq	8(%rsp), %rdx
	movq	(%rsp), %rax
	addq	$16, %rsp
	jmp	*%rdi
END return_to_handler
