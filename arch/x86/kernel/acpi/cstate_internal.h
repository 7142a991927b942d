// The FFH C-state state that its in-kernel tests see and replace.
#pragma once

#include <varno/types.h>

// A CPU's MWAIT hint and extension flags for each C-state index.
struct cstate_entry {
	struct {
		u32 eax;
		u32 ecx;
	} states[8];
};

extern "C" {
// The per-CPU entries; null unless the boot CPU is Intel.
extern struct cstate_entry *cpu_cstate_entry;
// Reads ECX and EDX of CPUID leaf 5 on the calling CPU: the processor's,
// or a test's stand-in.
extern void (*ffh_mwait_leaf)(u32 *ecx, u32 *edx);
// Forgets which C-state types were told as used; only for tests.
void ffh_cstate_forget_told(void);
}
