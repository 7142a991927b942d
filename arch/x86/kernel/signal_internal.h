// What the 64-bit and the 32-bit/x32 halves of signal delivery share.
#pragma once

#include <asm/sigframe.h>
#include <varno/signal.h>

struct pt_regs;

namespace x86_signal {

// The flags a signal return takes from the frame: AC, RF, OF, DF, TF, SF,
// ZF, AF, PF and CF (never IF or IOPL).
constexpr unsigned long fix_eflags = 0x50dd5;
// User selectors: 64-bit and 32-bit code, and the data/stack selector.
constexpr unsigned long user_cs = 0x33;
constexpr unsigned long user32_cs = 0x23;
constexpr unsigned long user_ds = 0x2b;

// The size of a frame's FP area: the image, and with XSAVE the magic word
// after it (32-bit frames add the FNSAVE header in front).
unsigned int sig_fp_size();

// Where a 64-bit or x32 frame of frame_size bytes goes; the FP area, when
// the task has used the FPU, is saved just above it and its address left
// in *fpstate. ~0UL when no frame can be placed.
unsigned long get_sigframe(const struct k_sigaction *ka, const struct pt_regs *regs,
			   unsigned long frame_size, unsigned long *fpstate);
void setup_sigcontext(struct sigcontext *sc, const struct pt_regs *regs, unsigned long mask,
		      unsigned long fpstate);
int restore_sigcontext(struct pt_regs *regs, const struct sigcontext __user *usc, unsigned long *ax);

// The x32 frame; 0 or -EFAULT.
int x32_setup_rt_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs);

} // namespace x86_signal

extern "C" {
// A signal return that cannot read its frame: reported (rate-limited),
// then SIGSEGV.
void signal_fault(struct pt_regs *regs, void __user *frame, const char *where);
}
