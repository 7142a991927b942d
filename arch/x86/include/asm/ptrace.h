// The register frame every kernel entry builds at the top of the stack.
#pragma once

// Offsets of the frame's words, for the entry code.
#define PTREGS_R15 0
#define PTREGS_R14 8
#define PTREGS_R13 16
#define PTREGS_R12 24
#define PTREGS_RBP 32
#define PTREGS_RBX 40
#define PTREGS_R11 48
#define PTREGS_R10 56
#define PTREGS_R9 64
#define PTREGS_R8 72
#define PTREGS_RAX 80
#define PTREGS_RCX 88
#define PTREGS_RDX 96
#define PTREGS_RSI 104
#define PTREGS_RDI 112
#define PTREGS_ORIG_RAX 120
#define PTREGS_RIP 128
#define PTREGS_CS 136
#define PTREGS_EFLAGS 144
#define PTREGS_RSP 152
#define PTREGS_SS 160
#define PTREGS_SIZE 168

#ifndef __ASSEMBLY__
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
#define PTREGS_CHECK(field, off) static_assert(__builtin_offsetof(pt_regs, field) == (off))
PTREGS_CHECK(r15, PTREGS_R15);
PTREGS_CHECK(r14, PTREGS_R14);
PTREGS_CHECK(r13, PTREGS_R13);
PTREGS_CHECK(r12, PTREGS_R12);
PTREGS_CHECK(bp, PTREGS_RBP);
PTREGS_CHECK(bx, PTREGS_RBX);
PTREGS_CHECK(r11, PTREGS_R11);
PTREGS_CHECK(r10, PTREGS_R10);
PTREGS_CHECK(r9, PTREGS_R9);
PTREGS_CHECK(r8, PTREGS_R8);
PTREGS_CHECK(ax, PTREGS_RAX);
PTREGS_CHECK(cx, PTREGS_RCX);
PTREGS_CHECK(dx, PTREGS_RDX);
PTREGS_CHECK(si, PTREGS_RSI);
PTREGS_CHECK(di, PTREGS_RDI);
PTREGS_CHECK(orig_ax, PTREGS_ORIG_RAX);
PTREGS_CHECK(ip, PTREGS_RIP);
PTREGS_CHECK(cs, PTREGS_CS);
PTREGS_CHECK(flags, PTREGS_EFLAGS);
PTREGS_CHECK(sp, PTREGS_RSP);
PTREGS_CHECK(ss, PTREGS_SS);
static_assert(sizeof(pt_regs) == PTREGS_SIZE);
#undef PTREGS_CHECK

// Whether the frame was interrupted in user mode (a non-zero privilege
// level in the saved code selector).
static inline bool user_mode(const struct pt_regs *regs)
{
	return (regs->cs & 3) != 0;
}

static inline unsigned long kernel_stack_pointer(const struct pt_regs *regs)
{
	return regs->sp;
}

static inline unsigned long user_stack_pointer(const struct pt_regs *regs) { return regs->sp; }

static inline unsigned long regs_return_value(const struct pt_regs *regs) { return regs->ax; }

// The word at byte `offset` of the frame; 0 past its last register.
static inline unsigned long regs_get_register(const struct pt_regs *regs, unsigned int offset)
{
	if (offset > PTREGS_SS)
		return 0;
	return *reinterpret_cast<const unsigned long *>(reinterpret_cast<const char *>(regs) + offset);
}

extern "C" {
// The offset in the frame of the register named as x86 spells it ("ax",
// "di", "r8", "ip", "flags", "sp", ...), or -EINVAL.
int regs_query_register_offset(const char *name);
// Whether `addr` lies in the kernel stack the frame's stack pointer is in.
bool regs_within_kernel_stack(const struct pt_regs *regs, unsigned long addr);
// The n-th word above the frame's kernel stack pointer, 0 when it lies
// outside that stack.
unsigned long regs_get_kernel_stack_nth(const struct pt_regs *regs, unsigned int n);
}
#endif
