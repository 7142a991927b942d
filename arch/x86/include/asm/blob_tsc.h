/*
 * Test-only, for the assembly of user-mode blobs that time themselves:
 * TSC_TO reg reads the time-stamp counter (instructions under -icount)
 * into reg; TSC_SINCE start, dst stores at offset dst of the data page,
 * whose address the blob keeps in r12, how far the counter has moved
 * since the reading in start. Both clobber ax and dx.
 */
#pragma once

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
