/*
 * Test-only, for the assembly of the small static ELF programs the tests
 * load, laid out byte by byte. ELF64_EXEC_HEADER start, entry, phdrs,
 * phnum, load writes the header of an x86-64 executable that begins at
 * label start, loaded at address load, starting at label entry, its
 * phnum program headers at label phdrs. ELF64_LOAD_WHOLE_FILE start, end,
 * load writes the program header of a loadable segment, read and execute,
 * that maps the whole file, labels start to end, at address load.
 */
#pragma once

.macro ELF64_EXEC_HEADER start, entry, phdrs, phnum, load
	.byte	0x7f, 'E', 'L', 'F', 2, 1, 1, 0
	.quad	0
	.word	2			/* ET_EXEC */
	.word	62			/* x86-64 */
	.long	1
	.quad	\load + (\entry - \start)
	.quad	\phdrs - \start
	.quad	0
	.long	0
	.word	64, 56, \phnum, 0, 0, 0
.endm

.macro ELF64_LOAD_WHOLE_FILE start, end, load
	.long	1, 5			/* PT_LOAD, read and execute */
	.quad	0, \load, \load
	.quad	\end - \start
	.quad	\end - \start
	.quad	0x1000
.endm
