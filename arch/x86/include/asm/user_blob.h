/*
 * Test-only, for the assembly of the user-mode blobs that asm/user_runner.h
 * runs: the system-call numbers, and CALL nr, dst, which makes call nr
 * with the arguments already in place and stores its result at offset dst
 * of the data page, whose address the blob keeps in r12; and the
 * time-stamp counter's macros of asm/blob_tsc.h.
 */
#pragma once

#include <asm/blob_tsc.h>
#include <asm/unistd_64.h>

.macro CALL nr, dst
	movl	$\nr, %eax
	syscall
	movq	%rax, \dst(%r12)
.endm
