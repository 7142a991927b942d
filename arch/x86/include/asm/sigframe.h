// The 64-bit signal frame built on the user stack for a handler.
#pragma once

#include <uapi/asm/sigcontext.h>
#include <uapi/varno/signal.h>

// uc_flags: the FP area carries extended (XSAVE) state.
#define UC_FP_XSTATE 0x1

struct ucontext {
	unsigned long uc_flags;
	struct ucontext *uc_link;
	stack_t uc_stack;
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(ucontext) == 304);
static_assert(__builtin_offsetof(ucontext, uc_stack) == 16);
static_assert(__builtin_offsetof(ucontext, uc_mcontext) == 40);
static_assert(__builtin_offsetof(ucontext, uc_sigmask) == 296);

// The handler is entered with the stack pointer at pretcode.
struct rt_sigframe {
	char *pretcode; // the restorer the handler returns to
	struct ucontext uc;
	struct siginfo info; // written for SA_SIGINFO handlers only
};
static_assert(sizeof(rt_sigframe) == 440);
static_assert(__builtin_offsetof(rt_sigframe, uc) == 8);
static_assert(__builtin_offsetof(rt_sigframe, info) == 312);

// ---- The frames of 32-bit (ia32) and x32 programs.
#include <asm/sigcontext32.h>

// The legacy 32-bit frame, entered with the stack pointer at pretcode.
// The FP area's space inside it is kept for the layout's sake and not
// written; the FP state, when saved, lies above the frame.
struct sigframe_ia32 {
	u32 pretcode;
	int sig;
	struct sigcontext_ia32 sc;
	struct _fpstate_ia32 fpstate_unused;
	u32 extramask; // the high word of the blocked mask
	char retcode[8];
	u32 tail_pad; // keeps the size a multiple of 8; not written
};
static_assert(sizeof(sigframe_ia32) == 736);
static_assert(__builtin_offsetof(sigframe_ia32, sc) == 8);
static_assert(__builtin_offsetof(sigframe_ia32, fpstate_unused) == 96);
static_assert(__builtin_offsetof(sigframe_ia32, extramask) == 720);
static_assert(__builtin_offsetof(sigframe_ia32, retcode) == 724);

struct ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	compat_stack_t uc_stack;
	struct sigcontext_ia32 uc_mcontext;
	u32 uc_sigmask[2]; // low word first
};
static_assert(sizeof(ucontext_ia32) == 116);
static_assert(__builtin_offsetof(ucontext_ia32, uc_mcontext) == 20);
static_assert(__builtin_offsetof(ucontext_ia32, uc_sigmask) == 108);

struct rt_sigframe_ia32 {
	u32 pretcode;
	int sig;
	u32 pinfo; // the address of info
	u32 puc;   // the address of uc
	compat_siginfo_t info;
	struct ucontext_ia32 uc;
	char retcode[8];
};
static_assert(sizeof(rt_sigframe_ia32) == 268);
static_assert(__builtin_offsetof(rt_sigframe_ia32, info) == 16);
static_assert(__builtin_offsetof(rt_sigframe_ia32, uc) == 144);
static_assert(__builtin_offsetof(rt_sigframe_ia32, retcode) == 260);

// x32: the 64-bit register context inside the 32-bit record shapes.
struct ucontext_x32 {
	u32 uc_flags;
	u32 uc_link;
	compat_stack_t uc_stack;
	u32 uc__pad0; // written as 0
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(ucontext_x32) == 288);
static_assert(__builtin_offsetof(ucontext_x32, uc_mcontext) == 24);
static_assert(__builtin_offsetof(ucontext_x32, uc_sigmask) == 280);

struct rt_sigframe_x32 {
	u64 pretcode;
	struct ucontext_x32 uc;
	compat_siginfo_t info;
};
static_assert(sizeof(rt_sigframe_x32) == 424);
static_assert(__builtin_offsetof(rt_sigframe_x32, uc) == 8);
static_assert(__builtin_offsetof(rt_sigframe_x32, info) == 296);

struct ksignal;
extern "C" {
// Build a 32-bit frame for the signal in ksig and point the registers at
// its handler; 0 or -EFAULT.
int ia32_setup_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs);
int ia32_setup_rt_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs);
long sys32_sigreturn(void);
long sys32_rt_sigreturn(void);
long sys32_x32_rt_sigreturn(void);
}
