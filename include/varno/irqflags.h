// Guards for the local interrupt flag alone, for data that only this
// processor touches from both task and interrupt context: interrupts are
// saved and disabled for the guard's scope and the flag is put back exactly
// as it was on every way out.
#pragma once

#include <asm/irqflags.h>

class IrqSaveGuard {
public:
	[[nodiscard]] IrqSaveGuard() : flags_(arch_local_irq_save()) {}
	~IrqSaveGuard() { arch_local_irq_restore(flags_); }

	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;

private:
	unsigned long flags_;
};
