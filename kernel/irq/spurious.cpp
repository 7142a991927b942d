// Unhandled interrupts: a line whose handlers keep answering that the
// interrupt was not theirs is stuck or misrouted. It is disabled and its
// handlers are then polled every 100 ms; with "irqfixup" or "irqpoll" the
// handlers of the other shared lines are tried when an interrupt goes
// unhandled.
#include "internals.h"
#include "spurious_rules.h"

#include <varno/dump_stack.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/timer.h>

using spurious_rules::Outcome;

namespace {
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
constexpr int REPORT_BUDGET = 100;
} // namespace

extern "C" {

bool noirqdebug;
// 1: "irqfixup", try other lines for unhandled interrupts; 2: "irqpoll",
// also for handled interrupts of line 0 and of lines marked for polling.
int irqfixup;

} // extern "C"

static struct timer_list poll_spurious_irq_timer;
static bool poll_timer_ready;
// A poll of the lines runs somewhere; only one at a time.
static atomic_t irq_poll_active;
static int irq_poll_cpu;

// Runs the handlers of one line that may be shared; whether any handled.
static bool try_one_irq(unsigned int irq, struct irq_desc *desc, bool force)
{
	RawSpinLockGuard guard(desc->lock);
	if (irq_settings_has(desc, IRQ_PER_CPU) || irq_settings_is_nested_thread(desc) ||
	    irq_settings_is_polled(desc))
		return false;
	// Disabled lines are only tried by the periodic poll.
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;
	struct irqaction *action = desc->action;
	if (!action || !(action->flags & IRQH_SHARED) || (action->flags & IRQH_TIMER))
		return false;
	// Running elsewhere: that processor will run the handlers again.
	if (irqd_irq_inprogress(&desc->irq_data)) {
		istate(desc) |= IRQS_PENDING;
		return false;
	}
	bool handled = false;
	istate(desc) |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			handled = true;
		action = desc->action;
	} while ((istate(desc) & IRQS_PENDING) && action);
	istate(desc) &= ~IRQS_POLL_INPROGRESS;
	(void)irq;
	return handled;
}

// Tries every other line for an interrupt nobody on irq answered.
static bool misrouted_irq(unsigned int irq)
{
	if (atomic_inc_return(&irq_poll_active) != 1) {
		atomic_dec(&irq_poll_active);
		return false;
	}
	irq_poll_cpu = smp_processor_id();
	bool ok = false;
	for (unsigned int i = 1; i < static_cast<unsigned int>(nr_irqs); i++) {
		if (i == irq)
			continue;
		if (struct irq_desc *desc = irq_to_desc(i); desc && try_one_irq(i, desc, false))
			ok = true;
	}
	atomic_dec(&irq_poll_active);
	return ok;
}

// Every 100 ms: the handlers of disabled lines, forced.
static void poll_spurious_irqs(unsigned long)
{
	if (atomic_inc_return(&irq_poll_active) == 1) {
		irq_poll_cpu = smp_processor_id();
		for (unsigned int i = 1; i < static_cast<unsigned int>(nr_irqs); i++) {
			struct irq_desc *desc = irq_to_desc(i);
			if (!desc)
				continue;
			// Racy but harmless: a stale state only delays a poll.
			if (!(READ_ONCE(istate(desc)) & IRQS_SPURIOUS_DISABLED))
				continue;
			IrqSaveGuard irqs;
			try_one_irq(i, desc, true);
		}
	}
	atomic_dec(&irq_poll_active);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void arm_poll_timer(void)
{
	if (!poll_timer_ready) {
		setup_timer(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
		poll_timer_ready = true;
	}
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
		pr_err("irq event %d: bogus return value %x\n", irq, action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	RawSpinLockIrqSaveGuard guard(desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		printk(KERN_ERR "[<%p>] %pf", reinterpret_cast<void *>(action->handler),
		       reinterpret_cast<void *>(action->handler));
		if (action->thread_fn)
			pr_cont(" threaded [<%p>] %pf", reinterpret_cast<void *>(action->thread_fn),
			       reinterpret_cast<void *>(action->thread_fn));
		printk("\n");
	}
}

static void report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	static int count = REPORT_BUDGET;
	if (count > 0) {
		count--;
		__report_bad_irq(irq, desc, action_ret);
	}
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (!irqfixup)
		return false;
	// An unhandled interrupt of any line: try the others.
	if (action_ret == IRQ_NONE)
		return true;
	// With irqpoll, line 0 and lines marked for it are polled always.
	if (irqfixup < 2)
		return false;
	if (!irq)
		return true;
	struct irqaction *action = desc->action;
	return action && (action->flags & IRQH_IRQPOLL);
}

extern "C" void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if ((istate(desc) & IRQS_POLL_INPROGRESS) || irq_settings_is_polled(desc))
		return;
	if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		report_bad_irq(irq, desc, action_ret);
		return;
	}
	spurious_rules::LineState s = {desc->irq_count, desc->irqs_unhandled, desc->last_unhandled,
				       desc->threads_handled_last};
	unsigned int result = action_ret;
	bool judged = spurious_rules::judge_threaded(s, atomic_read(&desc->threads_handled), &result);
	desc->threads_handled_last = s.threads_handled_last;
	if (!judged)
		return;
	action_ret = static_cast<irqreturn_t>(result);

	bool handled_elsewhere = try_misrouted_irq(irq, desc, action_ret) && misrouted_irq(irq);
	Outcome outcome = spurious_rules::count(s, action_ret, jiffies, handled_elsewhere);
	desc->irq_count = s.irq_count;
	desc->irqs_unhandled = s.irqs_unhandled;
	desc->last_unhandled = s.last_unhandled;
	if (outcome != Outcome::stuck)
		return;
	// The line is stuck: report it, disable it and poll its handlers.
	__report_bad_irq(irq, desc, action_ret);
	printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
	istate(desc) |= IRQS_SPURIOUS_DISABLED;
	desc->depth++;
	irq_disable(desc);
	arm_poll_timer();
}

extern "C" bool irq_wait_for_poll(struct irq_desc *desc)
{
	if (WARN_ONCE(irq_poll_cpu == smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	// Might have been disabled meanwhile.
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

// Not start-up code only: a PCI fix-up for a chipset that misroutes
// interrupts calls it too, and fix-ups also run for devices added later.
extern "C" int noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
