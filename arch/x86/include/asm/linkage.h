/* Assembler symbol markers of the kernel's .S files: ENTRY begins a
 * global, 16-byte aligned function, END gives it its size. */
#pragma once

#ifdef __ASSEMBLER__
	.macro ENTRY name
	.globl \name
	.type \name, @function
	.balign 16
\name:
	.endm

	.macro END name
	.size \name, . - \name
	.endm
#endif
