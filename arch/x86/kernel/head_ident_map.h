/*
 * The entry code's temporary identity mapping of the image, as an assembler
 * macro: startup_64 expands it before any stack or high address exists, and
 * the in-kernel tests expand it into scratch tables to check it for images
 * straddling 2 MiB, 1 GiB and 512 GiB boundaries.
 */
#pragma once

#include <asm/pgtable_types.h>

#define IDENT_TABLE_FLAGS	_KERNPG_TABLE			/* present, writable, accessed, dirty */
#define IDENT_LARGE_FLAGS	(_KERNPG_TABLE | _PAGE_PSE)	/* the same plus large page, no global bit */

/*
 * Points the entry of \table that covers \start, and the one after it
 * (modulo 512), at the lower table \lower. \shift is the bit at which
 * \table's index starts. Clobbers %rax, %rdx.
 */
.macro IDENT_MAP_UPPER_PAIR start, shift, table, lower
	leaq	IDENT_TABLE_FLAGS(\lower), %rdx
	movq	\start, %rax
	shrq	$\shift, %rax
	andl	$511, %eax
	movq	%rdx, 0(\table, %rax, 8)
	incl	%eax
	andl	$511, %eax
	movq	%rdx, 0(\table, %rax, 8)
.endm

/*
 * Maps [\start, \end) at the same addresses with 2 MiB pages. \start is
 * 2 MiB aligned and the range is at most 1 GiB long. \l4 is the top-level
 * table, \pud and \pmd the two lower tables it gets, all by the addresses
 * that go into the entries. The upper entries are written for the index of
 * \start and the one after it (modulo 512), both leading to the same lower
 * table; the large-page entries wrap modulo 512 in \pmd. So a range that
 * crosses a 1 GiB or 512 GiB boundary is covered without more tables.
 * \end must be %rcx; clobbers %rax, %rcx, %rdx.
 */
.macro IDENT_MAP_IMAGE start, end, l4, pud, pmd
	IDENT_MAP_UPPER_PAIR \start, 39, \l4, \pud
	IDENT_MAP_UPPER_PAIR \start, 30, \pud, \pmd

	/* ((end - 1) >> 21) - (start >> 21) + 1 entries from start >> 21. */
	movq	\start, %rax
	shrq	$21, %rax
	decq	\end
	shrq	$21, \end
	subq	%rax, \end
	incq	\end
	leaq	IDENT_LARGE_FLAGS(\start), %rdx
	andl	$511, %eax
.Lident_map_next_\@:
	movq	%rdx, 0(\pmd, %rax, 8)
	addq	$0x200000, %rdx
	incl	%eax
	andl	$511, %eax
	decq	\end
	jnz	.Lident_map_next_\@
.endm
