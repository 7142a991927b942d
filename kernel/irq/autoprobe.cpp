// Auto-probing for legacy drivers that do not know their device's line:
// every line that nobody uses and that may be probed is started and marked
// waiting; the driver makes its device interrupt, and the line that lost
// its waiting mark is the device's. A probe sequence holds probing_active
// from probe_irq_on to probe_irq_off or probe_irq_mask, and sleeps.
#include "internals.h"

#include <varno/async.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/timer.h>

namespace {

// Held across a whole probe sequence, from probe_irq_on to its end.
constinit DEFINE_MUTEX(probing_active);

// Lines that fire on their own within this time after being started are
// spurious; stale interrupts are let through and dropped before that.
constexpr unsigned int PROBE_SETTLE_MS = 20;
constexpr unsigned int PROBE_SPURIOUS_MS = 100;

bool can_probe_locked(struct irq_desc *desc)
{
	return !desc->action && !irq_settings_has(desc, IRQ_NOPROBE);
}

// Calls fn(irq, desc) with the descriptor locked for every line, from the
// highest number down or from 0 up (the walker in irqdesc.h only goes up).
// sparse_irq_lock is held across the walk so that no descriptor is freed
// between its lookup and its use.
template <bool Downward, typename Fn>
void for_each_line_locked(Fn fn)
{
	IrqSparseLockGuard sparse;
	const unsigned int count = static_cast<unsigned int>(nr_irqs);
	for (unsigned int k = 0; k < count; k++) {
		unsigned int irq = Downward ? count - 1 - k : k;
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		RawSpinLockIrqGuard guard(desc->lock);
		fn(irq, desc);
	}
}

// Ends the probe on every line that took part; fn(irq) is told each line
// that fired. Releases probing_active.
template <typename Fn>
void end_probe(Fn triggered)
{
	for_each_line_locked<false>([&](unsigned int irq, struct irq_desc *desc) {
		if (!(istate(desc) & IRQS_AUTODETECT))
			return;
		if (!(istate(desc) & IRQS_WAITING))
			triggered(irq);
		istate(desc) &= ~IRQS_AUTODETECT;
		irq_shutdown(desc);
	});
	mutex_unlock(&probing_active);
}

} // namespace

extern "C" {

unsigned long probe_irq_on(void)
{
	// A driver still setting up asynchronously could take a line under
	// the probe.
	async_synchronize_full();
	// Held until probe_irq_off or probe_irq_mask ends the sequence.
	mutex_lock(&probing_active);

	// Some chips need the probe trigger type, and old interrupts still
	// pending on the lines are let through and dropped.
	for_each_line_locked<true>([](unsigned int, struct irq_desc *desc) {
		if (!can_probe_locked(desc))
			return;
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip->irq_set_type)
			chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
		irq_startup(desc, false);
	});
	msleep(PROBE_SETTLE_MS);

	for_each_line_locked<true>([](unsigned int, struct irq_desc *desc) {
		if (!can_probe_locked(desc))
			return;
		istate(desc) |= IRQS_AUTODETECT | IRQS_WAITING;
		if (irq_startup(desc, false))
			istate(desc) |= IRQS_PENDING;
	});
	msleep(PROBE_SPURIOUS_MS);

	// A line that fired by itself is spurious and takes no further part.
	unsigned long mask = 0;
	for_each_line_locked<false>([&mask](unsigned int irq, struct irq_desc *desc) {
		if (!(istate(desc) & IRQS_AUTODETECT))
			return;
		if (!(istate(desc) & IRQS_WAITING)) {
			istate(desc) &= ~IRQS_AUTODETECT;
			irq_shutdown(desc);
		} else if (irq < 32) {
			mask |= 1UL << irq;
		}
	});
	return mask;
}
EXPORT_SYMBOL(probe_irq_on);

// The line that fired, 0 when none did, or the negative of the first one
// when several did.
int probe_irq_off(unsigned long)
{
	int found = 0;
	int fired = 0;
	end_probe([&](unsigned int irq) {
		if (!fired++)
			found = static_cast<int>(irq);
	});
	return fired > 1 ? -found : found;
}
EXPORT_SYMBOL(probe_irq_off);

// The legacy lines (below 16) that fired, as bits, within mask.
unsigned int probe_irq_mask(unsigned long mask)
{
	unsigned int fired = 0;
	end_probe([&](unsigned int irq) {
		if (irq < 16)
			fired |= 1U << irq;
	});
	return fired & static_cast<unsigned int>(mask);
}
EXPORT_SYMBOL(probe_irq_mask);

} // extern "C"
