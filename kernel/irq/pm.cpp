// Interrupt lines across system sleep: device lines are disabled before
// suspend and enabled after, a wake-up line that fired in between aborts
// the suspend, and the lines that must run before the devices resume are
// enabled early by the system-core resume.
#include "internals.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>

namespace {

// The walks below look descriptors up without a lock and then take the
// descriptor's: a descriptor is freed only after a grace period, so each
// walk stays inside a read-side section (the system-core steps run with
// interrupts off and may not sleep), or holds sparse_irq_lock where it
// sleeps on a line.

// Enables the suspended lines: with early, only those whose first handler
// asked for IRQH_EARLY_RESUME. A line resumed early is no longer marked
// suspended, so the full pass leaves it alone.
void resume_irqs(bool want_early)
{
	unsigned int irq;
	struct irq_desc *desc;
	RcuReadGuard rcu;
	for_each_irq_desc(irq, desc) {
		RawSpinLockIrqSaveGuard guard(desc->lock);
		const bool is_early = desc->action && (desc->action->flags & IRQH_EARLY_RESUME);
		if (!is_early && want_early)
			continue;
		__enable_irq(desc, irq, true);
	}
}

void irq_pm_syscore_resume()
{
	resume_irqs(true);
}

constinit struct syscore_ops irq_pm_syscore_ops = {{nullptr, nullptr}, nullptr, irq_pm_syscore_resume, nullptr};

} // namespace

extern "C" {

void suspend_device_irqs(void)
{
	unsigned int irq;
	struct irq_desc *desc;
	IrqSparseLockGuard sparse;
	for_each_irq_desc(irq, desc) {
		RawSpinLockIrqSaveGuard guard(desc->lock);
		__disable_irq(desc, irq, true);
	}
	// A handler already running may still touch its device: wait for
	// every line just suspended.
	for_each_irq_desc(irq, desc) {
		if (istate(desc) & IRQS_SUSPENDED)
			synchronize_irq(irq);
	}
}
EXPORT_SYMBOL_GPL(suspend_device_irqs);

void resume_device_irqs(void)
{
	resume_irqs(false);
}
EXPORT_SYMBOL_GPL(resume_device_irqs);

int check_wakeup_irqs(void)
{
	unsigned int irq;
	struct irq_desc *desc;
	RcuReadGuard rcu;
	for_each_irq_desc(irq, desc) {
		RawSpinLockIrqSaveGuard guard(desc->lock);
		// Depth 1 is the suspend's own disable: a wake-up line that
		// fired since then is a reason to stay awake.
		if (irqd_is_wakeup_set(&desc->irq_data)) {
			if (desc->depth == 1 && (istate(desc) & IRQS_PENDING))
				return -EBUSY;
			continue;
		}
		// Lines that cannot wake the system are masked at the chip
		// when it asks for that, so their device cannot interrupt the
		// last steps of suspend.
		if ((istate(desc) & IRQS_SUSPENDED) && (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND))
			mask_irq(desc);
	}
	return 0;
}

} // extern "C"

static int __init irq_pm_init_ops(void)
{
	register_syscore_ops(&irq_pm_syscore_ops);
	return 0;
}
device_initcall(irq_pm_init_ops);
