/*
 * User code for the user-probe tests.
 *
 * blob_uprobe_text is written to a file and mapped from it, executable and
 * private, at UTEXT (0x10000000); the tests plant probes at the labels
 * below (offsets from blob_uprobe_text). The instructions at the ut_bad_*
 * labels are never run: probes on them must be refused.
 *
 * blob_uprobe_driver runs as the user task (si = its data page) and calls
 * the mapped functions, storing what they returned:
 *   0: ut_add(3, 4)          8: ut_fact(5)
 *  16: ut_riprel()          24: rsi after ut_riprel (set to 0x5151 before)
 *  32: ut_jne(0)            40: ut_jne(1)
 *  48: ut_jne32(0)          56: ut_jne32(1)
 *  64: ut_call()            72: ut_icall() (both: the return address seen)
 *  80: ut_add(5, 6), again (after a handler may have removed the probe)
 *  88: ut_load(data word)   96: ut_load(data word), again
 * 104: ut_fact(n) for the n in word 128 (0: skipped)
 * 112: what ut_forker (word 136 = 1) or ut_vforker (2) returned in the
 *      parent, which then waits for the child; the child exits at once,
 *      touching no stack
 * ut_load reads the word at the address held in word 120 of the data page
 * (0: skipped).
 */
#include <asm/blob_tsc.h>
#include <asm/ktest_elf.h>

	.set	UTEXT, 0x10000000

	.section .rodata, "a"

	.globl blob_uprobe_text, blob_uprobe_text_end
	.globl ut_add, ut_fact, ut_riprel, ut_jne_jcc, ut_jne32_jcc, ut_call_call
	.globl ut_icall_call, ut_load, ut_forker, ut_vforker, ut_bad_lock, ut_bad_int3, ut_bad_hlt, ut_bad_call16, ut_bad_cs
	.p2align 4
blob_uprobe_text:
ut_add:
	leaq	(%rdi,%rsi), %rax
	ret

ut_fact:
	cmpq	$1, %rdi
	jg	1f
	movl	$1, %eax
	ret
1:	pushq	%rdi
	decq	%rdi
	call	ut_fact
	popq	%rdi
	imulq	%rdi, %rax
	ret

ut_riprel:
	movq	ut_data(%rip), %rax
	ret

ut_jne:
	testq	%rdi, %rdi
ut_jne_jcc:
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$1, %eax
	ret

ut_jne32:
	testq	%rdi, %rdi
ut_jne32_jcc:
	.byte	0x0f, 0x85
	.long	1f - 2f
2:	xorl	%eax, %eax
	ret
1:	movl	$1, %eax
	ret

ut_inner:
	movq	(%rsp), %rax
	ret

ut_call:
ut_call_call:
	call	ut_inner
	ret

ut_icall:
	leaq	ut_inner(%rip), %rcx
ut_icall_call:
	call	*%rcx
	ret

ut_load:
	movq	(%rdi), %rax
	ret

ut_forker:
	movl	$57, %eax		/* fork */
	syscall
	ret

ut_vforker:
	movl	$58, %eax		/* vfork */
	syscall
	ret

ut_bad_lock:
	lock incl (%rdi)
ut_bad_int3:
	int3
ut_bad_hlt:
	hlt
ut_bad_call16:
	.byte	0x66, 0xe8, 0x00, 0x00
ut_bad_cs:
	.byte	0x2e, 0x8b, 0x07

	.p2align 3
ut_data:
	.quad	0x1122334455667788
blob_uprobe_text_end:

/* Calls the mapped function at label with the arguments already set up. */
	.macro	UCALL label
	movabsq	$(UTEXT + (\label - blob_uprobe_text)), %rax
	call	*%rax
	.endm

	.globl blob_uprobe_driver, blob_uprobe_driver_end
blob_uprobe_driver:
	movq	%rsi, %r15

	movl	$3, %edi
	movl	$4, %esi
	UCALL	ut_add
	movq	%rax, 0(%r15)

	movl	$5, %edi
	UCALL	ut_fact
	movq	%rax, 8(%r15)

	movl	$0x5151, %esi
	UCALL	ut_riprel
	movq	%rax, 16(%r15)
	movq	%rsi, 24(%r15)

	xorl	%edi, %edi
	UCALL	ut_jne
	movq	%rax, 32(%r15)
	movl	$1, %edi
	UCALL	ut_jne
	movq	%rax, 40(%r15)

	xorl	%edi, %edi
	UCALL	ut_jne32
	movq	%rax, 48(%r15)
	movl	$1, %edi
	UCALL	ut_jne32
	movq	%rax, 56(%r15)

	UCALL	ut_call
	movq	%rax, 64(%r15)
	UCALL	ut_icall
	movq	%rax, 72(%r15)

	movl	$5, %edi
	movl	$6, %esi
	UCALL	ut_add
	movq	%rax, 80(%r15)

	movq	128(%r15), %rdi
	testq	%rdi, %rdi
	jz	2f
	UCALL	ut_fact
	movq	%rax, 104(%r15)
2:
	cmpq	$0, 136(%r15)
	je	3f
	cmpq	$2, 136(%r15)
	je	5f
	UCALL	ut_forker
	jmp	6f
5:	UCALL	ut_vforker
6:	testq	%rax, %rax
	jnz	4f
	movl	$60, %eax		/* the child: exit(0) */
	xorl	%edi, %edi
	syscall
4:	movq	%rax, 112(%r15)
	movq	%rax, %rdi		/* wait4(child, 0, 0, 0): the child's */
	xorl	%esi, %esi		/* return is seen before the parent ends */
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
3:
	movq	120(%r15), %rdi
	testq	%rdi, %rdi
	jz	1f
	UCALL	ut_load
	movq	%rax, 88(%r15)
	movq	120(%r15), %rdi
	UCALL	ut_load
	movq	%rax, 96(%r15)
1:
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_uprobe_driver_end:

/*
 * Benchmark: rdi = rounds, si = the data page. Word 0: time-stamp counter
 * ticks for rounds calls of ut_add; word 1: for rounds calls of ut_jne(1);
 * each after one untimed call.
 */
	.globl blob_uprobe_bench, blob_uprobe_bench_end
blob_uprobe_bench:
	movq	%rsi, %r12
	movq	%rdi, %r13
	/* One untimed call of each: faults in the pages, makes the slot. */
	UCALL	ut_add
	movl	$1, %edi
	UCALL	ut_jne
	TSC_TO	%r14
	movq	%r13, %rbx
1:	UCALL	ut_add
	decq	%rbx
	jnz	1b
	TSC_SINCE %r14, 0

	TSC_TO	%r14
	movq	%r13, %rbx
2:	movl	$1, %edi
	UCALL	ut_jne
	decq	%rbx
	jnz	2b
	TSC_SINCE %r14, 8

	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_uprobe_bench_end:

/*
 * A small static ELF program, laid out byte by byte: sums square(n) for n
 * from 1 to 4 and exits with the sum (30). square is the probed function.
 */
#define ELF_LOAD_ADDR 0x400000

	.balign 16
	.globl uprobe_test_elf, uprobe_test_elf_end, uprobe_test_elf_square
uprobe_test_elf:
	ELF64_EXEC_HEADER uprobe_test_elf, elf_prog, elf_phdrs, 1, ELF_LOAD_ADDR
elf_phdrs:
	ELF64_LOAD_WHOLE_FILE uprobe_test_elf, uprobe_test_elf_end, ELF_LOAD_ADDR

elf_prog:
	xorl	%ebx, %ebx
	movl	$1, %edi
1:	call	uprobe_test_elf_square
	addl	%eax, %ebx
	incl	%edi
	cmpl	$4, %edi
	jbe	1b
	movl	%ebx, %edi
	movl	$231, %eax		/* exit_group(sum) */
	syscall
uprobe_test_elf_square:
	movl	%edi, %eax
	imull	%edi, %eax
	ret
	.balign	8
uprobe_test_elf_end:

	.section .note.GNU-stack, "", @progbits
