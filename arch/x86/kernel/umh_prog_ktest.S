/*
 * A small static ELF program for the user-mode helper tests, laid out
 * byte by byte like the exec tests' program: run with no argument it
 * exits with status 1; with any argument it pauses until a signal ends it.
 */
#include <asm/ktest_elf.h>

	.section .rodata, "a"
	.balign 16

#define LOAD_ADDR 0x400000

	.globl umh_test_elf, umh_test_elf_end
umh_test_elf:
	ELF64_EXEC_HEADER umh_test_elf, prog, phdrs, 1, LOAD_ADDR
phdrs:
	ELF64_LOAD_WHOLE_FILE umh_test_elf, umh_test_elf_end, LOAD_ADDR

prog:
	cmpq	$1, (%rsp)		/* argc */
	jne	1f
	movl	$1, %edi
	movl	$231, %eax		/* exit_group(1) */
	syscall
1:	movl	$34, %eax		/* pause */
	syscall
	jmp	1b
	.balign	8
umh_test_elf_end:
