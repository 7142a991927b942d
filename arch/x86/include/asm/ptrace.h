// The register frame every kernel entry builds at the top of the stack.
#pragma once

#include <varno/types.h>

// 21 words, in the order debuggers see them.
struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};
static_assert(sizeof(pt_regs) == 168);
static_assert(__builtin_offsetof(pt_regs, bp) == 32 && __builtin_offsetof(pt_regs, bx) == 40);
static_assert(__builtin_offsetof(pt_regs, orig_ax) == 120 && __builtin_offsetof(pt_regs, cs) == 136);
static_assert(__builtin_offsetof(pt_regs, ss) == 160);
