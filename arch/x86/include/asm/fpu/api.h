// Kernel use of the FPU and vector registers. The kernel is built without
// them; code that needs them (firmware calls, the suspend state save)
// brackets its use with kernel_fpu_begin and kernel_fpu_end, which set the
// interrupted task's state aside and give it back.
#pragma once

#include <varno/bug.h>
#include <varno/preempt.h>

extern "C" {
// True when the FPU may be taken here: outside interrupts, or when the
// interrupted code was user code or kernel code not using the FPU.
bool irq_fpu_usable(void);
// The pair without the preemption handling: callers keep preemption off
// around it.
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);
}

static inline void kernel_fpu_begin()
{
	preempt_disable();
	WARN_ON_ONCE(!irq_fpu_usable());
	__kernel_fpu_begin();
}

static inline void kernel_fpu_end()
{
	__kernel_fpu_end();
	preempt_enable();
}
