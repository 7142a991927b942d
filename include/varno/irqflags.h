// Guards for the local interrupt flag alone, for data that only this
// processor touches from both task and interrupt context: interrupts are
// saved and disabled for the guard's scope and the flag is put back exactly
// as it was on every way out.
#pragma once

#include <asm/irqflags.h>
#include <varno/lock_tags.h>

class IrqSaveGuard {
public:
	[[nodiscard]] IrqSaveGuard() : flags_(arch_local_irq_save()) {}
	// Takes over interrupt flags saved by someone else (a lock taken with
	// interrupts saved and let go with them still off): they are put
	// back when the guard goes.
	[[nodiscard]] IrqSaveGuard(AdoptLock, unsigned long flags) : flags_(flags) {}
	~IrqSaveGuard() { arch_local_irq_restore(flags_); }

	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;

	// The flags as they were before the guard (what records of the
	// interrupt state carry).
	unsigned long flags() const { return flags_; }

private:
	unsigned long flags_;
};

// Interrupts on for a scope inside a section that runs with them off (a
// call that may sleep), and off again on every way out. With `enable`
// false it does nothing, for callers that may sleep only sometimes.
class IrqEnabledScope {
public:
	[[nodiscard]] explicit IrqEnabledScope(bool enable = true) : enabled_(enable)
	{
		if (enabled_)
			arch_local_irq_enable();
	}
	~IrqEnabledScope()
	{
		if (enabled_)
			arch_local_irq_disable();
	}

	IrqEnabledScope(const IrqEnabledScope &) = delete;
	IrqEnabledScope &operator=(const IrqEnabledScope &) = delete;

private:
	bool enabled_;
};
