// The legacy vsyscall page (arch/x86/kernel/vsyscall_64.cpp).
#pragma once

struct pt_regs;

extern "C" {
// Maps the page into the fixmap (architecture set-up).
void map_vsyscall(void);
// An instruction fetch from the page in user mode: true when the fault
// was handled (the call emulated, or its signal sent).
bool emulate_vsyscall(struct pt_regs *regs, unsigned long address);
}
