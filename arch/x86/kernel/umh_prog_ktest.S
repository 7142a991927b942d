/*
 * A small static ELF program for the user-mode helper tests, laid out
 * byte by byte like the exec tests' program: run with no argument it
 * exits with status 1; with any argument it pauses until a signal ends it.
 */
	.section .rodata, "a"
	.balign 16

#define LOAD_ADDR 0x400000

	.globl umh_test_elf, umh_test_elf_end
umh_test_elf:
	.byte	0x7f, 'E', 'L', 'F', 2, 1, 1, 0
	.quad	0
	.word	2			/* ET_EXEC */
	.word	62			/* x86-64 */
	.long	1
	.quad	LOAD_ADDR + (prog - umh_test_elf)
	.quad	phdrs - umh_test_elf
	.quad	0
	.long	0
	.word	64, 56, 1, 0, 0, 0
phdrs:
	.long	1, 5			/* PT_LOAD, read and execute */
	.quad	0, LOAD_ADDR, LOAD_ADDR
	.quad	umh_test_elf_end - umh_test_elf
	.quad	umh_test_elf_end - umh_test_elf
	.quad	0x1000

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
