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
