// Chip control and the flow handlers: in which order a line's controller is
// acknowledged, masked, unmasked and sent its end of interrupt around the
// line's handlers, and what happens to an interrupt that arrives while the
// line is disabled, busy or without handlers (it is marked pending, and an
// edge is replayed when the line is enabled again).
#include "internals.h"

#include <trace/events/irq.h>

#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/msi.h>
#include <varno/printk.h>

namespace {

// The mask/ack steps of the flow handlers; descriptor lock held.
void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		if (chip->irq_mask)
			chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
	irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
}

// A line in progress elsewhere: true when a poller was running it and the
// interrupt should be handled now.
bool irq_check_poll(struct irq_desc *desc)
{
	if (!(istate(desc) & IRQS_POLL_INPROGRESS))
		return false;
	return irq_wait_for_poll(desc);
}

bool irq_may_run(struct irq_desc *desc)
{
	if (!irqd_irq_inprogress(&desc->irq_data))
		return true;
	return irq_check_poll(desc);
}

bool line_unusable(struct irq_desc *desc)
{
	return !desc->action || irqd_irq_disabled(&desc->irq_data);
}

// The start of a flow handler once the line may run: counts the interrupt
// and says whether a handler can take it now; if not, the line is left
// pending for when one can.
bool start_handling(struct irq_desc *desc)
{
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	kstat_incr_irqs_this_cpu(desc->irq_data.irq, desc);
	if (line_unusable(desc)) {
		istate(desc) |= IRQS_PENDING;
		return false;
	}
	return true;
}

void cond_unmask_irq(struct irq_desc *desc)
{
	// A one-shot thread still running keeps the line masked; it unmasks
	// when it finishes.
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
		unmask_irq(desc);
}

void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(istate(desc) & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

void irq_state_set_disabled(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED); }
void irq_state_clr_disabled(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED); }
void irq_state_set_masked(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_MASKED); }
void irq_state_clr_masked(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED); }

// Sets one field of an interrupt's data under its descriptor's lock;
// check names what the lookup demands of the descriptor.
template <typename T>
int set_irq_data_field(unsigned int irq, unsigned int check, T irq_data::*field, T value)
{
	IrqDescLock lock(irq, false, check);
	if (!lock)
		return -EINVAL;
	lock.get()->irq_data.*field = value;
	return 0;
}

} // namespace

extern "C" {

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	return set_irq_data_field(irq, 0, &irq_data::chip, chip ? chip : &no_irq_chip);
}
EXPORT_SYMBOL(irq_set_chip);

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	IrqDescLock lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!lock)
		return -EINVAL;
	return __irq_set_trigger(lock.get(), irq, type & IRQ_TYPE_SENSE_MASK);
}
EXPORT_SYMBOL(irq_set_irq_type);

int irq_set_handler_data(unsigned int irq, void *data)
{
	return set_irq_data_field(irq, 0, &irq_data::handler_data, data);
}
EXPORT_SYMBOL(irq_set_handler_data);

int irq_set_chip_data(unsigned int irq, void *data)
{
	return set_irq_data_field(irq, 0, &irq_data::chip_data, data);
}
EXPORT_SYMBOL(irq_set_chip_data);

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	// The MSI record carries the number of its first vector.
	const int ret = set_irq_data_field(irq_base + irq_offset, IRQ_GET_DESC_CHECK_GLOBAL, &irq_data::msi_desc, entry);
	if (!ret && entry && !irq_offset)
		entry->irq = irq_base;
	return ret;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	IrqDescLock lock(irq, false, 0);
	if (!lock)
		return;
	struct irq_desc *desc = lock.get();
	irq_settings_clr(desc, static_cast<unsigned int>(clr) & IRQF_MODIFY_MASK);
	irq_settings_set(desc, static_cast<unsigned int>(set) & IRQF_MODIFY_MASK);

	struct irq_data *d = &desc->irq_data;
	irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
	if (irq_settings_has(desc, IRQ_NO_BALANCING))
		irqd_set(d, IRQD_NO_BALANCING);
	if (irq_settings_has(desc, IRQ_PER_CPU))
		irqd_set(d, IRQD_PER_CPU);
	if (irq_settings_has(desc, IRQ_MOVE_PCNTXT))
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (irq_settings_has(desc, IRQ_LEVEL))
		irqd_set(d, IRQD_LEVEL);
	irqd_set(d, irq_settings_get_trigger_mask(desc));
}
EXPORT_SYMBOL_GPL(irq_modify_status);

int irq_startup(struct irq_desc *desc, bool resend)
{
	int ret = 0;
	irq_state_clr_disabled(desc);
	desc->depth = 0;
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_startup) {
		ret = static_cast<int>(chip->irq_startup(&desc->irq_data));
		irq_state_clr_masked(desc);
	} else {
		irq_enable(desc);
	}
	if (resend)
		check_irq_resend(desc, desc->irq_data.irq);
	return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
	irq_state_set_disabled(desc);
	desc->depth = 1;
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_shutdown)
		chip->irq_shutdown(&desc->irq_data);
	else if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	irq_state_set_masked(desc);
}

void irq_enable(struct irq_desc *desc)
{
	irq_state_clr_disabled(desc);
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	irq_state_clr_masked(desc);
}

// Without a chip disable operation the line stays unmasked: the next
// interrupt finds it disabled, and the flow handler masks it then and
// marks it pending.
void irq_disable(struct irq_desc *desc)
{
	irq_state_set_disabled(desc);
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_disable) {
		chip->irq_disable(&desc->irq_data);
		irq_state_set_masked(desc);
	}
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	if (desc->percpu_enabled)
		cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	if (desc->percpu_enabled)
		cpumask_clear_cpu(static_cast<int>(cpu), desc->percpu_enabled);
}

void mask_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask) {
		chip->irq_mask(&desc->irq_data);
		irq_state_set_masked(desc);
	}
}

void unmask_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_unmask) {
		chip->irq_unmask(&desc->irq_data);
		irq_state_clr_masked(desc);
	}
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

void handle_simple_irq(unsigned int, struct irq_desc *desc)
{
	RawSpinLockGuard guard(desc->lock);
	if (!irq_may_run(desc))
		return;
	if (!start_handling(desc))
		return;
	handle_irq_event(desc);
}
EXPORT_SYMBOL_GPL(handle_simple_irq);

// Level lines stay masked while their handlers run.
void handle_level_irq(unsigned int, struct irq_desc *desc)
{
	RawSpinLockGuard guard(desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		return;
	if (!start_handling(desc))
		return;
	handle_irq_event(desc);
	cond_unmask_irq(desc);
}
EXPORT_SYMBOL_GPL(handle_level_irq);

void handle_fasteoi_irq(unsigned int, struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	RawSpinLockGuard guard(desc->lock);

	auto out_eoi = [&] {
		if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
			chip->irq_eoi(&desc->irq_data);
	};
	if (!irq_may_run(desc)) {
		out_eoi();
		return;
	}
	if (!start_handling(desc)) {
		mask_irq(desc);
		out_eoi();
		return;
	}
	if (istate(desc) & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
}

// Edge lines stay unmasked while their handlers run; an edge that arrives
// meanwhile (on another processor) marks the line pending and is handled
// by the loop here before the lock is dropped.
void handle_edge_irq(unsigned int, struct irq_desc *desc)
{
	RawSpinLockGuard guard(desc->lock);
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);

	if (irqd_irq_disabled(&desc->irq_data) || irqd_irq_inprogress(&desc->irq_data) || !desc->action) {
		if (!irq_check_poll(desc)) {
			istate(desc) |= IRQS_PENDING;
			mask_ack_irq(desc);
			return;
		}
	}
	kstat_incr_irqs_this_cpu(desc->irq_data.irq, desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);

	do {
		if (!desc->action) {
			mask_irq(desc);
			return;
		}
		if ((istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
}
EXPORT_SYMBOL(handle_edge_irq);

// Lines private to each processor: no lock and no pending logic.
void handle_percpu_irq(unsigned int, struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	kstat_incr_irqs_this_cpu(desc->irq_data.irq, desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc, desc->action);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_irqs_this_cpu(irq, desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action && action->percpu_dev_id) {
		trace_irq_handler_entry(static_cast<int>(irq), action);
		irqreturn_t res =
			action->handler(static_cast<int>(irq), this_cpu_ptr(static_cast<char *>(action->percpu_dev_id)));
		trace_irq_handler_exit(static_cast<int>(irq), action, static_cast<int>(res));
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// Lines whose handlers run in a parent line's thread; may sleep.
void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	struct irqaction *action;
	{
		RawSpinLockIrqGuard guard(desc->lock);
		istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
		kstat_incr_irqs_this_cpu(irq, desc);
		action = desc->action;
		if (!action || irqd_irq_disabled(&desc->irq_data)) {
			istate(desc) |= IRQS_PENDING;
			return;
		}
		irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	}
	irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
	if (!noirqdebug)
		note_interrupt(irq, desc, ret);
	RawSpinLockIrqGuard guard(desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
}
EXPORT_SYMBOL_GPL(handle_nested_irq);

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	IrqDescLock lock(irq, true, 0);
	if (!lock)
		return;
	struct irq_desc *desc = lock.get();
	if (!handle) {
		handle = handle_bad_irq;
	} else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
		return;
	}
	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irq_state_set_disabled(desc);
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;
	if (handle != handle_bad_irq && is_chained) {
		irq_settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
		irq_startup(desc, true);
	}
}
EXPORT_SYMBOL_GPL(__irq_set_handler);

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}
EXPORT_SYMBOL_GPL(irq_set_chip_and_handler_name);

// Bringing a processor up and taking it down walk the same descriptors under
// the same rule; only the chip hook called differs.
static void irq_cpu_hotplug_notify(void (*irq_chip::*hook)(struct irq_data *))
{
	for (unsigned int irq = irq_get_next_irq(0); irq < static_cast<unsigned int>(nr_irqs);
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		RawSpinLockIrqSaveGuard guard(desc->lock);
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip && chip->*hook &&
		    (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
			(chip->*hook)(&desc->irq_data);
	}
}

void irq_cpu_online(void)
{
	irq_cpu_hotplug_notify(&irq_chip::irq_cpu_online);
}

void irq_cpu_offline(void)
{
	irq_cpu_hotplug_notify(&irq_chip::irq_cpu_offline);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", irq, chip ? chip->name : "unknown");
		return 0;
	}
	flags &= IRQ_TYPE_SENSE_MASK;

	bool unmask = false;
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(flags));
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_NOCOPY:
		if (ret == IRQ_SET_MASK_OK)
			irqd_set_trigger_type(&desc->irq_data, static_cast<unsigned int>(flags));
		irq_settings_set_trigger_mask(desc, irqd_get_trigger_type(&desc->irq_data));
		irq_settings_clr(desc, IRQ_LEVEL);
		irqd_clear(&desc->irq_data, IRQD_LEVEL);
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set(&desc->irq_data, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
		       reinterpret_cast<void *>(chip->irq_set_type));
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// Level lines are never replayed: the level is still there if the device
// still wants service. An edge is replayed through the chip; there is no
// software resend.
void check_irq_resend(struct irq_desc *desc, unsigned int)
{
	if (irq_settings_is_level(desc)) {
		istate(desc) &= ~IRQS_PENDING;
		return;
	}
	if (istate(desc) & IRQS_REPLAY)
		return;
	if (istate(desc) & IRQS_PENDING) {
		istate(desc) &= ~IRQS_PENDING;
		istate(desc) |= IRQS_REPLAY;
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip->irq_retrigger)
			chip->irq_retrigger(&desc->irq_data);
	}
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_to_desc(idata->irq);
	if (!desc || !irqd_is_setaffinity_pending(idata))
		return;
	if (!irqd_can_balance(idata)) {
		WARN_ON(1);
		return;
	}
	irqd_clear(idata, IRQD_SETAFFINITY_PENDING);
	struct irq_chip *chip = idata->chip;
	if (cpumask_empty(desc->pending_mask) || !chip->irq_set_affinity)
		return;
	if (cpumask_any_and(desc->pending_mask, cpu_online_mask) < static_cast<unsigned int>(nr_cpu_ids))
		irq_do_set_affinity(idata, desc->pending_mask, false);
	cpumask_clear(desc->pending_mask);
}

void irq_move_irq(struct irq_data *idata)
{
	if (!irqd_is_setaffinity_pending(idata) || irqd_irq_disabled(idata))
		return;
	bool masked = irqd_irq_masked(idata);
	if (!masked)
		idata->chip->irq_mask(idata);
	irq_move_masked_irq(idata);
	if (!masked)
		idata->chip->irq_unmask(idata);
}

} // extern "C"
