/*
 * Test-only, for the assembly of the user-mode blobs that asm/user_runner.h
 * runs: the system-call numbers, and CALL nr, dst, which makes call nr
 * with the arguments already in place and stores its result at offset dst
 * of the data page, whose address the blob keeps in r12; TSC_TO reg, which
 * reads the time-stamp counter (instructions under -icount) into reg, and
 * TSC_SINCE start, dst, which stores at offset dst of the data page how far
 * the counter has moved since the reading in start. Both clobber ax and dx.
 */
#pragma once

#include <asm/unistd_64.h>

.macro CALL nr, dst
	movl	$\nr, %eax
	syscall
	movq	%rax, \dst(%r12)
.endm

.macro TSC_TO reg
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, \reg
.endm

.macro TSC_SINCE start, dst
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	subq	\start, %rdx
	movq	%rdx, \dst(%r12)
.endm
