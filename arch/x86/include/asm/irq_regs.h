// The register frame of the interrupt this processor is handling.
#pragma once

#include <varno/percpu.h>

struct pt_regs;

DECLARE_PER_CPU(struct pt_regs *, irq_regs);

static inline struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

// Makes new_regs current and returns the frame it replaces.
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old_regs = this_cpu_read(irq_regs);
	this_cpu_write(irq_regs, new_regs);
	return old_regs;
}
