// The handler loop every flow handler runs, and the handling of interrupts
// on lines that have no flow handler.
#include "internals.h"

#include <trace/events/irq.h>

#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/printk.h>

extern "C" {

// Feeds the entropy pool; the pool's own code replaces this when it
// collects interrupt timings.
__attribute__((weak)) void add_interrupt_randomness(int, int)
{
}

// A platform without its own report: say which line it was.
__attribute__((weak)) void ack_bad_irq(unsigned int irq)
{
	printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq);
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %ps\n", reinterpret_cast<void *>(desc->handle_irq),
	       reinterpret_cast<void *>(desc->handle_irq));
	printk("->irq_data.chip(): %p, %ps\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %ps\n", reinterpret_cast<void *>(desc->action->handler),
		       reinterpret_cast<void *>(desc->action->handler));

	struct named_bit {
		const char *name;
		bool set;
	};
	const unsigned int st = istate(desc);
	const named_bit bits[] = {
		{"IRQ_LEVEL", irq_settings_has(desc, IRQ_LEVEL)},
		{"IRQ_PER_CPU", irq_settings_has(desc, IRQ_PER_CPU)},
		{"IRQ_NOPROBE", irq_settings_has(desc, IRQ_NOPROBE)},
		{"IRQ_NOREQUEST", irq_settings_has(desc, IRQ_NOREQUEST)},
		{"IRQ_NOTHREAD", irq_settings_has(desc, IRQ_NOTHREAD)},
		{"IRQ_NOAUTOEN", irq_settings_has(desc, IRQ_NOAUTOEN)},
		{"IRQS_AUTODETECT", (st & IRQS_AUTODETECT) != 0},
		{"IRQS_REPLAY", (st & IRQS_REPLAY) != 0},
		{"IRQS_WAITING", (st & IRQS_WAITING) != 0},
		{"IRQS_PENDING", (st & IRQS_PENDING) != 0},
	};
	for (const named_bit &b : bits)
		if (b.set)
			printk("%14s set\n", b.name);
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(irq, desc);
	ack_bad_irq(irq);
}

extern "C" {
constinit struct tracepoint __tracepoint_irq_handler_entry = tracepoint_init("irq_handler_entry");
constinit struct tracepoint __tracepoint_irq_handler_exit = tracepoint_init("irq_handler_exit");
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
	static bool warned_irqs_enabled;
	unsigned int irq = desc->irq_data.irq;
	unsigned int retval = IRQ_NONE;
	unsigned int flags = 0;

	for (; action; action = action->next) {
		trace_irq_handler_entry(static_cast<int>(irq), action);
		irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
		trace_irq_handler_exit(static_cast<int>(irq), action, static_cast<int>(res));
		if (!irqs_disabled()) {
			if (!warned_irqs_enabled) {
				warned_irqs_enabled = true;
				WARN(1, "irq %u handler %pF enabled interrupts\n", irq,
				     reinterpret_cast<void *>(action->handler));
			}
			local_irq_disable();
		}
		switch (res) {
		case IRQ_WAKE_THREAD:
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD "
					       "but no thread function available.",
					       irq, action->name);
				break;
			}
			__irq_wake_thread(desc, action);
			flags |= action->flags;
			break;
		case IRQ_HANDLED:
			flags |= action->flags;
			break;
		default:
			break;
		}
		retval |= res;
	}

	add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(flags));
	if (!noirqdebug)
		note_interrupt(irq, desc, static_cast<irqreturn_t>(retval));
	return static_cast<irqreturn_t>(retval);
}

// Runs the line's handlers with the descriptor lock dropped; the
// in-progress mark keeps other processors off the handlers meanwhile.
irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	struct irqaction *action = desc->action;
	istate(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	irqreturn_t ret = handle_irq_event_percpu(desc, action);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}

} // extern "C"

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_irq_handler_entry,
	&__tracepoint_irq_handler_exit,
};
