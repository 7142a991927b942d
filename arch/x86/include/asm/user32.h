// The 32-bit register block and user area as debuggers (ptrace of a
// 32-bit task) and a.out core files see them. Little-endian.
#pragma once

#include <asm/fpu/types.h>
#include <varno/types.h>

// The 32-bit general registers as debuggers and a.out core files see them.
struct user_regs_struct32 {
	u32 ebx, ecx, edx, esi, edi, ebp, eax;
	u16 ds, __ds, es, __es;
	u16 fs, __fs, gs, __gs;
	u32 orig_eax, eip;
	u16 cs, __cs;
	u32 eflags, esp;
	u16 ss, __ss;
};
static_assert(sizeof(user_regs_struct32) == 68);
static_assert(__builtin_offsetof(user_regs_struct32, ds) == 28);
static_assert(__builtin_offsetof(user_regs_struct32, gs) == 40);
static_assert(__builtin_offsetof(user_regs_struct32, orig_eax) == 44);
static_assert(__builtin_offsetof(user_regs_struct32, cs) == 52);
static_assert(__builtin_offsetof(user_regs_struct32, eflags) == 56);
static_assert(__builtin_offsetof(user_regs_struct32, ss) == 64);

// The 32-bit user area: the register block, the FP state, the sizes of
// an a.out core's areas, and the debug registers.
struct user32 {
	struct user_regs_struct32 regs;
	int u_fpvalid;
	struct user_i387_ia32_struct i387;
	u32 u_tsize;
	u32 u_dsize;
	u32 u_ssize;
	u32 start_code;
	u32 start_stack;
	u32 signal;
	int reserved;
	u32 u_ar0;
	u32 u_fpstate;
	u32 magic;
	char u_comm[32];
	int u_debugreg[8];
};
static_assert(sizeof(user32) == 284);
static_assert(__builtin_offsetof(user32, u_fpvalid) == 68);
static_assert(__builtin_offsetof(user32, i387) == 72);
static_assert(__builtin_offsetof(user32, u_tsize) == 180);
static_assert(__builtin_offsetof(user32, start_code) == 192);
static_assert(__builtin_offsetof(user32, signal) == 200);
static_assert(__builtin_offsetof(user32, magic) == 216);
static_assert(__builtin_offsetof(user32, u_comm) == 220);
static_assert(__builtin_offsetof(user32, u_debugreg) == 252);
