/*
 * The entry code's identity-mapping macro as a callable function, for the
 * in-kernel tests: ktest_ident_map_image(start, end, l4, pud, pmd) fills
 * the three given tables exactly as startup_64 fills its own.
 */
#include "head_ident_map.h"

	.text
	.globl ktest_ident_map_image
ktest_ident_map_image:
	pushq	%rbx
	movq	%rdx, %rbx
	movq	%r8, %r9
	movq	%rcx, %r8
	movq	%rsi, %rcx
	IDENT_MAP_IMAGE %rdi, %rcx, %rbx, %r8, %r9
	popq	%rbx
	ret

	.section .note.GNU-stack, "", @progbits
