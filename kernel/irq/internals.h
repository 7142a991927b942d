// What the interrupt core's files share among themselves: state-bit
// accessors, the locked descriptor lookup guard, and the steps the flow
// handlers, registration and domains have in common.
#pragma once

#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/spinlock.h>

// The IRQD state bits of a line. Callers hold the descriptor lock.
static inline void irqd_set(struct irq_data *d, unsigned int mask) { d->state_use_accessors |= mask; }
static inline void irqd_clear(struct irq_data *d, unsigned int mask) { d->state_use_accessors &= ~mask; }
static inline bool irqd_has_set(const struct irq_data *d, unsigned int mask) { return d->state_use_accessors & mask; }

// The core state (IRQS_*) and the settings (IRQ_*) of a line.
static inline unsigned int &istate(struct irq_desc *desc) { return desc->core_internal_state__do_not_mess_with_it; }
static inline bool irq_settings_has(const struct irq_desc *desc, unsigned int bit)
{
	return desc->status_use_accessors & bit;
}
static inline void irq_settings_set(struct irq_desc *desc, unsigned int bits) { desc->status_use_accessors |= bits; }
static inline void irq_settings_clr(struct irq_desc *desc, unsigned int bits) { desc->status_use_accessors &= ~bits; }
static inline bool irq_settings_is_per_cpu_devid(const struct irq_desc *desc)
{
	return irq_settings_has(desc, IRQ_PER_CPU_DEVID);
}
static inline bool irq_settings_can_request(const struct irq_desc *desc) { return !irq_settings_has(desc, IRQ_NOREQUEST); }
static inline bool irq_settings_can_autoenable(const struct irq_desc *desc) { return !irq_settings_has(desc, IRQ_NOAUTOEN); }
static inline bool irq_settings_can_thread(const struct irq_desc *desc) { return !irq_settings_has(desc, IRQ_NOTHREAD); }
static inline bool irq_settings_is_nested_thread(const struct irq_desc *desc)
{
	return irq_settings_has(desc, IRQ_NESTED_THREAD);
}
static inline bool irq_settings_is_polled(const struct irq_desc *desc) { return irq_settings_has(desc, IRQ_IS_POLLED); }
static inline bool irq_settings_is_level(const struct irq_desc *desc) { return irq_settings_has(desc, IRQ_LEVEL); }
static inline unsigned int irq_settings_get_trigger_mask(const struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, unsigned int mask)
{
	desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_TYPE_SENSE_MASK) | (mask & IRQ_TYPE_SENSE_MASK);
}

// The checks of __irq_get_desc_lock.
enum : unsigned int {
	IRQ_GET_DESC_CHECK_GLOBAL = 1,
	IRQ_GET_DESC_CHECK_PERCPU = 3,
};

// A descriptor looked up and locked (interrupts saved), with the chip's bus
// lock around it when asked; released when the guard goes. get() is null
// when the lookup failed, and then nothing is held.
class IrqDescLock {
public:
	[[nodiscard]] IrqDescLock(unsigned int irq, bool bus, unsigned int check)
		: bus_(bus), desc_(__irq_get_desc_lock(irq, &flags_, bus, check))
	{
	}
	~IrqDescLock()
	{
		if (desc_)
			__irq_put_desc_unlock(desc_, flags_, bus_);
	}
	IrqDescLock(const IrqDescLock &) = delete;
	IrqDescLock &operator=(const IrqDescLock &) = delete;

	struct irq_desc *get() const { return desc_; }
	explicit operator bool() const { return desc_ != nullptr; }

private:
	unsigned long flags_ = 0;
	bool bus_;
	struct irq_desc *desc_;
};

// The slow-bus lock of a line's chip, taken before the descriptor lock.
static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

extern "C" {
// Chip control with the descriptor lock held.
int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
void check_irq_resend(struct irq_desc *desc, unsigned int irq);

irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
// Wakes a registration's handler thread; the descriptor lock is held.
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *cpumask, bool force);
// Runs one pass of a registration's handler thread if it was woken:
// the thread function, then the one-shot bookkeeping. Returns whether it
// ran. This is what the thread loop does each time it wakes.
bool irq_thread_run_once(struct irqaction *action);
// What a handler thread that exits without being stopped leaves behind:
// the pass it died in (in_pass) and a pass it was woken for count as
// done and the one-shot state is finished, so the line waits for it no
// more.
void irq_thread_exited(struct irqaction *action, bool in_pass);

// How handler threads are made and stopped; stop waits until the thread
// has left its loop. Tests put their own in.
struct irq_thread_ops {
	struct task_struct *(*create)(struct irqaction *action);
	void (*stop)(struct task_struct *thread);
};
extern struct irq_thread_ops irq_thread_ops;

// Descriptor dump for interrupts nobody expected.
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

// Unhandled-interrupt accounting; lines being polled.
extern bool noirqdebug;
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);

// Disable and enable nesting, with the suspend and resume variants.
void __disable_irq(struct irq_desc *desc, unsigned int irq, bool susp);
void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume);
}

// Counts one interrupt on this processor: the line's count and the sum.
void kstat_incr_irqs_this_cpu(unsigned int irq, struct irq_desc *desc);

// The line's and the registration's directories under /proc/irq.
extern "C" {
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
}
