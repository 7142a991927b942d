// Handler registration: request and free with their sharing checks, the
// split between primary handlers and handler threads, forced threading,
// disable/enable nesting, wake-up enabling, synchronisation with running
// handlers, and affinity.
//
// Handler threads are made and stopped through irq_thread_ops
// (irq_thread.cpp); each time a thread wakes it runs irq_thread_run_once.
#include "internals.h"

#include <asm/processor.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/slab.h>

extern "C" {

irqreturn_t no_action(int, void *)
{
	return IRQ_NONE;
}
EXPORT_SYMBOL_GPL(no_action);

irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

static irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

} // extern "C"

early_boot_flag("threadirqs", force_irqthreads, true);

namespace {

void __synchronize_hardirq(struct irq_desc *desc)
{
	bool inprogress;
	do {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		RawSpinLockIrqSaveGuard guard(desc->lock);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
	} while (inprogress);
}

bool irq_can_set_affinity_desc(struct irq_desc *desc)
{
	return desc && irqd_can_balance(&desc->irq_data) && desc->irq_data.chip &&
	       desc->irq_data.chip->irq_set_affinity;
}

// The default choice of processors for a line, applied at its first
// registration. Descriptor lock held; mask is scratch space.
int setup_affinity(struct irq_desc *desc, struct cpumask *mask)
{
	if (!irq_can_set_affinity_desc(desc))
		return 0;
	const struct cpumask *set = &irq_default_affinity;
	if (irqd_affinity_was_set(&desc->irq_data)) {
		if (cpumask_intersects(desc->irq_data.affinity, cpu_online_mask))
			set = desc->irq_data.affinity;
		else
			irqd_clear(&desc->irq_data, IRQD_AFFINITY_SET);
	}
	cpumask_and(mask, cpu_online_mask, set);
	// One memory node on this platform: no further restriction.
	irq_do_set_affinity(&desc->irq_data, mask, false);
	return 0;
}

// The forced-threading transformation of a registration ("threadirqs").
void irq_setup_forced_threading(struct irqaction *action)
{
	if (!force_irqthreads)
		return;
	if (action->flags & (IRQH_NO_THREAD | IRQH_PERCPU | IRQH_ONESHOT))
		return;
	action->flags |= IRQH_ONESHOT;
	if (!action->thread_fn) {
		set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
		action->thread_fn = action->handler;
		action->handler = irq_default_primary_handler;
	}
}

// Finishes a one-shot pass: once every woken thread of the line is done,
// the line is unmasked.
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(istate(desc) & IRQS_ONESHOT))
		return;
	for (;;) {
		bool done = false;
		chip_bus_lock(desc);
		{
			RawSpinLockIrqSaveGuard guard(desc->lock);
			// The primary handler may still run on another processor:
			// it sets the thread's bit, and clearing it here before
			// would lose the wake-up's unmask.
			if (!irqd_irq_inprogress(&desc->irq_data)) {
				if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
					desc->threads_oneshot &= ~action->thread_mask;
					if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
					    irqd_irq_masked(&desc->irq_data))
						unmask_threaded_irq(desc);
				}
				done = true;
			}
		}
		chip_bus_sync_unlock(desc);
		if (done)
			return;
		cpu_relax();
	}
}

void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active)) {
		SpinLockIrqSaveGuard guard(desc->wait_for_threads.lock);
		__wake_up_locked(&desc->wait_for_threads, TASK_NORMAL, 0);
	}
}

// Links a registration into the line and, for the line's first one, sets
// the line up; 0 or the error that refuses it.
static int setup_irq_locked(unsigned int irq, struct irq_desc *desc, struct irqaction *newact,
			    struct irq_chip *chip)
{
	lockdep_assert_held(&desc->lock);
	struct irqaction **link = &desc->action;
	struct irqaction *old = *link;
	bool shared = false;
	unsigned long thread_mask = 0;
	if (old) {
		constexpr unsigned int must_agree = IRQH_TRIGGER_MASK | IRQH_ONESHOT | IRQH_PERCPU;
		static_assert(must_agree == 0x240f);
		if (!((old->flags & newact->flags) & IRQH_SHARED) ||
		    ((old->flags ^ newact->flags) & must_agree)) {
			if (!(newact->flags & IRQH_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
				       newact->flags, newact->name, old->flags, old->name);
			return -EBUSY;
		}
		do {
			thread_mask |= old->thread_mask;
			link = &old->next;
			old = *link;
		} while (old);
		shared = true;
	}

	if (newact->flags & IRQH_ONESHOT) {
		if (thread_mask == ~0UL)
			return -EBUSY;
		newact->thread_mask = 1UL << ffz(thread_mask);
	} else if (newact->handler == irq_default_primary_handler && !(chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		// Without one-shot the line would be unmasked before the thread
		// ran, and a level interrupt would fire for ever.
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
		return -EINVAL;
	}

	if (!shared) {
		if (chip->irq_request_resources) {
			int ret = chip->irq_request_resources(&desc->irq_data);
			if (ret) {
				pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
				       newact->name, irq, chip->name);
				return ret;
			}
		}
		// wait_for_threads is not set up again here: the descriptor's
		// creation did it, and a free_irq of the line's last handler may
		// still sleep on it in synchronize_irq, which takes no desc->lock.
		if (newact->flags & IRQH_TRIGGER_MASK) {
			int ret = __irq_set_trigger(desc, irq, newact->flags & IRQH_TRIGGER_MASK);
			if (ret) {
				if (chip->irq_release_resources)
					chip->irq_release_resources(&desc->irq_data);
				return ret;
			}
		}
		istate(desc) &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
		irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
		if (newact->flags & IRQH_PERCPU) {
			irqd_set(&desc->irq_data, IRQD_PER_CPU);
			irq_settings_set(desc, IRQ_PER_CPU);
		}
		if (newact->flags & IRQH_ONESHOT)
			istate(desc) |= IRQS_ONESHOT;
		if (irq_settings_can_autoenable(desc))
			irq_startup(desc, true);
		else
			desc->depth = 1;
		if (newact->flags & IRQH_NOBALANCING) {
			irq_settings_set(desc, IRQ_NO_BALANCING);
			irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
		}
		struct cpumask scratch;
		setup_affinity(desc, &scratch);
	} else {
		unsigned int nmsk = newact->flags & IRQH_TRIGGER_MASK;
		unsigned int omsk = irq_settings_get_trigger_mask(desc);
		if (nmsk && nmsk != omsk)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	newact->irq = irq;
	newact->next = nullptr;
	*link = newact;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	// A line the lockup detector disabled gets another chance.
	if (shared && (istate(desc) & IRQS_SPURIOUS_DISABLED)) {
		istate(desc) &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc, irq, false);
	}
	return 0;
}

// Installs a registration; the caller holds the chip's bus lock.
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *newact)
{
	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	// The module that owns the descriptor stays while a handler is
	// installed; a failed installation gives the reference back.
	if (!try_module_get(desc->owner))
		return -ENODEV;
	ScopeExit owner_ref([desc] { module_put(desc->owner); });

	bool nested = irq_settings_is_nested_thread(desc);
	if (nested) {
		if (!newact->thread_fn)
			return -EINVAL;
		newact->handler = irq_nested_primary_handler;
	} else if (irq_settings_can_thread(desc)) {
		irq_setup_forced_threading(newact);
	}

	if (newact->thread_fn && !nested) {
		newact->irq = irq; // the thread's name carries it
		struct task_struct *t = irq_thread_ops.create(newact);
		if (IS_ERR(t))
			return static_cast<int>(PTR_ERR(t));
		newact->thread = t;
		set_bit(IRQTF_AFFINITY, &newact->thread_flags);
	}

	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_ONESHOT_SAFE)
		newact->flags &= ~IRQH_ONESHOT;

	auto fail_thread = [&](int err) {
		if (newact->thread) {
			irq_thread_ops.stop(newact->thread);
			newact->thread = nullptr;
		}
		return err;
	};

	int err;
	{
		RawSpinLockIrqSaveGuard guard(desc->lock);
		err = setup_irq_locked(irq, desc, newact, chip);
	}
	if (err)
		return fail_thread(err);

	owner_ref.release();
	if (newact->thread)
		wake_up_process(newact->thread);
	register_irq_proc(irq, desc);
	newact->dir = nullptr;
	register_handler_proc(irq, newact);
	return 0;
}

// Removes the registration of dev_id; returns it, or null.
struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;

	struct irqaction *action;
	{
		RawSpinLockIrqSaveGuard guard(desc->lock);
		struct irqaction **link = &desc->action;
		for (;;) {
			action = *link;
			if (!action) {
				WARN(1, "Trying to free already-free IRQ %d\n", irq);
				return nullptr;
			}
			if (action->dev_id == dev_id)
				break;
			link = &action->next;
		}
		*link = action->next;
		if (!desc->action) {
			irq_shutdown(desc);
			if (desc->irq_data.chip->irq_release_resources)
				desc->irq_data.chip->irq_release_resources(&desc->irq_data);
		}
		if (WARN_ON_ONCE(desc->affinity_hint))
			desc->affinity_hint = nullptr;
	}

	unregister_handler_proc(irq, action);
	synchronize_irq(irq);
	if (action->thread) {
		irq_thread_ops.stop(action->thread);
		action->thread = nullptr;
	}
	module_put(desc->owner);
	return action;
}

struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	struct irqaction *action;
	{
		RawSpinLockIrqSaveGuard guard(desc->lock);
		action = desc->action;
		if (!action || action->percpu_dev_id != dev_id) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			return nullptr;
		}
		if (desc->percpu_enabled && !cpumask_empty(desc->percpu_enabled)) {
			WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
			return nullptr;
		}
		desc->action = nullptr;
	}
	// The registration's directory names it; it must go with it, or a
	// later request of the same name finds the stale one.
	unregister_handler_proc(irq, action);
	module_put(desc->owner);
	return action;
}

int __irq_set_irq_wake_chip(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

} // namespace

extern "C" {

void __disable_irq(struct irq_desc *desc, unsigned int, bool suspend)
{
	if (suspend) {
		if (!desc->action || (desc->action->flags & IRQH_NO_SUSPEND))
			return;
		istate(desc) |= IRQS_SUSPENDED;
	}
	if (!desc->depth++)
		irq_disable(desc);
}

void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume)
{
	if (resume) {
		if (!(istate(desc) & IRQS_SUSPENDED)) {
			if (!desc->action || !(desc->action->flags & IRQH_FORCE_RESUME))
				return;
			// As if suspend had disabled it.
			desc->depth++;
		}
		istate(desc) &= ~IRQS_SUSPENDED;
	}
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		break;
	case 1:
		if (istate(desc) & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set(desc, IRQ_NOPROBE);
		irq_enable(desc);
		check_irq_resend(desc, irq);
		desc->depth--;
		break;
	default:
		desc->depth--;
	}
}

void disable_irq_nosync(unsigned int irq)
{
	IrqDescLock lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (lock)
		__disable_irq(lock.get(), irq, false);
}
EXPORT_SYMBOL(disable_irq_nosync);

void disable_irq(unsigned int irq)
{
	{
		IrqDescLock lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
		if (!lock)
			return;
		__disable_irq(lock.get(), irq, false);
	}
	synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

void enable_irq(unsigned int irq)
{
	IrqDescLock lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!lock)
		return;
	struct irq_desc *desc = lock.get();
	if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		return;
	__enable_irq(desc, irq, false);
}
EXPORT_SYMBOL(enable_irq);

void synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		__synchronize_hardirq(desc);
}
EXPORT_SYMBOL(synchronize_hardirq);

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq(desc);
	// Sleep rather than yield: a caller that outranks the handler
	// threads would otherwise keep them off this processor for ever.
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}
EXPORT_SYMBOL(synchronize_irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	IrqDescLock lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!lock)
		return -EINVAL;
	struct irq_desc *desc = lock.get();
	int ret = 0;
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = __irq_set_irq_wake_chip(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else {
		if (desc->wake_depth == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_depth == 0) {
			ret = __irq_set_irq_wake_chip(desc, on);
			if (ret)
				desc->wake_depth = 1;
			else
				irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	}
	return ret;
}
EXPORT_SYMBOL(irq_set_irq_wake);

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	IrqDescLock lock(irq, false, 0);
	if (!lock)
		return 0;
	struct irq_desc *desc = lock.get();
	if (!irq_settings_can_request(desc))
		return 0;
	if (!desc->action)
		return 1;
	return (irqflags & desc->action->flags & IRQH_SHARED) ? 1 : 0;
}

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	// A thread on its way out handles nothing more: the interrupt counts
	// as handled.
	if (action->thread && (action->thread->flags & PF_EXITING))
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	if (action->thread)
		wake_up_process(action->thread);
}

bool irq_thread_run_once(struct irqaction *action)
{
	if (!test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return false;
	struct irq_desc *desc = irq_to_desc(action->irq);
	if (WARN_ON(!desc))
		return false;

	irqreturn_t ret;
	if (force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags)) {
		// A hard handler forced into its thread still expects bottom
		// halves off.
		local_bh_disable();
		ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
		irq_finalize_oneshot(desc, action);
		local_bh_enable();
	} else {
		ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
		irq_finalize_oneshot(desc, action);
	}
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	wake_threads_waitq(desc);
	return true;
}

void irq_thread_exited(struct irqaction *action, bool in_pass)
{
	struct irq_desc *desc = irq_to_desc(action->irq);
	if (!desc)
		return;
	// Each pass woken for was counted in threads_active once.
	if (in_pass)
		wake_threads_waitq(desc);
	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		wake_threads_waitq(desc);
	irq_finalize_oneshot(desc, action);
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	RawSpinLockIrqSaveGuard guard(desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
}
EXPORT_SYMBOL_GPL(irq_wake_thread);

// Installing an action always happens with the chip's slow bus held, so
// that a chip behind a slow bus sees the line's new set-up in one go.
static int bus_locked_setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);
	return ret;
}

// An action this file allocated is freed again if the line refuses it.
static int setup_allocated_action(unsigned int irq, struct irq_desc *desc, struct irqaction *action)
{
	int ret = bus_locked_setup_irq(irq, desc, action);
	if (ret)
		kfree(action);
	return ret;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	return bus_locked_setup_irq(irq, desc, act);
}
EXPORT_SYMBOL_GPL(setup_irq);

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		__free_irq(irq, act->dev_id);
}
EXPORT_SYMBOL_GPL(remove_irq);

void free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	chip_bus_lock(desc);
	struct irqaction *action = __free_irq(irq, dev_id);
	chip_bus_sync_unlock(desc);
	kfree(action);
}
EXPORT_SYMBOL(free_irq);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if ((irqflags & IRQH_SHARED) && !dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc))
		return -EINVAL;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = static_cast<unsigned int>(irqflags);
	action->name = devname;
	action->dev_id = dev_id;

	return setup_allocated_action(irq, desc, action);
}
EXPORT_SYMBOL(request_threaded_irq);

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_is_nested_thread(desc)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	int ret = request_irq(irq, handler, flags, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}
EXPORT_SYMBOL_GPL(request_any_context_irq);

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	IrqDescLock lock(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!lock)
		return;
	struct irq_desc *desc = lock.get();
	type &= IRQ_TYPE_SENSE_MASK;
	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc, irq, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			return;
		}
	}
	irq_percpu_enable(desc, cpu);
}
EXPORT_SYMBOL_GPL(enable_percpu_irq);

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	IrqDescLock lock(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (lock)
		irq_percpu_disable(lock.get(), cpu);
}
EXPORT_SYMBOL_GPL(disable_percpu_irq);

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	return bus_locked_setup_irq(irq, desc, act);
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	struct irqaction *action = __free_percpu_irq(irq, dev_id);
	chip_bus_sync_unlock(desc);
	kfree(action);
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = IRQH_PERCPU | IRQH_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;
	return setup_allocated_action(irq, desc, action);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(data->irq);
	struct irq_chip *chip = data->chip;
	int ret = chip->irq_set_affinity(data, mask, force);
	switch (ret) {
	case IRQ_SET_MASK_OK:
		cpumask_copy(data->affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		if (desc)
			for (struct irqaction *a = desc->action; a; a = a->next)
				if (a->thread)
					set_bit(IRQTF_AFFINITY, &a->thread_flags);
		ret = 0;
		break;
	default:
		break;
	}
	return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	lockdep_assert_held(&irq_to_desc(data->irq)->lock);
	struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(data->irq);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (irqd_can_move_in_process_context(data)) {
		ret = irq_do_set_affinity(data, mask, force);
	} else {
		irqd_set(data, IRQD_SETAFFINITY_PENDING);
		cpumask_copy(desc->pending_mask, mask);
	}
	// The notifier is told from the system work queue; the queued work
	// holds a reference.
	if (desc->affinity_notify) {
		kref_get(&desc->affinity_notify->kref);
		schedule_work(&desc->affinity_notify->work);
	}
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(desc->lock);
	return irq_set_affinity_locked(&desc->irq_data, mask, force);
}

int irq_can_set_affinity(unsigned int irq)
{
	return irq_can_set_affinity_desc(irq_to_desc(irq)) ? 1 : 0;
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(desc->lock);
	return setup_affinity(desc, mask);
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	IrqDescLock lock(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!lock)
		return -EINVAL;
	lock.get()->affinity_hint = m;
	return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_hint);

} // extern "C"

// Tells a notifier the line's affinity (the pending one while a move
// waits for the next interrupt), then drops the reference the queueing
// took.
static void irq_affinity_notify(struct work_struct *work)
{
	auto *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		struct cpumask mask;
		{
			RawSpinLockIrqSaveGuard guard(desc->lock);
			if (irqd_is_setaffinity_pending(&desc->irq_data))
				cpumask_copy(&mask, desc->pending_mask);
			else
				cpumask_copy(&mask, desc->irq_data.affinity);
		}
		notify->notify(notify, &mask);
	}
	kref_put(&notify->kref, notify->release);
}

extern "C" {

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	might_sleep();
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify);
	}
	struct irq_affinity_notify *old;
	{
		RawSpinLockIrqSaveGuard guard(desc->lock);
		old = desc->affinity_notify;
		desc->affinity_notify = notify;
	}
	if (old && old->release)
		kref_put(&old->kref, old->release);
	return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_notifier);

} // extern "C"
