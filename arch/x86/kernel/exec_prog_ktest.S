/*
 * A small static ELF program for the exec tests, laid out byte by byte:
 * an ELF header, a loadable segment holding the whole file (read and
 * execute) and a non-executable stack header that the tests may turn into
 * an interpreter header. The program opens argv[1] for writing and writes
 * every argument and environment string with its zero, a "--" string after
 * each vector, and the auxiliary vector's page size (8 bytes); it exits
 * with argc. Its code is position-independent, so the tests also make a
 * position-independent copy of it.
 */
/* By its path: a boot test assembles this file alone, with no include path. */
#include "../include/asm/ktest_elf.h"

	.section .rodata, "a"
	.balign 16

#define LOAD_ADDR 0x400000

	.globl exec_test_elf, exec_test_elf_end, exec_test_interp
exec_test_elf:
	ELF64_EXEC_HEADER exec_test_elf, prog, phdrs, 2, LOAD_ADDR
phdrs:
	ELF64_LOAD_WHOLE_FILE exec_test_elf, exec_test_elf_end, LOAD_ADDR
	.long	0x6474e551, 6		/* PT_GNU_STACK, read and write */
	.quad	0, 0, 0, 0, 0, 16

prog:
	movq	(%rsp), %r12		/* argc */
	leaq	8(%rsp), %r13		/* argv */
	leaq	8(%r13,%r12,8), %r14	/* envp */
	movq	8(%r13), %rdi		/* open(argv[1], O_WRONLY|O_CREAT|O_TRUNC, 0644) */
	movl	$0x241, %esi
	movl	$0644, %edx
	movl	$2, %eax
	syscall
	testq	%rax, %rax
	js	9f
	movq	%rax, %r15
	movq	%r13, %rbx
1:	movq	(%rbx), %rsi
	testq	%rsi, %rsi
	jz	2f
	call	put_string
	addq	$8, %rbx
	jmp	1b
2:	leaq	sep(%rip), %rsi
	call	put_string
	movq	%r14, %rbx
3:	movq	(%rbx), %rsi
	testq	%rsi, %rsi
	jz	4f
	call	put_string
	addq	$8, %rbx
	jmp	3b
4:	leaq	sep(%rip), %rsi
	call	put_string
	addq	$8, %rbx		/* the auxiliary vector */
5:	movq	(%rbx), %rax
	testq	%rax, %rax
	jz	7f
	cmpq	$6, %rax		/* AT_PAGESZ */
	jne	6f
	movq	%r15, %rdi
	leaq	8(%rbx), %rsi
	movl	$8, %edx
	movl	$1, %eax
	syscall
6:	addq	$16, %rbx
	jmp	5b
7:	movq	%r15, %rdi
	movl	$3, %eax		/* close */
	syscall
	movq	%r12, %rdi
	movl	$231, %eax
	syscall
9:	movl	$99, %edi
	movl	$231, %eax
	syscall

/* write(r15, rsi, strlen(rsi) + 1) */
put_string:
	movq	%rsi, %rdx
8:	cmpb	$0, (%rdx)
	je	10f
	incq	%rdx
	jmp	8b
10:	subq	%rsi, %rdx
	incq	%rdx
	movq	%r15, %rdi
	movl	$1, %eax
	syscall
	ret

sep:
	.asciz	"--"
exec_test_interp:
	.asciz	"/exec_t/pie"
	.space	32			/* room for the tests' other names */
	.balign	8
exec_test_elf_end:
