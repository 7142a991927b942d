// Hand-over to a crash kernel.
#pragma once

struct pt_regs;

extern "C" {
// Starts the loaded crash kernel and does not return; returns at once when
// none is loaded or a hand-over is already under way.
void crash_kexec(struct pt_regs *regs);
}
