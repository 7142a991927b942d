/*
 * Opening and closing user memory to kernel accesses, for assembly code
 * (the C side is in asm/uaccess.h).
 *
 * Each site is a three-byte no-op that boot patches into stac (0f 01 cb)
 * or clac (0f 01 ca) where the processor has supervisor-mode access
 * prevention. The two differ only in the last opcode byte.
 * ASM_X86_FEATURE_SMAP comes from asm-offsets.cpp.
 */
#pragma once

#ifdef __ASSEMBLY__
	.macro SMAP_ALTERNATIVE last_byte
661:	.byte	0x0f, 0x1f, 0x00
662:
	.pushsection .altinstructions, "a"
	.long	661b - .
	.long	663f - .
	.word	ASM_X86_FEATURE_SMAP
	.byte	662b - 661b
	.byte	664f - 663f
	.popsection
	.pushsection .altinstr_replacement, "ax"
663:	.byte	0x0f, 0x01, \last_byte
664:
	.popsection
	.endm

	.macro USER_ACCESS_OPEN
	SMAP_ALTERNATIVE 0xcb	/* stac */
	.endm

	.macro USER_ACCESS_CLOSE
	SMAP_ALTERNATIVE 0xca	/* clac */
	.endm
#endif
